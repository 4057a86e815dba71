#include "sim/policies/lru_policy.h"

#include <algorithm>

#include "primitives/contract.h"

namespace corvane::sim {

namespace {

// Shared by LRU and FIFO: the stored flags match the list exactly.
void check_list(const KeyLinks& links, const KeyLinks::List& list,
                const std::vector<uint8_t>& stored, uint64_t capacity) {
    const std::vector<uint32_t> keys = links.keys(list);
    CORVANE_ASSERT(keys.size() == list.size);
    CORVANE_ASSERT(list.size <= capacity);
    for (const uint32_t k : keys) {
        CORVANE_ASSERT(stored[k] == 1);
    }
    CORVANE_ASSERT(static_cast<uint64_t>(std::count(stored.begin(), stored.end(), 1)) == list.size);
}

}  // namespace

LruPolicy::LruPolicy(uint64_t capacity, uint64_t key_space)
    : m_capacity(capacity), m_links(key_space), m_stored(key_space, 0) {
    CORVANE_ASSERT(capacity >= 1);
}

bool LruPolicy::access(uint64_t key, double /*cost*/) {
    CORVANE_ASSERT(key < m_stored.size());
    const auto k = static_cast<uint32_t>(key);
    if (m_stored[k]) {
        m_links.move_to_front(m_list, k);
        return true;
    }
    if (m_list.size == m_capacity) {
        m_stored[m_links.pop_back(m_list)] = 0;
    }
    m_links.push_front(m_list, k);
    m_stored[k] = 1;
    return false;
}

void LruPolicy::check_invariants() const { check_list(m_links, m_list, m_stored, m_capacity); }

FifoPolicy::FifoPolicy(uint64_t capacity, uint64_t key_space)
    : m_capacity(capacity), m_links(key_space), m_stored(key_space, 0) {
    CORVANE_ASSERT(capacity >= 1);
}

bool FifoPolicy::access(uint64_t key, double /*cost*/) {
    CORVANE_ASSERT(key < m_stored.size());
    const auto k = static_cast<uint32_t>(key);
    if (m_stored[k]) {
        return true;
    }
    if (m_list.size == m_capacity) {
        m_stored[m_links.pop_back(m_list)] = 0;
    }
    m_links.push_front(m_list, k);
    m_stored[k] = 1;
    return false;
}

void FifoPolicy::check_invariants() const { check_list(m_links, m_list, m_stored, m_capacity); }

}  // namespace corvane::sim
