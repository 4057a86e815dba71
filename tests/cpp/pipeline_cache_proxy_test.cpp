// PipelineCacheProxy: forwarding in normal mode, the neutral answers of dummy
// mode, and that dummy mode never touches the wrapped cache.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "cache/pipeline_cache.h"
#include "cache/pipeline_cache_proxy.h"
#include "cache/time_source.h"
#include "cache_test_support.h"

namespace corvane {
namespace {

using testing_support::key_set;
using testing_support::locates_own_entry;
using testing_support::peek;

// A timeframe without requests has no average cost, and the cache reports this number instead. A
// dummy proxy gives the same answer, so a finite cost proves that the reading came from real
// statistics.
constexpr double MAX_DOUBLE = std::numeric_limits<double>::max();

// EXPECT rather than ASSERT lets one run report all wrong fields together. Key 0 alone would prove
// little, but last_access does: the fixture clock starts at 5'000, so an entry written under it
// cannot carry time 0.
void expect_all_zero(const EntryData& e) {
    EXPECT_EQ(e.key, 0u);
    EXPECT_EQ(e.cost, 0.0);
    EXPECT_EQ(e.value, 0u);
    EXPECT_EQ(e.last_access, 0u);
}

// Everything observable about a wrapped cache, read without side effects.
struct WrappedState {
    // Keyed by cache key, so two snapshots compare equal whatever order keys() lists the entries
    // in. Positions inside the blocks are not part of the snapshot.
    std::map<uint64_t, std::tuple<double, uint64_t, uint64_t>> entries;
    uint64_t queued;
    std::array<uint64_t, NUM_BLOCKS> alloc;
    uint64_t requests;
    double total_cost;
    uint64_t sketch_updates;
    // One estimate per probe key, in probe order. Two snapshots are comparable only when both were
    // taken with the same probe list, which state() guarantees by fixing it.
    std::vector<uint32_t> estimates;

    static WrappedState of(const PipelineCache& cache, const std::vector<uint64_t>& probe_keys) {
        WrappedState s{};
        for (const uint64_t k : cache.keys()) {
            // peek leaves time, sketch and statistics alone, whereas get_item would alter the very
            // numbers being recorded. The pointer is used unchecked because k was just listed by
            // the same cache.
            const EntryData* e = peek(cache, k);
            s.entries[k] = {e->cost, e->value, e->last_access};
        }
        s.queued = cache.eviction_queue_size();
        s.alloc = cache.quanta_alloc();
        s.requests = cache.timeframe_stats().num_of_requests;
        s.total_cost = cache.timeframe_stats().total_cost;
        s.sketch_updates = cache.sketch_updates();
        for (const uint64_t k : probe_keys) {
            s.estimates.push_back(cache.sketch().estimate(k));
        }
        return s;
    }

    // Compares member by member, the doubles exactly. That works because an untouched total is the
    // same bit pattern, not a recomputed sum.
    bool operator==(const WrappedState&) const = default;
};

class PipelineCacheProxyTest : public ::testing::Test {
protected:
    // Lies outside all key ranges these tests insert (1 to 70, 500 to 599, 1000 to 1009), so it
    // must stay absent.
    static constexpr uint64_t ABSENT = 999'999;
    // Also the last key populate inserts, hence the newest and still stored although older keys
    // have been pushed out.
    static constexpr uint64_t STORED = 70;

    // 70 keys into 64 places: the wrapped cache is full with 6 entries queued.
    void populate(PipelineCacheProxy& proxy) {
        // Costs and values vary with the key: key 70 gets cost 35.0 and value 1. The clock moves
        // before each insert, so the insertion times differ too.
        for (uint64_t k = 1; k <= STORED; ++k) {
            clock.advance();
            proxy.insert_item(k, 0.5 * static_cast<double>(k), k % 5 + 1);
        }
        // FAIL() returns from this helper alone; the calling test records the failure and carries
        // on.
        if (!proxy.contains(STORED)) {
            FAIL() << "the newest key is not stored";
        }
    }

