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
// The window holds 1% of the capacity (1 entry at least) and takes every new
// key. A key pushed out of the window is a candidate for the main area: while
// the main area has room it enters probation; otherwise it enters only if the
// sketch counts it strictly more often than the main area's victim (the back
// of probation, or of protected when probation is empty), and the loser is
// dropped. A hit in probation promotes the key to protected (80% of the main
// area); protected overflow demotes its back to the front of probation.
class WTinyLfuPolicy final : public Policy {
public:
    static constexpr double WINDOW_SHARE = 0.01;
    static constexpr double PROTECTED_SHARE = 0.8;

    // requires: capacity >= 1.
    WTinyLfuPolicy(uint64_t capacity, uint64_t key_space);

    bool access(uint64_t key, double cost) override;
    uint64_t capacity() const noexcept override { return m_capacity; }
    uint64_t size() const noexcept override {
        return m_window.size + m_probation.size + m_protected.size;
    }
    void check_invariants() const override;

    bool contains(uint64_t key) const { return m_where.at(key) != NONE; }
    uint64_t window_capacity() const noexcept { return m_window_capacity; }
    uint64_t protected_capacity() const noexcept { return m_protected_capacity; }
    const FrequencySketch& sketch() const noexcept { return m_sketch; }

private:
    enum Where : uint8_t { NONE, WINDOW, PROBATION, PROTECTED };

    void admit(uint32_t candidate);

    uint64_t m_capacity;
    uint64_t m_window_capacity;
    uint64_t m_main_capacity;
    uint64_t m_protected_capacity;
    FrequencySketch m_sketch;
    KeyLinks m_links;
    KeyLinks::List m_window, m_probation, m_protected;
    // Invariant: m_where[k] names the one segment holding k, NONE if absent.
    std::vector<Where> m_where;
};

}  // namespace corvane::sim
