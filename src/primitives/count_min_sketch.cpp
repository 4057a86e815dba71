/*
 * Estimates how often 64-bit keys were counted, from a grid of depth rows by width columns: each
 * row hashes a key to one cell, and the smallest of its cells is the estimate. Construction draws
 * one coefficient per row from a seed and zeroes one of two tables, Counter cells for a fixed
 * sketch or NarrowCounter cells for a growing one. A growing sketch widens through reserve_growth
 * and grow_to, and reduce halves the counters. After release the sketch has no arrays until a live
 * one is assigned to it.
 */
#include "primitives/count_min_sketch.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "primitives/contract.h"
#include "primitives/freed_memory.h"
#include "primitives/huge_pages.h"

namespace corvane {

namespace {

// A constant seed gives the same coefficients in every run, so estimates are reproducible.
constexpr uint32_t SEED = 42;

uint32_t checked_width(double error) {
    CORVANE_ASSERT(error > 0 && error < 1);
    // An error of 0.25 gives 8 columns; halving the error doubles the width.
    return static_cast<uint32_t>(std::ceil(2.0 / error));
}

uint32_t checked_depth(double probability) {
    CORVANE_ASSERT(probability > 0 && probability < 1);
    // The rows needed for the chance that all of them mislead, halved by each row, to drop to 1 -
    // probability: 0.99 gives log2(100) = 6.64, so 7 rows.
    return static_cast<uint32_t>(std::ceil(std::log(1.0 / (1.0 - probability)) / std::log(2.0)));
}

}  // namespace

CountMinSketch::CountMinSketch(double error, double probability)
    : CountMinSketch(checked_width(error), checked_depth(probability)) {}

CountMinSketch::CountMinSketch(uint32_t width_, uint32_t depth_)
    : CountMinSketch(width_, width_, depth_, false, SEED) {}

CountMinSketch CountMinSketch::growing(uint32_t width_, uint32_t max_width, uint32_t depth_,
                                       uint32_t salt) {
    // The width has to divide max_width, or multiplying it step by step could not end there.
    CORVANE_ASSERT(width_ >= 1 && max_width % width_ == 0);
    return CountMinSketch(width_, max_width, depth_, true, SEED + salt);
}

CountMinSketch::CountMinSketch(uint32_t width_, uint32_t max_width, uint32_t depth_, bool growing,
                               uint32_t seed)
    : depth(depth_), m_width(width_), m_max_width(max_width), m_growing(growing) {
    CORVANE_ASSERT(m_width >= 1 && depth >= 1);
    init_table(seed);
}

// The magic and the mask are derived from the width, so every change of width goes through here to
// keep the three in step.
void CountMinSketch::set_width(uint32_t width_) noexcept {
    m_width = width_;
    // 2^64 / width rounded up, for taking a remainder by multiplication; at width 1 the sum wraps
    // to 0.
    m_column_magic = UINT64_MAX / m_width + 1;
    // Width 8 gets mask 7, while width 6 gets NO_COLUMN_MASK, which estimate_many reads as "not a
    // power of two".
    m_column_mask = std::has_single_bit(m_width) ? m_width - 1 : NO_COLUMN_MASK;
}

void CountMinSketch::init_table(uint32_t seed) {
    CORVANE_ASSERT(depth <= MAX_DEPTH);
    set_width(m_width);
    const uint64_t cells = uint64_t{depth} * m_width;
    // Both arrays allocated before either is installed.
    auto coefficients = std::make_unique_for_overwrite<uint32_t[]>(depth);
    if (m_growing) {
        auto counters = make_table_for_overwrite<NarrowCounter>(cells);
        std::fill_n(counters.get(), cells, NarrowCounter{0});
        m_narrow = std::move(counters);
    } else {
        auto counters = make_table_for_overwrite<Counter>(cells);
        std::fill_n(counters.get(), cells, Counter{0});
        m_table = std::move(counters);
    }
    // Uniform in [1, 2^32 - 2] by rejection, consuming the generator exactly
    // one output per accepted draw; a library distribution may consume it
    // differently and change every hash.
    std::mt19937 generator(seed);
    for (uint32_t r = 0; r < depth; ++r) {
        uint32_t x = static_cast<uint32_t>(generator());
        // Without this, a draw of 2^32 - 1 would wrap to coefficient 0, and that row would hash
        // every key to 0.
        while (x >= std::numeric_limits<uint32_t>::max() - 1) {
            x = static_cast<uint32_t>(generator());
        }
        coefficients[r] = x + 1;
    }
    m_coefficients = std::move(coefficients);
}

// A table staged by reserve_growth is not copied: the new sketch stages its own.
CountMinSketch::CountMinSketch(const CountMinSketch& other)
    : depth(other.depth),
      m_width(other.m_width),
      m_max_width(other.m_max_width),
      m_growing(other.m_growing),
      m_column_magic(other.m_column_magic),
      m_column_mask(other.m_column_mask) {
    CORVANE_ASSERT(this != &other);
    copy_table(other);
}

CountMinSketch& CountMinSketch::operator=(const CountMinSketch& other) {
    CORVANE_ASSERT(this != &other);
    CORVANE_ASSERT(m_growing == other.m_growing);
    if (!m_growing) {
        CORVANE_ASSERT_AS(this->m_width == other.m_width && this->depth == other.depth,
                          "this->width == other.width && this->depth == other.depth");
    }
    // Growing sketches may differ in current width, but not in depth or final width.
    CORVANE_ASSERT(depth == other.depth && m_max_width == other.m_max_width);
    CORVANE_ASSERT(!other.released());
    if (released() || m_width != other.m_width) {
        // Allocates both arrays before it releases either.
        CountMinSketch copy(other);
        m_table = std::move(copy.m_table);
        m_narrow = std::move(copy.m_narrow);
        m_coefficients = std::move(copy.m_coefficients);
        set_width(other.m_width);
        // A staged table survives only if it is still wider than the new width, since growth never
        // goes to an equal or smaller one.
        if (m_staged_width <= m_width) {
            m_staged.reset();
            m_staged_width = 0;
        }
        return *this;
    }
    // Same sizes: copied in place, so assignment allocates nothing.
    const uint64_t cells = uint64_t{depth} * m_width;
    if (m_growing) {
        std::copy(other.m_narrow.get(), other.m_narrow.get() + cells, m_narrow.get());
    } else {
        std::copy(other.m_table.get(), other.m_table.get() + cells, m_table.get());
    }
    std::copy(other.m_coefficients.get(), other.m_coefficients.get() + depth, m_coefficients.get());
    return *this;
}

CountMinSketch::~CountMinSketch() = default;

// The coefficients travel with the counters, which mean nothing under other hashes.
void CountMinSketch::copy_table(const CountMinSketch& other) {
    CORVANE_ASSERT(depth == other.depth && m_growing == other.m_growing);
    CORVANE_ASSERT(m_table == nullptr && m_narrow == nullptr && m_coefficients == nullptr);
    CORVANE_ASSERT(!other.released());
    const uint64_t cells = uint64_t{depth} * other.m_width;
    auto coefficients = std::make_unique_for_overwrite<uint32_t[]>(depth);
    if (m_growing) {
        auto counters = make_table_for_overwrite<NarrowCounter>(cells);
        std::copy(other.m_narrow.get(), other.m_narrow.get() + cells, counters.get());
        m_narrow = std::move(counters);
    } else {
        auto counters = make_table_for_overwrite<Counter>(cells);
        std::copy(other.m_table.get(), other.m_table.get() + cells, counters.get());
        m_table = std::move(counters);
    }
    std::copy(other.m_coefficients.get(), other.m_coefficients.get() + depth, coefficients.get());
    m_coefficients = std::move(coefficients);
    set_width(other.m_width);
}

uint32_t CountMinSketch::hash(uint64_t key, uint32_t row) const {
    CORVANE_ASSERT(row < depth);
    const uint64_t p = key * static_cast<uint64_t>(m_coefficients[row]);
    // Folds the high half into the low one. The low 32 bits of p depend only on the low 32 bits of
    // key, so without the fold, keys that differ only above them would collide in every row. Key
    // 2^32 with coefficient 5 has low half 0 and high half 5, and hashes to 5.
    const uint64_t h = p + (p >> 32);
    return static_cast<uint32_t>(h);
}

// The depth and the column rule are template parameters, and the
// coefficients and width are read once: 2,926 -> 1,789 instructions per batch
// of 17 keys at 7 rows (callgrind, an insert at 65,536 entries).
template <bool G, uint32_t D, bool MASKED>
void CountMinSketch::estimate_many_in(std::span<const uint64_t> keys,
                                      std::span<uint32_t> out) const noexcept {
    // D = 0 stands for a depth known only at run time.
    const uint32_t rows = D != 0 ? D : depth;
    const CounterOf<G>* const table = this->table<G>();
    const uint32_t* const coefficients = m_coefficients.get();
    const uint64_t width = m_width;
    uint32_t cells[MAX_BATCH * MAX_DEPTH];
    const size_t n = keys.size();
    // The first pass finds and prefetches every cell of the batch, so that the cache misses
    // overlap; the second then reads them. Row 2, column 3 at width 8 is cell 19.
    for (size_t i = 0; i < n; ++i) {
        const uint64_t key = keys[i];
        for (uint32_t r = 0; r < rows; ++r) {
            const uint64_t cell = r * width + column_with<MASKED>(key, coefficients[r]);
            __builtin_prefetch(&table[cell]);
            cells[i * rows + r] = static_cast<uint32_t>(cell);
        }
    }
    for (size_t i = 0; i < n; ++i) {
        // Keys that share a cell raise each other's counter, so the smallest over the rows is the
        // least inflated.
        uint32_t minimum = UINT32_MAX;
        for (uint32_t r = 0; r < rows; ++r) {
            minimum = std::min<uint32_t>(minimum, table[cells[i * rows + r]]);
        }
        out[i] = minimum;
    }
}

void CountMinSketch::estimate_many(std::span<const uint64_t> keys,
                                   std::span<uint32_t> out) const noexcept {
    // The batch limit keeps the offsets within the fixed array on the stack.
    CORVANE_ASSERT(keys.size() == out.size() && keys.size() <= MAX_BATCH);
    CORVANE_ASSERT(uint64_t{depth} * m_width <= (uint64_t{1} << 32));  // offsets fit 32 bits
    const bool masked = m_column_mask != NO_COLUMN_MASK;
    if (depth == CACHE_DEPTH) {
        if (m_growing) {
            masked ? estimate_many_in<true, CACHE_DEPTH, true>(keys, out)
                   : estimate_many_in<true, CACHE_DEPTH, false>(keys, out);
        } else {
            masked ? estimate_many_in<false, CACHE_DEPTH, true>(keys, out)
                   : estimate_many_in<false, CACHE_DEPTH, false>(keys, out);
        }
    } else if (m_growing) {
        masked ? estimate_many_in<true, 0, true>(keys, out)
               : estimate_many_in<true, 0, false>(keys, out);
    } else {
        masked ? estimate_many_in<false, 0, true>(keys, out)
               : estimate_many_in<false, 0, false>(keys, out);
    }
}

// Allocates ahead of time, so that a later grow_to to the same width has nothing left to allocate.
// The staged cells stay unset until grow_to fills them.
void CountMinSketch::reserve_growth(uint32_t new_width) {
    CORVANE_ASSERT(m_growing && !released());
    CORVANE_ASSERT(new_width > m_width && new_width % m_width == 0 && m_max_width % new_width == 0);
    if (m_staged_width != new_width) {
        m_staged = make_table_for_overwrite<NarrowCounter>(uint64_t{depth} * new_width);
        m_staged_width = new_width;
    }
}

void CountMinSketch::grow_to(uint32_t new_width) {
    reserve_growth(new_width);
    NarrowCounter* grown = m_staged.get();
    // From width 4 to 8, a key of column 3 lands in column 3 or 7. Both start with the old
    // counter, so no estimate changes.
    const NarrowCounter* old = m_narrow.get();
    // Column c's keys now map to c, c + width, .. c + (k - 1) * width: the
    // grown row is k copies of the old one.
    const uint64_t k = new_width / m_width;
    for (uint32_t r = 0; r < depth; ++r) {
        const NarrowCounter* row = old + row_offset(r);
        NarrowCounter* grown_row = grown + uint64_t{r} * new_width;
        for (uint64_t i = 0; i < k; ++i) {
            std::copy(row, row + m_width, grown_row + i * m_width);
        }
    }
    m_narrow = std::move(m_staged);
    note_freed_by_growth(uint64_t{depth} * m_width * sizeof(NarrowCounter));
    m_staged_width = 0;
    // Comes last, because the row copies and the freed size above need the old width.
    set_width(new_width);
}

void CountMinSketch::release() {
    m_table.reset();
    m_narrow.reset();
    m_coefficients.reset();
    m_staged.reset();
    m_staged_width = 0;
}

// Halves rounding down: 5 becomes 2 and 1 becomes 0. A staged table can be left alone, as grow_to
// overwrites all of it.
void CountMinSketch::reduce() {
    const uint64_t cells = uint64_t{depth} * m_width;
    if (m_growing) {
        for (uint64_t i = 0; i < cells; ++i) {
            m_narrow[i] = static_cast<NarrowCounter>(m_narrow[i] >> 1);
        }
    } else {
        for (uint64_t i = 0; i < cells; ++i) {
            m_table[i] >>= 1;
        }
    }
}

uint32_t CountMinSketch::coefficient(uint32_t row) const {
    CORVANE_ASSERT(row < depth);
    return m_coefficients[row];
}

// Reads one raw cell by position, without hashing, from whichever table this sketch uses.
uint32_t CountMinSketch::counter(uint32_t row, uint32_t col) const {
    CORVANE_ASSERT(row < depth && col < m_width);
    return m_growing ? m_narrow[row_offset(row) + col] : m_table[row_offset(row) + col];
}

}  // namespace corvane
