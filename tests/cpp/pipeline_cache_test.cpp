// PipelineCache: filling and eviction, lookups after entries moved, quantum
// moves, clear, refusal, cost statistics, copying, sketch aging, following a
// kept sketch, erase and update, and the contract checks that abort.
//
// Every cache runs on a ManualClock so last_access values are known, and
// entries are inspected through position_of + the block (peek), which, unlike
// get_item, changes no time, sketch or statistics.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "blocks/cost_aware_lfu_block.h"
#include "cache/pipeline_cache.h"
#include "cache/time_source.h"
#include "cache_test_support.h"
#include "primitives/count_min_sketch.h"

namespace corvane {
namespace {

using testing_support::assertion_regex;
using testing_support::key_set;
using testing_support::locates_own_entry;
using testing_support::peek;
using testing_support::same_counters;
using testing_support::same_entries;

// Answer of get_timeframe_aggregated_cost when the timeframe has seen no request. It is distinct
// from 0.0, the answer when there were only hits.
constexpr double MAX_DOUBLE = std::numeric_limits<double>::max();
using Move = std::pair<uint64_t, uint64_t>;

// Distinguishable contents per key, so a record pointing at the wrong entry
// shows up in cost and value as well as in the key.
double cost_of(uint64_t key) {
    // Half steps from 1.0 to 49.0, exact in binary, so costs can be compared with ==. Key 100 gets
    // 0.5 x 3 + 1.0 = 2.5.
    return 0.5 * static_cast<double>(key % 97) + 1.0;
}
uint64_t value_of(uint64_t key) {
    // Values run from 1 to 13, and key 100 gets 10. As 97 and 13 share no factor, two keys less
    // than 97 x 13 = 1261 apart differ in cost or in value.
    return key % 13 + 1;
}

// The factory's result initialises the new object directly, with no copy made. std::make_unique
// would take it by reference and go through the copy constructor. The cache refers to the clock,
// so the clock must live longer.
std::unique_ptr<PipelineCache> make_cache(uint64_t quantum_size, const TimeSource& clock) {
    return std::unique_ptr<PipelineCache>(
        new PipelineCache(PipelineCache::with_quantum_size(quantum_size, clock)));
}

// Lists one move per quantum that is not yet in dest: for block 2 that is two moves from block 0
// and six from block 1. It assumes the starting allocation 2, 6, 8; on a cache whose quanta have
// already moved, a source may run out and move_quantum would abort.
std::vector<Move> all_quanta_into(uint64_t dest) {
    std::vector<Move> moves;
    const std::array<uint64_t, NUM_BLOCKS> initial = {2, 6, 8};
    for (uint64_t src = 0; src < NUM_BLOCKS; ++src) {
        if (src != dest) {
            moves.insert(moves.end(), initial[src], Move{src, dest});
        }
    }
    return moves;
}

void apply_moves(PipelineCache& cache, const std::vector<Move>& moves) {
    for (const auto& [src, dest] : moves) {
        cache.move_quantum(src, dest);
    }
}

std::set<uint64_t> keys_in_block(const PipelineCache& cache, uint64_t block_idx) {
    std::set<uint64_t> result;
    for (const uint64_t key : cache.keys()) {
        // Goes by the recorded position, so a stale record would put the key into the wrong set
        // here.
        if (cache.position_of(key).block_idx == block_idx) {
            result.insert(key);
        }
    }
    return result;
}

// The upper end is excluded, so range_set(224, 256) holds 32 keys, and equal bounds give an empty
// set.
std::set<uint64_t> range_set(uint64_t first, uint64_t last_exclusive) {
    std::set<uint64_t> result;
    for (uint64_t k = first; k < last_exclusive; ++k) {
        result.insert(k);
    }
    return result;
}

class PipelineCacheTest : public ::testing::Test {
protected:
    // Inserts key with its distinguishable contents, one tick after the last.
    void put(PipelineCache& cache, uint64_t key) {
        // The clock moves first, so the first key put at start time 1'000'000 carries 1'000'001.
        // The key must not be stored yet, because insert_item aborts on a key it already holds.
        clock.advance();
        cache.insert_item(key, cost_of(key), value_of(key));
    }

    // Takes a count, not an end: fill(cache, 5, 20) stores keys 5 to 24.
    void fill(PipelineCache& cache, uint64_t first, uint64_t count) {
        for (uint64_t k = first; k < first + count; ++k) {
            put(cache, k);
        }
    }

    // Inserts key and returns the stored keys among candidates that vanished.
    std::vector<uint64_t> put_and_collect_vanished(PipelineCache& cache, uint64_t key,
                                                   const std::set<uint64_t>& candidates) {
        // Only candidates are looked up, so the result says nothing about the new key itself.
        // Callers check that one with holds. An empty result means that nothing stored was
        // displaced.
        put(cache, key);
        std::vector<uint64_t> vanished;
        for (const uint64_t k : candidates) {
            if (!cache.contains(k)) {
                vanished.push_back(k);
            }
        }
        return vanished;
    }

    ::testing::AssertionResult holds(const PipelineCache& cache, uint64_t key) {
        // The position check comes first; contents are worth reading only once the record is known
        // to lead to the key's own entry.
        auto located = locates_own_entry(cache, key);
        if (!located) {
            return located;
        }
        const EntryData* e = peek(cache, key);
        // Valid only for entries written by put or fill, or with the same formulas. Entries
        // inserted with other costs are checked through locates_own_entry instead.
        if (e->cost != cost_of(key) || e->value != value_of(key)) {
            return ::testing::AssertionFailure()
                   << "key " << key << " reads cost " << e->cost << " value " << e->value;
        }
        return ::testing::AssertionSuccess();
    }

