/*
 * Replays requests against an ordered set of (priority, last touch, key) tuples whose smallest
 * element is the next victim. A per-key array repeats the same values, so a hit can rebuild its
 * exact tuple and erase it. access() therefore erases the old tuple before it rescores the key,
 * and inserts the new one last.
 */
#include "sim/policies/gdsf_policy.h"

#include "primitives/contract.h"

namespace corvane::sim {

GdsfPolicy::GdsfPolicy(uint64_t capacity, uint64_t key_space)
    : m_capacity(capacity), m_state(key_space) {
    CORVANE_ASSERT(capacity >= 1);
}

bool GdsfPolicy::access(uint64_t key, double cost) {
    CORVANE_ASSERT(key < m_state.size());
    const auto k = static_cast<uint32_t>(key);
    KeyState& state = m_state[k];
    ++m_clock;
    const bool hit = state.frequency != 0;
    if (hit) {
        m_queue.erase({state.priority, state.last_touch, k});
    } else if (m_queue.size() == m_capacity) {
        const auto [victim_priority, victim_touch, victim] = *m_queue.begin();
        m_queue.erase(m_queue.begin());
        m_inflation = victim_priority;
        // Frequency 0 marks the victim absent, so its next request counts as a miss and scores
        // from frequency 1 again.
        m_state[victim].frequency = 0;
    }
    ++state.frequency;
    state.priority = priority_of(m_inflation, state.frequency, cost);
    state.last_touch = m_clock;
    m_queue.emplace(state.priority, state.last_touch, k);
    return hit;
}

void GdsfPolicy::check_invariants() const {
    CORVANE_ASSERT(m_queue.size() <= m_capacity);
    uint64_t stored = 0;
    for (const KeyState& s : m_state) {
        stored += s.frequency != 0;
    }
    CORVANE_ASSERT(stored == m_queue.size());
    for (const auto& [priority, touch, key] : m_queue) {
        const KeyState& s = m_state[key];
        // Exact comparison of doubles works here because both sides are copies of one computed
        // value.
        CORVANE_ASSERT(s.frequency != 0 && s.priority == priority && s.last_touch == touch);
        // Nothing stored is below the inflation floor it was scored against.
        CORVANE_ASSERT(priority >= m_inflation);
    }
}

}  // namespace corvane::sim
