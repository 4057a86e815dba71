/*
 * Holds stored keys in one list and evicts from its back. With m_move_on_hit the order is by last
 * use, without it by insertion: at capacity 2, the requests 1, 2, 1, 3 evict key 2 in the first
 * case and key 1 in the second.
 */
#include "sim/policies/lru_policy.h"

#include <algorithm>

#include "primitives/contract.h"

namespace corvane::sim {

ListPolicy::ListPolicy(uint64_t capacity, uint64_t key_space, bool move_on_hit)
    : m_capacity(capacity), m_move_on_hit(move_on_hit), m_links(key_space), m_stored(key_space, 0) {
    CORVANE_ASSERT(capacity >= 1);
}

bool ListPolicy::access(uint64_t key, double /*cost*/) {
    CORVANE_ASSERT(key < m_stored.size());
    const auto k = static_cast<uint32_t>(key);
    if (m_stored[k]) {
        if (m_move_on_hit) {
            m_links.move_to_front(m_list, k);
        }
        return true;
    }
    if (m_list.size == m_capacity) {
        m_stored[m_links.pop_back(m_list)] = 0;
    }
    m_links.push_front(m_list, k);
    m_stored[k] = 1;
    return false;
}

void ListPolicy::check_invariants() const {
    const std::vector<uint32_t> keys = m_links.keys(m_list);
    CORVANE_ASSERT(keys.size() == m_list.size);
    CORVANE_ASSERT(m_list.size <= m_capacity);
    for (const uint32_t k : keys) {
        CORVANE_ASSERT(m_stored[k] == 1);
    }
    // The loop above shows that listed keys are flagged; equal counts also rule out a flagged key
    // that is not listed.
    CORVANE_ASSERT(static_cast<uint64_t>(std::count(m_stored.begin(), m_stored.end(), 1)) ==
                   m_list.size);
}

}  // namespace corvane::sim
