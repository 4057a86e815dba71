/*
 * Replays requests against three recency lists, window, probation and protected, that share one
 * set of links. access() first counts the request in the sketch, then moves the key according to
 * m_where; a key pushed out of the window goes to admit(), which compares sketch counts to pick
 * the loser. In HILL_CLIMBING mode a full period ends in end_period(), which chooses a window size
 * and has resize_window() move entries to fit it. Whatever moves a key between lists must also
 * update m_where, or the next access takes the wrong branch.
 */
#include "sim/policies/wtinylfu_policy.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "primitives/contract.h"
#include "sim/key_hash.h"

namespace corvane::sim {

// The later members use m_mask, so it must stay declared first. Capacity 100 asks for 400 counters
// a row and gets 512, a table of 2048 bytes that is halved once m_additions reaches 1000.
FrequencySketch::FrequencySketch(uint64_t capacity)
    : m_mask(std::bit_ceil(std::max<uint64_t>(WIDTH_FACTOR * capacity, 64)) - 1),
      m_sample_size(SAMPLE_FACTOR * std::max<uint64_t>(capacity, 1)),
      m_table(DEPTH * (m_mask + 1), 0) {}

void FrequencySketch::index(uint64_t key, uint64_t (&out)[DEPTH]) const {
    const uint64_t h = hash_key(key);
    const uint64_t h1 = h & 0xFFFFFFFFu;
    // Setting the low bit keeps the step odd. A step that was a multiple of the row width would
    // give a key the same column in all rows, and two keys that collide in one row would then
    // collide in all of them.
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
    // An addition counts even when the counters are already saturated, so halving still comes due
    // under a few very hot keys.
    if (++m_additions >= m_sample_size) {
        halve();
    }
}

uint32_t FrequencySketch::frequency(uint64_t key) const {
    uint64_t idx[DEPTH];
    index(key, idx);
    // Collisions can only raise a counter, so the smallest of the key's counters is the closest
    // estimate: 3, 7, 3 and 15 give 3.
    uint32_t minimum = MAX_COUNT;
    for (const uint64_t i : idx) {
        minimum = std::min<uint32_t>(minimum, m_table[i]);
    }
    return minimum;
}

void FrequencySketch::halve() {
    for (uint8_t& c : m_table) {
        c = static_cast<uint8_t>(c >> 1);
    }
    // With half the count kept, the next halving comes after about half a sample: at capacity 100
    // the count drops from 1000 to 500.
    m_additions /= 2;
    ++m_resets;
}

namespace {

uint64_t protected_share_of(uint64_t main_capacity) {
    return static_cast<uint64_t>(WTinyLfuPolicy::PROTECTED_SHARE *
                                 static_cast<double>(main_capacity));
}

}  // namespace

WTinyLfuPolicy::WTinyLfuPolicy(uint64_t capacity, uint64_t key_space, WindowMode mode)
    : WTinyLfuPolicy(capacity, key_space, mode, PERIOD_FACTOR * capacity) {}

// The initializers build on each other in declaration order: window, then main, then protected.
// Capacity 200 gives a window of 2, a main area of 198, a protected share of 158 and a first step
// of 12.5. Capacity 1 gives a window of 1 and no main area.
WTinyLfuPolicy::WTinyLfuPolicy(uint64_t capacity, uint64_t key_space, WindowMode mode,
                               uint64_t period)
    : m_capacity(capacity),
      m_mode(mode),
      m_max_window(std::max<uint64_t>(
          1, static_cast<uint64_t>(MAX_WINDOW_SHARE * static_cast<double>(capacity)))),
      m_window_capacity(std::max<uint64_t>(
          1, static_cast<uint64_t>(std::llround(WINDOW_SHARE * static_cast<double>(capacity))))),
      m_main_capacity(capacity - std::min(capacity, m_window_capacity)),
      m_protected_capacity(protected_share_of(m_main_capacity)),
      m_sketch(capacity),
      m_links(key_space),
      m_where(key_space, NONE),
      m_period(period),
      m_step(INITIAL_STEP_SHARE * static_cast<double>(capacity)) {
    CORVANE_ASSERT(capacity >= 1);
    CORVANE_ASSERT(period >= 1);
}

bool WTinyLfuPolicy::access(uint64_t key, double /*cost*/) {
    CORVANE_ASSERT(key < m_where.size());
    const auto k = static_cast<uint32_t>(key);
    m_sketch.increment(k);
    bool hit = true;
    switch (m_where[k]) {
        case WINDOW:
            m_links.move_to_front(m_window, k);
            break;
        case PROBATION:
            m_links.remove(m_probation, k);
            m_links.push_front(m_protected, k);
            m_where[k] = PROTECTED;
            demote_overflow();
            break;
        case PROTECTED:
            m_links.move_to_front(m_protected, k);
            break;
        case NONE:
            hit = false;
            m_links.push_front(m_window, k);
            m_where[k] = WINDOW;
            // The new key is already at the front and the window capacity is at least 1, so the
            // key popped from the back is an older one.
            if (m_window.size > m_window_capacity) {
                admit(m_links.pop_back(m_window));
            }
            break;
    }
    if (m_mode == WindowMode::HILL_CLIMBING) {
        m_period_hits += hit;
        if (++m_period_requests == m_period) {
            end_period();
        }
    }
    return hit;
}

// The candidate is already unlinked from the window, but m_where still says WINDOW, so every path
// out of here has to set it.
void WTinyLfuPolicy::admit(uint32_t candidate) {
    if (m_probation.size + m_protected.size < m_main_capacity) {
        m_links.push_front(m_probation, candidate);
        m_where[candidate] = PROBATION;
        return;
    }
    // With no main area there is no victim to compare with, so the candidate is dropped before
    // victims.back is read.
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

// Traced at capacity 1000 with window 10 and step 62.5: the first period has nothing to compare
// with and grows the window by 63 to 73, leaving a step of 61.25. If the hit ratio then falls from
// 0.50 to 0.48, the direction flips and the window shrinks by 61 to 12.
void WTinyLfuPolicy::end_period() {
    const double hit_ratio =
        static_cast<double>(m_period_hits) / static_cast<double>(m_period_requests);
    m_period_hits = 0;
    m_period_requests = 0;
    if (m_previous_hit_ratio >= 0.0) {
        if (hit_ratio < m_previous_hit_ratio) {
            m_growing = !m_growing;
        }
        if (std::abs(hit_ratio - m_previous_hit_ratio) > RESTART_THRESHOLD) {
            m_step = INITIAL_STEP_SHARE * static_cast<double>(m_capacity);
        }
    }
    m_previous_hit_ratio = hit_ratio;
    // A step that rounds to nothing still moves one entry, so the climber
    // keeps probing instead of freezing once the step has decayed.
    const uint64_t move =
        m_step > 0.0 ? std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(m_step))) : 0;
    m_step *= STEP_DECAY;
    // Limiting the shrink to m_window_capacity - 1 keeps the window at 1 or more and the unsigned
    // subtraction from wrapping: window 12 with a move of 60 gives 1.
    const uint64_t target = m_growing ? std::min(m_max_window, m_window_capacity + move)
                                      : m_window_capacity - std::min(m_window_capacity - 1, move);
    resize_window(target);
}

