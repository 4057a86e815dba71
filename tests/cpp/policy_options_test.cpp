// The package's policy options: admission rules of the blocks, the
// operation counter and the noise test of the adaptation. With every option
// off the engine is the reference design, which the other suites pin down.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "blocks/approximate_lru_block.h"
#include "blocks/cost_aware_lfu_block.h"
#include "cache/engine_options.h"
#include "cache/pipeline_cache.h"
#include "module/corvane_cache.h"
#include "primitives/count_min_sketch.h"

namespace corvane {
namespace {

void add_times(CountMinSketch& sketch, uint64_t key, uint32_t times) {
    for (uint32_t i = 0; i < times; ++i) {
        sketch.add(key);
    }
}

// A full 4-entry cost-aware block whose lowest score is 2 (cost 2, counted
// once); the others score far higher. Every insert examines all four. Each
// case runs with a small sketch, whose columns the block keeps per slot, and
// with one too large for a core's cache, which it reads in one batch.
TEST(CostAwareLFUOptionsTest, AdmissionAgainstTheLowestScore) {
    struct Case {
        const char* what;
        bool refuse_ties;
        bool discount;
        double item_cost;
        uint32_t item_count;
        bool admitted;
    };
    const Case cases[] = {
        {"reference: a tie is taken in", false, false, 2, 1, true},
        {"reference: lower is refused", false, false, 1, 1, false},
        {"refuse_ties: a tie is refused", true, false, 2, 1, false},
        {"refuse_ties: higher is taken in", true, false, 3, 1, true},
        {"refuse_ties: counted once more is taken in", true, false, 2, 2, true},
        {"discount: counted once more only ties", true, true, 2, 2, false},
        {"discount: counted twice more is taken in", true, true, 2, 3, true},
        {"discount: a count of one stays one", false, true, 2, 1, true},
    };
    for (const bool large : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (large ? ", batched read" : ", kept columns"));
            CountMinSketch sketch = large ? CountMinSketch::growing(64, uint32_t{1} << 20, 7)
                                          : CountMinSketch(0.01, 0.99);
            ASSERT_EQ(sketch.exceeds_cpu_cache(), large);
            CostAwareLFUBlock block(64, 4, 1, sketch, c.refuse_ties, c.discount);
            const double costs[] = {50, 2, 60, 70};
            for (uint64_t i = 0; i < 4; ++i) {
                sketch.add(i + 1);
                ASSERT_EQ(block.insert_item(EntryData{i + 1, costs[i], 1, 0}).first, i);
            }
            add_times(sketch, 100, c.item_count);
            const auto [idx, departing] = block.insert_item(EntryData{100, c.item_cost, 1, 0});
            ASSERT_TRUE(departing.has_value());
            if (c.admitted) {
                EXPECT_EQ(idx, 1u);
                EXPECT_EQ(departing->key, 2u);
            } else {
                EXPECT_EQ(idx, NOT_STORED);
                EXPECT_EQ(departing->key, 100u);
                EXPECT_EQ(block.get_entry(1)->key, 2u) << "a refusal changed the block";
            }
        }
    }
}

// Wider sketches: every size gets a growing sketch of that many columns per
// entry held; one column per entry keeps the fixed 200 up to 256 entries.
TEST(SketchWidthOptionTest, ColumnsPerEntryHeld) {
    struct Case {
        uint32_t per_entry;
        uint64_t quantum;
        uint32_t widest;
    };
    const Case cases[] = {{1, 1, 200},   {1, 16, 200},  {2, 1, 32},    {4, 1, 64},
                          {4, 16, 1024}, {4, 64, 4096}, {2, 128, 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.per_entry << " per entry, " << 16 * c.quantum << " entries");
        ManualClock clock;
        PipelineCache cache = PipelineCache::with_quantum_size(
            c.quantum, clock, 0, PipelineOptions{.sketch_width_per_entry = c.per_entry});
        EXPECT_EQ(cache.sketch().max_width(), c.widest);
        EXPECT_EQ(PipelineCache::max_sketch_width_for(cache.capacity(), c.per_entry), c.widest);
        for (uint64_t key = 1; key <= cache.capacity(); ++key) {
            cache.insert_item(key, 1.0, 1);
            if (c.per_entry > 1 || cache.capacity() > 256) {
                ASSERT_GE(cache.sketch().width(),
                          std::min<uint64_t>(c.per_entry * cache.size(), c.widest));
            }
        }
        EXPECT_EQ(cache.sketch().width(), c.widest);
    }
}