    // Shared by all caches of a test, so filling a second cache gives it later times than the
    // first. Caches keep a reference to it.
    ManualClock clock{1'000'000};
};

TEST_F(PipelineCacheTest, NewCachesReportTheirConfiguration) {
    struct Case {
        const char* name;
        // A factory rather than a finished cache, so that each case is built on the fixture clock
        // inside the loop.
        std::function<std::unique_ptr<PipelineCache>(const TimeSource&)> make;
        uint64_t capacity;
        uint64_t quantum;
        uint32_t sketch_width;  // now, empty
        uint32_t max_sketch_width;
    };
    // A capacity up to 256 gets the fixed 200 columns. Above that the sketch starts at the
    // capacity halved as long as at least 64 columns remain: 272, 136, 68 stops there, because 34
    // would be too few. Likewise 1216 comes down to 76, and 1024 and 4096 to 64.
    const std::vector<Case> cases = {
        {"default", [](const TimeSource& c) { return std::make_unique<PipelineCache>(false, c); },
         256, 16, 200, 200},
        {"small", [](const TimeSource& c) { return std::make_unique<PipelineCache>(true, c); }, 64,
         4, 200, 200},
        {"quantum 1", [](const TimeSource& c) { return make_cache(1, c); }, 16, 1, 200, 200},
        {"quantum 16", [](const TimeSource& c) { return make_cache(16, c); }, 256, 16, 200, 200},
        {"quantum 17", [](const TimeSource& c) { return make_cache(17, c); }, 272, 17, 68, 272},
        {"quantum 76", [](const TimeSource& c) { return make_cache(76, c); }, 1216, 76, 76, 1216},
        {"quantum 64", [](const TimeSource& c) { return make_cache(64, c); }, 1024, 64, 64, 1024},
        {"quantum 256", [](const TimeSource& c) { return make_cache(256, c); }, 4096, 256, 64,
         4096},
    };
    // Built with the same parameters as a small cache's sketch is expected to have, so depth and
    // fixed width are compared with a real table instead of repeated constants.
    const CountMinSketch reference(0.01, 0.99);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cache = c.make(clock);
        EXPECT_EQ(cache->capacity(), c.capacity);
        EXPECT_EQ(cache->quantum_size(), c.quantum);
        EXPECT_EQ(cache->size(), 0u);
        EXPECT_TRUE(cache->empty());
        EXPECT_FALSE(cache->should_evict());
        EXPECT_TRUE(cache->keys().empty());
        EXPECT_TRUE(cache->values().empty());
        EXPECT_FALSE(cache->contains(0));
        EXPECT_EQ(cache->get_timeframe_aggregated_cost(), MAX_DOUBLE);
        EXPECT_EQ(cache->get_current_config(), "FIFO: 2, ALRU: 6, CA-LFU: 8\n");
        EXPECT_EQ(cache->block(FIFO_BLOCK).capacity(), 2 * c.quantum);
        EXPECT_EQ(cache->block(ALRU_BLOCK).capacity(), 6 * c.quantum);
        EXPECT_EQ(cache->block(CA_LFU_BLOCK).capacity(), 8 * c.quantum);
        EXPECT_EQ(cache->sketch().width(), c.sketch_width);
        EXPECT_EQ(cache->sketch().max_width(), c.max_sketch_width);
        EXPECT_EQ(cache->sketch().depth, reference.depth);
        // The limit is exclusive: 256 entries still use the fixed table, 272 already use a growing
        // one.
        EXPECT_EQ(cache->sketch().is_growing(), c.capacity > 256);
        if (c.capacity <= 256) {
            EXPECT_EQ(cache->sketch().width(), reference.width());
        }
        // Starting with 2, 6 and 8 of 16 quanta, no block is empty and none owns everything, so
        // each can both give and take.
        for (uint64_t b = 0; b < NUM_BLOCKS; ++b) {
            EXPECT_TRUE(cache->can_adapt(b, false)) << "block " << b;
            EXPECT_TRUE(cache->can_adapt(b, true)) << "block " << b;
        }
        EXPECT_EQ(&cache->clock(), &clock);
    }
    EXPECT_EQ(PipelineCache::max_sketch_width_for(1), 200u);
    EXPECT_EQ(PipelineCache::max_sketch_width_for(256), 200u);
    // The capacity, up to 16 x 2048; beyond, rounded up only as far as a
    // start of at most 2048 columns needs.
    for (const uint64_t exact : {uint64_t{272}, uint64_t{1216}, uint64_t{2048}, uint64_t{16 * 2047},
                                 uint64_t{16 * 2048}, uint64_t{65536}, uint64_t{1} << 24}) {
        EXPECT_EQ(PipelineCache::max_sketch_width_for(exact), exact);
    }
    // 16 x 2049 = 32784 halved four times is 2049, one above the limit and odd. One more halving
    // needs a multiple of 32, so the width becomes 32800 = 32 x 1025, which equals 16 x 2050.
    EXPECT_EQ(PipelineCache::max_sketch_width_for(16 * 2049), 16 * 2050u);
    // 1'000'000 / 256 is still above 2048, so nine halvings are needed. 1'000'000 / 512 = 1953.125
    // rounds up to 1954, giving 1'000'448 columns. The next capacity, 16 larger, rounds to the
    // same width.
    EXPECT_EQ(PipelineCache::max_sketch_width_for(1'000'000), 1954 * 512u);
    EXPECT_EQ(PipelineCache::max_sketch_width_for(1'000'016), 1954 * 512u);
    // Just below 2^24, thirteen halvings give slightly less than 2048, which rounds up to 2048 and
    // so to the full 2^24.
    EXPECT_EQ(PipelineCache::max_sketch_width_for((uint64_t{1} << 24) - 16), uint32_t{1} << 24);
}

TEST_F(PipelineCacheTest, FillingStoresEveryKeyAndFifoHoldsTheNewest) {
    PipelineCache cache(false, clock);
    fill(cache, 0, 256);
    EXPECT_EQ(cache.size(), 256u);
    EXPECT_FALSE(cache.should_evict());
    // With 16 entries per quantum the blocks hold 2 x 16, 6 x 16 and 8 x 16 entries. All are
    // exactly full, so the 256th insert has not pushed anything out.
    EXPECT_EQ(cache.block(FIFO_BLOCK).size(), 32u);
    EXPECT_EQ(cache.block(ALRU_BLOCK).size(), 96u);
    EXPECT_EQ(cache.block(CA_LFU_BLOCK).size(), 128u);
    EXPECT_EQ(keys_in_block(cache, FIFO_BLOCK), range_set(224, 256));
    for (uint64_t k = 0; k < 256; ++k) {
        ASSERT_TRUE(holds(cache, k));
        // Insertion k happened at tick k + 1; moving between blocks keeps it.
        EXPECT_EQ(peek(cache, k)->last_access, 1'000'001 + k) << "key " << k;
    }
}

TEST_F(PipelineCacheTest, QueuedEntriesLeaveOldestFirstWithTheirContents) {
    PipelineCache cache(false, clock);
    fill(cache, 0, 256);
    std::set<uint64_t> stored = range_set(0, 256);
    std::vector<EntryData> expected_queue;

    for (uint64_t k = 256; k < 300; ++k) {
        // Snapshot every stored entry: the one that leaves must come back as it was.
        std::vector<EntryData> before;
        for (const uint64_t s : stored) {
            // Copies the entry. A pointer would not do, because the next insert moves entries
            // between places.
            before.push_back(*peek(cache, s));
        }
        const auto vanished = put_and_collect_vanished(cache, k, stored);
        // The cache is full, so one insert displaces one entry. The ASSERT also protects the uses
        // of vanished[0] below.
        ASSERT_EQ(vanished.size(), 1u) << "insert of key " << k;
        ASSERT_TRUE(holds(cache, k));
        EXPECT_EQ(cache.size(), 256u);
        EXPECT_EQ(cache.eviction_queue_size(), expected_queue.size() + 1);
        // The search cannot miss: the vanished key came from stored, and before holds a snapshot
        // of everything in stored.
        const auto it = std::find_if(before.begin(), before.end(),
                                     [&](const EntryData& e) { return e.key == vanished[0]; });
        expected_queue.push_back(*it);
        // Keeps the model in step with the cache, since the next round takes its snapshots and
        // candidates from it.
        stored.erase(vanished[0]);
        stored.insert(k);
        if (k == 256) {
            // The 257th key: exactly one entry waits, and it is no longer contained.
            EXPECT_TRUE(cache.should_evict());
            EXPECT_FALSE(cache.contains(vanished[0]));
        }
    }
    // Nothing was evicted during the inserts, so 44 entries wait by now. They must leave in the
    // order in which they were displaced, with cost, value and time as they were before.
    for (const EntryData& expected : expected_queue) {
        ASSERT_TRUE(cache.should_evict());
        const EntryData got = cache.evict_item();
        EXPECT_EQ(got.key, expected.key);
        EXPECT_EQ(got.cost, expected.cost);
        EXPECT_EQ(got.value, expected.value);
        EXPECT_EQ(got.last_access, expected.last_access);
        EXPECT_FALSE(cache.contains(got.key));
    }
    EXPECT_FALSE(cache.should_evict());
    EXPECT_EQ(cache.size(), 256u);
}

TEST_F(PipelineCacheTest, GetItemAfterFifoWrappedReturnsEachKeysOwnEntry) {
    PipelineCache cache(false, clock);
    fill(cache, 0, 100);  // the FIFO block (32 places) has passed 68 entries on
    EXPECT_EQ(keys_in_block(cache, FIFO_BLOCK), range_set(68, 100));
    for (uint64_t k = 0; k < 100; ++k) {
        // Entries passed on to the ALRU block have left their first place, and FIFO places have
        // been reused by later keys. A record not updated on the way would return another key's
        // contents here.
        const EntryData& e = cache.get_item(k);
        EXPECT_EQ(e.key, k);
        EXPECT_EQ(e.cost, cost_of(k));
        EXPECT_EQ(e.value, value_of(k));
    }
}

TEST_F(PipelineCacheTest, GetItemRefreshesTheEntryAndCountsAHit) {
    PipelineCache cache(false, clock);
    fill(cache, 0, 40);
    // A copy, not a reference, so it keeps the old counts while the cache goes on.
    const auto stats_before = cache.timeframe_stats();
    const uint32_t estimate_before = cache.sketch().estimate(3);
    const uint64_t updates_before = cache.sketch_updates();
    // Without this jump the refreshed time could not be told from the current tick.
    clock.advance(500);

    const EntryData& e = cache.get_item(3);

    EXPECT_EQ(e.last_access, clock.now_ms());
    // Looks at the stored entry again, so the refresh is shown to be in the block and not just in
    // the returned value.
    EXPECT_EQ(peek(cache, 3)->last_access, clock.now_ms());
    // An add raises one counter in each row by one, so the smallest of them, which is the
    // estimate, rises by exactly one.
    EXPECT_EQ(cache.sketch().estimate(3), estimate_before + 1);
    EXPECT_EQ(cache.sketch_updates(), updates_before + 1);
    EXPECT_EQ(cache.timeframe_stats().num_of_requests, stats_before.num_of_requests + 1);
    EXPECT_EQ(cache.timeframe_stats().total_cost, stats_before.total_cost);
}

TEST_F(PipelineCacheTest, ReadAtALocatedRecordCountsExactlyAsGetItem) {
    PipelineCache by_key(false, clock);
    PipelineCache by_record(false, clock);
    // The clock runs on between the two fills, so key 3 has different insertion times in the two
    // caches. Their last_access values agree only after both reads below at the same time.
    fill(by_key, 0, 40);
    fill(by_record, 0, 40);
    EXPECT_FALSE(by_record.locate(12345).has_value());
    const std::optional<EntryPosition> record = by_record.locate(3);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->id, 3u);
    // Locating counts nothing.
    EXPECT_EQ(by_record.sketch_updates(), by_key.sketch_updates());
    EXPECT_EQ(by_record.timeframe_stats().num_of_requests,
              by_key.timeframe_stats().num_of_requests);
    clock.advance(500);

    // The record must still be current: read_at aborts if the entry has moved since locate.
    // Nothing is inserted, erased or moved in between.
    const EntryData& read = by_record.read_at(*record);
    const EntryData& got = by_key.get_item(3);

    EXPECT_EQ(read.key, 3u);
    EXPECT_EQ(read.last_access, got.last_access);
    EXPECT_EQ(by_record.sketch().estimate(3), by_key.sketch().estimate(3));
    EXPECT_EQ(by_record.sketch_updates(), by_key.sketch_updates());
    EXPECT_EQ(by_record.timeframe_stats().num_of_requests,
              by_key.timeframe_stats().num_of_requests);
}

