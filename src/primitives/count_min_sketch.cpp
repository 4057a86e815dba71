#include "primitives/count_min_sketch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "primitives/contract.h"

namespace corvane {

namespace {

uint32_t checked_width(double error) {
    CORVANE_ASSERT(error > 0 && error < 1);
    return static_cast<uint32_t>(std::ceil(2.0 / error));
}

uint32_t checked_depth(double probability) {
    CORVANE_ASSERT(probability > 0 && probability < 1);
    return static_cast<uint32_t>(std::ceil(std::log(1.0 / (1.0 - probability)) / std::log(2.0)));
}

}  // namespace

CountMinSketch::CountMinSketch(double error, double probability)
    : width(checked_width(error)), depth(checked_depth(probability)) {
    init_table();
}

CountMinSketch::CountMinSketch(uint32_t width_, uint32_t depth_) : width(width_), depth(depth_) {
    CORVANE_ASSERT(width >= 1 && depth >= 1);
    init_table();
}

void CountMinSketch::init_table() {
    CORVANE_ASSERT(depth <= MAX_DEPTH);
    m_column_magic = UINT64_MAX / width + 1;
    table.reset(new uint32_t[uint64_t{depth} * width]());
    hash_coefficients.reset(new uint32_t[depth]);
    // Uniform in [1, 2^32 - 2] by rejection, consuming the generator exactly
    // one output per accepted draw; a library distribution may consume it
    // differently and change every hash.
    std::mt19937 generator(42);
    for (uint32_t r = 0; r < depth; ++r) {
        uint32_t x = static_cast<uint32_t>(generator());
        while (x >= std::numeric_limits<uint32_t>::max() - 1) {
            x = static_cast<uint32_t>(generator());
        }
        hash_coefficients[r] = x + 1;
    }
}

CountMinSketch::CountMinSketch(const CountMinSketch& other)
    : width(other.width), depth(other.depth), m_column_magic(other.m_column_magic) {
    CORVANE_ASSERT(this != &other);
    copy_table(other);
}

CountMinSketch& CountMinSketch::operator=(const CountMinSketch& other) {
    CORVANE_ASSERT(this != &other);
    CORVANE_ASSERT(this->width == other.width && this->depth == other.depth);
    if (released()) {
        copy_table(other);  // allocates both arrays before taking either
    } else {
        // Same sizes: copied in place, so assignment allocates nothing.
        std::copy(other.table.get(), other.table.get() + uint64_t{depth} * width, table.get());
        std::copy(other.hash_coefficients.get(), other.hash_coefficients.get() + depth,
                  hash_coefficients.get());
    }
    return *this;
}

CountMinSketch::~CountMinSketch() = default;

void CountMinSketch::copy_table(const CountMinSketch& other) {
    CORVANE_ASSERT(this->width == other.width && this->depth == other.depth);
    CORVANE_ASSERT(table == nullptr && hash_coefficients == nullptr);
    const uint64_t cells = uint64_t{depth} * width;
    auto counters = std::make_unique_for_overwrite<uint32_t[]>(cells);
    auto coefficients = std::make_unique_for_overwrite<uint32_t[]>(depth);
    std::copy(other.table.get(), other.table.get() + cells, counters.get());
    std::copy(other.hash_coefficients.get(), other.hash_coefficients.get() + depth,
              coefficients.get());
    table = std::move(counters);
    hash_coefficients = std::move(coefficients);
}

void CountMinSketch::delete_table() {
    CORVANE_ASSERT(table != nullptr && hash_coefficients != nullptr);
    table.reset();
    hash_coefficients.reset();
}

uint32_t CountMinSketch::hash(uint64_t key, uint32_t row) const {
    CORVANE_ASSERT(row < depth);
    const uint64_t p = key * static_cast<uint64_t>(hash_coefficients[row]);
    const uint64_t h = p + (p >> 32);
    return static_cast<uint32_t>(h);
}

void CountMinSketch::add(uint64_t key) {
    // Conservative update: only the counters at the key's minimum rise, which
    // keeps collisions from inflating the other rows.
    uint32_t* cells[MAX_DEPTH];
    uint32_t minimum = std::numeric_limits<uint32_t>::max();
    for (uint32_t r = 0; r < depth; ++r) {
        cells[r] = &table[row_offset(r) + column(key, r)];
        minimum = std::min(minimum, *cells[r]);
    }
    for (uint32_t r = 0; r < depth; ++r) {
        if (*cells[r] == minimum) {
            ++*cells[r];
        }
    }
}

void CountMinSketch::estimate_many(std::span<const uint64_t> keys,
                                   std::span<uint32_t> out) const noexcept {
    CORVANE_ASSERT(keys.size() == out.size() && keys.size() <= MAX_BATCH);
    CORVANE_ASSERT(uint64_t{depth} * width <= (uint64_t{1} << 32));  // offsets fit 32 bits
    uint32_t cells[MAX_BATCH * MAX_DEPTH];
    const size_t n = keys.size();
    for (size_t i = 0; i < n; ++i) {
        for (uint32_t r = 0; r < depth; ++r) {
            const uint64_t cell = row_offset(r) + column(keys[i], r);
            __builtin_prefetch(&table[cell]);
            cells[i * depth + r] = static_cast<uint32_t>(cell);
        }
    }
    for (size_t i = 0; i < n; ++i) {
        uint32_t minimum = UINT32_MAX;
        for (uint32_t r = 0; r < depth; ++r) {
            minimum = std::min(minimum, table[cells[i * depth + r]]);
        }
        out[i] = minimum;
    }
}

void CountMinSketch::release() {
    if (!released()) {
        delete_table();
    }
}

void CountMinSketch::reduce() {
    const uint64_t cells = uint64_t{depth} * width;
    for (uint64_t i = 0; i < cells; ++i) {
        table[i] >>= 1;
    }
}

uint32_t CountMinSketch::coefficient(uint32_t row) const {
    CORVANE_ASSERT(row < depth);
    return hash_coefficients[row];
}

uint32_t CountMinSketch::counter(uint32_t row, uint32_t col) const {
    CORVANE_ASSERT(row < depth && col < width);
    return table[row_offset(row) + col];
}

}  // namespace corvane
