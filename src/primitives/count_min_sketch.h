#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>

#include "primitives/contract.h"
#include "primitives/cpu_cache.h"

namespace corvane {

// Approximate access counts per key (Cormode and Muthukrishnan's count-min
// sketch with conservative update), in fixed memory or in memory that grows
// with the keys its owner holds.
//
// depth rows of width counters; row r hashes a key with its own multiplier
// a_r: p = key * a_r (mod 2^64), h = low32(p + (p >> 32)), column = h mod
// width. add() raises only the counters that hold the key's current minimum,
// estimate() reads the minimum, so an estimate never falls below the true
// count since the last aging and over-counts only through collisions.
// Multipliers come from MT19937 seeded with 42 (draws of 2^32 - 2 or more are
// skipped, then +1), so every sketch of the same depth hashes alike and runs
// are reproducible. reduce() halves every counter: aging keeps the ranking
// between keys while letting old popularity decay.
//
// A fixed sketch has 32-bit counters that wrap; a growing one has 16-bit
// counters that saturate, and a width that grow_to() multiplies by some k.
// The keys of column c (h mod w = c) then map to the columns c + i * w,
// i < k, and each of those gets a copy of c's counter: a growth changes no
// estimate, and estimates stay upper bounds of the true counts after it.
// Grown to a width, a growing sketch hashes every key to the columns a fixed
// sketch of that width and depth would.
class CountMinSketch {
public:
    using Counter = uint32_t;        // of a fixed sketch
    using NarrowCounter = uint16_t;  // of a growing sketch

    // Fixed: width = ceil(2 / error), depth = ceil(ln(1 / (1 - probability))
    // / ln 2). Requires: 0 < error < 1 and 0 < probability < 1.
    CountMinSketch(double error, double probability);
    // Fixed, sized directly; requires width >= 1 and depth >= 1.
    CountMinSketch(uint32_t width_, uint32_t depth_);
    // Growing from width_ up to max_width, its multipliers drawn as above
    // from MT19937 seeded with 42 + salt. Requires: width_ >= 1 divides
    // max_width, depth >= 1.
    static CountMinSketch growing(uint32_t width_, uint32_t max_width, uint32_t depth_,
                                  uint32_t salt = 0);
    CountMinSketch(const CountMinSketch& other);
    // Copies, in place when the widths agree; otherwise (a released sketch,
    // or a growing one of another width) allocates before it changes
    // anything. Requires: other is a different live sketch of the same kind,
    // depth and maximum width, and of the same width if fixed.
    CountMinSketch& operator=(const CountMinSketch& other);
    ~CountMinSketch();

    uint32_t hash(uint64_t key, uint32_t row) const;
    void add(uint64_t key) {
        // The caches' depth with its loops unrolled: every hit adds once in
        // each cache it reaches, and unrolled an add runs 132 instructions
        // instead of 209 (7 rows, under cachegrind).
        if (depth == CACHE_DEPTH) {
            m_growing ? add_to<true, CACHE_DEPTH>(key) : add_to<false, CACHE_DEPTH>(key);
        } else {
            m_growing ? add_to<true>(key) : add_to<false>(key);
        }
    }
    uint32_t estimate(uint64_t key) const noexcept {
        if (depth == CACHE_DEPTH) {
            return m_growing ? minimum_of<true, CACHE_DEPTH>(key)
                             : minimum_of<false, CACHE_DEPTH>(key);
        }
        return m_growing ? minimum_of<true>(key) : minimum_of<false>(key);
    }
    // estimate() of several keys at once, into out[i] for keys[i]: every
    // counter is requested before any is read, so that in a table larger than
    // the CPU caches the misses overlap instead of queueing. Requires:
    // keys.size() == out.size() <= MAX_BATCH.
    void estimate_many(std::span<const uint64_t> keys, std::span<uint32_t> out) const noexcept;
    static constexpr size_t MAX_BATCH = 32;
    // Starts loading the key's counters, which add() and estimate() read.
    void prefetch(uint64_t key) const noexcept {
        if (m_growing) {
            prefetch_in<true>(key);
        } else {
            prefetch_in<false>(key);
        }
    }
    // The key's column in each row, into columns[0, depth): the hashing that
    // estimate() repeats on every call, for a caller that keeps the result
    // until the width changes. Requires: width <= 65,536.
    void columns_of(uint64_t key, uint16_t* columns) const noexcept {
        CORVANE_ASSERT(m_width <= MAX_KEPT_WIDTH);
        if (m_growing) {
            columns_in<true>(key, columns);
        } else {
            columns_in<false>(key, columns);
        }
    }
    // The minimum over a key's columns, with the table, width and depth read
    // once: what with_estimator() hands its caller. Valid until the sketch
    // grows, is assigned to or is released.
    template <typename C, uint32_t D>
    struct Estimator {
        const C* table;
        uint64_t width;
        uint32_t rows;  // depth; the loop bound when D is 0

