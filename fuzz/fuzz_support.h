// Shared by the fuzz targets: reading operations out of the input bytes, the
// extreme costs and values every target mixes in, and a check that reports
// what disagreed before it aborts (libFuzzer then saves the input).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "cache/pipeline_cache.h"

namespace corvane::fuzzing {

[[noreturn]] inline void check_failed(const char* expr, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, expr);
    std::fflush(stderr);
    std::abort();
}

// Always on, like CORVANE_ASSERT, but a separate report: a failure here is a
// disagreement found by the harness, not a contract check of the engine.
#define FUZZ_CHECK(expr)               \
    (static_cast<bool>(expr) ? void(0) \
                             : ::corvane::fuzzing::check_failed(#expr, __FILE__, __LINE__))

// Consumes the input from the front; an exhausted input reads as zeros, so
// every prefix of an input is itself a valid (shorter) run.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) noexcept : m_data(data), m_size(size) {}

    bool done() const noexcept { return m_pos >= m_size; }

    uint8_t byte() noexcept { return m_pos < m_size ? m_data[m_pos++] : 0; }

    uint16_t u16() noexcept {
        const uint16_t lo = byte();
        return static_cast<uint16_t>(lo | (byte() << 8));
    }

    uint64_t u64() noexcept {
        uint64_t x = 0;
        for (unsigned i = 0; i < 8; ++i) {
            x |= uint64_t{byte()} << (8 * i);
        }
        return x;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// Costs: mostly small multiples of 1/4, otherwise a value that arithmetic on
// costs has to survive (signed zeros, NaN, infinities, the largest and
// smallest doubles, 2^64, any bit pattern the input spells).
inline double read_cost(ByteReader& in) {
    const uint8_t b = in.byte();
    if (b < 0xE0) {
        return b / 4.0;
    }
    constexpr double INF = std::numeric_limits<double>::infinity();
    constexpr double MAX = std::numeric_limits<double>::max();
    switch (b & 0x0F) {
        case 0:
            return 0.0;
        case 1:
            return -0.0;
        case 2:
            return -1.0;
        case 3:
            return std::numeric_limits<double>::quiet_NaN();
        case 4:
            return -std::numeric_limits<double>::quiet_NaN();
        case 5:
            return INF;
        case 6:
            return -INF;
        case 7:
            return MAX;
        case 8:
            return -MAX;
        case 9:
            return std::numeric_limits<double>::denorm_min();
        case 10:
            return std::numeric_limits<double>::min();
        case 11:
            return 18446744073709551616.0;  // 2^64
        case 12:
            return 1e300;
        case 13:
            return -1e300;
        case 14:
            return -static_cast<double>(in.byte());
        default:
            return std::bit_cast<double>(in.u64());
    }
}

// Values: mostly small, otherwise 0, powers of two up to 2^63, 2^64 - 1 or any
// 64-bit pattern.
inline uint64_t read_value(ByteReader& in) {
    const uint8_t b = in.byte();
    if (b < 0xF0) {
        return b;
    }
    switch (b & 0x07) {
        case 0:
            return 0;
        case 1:
            return uint64_t{1} << 32;
        case 2:
            return uint64_t{1} << 53;
        case 3:
            return (uint64_t{1} << 53) + 1;  // not a double
        case 4:
            return uint64_t{1} << 63;
        case 5:
            return std::numeric_limits<uint64_t>::max();
        case 6:
            return std::numeric_limits<uint64_t>::max() - 1;
        default:
            return in.u64();
    }
}

// Costs compare by bit pattern: the engine stores what it was given, NaN
// payloads and the sign of zero included.
inline bool same_bits(double a, double b) noexcept {
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// (cost, value) as stored, with costs compared bitwise.
struct Stored {
    double cost;
    uint64_t value;

    friend bool operator==(const Stored& a, const Stored& b) noexcept {
        return same_bits(a.cost, b.cost) && a.value == b.value;
    }
};

using Contents = std::map<uint64_t, Stored>;

// A cache's contents from keys() and values(), which walk the item index in
// the same order. Reading this way changes nothing (no access is counted).
template <typename Cache>
Contents contents_of(const Cache& cache) {
    const std::vector<uint64_t> keys = cache.keys();
    const std::vector<std::tuple<double, uint64_t>> values = cache.values();
    FUZZ_CHECK(keys.size() == values.size());
    Contents result;
    for (size_t i = 0; i < keys.size(); ++i) {
        const bool fresh =
            result.emplace(keys[i], Stored{std::get<0>(values[i]), std::get<1>(values[i])}).second;
        FUZZ_CHECK(fresh);  // no key listed twice
    }
    return result;
}

// The stored entry of key without touching it: get_item would refresh it,
// feed the sketch and count a request. get_entry is only non-const because
// the cache writes through it.
inline const EntryData* peek(const PipelineCache& cache, uint64_t key) {
    if (!cache.contains(key)) {
        return nullptr;
    }
    const EntryPosition& pos = cache.position_of(key);
    FUZZ_CHECK(pos.id == key && pos.block_idx < NUM_BLOCKS);
    auto& block = const_cast<PipelineBlock&>(cache.block(pos.block_idx));
    FUZZ_CHECK(pos.arr_idx < block.size());
    return block.get_entry(pos.arr_idx);
}

// Structure of a pipeline cache that holds whatever its contents: sizes agree
// (validate_sizes aborts otherwise), the allocation sums to 16 quanta and
// matches each block's capacity, every stored key's record leads to its own
// entry, and the entry carries the listed cost and value.
inline void check_structure(const PipelineCache& cache, const Contents& listed) {
    cache.validate_sizes();
    uint64_t quanta = 0;
    for (uint64_t b = 0; b < NUM_BLOCKS; ++b) {
        quanta += cache.quanta_alloc()[b];
        FUZZ_CHECK(cache.block(b).capacity() == cache.quanta_alloc()[b] * cache.quantum_size());
    }
    FUZZ_CHECK(quanta == NUM_QUANTA);
    FUZZ_CHECK(cache.capacity() == NUM_QUANTA * cache.quantum_size());
    FUZZ_CHECK(cache.size() == listed.size());
    FUZZ_CHECK(cache.size() <= cache.capacity());
    FUZZ_CHECK(cache.empty() == listed.empty());
    for (const auto& [key, stored] : listed) {
        const EntryData* entry = peek(cache, key);
        FUZZ_CHECK(entry != nullptr);
        FUZZ_CHECK(entry->key == key);
        FUZZ_CHECK((Stored{entry->cost, entry->value} == stored));
    }
}

}  // namespace corvane::fuzzing
