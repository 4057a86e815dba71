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
#include "sim/trace.h"
#include "sim/workloads.h"

namespace corvane::sim {
namespace {

constexpr uint64_t A = 0, B = 1, C = 2, D = 3, E = 4;
constexpr uint64_t KEY_SPACE = 4096;

// Hit (1) or miss (0) per request, with unit costs unless given.
std::vector<int> replay(Policy& policy, const std::vector<uint64_t>& keys,
                        const std::vector<double>& costs = {}) {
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
    EXPECT_EQ(BeladyPolicy::next_uses(TEN, 5),
              (std::vector<uint64_t>{3, 5, 9, 6, N, 8, N, N, N, N}));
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
    EXPECT_EQ(std::count_if(lru_keys.begin(), lru_keys.end(), [](uint32_t k) { return k < 99; }),
              0);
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

using WindowMode = WTinyLfuPolicy::WindowMode;

TEST(WTinyLfuPolicy, GrowingTheWindowTakesMainEntriesAndShrinkingAdmitsWindowEntries) {
    // Room for 32, a period of 57 requests: window 1, main 31, protected 24.
    // Keys 0..31 fill it (window [31], probation [30..0]); hits on 1..25
    // promote them, and the 25th demotes 1: protected [25..2], probation
    // [1 30 29 28 27 26 0].
    WTinyLfuPolicy hc(32, KEY_SPACE, WindowMode::HILL_CLIMBING, 57);
    std::vector<uint64_t> keys;
    for (uint64_t k = 0; k < 32; ++k) {
        keys.push_back(k);
    }
    for (uint64_t k = 1; k <= 25; ++k) {
        keys.push_back(k);
    }
    EXPECT_EQ(count_hits(replay(hc, keys)), 25);
    // The first period grows the window by 2 (6.25% of 32): probation's two
    // back entries, 0 then 26, go to the window's back with 0 last; protected
    // (24) is over 80% of the new main area (29) and demotes 2.
    EXPECT_EQ(hc.window_capacity(), 3u);
    EXPECT_EQ(hc.main_capacity(), 29u);
    EXPECT_EQ(hc.protected_capacity(), 23u);
    EXPECT_EQ(hc.window_keys(), (std::vector<uint32_t>{31, 26, 0}));
    EXPECT_EQ(hc.probation_keys(), (std::vector<uint32_t>{2, 1, 30, 29, 28, 27}));
    EXPECT_EQ(hc.protected_keys().size(), 23u);
    EXPECT_EQ(hc.protected_keys().back(), 3u);
    // A period of one-time keys: no hits, so the window shrinks by 2 again;
    // its two back entries enter the now larger main area.
    keys.clear();
    for (uint64_t k = 100; k < 157; ++k) {
        keys.push_back(k);
    }
    EXPECT_EQ(count_hits(replay(hc, keys)), 0);
    EXPECT_EQ(hc.window_capacity(), 1u);
    EXPECT_EQ(hc.protected_capacity(), 24u);
    EXPECT_EQ(hc.window_keys(), (std::vector<uint32_t>{156}));
    const std::vector<uint32_t> probation = hc.probation_keys();
    ASSERT_GE(probation.size(), 2u);
    EXPECT_EQ(probation[0], 155u);
    EXPECT_EQ(probation[1], 154u);
    EXPECT_EQ(hc.size(), 32u);
}

// A period of 40 requests in which one popular key (stored from its first
// request on) is requested `hits` times and one-time keys fill the rest, so
// the period's hit ratio is hits / 40 exactly.
std::vector<uint64_t> period_with_hits(int hits, uint64_t& fresh) {
    std::vector<uint64_t> keys;
    for (int i = 0; i < 40; ++i) {
        keys.push_back(i < hits ? 0 : fresh++);
    }
    return keys;
}

TEST(WTinyLfuPolicy, HillClimberReversesOnALowerHitRatioAndRestartsItsStepOnALargeChange) {
    // Room for 200: window 2, largest window 160, first step 12.5 entries.
    struct Period {
        int hits;         // of 40
        uint64_t window;  // after the period
        double step;      // for the next period
    };
    const Period periods[] = {
        {20, 15, 12.25},      // first period: grow by 13 (12.5 rounded)
        {21, 27, 12.005},     // higher: keep growing, by 12
        {20, 15, 11.7649},    // lower by 2.5 points: reverse, shrink by 12
        {19, 27, 11.529602},  // lower again: reverse, grow by 12
        {12, 14, 12.25},      // 17.5 points lower: reverse, restart, shrink by 13
        {30, 1, 12.25},       // 45 points higher: keep shrinking, restart, 13
        {30, 1, 12.005},      // equal: keep shrinking, but the window is at 1
    };
    WTinyLfuPolicy hc(200, KEY_SPACE, WindowMode::HILL_CLIMBING, 40);
    EXPECT_EQ(hc.window_capacity(), 2u);
    EXPECT_EQ(hc.step(), 12.5);
    uint64_t fresh = 1;
    // Key 0's first request is a miss: one more in the first period.
    std::vector<uint64_t> first = period_with_hits(periods[0].hits + 1, fresh);
    int n = 0;
    for (const Period& p : periods) {
        SCOPED_TRACE("period " + std::to_string(n));
        const std::vector<uint64_t> keys = n == 0 ? first : period_with_hits(p.hits, fresh);
        EXPECT_EQ(count_hits(replay(hc, keys)), p.hits);
        EXPECT_EQ(hc.window_capacity(), p.window);
        EXPECT_EQ(hc.main_capacity(), 200 - p.window);
        EXPECT_NEAR(hc.step(), p.step, 1e-9);
        ++n;
    }
}

TEST(WTinyLfuPolicy, HillClimberStopsAtTheLargestWindow) {
    // A hit ratio that rises every period keeps the window growing until it
    // reaches 80% of the capacity, where it stays.
    WTinyLfuPolicy hc(200, KEY_SPACE, WindowMode::HILL_CLIMBING, 40);
    uint64_t fresh = 1;
    replay(hc, period_with_hits(16, fresh));
    for (int hits = 15; hits < 35; ++hits) {
        replay(hc, period_with_hits(hits, fresh));
    }
    EXPECT_EQ(hc.window_capacity(), 160u);
    EXPECT_EQ(hc.main_capacity(), 40u);
    EXPECT_EQ(hc.protected_capacity(), 32u);
}

TEST(WTinyLfuPolicy, HillClimberWithoutACompletedPeriodIsTheFixedWindow) {
    const Trace trace = zipf_workload(0.8, 20000, 200000, 3);
    const DenseKeys keys = renumber(trace.keys);
    WTinyLfuPolicy fixed(500, keys.distinct);
    WTinyLfuPolicy hc(500, keys.distinct, WindowMode::HILL_CLIMBING, keys.ids.size() + 1);
    std::vector<uint8_t> fixed_hits, hc_hits;
    for (const uint64_t k : keys.ids) {
        fixed_hits.push_back(fixed.access(k, 1.0));
        hc_hits.push_back(hc.access(k, 1.0));
    }
    EXPECT_EQ(hc_hits, fixed_hits);
    EXPECT_EQ(hc.window_capacity(), fixed.window_capacity());
    EXPECT_GT(std::count(hc_hits.begin(), hc_hits.end(), 1), 0);
}

// A stream without loops where recency is all that matters: each request is a
// new key (30%) or repeats the key requested 1 to capacity requests ago.
// Keys are requested only a few times, so the sketch cannot tell the keys the
// main area holds from the newcomers the window pushes out, and a 1% window
// refuses keys that LRU would hit soon.
DenseKeys recency_stream(uint64_t capacity, uint64_t requests, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> keys;
    uint64_t next = 0;
    for (uint64_t i = 0; i < requests; ++i) {
        const uint64_t back = 1 + rng() % capacity;
        keys.push_back(rng() % 10 < 3 || back > i ? next++ : keys[i - back]);
    }
    return renumber(keys);
}

// The window's mean over the second half of a run, sampled once a period,
// as a share of the capacity: a recency stream pulls it towards the largest
// window; on Zipf a wide window loses hits, but the period's hit ratio moves
// by about as much from sampling noise (0.5 points at 1,000 entries) as from
// one step, so the climber wanders below half the capacity rather than
// settling at the smallest window.
struct AdaptCase {
    const char* name;
    DenseKeys (*make)();
    double min_window_share;
    double max_window_share;
};

constexpr uint64_t ADAPT_CAPACITY = 1000;

const AdaptCase ADAPT_CASES[] = {
    {"RecencyStream", [] { return recency_stream(ADAPT_CAPACITY, 400000, 5); }, 0.5, 0.8},
    {"Zipf", [] { return renumber(zipf_workload(0.9, 100000, 400000, 5).keys); }, 0.0, 0.5},
};

class HillClimberAdapts : public testing::TestWithParam<AdaptCase> {};

TEST_P(HillClimberAdapts, WindowFollowsTheWorkload) {
    const AdaptCase& c = GetParam();
    const DenseKeys keys = c.make();
    WTinyLfuPolicy fixed(ADAPT_CAPACITY, keys.distinct);
    WTinyLfuPolicy hc(ADAPT_CAPACITY, keys.distinct, WindowMode::HILL_CLIMBING);
    LruPolicy lru(ADAPT_CAPACITY, keys.distinct);
    uint64_t fixed_hits = 0, hc_hits = 0, lru_hits = 0;
    double window_sum = 0.0;
    uint64_t samples = 0;
    for (uint64_t i = 0; i < keys.ids.size(); ++i) {
        fixed_hits += fixed.access(keys.ids[i], 1.0);
        hc_hits += hc.access(keys.ids[i], 1.0);
        lru_hits += lru.access(keys.ids[i], 1.0);
        if (i >= keys.ids.size() / 2 && i % (WTinyLfuPolicy::PERIOD_FACTOR * ADAPT_CAPACITY) == 0) {
            window_sum += static_cast<double>(hc.window_capacity());
            ++samples;
        }
        ASSERT_LE(hc.size(), ADAPT_CAPACITY);
    }
    hc.check_invariants();
    const double window_share = window_sum / static_cast<double>(samples) / ADAPT_CAPACITY;
    EXPECT_GE(window_share, c.min_window_share);
    EXPECT_LE(window_share, c.max_window_share);
    const bool recency = lru_hits > fixed_hits;
    EXPECT_EQ(recency, c.min_window_share > 0.0)
        << "LRU " << lru_hits << ", fixed window " << fixed_hits;
    if (recency) {
        // Where the fixed window loses to LRU, the climber wins most of it back.
        EXPECT_GT(hc_hits, fixed_hits + (lru_hits - fixed_hits) / 2) << "LRU " << lru_hits;
    } else {
        EXPECT_GT(hc_hits, lru_hits);
    }
}

INSTANTIATE_TEST_SUITE_P(Workloads, HillClimberAdapts, testing::ValuesIn(ADAPT_CASES),
                         [](const testing::TestParamInfo<AdaptCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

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
    {"LRU",
     [](uint64_t c, uint64_t s) -> std::unique_ptr<Policy> {
         return std::make_unique<LruPolicy>(c, s);
     }},
    {"FIFO",
     [](uint64_t c, uint64_t s) -> std::unique_ptr<Policy> {
         return std::make_unique<FifoPolicy>(c, s);
     }},
    {"LFU",
     [](uint64_t c, uint64_t s) -> std::unique_ptr<Policy> {
         return std::make_unique<LfuPolicy>(c, s);
     }},
    {"ARC",
     [](uint64_t c, uint64_t s) -> std::unique_ptr<Policy> {
         return std::make_unique<ArcPolicy>(c, s);
     }},
    {"WTinyLFU",
     [](uint64_t c, uint64_t s) -> std::unique_ptr<Policy> {
         return std::make_unique<WTinyLfuPolicy>(c, s);
     }},
    // A period of 2 x capacity requests, so the window moves often.
    {"WTinyLFU_HC",
     [](uint64_t c, uint64_t s) -> std::unique_ptr<Policy> {
         return std::make_unique<WTinyLfuPolicy>(c, s, WTinyLfuPolicy::WindowMode::HILL_CLIMBING,
                                                 2 * c);
     }},
    {"GDSF",
     [](uint64_t c, uint64_t s) -> std::unique_ptr<Policy> {
         return std::make_unique<GdsfPolicy>(c, s);
     }},
    {"Corvane",
     [](uint64_t c, uint64_t) -> std::unique_ptr<Policy> {
         return std::make_unique<CorvanePolicy>(c, 0);
     }},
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
                         [](const testing::TestParamInfo<RandomCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace corvane::sim