    WrappedState state(const PipelineCacheProxy& proxy) const {
        // Keys 1 and 2 are the oldest ones, STORED the newest. ABSENT is probed because a dummy
        // insert that leaked through would raise its estimate even if the entry itself were gone
        // again.
        return WrappedState::of(proxy.wrapped(), {1, 2, STORED, ABSENT});
    }

    // Proxies hold a reference to this clock, so it has to outlive them. As a fixture member it
    // does, since the proxies are locals of the test bodies.
    ManualClock clock{5'000};
};

TEST_F(PipelineCacheProxyTest, NewProxyForwardsToASmallCache) {
    PipelineCacheProxy proxy(clock);
    EXPECT_FALSE(proxy.is_dummy());
    // The capacity is 16 quanta times the quantum size: 16 x 4 = 64 here, and 16 x 8 = 128 for the
    // sized proxy below.
    EXPECT_EQ(proxy.capacity(), 64u);
    EXPECT_EQ(proxy.size(), 0u);
    EXPECT_TRUE(proxy.empty());
    EXPECT_EQ(proxy.wrapped().quantum_size(), 4u);
    EXPECT_EQ(proxy.get_timeframe_aggregated_cost(), MAX_DOUBLE);
    for (uint64_t b = 0; b < NUM_BLOCKS; ++b) {
        EXPECT_TRUE(proxy.can_adapt(b, false));
        EXPECT_TRUE(proxy.can_adapt(b, true));
    }
    const auto sized = PipelineCacheProxy::with_quantum_size(8, clock);
    EXPECT_EQ(sized.capacity(), 128u);
    EXPECT_EQ(sized.wrapped().quantum_size(), 8u);
    EXPECT_EQ(&sized.wrapped().clock(), &clock);
}

// A normal proxy and a bare small cache given the same calls end up alike.
TEST_F(PipelineCacheProxyTest, NormalProxyBehavesLikeTheCacheItWraps) {
    // A second clock with the same start, advanced by the same ticks, keeps the two caches
    // independent while their last_access values stay comparable.
    ManualClock bare_clock{5'000};
    PipelineCacheProxy proxy(clock);
    PipelineCache bare(true, bare_clock);
    // The fixed seed makes a failure repeatable. Drawing from 150 keys for 64 places mixes hits,
    // misses and evictions.
    std::mt19937_64 rng(7);
    for (int step = 0; step < 3000; ++step) {
        const uint64_t key = rng() % 150;
        const uint64_t op = rng() % 20;
        const uint64_t tick = rng() % 3;
        clock.advance(tick);
        bare_clock.advance(tick);
        ASSERT_EQ(proxy.contains(key), bare.contains(key));
        // move_quantum aborts when the source has no quantum or the destination has all of them,
        // so both are asked first. Step 4 tries block 1 to block 2; source and destination always
        // differ. When the move is impossible, the step falls through to a read or an insert.
        if (op == 0 && proxy.can_adapt(step % 3, false) && proxy.can_adapt((step + 1) % 3, true)) {
            proxy.move_quantum(step % 3, (step + 1) % 3);
            bare.move_quantum(step % 3, (step + 1) % 3);
        } else if (op == 1 && proxy.contains(key)) {
            proxy.erase(key);
            bare.erase(key);
        } else if (op == 2) {
            proxy.reset_timeframe_stats();
            bare.reset_timeframe_stats();
        } else if (proxy.contains(key)) {
            const EntryData& a = proxy.get_item(key);
            const EntryData& b = bare.get_item(key);
            ASSERT_EQ(std::tie(a.key, a.cost, a.value, a.last_access),
                      std::tie(b.key, b.cost, b.value, b.last_access));
        } else {
            // Quarter steps from 0 to 24.75 are exact in binary, so summed costs can be compared
            // with ==. Each number is drawn once and given to both caches; separate draws would
            // make them diverge.
            const double cost = static_cast<double>(rng() % 100) / 4.0;
            const uint64_t value = rng() % 10;
            proxy.insert_item(key, cost, value);
            bare.insert_item(key, cost, value);
        }
        ASSERT_EQ(proxy.should_evict(), bare.should_evict());
        // Evicting on about half of the chances lets the queue grow longer than one entry, so its
        // order is tested as well.
        if (proxy.should_evict() && rng() % 2 == 0) {
            const EntryData a = proxy.evict_item();
            const EntryData b = bare.evict_item();
            ASSERT_EQ(std::tie(a.key, a.cost, a.value, a.last_access),
                      std::tie(b.key, b.cost, b.value, b.last_access));
        }
        ASSERT_EQ(proxy.size(), bare.size());
    }
    // Compared as lists, so the order of the entries must match too, not just the set of keys.
    EXPECT_EQ(proxy.keys(), bare.keys());
    EXPECT_EQ(proxy.values(), bare.values());
    EXPECT_EQ(proxy.get_timeframe_aggregated_cost(), bare.get_timeframe_aggregated_cost());
    EXPECT_EQ(proxy.wrapped().get_current_config(), bare.get_current_config());
}

// Each operation of a dummy proxy gives its neutral answer and leaves the
// wrapped cache exactly as it was.
TEST_F(PipelineCacheProxyTest, DummyAnswersEveryOperationNeutrally) {
    // call_and_check runs while the proxy is a dummy. The wrapped cache is compared by the loop
    // further down, so a case without an expectation of its own, such as clear, is still tested.
    struct Case {
        const char* operation;
        std::function<void(PipelineCacheProxy&)> call_and_check;
    };
    const std::vector<Case> cases = {
        {"get_item of a stored key",
         [](PipelineCacheProxy& p) {
             expect_all_zero(p.get_item(STORED));
         }},
        {"get_item of an absent key",
         [](PipelineCacheProxy& p) {
             // On a normal cache get_item of an absent key aborts; the dummy has to answer it.
             expect_all_zero(p.get_item(ABSENT));
         }},
        {"insert_item",
         [](PipelineCacheProxy& p) {
             // contains is false for stored keys as well in dummy mode, so this check alone does
             // not show that nothing was stored. The snapshot comparison does.
             p.insert_item(ABSENT, 3.0, 4);
             EXPECT_FALSE(p.contains(ABSENT));
         }},
        {"contains",
         [](PipelineCacheProxy& p) {
             EXPECT_FALSE(p.contains(STORED));
         }},
        {"evict_item",
         [](PipelineCacheProxy& p) {
             expect_all_zero(p.evict_item());
         }},
        {"should_evict",
         [](PipelineCacheProxy& p) {
             EXPECT_FALSE(p.should_evict());
         }},
        {"move_quantum",
         [](PipelineCacheProxy& p) {
             // This move would be legal on both wrapped caches, so passing it on would show up as
             // a changed allocation.
             p.move_quantum(FIFO_BLOCK, CA_LFU_BLOCK);
         }},
        {"keys",
         [](PipelineCacheProxy& p) {
             EXPECT_TRUE(p.keys().empty());
         }},
        {"values",
         [](PipelineCacheProxy& p) {
             EXPECT_TRUE(p.values().empty());
         }},
        {"capacity",
         [](PipelineCacheProxy& p) {
             EXPECT_EQ(p.capacity(), 0u);
         }},
        {"size",
         [](PipelineCacheProxy& p) {
             EXPECT_EQ(p.size(), 0u);
         }},
        {"empty",
         [](PipelineCacheProxy& p) {
             // Not the mirror of size(): a dummy reports size 0 and yet is not empty. Callers
             // cannot derive one from the other in this mode.
             EXPECT_FALSE(p.empty());
         }},
        {"clear",
         [](PipelineCacheProxy& p) {
             p.clear();
         }},
        {"can_adapt",
         [](PipelineCacheProxy& p) {
             for (uint64_t b = 0; b < NUM_BLOCKS; ++b) {
                 EXPECT_FALSE(p.can_adapt(b, false)) << "block " << b;
                 EXPECT_FALSE(p.can_adapt(b, true)) << "block " << b;
             }
         }},
        {"get_timeframe_aggregated_cost",
         [](PipelineCacheProxy& p) {
             EXPECT_EQ(p.get_timeframe_aggregated_cost(), MAX_DOUBLE);
         }},
        {"reset_timeframe_stats",
         [](PipelineCacheProxy& p) {
             p.reset_timeframe_stats();
         }},
        {"prepare_for_copy",
         [](PipelineCacheProxy& p) {
             p.prepare_for_copy();
         }},
        {"erase",
         [](PipelineCacheProxy& p) {
             p.erase(STORED);
         }},
    };
    // A populated wrapped cache would answer the queries differently (size,
    // contains, should_evict, cost), and so would an empty one (empty,
    // capacity, can_adapt): run every case over both.
    for (const bool populated : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << c.operation << (populated ? ", populated" : ", fresh"));
            PipelineCacheProxy proxy(clock);
            if (populated) {
                populate(proxy);
                // The move and the read take the allocation and the counts away from what plain
                // filling gives: quanta 3, 5, 8 and a 71st request. The two ASSERTs then make sure
                // that the wrapped answers really differ from the neutral ones.
                proxy.move_quantum(ALRU_BLOCK, FIFO_BLOCK);
                proxy.get_item(STORED);
                ASSERT_TRUE(proxy.should_evict());
                ASSERT_NE(proxy.get_timeframe_aggregated_cost(), MAX_DOUBLE);
            }
            // Taken before make_dummy, so the switch itself is covered by the comparison too.
            const WrappedState before = state(proxy);

            proxy.make_dummy();
            ASSERT_TRUE(proxy.is_dummy());
            c.call_and_check(proxy);

            EXPECT_TRUE(state(proxy) == before) << "the wrapped cache changed";
            EXPECT_TRUE(proxy.is_dummy());
            proxy.make_non_dummy();
            // Back in normal mode the stored key must reappear in the populated run, and the fresh
            // run must still lack it.
            EXPECT_EQ(proxy.contains(STORED), populated);
        }
    }
}

TEST_F(PipelineCacheProxyTest, LeavingDummyModeShowsExactlyTheEarlierEntries) {
    PipelineCacheProxy proxy(clock);
    populate(proxy);
    const WrappedState before = state(proxy);
    const auto keys_before = key_set(proxy.keys());

    proxy.make_dummy();
    // A hundred inserts exceed the 64 places, so forwarding them would have displaced stored
    // entries.
    for (uint64_t k = 500; k < 600; ++k) {
        proxy.insert_item(k, 1.0, 1);
        EXPECT_FALSE(proxy.contains(k));
        EXPECT_EQ(proxy.size(), 0u);
    }
    // Had this reached the wrapped cache, the keys compared below would be gone.
    proxy.clear();
    proxy.make_non_dummy();

    EXPECT_FALSE(proxy.is_dummy());
    EXPECT_EQ(key_set(proxy.keys()), keys_before);
    EXPECT_EQ(proxy.size(), keys_before.size());
    EXPECT_TRUE(state(proxy) == before);
    // The snapshot holds no positions, so the link from each key to its place is checked
    // separately.
    for (const uint64_t k : keys_before) {
        EXPECT_TRUE(locates_own_entry(proxy.wrapped(), k));
    }
    EXPECT_TRUE(proxy.should_evict());
}

TEST_F(PipelineCacheProxyTest, DummyCostIsMaxAndItsResetLeavesTheWrappedStatistics) {
    PipelineCacheProxy proxy(clock);
    proxy.insert_item(1, 2.0, 3);
    proxy.insert_item(2, 1.5, 2);
    proxy.get_item(1);
    // Two inserts cost 2.0 x 3 + 1.5 x 2 = 9.0, and the hit adds a request but no cost: 9.0 / 3
    // requests = 3.0.
    ASSERT_EQ(proxy.get_timeframe_aggregated_cost(), 3.0);

    proxy.make_dummy();
    EXPECT_EQ(proxy.get_timeframe_aggregated_cost(), MAX_DOUBLE);
    proxy.reset_timeframe_stats();
    // Read through wrapped(), because the proxy itself would answer MAX_DOUBLE whether or not the
    // reset had gone through.
    EXPECT_EQ(proxy.wrapped().get_timeframe_aggregated_cost(), 3.0);

    proxy.make_non_dummy();
    EXPECT_EQ(proxy.get_timeframe_aggregated_cost(), 3.0);
    proxy.reset_timeframe_stats();
    EXPECT_EQ(proxy.get_timeframe_aggregated_cost(), MAX_DOUBLE);
}

TEST_F(PipelineCacheProxyTest, GetItemOnDummyReturnsTheSharedZeroEntryForAnyKey) {
    PipelineCacheProxy fresh(clock);  // never stored anything
    PipelineCacheProxy other(clock);
    populate(other);
    fresh.make_dummy();
    other.make_dummy();
    const EntryData& a = fresh.get_item(424242);
    const EntryData& b = other.get_item(std::numeric_limits<uint64_t>::max());
    expect_all_zero(a);
    expect_all_zero(b);
    // Equal addresses: both proxies return a reference to one common object rather than an entry
    // of their own.
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(fresh.wrapped().sketch_updates(), 0u);
    EXPECT_EQ(fresh.wrapped().timeframe_stats().num_of_requests, 0u);
}

TEST_F(PipelineCacheProxyTest, AssignmentYieldsANormalProxyWithTheSourceEntries) {
    struct Case {
        const char* name;
        bool source_dummy;
        bool target_dummy;
    };
    const std::vector<Case> cases = {
        {"dummy to normal", true, false},
        {"normal to dummy", false, true},
        {"dummy to dummy", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineCacheProxy source(clock);
        populate(source);
        source.move_quantum(FIFO_BLOCK, CA_LFU_BLOCK);
        PipelineCacheProxy target(clock);
        for (uint64_t k = 1000; k < 1010; ++k) {
            target.insert_item(k, 1.0, 1);
        }
        // Must precede make_dummy: as a dummy, the proxy would leave its wrapped cache as it was
        // and the source would go unprepared.
        source.prepare_for_copy();
        if (c.source_dummy) {
            source.make_dummy();
        }
        if (c.target_dummy) {
            target.make_dummy();
        }
        // A dummy source lists no keys, so the expected set comes from the wrapped cache.
        const auto source_keys = key_set(source.wrapped().keys());

        target = source;

        EXPECT_FALSE(target.is_dummy());
        EXPECT_EQ(source.is_dummy(), c.source_dummy);
        EXPECT_EQ(key_set(target.keys()), source_keys);
        EXPECT_EQ(target.size(), source.wrapped().size());
        EXPECT_EQ(target.wrapped().get_current_config(), "FIFO: 1, ALRU: 6, CA-LFU: 9\n");
        // The source has entries queued, but the queue is not taken over; nor are the statistics,
        // hence the MAX_DOUBLE cost.
        EXPECT_FALSE(target.should_evict());
        EXPECT_EQ(target.get_timeframe_aggregated_cost(), MAX_DOUBLE);
        // Key 1000 was stored in the target before; assignment replaces the old entries rather
        // than merging them.
        EXPECT_FALSE(target.contains(1000));
        for (const uint64_t k : source_keys) {
            ASSERT_TRUE(target.contains(k));
            EXPECT_EQ(target.get_item(k).key, k);
        }

        const PipelineCacheProxy constructed(source);
        EXPECT_FALSE(constructed.is_dummy());
        EXPECT_EQ(key_set(constructed.keys()), source_keys);
    }
}

}  // namespace
}  // namespace corvane
