#pragma once

#include <cstdint>
#include <vector>

#include "sim/key_list.h"
#include "sim/policy.h"

namespace corvane::sim {

// One list of stored keys, newest at the front; a miss stores the key at the
// front and evicts the back when full. LRU moves a hit key to the front, FIFO
// leaves it, so keys leave in order of insertion.
class ListPolicy : public Policy {
public:
    bool access(uint64_t key, double cost) override;
    uint64_t capacity() const noexcept override { return m_capacity; }
    uint64_t size() const noexcept override { return m_list.size; }
    void check_invariants() const override;

    // Stored keys, front first: most recent (LRU) or newest (FIFO).
    std::vector<uint32_t> keys() const { return m_links.keys(m_list); }

protected:
    // requires: capacity >= 1.
    ListPolicy(uint64_t capacity, uint64_t key_space, bool move_on_hit);

private:
    uint64_t m_capacity;
    bool m_move_on_hit;
    KeyLinks m_links;
    KeyLinks::List m_list;
    // Invariant: m_stored[k] exactly when k is in m_list.
    std::vector<uint8_t> m_stored;
};

// Exact LRU.
class LruPolicy final : public ListPolicy {
public:
    LruPolicy(uint64_t capacity, uint64_t key_space) : ListPolicy(capacity, key_space, true) {}
};

// FIFO.
class FifoPolicy final : public ListPolicy {
public:
    FifoPolicy(uint64_t capacity, uint64_t key_space) : ListPolicy(capacity, key_space, false) {}
};

}  // namespace corvane::sim
