// Helpers shared by the cache tests: side-effect-free inspection of stored
// entries and regexes for assertion reports.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "cache/pipeline_cache.h"
#include "death_test_support.h"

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


}  // namespace corvane::testing_support