void WTinyLfuPolicy::resize_window(uint64_t window_capacity) {
    CORVANE_ASSERT(window_capacity >= 1 && window_capacity <= m_capacity);
    // All three capacities are set before any entry moves, because the loops below and admit()
    // compare list sizes with them.
    m_window_capacity = window_capacity;
    m_main_capacity = m_capacity - window_capacity;
    m_protected_capacity = protected_share_of(m_main_capacity);
    // Growing: the main area's least valuable entries (probation from its
    // back, then protected) go to the window's back in the same order, the
    // least valuable last, so they are the window's next candidates.
    m_moving.clear();
    // If anything moves here, the main area ends exactly full, so the window's new total fits its
    // new capacity and the shrinking loop drops nothing.
    while (m_probation.size + m_protected.size > m_main_capacity) {
        KeyLinks::List& from = m_probation.size > 0 ? m_probation : m_protected;
        m_moving.push_back(m_links.pop_back(from));
    }
    for (auto it = m_moving.rbegin(); it != m_moving.rend(); ++it) {
        m_links.push_back(m_window, *it);
        m_where[*it] = WINDOW;
    }
    // Shrinking: the window's overflow competes for the main area as on a miss.
    while (m_window.size > m_window_capacity) {
        admit(m_links.pop_back(m_window));
    }
    // Protected may now exceed its new share. This can wait until last because demotion leaves the
    // main area's total unchanged and admit() adds only to probation.
    demote_overflow();
}

void WTinyLfuPolicy::demote_overflow() {
    while (m_protected.size > m_protected_capacity) {
        const uint32_t demoted = m_links.pop_back(m_protected);
        m_links.push_front(m_probation, demoted);
        m_where[demoted] = PROBATION;
    }
}

void WTinyLfuPolicy::check_invariants() const {
    CORVANE_ASSERT(m_window_capacity >= 1 && m_window_capacity <= m_max_window);
    CORVANE_ASSERT(m_window_capacity + m_main_capacity == m_capacity);
    CORVANE_ASSERT(m_protected_capacity == protected_share_of(m_main_capacity));
    CORVANE_ASSERT(m_window.size <= m_window_capacity);
    CORVANE_ASSERT(m_probation.size + m_protected.size <= m_main_capacity);
    CORVANE_ASSERT(m_protected.size <= m_protected_capacity);
    CORVANE_ASSERT(m_period_requests < m_period);
    check_list_membership<Where>(
        m_links, {{&m_window, WINDOW}, {&m_probation, PROBATION}, {&m_protected, PROTECTED}},
        m_where, NONE);
}

}  // namespace corvane::sim
