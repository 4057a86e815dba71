// Helpers shared by the cache tests: side-effect-free inspection of stored
// entries, comparison of two caches and regexes for assertion reports.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cache/pipeline_cache.h"
#include "death_test_support.h"
#include "primitives/count_min_sketch.h"

namespace corvane::testing_support {

// get_item refreshes last_access, feeds the sketch and counts a request, so
// checks go through the item index and the block instead. get_entry is only
// non-const because the cache writes through it; reading changes nothing.
inline const EntryData* peek(const PipelineCache& cache, uint64_t key) {
    if (!cache.contains(key)) {
        return nullptr;
    }
    const EntryPosition& pos = cache.position_of(key);
    if (pos.id != key || pos.block_idx >= NUM_BLOCKS) {
        return nullptr;
    }
    auto& block = const_cast<PipelineBlock&>(cache.block(pos.block_idx));
    if (pos.arr_idx >= block.size()) {
        return nullptr;
    }
    return block.get_entry(pos.arr_idx);
}

// Whether key is stored and its record leads to an entry carrying that key.
inline ::testing::AssertionResult locates_own_entry(const PipelineCache& cache, uint64_t key) {
    if (!cache.contains(key)) {
        return ::testing::AssertionFailure() << "key " << key << " is not stored";
    }
    const EntryPosition& pos = cache.position_of(key);
    const EntryData* entry = peek(cache, key);
    if (entry == nullptr) {
        return ::testing::AssertionFailure()
               << "record of key " << key << " (id " << pos.id << ", block " << pos.block_idx
               << ", index " << pos.arr_idx << ") points nowhere";
    }
    if (entry->key != key) {
        return ::testing::AssertionFailure()
               << "record of key " << key << " (block " << pos.block_idx << ", index "
               << pos.arr_idx << ") reads the entry of key " << entry->key;
    }
    return ::testing::AssertionSuccess();
}

inline std::set<uint64_t> key_set(const std::vector<uint64_t>& keys) {
    return {keys.begin(), keys.end()};
}

// Whether two sketches hold the same counters, column by column.
inline ::testing::AssertionResult same_counters(const CountMinSketch& a, const CountMinSketch& b) {
    if (a.width() != b.width() || a.depth != b.depth) {
        return ::testing::AssertionFailure() << "sizes differ";
    }
    for (uint32_t r = 0; r < a.depth; ++r) {
        for (uint32_t c = 0; c < a.width(); ++c) {
            if (a.counter(r, c) != b.counter(r, c)) {
                return ::testing::AssertionFailure()
                       << "row " << r << " column " << c << ": " << a.counter(r, c) << " vs "
                       << b.counter(r, c);
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Whether both caches hold the same keys, each in the same block at the same
// index with the same contents.
inline ::testing::AssertionResult same_entries(const PipelineCache& a, const PipelineCache& b) {
    if (key_set(a.keys()) != key_set(b.keys())) {
        return ::testing::AssertionFailure() << "key sets differ";
    }
    for (const uint64_t key : a.keys()) {
        const EntryPosition& pa = a.position_of(key);
        const EntryPosition& pb = b.position_of(key);
        const EntryData* ea = peek(a, key);
        const EntryData* eb = peek(b, key);
        if (pa.block_idx != pb.block_idx || pa.arr_idx != pb.arr_idx || ea == nullptr ||
            eb == nullptr || ea->cost != eb->cost || ea->value != eb->value ||
            ea->last_access != eb->last_access) {
            return ::testing::AssertionFailure() << "key " << key << " differs";
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace corvane::testing_support
