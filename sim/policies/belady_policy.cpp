/*
 * Replays a known trace, using next-use positions computed once in the constructor. Each access()
 * advances the cursor and reads that request's next use, which then ranks the key in a heap whose
 * outdated entries are dropped only when a victim is sought.
 */
#include "sim/policies/belady_policy.h"

#include "primitives/contract.h"

namespace corvane::sim {

std::vector<uint64_t> BeladyPolicy::next_uses(std::span<const uint64_t> trace, uint64_t key_space) {
    std::vector<uint64_t> next(trace.size(), NEVER);
    std::vector<uint64_t> seen(key_space, NEVER);
    // Scanning backwards means seen[] holds the nearest later position of each key. For the trace
    // 5, 7, 5 the result is 2, NEVER, NEVER.
    for (uint64_t i = trace.size(); i-- > 0;) {
        CORVANE_ASSERT(trace[i] < key_space);
        next[i] = seen[trace[i]];
        seen[trace[i]] = i;
    }
    return next;
}

BeladyPolicy::BeladyPolicy(uint64_t capacity, uint64_t key_space, std::span<const uint64_t> trace)
    : m_capacity(capacity),
      m_trace(trace),
      m_next_use(next_uses(trace, key_space)),
      m_key_next(key_space, NEVER),
      m_stored(key_space, 0) {
    CORVANE_ASSERT(capacity >= 1);
}

bool BeladyPolicy::access(uint64_t key, double /*cost*/) {
    CORVANE_ASSERT(m_position < m_trace.size() && m_trace[m_position] == key);
    const auto k = static_cast<uint32_t>(key);
    const uint64_t next = m_next_use[m_position++];
    if (m_stored[k]) {
        // The older heap entry stays behind; changing m_key_next is what makes it stale.
        m_key_next[k] = next;
        m_furthest.emplace(next, k);
        return true;
    }
    if (m_size == m_capacity) {
        // This ends before the heap runs empty, because every stored key has one entry matching
        // m_key_next.
        while (!m_stored[m_furthest.top().second] ||
               m_key_next[m_furthest.top().second] != m_furthest.top().first) {
            m_furthest.pop();
        }
        const auto [victim_next, victim] = m_furthest.top();
        // A tie also bypasses, so when neither key is requested again the stored one stays.
        if (next >= victim_next) {
            return false;
        }
        m_furthest.pop();
        m_stored[victim] = 0;
        --m_size;
    }
    m_stored[k] = 1;
    m_key_next[k] = next;
    m_furthest.emplace(next, k);
    ++m_size;
    return false;
}

void BeladyPolicy::check_invariants() const {
    CORVANE_ASSERT(m_size <= m_capacity);
    uint64_t stored = 0;
    for (const uint8_t s : m_stored) {
        stored += s;
    }
    CORVANE_ASSERT(stored == m_size);
    // Every stored key's next use is still ahead of the cursor.
    for (uint64_t k = 0; k < m_stored.size(); ++k) {
        if (m_stored[k]) {
            CORVANE_ASSERT(m_key_next[k] >= m_position);
        }
    }
}

}  // namespace corvane::sim
