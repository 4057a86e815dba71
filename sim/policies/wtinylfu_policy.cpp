/*
 * A count-min sketch of recent request counts and the cache policy that uses it to decide which
 * keys are kept. Each request is first counted in the sketch, then looked up in the per-key
 * segment table, and a hit only reorders or promotes within the linked lists. A miss enters the
 * window, and the key this pushes out goes through admission against the main area's victim. The
 * lists and the segment table describe the same state, so every move has to update both.
 */
#include "sim/policies/wtinylfu_policy.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "primitives/contract.h"
#include "sim/key_hash.h"

namespace corvane::sim {

// For capacity 100, 400 rounds up to 512 columns per row, the mask is 511, the table has 2048
// counters and halving comes at 1000 additions.
FrequencySketch::FrequencySketch(uint64_t capacity)
    : m_mask(std::bit_ceil(std::max<uint64_t>(WIDTH_FACTOR * capacity, 64)) - 1),
      m_sample_size(SAMPLE_FACTOR * std::max<uint64_t>(capacity, 1)),
      m_table(DEPTH * (m_mask + 1), 0) {}

void FrequencySketch::index(uint64_t key, uint64_t (&out)[DEPTH]) const {
    const uint64_t h = hash_key(key);
    const uint64_t h1 = h & 0xFFFFFFFFu;
    // The odd step shares no factor with the power-of-two row width, so a key's four column
    // numbers all differ.
    const uint64_t h2 = (h >> 32) | 1u;
    for (uint32_t r = 0; r < DEPTH; ++r) {
        out[r] = r * (m_mask + 1) + ((h1 + r * h2) & m_mask);
    }
}

void FrequencySketch::increment(uint64_t key) {
    uint64_t idx[DEPTH];
    index(key, idx);
    for (const uint64_t i : idx) {
        if (m_table[i] < MAX_COUNT) {
            ++m_table[i];
        }
    }
    // Requests whose counters are already saturated count here too, so a stream of very popular
    // keys still triggers halving.
    if (++m_additions >= m_sample_size) {
        halve();
    }
}

uint32_t FrequencySketch::frequency(uint64_t key) const {
    uint64_t idx[DEPTH];
    index(key, idx);
    uint32_t minimum = MAX_COUNT;
    for (const uint64_t i : idx) {
        minimum = std::min<uint32_t>(minimum, m_table[i]);
    }
    // Collisions can only raise a counter, so the smallest of the four is the least inflated.
    return minimum;
}

void FrequencySketch::halve() {
    for (uint8_t& c : m_table) {
        c = static_cast<uint8_t>(c >> 1);
    }
    m_additions /= 2;
    ++m_resets;
}

// Each capacity derives from the one before, so the members' declaration order matters. Capacity
// 100 gives window 1, main 99 and protected 79 (79.2 cut off); capacity 1 gives window 1 and no
// main area.
WTinyLfuPolicy::WTinyLfuPolicy(uint64_t capacity, uint64_t key_space)
    : m_capacity(capacity),
      m_window_capacity(std::max<uint64_t>(
          1, static_cast<uint64_t>(std::llround(WINDOW_SHARE * static_cast<double>(capacity))))),
      m_main_capacity(capacity - std::min(capacity, m_window_capacity)),
      m_protected_capacity(static_cast<uint64_t>(PROTECTED_SHARE * static_cast<double>(m_main_capacity))),
      m_sketch(capacity),
      m_links(key_space),
      m_where(key_space, NONE) {
    CORVANE_ASSERT(capacity >= 1);
}

bool WTinyLfuPolicy::access(uint64_t key, double /*cost*/) {
    CORVANE_ASSERT(key < m_where.size());
    const auto k = static_cast<uint32_t>(key);
    m_sketch.increment(k);
    switch (m_where[k]) {
        case WINDOW:
            m_links.move_to_front(m_window, k);
            return true;
        case PROBATION:
            m_links.remove(m_probation, k);
            m_links.push_front(m_protected, k);
            m_where[k] = PROTECTED;
            // With a protected capacity of 0 (total capacity 2), the key just promoted is itself
            // demoted again.
            if (m_protected.size > m_protected_capacity) {
                const uint32_t demoted = m_links.pop_back(m_protected);
                m_links.push_front(m_probation, demoted);
                m_where[demoted] = PROBATION;
            }
            return true;
        case PROTECTED:
            m_links.move_to_front(m_protected, k);
            return true;
        case NONE:
            break;
    }
    m_links.push_front(m_window, k);
    m_where[k] = WINDOW;
    if (m_window.size > m_window_capacity) {
        admit(m_links.pop_back(m_window));
    }
    return false;
}

// The candidate has left the window list but is still marked WINDOW, so every path here must set
// its mark.
void WTinyLfuPolicy::admit(uint32_t candidate) {
    if (m_probation.size + m_protected.size < m_main_capacity) {
        m_links.push_front(m_probation, candidate);
        m_where[candidate] = PROBATION;
        return;
    }
    // Without a main area there is no victim to compare with.
    if (m_main_capacity == 0) {
        m_where[candidate] = NONE;
        return;
    }
    KeyLinks::List& victims = m_probation.size > 0 ? m_probation : m_protected;
    const uint32_t victim = victims.back;
    if (m_sketch.frequency(candidate) > m_sketch.frequency(victim)) {
        m_links.remove(victims, victim);
        m_where[victim] = NONE;
        m_links.push_front(m_probation, candidate);
        m_where[candidate] = PROBATION;
    } else {
        m_where[candidate] = NONE;
    }
}

void WTinyLfuPolicy::check_invariants() const {
    CORVANE_ASSERT(m_window.size <= m_window_capacity);
    CORVANE_ASSERT(m_probation.size + m_protected.size <= m_main_capacity);
    CORVANE_ASSERT(m_protected.size <= m_protected_capacity);
    CORVANE_ASSERT(m_window_capacity + m_main_capacity == m_capacity || m_main_capacity == 0);
    check_list_membership<Where>(
        m_links, {{&m_window, WINDOW}, {&m_probation, PROBATION}, {&m_protected, PROTECTED}},
        m_where, NONE);
}

}  // namespace corvane::sim