TEST_F(PipelineCacheTest, KeysAndValuesListTheSameEntriesInTheSameOrder) {
    PipelineCache cache(false, clock);
    EXPECT_TRUE(cache.keys().empty());
    EXPECT_TRUE(cache.values().empty());

    fill(cache, 1000, 300);  // full, with 44 entries queued
    const auto keys = cache.keys();
    const auto values = cache.values();
    ASSERT_EQ(keys.size(), 256u);
    ASSERT_EQ(values.size(), 256u);
    EXPECT_EQ(key_set(keys).size(), 256u);
    for (size_t i = 0; i < keys.size(); ++i) {
        ASSERT_TRUE(holds(cache, keys[i]));
        // Pairs keys()[i] with values()[i] by index, which is the only link between the two lists,
        // as a value tuple holds cost and value but no key.
        EXPECT_EQ(values[i], std::make_tuple(cost_of(keys[i]), value_of(keys[i])))
            << "element " << i;
    }
    // Listing is not an access.
    EXPECT_EQ(cache.sketch_updates(), 300u);
    EXPECT_EQ(cache.timeframe_stats().num_of_requests, 300u);
}

TEST_F(PipelineCacheTest, ClearKeepsQueueCapacitiesAndStatistics) {
    PipelineCache cache(false, clock);
    // An allocation other than the starting one, so that a clear which reset the quanta would be
    // noticed.
    cache.move_quantum(ALRU_BLOCK, FIFO_BLOCK);  // capacities 48, 80, 128
    fill(cache, 0, 256);
    std::set<uint64_t> stored = range_set(0, 256);
    std::vector<uint64_t> queued;
    for (uint64_t k = 256; k < 259; ++k) {
        const auto vanished = put_and_collect_vanished(cache, k, stored);
        ASSERT_EQ(vanished.size(), 1u);
        queued.push_back(vanished[0]);
        stored.erase(vanished[0]);
        stored.insert(k);
    }
    const auto stats = cache.timeframe_stats();
    const uint64_t updates = cache.sketch_updates();
    const uint32_t estimate = cache.sketch().estimate(100);

    cache.clear();

    EXPECT_EQ(cache.size(), 0u);
    EXPECT_TRUE(cache.empty());
    EXPECT_TRUE(cache.keys().empty());
    for (uint64_t k = 0; k < 259; ++k) {
        EXPECT_FALSE(cache.contains(k)) << "key " << k;
    }
    EXPECT_EQ(cache.block(FIFO_BLOCK).capacity(), 48u);
    EXPECT_EQ(cache.block(ALRU_BLOCK).capacity(), 80u);
    EXPECT_EQ(cache.block(CA_LFU_BLOCK).capacity(), 128u);
    EXPECT_EQ(cache.get_current_config(), "FIFO: 3, ALRU: 5, CA-LFU: 8\n");
    EXPECT_EQ(cache.timeframe_stats().num_of_requests, stats.num_of_requests);
    EXPECT_EQ(cache.timeframe_stats().total_cost, stats.total_cost);
    EXPECT_EQ(cache.sketch_updates(), updates);
    EXPECT_EQ(cache.sketch().estimate(100), estimate);
    // Checks that the cache's own bookkeeping of sizes still agrees after the blocks were emptied.
    cache.validate_sizes();

    put(cache, 5000);
    ASSERT_TRUE(holds(cache, 5000));
    // An emptied FIFO block starts again at its first place. Had its old order survived, the new
    // entry could land elsewhere.
    EXPECT_EQ(cache.position_of(5000).block_idx, FIFO_BLOCK);
    EXPECT_EQ(cache.position_of(5000).arr_idx, 0u);
    // Clearing does not drop displaced entries that still wait: the caller gets them afterwards,
    // in the same order.
    for (const uint64_t k : queued) {
        ASSERT_TRUE(cache.should_evict());
        EXPECT_EQ(cache.evict_item().key, k);
    }
    EXPECT_FALSE(cache.should_evict());
}

TEST_F(PipelineCacheTest, NewKeysBypassBlocksWithoutQuanta) {
    struct Case {
        const char* name;
        std::vector<Move> moves;
        uint64_t entry_block;
    };
    // Two moves empty the FIFO block and six empty ALRU, leaving the cost-aware block as the only
    // one with quanta.
    std::vector<Move> fifo_and_alru_empty = {{0, 2}, {0, 2}};
    fifo_and_alru_empty.insert(fifo_and_alru_empty.end(), 6, Move{1, 2});
    const std::vector<Case> cases = {
        {"fifo empty", {{0, 1}, {0, 1}}, ALRU_BLOCK},
        {"fifo empty, alru and ca-lfu share", {{0, 2}, {0, 2}}, ALRU_BLOCK},
        {"fifo and alru empty", fifo_and_alru_empty, CA_LFU_BLOCK},
        {"all in fifo", all_quanta_into(FIFO_BLOCK), FIFO_BLOCK},
        {"all in alru", all_quanta_into(ALRU_BLOCK), ALRU_BLOCK},
        {"all in ca-lfu", all_quanta_into(CA_LFU_BLOCK), CA_LFU_BLOCK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineCache cache(false, clock);
        apply_moves(cache, c.moves);
        // Holds for the cases in which the entry block owns all 16 quanta. In the others it still
        // has room to grow.
        if (cache.quanta_alloc()[c.entry_block] == NUM_QUANTA) {
            EXPECT_FALSE(cache.can_adapt(c.entry_block, true));
        }
        // Forty keys fit into the smallest entry block used here, ALRU with 6 x 16 = 96 places. So
        // no key moves on and all must still be where they entered.
        for (uint64_t k = 0; k < 40; ++k) {
            put(cache, k);
            ASSERT_TRUE(holds(cache, k));
            EXPECT_EQ(cache.position_of(k).block_idx, c.entry_block) << "key " << k;
            // Only the entry block and the blocks after it can hold anything.
            for (uint64_t b = 0; b < c.entry_block; ++b) {
                EXPECT_EQ(cache.block(b).size(), 0u);
            }
        }
        EXPECT_EQ(cache.capacity(), 256u);
    }
}

TEST_F(PipelineCacheTest, KeyRefusedByTheOnlyBlockWithQuantaIsNeitherStoredNorQueued) {
    PipelineCache cache(false, clock);
    // With a block in front, a new key would be stored there first. Only when the cost-aware block
    // is the entry block can the newcomer itself be turned away.
    apply_moves(cache, all_quanta_into(CA_LFU_BLOCK));
    for (uint64_t k = 0; k < 256; ++k) {
        clock.advance();
        cache.insert_item(k, 10.0, 10);  // score 100 each
    }
    ASSERT_EQ(cache.size(), 256u);
    const auto stats = cache.timeframe_stats();
    const uint64_t updates = cache.sketch_updates();

    clock.advance();
    cache.insert_item(9000, 0.5, 1);  // score 0: below every sampled victim

    EXPECT_FALSE(cache.contains(9000));
    EXPECT_EQ(cache.size(), 256u);
    EXPECT_FALSE(cache.should_evict());
    EXPECT_EQ(cache.keys().size(), 256u);
    for (uint64_t k = 0; k < 256; ++k) {
        EXPECT_TRUE(locates_own_entry(cache, k));
    }
    // The miss is charged and counted all the same.
    EXPECT_EQ(cache.timeframe_stats().num_of_requests, stats.num_of_requests + 1);
    // The charge is cost times value, 0.5 x 1. Totals in halves of this size are exact in a
    // double, so == works.
    EXPECT_EQ(cache.timeframe_stats().total_cost, stats.total_cost + 0.5);
    EXPECT_EQ(cache.sketch_updates(), updates + 1);

    // A newcomer that outscores the victim takes its place and queues it.
    clock.advance();
    cache.insert_item(9001, 1000.0, 10);
    EXPECT_TRUE(locates_own_entry(cache, 9001));
    EXPECT_EQ(cache.size(), 256u);
    // One entry, the victim: the refused key 9000 never went through the queue. A caller that
    // drains the queue therefore does not learn of a refusal and has to ask contains.
    ASSERT_EQ(cache.eviction_queue_size(), 1u);
    const EntryData victim = cache.evict_item();
    EXPECT_LT(victim.key, 256u);
    EXPECT_FALSE(cache.contains(victim.key));
}

TEST_F(PipelineCacheTest, MoveFromFifoToCostAwareKeepsEveryEntryFindable) {
    PipelineCache cache(false, clock);
    fill(cache, 0, 256);
    const auto stats = cache.timeframe_stats();
    const uint64_t updates = cache.sketch_updates();

    cache.move_quantum(FIFO_BLOCK, CA_LFU_BLOCK);

    // The starting 2, 6, 8 become 1, 6, 9. The cache was full, and the cost-aware block gains
    // exactly the 16 places that the entries leaving FIFO need, so nothing is queued.
    EXPECT_EQ(cache.quanta_alloc(), (std::array<uint64_t, NUM_BLOCKS>{1, 6, 9}));
    EXPECT_EQ(cache.block(FIFO_BLOCK).capacity(), 16u);
    EXPECT_EQ(cache.block(ALRU_BLOCK).capacity(), 96u);
    EXPECT_EQ(cache.block(CA_LFU_BLOCK).capacity(), 144u);
    EXPECT_EQ(cache.block(FIFO_BLOCK).size(), 16u);
    EXPECT_EQ(cache.block(CA_LFU_BLOCK).size(), 144u);
    EXPECT_EQ(cache.size(), 256u);
    EXPECT_EQ(cache.capacity(), 256u);
    EXPECT_EQ(key_set(cache.keys()), range_set(0, 256));
    // The FIFO block gives its 16 oldest entries and keeps its 16 newest.
    EXPECT_EQ(keys_in_block(cache, FIFO_BLOCK), range_set(240, 256));
    for (uint64_t k = 224; k < 240; ++k) {
        EXPECT_EQ(cache.position_of(k).block_idx, CA_LFU_BLOCK) << "key " << k;
    }
    EXPECT_FALSE(cache.should_evict());
    // Moving entries between blocks is not a request: neither the sketch nor the statistics may
    // count it.
    EXPECT_EQ(cache.sketch_updates(), updates);
    EXPECT_EQ(cache.timeframe_stats().num_of_requests, stats.num_of_requests);
    cache.validate_sizes();
    // Comes after the count checks, because get_item itself changes time, sketch and statistics.
    for (uint64_t k = 0; k < 256; ++k) {
        ASSERT_TRUE(holds(cache, k));
        const EntryData& e = cache.get_item(k);
        EXPECT_EQ(e.key, k);
        EXPECT_EQ(e.cost, cost_of(k));
    }
}

TEST_F(PipelineCacheTest, ConfigTextShowsQuantaPerBlock) {
    PipelineCache large(false, clock);
    PipelineCache small(true, clock);
    EXPECT_EQ(large.get_current_config(), "FIFO: 2, ALRU: 6, CA-LFU: 8\n");
    EXPECT_EQ(small.get_current_config(), "FIFO: 2, ALRU: 6, CA-LFU: 8\n");
    large.move_quantum(ALRU_BLOCK, FIFO_BLOCK);
    EXPECT_EQ(large.get_current_config(), "FIFO: 3, ALRU: 5, CA-LFU: 8\n");
    // Eight moves from the starting allocation. Blocks without quanta stay in the text with a 0.
    apply_moves(small, all_quanta_into(CA_LFU_BLOCK));
    EXPECT_EQ(small.get_current_config(), "FIFO: 0, ALRU: 0, CA-LFU: 16\n");
}

TEST_F(PipelineCacheTest, MoveOnEmptyCacheChangesOnlyAllocationAndCapacities) {
    for (uint64_t src = 0; src < NUM_BLOCKS; ++src) {
        for (uint64_t dest = 0; dest < NUM_BLOCKS; ++dest) {
            if (src == dest) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << "move " << src << " -> " << dest);
            PipelineCache cache(true, clock);
            cache.move_quantum(src, dest);
            // Moving 0 to 2 gives 1, 6, 9 and, at 4 entries per quantum, capacities 4, 24 and 36.
            // Their sum stays 64 for all six pairs.
            std::array<uint64_t, NUM_BLOCKS> expected = {2, 6, 8};
            --expected[src];
            ++expected[dest];
            EXPECT_EQ(cache.quanta_alloc(), expected);
            for (uint64_t b = 0; b < NUM_BLOCKS; ++b) {
                EXPECT_EQ(cache.block(b).capacity(), expected[b] * 4);
                EXPECT_EQ(cache.block(b).size(), 0u);
            }
            EXPECT_TRUE(cache.empty());
            EXPECT_FALSE(cache.should_evict());
            EXPECT_EQ(cache.sketch_updates(), 0u);
            EXPECT_EQ(cache.get_timeframe_aggregated_cost(), MAX_DOUBLE);
            EXPECT_EQ(cache.capacity(), 64u);
            cache.validate_sizes();
        }
    }
}

