#pragma once

#include <cstdint>
#include <vector>

#include "sim/key_list.h"
#include "sim/policy.h"

namespace corvane::sim {

// In-cache LFU: evicts the key with the fewest hits since it was stored,
// the least recently used of those on a tie. A key's count starts again at 1
// each time it is stored.
//
// One recency list per count (the constant-time LFU layout): a hit moves the
// key from list f to the front of list f + 1; the victim is the back of the
// lowest non-empty list, tracked in m_min_count.
class LfuPolicy final : public Policy {
public:
    // requires: capacity >= 1.
    LfuPolicy(uint64_t capacity, uint64_t key_space);

    bool access(uint64_t key, double cost) override;
    uint64_t capacity() const noexcept override { return m_capacity; }
    uint64_t size() const noexcept override { return m_size; }
    void check_invariants() const override;

    // Count of a stored key, 0 if absent.
    uint32_t count(uint32_t key) const { return m_count[key]; }

private:
    uint64_t m_capacity;
    uint64_t m_size = 0;
    KeyLinks m_links;
    // m_buckets[f]: stored keys with count f, most recent first; index 0 unused.
    std::vector<KeyLinks::List> m_buckets;
    // Invariant: 0 for absent keys; otherwise the key is in m_buckets[m_count[k]].
    std::vector<uint32_t> m_count;
    // Invariant: when m_size > 0, the lowest f with a non-empty m_buckets[f].
    uint32_t m_min_count = 0;
};

}  // namespace corvane::sim