        uint32_t operator()(const uint16_t* columns) const noexcept {
            const uint32_t n = D != 0 ? D : rows;
            const C* row = table;
            uint32_t minimum = row[columns[0]];
            for (uint32_t r = 1; r < n; ++r) {
                row += width;
                const uint32_t cell = row[columns[r]];
                minimum = cell < minimum ? cell : minimum;
            }
            return minimum;
        }
    };
    // Returns scan(estimate), estimate being an Estimator for this sketch's
    // counters, its depth fixed at compile time when it is the caches'. A
    // caller reading many estimates in a row (17 per sampled search of a
    // cost-aware block) so keeps the table and width in registers, and checks
    // the kind and depth once rather than per estimate: 1,510 instead of
    // 1,820 instructions per search at 256 entries (cachegrind). Requires: a
    // live sketch.
    template <typename Scan>
    decltype(auto) with_estimator(Scan&& scan) const {
        if (m_growing) {
            if (depth == CACHE_DEPTH) {
                return scan(Estimator<NarrowCounter, CACHE_DEPTH>{m_narrow.get(), m_width, depth});
            }
            return scan(Estimator<NarrowCounter, 0>{m_narrow.get(), m_width, depth});
        }
        if (depth == CACHE_DEPTH) {
            return scan(Estimator<Counter, CACHE_DEPTH>{m_table.get(), m_width, depth});
        }
        return scan(Estimator<Counter, 0>{m_table.get(), m_width, depth});
    }
    // estimate() of the key whose columns_of() these are, at this width.
    uint32_t estimate_at(const uint16_t* columns) const noexcept {
        return with_estimator([columns](const auto estimate) { return estimate(columns); });
    }
    // The depth of the caches' fixed sketches: ceil(log2(1 / (1 - 0.99))).
    static constexpr uint32_t CACHE_DEPTH = 7;
    static constexpr uint32_t MAX_KEPT_WIDTH = uint32_t{1} << 16;
    // Bytes of the counters now, and once grown to the maximum width.
    uint64_t footprint() const noexcept { return bytes_at(m_width); }
    uint64_t max_footprint() const noexcept { return bytes_at(m_max_width); }
    // Whether the counters can outgrow a typical per-core cache, where
    // estimate_many pays off.
    bool exceeds_cpu_cache() const noexcept { return max_footprint() > PER_CORE_CACHE_BYTES; }
    // Whether columns_of() holds at every width the sketch can reach.
    bool columns_fit_16_bits() const noexcept { return m_max_width <= MAX_KEPT_WIDTH; }

    void reduce();

    // Growth of a growing sketch to new_width, a multiple of its width that
    // divides max_width: reserve_growth allocates the wider table without
    // changing anything else (strong guarantee); grow_to installs it, and
    // allocates nothing once reserve_growth(new_width) has succeeded.
    void reserve_growth(uint32_t new_width);
    void grow_to(uint32_t new_width);

    // Frees the counters and coefficients of a sketch that nothing reads
    // until it is next assigned to; assignment rebuilds them. Only
    // assignment, width(), depth and the footprints may be used meanwhile.
    void release();
    bool released() const noexcept { return m_coefficients == nullptr; }

    uint32_t coefficient(uint32_t row) const;
    uint32_t counter(uint32_t row, uint32_t col) const;

    uint32_t width() const noexcept { return m_width; }
    uint32_t max_width() const noexcept { return m_max_width; }
    bool is_growing() const noexcept { return m_growing; }
    const uint32_t depth;

    // Bounds the per-call column buffer of add(); probability < 1 in double
    // precision gives at most 53 rows.
    static constexpr uint32_t MAX_DEPTH = 64;

private:
    __extension__ using Wide = unsigned __int128;

    CountMinSketch(uint32_t width_, uint32_t max_width, uint32_t depth_, bool growing,
                   uint32_t seed);

    uint64_t row_offset(uint32_t row) const noexcept { return uint64_t{row} * m_width; }
    uint64_t bytes_at(uint32_t width_) const noexcept {
        return uint64_t{depth} * width_ * (m_growing ? sizeof(NarrowCounter) : sizeof(Counter));
    }

    // The counters of a growing (G) or fixed sketch.
    template <bool G>
    using CounterOf = std::conditional_t<G, NarrowCounter, Counter>;
    template <bool G>
    CounterOf<G>* table() const noexcept {
        if constexpr (G) {
            return m_narrow.get();
        } else {
            return m_table.get();
        }
    }

