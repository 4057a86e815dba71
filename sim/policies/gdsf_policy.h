#pragma once

#include <cstdint>
#include <set>
#include <tuple>
#include <vector>

#include "sim/policy.h"

namespace corvane::sim {

// GreedyDual-Size-Frequency (Cherkasova, 1998) with every size 1.
//
// Each stored key has priority H = L + frequency x cost, where frequency
// counts its requests since it was stored and cost is the latest request's.
// The victim is the lowest H (the least recently touched on a tie), and L, the
// inflation value, becomes the victim's H, so keys that stop being requested
// age out however expensive they were.
class GdsfPolicy final : public Policy {
public:
    // requires: capacity >= 1.
    GdsfPolicy(uint64_t capacity, uint64_t key_space);

    bool access(uint64_t key, double cost) override;
    uint64_t capacity() const noexcept override { return m_capacity; }
    uint64_t size() const noexcept override { return m_queue.size(); }
    void check_invariants() const override;

    double inflation() const noexcept { return m_inflation; }

    // H = L + frequency x cost.
    static double priority_of(double inflation, uint32_t frequency, double cost) noexcept {
        return inflation + static_cast<double>(frequency) * cost;
    }

private:
    struct KeyState {
        double priority = 0.0;
        uint64_t last_touch = 0;
        // 0 exactly when the key is absent.
        uint32_t frequency = 0;
    };
    // (priority, last touch, key): begin() is the victim.
    using QueueEntry = std::tuple<double, uint64_t, uint32_t>;

    uint64_t m_capacity;
    double m_inflation = 0.0;
    uint64_t m_clock = 0;
    // Invariant: one entry per stored key, matching its KeyState.
    std::set<QueueEntry> m_queue;
    std::vector<KeyState> m_state;
};

}  // namespace corvane::sim
