#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <span>

#include "primitives/contract.h"
#include "primitives/cpu_cache.h"

namespace corvane {

// Approximate access counts per key in fixed memory (Cormode and
// Muthukrishnan's count-min sketch with conservative update).
//
// depth rows of width 32-bit counters; row r hashes a key with its own
// multiplier a_r: p = key * a_r (mod 2^64), column = low32(p + (p >> 32)) mod
// width. add() raises only the counters that hold the key's current minimum,
// estimate() reads the minimum, so an estimate never falls below the true
// count since the last aging and over-counts only through collisions.
// Multipliers come from MT19937 seeded with 42 (draws of 2^32 - 2 or more are
// skipped, then +1), so every sketch of the same depth hashes alike and runs
// are reproducible. reduce() halves every counter: aging keeps the ranking
// between keys while letting old popularity decay.
class CountMinSketch {
public:
    // width = ceil(2 / error), depth = ceil(ln(1 / (1 - probability)) / ln 2).
    // Requires: 0 < error < 1 and 0 < probability < 1.
    CountMinSketch(double error, double probability);
    // Sizes the table directly; requires width >= 1 and depth >= 1.
    CountMinSketch(uint32_t width_, uint32_t depth_);
    CountMinSketch(const CountMinSketch& other);
    // Copies in place; only a released sketch allocates (both arrays before
    // it takes either, so a failure leaves it released). Requires: other is
    // a different sketch of the same width and depth, not released.
    CountMinSketch& operator=(const CountMinSketch& other);
    ~CountMinSketch();

    uint32_t hash(uint64_t key, uint32_t row) const;
    void add(uint64_t key);
    uint32_t estimate(uint64_t key) const noexcept {
        uint32_t minimum = UINT32_MAX;
        for (uint32_t r = 0; r < depth; ++r) {
            const uint32_t cell = table[row_offset(r) + column(key, r)];
            minimum = cell < minimum ? cell : minimum;
        }
        return minimum;
    }
    // estimate() of several keys at once, into out[i] for keys[i]: every
    // counter is requested before any is read, so that in a table larger than
    // the CPU caches the misses overlap instead of queueing. Requires:
    // keys.size() == out.size() <= MAX_BATCH.
    void estimate_many(std::span<const uint64_t> keys, std::span<uint32_t> out) const noexcept;
    static constexpr size_t MAX_BATCH = 32;
    // Starts loading the key's counters, which add() and estimate() read.
    void prefetch(uint64_t key) const noexcept {
        for (uint32_t r = 0; r < depth; ++r) {
            __builtin_prefetch(&table[row_offset(r) + column(key, r)]);
        }
    }
    // The key's column in each row, into columns[0, depth): the hashing that
    // estimate() repeats on every call, for a caller that keeps the result.
    // Requires: width <= 65,536, which holds while !exceeds_cpu_cache().
    void columns_of(uint64_t key, uint16_t* columns) const noexcept {
        CORVANE_ASSERT(width <= MAX_KEPT_WIDTH);
        for (uint32_t r = 0; r < depth; ++r) {
            columns[r] = static_cast<uint16_t>(column(key, r));
        }
    }
    // estimate() of the key whose columns_of() these are.
    uint32_t estimate_at(const uint16_t* columns) const noexcept {
        // The caches' depth, unrolled: the sampled search of a cost-aware
        // block reads 17 estimates per insert, and the loop's bookkeeping
        // was half of each.
        if (depth == CACHE_DEPTH) {
            return minimum_at<CACHE_DEPTH>(columns);
        }
        uint32_t minimum = UINT32_MAX;
        const uint32_t* row = table.get();
        for (uint32_t r = 0; r < depth; ++r, row += width) {
            const uint32_t cell = row[columns[r]];
            minimum = cell < minimum ? cell : minimum;
        }
        return minimum;
    }
    // The depth of every cache's sketch: ceil(log2(1 / (1 - 0.99))).
    static constexpr uint32_t CACHE_DEPTH = 7;
    static constexpr uint32_t MAX_KEPT_WIDTH = uint32_t{1} << 16;
    uint64_t footprint() const noexcept { return uint64_t{depth} * width * sizeof(uint32_t); }
    // Whether the counters outgrow a typical per-core cache, where
    // estimate_many pays off.
    bool exceeds_cpu_cache() const noexcept {
        return footprint() > PER_CORE_CACHE_BYTES;
    }
    static_assert(PER_CORE_CACHE_BYTES / sizeof(uint32_t) <= MAX_KEPT_WIDTH,
                  "a sketch within a per-core cache has 16-bit columns");

    void reduce();

    // Frees the counters and coefficients of a sketch that nothing reads
    // until it is next assigned to; assignment rebuilds them. Only
    // assignment, width, depth and footprint() may be used meanwhile.
    void release();
    bool released() const noexcept { return table == nullptr; }

    uint32_t coefficient(uint32_t row) const;
    uint32_t counter(uint32_t row, uint32_t col) const;

    const uint32_t width;
    const uint32_t depth;

    // Bounds the per-call column buffer of add(); probability < 1 in double
    // precision gives at most 53 rows.
    static constexpr uint32_t MAX_DEPTH = 64;

private:
    __extension__ using Wide = unsigned __int128;

    uint64_t row_offset(uint32_t row) const noexcept { return uint64_t{row} * width; }

    // Requires: depth == D.
    template <uint32_t D>
    uint32_t minimum_at(const uint16_t* columns) const noexcept {
        const uint32_t* row = table.get();
        uint32_t minimum = row[columns[0]];
        for (uint32_t r = 1; r < D; ++r) {
            row += width;
            const uint32_t cell = row[columns[r]];
            minimum = cell < minimum ? cell : minimum;
        }
        return minimum;
    }

    uint32_t column(uint64_t key, uint32_t row) const noexcept {
        const uint64_t p = key * static_cast<uint64_t>(hash_coefficients[row]);
        const uint32_t h = static_cast<uint32_t>(p + (p >> 32));
        // h mod width without a division (Lemire, Kaser and Kurz, "Faster
        // remainder by direct computation", 2019): exact for every 32-bit h
        // and width. Divisions were most of the cost of a cache hit.
        const uint64_t low_bits = m_column_magic * h;
        return static_cast<uint32_t>((static_cast<Wide>(low_bits) * width) >> 64);
    }

    void init_table();
    // Requires: same sizes as other and no arrays held yet.
    void copy_table(const CountMinSketch& other);
    // Requires: arrays held; leaves both pointers null.
    void delete_table();

    // depth rows of width counters, row r starting at r * width: one block, so
    // an access follows no row pointers. Both arrays allocated (a live sketch)
    // or both null (between delete_table and copy_table).
    std::unique_ptr<uint32_t[]> table;
    std::unique_ptr<uint32_t[]> hash_coefficients;
    // ceil(2^64 / width), wrapping to 0 for width 1 (where every column is 0).
    uint64_t m_column_magic;
};

}  // namespace corvane