TEST_F(PipelineCacheTest, MoveFromABlockHoldingLessThanAQuantumGivesAllItHolds) {
    PipelineCache cache(false, clock);
    fill(cache, 0, 5);  // FIFO holds 5 of its 32 places
    // A quantum is 16 places, but the block holds just 5 entries: all of them go, and no more than
    // that is expected to arrive.
    cache.move_quantum(FIFO_BLOCK, ALRU_BLOCK);
    EXPECT_EQ(cache.block(FIFO_BLOCK).size(), 0u);
    EXPECT_EQ(cache.block(ALRU_BLOCK).size(), 5u);
    for (uint64_t k = 0; k < 5; ++k) {
        ASSERT_TRUE(holds(cache, k));
        EXPECT_EQ(cache.position_of(k).block_idx, ALRU_BLOCK);
    }
    cache.validate_sizes();

    // FIFO (one quantum) fills up and passes its 4 oldest on: ALRU holds 9.
    fill(cache, 5, 20);
    ASSERT_EQ(cache.block(FIFO_BLOCK).size(), 16u);
    ASSERT_EQ(cache.block(ALRU_BLOCK).size(), 9u);
    cache.move_quantum(FIFO_BLOCK, CA_LFU_BLOCK);  // FIFO full at one quantum: gives all 16
    EXPECT_EQ(cache.block(FIFO_BLOCK).size(), 0u);
    EXPECT_EQ(cache.block(CA_LFU_BLOCK).size(), 16u);
    fill(cache, 25, 10);  // FIFO has no quanta: these go to ALRU
    ASSERT_EQ(cache.block(ALRU_BLOCK).size(), 19u);
    // ALRU owns 7 quanta and holds 9 + 10 = 19 entries. It gives one quantum's worth, 16, and
    // keeps 3.
    cache.move_quantum(ALRU_BLOCK, FIFO_BLOCK);  // more than a quantum: gives one
    EXPECT_EQ(cache.block(ALRU_BLOCK).size(), 3u);
    EXPECT_EQ(cache.block(FIFO_BLOCK).size(), 16u);
    cache.move_quantum(CA_LFU_BLOCK, ALRU_BLOCK);  // exactly a quantum, not full
    EXPECT_EQ(cache.block(CA_LFU_BLOCK).size(), 0u);
    EXPECT_EQ(cache.block(ALRU_BLOCK).size(), 19u);
    cache.validate_sizes();
    // ALRU has 3 + 16 = 19 and FIFO 16, together the 35 keys put in. No entry was lost or queued
    // over the four moves.
    EXPECT_EQ(cache.size(), 35u);
    for (uint64_t k = 0; k < 35; ++k) {
        ASSERT_TRUE(holds(cache, k));
    }
    EXPECT_FALSE(cache.should_evict());
}

TEST_F(PipelineCacheTest, CanAdaptFollowsTheAllocationOnly) {
    PipelineCache cache(false, clock);
    cache.move_quantum(FIFO_BLOCK, ALRU_BLOCK);
    EXPECT_TRUE(cache.can_adapt(FIFO_BLOCK, false));
    cache.move_quantum(FIFO_BLOCK, ALRU_BLOCK);
    // Both FIFO quanta are gone, so it can no longer give, but it can still receive. A block
    // without quanta is not lost for later adaptation.
    EXPECT_FALSE(cache.can_adapt(FIFO_BLOCK, false));
    EXPECT_TRUE(cache.can_adapt(FIFO_BLOCK, true));

    // ALRU had grown to 8 quanta. Moving all eight gives the cost-aware block 8 + 8 = 16, the
    // maximum, so it can give but not take.
    apply_moves(cache, std::vector<Move>(8, Move{ALRU_BLOCK, CA_LFU_BLOCK}));
    EXPECT_FALSE(cache.can_adapt(CA_LFU_BLOCK, true));
    EXPECT_TRUE(cache.can_adapt(CA_LFU_BLOCK, false));
    EXPECT_FALSE(cache.can_adapt(ALRU_BLOCK, false));
    EXPECT_TRUE(cache.can_adapt(ALRU_BLOCK, true));

    // An index past the last block answers false in both directions instead of throwing or
    // aborting, so it can be asked without a range check.
    for (const uint64_t idx : {uint64_t{3}, uint64_t{1000}, std::numeric_limits<uint64_t>::max()}) {
        EXPECT_FALSE(cache.can_adapt(idx, false)) << idx;
        EXPECT_FALSE(cache.can_adapt(idx, true)) << idx;
    }
}

TEST_F(PipelineCacheTest, MoveToABlockIndexPastTheEndThrowsAndChangesNothing) {
    PipelineCache cache(false, clock);
    fill(cache, 0, 100);
    for (const uint64_t dest : {uint64_t{3}, std::numeric_limits<uint64_t>::max()}) {
        // A bad destination throws, unlike a bad source, which aborts. The FIFO block is a valid
        // source holding entries, so a throw that came after taking its quantum would show in the
        // configuration or the lookups below.
        try {
            cache.move_quantum(FIFO_BLOCK, dest);
            ADD_FAILURE() << "no exception for destination " << dest;
        } catch (const std::out_of_range& e) {
            // The text is compared in full, so an out_of_range with other wording fails as well.
            EXPECT_STREQ(e.what(), "array::at");
        }
    }
    EXPECT_EQ(cache.get_current_config(), "FIFO: 2, ALRU: 6, CA-LFU: 8\n");
    cache.validate_sizes();
    for (uint64_t k = 0; k < 100; ++k) {
        ASSERT_TRUE(holds(cache, k));
    }
}