// A full 4-entry approximate-LRU block whose least recent entry (key 2,
// last used at 10) has cost 3, counted once.
void fill_door_fixture(ALRUBlock& block, CountMinSketch& sketch) {
    const uint64_t times[] = {40, 10, 30, 20};
    for (uint64_t i = 0; i < 4; ++i) {
        sketch.add(i + 1);
        ASSERT_EQ(block.insert_item(EntryData{i + 1, 3.0, 1, times[i]}).first, i);
    }
}

// Offers newcomer to the fixture's block: admitted, it takes key 2's place;
// refused, it comes back and key 2 stays.
void expect_door_verdict(ALRUBlock& block, const EntryData& newcomer, bool admitted) {
    const auto [idx, departing] = block.insert_item(newcomer);
    ASSERT_TRUE(departing.has_value());
    if (admitted) {
        EXPECT_EQ(idx, 1u);
        EXPECT_EQ(departing->key, 2u);
    } else {
        EXPECT_EQ(idx, NOT_STORED);
        EXPECT_EQ(departing->key, newcomer.key);
        EXPECT_EQ(block.get_entry(1)->key, 2u);
    }
}

TEST(ApproximateLRUDoorTest, NewcomerMustOutscoreItsVictim) {
    struct Case {
        const char* what;
        bool door;
        double item_cost;
        uint32_t item_count;
        bool admitted;
    };
    const Case cases[] = {
        {"no door: the newest always enters", false, 0.5, 1, true},
        {"door: a lower score is refused", true, 2, 1, false},
        {"door: a tie is refused", true, 3, 1, false},
        {"door: a higher cost enters", true, 4, 1, true},
        {"door: a higher count enters", true, 2, 2, true},
    };
    // With the newcomer's count discounted by one (the victim, key 2, costs 3
    // and is counted once).
    const Case discounted[] = {
        {"discount: counted twice at cost 2 scores 2", true, 2, 2, false},
        {"discount: counted twice at cost 4 scores 4", true, 4, 2, true},
        {"discount: counted three times at cost 2 scores 4", true, 2, 3, true},
        {"discount: a count of one stays one", true, 4, 1, true},
    };
    for (const bool discount : {false, true}) {
        for (const Case& c : discount ? std::span<const Case>(discounted) : std::span(cases)) {
            SCOPED_TRACE(c.what);
            CountMinSketch sketch(0.01, 0.99);
            ALRUBlock block(64, 4, 1);
            if (c.door) {
                block.score_door_by(&sketch);
            }
            block.discount_newcomer_at_door(discount);
            fill_door_fixture(block, sketch);
            add_times(sketch, 100, c.item_count);
            expect_door_verdict(block, EntryData{100, c.item_cost, 1, 50}, c.admitted);
        }
    }
}

