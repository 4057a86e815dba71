/*
 * Serves each request from four linked lists, with a tag per key naming the list that holds it. A
 * cached key goes to the front of T2; a ghost hit shifts the target p, evicts, then readmits the
 * key to T2; an unknown key enters T1 after any eviction needed. Apart from reordering T2, list
 * changes go through move, which keeps links and tags in step.
 */
#include "sim/policies/arc_policy.h"

#include <algorithm>

#include "primitives/contract.h"

namespace corvane::sim {

ArcPolicy::ArcPolicy(uint64_t capacity, uint64_t key_space)
    : m_capacity(capacity), m_links(key_space), m_where(key_space, NONE) {
    CORVANE_ASSERT(capacity >= 1);
}

KeyLinks::List& ArcPolicy::list_of(Where where) {
    switch (where) {
        case T1:
            return m_t1;
        case T2:
            return m_t2;
        case B1:
            return m_b1;
        case B2:
            return m_b2;
        case NONE:
            break;
    }
    CORVANE_ASSERT(false);
    return m_t1;
}

// `from` must be the key's current tag. The key is passed by value because callers hand in a
// list's back, which the removal changes.
void ArcPolicy::move(uint32_t key, Where from, Where to) {
    if (from != NONE) {
        m_links.remove(list_of(from), key);
    }
    if (to != NONE) {
        m_links.push_front(list_of(to), key);
    }
    m_where[key] = to;
}

void ArcPolicy::replace(bool requested_in_b2) {
    const double t1 = static_cast<double>(m_t1.size);
    // T2 can be empty only when T1 fills the cache; then T1 must give way
    // whatever p says.
    if (m_t1.size >= 1 && (t1 > m_p || (requested_in_b2 && t1 == m_p) || m_t2.size == 0)) {
        move(m_t1.back, T1, B1);
    } else {
        move(m_t2.back, T2, B2);
    }
}

bool ArcPolicy::access(uint64_t key, double /*cost*/) {
    CORVANE_ASSERT(key < m_where.size());
    const auto k = static_cast<uint32_t>(key);
    const double c = static_cast<double>(m_capacity);
    switch (m_where[k]) {
        case T1:
            move(k, T1, T2);
            return true;
        case T2:
            m_links.move_to_front(m_t2, k);
            return true;
        case B1: {
            // k itself is in B1, so the divisor is at least 1. With |B1| = 2, |B2| = 6, p = 4 and
            // c = 5, delta is 3 and p stops at 5.
            const double delta = m_b1.size >= m_b2.size ? 1.0
                                                        : static_cast<double>(m_b2.size) /
                                                              static_cast<double>(m_b1.size);
            m_p = std::min(m_p + delta, c);
            replace(false);
            move(k, B1, T2);
            return false;
        }
        case B2: {
            const double delta = m_b2.size >= m_b1.size ? 1.0
                                                        : static_cast<double>(m_b1.size) /
                                                              static_cast<double>(m_b2.size);
            m_p = std::max(m_p - delta, 0.0);
            replace(true);
            move(k, B2, T2);
            return false;
        }
        case NONE:
            break;
    }
    const uint64_t l1 = m_t1.size + m_b1.size;
    const uint64_t total = l1 + m_t2.size + m_b2.size;
    if (l1 == m_capacity) {
        if (m_t1.size < m_capacity) {
            move(m_b1.back, B1, NONE);
            replace(false);
        } else {
            // B1 is empty here. A ghost for this key would make |T1| + |B1| reach c + 1 once k
            // enters.
            move(m_t1.back, T1, NONE);
        }
    } else if (total >= m_capacity) {
        if (total == 2 * m_capacity) {
            move(m_b2.back, B2, NONE);
        }
        replace(false);
    }
    move(k, NONE, T1);
    return false;
}

// Call only between accesses: after an eviction and before the insertion, ghosts exist while the
// cache is one key short.
void ArcPolicy::check_invariants() const {
    CORVANE_ASSERT(m_t1.size + m_t2.size <= m_capacity);
    CORVANE_ASSERT(m_t1.size + m_b1.size <= m_capacity);
    CORVANE_ASSERT(m_t1.size + m_t2.size + m_b1.size + m_b2.size <= 2 * m_capacity);
    CORVANE_ASSERT(m_p >= 0.0 && m_p <= static_cast<double>(m_capacity));
    // Ghosts exist only once the cache has filled.
    if (m_b1.size + m_b2.size > 0) {
        CORVANE_ASSERT(m_t1.size + m_t2.size == m_capacity);
    }
    check_list_membership<Where>(m_links, {{&m_t1, T1}, {&m_t2, T2}, {&m_b1, B1}, {&m_b2, B2}},
                                 m_where, NONE);
}

}  // namespace corvane::sim
