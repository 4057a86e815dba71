#pragma once

#include <cstdint>
#include <vector>

#include "sim/key_list.h"
#include "sim/policy.h"

namespace corvane::sim {

// Adaptive Replacement Cache (Megiddo and Modha, FAST 2003).
//
// T1 holds keys seen once recently, T2 keys seen at least twice; B1 and B2
// remember the keys last evicted from each (ghosts, no data). A ghost hit in
// B1 grows the target size p of T1, one in B2 shrinks it, so the split
// between recency and frequency follows the workload. |T1| + |T2| <= c,
// |T1| + |B1| <= c and all four together <= 2c.
class ArcPolicy final : public Policy {
public:
    // requires: capacity >= 1.
    ArcPolicy(uint64_t capacity, uint64_t key_space);

    bool access(uint64_t key, double cost) override;
    uint64_t capacity() const noexcept override { return m_capacity; }
    uint64_t size() const noexcept override { return m_t1.size + m_t2.size; }
    void check_invariants() const override;

    double target_t1() const noexcept { return m_p; }
    bool in_t2(uint32_t key) const { return m_where[key] == T2; }

private:
    enum Where : uint8_t { NONE, T1, T2, B1, B2 };

    KeyLinks::List& list_of(Where where);
    // Moves the back of T1 to B1 or the back of T2 to B2 to make room.
    void replace(bool requested_in_b2);
    void move(uint32_t key, Where from, Where to);

    uint64_t m_capacity;
    // Target size of T1, in [0, c].
    double m_p = 0.0;
    KeyLinks m_links;
    KeyLinks::List m_t1, m_t2, m_b1, m_b2;
    // Invariant: m_where[k] names the one list holding k, NONE if none.
    std::vector<Where> m_where;
};

}  // namespace corvane::sim