// The fixture above with the door open after `age` stamps: the victim, key 2,
// was last used at 10; the newcomer scores 2 against its 3, so only the age
// can let it in.
TEST(ApproximateLRUDoorTest, StaleVictimLetsTheNewcomerIn) {
    struct Case {
        const char* what;
        uint64_t age;
        uint64_t item_time;
        bool admitted;
    };
    const Case cases[] = {
        {"no age: the score decides", 0, 1000, false},
        {"40 stamps after a victim older than 39", 39, 50, true},
        {"40 stamps after a victim older than 40: not stale", 40, 50, false},
        {"39 stamps after a victim older than 39: not stale", 39, 49, false},
        {"a newcomer older than its victim never enters", 1, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountMinSketch sketch(0.01, 0.99);
        ALRUBlock block(64, 4, 1);
        block.score_door_by(&sketch);
        block.open_door_after(c.age);
        fill_door_fixture(block, sketch);
        sketch.add(100);
        expect_door_verdict(block, EntryData{100, 2.0, 1, c.item_time}, c.admitted);
    }
}

// The fixture with its victim, key 2 (last used at 10, cost 3), counted 10
// times; the newcomer costs 3 too and comes at 50, 40 stamps later.
TEST(ApproximateLRUDoorTest, StaleVictimScoresByACappedCount) {
    struct Case {
        const char* what;
        uint64_t stale_age;
        uint32_t stale_count;
        uint32_t item_count;
        bool admitted;
    };
    const Case cases[] = {
        {"no cap: 5 against 10 is refused", 0, 0, 5, false},
        {"stale after 39: 5 against a cap of 4 enters", 39, 4, 5, true},
        {"stale after 39: 4 only ties the cap", 39, 4, 4, false},
        {"stale after 40: not stale, 5 against 10", 40, 4, 5, false},
        {"a cap above the count changes nothing", 39, 12, 9, false},
        {"an age without a count caps nothing", 39, 0, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountMinSketch sketch(0.01, 0.99);
        ALRUBlock block(64, 4, 1);
        block.score_door_by(&sketch);
        block.cap_stale_victims(c.stale_age, c.stale_count);
        fill_door_fixture(block, sketch);
        add_times(sketch, 2, 9);
        add_times(sketch, 100, c.item_count);
        expect_door_verdict(block, EntryData{100, 3.0, 1, 50}, c.admitted);
    }
}

// A 16-entry pipeline (quantum 1: FIFO 2, recency 6, cost-aware 8 entries)
// replayed cache-aside, its clock ticking once per access.
class SmallReplay {
public:
    explicit SmallReplay(const PipelineOptions& options)
        : m_cache(PipelineCache::with_quantum_size(1, m_clock, 0, options)) {}

    PipelineCache& cache() noexcept { return m_cache; }
    // True on a hit; a miss inserts the key and evicts down to capacity.
    bool access(uint64_t key) {
        m_clock.advance();
        if (m_cache.find_item(key) != nullptr) {
            return true;
        }
        m_cache.insert_item(key, 1.0, 1);
        while (m_cache.should_evict()) {
            m_cache.evict_item();
        }
        return false;
    }
    // Keys 1 to 16, 50 times over: each counted many times.
    void hot_phase() {
        for (uint64_t round = 0; round < 50; ++round) {
            for (uint64_t key = 1; key <= 16; ++key) {
                access(key);
            }
        }
    }
    uint64_t hot_keys_left() const {
        uint64_t left = 0;
        for (uint64_t key = 1; key <= 16; ++key) {
            left += m_cache.contains(key) ? 1 : 0;
        }
        return left;
    }

private:
    ManualClock m_clock;  // before m_cache, which reads it
    PipelineCache m_cache;
};

// After a phase of hot keys counted many times, a phase of fresh keys: the
// door refuses them against the hot keys' counts, which outlive the hot
// phase, so the cache keeps 14 hot keys and the fresh ones pass through its
// FIFO alone. Opened by age, the door lets the fresh keys take the recency
// block from the stale hot keys; the cost-aware block keeps its 8 by their
// counts.
TEST(ApproximateLRUDoorTest, DoorAgeLetsARecencyPhaseIn) {
    const auto hot_keys_left = [](uint64_t door_age) {
        SmallReplay replay(PipelineOptions{.lru_door = true, .door_age = door_age});
        replay.hot_phase();
        for (uint64_t key = 1000; key < 1200; ++key) {
            replay.access(key);
        }
        replay.cache().validate_sizes();
        return replay.hot_keys_left();
    };
    EXPECT_EQ(hot_keys_left(0), 14u);
    EXPECT_EQ(hot_keys_left(64), 8u);
    // An age longer than the fresh phase opens nothing.
    EXPECT_EQ(hot_keys_left(1000), 14u);
}

// The hot phase of the test above, then a sliding window of fresh keys
// (each new key, then the five before it again), in the cache with its
// cost-aware block given to the recency block (FIFO 2, recency 14). The
// door refuses the fresh keys against the hot keys' counts, and with no block
// after the recency block a refused key leaves the cache: the FIFO's two
// entries alone cannot hold the window, and it never hits. Standing aside
// there, the door leaves a recency cache, and the window takes the recency
// block (all but the first key's five look-backs hit). With the cost-aware
// block in place the option changes nothing: it refuses the window too.
TEST(ApproximateLRUDoorTest, DoorStandsAsideWhenNothingFollows) {
    struct Case {
        const char* what;
        bool opens_when_last;
        uint64_t lfu_quanta;
        uint64_t hot_keys_left;
        uint64_t window_hits;
    };
    const Case cases[] = {
        {"no block after the door: refused keys leave", false, 0, 14, 0},
        {"standing aside: the window takes the recency block", true, 0, 0, 995},
        {"a cost-aware block after the door: it refuses", true, 8, 14, 0},
        {"a cost-aware block after the door, option off", false, 8, 14, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SmallReplay replay(
            PipelineOptions{.lru_door = true, .door_opens_when_last = c.opens_when_last});
        for (uint64_t q = 8; q > c.lfu_quanta; --q) {
            replay.cache().move_quantum(CA_LFU_BLOCK, ALRU_BLOCK);
        }
        replay.hot_phase();
        uint64_t hits = 0;
        for (uint64_t key = 1000; key < 1200; ++key) {
            replay.access(key);
            for (uint64_t back = 1; back <= 5; ++back) {
                hits += replay.access(key - back) ? 1 : 0;
            }
        }
        replay.cache().validate_sizes();
        EXPECT_EQ(replay.hot_keys_left(), c.hot_keys_left);
        EXPECT_EQ(hits, c.window_hits);
    }
}

// The controller sets every cache's door age from the main cache's
// capacity: the ghosts stamp with the main cache's operations, so a ghost's
// own capacity would call entries stale four times too early (and, capped,
// far earlier). Rebuilt ghosts keep it.
TEST(ApproximateLRUDoorTest, EveryCacheOfAControllerAgesByTheMainCapacity) {
    for (uint64_t size : {256u, 8192u}) {
        SCOPED_TRACE(size);
        EngineOptions options = EngineOptions::tuned();
        options.door_age_per_entry = 3;
        options.door_stale_age_per_entry = 2;
        options.adaptation_confidence = 0.0;
        ManualClock clock;
        CorvaneCache cache(size, clock, CorvaneCache::GhostSketches::shared, options);
        // (door age, stale age, stale count, standing aside when last,
        // discounting the newcomer) of a cache's door; the cost-aware
        // block's discount too; the rest before a hit counts.
        const auto door = [](const PipelineCache& c) {
            const auto& lru = static_cast<const ALRUBlock&>(c.block(ALRU_BLOCK));
            const auto& lfu = static_cast<const CostAwareLFUBlock&>(c.block(CA_LFU_BLOCK));
            return std::make_tuple(
                lru.door_age(), lru.stale_age(), lru.stale_count(), lru.door_opens_when_last(),
                lru.discounts_newcomer() && lfu.discounts_newcomer(), c.recount_after());
        };
        const auto expected = std::make_tuple(3 * size, 2 * size, options.pipeline.door_stale_count,
                                              options.pipeline.door_opens_when_last,
                                              options.pipeline.discount_newcomer, size / 4);
        const auto check = [&] {
            EXPECT_EQ(door(cache.main_cache()), expected);
            EXPECT_EQ(door(cache.baseline_ghost().wrapped()), expected);
            for (uint64_t i = 0; i < GhostCaches::NUM_GHOST_CACHES; ++i) {
                EXPECT_EQ(door(cache.ghost(i).wrapped()), expected) << "ghost " << i;
            }
        };
        check();
        std::mt19937_64 rng(size);
        for (uint64_t i = 0; i < 30 * size; ++i) {
            const uint64_t key = rng() % (i % 2 == 0 ? size / 4 : 8 * size);
            if (!cache.read(key)) {
                cache.write(key, 1.0, 1);
                while (cache.popitem()) {
                }
            }
        }
        EXPECT_GT(cache.adaptations(), 0u);
        check();
    }
    CorvaneCache reference(256);
    const auto& reference_lru =
        static_cast<const ALRUBlock&>(reference.main_cache().block(ALRU_BLOCK));
    EXPECT_EQ(reference_lru.door_age(), 0u);
    EXPECT_EQ(reference_lru.stale_age(), 0u);
    EXPECT_EQ(reference_lru.stale_count(), 0u);
    EXPECT_FALSE(reference_lru.door_opens_when_last());
    EXPECT_FALSE(reference_lru.discounts_newcomer());
    EXPECT_EQ(reference.main_cache().recount_after(), 0u);
}

// The door reads the sketch that ranks the cache: its own, a copy's own, or
// the one it follows. A door left reading another cache's sketch would rank
// by counts this cache never made (and read freed memory once that cache
// is gone, which the sanitizer builds catch).
TEST(ApproximateLRUDoorTest, CopiesAndFollowersScoreByTheirOwnCounts) {
    const PipelineOptions door{.lru_door = true};
    ManualClock clock;
    std::optional<PipelineCache> constructed;
    PipelineCache assigned = PipelineCache::with_quantum_size(1, clock, 0, door);
    PipelineCache follower = PipelineCache::with_quantum_size(1, clock, 0, door);
    std::optional<CountMinSketch> counts;
    {
        PipelineCache source = PipelineCache::with_quantum_size(1, clock, 0, door);
        for (uint64_t key = 1; key <= 64; ++key) {
            clock.advance();
            source.insert_item(key, 1.0, 1);
            while (source.should_evict()) {
                source.evict_item();
            }
        }
        source.prepare_for_copy();
        constructed.emplace(source);
        assigned = source;
        counts.emplace(source.sketch());
        follower.assign_following(source, *counts);
    }
    for (PipelineCache* cache : {&*constructed, &assigned, &follower}) {
        for (uint64_t key = 100; key < 400; ++key) {
            clock.advance();
            if (cache->find_item(key) == nullptr) {
                cache->insert_item(key, 1.0 + static_cast<double>(key % 7), 1);
                if (cache == &follower) {
                    counts->add(key);
                }
            }
            while (cache->should_evict()) {
                cache->evict_item();
            }
        }
        cache->validate_sizes();
        EXPECT_EQ(cache->size(), cache->capacity());
    }
}

TEST(OperationCounterTest, StampsCountReadsAndWritesNotMilliseconds) {
    ManualClock clock(1'000'000);
    EngineOptions options;
    options.count_operations = true;
    CorvaneCache cache(16, clock, CorvaneCache::GhostSketches::shared, options);
    cache.write(1, 1.0, 1);
    EXPECT_EQ(cache.operation_time(), 1u);
    EXPECT_EQ(cache.main_cache().get_item(1).last_access, 1u);
    clock.advance(500);  // the clock is not read
    ASSERT_TRUE(cache.read(1).has_value());
    EXPECT_EQ(cache.operation_time(), 2u);
    EXPECT_FALSE(cache.read(2).has_value());  // a miss is an operation too
    cache.write(2, 1.0, 1);
    EXPECT_EQ(cache.operation_time(), 4u);
    EXPECT_EQ(cache.main_cache().position_of(2).id, 2u);

    CorvaneCache by_clock(16, clock);
    by_clock.write(1, 1.0, 1);
    EXPECT_EQ(by_clock.operation_time(), 1'000'500u);
}

// A hit adds to the sketch only once the entry has gone unused for
// recount_after stamps, and every hit restamps it: reads a few stamps apart
// count once however long they go on. Both ways to read a hit (by key, and
// at a located record) follow the rule.
TEST(RecountOptionTest, AHitCountsOnlyAfterTheEntryRested) {
    struct Case {
        uint64_t recount_after;
        std::vector<uint64_t> gaps;  // stamps before each hit
        uint32_t count;              // the key's count after them; the insert counts one
    };
    const std::vector<Case> cases = {
        {0, {0, 1, 1}, 4},      // every hit counts
        {10, {1, 1, 1, 1}, 1},  // a burst
        {10, {9, 9, 9}, 1},     // never unused for 10
        {10, {10, 1, 10}, 3},  {10, {25, 0}, 2},
    };
    for (const Case& c : cases) {
        for (const bool located : {false, true}) {
            SCOPED_TRACE(testing::Message() << "recount_after " << c.recount_after << ", "
                                            << c.gaps.size() << " hits, located " << located);
            ManualClock clock(100);
            PipelineCache cache = PipelineCache::with_quantum_size(
                1, clock, 0, PipelineOptions{.recount_after = c.recount_after});
            cache.insert_item(7, 1.0, 1);
            for (const uint64_t gap : c.gaps) {
                clock.advance(gap);
                if (located) {
                    const std::optional<EntryPosition> record = cache.locate(7);
                    ASSERT_TRUE(record.has_value());
                    const uint32_t before = cache.sketch().estimate(7);
                    const bool counts = cache.counts_hit_at(*record);
                    cache.read_at(*record);
                    EXPECT_EQ(cache.sketch().estimate(7), before + (counts ? 1 : 0));
                } else {
                    ASSERT_NE(cache.find_item(7), nullptr);
                }
            }
            EXPECT_EQ(cache.sketch().estimate(7), c.count);
        }
    }
}

TEST(GhostDifferencesTest, SavingMustStandOutFromTheNoise) {
    using Missed = std::array<bool, GhostCaches::NUM_GHOST_CACHES>;
    struct Case {
        const char* what;
        // Accesses as (baseline missed, ghost 0 missed), repeated `times`.
        std::vector<std::pair<bool, bool>> pattern;
        int times;
        double confidence;
        bool significant;
    };
    // Mean saving 1/10 per access, sd 0.3: 1 standard error at 100 accesses
    // is 0.03, and 3.33 of them are 0.1.
    std::vector<std::pair<bool, bool>> one_saving_in_ten(10, {false, false});
    one_saving_in_ten[0] = {true, false};
    const Case cases[] = {
        {"no accesses", {}, 0, 1.0, false},
        {"always saves: no variance", {{true, false}}, 3, 5.0, true},
        {"never differs", {{true, true}, {false, false}}, 50, 0.1, false},
        {"costs more", {{false, true}, {true, true}}, 50, 0.0, false},
        {"saves 1 in 10, 100 accesses, 3 errors", one_saving_in_ten, 10, 3.0, true},
        {"the same, 4 errors", one_saving_in_ten, 10, 4.0, false},
        // Saves one access in two and loses on another: mean 0.
        {"gains and losses cancel", {{true, false}, {false, true}}, 100, 0.5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CorvaneCache::GhostDifferences d;
        for (int t = 0; t < c.times; ++t) {
            for (const auto& [baseline, ghost] : c.pattern) {
                Missed missed{};
                missed.fill(baseline);
                missed[0] = ghost;
                d.add(baseline, missed, 1.0);
            }
        }
        EXPECT_EQ(d.significant(0, c.confidence), c.significant);
        EXPECT_FALSE(d.significant(1, 0.0)) << "ghost 1 always did what the baseline did";
    }
}

// A 256-entry controller adapts every 2048 operations, early from 512 on.
TEST(EarlyAdaptationTest, NeedsAQuarterOfThePeriodAndAGhostThatCanMoveStandingOut) {
    using Missed = std::array<bool, GhostCaches::NUM_GHOST_CACHES>;
    struct Case {
        const char* what;
        double early_confidence;
        double confidence;
        // Ghost that saves on one access in `every` (the others always do
        // what the baseline does), over 200 accesses.
        uint64_t saving_ghost;
        int every;
        uint64_t operations;
        bool adapts;
    };
    // Ghosts 0 and 1 move a quantum out of the FIFO, which the fixture empties.
    const Case cases[] = {
        {"saves always, a quarter in", 3.0, 1.0, 3, 1, 512, true},
        {"saves always, one short of a quarter", 3.0, 1.0, 3, 1, 511, false},
        {"saves 1 in 25: 2.9 standard errors", 3.0, 1.0, 3, 25, 1000, false},
        {"saves 1 in 25, a lower bar", 2.0, 1.0, 3, 25, 1000, true},
        {"only a dummy ghost saves", 3.0, 1.0, 0, 1, 1000, false},
        {"early adaptation off", 0.0, 1.0, 3, 1, 1000, false},
        {"noise test off", 3.0, 0.0, 3, 1, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineOptions options = EngineOptions::tuned();
        options.early_adaptation_confidence = c.early_confidence;
        options.adaptation_confidence = c.confidence;
        ManualClock clock;
        CorvaneCache cache(256, clock, CorvaneCache::GhostSketches::shared, options);
        ASSERT_EQ(cache.adaptation_period(), 2048u);
        while (cache.main_cache().quanta_alloc()[FIFO_BLOCK] > 0) {
            cache.main_cache().move_quantum(FIFO_BLOCK, ALRU_BLOCK);
            cache.baseline_ghost().move_quantum(FIFO_BLOCK, ALRU_BLOCK);
        }
        cache.update_ghost_caches();
        ASSERT_TRUE(cache.ghost(0).is_dummy());
        ASSERT_FALSE(cache.ghost(3).is_dummy());
        CorvaneCache::GhostDifferences d;
        for (int i = 0; i < 200; ++i) {
            Missed missed{};
            missed.fill(true);
            missed[c.saving_ghost] = i % c.every != 0;
            d.add(true, missed, 1.0);
        }
        EXPECT_EQ(cache.adapts_early(d, c.operations), c.adapts);
    }
}

// Timeframes as the controller runs them: each ends when the counter of
// operations since the last adaptation drops to zero.
std::vector<uint64_t> timeframe_lengths(const EngineOptions& options, uint64_t size,
                                        uint64_t requests) {
    ManualClock clock;
    CorvaneCache cache(size, clock, CorvaneCache::GhostSketches::shared, options);
    std::vector<uint64_t> lengths;
    uint64_t last = 0;
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<uint64_t> hot(0, 3 * size / 4 - 1);
    for (uint64_t i = 0; i < requests; ++i) {
        // Half the requests for 3/4 x size hot keys, half for one-off keys:
        // the cost-aware block, which keeps the hot keys from the one-offs,
        // starts with half the capacity, and each quantum it gains saves
        // hits until it holds them all.
        const uint64_t key = i % 2 == 0 ? 1'000'000 + i : hot(rng);
        if (!cache.read(key)) {
            cache.write(key, 1.0, 1);
            while (cache.popitem()) {
            }
        }
        const uint64_t now = cache.timeframe_operations();
        if (now < last) {
            lengths.push_back(last + 1);
        }
        last = now;
    }
    return lengths;
}

// The rule alone, on the reference pipeline (no door).
TEST(EarlyAdaptationTest, ShortensTimeframesWhileAMoveKeepsSaving) {
    const uint64_t size = 256;
    const uint64_t period = CorvaneCache::ADAPTATION_PERIOD_PER_ENTRY * size;
    EngineOptions early_options;
    early_options.adapt_against_baseline = true;
    early_options.adaptation_confidence = 1.0;
    early_options.count_operations = true;
    early_options.early_adaptation_confidence = 3.0;
    EngineOptions late = early_options;
    late.early_adaptation_confidence = 0.0;
    const std::vector<uint64_t> at_the_end = timeframe_lengths(late, size, 200 * size);
    // Only a write adapts, so a period that ends on reads runs on to the
    // next write.
    ASSERT_FALSE(at_the_end.empty());
    for (const uint64_t length : at_the_end) {
        EXPECT_GE(length, period);
    }
    const std::vector<uint64_t> early = timeframe_lengths(early_options, size, 200 * size);
    uint64_t shortened = 0;
    for (const uint64_t length : early) {
        EXPECT_GE(length, period / CorvaneCache::EARLY_ADAPTATION_FROM_PERIOD_SHARE);
        shortened += length < period ? 1 : 0;
    }
    EXPECT_GT(shortened, 0u);
    EXPECT_GT(early.size(), at_the_end.size());
}

// A controller with every option on keeps its invariants under a random
// mix, including through adaptations that rebuild the ghosts (whose doors
// then follow the shared sketch).
TEST(TunedControllerTest, RandomTrafficKeepsEveryCacheConsistent) {
    for (uint64_t size : {16u, 256u, 4096u}) {
        SCOPED_TRACE(size);
        EngineOptions options = EngineOptions::tuned();
        options.adaptation_confidence = 0.5;
        ManualClock clock;
        CorvaneCache cache(size, clock, CorvaneCache::GhostSketches::shared, options);
        std::mt19937_64 rng(size);
        std::uniform_int_distribution<uint64_t> key_of(0, 4 * size);
        std::uniform_real_distribution<double> cost_of(0.5, 20.0);
        for (uint64_t i = 0; i < std::max<uint64_t>(40 * size, 20000); ++i) {
            const uint64_t key = key_of(rng) % (i % 3 == 0 ? size / 2 + 1 : 4 * size);
            if (!cache.read(key)) {
                cache.write(key, cost_of(rng), 1);
                while (cache.popitem()) {
                }
            }
            if (i % 97 == 0) {
                cache.erase(key_of(rng));
            }
        }
        if (size >= 256) {
            EXPECT_GT(cache.adaptations(), 0u);  // ghosts were rebuilt
        }
        cache.main_cache().validate_sizes();
        cache.baseline_ghost().wrapped().validate_sizes();
        EXPECT_EQ(cache.size(), cache.capacity());
        // The ghosts' shared sketch counts exactly what the baseline's own
        // does, hits it skips included.
        const CountMinSketch& baseline_counts = cache.baseline_ghost().wrapped().sketch();
        ASSERT_EQ(cache.ghost_sketch().width(), baseline_counts.width());
        for (uint64_t key = 0; key <= 4 * size; ++key) {
            ASSERT_EQ(cache.ghost_sketch().estimate(key), baseline_counts.estimate(key)) << key;
        }
    }
}

}  // namespace
}  // namespace corvane