TEST_F(PipelineCacheTest, TimeframeCostFollowsTheWorkedExample) {
    PipelineCache cache(false, clock);
    EXPECT_EQ(cache.get_timeframe_aggregated_cost(), MAX_DOUBLE);
    cache.insert_item(1, 2.0, 3);
    cache.insert_item(2, 1.5, 2);
    cache.get_item(1);
    EXPECT_EQ(cache.get_timeframe_aggregated_cost(), 3.0);  // (6.0 + 3.0) / 3

    cache.reset_timeframe_stats();
    EXPECT_EQ(cache.get_timeframe_aggregated_cost(), MAX_DOUBLE);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(peek(cache, 1)->cost, 2.0);
    EXPECT_EQ(peek(cache, 2)->value, 2u);

    // A hit alone costs nothing.
    cache.get_item(2);
    // One request with no cost gives 0.0 / 1. The answer changes from MAX_DOUBLE to 0.0 with the
    // first hit after a reset.
    EXPECT_EQ(cache.get_timeframe_aggregated_cost(), 0.0);
}

// Same entries at the same positions, same allocation and sketch; the copy
// starts with an empty queue, a new timeframe and a new aging period.
void expect_copied_from(const PipelineCache& copy, const PipelineCache& source) {
    EXPECT_EQ(copy.size(), source.size());
    EXPECT_EQ(key_set(copy.keys()), key_set(source.keys()));
    EXPECT_EQ(copy.quanta_alloc(), source.quanta_alloc());
    EXPECT_EQ(copy.get_current_config(), source.get_current_config());
    for (uint64_t b = 0; b < NUM_BLOCKS; ++b) {
        EXPECT_EQ(copy.block(b).capacity(), source.block(b).capacity());
        EXPECT_EQ(copy.block(b).size(), source.block(b).size());
    }
    for (const uint64_t k : source.keys()) {
        // Stops this helper at the first bad key. The positions read below would be meaningless
        // without a valid record.
        ASSERT_TRUE(locates_own_entry(copy, k));
        const EntryPosition& a = copy.position_of(k);
        const EntryPosition& b = source.position_of(k);
        EXPECT_EQ(std::tie(a.block_idx, a.arr_idx), std::tie(b.block_idx, b.arr_idx));
        const EntryData* ea = peek(copy, k);
        const EntryData* eb = peek(source, k);
        EXPECT_EQ(std::tie(ea->cost, ea->value, ea->last_access),
                  std::tie(eb->cost, eb->value, eb->last_access));
    }
    // Compares the whole table, not sampled estimates: an estimate is a minimum over rows and
    // could hide a wrong counter.
    for (uint32_t r = 0; r < source.sketch().depth; ++r) {
        for (uint32_t c = 0; c < source.sketch().width(); ++c) {
            ASSERT_EQ(copy.sketch().counter(r, c), source.sketch().counter(r, c));
        }
    }
    // The copy must not hand out the source's displaced entries, or they would be evicted twice.
    EXPECT_FALSE(copy.should_evict());
    EXPECT_EQ(copy.eviction_queue_size(), 0u);
    EXPECT_EQ(copy.get_timeframe_aggregated_cost(), MAX_DOUBLE);
    EXPECT_EQ(copy.sketch_updates(), 0u);
    EXPECT_EQ(&copy.clock(), &source.clock());
    // The cast relies on index CA_LFU_BLOCK holding a CostAwareLFUBlock. The address check after
    // it matters because a block still pointing at the source's sketch would rank by foreign
    // counts and dangle once the source is gone.
    const auto& copy_lfu = static_cast<const CostAwareLFUBlock&>(copy.block(CA_LFU_BLOCK));
    EXPECT_EQ(&copy_lfu.sketch(), &copy.sketch());
    copy.validate_sizes();
}

