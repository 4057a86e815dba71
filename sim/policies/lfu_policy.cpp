/*
 * Moves keys through per-count recency lists, so neither a hit nor an eviction has to search.
 * m_count locates a key's list and m_min_count locates the victim's.
 */
#include "sim/policies/lfu_policy.h"

#include "primitives/contract.h"

namespace corvane::sim {

LfuPolicy::LfuPolicy(uint64_t capacity, uint64_t key_space)
    : m_capacity(capacity), m_links(key_space), m_buckets(2), m_count(key_space, 0) {
    CORVANE_ASSERT(capacity >= 1);
}

bool LfuPolicy::access(uint64_t key, double /*cost*/) {
    CORVANE_ASSERT(key < m_count.size());
    const auto k = static_cast<uint32_t>(key);
    const uint32_t f = m_count[k];
    if (f != 0) {
        m_links.remove(m_buckets[f], k);
        // Growing the vector may relocate the lists, so they are indexed afresh each time and no
        // reference is kept across this step.
        if (f + 1 == m_buckets.size()) {
            m_buckets.emplace_back();
        }
        m_links.push_front(m_buckets[f + 1], k);
        m_count[k] = f + 1;
        // The key just moved to f + 1, so once list f is empty that is the lowest occupied count.
        if (m_min_count == f && m_buckets[f].size == 0) {
            m_min_count = f + 1;
        }
        return true;
    }
    if (m_size == m_capacity) {
        // This may empty the lowest list, but the new key enters at count 1 and m_min_count is
        // reset to match.
        m_count[m_links.pop_back(m_buckets[m_min_count])] = 0;
        --m_size;
    }
    m_links.push_front(m_buckets[1], k);
    m_count[k] = 1;
    m_min_count = 1;
    ++m_size;
    return false;
}

void LfuPolicy::check_invariants() const {
    CORVANE_ASSERT(m_size <= m_capacity);
    uint64_t listed = 0;
    for (uint32_t f = 1; f < m_buckets.size(); ++f) {
        for (const uint32_t k : m_links.keys(m_buckets[f])) {
            CORVANE_ASSERT(m_count[k] == f);
            ++listed;
        }
        if (m_buckets[f].size != 0) {
            CORVANE_ASSERT(m_min_count <= f);
        }
    }
    CORVANE_ASSERT(listed == m_size);
    if (m_size > 0) {
        CORVANE_ASSERT(m_buckets[m_min_count].size > 0);
    }
    uint64_t counted = 0;
    for (const uint32_t c : m_count) {
        counted += c != 0;
    }
    CORVANE_ASSERT(counted == m_size);
}

}  // namespace corvane::sim
