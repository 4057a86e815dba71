#pragma once

#include <cstdint>
#include <memory>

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
    // Requires: other is a different sketch of the same width and depth.
    CountMinSketch& operator=(const CountMinSketch& other);
    ~CountMinSketch();

    uint32_t hash(uint64_t key, uint32_t row) const;
    void add(uint64_t key);
    uint32_t estimate(uint64_t key) const;
    void reduce();

    uint32_t coefficient(uint32_t row) const;
    uint32_t counter(uint32_t row, uint32_t column) const;

    const uint32_t width;
    const uint32_t depth;

private:
    void init_table();
    // Requires: same sizes as other and no arrays held yet.
    void copy_table(const CountMinSketch& other);
    // Requires: arrays held; leaves both pointers null.
    void delete_table();

    // Both allocated (a live sketch) or both null (between delete_table and
    // copy_table).
    std::unique_ptr<std::unique_ptr<uint32_t[]>[]> table;
    std::unique_ptr<uint32_t[]> hash_coefficients;
};

}  // namespace corvane
