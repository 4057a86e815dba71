#pragma once

#include <cstdint>
#include <vector>

#include "sim/key_list.h"
#include "sim/policy.h"

namespace corvane::sim {

// Exact LRU: a hit moves the key to the front, a miss stores it and evicts
// the back when full.
class LruPolicy final : public Policy {
public:
    // requires: capacity >= 1.
    LruPolicy(uint64_t capacity, uint64_t key_space);

    bool access(uint64_t key, double cost) override;
    uint64_t capacity() const noexcept override { return m_capacity; }
    uint64_t size() const noexcept override { return m_list.size; }
    void check_invariants() const override;

    // Stored keys, most recent first.
    std::vector<uint32_t> keys() const { return m_links.keys(m_list); }

private:
    uint64_t m_capacity;
    KeyLinks m_links;
    KeyLinks::List m_list;
    // Invariant: m_stored[k] exactly when k is in m_list.
    std::vector<uint8_t> m_stored;
};

// FIFO: like LRU, but a hit does not move the key, so keys leave in order of
// insertion.
class FifoPolicy final : public Policy {
public:
    // requires: capacity >= 1.
    FifoPolicy(uint64_t capacity, uint64_t key_space);

    bool access(uint64_t key, double cost) override;
    uint64_t capacity() const noexcept override { return m_capacity; }
    uint64_t size() const noexcept override { return m_list.size; }
    void check_invariants() const override;

    // Stored keys, newest first.
    std::vector<uint32_t> keys() const { return m_links.keys(m_list); }

private:
    uint64_t m_capacity;
    KeyLinks m_links;
    KeyLinks::List m_list;
    // Invariant: m_stored[k] exactly when k is in m_list.
    std::vector<uint8_t> m_stored;
};

}  // namespace corvane::sim
