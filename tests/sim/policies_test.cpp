// Baseline policies on small hand-checked traces, each showing the behaviour
// that defines it, and a randomized invariant check over all of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim/policies/arc_policy.h"
#include "sim/policies/belady_policy.h"
#include "sim/policies/corvane_policy.h"
#include "sim/policies/gdsf_policy.h"
#include "sim/policies/lfu_policy.h"
#include "sim/policies/lru_policy.h"
#include "sim/policies/wtinylfu_policy.h"

namespace corvane::sim {
namespace {

constexpr uint64_t A = 0, B = 1, C = 2, D = 3, E = 4;
constexpr uint64_t KEY_SPACE = 4096;

// Hit (1) or miss (0) per request, with unit costs unless given.
std::vector<int> replay(Policy& policy, const std::vector<uint64_t>& keys, const std::vector<double>& costs = {}) {
    std::vector<int> hits;
    for (size_t i = 0; i < keys.size(); ++i) {
        hits.push_back(policy.access(keys[i], costs.empty() ? 1.0 : costs[i]) ? 1 : 0);
        policy.check_invariants();
    }
    return hits;
}

int count_hits(const std::vector<int>& hits) {
    int n = 0;
    for (const int h : hits) {
        n += h;
    }
    return n;
}

// A B C A D B A E B C with room for 3.
const std::vector<uint64_t> TEN = {A, B, C, A, D, B, A, E, B, C};

TEST(LruPolicy, TenRequestTraceByHand) {
    // [front..back] after each request:
    //  A miss [A]; B miss [B A]; C miss [C B A]; A hit [A C B];
    //  D miss, evicts B [D A C]; B miss, evicts C [B D A]; A hit [A B D];
    //  E miss, evicts D [E A B]; B hit [B E A]; C miss, evicts A [C B E].
    LruPolicy lru(3, KEY_SPACE);
    EXPECT_EQ(replay(lru, TEN), (std::vector<int>{0, 0, 0, 1, 0, 0, 1, 0, 1, 0}));
    EXPECT_EQ(lru.keys(), (std::vector<uint32_t>{C, B, E}));
}

TEST(BeladyPolicy, TenRequestTraceByHand) {
    // Next uses: A0->3, B1->5, C2->9, A3->6, D4->never, B5->8, A6->never,
    // E7->never, B8->never, C9->never.
    //  A, B, C miss and fill the cache; A hit.
    //  D miss: D is never used again, later than every stored key: bypassed.
    //  B hit; A hit; E miss, never used again: bypassed; B hit; C hit.
    // 5 hits; without bypass D would have pushed out C (next use 9, the
    // furthest) and C would miss: 4.
    BeladyPolicy belady(3, KEY_SPACE, TEN);
    EXPECT_EQ(replay(belady, TEN), (std::vector<int>{0, 0, 0, 1, 0, 1, 1, 0, 1, 1}));
}

TEST(BeladyPolicy, NextUsesPointAtTheFollowingRequestOfTheKey) {
    const uint64_t N = BeladyPolicy::NEVER;
    EXPECT_EQ(BeladyPolicy::next_uses(TEN, 5), (std::vector<uint64_t>{3, 5, 9, 6, N, 8, N, N, N, N}));
}

TEST(BeladyPolicy, EvictsTheKeyUsedFurthestAhead) {
    // Room for 2: A B C A B. At C (next use never) both A and B are needed
    // sooner, so C is bypassed and A, B hit.
    const std::vector<uint64_t> keys = {A, B, C, A, B};
    BeladyPolicy belady(2, KEY_SPACE, keys);
    EXPECT_EQ(replay(belady, keys), (std::vector<int>{0, 0, 0, 1, 1}));
    // A B C B C A: at C, A (next at 5) is furthest, so A goes and B, C hit.
    const std::vector<uint64_t> keys2 = {A, B, C, B, C, A};
    BeladyPolicy belady2(2, KEY_SPACE, keys2);
    EXPECT_EQ(replay(belady2, keys2), (std::vector<int>{0, 0, 0, 1, 1, 0}));
}

TEST(FifoPolicy, HitDoesNotProtectTheOldestKey) {
    // Room for 2: A B A C A. FIFO evicts A at C although A was just hit;
    // LRU evicts B instead and hits A again.
    const std::vector<uint64_t> keys = {A, B, A, C, A};
    FifoPolicy fifo(2, KEY_SPACE);
    LruPolicy lru(2, KEY_SPACE);
    EXPECT_EQ(replay(fifo, keys), (std::vector<int>{0, 0, 1, 0, 0}));
    EXPECT_EQ(replay(lru, keys), (std::vector<int>{0, 0, 1, 0, 1}));
    EXPECT_EQ(fifo.keys(), (std::vector<uint32_t>{A, C}));
}

TEST(LfuPolicy, KeepsTheFrequentKeyThroughNewcomers) {
    // Room for 2: A three times, then B C D E, then A. The newcomers (count
    // 1) evict each other; LRU loses A at C.
    const std::vector<uint64_t> keys = {A, A, A, B, C, D, E, A};
    LfuPolicy lfu(2, KEY_SPACE);
    LruPolicy lru(2, KEY_SPACE);
    EXPECT_EQ(count_hits(replay(lfu, keys)), 3);
    EXPECT_EQ(count_hits(replay(lru, keys)), 2);
    EXPECT_EQ(lfu.count(A), 4u);
}

TEST(LfuPolicy, BreaksCountTiesByRecency) {
    // Room for 3: A B C C A D. At D the counts are A 2, B 1, C 2: B goes.
    LfuPolicy lfu(3, KEY_SPACE);
    EXPECT_EQ(replay(lfu, {A, B, C, C, A, D}), (std::vector<int>{0, 0, 0, 1, 1, 0}));
    EXPECT_EQ(lfu.count(B), 0u);
    // D again: A, C and D all have count 2, last touched at requests 5, 4
    // and 7. E evicts the least recent of them, C.
    EXPECT_TRUE(lfu.access(D, 1.0));
    EXPECT_FALSE(lfu.access(E, 1.0));
    lfu.check_invariants();
    EXPECT_EQ(lfu.count(C), 0u);
    EXPECT_EQ(lfu.count(A), 2u);
    EXPECT_EQ(lfu.count(D), 2u);
    EXPECT_EQ(lfu.count(E), 1u);
}

TEST(ArcPolicy, KeepsAFrequentKeyThroughAScanThatFlushesLru) {
    // Room for 4: A twice (A moves to T2), then 8 one-time keys, then A.
    // The scan only cycles T1; LRU has lost A after 4 of them.
    std::vector<uint64_t> keys = {A, A};
    for (uint64_t k = 100; k < 108; ++k) {
        keys.push_back(k);
    }
    keys.push_back(A);
    ArcPolicy arc(4, KEY_SPACE);
    LruPolicy lru(4, KEY_SPACE);
    EXPECT_EQ(replay(arc, keys).back(), 1);
    EXPECT_EQ(replay(lru, keys).back(), 0);
    EXPECT_TRUE(arc.in_t2(A));
}

TEST(ArcPolicy, GhostHitsMoveTheRecencyTarget) {
    // Room for 2: A A puts A in T2; B enters T1; C makes room by moving B,
    // T1's back (|T1| = 1 > p = 0), to the ghost list B1.
    ArcPolicy arc(2, KEY_SPACE);
    EXPECT_EQ(replay(arc, {A, A, B, C}), (std::vector<int>{0, 1, 0, 0}));
    EXPECT_EQ(arc.target_t1(), 0.0);
    // B again: a ghost hit in B1 raises p to 1; with |T1| = 1 not above p,
    // room comes from T2 (A goes to B2), and B returns into T2.
    EXPECT_FALSE(arc.access(B, 1.0));
    arc.check_invariants();
    EXPECT_EQ(arc.target_t1(), 1.0);
    EXPECT_TRUE(arc.in_t2(B));
    // A again: a ghost hit in B2 lowers p back to 0.
    EXPECT_FALSE(arc.access(A, 1.0));
    arc.check_invariants();
    EXPECT_EQ(arc.target_t1(), 0.0);
    EXPECT_TRUE(arc.in_t2(A));
}

TEST(GdsfPolicy, KeepsAnExpensiveKeyOverCheapNewcomers) {
    // Room for 2: X (cost 100), then cheap one-time keys (cost 1), then X.
    // LRU loses X at the second newcomer; GDSF evicts the cheap keys.
    const uint64_t X = 7;
    std::vector<uint64_t> keys = {X};
    std::vector<double> costs = {100.0};
    for (uint64_t k = 100; k < 120; ++k) {
        keys.push_back(k);
        costs.push_back(1.0);
    }
    keys.push_back(X);
    costs.push_back(100.0);
    GdsfPolicy gdsf(2, KEY_SPACE);
    LruPolicy lru(2, KEY_SPACE);
    EXPECT_EQ(replay(gdsf, keys, costs).back(), 1);
    EXPECT_EQ(replay(lru, keys, costs).back(), 0);
}

TEST(GdsfPolicy, InflationAgesOutAnExpensiveKeyThatIsNoLongerUsed) {
    // Same as above with 150 newcomers: each eviction raises L to the
    // victim's priority (L + 1), so after about 100 of them X (priority 100)
    // is the lowest and goes.
    const uint64_t X = 7;
    GdsfPolicy gdsf(2, KEY_SPACE);
    EXPECT_FALSE(gdsf.access(X, 100.0));
    for (uint64_t k = 100; k < 250; ++k) {
        EXPECT_FALSE(gdsf.access(k, 1.0));
    }
    gdsf.check_invariants();
    EXPECT_GT(gdsf.inflation(), 100.0);
    EXPECT_FALSE(gdsf.access(X, 100.0));
}

TEST(GdsfPolicy, PriorityIsInflationPlusFrequencyTimesCost) {
    EXPECT_EQ(GdsfPolicy::priority_of(10.0, 3, 2.5), 17.5);
}

TEST(WTinyLfuPolicy, SizesWindowAndProtectedSegment) {
    const WTinyLfuPolicy small(16, KEY_SPACE);
    EXPECT_EQ(small.window_capacity(), 1u);
    EXPECT_EQ(small.protected_capacity(), 12u);  // 80% of 15
    const WTinyLfuPolicy large(1000, KEY_SPACE);
    EXPECT_EQ(large.window_capacity(), 10u);
    EXPECT_EQ(large.protected_capacity(), 792u);  // 80% of 990
}

TEST(WTinyLfuPolicy, RefusesOneTimeKeysThatWouldDisplacePopularOnes) {
    // Room for 100: 99 popular keys requested 8 times each fill the main
    // area, then 1000 one-time keys pass through the window. Their sketch
    // counts stay below the popular keys', so almost none is admitted (a
    // collision can lift one); LRU keeps none of the popular keys.
    std::vector<uint64_t> keys;
    for (int round = 0; round < 8; ++round) {
        for (uint64_t k = 0; k < 99; ++k) {
            keys.push_back(k);
        }
    }
    for (uint64_t k = 1000; k < 2000; ++k) {
        keys.push_back(k);
    }
    WTinyLfuPolicy tiny(100, KEY_SPACE);
    LruPolicy lru(100, KEY_SPACE);
    replay(tiny, keys);
    replay(lru, keys);
    int kept = 0;
    for (uint64_t k = 0; k < 99; ++k) {
        kept += tiny.contains(k);
    }
    EXPECT_GE(kept, 95);
    const std::vector<uint32_t> lru_keys = lru.keys();
    EXPECT_EQ(std::count_if(lru_keys.begin(), lru_keys.end(), [](uint32_t k) { return k < 99; }), 0);
}

TEST(WTinyLfuPolicy, SketchHalvesAfterTenTimesTheCapacity) {
    FrequencySketch sketch(16);
    ASSERT_EQ(sketch.width(), 64u);
    for (int i = 0; i < 20; ++i) {
        sketch.increment(42);
    }
    EXPECT_EQ(sketch.frequency(42), FrequencySketch::MAX_COUNT);  // saturated
    for (uint64_t k = 0; k < 139; ++k) {
        sketch.increment(1000 + k);
    }
    EXPECT_EQ(sketch.resets(), 0u);
    sketch.increment(5000);  // the 160th addition
    EXPECT_EQ(sketch.resets(), 1u);
    EXPECT_EQ(sketch.frequency(42), 7u);
}

TEST(CorvanePolicy, RoundsCapacityAndRecordsTheAllocation) {
    CorvanePolicy corvane(10, 50);
    EXPECT_EQ(corvane.capacity(), 16u);
    EXPECT_FALSE(corvane.access(A, 1.0));
    EXPECT_TRUE(corvane.access(A, 1.0));
    for (uint64_t i = 0; i < 118; ++i) {
        corvane.access(100 + i, 1.0);
        corvane.check_invariants();
    }
    EXPECT_EQ(corvane.size(), 16u);
    corvane.finish();
    const auto& timeline = corvane.timeline();
    ASSERT_EQ(timeline.size(), 4u);  // at 0, 50, 100 and the final 120
    EXPECT_EQ(timeline[0].request, 0u);
    EXPECT_EQ(timeline[0].quanta, (std::array<uint64_t, NUM_BLOCKS>{2, 6, 8}));
    EXPECT_EQ(timeline[1].request, 50u);
    EXPECT_EQ(timeline[3].request, 120u);
    for (const auto& sample : timeline) {
        EXPECT_EQ(sample.quanta[0] + sample.quanta[1] + sample.quanta[2], NUM_QUANTA);
    }
}

// Every policy on random traces: invariants after every request, never more
// keys than the capacity, never more hits than Belady's MIN.
struct RandomCase {
    const char* name;
    std::unique_ptr<Policy> (*make)(uint64_t capacity, uint64_t key_space);
};

const RandomCase RANDOM_CASES[] = {
    {"LRU", [](uint64_t c, uint64_t s) -> std::unique_ptr<Policy> { return std::make_unique<LruPolicy>(c, s); }},
    {"FIFO", [](uint64_t c, uint64_t s) -> std::unique_ptr<Policy> { return std::make_unique<FifoPolicy>(c, s); }},
    {"LFU", [](uint64_t c, uint64_t s) -> std::unique_ptr<Policy> { return std::make_unique<LfuPolicy>(c, s); }},
    {"ARC", [](uint64_t c, uint64_t s) -> std::unique_ptr<Policy> { return std::make_unique<ArcPolicy>(c, s); }},
    {"WTinyLFU",
     [](uint64_t c, uint64_t s) -> std::unique_ptr<Policy> { return std::make_unique<WTinyLfuPolicy>(c, s); }},
    {"GDSF", [](uint64_t c, uint64_t s) -> std::unique_ptr<Policy> { return std::make_unique<GdsfPolicy>(c, s); }},
    {"Corvane",
     [](uint64_t c, uint64_t) -> std::unique_ptr<Policy> { return std::make_unique<CorvanePolicy>(c, 0); }},
};

class RandomTrace : public testing::TestWithParam<RandomCase> {};

TEST_P(RandomTrace, KeepsInvariantsAndNeverBeatsBelady) {
    std::mt19937_64 rng(7);
    for (const uint64_t capacity : {1u, 3u, 16u, 48u}) {
        const uint64_t key_space = 4 * capacity + 5;
        std::vector<uint64_t> keys(3000);
        for (uint64_t& k : keys) {
            // Skewed: squaring a uniform draw favours low keys.
            const uint64_t u = rng() % key_space;
            k = u * u / key_space;
        }
        const std::unique_ptr<Policy> policy = GetParam().make(capacity, key_space);
        BeladyPolicy belady(policy->capacity(), key_space, keys);
        uint64_t hits = 0;
        uint64_t belady_hits = 0;
        for (const uint64_t k : keys) {
            hits += policy->access(k, 1.0);
            belady_hits += belady.access(k, 1.0);
            policy->check_invariants();
            ASSERT_LE(policy->size(), policy->capacity());
        }
        belady.check_invariants();
        EXPECT_LE(hits, belady_hits) << "capacity " << capacity;
        EXPECT_GT(hits, 0u) << "capacity " << capacity;
    }
}

INSTANTIATE_TEST_SUITE_P(AllOnline, RandomTrace, testing::ValuesIn(RANDOM_CASES),
                         [](const testing::TestParamInfo<RandomCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace corvane::sim