TEST_F(PipelineCacheTest, AssignedCacheTakesThePreparedSourceState) {
    PipelineCache source(false, clock);
    source.move_quantum(ALRU_BLOCK, FIFO_BLOCK);
    fill(source, 0, 300);
    // The reads give some entries newer times and higher counts than filling alone. contains is
    // asked first because 300 keys went into 256 places, and get_item aborts on a displaced one.
    for (uint64_t k = 100; k < 300; k += 7) {
        if (source.contains(k)) {
            source.get_item(k);
        }
    }
    ASSERT_TRUE(source.should_evict());
    const uint64_t source_queue = source.eviction_queue_size();

    // The target differs in allocation and keys and has a queue of its own, so anything it fails
    // to replace is found by the comparison.
    PipelineCache target(false, clock);
    target.move_quantum(CA_LFU_BLOCK, ALRU_BLOCK);
    fill(target, 10'000, 260);
    ASSERT_TRUE(target.should_evict());

    // Has to run on the source before it is copied or assigned from. It changes the source and not
    // the target, which is why it is a separate call.
    source.prepare_for_copy();
    target = source;

    expect_copied_from(target, source);
    // Preparing and copying leave the source's queue alone, so its displaced entries are still
    // there for its own caller.
    EXPECT_EQ(source.eviction_queue_size(), source_queue);
    EXPECT_EQ(target.get_current_config(), "FIFO: 3, ALRU: 5, CA-LFU: 8\n");
}

TEST_F(PipelineCacheTest, CopyConstructedCacheTakesThePreparedSourceState) {
    PipelineCache source(true, clock);
    source.move_quantum(FIFO_BLOCK, CA_LFU_BLOCK);
    fill(source, 0, 80);
    ASSERT_TRUE(source.should_evict());
    source.prepare_for_copy();
    const PipelineCache copy(source);
    expect_copied_from(copy, source);
}

TEST_F(PipelineCacheTest, CopiesAreIndependentOfTheirSource) {
    PipelineCache source(false, clock);
    fill(source, 0, 200);
    source.prepare_for_copy();
    PipelineCache copy(source);

    clock.advance(100);
    copy.get_item(5);
    copy.erase(6);
    // 199 entries plus 100 new ones exceed the 256 places, so the copy also displaces entries
    // while the source is watched.
    fill(copy, 1000, 100);
    copy.move_quantum(ALRU_BLOCK, FIFO_BLOCK);
    EXPECT_EQ(source.size(), 200u);
    EXPECT_EQ(key_set(source.keys()), range_set(0, 200));
    EXPECT_EQ(source.get_current_config(), "FIFO: 2, ALRU: 6, CA-LFU: 8\n");
    EXPECT_FALSE(source.should_evict());
    // Key 5 was the sixth key put, hence 1'000'000 + 6. The copy's read 100 ms later must not have
    // reached it.
    EXPECT_EQ(peek(source, 5)->last_access, 1'000'006u);
    // Without aging an estimate is never below the true count, so 0 proves that key 1000 was not
    // added to this sketch.
    EXPECT_EQ(source.sketch().estimate(1000), 0u);
    for (uint64_t k = 0; k < 200; ++k) {
        ASSERT_TRUE(holds(source, k));
    }

    const auto copy_keys = key_set(copy.keys());
    // The same check in the other direction: now the source changes and the copy must stand still.
    fill(source, 2000, 100);
    source.move_quantum(FIFO_BLOCK, CA_LFU_BLOCK);
    EXPECT_EQ(key_set(copy.keys()), copy_keys);
    EXPECT_EQ(copy.get_current_config(), "FIFO: 3, ALRU: 5, CA-LFU: 8\n");
    EXPECT_EQ(copy.sketch().estimate(2000), 0u);
    for (const uint64_t k : copy_keys) {
        ASSERT_TRUE(holds(copy, k));
    }
}

// The copy's cost-aware block must rank by the copy's sketch: reads made on
// the source after the copy may not save an entry in the copy.
TEST_F(PipelineCacheTest, CopiedCostAwareBlockReadsTheCopysOwnSketch) {
    auto source = make_cache(1, clock);  // 16 entries: a sample sees them all
    apply_moves(*source, all_quanta_into(CA_LFU_BLOCK));
    for (uint64_t k = 1; k <= 16; ++k) {
        // The clock does not move in this test, so all entries have the same age and recency
        // cannot decide who leaves.
        source->insert_item(k, 1.0, 1);
    }
    for (uint64_t k = 1; k <= 16; ++k) {
        if (k != 7) {
            source->get_item(k);
            source->get_item(k);
        }
    }
    // Key 7 was added once and the others three times. Collisions can raise an estimate, so the
    // loop below confirms that 7 is strictly the lowest before the test relies on it.
    const uint32_t cold = source->sketch().estimate(7);
    for (uint64_t k = 1; k <= 16; ++k) {
        if (k != 7) {
            ASSERT_GT(source->sketch().estimate(k), cold) << "key 7 must be the unique coldest";
        }
    }
    source->prepare_for_copy();
    auto copy = make_cache(1, clock);
    *copy = *source;

    // Makes key 7 the hottest key in the source only. If the copy still ranked by the source's
    // counts, it would now spare key 7.
    for (int i = 0; i < 100; ++i) {
        source->get_item(7);
    }
    EXPECT_EQ(copy->sketch().estimate(7), cold);

    copy->insert_item(100, 1.0, 1);
    EXPECT_FALSE(copy->contains(7));
    ASSERT_TRUE(copy->should_evict());
    EXPECT_EQ(copy->evict_item().key, 7u);

    // The same insert in the source spares key 7, so the two caches choose differently from the
    // same entries.
    source->insert_item(100, 1.0, 1);
    EXPECT_TRUE(source->contains(7));
}

TEST_F(PipelineCacheTest, CopyOfASourceWhoseFifoWrappedReadsEveryKey) {
    for (const bool is_small : {false, true}) {
        SCOPED_TRACE(is_small ? "small" : "large");
        PipelineCache source(is_small, clock);
        const uint64_t fifo_capacity = is_small ? 8 : 32;
        // 101 keys for the large cache and 29 for the small one. The FIFO block has gone round
        // several times and its oldest entry is in the middle of its places, not at index 0. The
        // 69 or 21 keys passed on still fit into ALRU.
        const uint64_t n = fifo_capacity * 3 + 5;
        fill(source, 0, n);
        source.prepare_for_copy();
        PipelineCache copy(source);
        for (uint64_t k = 0; k < n; ++k) {
            const EntryData& e = copy.get_item(k);
            EXPECT_EQ(e.key, k);
            EXPECT_EQ(e.cost, cost_of(k));
            EXPECT_EQ(e.value, value_of(k));
        }
        // The copy's FIFO block still knows its age order: its oldest entry
        // is the first to move on.
        const uint64_t oldest = n - fifo_capacity;
        ASSERT_EQ(copy.position_of(oldest).block_idx, FIFO_BLOCK);
        put(copy, 10'000);
        EXPECT_EQ(copy.position_of(oldest).block_idx, ALRU_BLOCK);
        EXPECT_EQ(copy.position_of(oldest + 1).block_idx, FIFO_BLOCK);
    }
}

TEST_F(PipelineCacheTest, SketchIsAgedExactlyWhenEachPeriodEnds) {
    for (const uint64_t quantum : {uint64_t{1}, uint64_t{4}}) {
        SCOPED_TRACE(testing::Message() << "quantum " << quantum);
        auto cache = make_cache(quantum, clock);
        const uint64_t capacity = 16 * quantum;
        // 40'960 adds for 16 entries and 163'840 for 64.
        const uint64_t period = 2560 * capacity;
        for (uint64_t k = 0; k < capacity; ++k) {
            cache->insert_item(k, 1.0, 1);
        }
        uint64_t next_key = capacity;
        // The access that completes each period is a read, an update and an
        // insert in turn: all three count.
        const std::vector<std::function<void()>> last_access = {
            [&] { cache->get_item(1); },
            [&] { cache->update_item(2, 3.0, 4); },
            [&] { cache->insert_item(next_key++, 1.0, 1); },
        };
        // The inserts above already count towards the first period.
        uint64_t done = capacity;
        for (size_t cycle = 0; cycle < last_access.size(); ++cycle) {
            // Stops one add short of the period. Keys 0 to 2 are used because they are stored and
            // get_item needs a stored key.
            for (; done < period - 1; ++done) {
                cache->get_item(done % 3);
            }
            ASSERT_EQ(cache->sketch_updates(), period - 1);
            // Builds the expected table from a copy: the last access is added first and the table
            // reduced after it. Reducing before adding would leave different counters.
            CountMinSketch expected(cache->sketch());
            // next_key has to be read before the call below, since the insert increments it.
            expected.add(cycle == 0 ? 1 : cycle == 1 ? 2 : next_key);
            expected.reduce();

            last_access[cycle]();

            EXPECT_EQ(cache->sketch_updates(), 0u);
            for (uint32_t r = 0; r < expected.depth; ++r) {
                for (uint32_t c = 0; c < expected.width(); ++c) {
                    ASSERT_EQ(cache->sketch().counter(r, c), expected.counter(r, c))
                        << "cycle " << cycle << " row " << r << " column " << c;
                }
            }
            // Aging restarts the count at 0, so the following period needs all its adds from
            // reads, without the head start the first one had.
            done = 0;
        }
        cache->insert_item(next_key, 1.0, 1);
        EXPECT_EQ(cache->sketch_updates(), 1u);
    }
}

TEST_F(PipelineCacheTest, EraseRemovesTheEntryFromAnyBlockWithoutQueueing) {
    for (uint64_t block_idx = 0; block_idx < NUM_BLOCKS; ++block_idx) {
        SCOPED_TRACE(testing::Message() << "block " << block_idx);
        PipelineCache cache(false, clock);
        fill(cache, 0, 256);
        // The entry at index 0: another entry has to move into the hole.
        uint64_t victim = 0;
        // Blocks fill their places from index 0, so a full block has exactly one such key.
        for (const uint64_t k : keys_in_block(cache, block_idx)) {
            if (cache.position_of(k).arr_idx == 0) {
                victim = k;
            }
        }
        // The search starts from victim = 0, which is a real key. These checks make sure the
        // search found something instead of leaving that default.
        ASSERT_EQ(cache.position_of(victim).block_idx, block_idx);
        ASSERT_EQ(cache.position_of(victim).arr_idx, 0u);
        const uint64_t block_size = cache.block(block_idx).size();
        const auto stats = cache.timeframe_stats();

        cache.erase(victim);

        EXPECT_FALSE(cache.contains(victim));
        EXPECT_EQ(cache.size(), 255u);
        EXPECT_EQ(cache.block(block_idx).size(), block_size - 1);
        EXPECT_FALSE(cache.should_evict());
        // Erasing is not a request and must not lower or raise the average cost.
        EXPECT_EQ(cache.timeframe_stats().num_of_requests, stats.num_of_requests);
        cache.validate_sizes();
        for (uint64_t k = 0; k < 256; ++k) {
            if (k != victim) {
                ASSERT_TRUE(holds(cache, k));
            }
        }
        // The freed place is used without pushing anything out.
        clock.advance();
        // Cost 77.0 cannot come from cost_of, whose maximum is 49.0, so old contents left behind
        // would be noticed. If the hole is in a later block, the insert pushes one entry along
        // from block to block until it is filled.
        cache.insert_item(victim, 77.0, 7);
        EXPECT_FALSE(cache.should_evict());
        EXPECT_EQ(cache.size(), 256u);
        ASSERT_TRUE(locates_own_entry(cache, victim));
        EXPECT_EQ(peek(cache, victim)->cost, 77.0);
    }
}

TEST_F(PipelineCacheTest, ErasingEveryKeyKeepsTheRestFindable) {
    PipelineCache cache(true, clock);
    cache.move_quantum(CA_LFU_BLOCK, FIFO_BLOCK);
    fill(cache, 0, 64);
    std::vector<uint64_t> order;
    for (uint64_t k = 0; k < 64; ++k) {
        // 37 is odd and so shares no factor with 64: the sequence 0, 37, 10, 47 and so on hits
        // each key exactly once. A repeated key would abort in erase.
        order.push_back((k * 37) % 64);  // a fixed shuffle over all blocks
    }
    std::set<uint64_t> remaining = range_set(0, 64);
    for (const uint64_t victim : order) {
        cache.erase(victim);
        remaining.erase(victim);
        // Checked after each erasure, because a wrong record may be repaired or hidden by a later
        // one.
        cache.validate_sizes();
        ASSERT_EQ(cache.size(), remaining.size());
        for (const uint64_t k : remaining) {
            ASSERT_TRUE(holds(cache, k)) << "after erasing " << victim;
        }
    }
    EXPECT_TRUE(cache.empty());
    EXPECT_FALSE(cache.should_evict());
}

TEST_F(PipelineCacheTest, ErasedFifoEntryIsSkippedInReleaseOrder) {
    PipelineCache cache(false, clock);
    fill(cache, 0, 32);
    cache.erase(5);  // key 31, at the last index, moves into the hole
    put(cache, 32);  // fills the freed place: nothing moves on
    EXPECT_EQ(cache.block(ALRU_BLOCK).size(), 0u);
    // Key 6 follows key 4. A release by place instead of age would send out key 31 at this point,
    // as it now sits where key 5 was.
    const std::vector<uint64_t> expected_release = {0, 1, 2, 3, 4, 6, 7, 8};
    for (uint64_t i = 0; i < expected_release.size(); ++i) {
        put(cache, 33 + i);
        EXPECT_EQ(cache.block(ALRU_BLOCK).size(), i + 1);
        EXPECT_EQ(cache.position_of(expected_release[i]).block_idx, ALRU_BLOCK) << "release " << i;
    }
    EXPECT_EQ(keys_in_block(cache, FIFO_BLOCK).count(31), 1u);
}

TEST_F(PipelineCacheTest, UpdateItemReplacesInPlaceAndRefreshesLikeARead) {
    PipelineCache cache(false, clock);
    fill(cache, 0, 50);
    // Copied, because the cache's own record could change with the update and then a reference
    // would compare it with itself.
    const EntryPosition pos_before = cache.position_of(10);
    const auto stats = cache.timeframe_stats();
    const uint32_t estimate = cache.sketch().estimate(10);
    const uint64_t updates = cache.sketch_updates();
    clock.advance(1000);

    cache.update_item(10, 5.5, 9);

    const EntryPosition& pos = cache.position_of(10);
    EXPECT_EQ(std::tie(pos.block_idx, pos.arr_idx),
              std::tie(pos_before.block_idx, pos_before.arr_idx));
    const EntryData* e = peek(cache, 10);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->key, 10u);
    EXPECT_EQ(e->cost, 5.5);
    EXPECT_EQ(e->value, 9u);
    EXPECT_EQ(e->last_access, clock.now_ms());
    EXPECT_EQ(cache.sketch().estimate(10), estimate + 1);
    EXPECT_EQ(cache.sketch_updates(), updates + 1);
    EXPECT_EQ(cache.timeframe_stats().num_of_requests, stats.num_of_requests + 1);
    // The new cost of 5.5 is not charged: an update counts as a request like a hit, and only
    // inserts add to the total.
    EXPECT_EQ(cache.timeframe_stats().total_cost, stats.total_cost);
    EXPECT_EQ(cache.size(), 50u);

    const auto keys = cache.keys();
    const auto values = cache.values();
    const auto at = std::find(keys.begin(), keys.end(), 10u) - keys.begin();
    EXPECT_EQ(values[static_cast<size_t>(at)], std::make_tuple(5.5, uint64_t{9}));

    // The new contents travel with the entry.
    cache.move_quantum(FIFO_BLOCK, ALRU_BLOCK);
    cache.move_quantum(FIFO_BLOCK, ALRU_BLOCK);
    ASSERT_TRUE(locates_own_entry(cache, 10));
    EXPECT_EQ(peek(cache, 10)->cost, 5.5);
    EXPECT_EQ(peek(cache, 10)->value, 9u);
}

// A full cache of 4096 entries has one sketch column per entry; 200 columns
// shared by thousands of keys would give every key a large estimate.
class LargeCacheSketchTest : public PipelineCacheTest {
protected:
    static constexpr uint64_t QUANTUM = 256;
    static constexpr uint64_t CAPACITY = 16 * QUANTUM;
    // Outside both the first fill, 0 to 4095, and the cold stream that starts at 10'000'000, so
    // its count comes from its own accesses and collisions alone.
    static constexpr uint64_t HOT = 1'000'000'007;
    static constexpr int HOT_READS = 50;

    void SetUp() override {
        cache = make_cache(QUANTUM, clock);
        // With the cost-aware block as the only one, survival depends on its ranking and not on
        // passing through FIFO or ALRU.
        apply_moves(*cache, all_quanta_into(CA_LFU_BLOCK));
        for (uint64_t k = 0; k < CAPACITY; ++k) {
            cache->insert_item(k, 1.0, 1);
        }
        // The cache is full, so this key must outscore a victim to get in; the reads after it
        // would abort if it had been refused.
        cache->insert_item(HOT, 10.0, 10);
        for (int i = 0; i < HOT_READS; ++i) {
            cache->get_item(HOT);
        }
    }

    uint32_t max_cold_estimate(uint64_t first, uint64_t count) const {
        uint32_t result = 0;
        for (uint64_t k = first; k < first + count; ++k) {
            // The maximum is what matters: a single cold key with an inflated estimate could rival
            // the hot one.
            result = std::max(result, cache->sketch().estimate(k));
        }
        return result;
    }

    std::unique_ptr<PipelineCache> cache;
};

TEST_F(LargeCacheSketchTest, HotKeyEstimateStaysClearlyAboveOneOffKeys) {
    // The sketch started at 64 columns and has widened to one per entry while the cache filled.
    ASSERT_EQ(cache->sketch().width(), CAPACITY);
    const uint32_t hot = cache->sketch().estimate(HOT);
    // One insert and 50 reads make 51 adds, and an estimate is never below the true count as long
    // as no aging has happened. About 4'150 adds are far from the aging period.
    EXPECT_GE(hot, static_cast<uint32_t>(HOT_READS + 1));
    // With an estimate of 51 for the hot key, no cold key may be above 12.
    EXPECT_LE(max_cold_estimate(0, CAPACITY) * 4, hot);
}

TEST_F(LargeCacheSketchTest, HotCostlyKeySurvivesAStreamOfColdKeys) {
    ASSERT_TRUE(cache->contains(HOT));
    // 20'480 new keys, five times the capacity. The hot key is not read again meanwhile, so its
    // earlier count and its cost have to carry it.
    constexpr uint64_t STREAM = 5 * CAPACITY;
    for (uint64_t k = 0; k < STREAM; ++k) {
        cache->insert_item(10'000'000 + k, 1.0, 1);
    }
    EXPECT_TRUE(cache->contains(HOT));
    EXPECT_EQ(cache->size(), CAPACITY);
    // The stream did push entries out: most of the first fill is gone.
    uint64_t first_fill_left = 0;
    for (uint64_t k = 0; k < CAPACITY; ++k) {
        first_fill_left += cache->contains(k) ? 1 : 0;
    }
    EXPECT_LT(first_fill_left, CAPACITY / 2);
    EXPECT_GT(cache->eviction_queue_size(), CAPACITY);
    EXPECT_LE(max_cold_estimate(10'000'000 + STREAM - 1000, 1000) * 4,
              cache->sketch().estimate(HOT));
}

// A cache that follows a sketch its keeper widens and adds to before each
// access and ages after it (as the controller keeps its ghosts' shared
// sketch) makes exactly the choices of a twin that keeps its own, across
// agings, growths, moves, erasures and evictions.
struct FollowCase {
    uint64_t quantum;
    uint64_t steps;  // 0: two aging periods and some
    friend std::ostream& operator<<(std::ostream& os, const FollowCase& c) {
        // Prints the capacity, 16 or 320, which also becomes the test name suffix. It has to stay
        // plain letters and digits for that.
        return os << 16 * c.quantum;
    }
};

class SketchFollowerTest : public PipelineCacheTest,
                           public ::testing::WithParamInterface<FollowCase> {};

TEST_P(SketchFollowerTest, RanksExactlyAsATwinWithItsOwn) {
    const uint64_t QUANTUM = GetParam().quantum;
    auto own = make_cache(QUANTUM, clock);
    auto follower = make_cache(QUANTUM, clock);
    // Copied from the follower's own sketch, so depth and widths match; follow_sketch aborts on a
    // table of another size.
    CountMinSketch kept(follower->sketch());
    uint64_t kept_updates = 0;
    const uint64_t period = PipelineCache::AGING_PERIOD_PER_ENTRY * own->capacity();
    follower->follow_sketch(kept);
    ASSERT_TRUE(follower->follows_sketch());
    ASSERT_EQ(&follower->sketch(), &kept);

    // Skewed keys with spread costs keep the cost-aware block choosing.
    std::mt19937_64 rng(7);
    auto draw_key = [&] {
        const uint64_t r = rng() % 1000;
        // 60 percent of the draws fall on keys 0 to 23, each with 2.5 percent. The rest spread
        // over the 400 keys from 600 to 999 with 0.1 percent each.
        return r < 600 ? r % 24 : r;
    };
    uint64_t agings = 0;
    // For 16 entries that is 2 x 40'960 + 5'000 = 86'920 steps. The extra 5'000 make up for the
    // steps, fewer than one in a hundred, that erase or move and add nothing.
    const uint64_t steps = GetParam().steps != 0 ? GetParam().steps : 2 * period + 5'000;
    for (uint64_t step = 0; step < steps; ++step) {
        clock.advance(rng() % 2);
        const uint64_t key = draw_key();
        const uint64_t dice = rng() % 1000;
        if (dice < 5 && own->contains(key)) {
            own->erase(key);
            follower->erase(key);
        } else if (dice < 8) {
            // Braces evaluate their elements from left to right, so source and destination are
            // drawn in a fixed order and a run can be repeated.
            const Move move{rng() % NUM_BLOCKS, rng() % NUM_BLOCKS};
            // Asking one cache is enough: both have had the same moves, so their allocations are
            // equal.
            if (move.first != move.second && own->can_adapt(move.first, false) &&
                own->can_adapt(move.second, true)) {
                own->move_quantum(move.first, move.second);
                follower->move_quantum(move.first, move.second);
            }
        } else {
            const double cost = static_cast<double>(1 + key % 7);
            // A hit is counted by find_item and a miss by the insert, so an access adds to the
            // sketch exactly once either way. This matches the single add to the kept table below.
            if (own->find_item(key) == nullptr) {
                own->insert_item(key, cost, 1);
            }
            // As wide as the twin's own, which widens before its add.
            if (kept.width() < own->sketch().width()) {
                kept.grow_to(own->sketch().width());
            }
            // Comes before the follower's access, because a cache with its own sketch also counts
            // the key before it ranks. Adding afterwards could let the two choose different
            // victims.
            kept.add(key);
            ++kept_updates;
            if (follower->find_item(key) == nullptr) {
                follower->insert_item(key, cost, 1);
            }
            // Ages after the follower's access, as the twin does at the end of its own. The shared
            // table must not be reduced while an access still has to rank by it.
            if (kept_updates >= period) {
                kept_updates = 0;
                kept.reduce();
                ++agings;
            }
        }
        // Drains both queues in each step, so a different choice of victim shows at the step where
        // it happens.
        while (own->should_evict()) {
            ASSERT_TRUE(follower->should_evict()) << "step " << step;
            const EntryData a = own->evict_item();
            const EntryData b = follower->evict_item();
            ASSERT_EQ(a.key, b.key) << "step " << step;
        }
        ASSERT_FALSE(follower->should_evict()) << "step " << step;
        ASSERT_TRUE(same_entries(*own, *follower)) << "step " << step;
        // The follower leaves the counting to the keeper, so it never reaches an aging period of
        // its own.
        ASSERT_EQ(follower->sketch_updates(), 0u);
        // Comparing the whole table is slow, so it is done every 4096 steps and right after an
        // aging, where a wrong order of add and reduce would appear.
        if (step % 4096 == 0 || kept_updates == 0) {
            ASSERT_TRUE(same_counters(own->sketch(), kept)) << "step " << step;
        }
    }
    if (GetParam().steps == 0) {
        EXPECT_GE(agings, 2u);
    } else {
        // Otherwise this case would end without having covered all widths up to 320.
        EXPECT_EQ(kept.width(), kept.max_width()) << "the sketch grew all the way";
    }
    EXPECT_TRUE(same_counters(own->sketch(), kept));
}

// 16 entries (a fixed sketch that ages every 40,960 adds); 320 (a growing one,
// 80 to 320 columns, that never ages here).
INSTANTIATE_TEST_SUITE_P(Sizes, SketchFollowerTest,
                         ::testing::Values(FollowCase{1, 0}, FollowCase{20, 12'000}),
                         ::testing::PrintToStringParamName());

// The sketch of a cache above 256 entries widens, from the capacity halved
// while it stays even and at least 64, exactly when an insert would leave
// fewer columns than entries, doubling up to the capacity. Emptying the cache keeps
// the width. A cache whose owner sizes its sketch never widens it itself.
TEST_F(PipelineCacheTest, SketchWidensWithTheEntriesHeld) {
    struct Case {
        uint64_t quantum;
        std::vector<uint32_t> widths;  // every width the sketch takes
    };
    const std::vector<Case> cases = {
        {17, {68, 136, 272}},             // 272 entries
        {64, {64, 128, 256, 512, 1024}},  // 1024
        {76, {76, 152, 304, 608, 1216}},  // 1216
        {96, {96, 192, 384, 768, 1536}},  // 1536
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(16 * c.quantum);
        auto cache = make_cache(c.quantum, clock);
        auto sized_by_owner = make_cache(c.quantum, clock);
        // From here on this cache leaves its width alone however many entries it holds; the owner
        // has to widen it.
        sized_by_owner->size_sketch_by_owner();
        const uint64_t capacity = cache->capacity();
        const uint32_t max_width = c.widths.back();
        ASSERT_EQ(cache->sketch().max_width(), max_width);
        for (uint64_t key = 0; key < capacity; ++key) {
            cache->insert_item(key, 1.0, 1);
            sized_by_owner->insert_item(key, 1.0, 1);
            const uint64_t entries = key + 1;
            // The first width that covers the entries. For quantum 17, 68 entries still use 68
            // columns, the 69th asks for 136 and the 137th for 272. The test for max_width makes
            // sure that the search finds something.
            const uint32_t expected =
                *std::find_if(c.widths.begin(), c.widths.end(),
                              [&](uint32_t w) { return w >= entries || w == max_width; });
            ASSERT_EQ(cache->sketch().width(), expected) << entries << " entries";
            ASSERT_EQ(sized_by_owner->sketch().width(), c.widths.front());
        }
        // A hundred entries would need far fewer columns, but the width does not go back.
        cache->clear();
        fill(*cache, 1000, 100);
        EXPECT_EQ(cache->sketch().width(), max_width);

        // Reserving prepares for the width without taking it: the column count must still be the
        // first one.
        sized_by_owner->reserve_sketch_width(max_width);
        EXPECT_EQ(sized_by_owner->sketch().width(), c.widths.front());
        const uint32_t estimate = sized_by_owner->sketch().estimate(7);
        sized_by_owner->grow_sketch_to(max_width);
        EXPECT_EQ(sized_by_owner->sketch().width(), max_width);
        // Widening must not lose counts. Key 7, inserted once, reads the same before and after.
        EXPECT_EQ(sized_by_owner->sketch().estimate(7), estimate);
        sized_by_owner->grow_sketch_to(c.widths.front());  // narrower: nothing to do
        EXPECT_EQ(sized_by_owner->sketch().width(), max_width);
    }
}

// Copying or assigning from a follower takes the counts it ranks by; the new
// cache keeps its own sketch from then on. Assigning to a follower ends the
// following.
TEST_F(PipelineCacheTest, CopyOfAFollowerOwnsTheFollowedCounts) {
    auto source = make_cache(1, clock);
    fill(*source, 0, 8);
    // Starts from the source's counts and then gives key 3 five more, so the followed table and
    // the source's own can be told apart.
    CountMinSketch kept(source->sketch());
    for (int i = 0; i < 5; ++i) {
        kept.add(3);
    }
    source->follow_sketch(kept);
    source->prepare_for_copy();

    PipelineCache copied(*source);
    auto assigned = make_cache(1, clock);
    *assigned = *source;
    for (PipelineCache* copy : {&copied, assigned.get()}) {
        EXPECT_FALSE(copy->follows_sketch());
        EXPECT_NE(&copy->sketch(), &kept);
        // Had the copy taken the source's own table, the five extra adds for key 3 would be
        // missing.
        EXPECT_TRUE(same_counters(copy->sketch(), kept));
        EXPECT_EQ(copy->sketch().estimate(3), kept.estimate(3));
        copy->get_item(3);
        EXPECT_EQ(copy->sketch().estimate(3), kept.estimate(3) + 1) << "adds to its own";
    }
    // The follower's own accesses left the kept sketch to its keeper.
    const uint32_t before = kept.estimate(5);
    source->get_item(5);
    EXPECT_EQ(kept.estimate(5), before);
    // Following again is allowed, and a follower assigned to (as a ghost is
    // at every rebuild) owns a table again and counts its own accesses.
    source->follow_sketch(kept);
    auto owner = make_cache(1, clock);
    fill(*owner, 100, 4);
    owner->prepare_for_copy();
    *source = *owner;
    EXPECT_FALSE(source->follows_sketch());
    EXPECT_TRUE(same_counters(source->sketch(), owner->sketch()));
    // One more than in the owner shows that the read was counted in the source's own table again,
    // and not in the owner's.
    source->get_item(100);
    EXPECT_EQ(source->sketch().estimate(100), owner->sketch().estimate(100) + 1);
}

using PipelineCacheDeathTest = PipelineCacheTest;

TEST_F(PipelineCacheDeathTest, ContractViolationsAbortWithTheCheckedExpression) {
    struct Case {
        const char* name;
        std::function<void(PipelineCache&)> violate;
        // The text of the failed check as the source spells it. Rewording a condition in the cache
        // therefore means changing it here too.
        const char* expression;
    };
    const std::vector<Case> cases = {
        {"get_item of an absent key", [](PipelineCache& c) { c.get_item(12345); }, "contains(key)"},
        {"erase of an absent key", [](PipelineCache& c) { c.erase(12345); }, "contains(key)"},
        {"insert of a stored key", [](PipelineCache& c) { c.insert_item(1, 1.0, 1); },
         "!contains(key)"},
        {"read_at a record that an erasure made stale",
         [](PipelineCache& c) {
             c.insert_item(2, 1.0, 1);
             // Copies the record, as a reference could follow the change that the erasure makes.
             const EntryPosition first = *c.locate(1);
             c.erase(1);  // key 2 takes its index
             c.read_at(first);
         },
         "the record is current"},
        {"evict_item with an empty queue", [](PipelineCache& c) { c.evict_item(); },
         "!m_eviction_queue.empty()"},
        {"move out of a block without quanta",
         [](PipelineCache& c) {
             // FIFO starts with two quanta, so the first two moves are legal and the third one
             // aborts.
             c.move_quantum(FIFO_BLOCK, ALRU_BLOCK);
             c.move_quantum(FIFO_BLOCK, ALRU_BLOCK);
             c.move_quantum(FIFO_BLOCK, ALRU_BLOCK);
         },
         "can_adapt(src_block, false) && can_adapt(dest_block, true)"},
        {"source index past the end", [](PipelineCache& c) { c.move_quantum(3, FIFO_BLOCK); },
         "src_block < NUM_BLOCKS && src_block != dest_block"},
        {"source equal to destination", [](PipelineCache& c) { c.move_quantum(1, 1); },
         "src_block < NUM_BLOCKS && src_block != dest_block"},
        {"self-assignment",
         [](PipelineCache& c) {
             // Assigning through a second name avoids the compiler warning that a plain c = c can
             // raise.
             PipelineCache& alias = c;
             c = alias;
         },
         "this != &other"},
        {"assignment between sizes",
         [this](PipelineCache& c) {
             // 64 entries against 256. Assignment requires equal capacities, which is why the
             // assignment tests build source and target alike.
             PipelineCache small(true, clock);
             c = small;
         },
         "m_cache_capacity == other.m_cache_capacity"},
        {"following a sketch of another size",
         [](PipelineCache& c) {
             const CountMinSketch other(0.5, 0.5);
             c.follow_sketch(other);
         },
         "counts.depth == m_sketch.depth && counts.max_width() == m_sketch.max_width()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineCache cache(false, clock);
        cache.insert_item(1, 1.0, 1);
        // The statement runs in a child process, so the abort and any change to the cache stay
        // there. The child's error output must match the pattern, which tells the intended check
        // from some other crash.
        EXPECT_DEATH(c.violate(cache), assertion_regex(c.expression));
    }
}

}  // namespace
}  // namespace corvane
