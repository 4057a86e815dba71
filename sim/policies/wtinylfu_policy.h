#pragma once

#include <cstdint>
#include <vector>

#include "sim/key_list.h"
#include "sim/policy.h"

namespace corvane::sim {

// Approximate recent access counts for W-TinyLFU's admission test.
//
// A count-min sketch of 4 rows of 4-bit counters (saturating at 15), each row
// 4 x the capacity wide, rounded up to a power of two (64 at least): 16
// counters per cached entry, enough that the keys passing through between two
// halvings rarely fill all four of a key's counters. Rows index by double
// hashing of one XXH3 hash of the key. After 10 x capacity additions every
// counter is halved (and the addition count with it), so popularity decays
// and the sketch follows a changing workload.
class FrequencySketch {
public:
    static constexpr uint32_t DEPTH = 4;
    static constexpr uint8_t MAX_COUNT = 15;
    static constexpr uint64_t WIDTH_FACTOR = 4;
    static constexpr uint64_t SAMPLE_FACTOR = 10;

    explicit FrequencySketch(uint64_t capacity);

    void increment(uint64_t key);
    uint32_t frequency(uint64_t key) const;
    uint64_t width() const noexcept { return m_mask + 1; }
    uint64_t resets() const noexcept { return m_resets; }

private:
    void index(uint64_t key, uint64_t (&out)[DEPTH]) const;
    void halve();

    uint64_t m_mask;
    uint64_t m_sample_size;
    uint64_t m_additions = 0;
    uint64_t m_resets = 0;
    std::vector<uint8_t> m_table;
};

// W-TinyLFU (Einziger, Friedman and Manes, 2017): a small LRU window in front
// of a segmented LRU main area, with a frequency sketch deciding admission.
//
// The window starts at 1% of the capacity (1 entry at least) and takes every
// new key. A key pushed out of the window is a candidate for the main area:
// while the main area has room it enters probation; otherwise it enters only
// if the sketch counts it strictly more often than the main area's victim
// (the back of probation, or of protected when probation is empty), and the
// loser is dropped. A hit in probation promotes the key to protected (80% of
// the main area); protected overflow demotes its back to the front of
// probation.
//
// FIXED keeps the window at its starting size. HILL_CLIMBING moves it once
// per sample period (10 x capacity requests), growing it after the first: the
// direction reverses when the period's hit ratio fell below the previous
// period's, and the step, 6.25% of the capacity at first, decays by 0.98 a
// period and restarts when the hit ratio moved by more than 5 points. The
// window stays within [1, 80%] of the capacity; the main area, and protected
// within it, follow.
class WTinyLfuPolicy final : public Policy {
public:
    enum class WindowMode : uint8_t { FIXED, HILL_CLIMBING };

    static constexpr double WINDOW_SHARE = 0.01;
    static constexpr double PROTECTED_SHARE = 0.8;
    static constexpr uint64_t PERIOD_FACTOR = 10;
    static constexpr double MAX_WINDOW_SHARE = 0.8;
    static constexpr double INITIAL_STEP_SHARE = 0.0625;
    static constexpr double STEP_DECAY = 0.98;
    static constexpr double RESTART_THRESHOLD = 0.05;

    // requires: capacity >= 1.
    WTinyLfuPolicy(uint64_t capacity, uint64_t key_space, WindowMode mode = WindowMode::FIXED);
    // A sample period of `period` requests instead of 10 x capacity.
    // requires: capacity >= 1, period >= 1.
    WTinyLfuPolicy(uint64_t capacity, uint64_t key_space, WindowMode mode, uint64_t period);

    bool access(uint64_t key, double cost) override;
    uint64_t capacity() const noexcept override { return m_capacity; }
    uint64_t size() const noexcept override {
        return m_window.size + m_probation.size + m_protected.size;
    }
    void check_invariants() const override;

    bool contains(uint64_t key) const { return m_where.at(key) != NONE; }
    uint64_t window_capacity() const noexcept { return m_window_capacity; }
    uint64_t main_capacity() const noexcept { return m_main_capacity; }
    uint64_t protected_capacity() const noexcept { return m_protected_capacity; }
    // Entries the window moves by at the end of the current period.
    double step() const noexcept { return m_step; }
    const FrequencySketch& sketch() const noexcept { return m_sketch; }
    // Front (most recent) to back; for tests.
    std::vector<uint32_t> window_keys() const { return m_links.keys(m_window); }
    std::vector<uint32_t> probation_keys() const { return m_links.keys(m_probation); }
    std::vector<uint32_t> protected_keys() const { return m_links.keys(m_protected); }

private:
    enum Where : uint8_t { NONE, WINDOW, PROBATION, PROTECTED };

    void admit(uint32_t candidate);
    void end_period();
    void resize_window(uint64_t window_capacity);
    // Moves protected's back to probation's front until protected fits.
    void demote_overflow();

    uint64_t m_capacity;
    WindowMode m_mode;
    uint64_t m_max_window;
    // Invariant: window + main capacity == capacity, and protected capacity
    // is 80% of main capacity (rounded down).
    uint64_t m_window_capacity;
    uint64_t m_main_capacity;
    uint64_t m_protected_capacity;
    FrequencySketch m_sketch;
    KeyLinks m_links;
    KeyLinks::List m_window, m_probation, m_protected;
    // Invariant: m_where[k] names the one segment holding k, NONE if absent.
    std::vector<Where> m_where;

    // Hill climbing; untouched in FIXED mode.
    uint64_t m_period;
    uint64_t m_period_requests = 0;
    uint64_t m_period_hits = 0;
    double m_previous_hit_ratio = -1.0;  // negative until a period has ended
    double m_step;
    bool m_growing = true;
    // Main entries on their way to the window while it grows.
    std::vector<uint32_t> m_moving;
};

}  // namespace corvane::sim