    uint32_t column(uint64_t key, uint32_t row) const noexcept {
        // A power-of-two width (every width of a cache whose capacity is one)
        // takes h mod width as a mask, two multiplications fewer per row.
        return m_column_mask != NO_COLUMN_MASK ? column_with<true>(key, m_coefficients[row])
                                               : column_with<false>(key, m_coefficients[row]);
    }
    // column() of the row with this coefficient, MASKED when the width is a
    // power of two.
    template <bool MASKED>
    uint32_t column_with(uint64_t key, uint32_t coefficient) const noexcept {
        const uint64_t p = key * static_cast<uint64_t>(coefficient);
        const uint32_t h = static_cast<uint32_t>(p + (p >> 32));
        if constexpr (MASKED) {
            return h & m_column_mask;
        }
        // Otherwise h mod width without a division (Lemire, Kaser and Kurz, "Faster
        // remainder by direct computation", 2019): exact for every 32-bit h
        // and width. Divisions were most of the cost of a cache hit.
        const uint64_t low_bits = m_column_magic * h;
        return static_cast<uint32_t>((static_cast<Wide>(low_bits) * m_width) >> 64);
    }

    // Conservative update; a fixed sketch's counters wrap, a growing one's
    // stop at their largest value. D: the depth known at compile time, or 0.
    // Requires: D == 0 or D == depth.
    template <bool G, uint32_t D = 0>
    void add_to(uint64_t key) {
        using C = CounterOf<G>;
        const uint32_t rows = D != 0 ? D : depth;
        C* const counters = table<G>();
        C* cells[D != 0 ? D : MAX_DEPTH];
        C minimum = std::numeric_limits<C>::max();
        for (uint32_t r = 0; r < rows; ++r) {
            cells[r] = &counters[row_offset(r) + column(key, r)];
            minimum = *cells[r] < minimum ? *cells[r] : minimum;
        }
        if constexpr (G) {
            if (minimum == std::numeric_limits<C>::max()) {
                return;
            }
        }
        for (uint32_t r = 0; r < rows; ++r) {
            if (*cells[r] == minimum) {
                ++*cells[r];
            }
        }
    }

    template <bool G, uint32_t D = 0>
    uint32_t minimum_of(uint64_t key) const noexcept {
        const uint32_t rows = D != 0 ? D : depth;
        const CounterOf<G>* const counters = table<G>();
        uint32_t minimum = UINT32_MAX;
        for (uint32_t r = 0; r < rows; ++r) {
            const uint32_t cell = counters[row_offset(r) + column(key, r)];
            minimum = cell < minimum ? cell : minimum;
        }
        return minimum;
    }

    template <bool G>
    void prefetch_in(uint64_t key) const noexcept {
        const CounterOf<G>* const counters = table<G>();
        for (uint32_t r = 0; r < depth; ++r) {
            __builtin_prefetch(&counters[row_offset(r) + column(key, r)]);
        }
    }

    template <bool G>
    void columns_in(uint64_t key, uint16_t* columns) const noexcept {
        for (uint32_t r = 0; r < depth; ++r) {
            columns[r] = static_cast<uint16_t>(column(key, r));
        }
    }

    // D: the depth known at compile time, or 0; MASKED: column_with's.
    template <bool G, uint32_t D, bool MASKED>
    void estimate_many_in(std::span<const uint64_t> keys, std::span<uint32_t> out) const noexcept;

    void set_width(uint32_t width_) noexcept;
    void init_table(uint32_t seed);
    // Requires: other has this depth and kind; no arrays held yet. Takes
    // other's width.
    void copy_table(const CountMinSketch& other);

    uint32_t m_width;
    uint32_t m_max_width;
    bool m_growing;
    // depth rows of m_width counters, row r starting at r * m_width: one
    // block, so an access follows no row pointers. m_table holds a fixed
    // sketch's, m_narrow a growing one's; the other stays null, and both are
    // null exactly when m_coefficients is (a released sketch).
    std::unique_ptr<Counter[]> m_table;
    std::unique_ptr<NarrowCounter[]> m_narrow;
    std::unique_ptr<uint32_t[]> m_coefficients;
    // A wider table reserved for grow_to(m_staged_width), or null.
    std::unique_ptr<NarrowCounter[]> m_staged;
    uint32_t m_staged_width = 0;
    // ceil(2^64 / width), wrapping to 0 for width 1 (where every column is 0).
    uint64_t m_column_magic;
    // width - 1 when width is a power of two, else NO_COLUMN_MASK (a width
    // below 2^32 never has that mask).
    static constexpr uint32_t NO_COLUMN_MASK = UINT32_MAX;
    uint32_t m_column_mask = NO_COLUMN_MASK;
};

}  // namespace corvane
