#pragma once

#include <cstdint>
#include <queue>
#include <span>
#include <utility>
#include <vector>

#include "sim/policy.h"

namespace corvane::sim {

// Belady's MIN, the offline optimum for hit ratio with unit sizes.
//
// Built with the whole trace, it knows each request's next use. On a miss
// with the cache full it compares the requested key with the stored key used
// furthest in the future and keeps the sooner one: the requested key is
// bypassed (served, not stored) when no stored key is needed later than it.
// Bypass is what makes MIN optimal among policies that may decline to store
// a key; its hit count bounds every online policy here, which all store every
// miss except W-TinyLFU (which may drop a candidate). Costs are ignored.
class BeladyPolicy final : public Policy {
public:
    static constexpr uint64_t NEVER = UINT64_MAX;

    // requires: capacity >= 1; every key < key_space; trace outlives the
    // policy. access() must then be called with trace[0], trace[1], ... in order.
    BeladyPolicy(uint64_t capacity, uint64_t key_space, std::span<const uint64_t> trace);

    bool access(uint64_t key, double cost) override;
    uint64_t capacity() const noexcept override { return m_capacity; }
    uint64_t size() const noexcept override { return m_size; }
    void check_invariants() const override;

    // Position of the next request of trace[i]'s key after i, NEVER if none.
    static std::vector<uint64_t> next_uses(std::span<const uint64_t> trace, uint64_t key_space);

private:
    uint64_t m_capacity;
    uint64_t m_size = 0;
    uint64_t m_position = 0;
    std::span<const uint64_t> m_trace;
    std::vector<uint64_t> m_next_use;
    // Next use of each stored key (meaningless for keys not in m_stored).
    std::vector<uint64_t> m_key_next;
    std::vector<uint8_t> m_stored;
    // (next use, key) of stored keys, latest first. An entry whose next use
    // no longer matches m_key_next (or whose key left) is stale and skipped.
    std::priority_queue<std::pair<uint64_t, uint32_t>> m_furthest;
};

}  // namespace corvane::sim
