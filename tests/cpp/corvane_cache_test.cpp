// The adaptive controller: sizing, sampling of accesses into the small caches,
// the operation counter, the adaptation decision and the rebuilding of ghosts.
//
// Ghost and main costs are set through direct access where driving them with
// traffic would only obscure which cost is being compared; the timing, the
// sampling and the randomized check go through the public operations only.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cache/pipeline_cache.h"
#include "cache/pipeline_cache_proxy.h"
#include "cache/time_source.h"
#include "cache_test_support.h"
#include "module/corvane_cache.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace corvane {
namespace {

using testing_support::key_set;
using testing_support::locates_own_entry;
using testing_support::peek;

using Alloc = std::array<uint64_t, NUM_BLOCKS>;
using Move = std::pair<uint64_t, uint64_t>;

// A ghost that saw no access in the timeframe reports this value exactly, so tests compare with
// EXPECT_EQ. Being the largest finite double, it can't undercut any real average cost of the main
// cache.
constexpr double IDLE_COST = std::numeric_limits<double>::max();
// Quanta per block, in the order FIFO, ALRU, CA-LFU. The three numbers add up to the 16 quanta
// every split has to keep.
constexpr Alloc INITIAL_SPLIT = {2, 6, 8};
// One (source block, destination block) pair per ghost: ghost i simulates the main split after
// MOVES[i]. The pairs run 0: FIFO to ALRU, 1: FIFO to CA-LFU, 2: ALRU to FIFO, 3: ALRU to CA-LFU,
// 4: CA-LFU to FIFO, 5: CA-LFU to ALRU, as the expected configurations further down show.
constexpr auto& MOVES = GhostCaches::QUANTUM_MOVES;
constexpr uint64_t NUM_GHOSTS = GhostCaches::NUM_GHOST_CACHES;

// The sampling rule written out independently of the controller: XXH3 of the
// key's 8 little-endian bytes, sampled when the two low bits are clear.
bool expected_sampled(uint64_t key) {
    unsigned char bytes[8];
    for (unsigned i = 0; i < 8; ++i) {
        // Shifting fixes the byte order on any host: bytes[0] is the lowest byte of the key.
        // Copying the integer's memory would give another hash on a big-endian machine.
        bytes[i] = static_cast<unsigned char>((key >> (8 * i)) & 0xFF);
    }
    // Masking with 0x3 keeps one hash value in four, which is where the quarter in the sampling
    // checks comes from.
    return (XXH3_64bits(bytes, sizeof(bytes)) & 0x3) == 0;
}

// Works on its own copy, so the argument at the call site stays as it was. The counts are
// unsigned: the source block must hold at least one quantum, or the decrement wraps round to a
// huge number. Example: {2, 6, 8} with the move CA-LFU to FIFO becomes {3, 6, 7}.
Alloc with_move(Alloc alloc, Move move) {
    --alloc[move.first];
    ++alloc[move.second];
    return alloc;
}

// A move needs both ends: a source block that can give up a quantum (flag false) and a destination
// that can take one (flag true). Asked of the baseline, the answer decides whether the matching
// ghost must be normal or a dummy.
bool move_possible(const PipelineCacheProxy& cache, Move move) {
    return cache.can_adapt(move.first, false) && cache.can_adapt(move.second, true);
}

// Traffic under which adaptations move quanta at any size, whatever the
// sampling luck: two draws in three go to a hot set of 2 x capacity keys,
// skewed toward low keys and costly to miss (up to 512), one in three to a
// cheap key never drawn before; the cost-aware block pays, and quanta flow.
class AdaptiveTraffic {
public:
    // The capacity must not be zero, since next() takes remainders by m_hot.
    explicit AdaptiveTraffic(uint64_t capacity) : m_hot(2 * capacity) {}
    // (key, cost of a miss)
    std::pair<uint64_t, double> next(std::mt19937_64& rng) {
        if (rng() % 3 == 0) {
            // Fresh keys start at 2^40 and count up, so they can't collide with a hot key or
            // repeat. Each is a certain miss, and a cheap one at cost 1.
            return {m_fresh++, 1.0};
        }
        // The product of two uniform draws leans toward zero, which makes low keys the frequent
        // ones. With m_hot = 32, draws of 8 and 16 give 1 + 128 / 32 = 5. The multiplication has
        // to come before the division, or nearly every key would collapse to 1.
        const uint64_t key = 1 + (rng() % m_hot) * (rng() % m_hot) / m_hot;
        // The cost depends on the key alone, so a key costs the same each time it is missed. Key 5
        // costs 6 cubed = 216, and keys with remainder 7 reach the maximum of 8 cubed = 512.
        return {key, std::pow(static_cast<double>(1 + key % 8), 3.0)};
    }

private:
    uint64_t m_hot;
    uint64_t m_fresh = uint64_t{1} << 40;
};

// ---------------------------------------------------------------------------
// Construction

struct SizingCase {
    uint64_t size;
    // The requested size rounded up to a multiple of 16, so that all quanta are equal: 17 becomes
    // 32 and 1000 becomes 1008.
    uint64_t capacity;
    // One sixteenth of the capacity, for example 1008 / 16 = 63.
    uint64_t main_quantum;
    // Entries per quantum in the baseline and the ghosts. A quarter of the capacity is split into
    // 16 quanta, rounded up and never below one: for 1008 that is 252 / 16, so 16; for 32 it is 8
    // / 16, so 1.
    uint64_t ghost_quantum;
    // Operations per timeframe, eight times the capacity in each of the cases: 1008 gives 8064.
    uint64_t period;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it in failure messages;
// without it the struct would be printed as raw bytes.
void PrintTo(const SizingCase& c, std::ostream* os) {
    *os << "size " << c.size;
}

class ControllerSizingTest : public ::testing::TestWithParam<SizingCase> {};

TEST_P(ControllerSizingTest, SizesCachesAndStartsFromTheInitialSplit) {
    const SizingCase& c = GetParam();
    ManualClock clock;
    CorvaneCache cache(c.size, clock);

    EXPECT_EQ(CorvaneCache::capacity_for(c.size), c.capacity);
    EXPECT_EQ(cache.capacity(), c.capacity);
    EXPECT_EQ(cache.main_cache().capacity(), c.capacity);
    EXPECT_EQ(cache.main_cache().quantum_size(), c.main_quantum);
    EXPECT_EQ(cache.adaptation_period(), c.period);

    EXPECT_EQ(cache.size(), 0u);
    EXPECT_TRUE(cache.empty());
    EXPECT_TRUE(cache.keys().empty());
    EXPECT_TRUE(cache.values().empty());
    EXPECT_EQ(cache.pending_evictions(), 0u);
    // Popping with nothing queued returns an empty optional and does not throw.
    EXPECT_FALSE(cache.popitem().has_value());
    EXPECT_EQ(cache.timeframe_operations(), 0u);
    EXPECT_EQ(cache.adaptations(), 0u);
    EXPECT_EQ(cache.main_cache().quanta_alloc(), INITIAL_SPLIT);
    EXPECT_EQ(cache.get_current_config(), "FIFO: 2, ALRU: 6, CA-LFU: 8\n");

    const PipelineCacheProxy& baseline = cache.baseline_ghost();
    EXPECT_FALSE(baseline.is_dummy());
    EXPECT_EQ(baseline.wrapped().quantum_size(), c.ghost_quantum);
    // The small caches have 16 quanta as well, so their real capacity follows from the rounded
    // quantum. For size 16 it is 16 entries, as many as the main cache, and for 1000 it is 256,
    // slightly over a quarter.
    EXPECT_EQ(baseline.capacity(), NUM_QUANTA * c.ghost_quantum);
    EXPECT_EQ(baseline.wrapped().quanta_alloc(), INITIAL_SPLIT);
    EXPECT_EQ(baseline.size(), 0u);

    for (uint64_t i = 0; i < NUM_GHOSTS; ++i) {
        SCOPED_TRACE("ghost " + std::to_string(i));
        const PipelineCacheProxy& ghost = cache.ghost(i);
        EXPECT_FALSE(ghost.is_dummy());
        EXPECT_EQ(ghost.wrapped().quantum_size(), c.ghost_quantum);
        EXPECT_EQ(ghost.capacity(), NUM_QUANTA * c.ghost_quantum);
        // Each ghost starts exactly one move away from the shared initial split. As 2, 6 and 8 are
        // all above zero, each of the six moves is possible and no ghost starts as a dummy.
        EXPECT_EQ(ghost.wrapped().quanta_alloc(), with_move(INITIAL_SPLIT, MOVES[i]));
        EXPECT_EQ(ghost.size(), 0u);
        EXPECT_EQ(ghost.get_timeframe_aggregated_cost(), IDLE_COST);
    }
    // Valid indexes end at NUM_GHOSTS - 1, and the first one past the end must throw rather than
    // read beyond the array.
    EXPECT_THROW(cache.ghost(NUM_GHOSTS), std::out_of_range);
}

// The cases cover the smallest size, an exact multiple of 16, sizes that round up, ghosts whose
// quantum is held at one entry, and the ghost cap.
INSTANTIATE_TEST_SUITE_P(Sizes, ControllerSizingTest,
                         ::testing::Values(SizingCase{1, 16, 1, 1, 128},
                                           SizingCase{16, 16, 1, 1, 128},
                                           SizingCase{17, 32, 2, 1, 256},
                                           SizingCase{256, 256, 16, 4, 2048},
                                           SizingCase{1000, 1008, 63, 16, 8064},
                                           // Ghosts of a quarter would be 16,384: capped at 1024.
                                           SizingCase{65536, 65536, 4096, 64, 524288}),
                         [](const ::testing::TestParamInfo<SizingCase>& case_info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique in the suite, hence the word followed by the number.
                             return "Size" + std::to_string(case_info.param.size);
                         });

TEST(ControllerSizingLimits, RejectsZeroAndSizesAboveTheMaximum) {
    // The largest 64-bit value matters because rounding it up to a multiple of 16 would wrap to 0.
    // The limit therefore has to be tested on the requested size, before any rounding.
    for (const uint64_t size :
         {uint64_t{0}, CorvaneCache::MAX_SIZE + 1, std::numeric_limits<uint64_t>::max()}) {
        SCOPED_TRACE("size " + std::to_string(size));
        EXPECT_THROW(CorvaneCache::capacity_for(size), std::invalid_argument);
        // Declaring a variable inside the macro runs the constructor as the tested statement. A
        // rejected size must fail here as it does in capacity_for.
        EXPECT_THROW(CorvaneCache cache(size), std::invalid_argument);
    }
    // The largest accepted size is checked without building it (gigabytes of rings).
    EXPECT_EQ(CorvaneCache::MAX_SIZE, uint64_t{1} << 24);
    EXPECT_EQ(CorvaneCache::capacity_for(CorvaneCache::MAX_SIZE), CorvaneCache::MAX_SIZE);
    // MAX_SIZE is itself a multiple of 16, so rounding up an accepted size can reach the limit but
    // not pass it.
    EXPECT_EQ(CorvaneCache::capacity_for(CorvaneCache::MAX_SIZE - 1), CorvaneCache::MAX_SIZE);
}

// ---------------------------------------------------------------------------
// Fixture for a 256-entry controller on a manual clock.

class ControllerTest : public ::testing::Test {
protected:
    static constexpr uint64_t SIZE = 256;
    // Eight times SIZE, as in the 256 row of the sizing cases. The tests count operations up to
    // this number by hand, so the two constants must change together.
    static constexpr uint64_t PERIOD = 2048;

    // The baseline first, then ghosts 0 to 5.
    std::vector<PipelineCacheProxy*> small_caches() {
        // Callers depend on this order: index 0 is the baseline and index i + 1 is ghost i.
        std::vector<PipelineCacheProxy*> result{&m_cache.baseline_ghost()};
        for (uint64_t i = 0; i < NUM_GHOSTS; ++i) {
            result.push_back(&m_cache.ghost(i));
        }
        return result;
    }

    // A key never used before in this test, sampled or not as asked.
    uint64_t fresh_key(bool sampled) {
        // Keys of the unwanted kind are skipped for good, because the counter only moves forward.
        // A key handed out once, sampled or not, is therefore never handed out again. Starting at
        // 2^40 keeps them clear of the small keys that fill() writes.
        while (expected_sampled(m_next_fresh) != sampled) {
            ++m_next_fresh;
        }
        return m_next_fresh++;
    }

    // Writes keys 0 .. 255 (about a quarter of them sampled): exactly fills the
    // main cache with nothing pushed out.
    void fill() {
        for (uint64_t key = 0; key < SIZE; ++key) {
            // Costs run from 1 to 7 and values from 1 to 5. With different remainders the two
            // don't rise and fall together.
            m_cache.write(key, 1.0 + static_cast<double>(key % 7), 1 + key % 5);
        }
        // A failing ASSERT in a helper only returns from the helper. The calling test goes on with
        // the failure recorded.
        ASSERT_EQ(m_cache.size(), SIZE);
        ASSERT_EQ(m_cache.pending_evictions(), 0u);
    }

    // Fills the main cache with unsampled keys only: the small caches see nothing.
    void fill_unsampled() {
        // The loop ends on the stored size and not on a number of writes, so it also works on a
        // cache that is already partly filled.
        while (m_cache.size() < SIZE) {
            m_cache.write(fresh_key(false), 2.0, 3);
        }
        ASSERT_EQ(m_cache.pending_evictions(), 0u);
    }

    // Reads stored keys round robin until the counter reaches target.
    void read_until(uint64_t target) {
        // One snapshot of the keys is enough, since reading a stored key neither adds nor removes
        // entries. Each successful read raises the counter by one: after fill() has used 256
        // operations, read_until(2046) performs 1790 reads.
        const std::vector<uint64_t> keys = m_cache.keys();
        ASSERT_FALSE(keys.empty());
        for (uint64_t i = 0; m_cache.timeframe_operations() < target; ++i) {
            ASSERT_TRUE(m_cache.read(keys[i % keys.size()]).has_value());
        }
        // Catches a counter that was already past the target, in which case the loop above did not
        // run at all.
        ASSERT_EQ(m_cache.timeframe_operations(), target);
    }

    // Restarts ghost i's timeframe so that its average cost is exactly cost (one
    // miss charged cost x 1), or the idle cost when cost is nullopt. Returns the
    // key inserted, if any.
    std::optional<uint64_t> set_ghost_cost(uint64_t i, std::optional<double> cost) {
        PipelineCacheProxy& ghost = m_cache.ghost(i);
        // The reset comes first, so that the one insertion below is the only request in the
        // average. When cost is nullopt, stopping after the reset leaves the ghost idle.
        ghost.reset_timeframe_stats();
        if (!cost) {
            return std::nullopt;
        }
        const uint64_t key = fresh_key(true);
        // The key goes straight into the ghost, and neither the main cache nor the operation
        // counter sees it. On a dummy the insertion has no effect and the cost stays idle, which
        // the test for drained blocks relies on.
        ghost.insert_item(key, *cost, 1);
        // Drops the entry pushed out by the insertion, as a replayed miss does. Otherwise it would
        // stay queued and the later should_evict() and queue checks would see it.
        if (ghost.should_evict()) {
            ghost.evict_item();
        }
        return key;
    }

    // Restarts the main cache's timeframe and writes one new unsampled key
    // charged cost: the main cache's average is then exactly cost, and the
    // small caches are not touched. Runs the adaptation check like any write.
    void write_with_main_cost(double cost) {
        // Ghost costs must be set before this call: the write below may complete the period and
        // adapt at once. The key is unsampled so that the ghosts' prepared averages stay as they
        // are.
        m_cache.main_cache().reset_timeframe_stats();
        m_cache.write(fresh_key(false), cost, 1);
    }

    // Declared before m_cache because the cache is built on this clock. Members are constructed in
    // declaration order and destroyed in reverse, so the clock outlives the cache.
    ManualClock m_clock{1'000};
    CorvaneCache m_cache{SIZE, m_clock};
    uint64_t m_next_fresh = uint64_t{1} << 40;
};

// ---------------------------------------------------------------------------
// Sampling and replay

TEST(ControllerSampling, IsSampledIsXxh3OfLittleEndianKeyWithTwoLowBitsClear) {
    // This controller uses its default clock, as sampling depends on the key alone. The object
    // being const also shows that asking changes nothing.
    const CorvaneCache cache(256);
    uint64_t sampled = 0;
    constexpr uint64_t N = 100'000;
    for (uint64_t key = 0; key < N; ++key) {
        const bool expected = expected_sampled(key);
        ASSERT_EQ(cache.is_sampled(key), expected) << "key " << key;
        sampled += expected ? 1 : 0;
    }
    // A quarter of the keys, within about 4.5 standard deviations (137).
    EXPECT_GT(sampled, 24'400u);
    EXPECT_LT(sampled, 25'600u);

    // The keys below 100,000 fit in three bytes, so the loop above says nothing about the upper
    // ones. These keys show that all eight bytes enter the hash.
    for (const uint64_t key : {uint64_t{1} << 32, uint64_t{0x0123456789ABCDEF}, uint64_t{1} << 63,
                               std::numeric_limits<uint64_t>::max()}) {
        EXPECT_EQ(cache.is_sampled(key), expected_sampled(key)) << "key " << key;
    }
}

TEST_F(ControllerTest, UnsampledAccessesLeaveEverySmallCacheUntouched) {
    // Filling first gives the small caches entries and statistics. On empty caches an unwanted
    // reset would go unnoticed.
    fill();
    struct State {
        std::set<uint64_t> keys;
        uint64_t requests;
        double total_cost;
        // The sketch is part of the state as well: an unsampled access must not raise any
        // frequency count, even when the stored entries stay the same.
        uint64_t sketch_updates;
    };
    auto state_of = [](const PipelineCacheProxy& cache) {
        const PipelineCache& c = cache.wrapped();
        return State{key_set(c.keys()), c.timeframe_stats().num_of_requests,
                     c.timeframe_stats().total_cost, c.sketch_updates()};
    };
    std::vector<State> before;
    for (const PipelineCacheProxy* cache : small_caches()) {
        before.push_back(state_of(*cache));
    }

    // The four operations below cover a new key, a hit, a rewrite and another hit. They bring the
    // counter from 256 to 260, far below the period of 2048, so no adaptation can change the
    // ghosts meanwhile.
    const uint64_t key = fresh_key(false);
    m_cache.write(key, 4.0, 2);
    ASSERT_TRUE(m_cache.read(key).has_value());
    m_cache.write(key, 5.0, 3);
    EXPECT_EQ(m_cache.read(key), std::make_pair(5.0, uint64_t{3}));

    const std::vector<PipelineCacheProxy*> caches = small_caches();
    for (size_t i = 0; i < caches.size(); ++i) {
        SCOPED_TRACE("small cache " + std::to_string(i) + " (0 is the baseline)");
        const State after = state_of(*caches[i]);
        EXPECT_FALSE(caches[i]->contains(key));
        EXPECT_EQ(after.keys, before[i].keys);
        EXPECT_EQ(after.requests, before[i].requests);
        EXPECT_EQ(after.total_cost, before[i].total_cost);
        EXPECT_EQ(after.sketch_updates, before[i].sketch_updates);
    }
}

TEST_F(ControllerTest, SampledAccessesReachAllSevenSmallCaches) {
    const uint64_t key = fresh_key(true);
    m_cache.write(key, 2.5, 4);
    for (PipelineCacheProxy* cache : small_caches()) {
        ASSERT_TRUE(cache->contains(key));
        const EntryData* entry = peek(cache->wrapped(), key);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->cost, 2.5);
        EXPECT_EQ(entry->value, 4u);
        EXPECT_EQ(cache->wrapped().timeframe_stats().num_of_requests, 1u);
        // A miss is charged cost times value, here 2.5 x 4 = 10.
        EXPECT_EQ(cache->wrapped().timeframe_stats().total_cost, 10.0);
    }

    // The clock started at 1000. Moving it before the read is what makes a refreshed last_access
    // distinguishable from the time of the write.
    m_clock.set(2'000);
    EXPECT_EQ(m_cache.read(key), std::make_pair(2.5, uint64_t{4}));
    for (PipelineCacheProxy* cache : small_caches()) {
        // A hit: one more request, no cost, and the entry's time refreshed.
        EXPECT_EQ(cache->wrapped().timeframe_stats().num_of_requests, 2u);
        EXPECT_EQ(cache->wrapped().timeframe_stats().total_cost, 10.0);
        const EntryData* entry = peek(cache->wrapped(), key);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->last_access, 2'000u);
    }
}

TEST_F(ControllerTest, RewriteReplacesMainPairAndIsAHitThatKeepsTheGhostsPair) {
    const uint64_t key = fresh_key(true);
    m_cache.write(key, 1.0, 2);
    m_cache.write(key, 5.0, 7);

    EXPECT_EQ(m_cache.size(), 1u);
    // Both writes count as operations. The read on the next line is the third request that the
    // statistics below include.
    EXPECT_EQ(m_cache.timeframe_operations(), 2u);
    EXPECT_EQ(m_cache.read(key), std::make_pair(5.0, uint64_t{7}));
    // The rewrite was a hit in the main cache too: no cost charged.
    EXPECT_EQ(m_cache.main_cache().timeframe_stats().num_of_requests, 3u);
    // Only the first write is charged, 1.0 x 2 = 2. If the rewrite were treated as a miss, another
    // 5.0 x 7 = 35 would be added.
    EXPECT_EQ(m_cache.main_cache().timeframe_stats().total_cost, 2.0);
    m_cache.main_cache().validate_sizes();

    for (PipelineCacheProxy* cache : small_caches()) {
        const EntryData* entry = peek(cache->wrapped(), key);
        ASSERT_NE(entry, nullptr);
        // A replayed hit finds the entry and leaves its pair alone. After a rewrite a ghost can
        // therefore hold an older cost and value than the main cache; its statistics still show
        // one miss and two hits.
        EXPECT_EQ(entry->cost, 1.0);
        EXPECT_EQ(entry->value, 2u);
        EXPECT_EQ(cache->wrapped().timeframe_stats().num_of_requests, 3u);
        EXPECT_EQ(cache->wrapped().timeframe_stats().total_cost, 2.0);
        EXPECT_EQ(cache->size(), 1u);
    }
}

TEST_F(ControllerTest, WriteOfKeyOneGhostAlreadyHoldsIsAHitOnlyThere) {
    const uint64_t key = fresh_key(true);
    m_cache.ghost(2).insert_item(key, 9.0, 9);
    // Without this reset the direct insertion above would count as a miss of 9 x 9 = 81, and the
    // zero cost expected below would fail.
    m_cache.ghost(2).reset_timeframe_stats();

    m_cache.write(key, 1.0, 3);

    const PipelineCache& holder = m_cache.ghost(2).wrapped();
    ASSERT_NE(peek(holder, key), nullptr);
    EXPECT_EQ(peek(holder, key)->cost, 9.0);
    EXPECT_EQ(peek(holder, key)->value, 9u);
    // One request at no cost: ghost 2 took the write as a hit, although it was a miss in the main
    // cache. Each small cache judges an access by its own contents.
    EXPECT_EQ(holder.timeframe_stats().num_of_requests, 1u);
    EXPECT_EQ(holder.timeframe_stats().total_cost, 0.0);
    EXPECT_EQ(holder.size(), 1u);

    for (PipelineCacheProxy* cache : small_caches()) {
        if (cache == &m_cache.ghost(2)) {
            continue;
        }
        const EntryData* entry = peek(cache->wrapped(), key);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->cost, 1.0);
        // The other six miss and are charged 1.0 x 3 = 3.
        EXPECT_EQ(cache->wrapped().timeframe_stats().total_cost, 3.0);
    }
}

// ---------------------------------------------------------------------------
// Queue, neutral operations, clear and erase

class ControllerEvictionTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(ControllerEvictionTest, PopitemReturnsPushedOutEntriesOldestEvictionFirst) {
    ManualClock clock(5'000);
    CorvaneCache cache(GetParam(), clock);
    const uint64_t capacity = cache.capacity();
    std::map<uint64_t, EntryData> written;
    auto write = [&](uint64_t key) {
        // Each key gets its own time, cost and value. A popped entry with any field taken from
        // another entry is then noticed.
        clock.set(5'000 + key);
        const EntryData entry{key, 0.5 + static_cast<double>(key), 3 * key + 1, 5'000 + key};
        cache.write(entry.key, entry.cost, entry.value);
        written[key] = entry;
    };

    for (uint64_t key = 0; key < capacity; ++key) {
        write(key);
    }
    ASSERT_EQ(cache.size(), capacity);
    EXPECT_EQ(cache.pending_evictions(), 0u);
    EXPECT_FALSE(cache.popitem().has_value());

    std::vector<EntryData> pushed_out;
    // Capacity 16 gives 18 extra writes and 34 in all, against a period of 128; capacity 256 gives
    // 394 against 2048. No adaptation takes place, so each eviction comes from a single write.
    const uint64_t extra = capacity / 2 + 10;
    for (uint64_t key = capacity; key < capacity + extra; ++key) {
        // The evicted key is found by comparing the key sets before and after the write. That
        // yields the expected order without using popitem, which is what the test is about.
        const std::set<uint64_t> before = key_set(cache.keys());
        write(key);
        const std::set<uint64_t> after = key_set(cache.keys());
        ASSERT_EQ(cache.size(), capacity);
        ASSERT_TRUE(after.count(key));
        std::vector<uint64_t> gone;
        // set_difference needs both ranges sorted, which std::set guarantees.
        std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                            std::back_inserter(gone));
        ASSERT_EQ(gone.size(), 1u) << "write of key " << key;
        pushed_out.push_back(written.at(gone.front()));
        // The queue grows by one per write and is not drained until the loop ends. The order
        // therefore has to hold across the whole backlog.
        ASSERT_EQ(cache.pending_evictions(), pushed_out.size());
    }

    for (const EntryData& expected : pushed_out) {
        const std::optional<EntryData> got = cache.popitem();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->key, expected.key);
        EXPECT_EQ(got->cost, expected.cost);
        EXPECT_EQ(got->value, expected.value);
        // The time of the last write has to travel with the entry. Eviction must not stamp it with
        // the current time.
        EXPECT_EQ(got->last_access, expected.last_access);
        EXPECT_FALSE(cache.contains(got->key));
    }
    EXPECT_FALSE(cache.popitem().has_value());
    EXPECT_EQ(cache.size(), capacity);
}

INSTANTIATE_TEST_SUITE_P(Capacities, ControllerEvictionTest, ::testing::Values(16, 256),
                         ::testing::PrintToStringParamName());

TEST_F(ControllerTest, QueriesPopitemAndClearLeaveTheCounterAlone) {
    fill();
    // The cache is full, so each of the three new keys pushes out exactly one entry. They are
    // sampled so that the small caches take part too.
    for (int i = 0; i < 3; ++i) {
        m_cache.write(fresh_key(true), 1.0, 1);
    }
    ASSERT_EQ(m_cache.pending_evictions(), 3u);
    const uint64_t counter = m_cache.timeframe_operations();
    ASSERT_EQ(counter, SIZE + 3);

    EXPECT_EQ(m_cache.size(), SIZE);
    EXPECT_EQ(m_cache.keys().size(), SIZE);
    EXPECT_EQ(m_cache.values().size(), SIZE);
    EXPECT_FALSE(m_cache.empty());
    const std::optional<EntryData> first = m_cache.popitem();
    ASSERT_TRUE(first.has_value());
    // An entry leaves the main cache when it is pushed out, not when it is popped.
    EXPECT_FALSE(m_cache.contains(first->key));
    EXPECT_TRUE(m_cache.contains(m_cache.keys().front()));
    EXPECT_EQ(m_cache.timeframe_operations(), counter);

    std::vector<PipelineCacheProxy*> caches = small_caches();
    // Clearing empties a small cache but must not change whether it is a dummy, because that
    // follows from the split, which clear() keeps.
    std::vector<bool> modes;
    for (const PipelineCacheProxy* cache : caches) {
        // Makes sure that clear() has something to remove in every small cache.
        ASSERT_GT(cache->size(), 0u);
        modes.push_back(cache->is_dummy());
    }
    m_cache.clear();

    EXPECT_EQ(m_cache.timeframe_operations(), counter);
    EXPECT_EQ(m_cache.size(), 0u);
    EXPECT_TRUE(m_cache.empty());
    EXPECT_TRUE(m_cache.keys().empty());
    EXPECT_EQ(m_cache.main_cache().quanta_alloc(), INITIAL_SPLIT);
    for (size_t i = 0; i < caches.size(); ++i) {
        EXPECT_EQ(caches[i]->size(), 0u);
        EXPECT_EQ(caches[i]->is_dummy(), modes[i]);
    }
    // Entries pushed out before the clear are still waiting.
    EXPECT_EQ(m_cache.pending_evictions(), 2u);
    EXPECT_TRUE(m_cache.popitem().has_value());
    EXPECT_TRUE(m_cache.popitem().has_value());
    EXPECT_FALSE(m_cache.popitem().has_value());
    EXPECT_EQ(m_cache.timeframe_operations(), counter);

    // A cleared cache must be usable at once, and the counter carries on from its old value: one
    // write and one read add two.
    m_cache.write(7, 1.5, 2);
    EXPECT_EQ(m_cache.read(7), std::make_pair(1.5, uint64_t{2}));
    EXPECT_EQ(m_cache.timeframe_operations(), counter + 2);
}

TEST_F(ControllerTest, ReadOfAbsentKeyChangesNothing) {
    fill();
    for (const bool sampled : {false, true}) {
        SCOPED_TRACE(sampled ? "sampled key" : "unsampled key");
        // Both kinds of key are tried because only a sampled one could reach the small caches
        // through a careless replay.
        const uint64_t key = fresh_key(sampled);
        const uint64_t counter = m_cache.timeframe_operations();
        const uint64_t main_requests = m_cache.main_cache().timeframe_stats().num_of_requests;
        const uint64_t main_sketch = m_cache.main_cache().sketch_updates();
        std::vector<uint64_t> small_requests;
        for (const PipelineCacheProxy* cache : small_caches()) {
            small_requests.push_back(cache->wrapped().timeframe_stats().num_of_requests);
        }

        // A read that misses leaves no trace. The request is recorded when the caller writes the
        // absent key, so counting it here as well would count one access twice.
        EXPECT_FALSE(m_cache.read(key).has_value());

        EXPECT_EQ(m_cache.timeframe_operations(), counter);
        EXPECT_EQ(m_cache.main_cache().timeframe_stats().num_of_requests, main_requests);
        EXPECT_EQ(m_cache.main_cache().sketch_updates(), main_sketch);
        EXPECT_FALSE(m_cache.contains(key));
        const std::vector<PipelineCacheProxy*> caches = small_caches();
        for (size_t i = 0; i < caches.size(); ++i) {
            EXPECT_FALSE(caches[i]->contains(key));
            EXPECT_EQ(caches[i]->wrapped().timeframe_stats().num_of_requests, small_requests[i]);
        }
    }
}

TEST_F(ControllerTest, EraseRemovesKeyFromMainAndEverySmallCacheHoldingIt) {
    fill();
    const uint64_t key = fresh_key(true);
    m_cache.write(key, 2.0, 3);
    for (PipelineCacheProxy* cache : small_caches()) {
        ASSERT_TRUE(cache->contains(key));
    }
    // One ghost has lost the key already; erase must not trip over it.
    m_cache.ghost(3).erase(key);
    const uint64_t counter = m_cache.timeframe_operations();
    // Taken after the write, which pushed one entry out of the full cache. The erase must not add
    // a second one.
    const uint64_t pending = m_cache.pending_evictions();

    EXPECT_TRUE(m_cache.erase(key));

    EXPECT_FALSE(m_cache.contains(key));
    EXPECT_EQ(m_cache.size(), SIZE - 1);
    EXPECT_EQ(m_cache.pending_evictions(), pending) << "an erased entry is not queued";
    EXPECT_EQ(m_cache.timeframe_operations(), counter);
    m_cache.main_cache().validate_sizes();
    for (const uint64_t k : m_cache.keys()) {
        // Removing an entry can shift others, so each remaining key is looked up again and must
        // still lead to its own entry. A stale position would return another key's data.
        ASSERT_TRUE(locates_own_entry(m_cache.main_cache(), k));
    }
    for (PipelineCacheProxy* cache : small_caches()) {
        EXPECT_FALSE(cache->contains(key));
        cache->wrapped().validate_sizes();
        for (const uint64_t k : cache->keys()) {
            ASSERT_TRUE(locates_own_entry(cache->wrapped(), k));
        }
    }

    // Erasing a key that is not stored, whether erased before or never written, returns false and
    // changes no size.
    EXPECT_FALSE(m_cache.erase(key));
    EXPECT_FALSE(m_cache.erase(fresh_key(false)));
    EXPECT_EQ(m_cache.size(), SIZE - 1);

    // The hole is refilled by the next new key without pushing anything out.
    m_cache.write(key, 4.0, 1);
    EXPECT_EQ(m_cache.size(), SIZE);
    EXPECT_EQ(m_cache.pending_evictions(), pending);
    EXPECT_EQ(m_cache.read(key), std::make_pair(4.0, uint64_t{1}));
}

// ---------------------------------------------------------------------------
// When adaptations run

class AdaptationTimingTest : public ControllerTest, public ::testing::WithParamInterface<bool> {
protected:
    // The write that ends a timeframe: a rewrite of a stored key or a new key.
    void closing_write() {
        // A rewrite leaves the contents alone while a new key pushes an entry out, yet both must
        // run the adaptation check. The new key is unsampled, so the ghosts are the same in either
        // variant.
        if (GetParam()) {
            m_cache.write(m_cache.keys().front(), 3.0, 1);
        } else {
            m_cache.write(fresh_key(false), 3.0, 1);
        }
    }
};

TEST_P(AdaptationTimingTest, WriteThatCompletesThePeriodOnAFullCacheAdapts) {
    fill();
    // The second round starts with the counter at zero and no fill. It shows that the next
    // timeframe is a full period long again.
    for (int timeframe = 0; timeframe < 2; ++timeframe) {
        SCOPED_TRACE("timeframe " + std::to_string(timeframe));
        // Stops two operations short, at 2046. The first closing write then shows that 2047 is too
        // early, and the second lands exactly on 2048.
        read_until(PERIOD - 2);
        closing_write();  // operation 2047: too early
        ASSERT_EQ(m_cache.timeframe_operations(), PERIOD - 1);
        // Every operation so far was a write or a read that hit, and each is one request in the
        // main cache. The two counters therefore agree until the adaptation resets both.
        ASSERT_EQ(m_cache.main_cache().timeframe_stats().num_of_requests, PERIOD - 1);

        closing_write();  // operation 2048
        EXPECT_EQ(m_cache.timeframe_operations(), 0u);
        EXPECT_EQ(m_cache.main_cache().timeframe_stats().num_of_requests, 0u)
            << "adaptation reads and resets the main cache's statistics";
        for (uint64_t i = 0; i < NUM_GHOSTS; ++i) {
            EXPECT_EQ(m_cache.ghost(i).wrapped().timeframe_stats().num_of_requests, 0u);
        }
        EXPECT_EQ(m_cache.size(), SIZE);
    }
}

INSTANTIATE_TEST_SUITE_P(ClosingWrite, AdaptationTimingTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& case_info) {
                             return case_info.param ? "Rewrite" : "NewKey";
                         });

TEST_F(ControllerTest, ReadThatCompletesThePeriodLeavesAdaptationToTheNextWrite) {
    fill();
    read_until(PERIOD);
    EXPECT_EQ(m_cache.timeframe_operations(), PERIOD);
    EXPECT_EQ(m_cache.main_cache().timeframe_stats().num_of_requests, PERIOD);
    // The counter may run past the period. The check must accept any value at or above it, since
    // an equality test would miss a period completed by a read.
    ASSERT_TRUE(m_cache.read(0).has_value());
    EXPECT_EQ(m_cache.timeframe_operations(), PERIOD + 1);

    m_cache.write(fresh_key(false), 1.0, 1);
    EXPECT_EQ(m_cache.timeframe_operations(), 0u);
    EXPECT_EQ(m_cache.main_cache().timeframe_stats().num_of_requests, 0u);
}

TEST_F(ControllerTest, NoAdaptationWhileTheMainCacheIsNotFull) {
    // Writes keys 0 to 254, which leaves the cache one entry short of full.
    for (uint64_t key = 0; key + 1 < SIZE; ++key) {
        m_cache.write(key, 1.0, 1);
    }
    // Three periods give 6144 operations, and the ten rewrites below bring the count to 6154.
    // Nothing is reset while one place is free.
    read_until(3 * PERIOD);
    for (uint64_t key = 0; key < 10; ++key) {
        m_cache.write(key, 2.0, 2);  // rewrites run the check too
    }
    EXPECT_EQ(m_cache.timeframe_operations(), 3 * PERIOD + 10);
    EXPECT_EQ(m_cache.main_cache().timeframe_stats().num_of_requests, 3 * PERIOD + 10);

    // Key 256 takes the last free place. The overdue adaptation runs in this very write, so
    // fullness is judged after the new entry is stored.
    m_cache.write(SIZE, 1.0, 1);
    EXPECT_EQ(m_cache.timeframe_operations(), 0u) << "the write that fills the cache adapts";

    // An erase takes a full cache out of the running as well.
    read_until(PERIOD);
    ASSERT_TRUE(m_cache.erase(3));
    // Key 0 is still stored, so this is a rewrite on a cache holding 255 entries. The period is
    // over, but the adaptation has to wait until key 3 returns and fills the hole.
    m_cache.write(0, 1.0, 1);
    EXPECT_EQ(m_cache.timeframe_operations(), PERIOD + 1);
    m_cache.write(3, 1.0, 1);
    EXPECT_EQ(m_cache.timeframe_operations(), 0u);
}

// ---------------------------------------------------------------------------
// What an adaptation decides

struct ChoiceCase {
    const char* name;
    // Average cost each ghost reports for the timeframe, indexed like MOVES.
    std::array<std::optional<double>, NUM_GHOSTS> ghost_costs;  // nullopt: no access
    double main_cost;
    // Index of the ghost whose move must be applied, or empty when the split must stay as it is.
    std::optional<uint64_t> chosen;
    const char* config;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) {
    *os << c.name;
}

// The fixture comes from ControllerTest, which is not parameterized, so WithParamInterface adds
// only the access to the parameter.
class AdaptationChoiceTest : public ControllerTest,
                             public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(AdaptationChoiceTest, MovesTowardTheCheapestGhostOnlyWhenStrictlyCheaper) {
    const ChoiceCase& c = GetParam();
    fill();
    // Leaves the counter at 2047, so that write_with_main_cost performs the operation that
    // triggers the decision.
    read_until(PERIOD - 1);
    ASSERT_GT(m_cache.baseline_ghost().size(), 0u) << "a rebuild should copy something";

    std::vector<std::optional<uint64_t>> cost_keys;
    std::vector<std::set<uint64_t>> keys_before;
    for (uint64_t i = 0; i < NUM_GHOSTS; ++i) {
        // The snapshot is taken after the prepared miss, so it includes the key just inserted. The
        // baseline gets no such key, which lets the checks tell a rebuilt ghost from one that kept
        // its contents.
        cost_keys.push_back(set_ghost_cost(i, c.ghost_costs[i]));
        keys_before.push_back(key_set(m_cache.ghost(i).keys()));
    }
    const std::set<uint64_t> baseline_keys = key_set(m_cache.baseline_ghost().keys());

    write_with_main_cost(c.main_cost);  // operation 2048

    ASSERT_EQ(m_cache.timeframe_operations(), 0u) << "the adaptation did not run";
    EXPECT_EQ(m_cache.get_current_config(), c.config);
    const Alloc main_alloc = m_cache.main_cache().quanta_alloc();
    EXPECT_EQ(main_alloc, c.chosen ? with_move(INITIAL_SPLIT, MOVES[*c.chosen]) : INITIAL_SPLIT);
    // The baseline mirrors the main split and follows each move. Its keys must survive the change
    // of quanta, as the next check demands.
    EXPECT_EQ(m_cache.baseline_ghost().wrapped().quanta_alloc(), main_alloc);
    EXPECT_EQ(key_set(m_cache.baseline_ghost().keys()), baseline_keys);
    // adaptations() counts moves of a quantum, not decisions. A timeframe that ends without a move
    // leaves it alone.
    EXPECT_EQ(m_cache.adaptations(), c.chosen ? 1u : 0u);
    EXPECT_EQ(m_cache.main_cache().timeframe_stats().num_of_requests, 0u);

    for (uint64_t i = 0; i < NUM_GHOSTS; ++i) {
        SCOPED_TRACE("ghost " + std::to_string(i));
        const PipelineCacheProxy& ghost = m_cache.ghost(i);
        EXPECT_FALSE(ghost.is_dummy());
        // All ghosts start the new timeframe with clean statistics, whether they were rebuilt or
        // not. Costs from one timeframe must not influence the next decision.
        EXPECT_EQ(ghost.wrapped().timeframe_stats().num_of_requests, 0u);
        EXPECT_EQ(ghost.wrapped().timeframe_stats().total_cost, 0.0);
        // The rule to keep: each normal ghost is one move away from the current main split. After
        // ghost 4 wins, the main split is {3, 6, 7} and ghost 0 has to hold {2, 7, 7}.
        EXPECT_EQ(ghost.wrapped().quanta_alloc(), with_move(main_alloc, MOVES[i]));
        if (c.chosen) {
            // Rebuilt: a copy of the baseline with its own move applied.
            EXPECT_EQ(key_set(ghost.keys()), baseline_keys);
            EXPECT_FALSE(ghost.should_evict());
        } else {
            // Not rebuilt: still simulating, with whatever it held.
            EXPECT_EQ(key_set(ghost.keys()), keys_before[i]);
            if (cost_keys[i]) {
                EXPECT_TRUE(ghost.contains(*cost_keys[i]));
            }
        }
    }
}

// Typed as optional<double> for the ghost costs. An empty one also converts to an empty
// optional<uint64_t>, so the same name serves for the chosen index.
constexpr std::optional<double> NONE = std::nullopt;
// Every ordered comparison with NaN is false. Its case puts it at ghost 0, where a search that
// simply took the first ghost as its starting minimum could never replace it.
constexpr double NAN_COST = std::numeric_limits<double>::quiet_NaN();

// The ghost costs are compared with each other first and the winner then with the main cache.
// std::nextafter(5.0, 0.0) is the largest double below 5, so no tolerance may be applied. An exact
// tie with the main cache makes no move, and a tie between ghosts goes to the lower index.
INSTANTIATE_TEST_SUITE_P(
    Costs, AdaptationChoiceTest,
    ::testing::Values(
        ChoiceCase{"Ghost4StrictlyCheaperMovesCaLfuToFifo",
                   {9, 9, 9, 9, 1, 9},
                   5,
                   4,
                   "FIFO: 3, ALRU: 6, CA-LFU: 7\n"},
        ChoiceCase{"BarelyCheaperGhostStillWins",
                   {9, 9, 9, std::nextafter(5.0, 0.0), 9, 9},
                   5,
                   3,
                   "FIFO: 2, ALRU: 5, CA-LFU: 9\n"},
        ChoiceCase{
            "TieGoesToLowerIndex", {9, 3, 9, 3, 9, 3}, 5, 1, "FIFO: 1, ALRU: 6, CA-LFU: 9\n"},
        ChoiceCase{
            "AllEqualPicksGhost0", {2, 2, 2, 2, 2, 2}, 5, 0, "FIFO: 1, ALRU: 7, CA-LFU: 8\n"},
        ChoiceCase{"ZeroCostGhostWins", {9, 9, 9, 9, 9, 0}, 5, 5, "FIFO: 2, ALRU: 7, CA-LFU: 7\n"},
        ChoiceCase{"IdleGhostsAreSkipped",
                   {NONE, NONE, NONE, NONE, NONE, 7},
                   8,
                   5,
                   "FIFO: 2, ALRU: 7, CA-LFU: 7\n"},
        ChoiceCase{"NaNCostIsNeverChosen",
                   {NAN_COST, 9, 3, 9, 9, 9},
                   5,
                   2,
                   "FIFO: 3, ALRU: 5, CA-LFU: 8\n"},
        ChoiceCase{"CheapestEqualToMainMakesNoMove",
                   {9, 9, 4, 9, 9, 9},
                   4,
                   NONE,
                   "FIFO: 2, ALRU: 6, CA-LFU: 8\n"},
        ChoiceCase{"CheapestDearerThanMainMakesNoMove",
                   {9, 9, 6, 9, 9, 9},
                   4,
                   NONE,
                   "FIFO: 2, ALRU: 6, CA-LFU: 8\n"},
        ChoiceCase{"NoGhostAccessMakesNoMove",
                   {NONE, NONE, NONE, NONE, NONE, NONE},
                   4,
                   NONE,
                   "FIFO: 2, ALRU: 6, CA-LFU: 8\n"}),
    [](const ::testing::TestParamInfo<ChoiceCase>& case_info) {
        return std::string(case_info.param.name);
    });

TEST_F(ControllerTest, TimeframeWithoutSampledAccessLeavesGhostsIdleAndMovesNothing) {
    fill_unsampled();
    // The stored keys are all unsampled, so these reads reach only the main cache and the ghosts
    // stay idle for the whole timeframe.
    read_until(PERIOD - 1);
    EXPECT_EQ(m_cache.baseline_ghost().size(), 0u);
    for (uint64_t i = 0; i < NUM_GHOSTS; ++i) {
        EXPECT_EQ(m_cache.ghost(i).get_timeframe_aggregated_cost(), IDLE_COST);
    }

    // The timeframe still ends: the counter is reset although no ghost has a cost to offer.
    m_cache.write(fresh_key(false), 3.0, 1);

    EXPECT_EQ(m_cache.timeframe_operations(), 0u);
    EXPECT_EQ(m_cache.adaptations(), 0u);
    EXPECT_EQ(m_cache.main_cache().quanta_alloc(), INITIAL_SPLIT);
    for (uint64_t i = 0; i < NUM_GHOSTS; ++i) {
        EXPECT_FALSE(m_cache.ghost(i).is_dummy());
        EXPECT_EQ(m_cache.ghost(i).wrapped().quanta_alloc(), with_move(INITIAL_SPLIT, MOVES[i]));
    }
}

TEST_F(ControllerTest, BlockWithoutQuantaTurnsItsOutgoingGhostsIntoDummies) {
    fill();
    // Two moves out of FIFO (ghost 0: FIFO -> ALRU) empty the FIFO block.
    for (int round = 0; round < 2; ++round) {
        // Ghost 0 is the only one with a cost, and 1 is below the main cache's 10, so it wins both
        // rounds. The split goes from {2, 6, 8} to {1, 7, 8} and then to {0, 8, 8}.
        set_ghost_cost(0, 1.0);
        for (uint64_t i = 1; i < NUM_GHOSTS; ++i) {
            set_ghost_cost(i, NONE);
        }
        write_with_main_cost(10.0);
        // Confirms that the write itself did not adapt. The explicit adapt() call then makes
        // exactly one decision per round, without 2048 operations of traffic.
        ASSERT_LT(m_cache.timeframe_operations(), PERIOD);
        m_cache.adapt();
    }
    const Alloc drained = {0, 8, 8};
    ASSERT_EQ(m_cache.main_cache().quanta_alloc(), drained);
    EXPECT_EQ(m_cache.baseline_ghost().wrapped().quanta_alloc(), drained);
    EXPECT_EQ(m_cache.get_current_config(), "FIFO: 0, ALRU: 8, CA-LFU: 8\n");
    EXPECT_EQ(m_cache.adaptations(), 2u);
    EXPECT_FALSE(m_cache.baseline_ghost().is_dummy());

    const std::set<uint64_t> baseline_keys = key_set(m_cache.baseline_ghost().keys());
    for (uint64_t i = 0; i < NUM_GHOSTS; ++i) {
        SCOPED_TRACE("ghost " + std::to_string(i));
        const PipelineCacheProxy& ghost = m_cache.ghost(i);
        const bool leaves_fifo = MOVES[i].first == FIFO_BLOCK;
        // Ghosts 0 and 1 would take a quantum from a block that has none. They become dummies with
        // no capacity and an idle cost, so they can't be chosen.
        EXPECT_EQ(ghost.is_dummy(), leaves_fifo);
        if (leaves_fifo) {
            EXPECT_EQ(ghost.get_timeframe_aggregated_cost(), IDLE_COST);
            EXPECT_EQ(ghost.capacity(), 0u);
            EXPECT_EQ(ghost.size(), 0u);
        } else {
            EXPECT_EQ(ghost.wrapped().quanta_alloc(), with_move(drained, MOVES[i]));
            // The four remaining ghosts are rebuilt from the baseline as usual. The drained block
            // affects only the moves that start from it.
            EXPECT_EQ(key_set(ghost.keys()), baseline_keys);
        }
    }

    // New keys skip the empty FIFO block and the cache stays usable.
    const uint64_t key = fresh_key(true);
    m_cache.write(key, 1.0, 1);
    EXPECT_TRUE(m_cache.contains(key));
    EXPECT_EQ(m_cache.size(), SIZE);
    EXPECT_EQ(m_cache.main_cache().position_of(key).block_idx, ALRU_BLOCK);

    // The dummies ignore the access that would make them cheapest, so the
    // lowest normal ghost wins the tie among the rest.
    for (uint64_t i = 0; i < NUM_GHOSTS; ++i) {
        // The dummies are offered a cost of 0, which would win if it were recorded. The others tie
        // at 5.
        set_ghost_cost(i, MOVES[i].first == FIFO_BLOCK ? 0.0 : 5.0);
    }
    EXPECT_EQ(m_cache.ghost(0).get_timeframe_aggregated_cost(), IDLE_COST);
    EXPECT_EQ(m_cache.ghost(1).get_timeframe_aggregated_cost(), IDLE_COST);
    write_with_main_cost(10.0);
    m_cache.adapt();
    // Ghost 2 wins the tie and moves a quantum from ALRU to FIFO, so {0, 8, 8} becomes {1, 7, 8}.
    EXPECT_EQ(m_cache.get_current_config(), "FIFO: 1, ALRU: 7, CA-LFU: 8\n");
    for (uint64_t i = 0; i < NUM_GHOSTS; ++i) {
        // With one quantum back in FIFO, both outgoing moves are possible again, so the dummies
        // must return as normal ghosts.
        EXPECT_FALSE(m_cache.ghost(i).is_dummy()) << "ghost " << i;
    }
}

// ---------------------------------------------------------------------------
// Randomized traffic

::testing::AssertionResult controller_consistent(CorvaneCache& cache) {
    cache.main_cache().validate_sizes();
    const Alloc main_alloc = cache.main_cache().quanta_alloc();
    if (main_alloc[0] + main_alloc[1] + main_alloc[2] != NUM_QUANTA) {
        return ::testing::AssertionFailure() << "main allocation does not sum to 16";
    }
    // The stored size is compared with the number of keys actually listed, which reveals a counter
    // that has drifted away from the contents.
    if (cache.size() > cache.capacity() || cache.keys().size() != cache.size()) {
        return ::testing::AssertionFailure()
               << "main size " << cache.size() << " with " << cache.keys().size() << " keys";
    }
    const PipelineCacheProxy& baseline = cache.baseline_ghost();
    baseline.wrapped().validate_sizes();
    // The baseline gets the same treatment as a ghost: what it pushes out is dropped at once. A
    // queue that kept growing would hold memory that nobody collects.
    if (baseline.wrapped().eviction_queue_size() != 0) {
        return ::testing::AssertionFailure() << "the baseline keeps evicted entries";
    }
    // The baseline simulates the current split, which is always possible. The other six are judged
    // against it, so it must stay normal.
    if (baseline.is_dummy()) {
        return ::testing::AssertionFailure() << "the baseline became a dummy";
    }
    if (baseline.wrapped().quanta_alloc() != main_alloc) {
        return ::testing::AssertionFailure()
               << "baseline split " << baseline.wrapped().get_current_config() << "main split "
               << cache.get_current_config();
    }
    for (uint64_t i = 0; i < NUM_GHOSTS; ++i) {
        const PipelineCacheProxy& ghost = cache.ghost(i);
        ghost.wrapped().validate_sizes();
        // Each replayed miss drops the one entry it pushed out.
        if (ghost.wrapped().eviction_queue_size() != 0) {
            return ::testing::AssertionFailure() << "ghost " << i << " keeps evicted entries";
        }
        // The two flags must be opposites. If they are equal, either a ghost is a dummy though its
        // move is possible, or it is normal though the move can't be made.
        if (ghost.is_dummy() == move_possible(baseline, MOVES[i])) {
            return ::testing::AssertionFailure()
                   << "ghost " << i << (ghost.is_dummy() ? " is a dummy" : " is normal")
                   << " under baseline split " << baseline.wrapped().get_current_config();
        }
        // Dummies are left out because their allocation stands for no split, and with_move would
        // wrap an empty source block.
        if (!ghost.is_dummy() &&
            ghost.wrapped().quanta_alloc() != with_move(main_alloc, MOVES[i])) {
            return ::testing::AssertionFailure()
                   << "ghost " << i << " split " << ghost.wrapped().get_current_config()
                   << "main split " << cache.get_current_config();
        }
    }
    return ::testing::AssertionSuccess();
}

class ControllerRandomTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(ControllerRandomTest, InvariantsHoldThroughMixedTrafficAndAdaptations) {
    ManualClock clock(1);
    CorvaneCache cache(GetParam(), clock);
    const uint64_t capacity = cache.capacity();
    // Uniform keys over a universe of 8 x capacity keep the quarter-size ghosts'
    // miss ratio close to the main cache's (on skewed keys the small caches
    // miss more and rarely win), and costs spread over three orders of
    // magnitude per access make the comparison noisy enough that quanta move.
    const uint64_t universe = 8 * capacity;
    // About twenty timeframes at every capacity.
    const uint64_t steps = 24 * cache.adaptation_period();
    // A fixed seed per capacity makes each run repeat the same traffic, so a step number in a
    // failure message can be reached again.
    std::mt19937_64 rng(0xC0FFEE + capacity);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto draw_key = [&] {
        return rng() % universe;
    };
    auto draw_cost = [&] {
        // The exponent is uniform between 0 and 3, so costs run from 1 to 1000 and each factor of
        // ten is equally likely.
        return std::pow(10.0, 3.0 * unit(rng));
    };

    // Holds the last pair written for each key, including keys evicted or erased since. It is
    // consulted only for reads that hit.
    std::map<uint64_t, std::pair<double, uint64_t>> last_written;
    uint64_t timeframes = 0;
    uint64_t steps_with_dummies = 0;

    auto write = [&](uint64_t key) {
        const bool stored = cache.contains(key);
        const uint64_t size = cache.size();
        const uint64_t pending = cache.pending_evictions();
        const uint64_t counter = cache.timeframe_operations();
        const double cost = draw_cost();
        const uint64_t value = 1 + rng() % 4;
        cache.write(key, cost, value);
        last_written[key] = {cost, value};
        // A counter of zero right after a write can only mean an adaptation, as the write itself
        // raises it by one.
        if (cache.timeframe_operations() == 0) {
            ++timeframes;
        } else {
            ASSERT_EQ(cache.timeframe_operations(), counter + 1);
        }
        if (stored) {
            ASSERT_EQ(cache.size(), size);
            ASSERT_EQ(cache.pending_evictions(), pending);
            // This check is itself a counted read, so a rewrite step advances the counter twice.
            // The main loop therefore leaves writes and reads out of its own check of the counter.
            ASSERT_EQ(cache.read(key), last_written[key]);
        } else if (cache.contains(key)) {
            // Stored, and at most one entry pushed out to make room.
            ASSERT_EQ(cache.size() + cache.pending_evictions(), size + pending + 1);
        } else {
            ASSERT_EQ(cache.size(), size) << "refused newcomer";
            ASSERT_EQ(cache.pending_evictions(), pending);
        }
    };
    auto read = [&](uint64_t key) {
        const bool stored = cache.contains(key);
        const uint64_t counter = cache.timeframe_operations();
        const auto got = cache.read(key);
        ASSERT_EQ(got.has_value(), stored);
        if (got) {
            ASSERT_EQ(*got, last_written.at(key)) << "key " << key;
        }
        // Only a hit advances the counter. A read cannot start an adaptation, so it never falls
        // back to zero here.
        ASSERT_EQ(cache.timeframe_operations(), stored ? counter + 1 : counter);
    };

    for (uint64_t step = 0; step < steps; ++step) {
        clock.advance(rng() % 3);
        const uint64_t key = draw_key();
        const bool stored = cache.contains(key);
        const uint64_t size = cache.size();
        const uint64_t pending = cache.pending_evictions();
        const uint64_t counter = cache.timeframe_operations();
        // About one clear per three timeframes, so that the cache refills and
        // adapts in between.
        const uint64_t dice = rng() % (3 * cache.adaptation_period()) == 0 ? 1000 : rng() % 1000;
        std::string op;
        // Ordinary values of dice run from 0 to 999: 70% cache use as a caller does it, 8% plain
        // writes, 5% plain reads, 3% erasures and 14% popitem. Only the rare value 1000 falls
        // through to clear().
        if (dice < 700) {
            // What a caller does: read a stored key, write an absent one.
            op = stored ? "read" : "write";
            // An ASSERT inside a lambda returns from the lambda only. ASSERT_NO_FATAL_FAILURE ends
            // the test at the first broken step, before thousands of follow-up failures are
            // reported.
            ASSERT_NO_FATAL_FAILURE(stored ? read(key) : write(key)) << "step " << step;
        } else if (dice < 780) {
            op = "write";
            ASSERT_NO_FATAL_FAILURE(write(key)) << "step " << step;
        } else if (dice < 830) {
            op = "read";
            ASSERT_NO_FATAL_FAILURE(read(key)) << "step " << step;
        } else if (dice < 860) {
            op = "erase";
            ASSERT_EQ(cache.erase(key), stored) << "step " << step;
            ASSERT_FALSE(cache.contains(key));
            ASSERT_EQ(cache.size(), stored ? size - 1 : size);
            // The small caches are checked only when the main cache held the key. A ghost may
            // still hold a key that the main cache has already pushed out.
            if (stored && cache.is_sampled(key)) {
                ASSERT_FALSE(cache.baseline_ghost().contains(key)) << "step " << step;
                for (uint64_t i = 0; i < NUM_GHOSTS; ++i) {
                    ASSERT_FALSE(cache.ghost(i).contains(key))
                        << "ghost " << i << ", step " << step;
                }
            }
        } else if (dice < 1000) {
            op = "popitem";
            const auto entry = cache.popitem();
            ASSERT_EQ(entry.has_value(), pending > 0) << "step " << step;
            ASSERT_EQ(cache.pending_evictions(), pending > 0 ? pending - 1 : 0);
        } else {
            op = "clear";
            cache.clear();
            ASSERT_EQ(cache.size(), 0u);
            // Clearing drops stored entries but not the queue. What was pushed out earlier is
            // still owed to the caller.
            ASSERT_EQ(cache.pending_evictions(), pending);
        }
        if (op != "write" && op != "read") {
            ASSERT_EQ(cache.timeframe_operations(), counter) << op << " at step " << step;
        }
        // The whole structure is validated after every step, so a broken rule is reported at the
        // operation that caused it.
        ASSERT_TRUE(controller_consistent(cache)) << "after " << op << " at step " << step;
        // Counts each step once, however many ghosts are dummies, and the figure is only recorded.
        // Whether a block runs empty depends on the traffic, so no minimum is demanded.
        for (uint64_t i = 0; i < NUM_GHOSTS; ++i) {
            if (cache.ghost(i).is_dummy()) {
                ++steps_with_dummies;
                break;
            }
        }
    }
    // The traffic must have exercised what it is here for: timeframes ending
    // on a full cache, and some of them moving a quantum.
    EXPECT_GE(timeframes, 10u);
    // Without a few real moves the run would hardly touch the rebuilding of ghosts, and the checks
    // above would prove little.
    EXPECT_GE(cache.adaptations(), 2u);
    RecordProperty("timeframes", static_cast<int>(timeframes));
    RecordProperty("moves", static_cast<int>(cache.adaptations()));
    RecordProperty("steps_with_dummies", static_cast<int>(steps_with_dummies));
}

// At 16 each quantum is a single entry and the ghosts are as large as the main cache. At 256 and
// 1024 they are a quarter of it.
INSTANTIATE_TEST_SUITE_P(Capacities, ControllerRandomTest, ::testing::Values(16, 256, 1024),
                         ::testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// Ghosts sharing one frequency sketch

// Whether two caches hold the same entries at the same places, with the same
// split and timeframe statistics, and (if asked) rank by the same counts.
::testing::AssertionResult same_cache(const PipelineCache& a, const PipelineCache& b,
                                      bool compare_counters) {
    // same_entries returns its own explanation. Passing it on keeps the message about the first
    // differing entry.
    if (auto entries = testing_support::same_entries(a, b); !entries) {
        return entries;
    }
    if (a.quanta_alloc() != b.quanta_alloc()) {
        return ::testing::AssertionFailure() << "allocations differ";
    }
    const auto& sa = a.timeframe_stats();
    const auto& sb = b.timeframe_stats();
    // Comparing doubles exactly is right here: both caches add the same costs in the same order,
    // so even the rounding must agree.
    if (sa.num_of_requests != sb.num_of_requests || sa.total_cost != sb.total_cost) {
        return ::testing::AssertionFailure() << "timeframe statistics differ";
    }
    // Comparing all counters is the expensive part, so the caller asks for it only now and then.
    if (compare_counters) {
        return testing_support::same_counters(a.sketch(), b.sketch());
    }
    return ::testing::AssertionSuccess();
}

// A controller whose ghosts share one sketch behaves exactly like one whose
// ghosts keep their own: same entries, evictions, splits and ghost contents
// after every step, through adaptations, dummies, erasures, clears and an
// aging of the ghosts' counts.
struct SharingCase {
    uint64_t size;
    bool through_an_aging;  // about 51k sampled reads at these sizes
    // Phase 1 clears one step in 1000 x clear_rarity, so that a large cache
    // fills between clears.
    uint64_t clear_rarity = 1;
    // The text can contain spaces, which test names may not. The suite therefore uses the default
    // numbered names and this output only describes the parameter.
    friend std::ostream& operator<<(std::ostream& os, const SharingCase& c) {
        return os << c.size << (c.through_an_aging ? " through an aging" : "");
    }
};

class SharedGhostSketchTest : public ::testing::TestWithParam<SharingCase> {};

TEST_P(SharedGhostSketchTest, BehavesExactlyLikeSeparateSketches) {
    // Both controllers read the same clock, so their access times can be compared directly.
    ManualClock clock(1);
    CorvaneCache shared(GetParam().size, clock, CorvaneCache::GhostSketches::shared);
    CorvaneCache separate(GetParam().size, clock, CorvaneCache::GhostSketches::separate);
    const uint64_t capacity = shared.capacity();
    const uint64_t ghost_capacity = shared.baseline_ghost().capacity();
    for (uint64_t i = 0; i < NUM_GHOSTS; ++i) {
        // Only normal ghosts follow the shared sketch; a dummy has nothing to rank. In the other
        // controller no ghost may follow one, or the comparison would test sharing against itself.
        ASSERT_EQ(shared.ghost(i).wrapped().follows_sketch(), !shared.ghost(i).is_dummy());
        ASSERT_FALSE(separate.ghost(i).wrapped().follows_sketch());
    }

    // Phase 1 (uniform keys over 8 x capacity, costs over three orders of
    // magnitude) moves quanta and makes dummies. Phase 2 stores the first
    // `capacity` keys and reads only the sampled ones among them: every read
    // reaches the ghosts, every cache hits, nothing is written, so nothing
    // adapts, and the ghosts' counts run through an aging period untouched
    // by rebuilds.
    std::vector<uint64_t> sampled_stored;
    // Phase 2 stores keys 0 to capacity - 1, so its sampled keys can be listed in advance. The
    // check after the loop guards the later remainder by the size of this list.
    for (uint64_t k = 0; k < capacity; ++k) {
        if (shared.is_sampled(k)) {
            sampled_stored.push_back(k);
        }
    }
    ASSERT_FALSE(sampled_stored.empty());
    const uint64_t phase1 = 12 * shared.adaptation_period();
    const uint64_t ghost_aging_period = PipelineCache::AGING_PERIOD_PER_ENTRY * ghost_capacity;
    // A quarter more than one aging period, so that an aging falls inside phase 2 wherever the
    // count stood at its start.
    const uint64_t phase2 =
        phase1 + (GetParam().through_an_aging ? ghost_aging_period + ghost_aging_period / 4 : 0);
    std::mt19937_64 rng(0xFEED + capacity);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    uint64_t ghost_agings = 0;
    uint64_t steps_with_dummies = 0;

    for (uint64_t step = 0; step < phase2; ++step) {
        clock.advance(rng() % 3);
        const bool first_phase = step < phase1;
        const uint64_t key =
            first_phase ? rng() % (8 * capacity) : sampled_stored[rng() % sampled_stored.size()];
        // In phase 2 dice is always 0, which selects the first branch below. No erasure, pop or
        // clear can then disturb the stored keys.
        const uint64_t dice = first_phase ? rng() % 1000 : 0;
        if (step == phase1) {
            // Store exactly the keys phase 2 reads.
            shared.clear();
            separate.clear();
            for (uint64_t k = 0; k < capacity; ++k) {
                shared.write(k, 1.0, 1);
                separate.write(k, 1.0, 1);
            }
        }
        // Aging shows as a drop of a ghost's own count of adds without a rebuild.
        uint64_t watched = 0;
        // Picks the first ghost that is not a dummy, as a dummy's count would not move. The bound
        // keeps the index valid even if no normal ghost is found.
        while (watched + 1 < NUM_GHOSTS && separate.ghost(watched).is_dummy()) {
            ++watched;
        }
        const uint64_t updates_before = separate.ghost(watched).wrapped().sketch_updates();
        const uint64_t moves_before = separate.adaptations();
        if (dice < 850) {
            // Cost and value are drawn once and given to both controllers. Drawing them separately
            // would make the two runs differ by input and not by behaviour.
            const double cost = std::pow(10.0, 3.0 * unit(rng));
            const uint64_t value = 1 + rng() % 4;
            // Phase 2 reads without exception, so no write can trigger an adaptation there. In
            // phase 1 this is ordinary use: read what is stored, write what is absent.
            if (shared.contains(key) || !first_phase) {
                ASSERT_EQ(shared.read(key), separate.read(key)) << "step " << step;
            } else {
                shared.write(key, cost, value);
                separate.write(key, cost, value);
            }
        } else if (dice < 900) {
            ASSERT_EQ(shared.erase(key), separate.erase(key)) << "step " << step;
        } else if (dice < 999 ||
                   (GetParam().clear_rarity > 1 && rng() % GetParam().clear_rarity != 0)) {
            // When clear_rarity is above 1, this branch also takes most of the steps where dice is
            // 999. With 32, a clear comes about once in 32,000 steps and no longer once in 1000,
            // so 2048 entries have time to build up.
            const auto a = shared.popitem();
            const auto b = separate.popitem();
            ASSERT_EQ(a.has_value(), b.has_value()) << "step " << step;
            if (a) {
                ASSERT_EQ(a->key, b->key) << "step " << step;
            }
        } else {
            shared.clear();
            separate.clear();
        }
        if (separate.adaptations() == moves_before &&
            separate.ghost(watched).wrapped().sketch_updates() < updates_before) {
            ++ghost_agings;
        }
        ASSERT_EQ(shared.adaptations(), separate.adaptations()) << "step " << step;
        ASSERT_EQ(shared.timeframe_operations(), separate.timeframe_operations());
        ASSERT_EQ(shared.pending_evictions(), separate.pending_evictions()) << "step " << step;
        // Every entry every few steps; every counter now and then.
        const bool counters = step % 512 == 0 || step + 1 == phase2;
        // Entries are compared every capacity / 16 steps: at each step for 16, at every 16th for
        // 256, at every 128th for 2048. Steps that compare counters are never skipped, so the last
        // step always gets the full check.
        if (step % (capacity / 16) != 0 && !counters) {
            continue;
        }
        ASSERT_TRUE(same_cache(shared.main_cache(), separate.main_cache(), counters))
            << "main cache, step " << step;
        ASSERT_TRUE(same_cache(shared.baseline_ghost().wrapped(),
                               separate.baseline_ghost().wrapped(), counters))
            << "baseline, step " << step;
        bool any_dummy = false;
        for (uint64_t i = 0; i < NUM_GHOSTS; ++i) {
            ASSERT_EQ(shared.ghost(i).is_dummy(), separate.ghost(i).is_dummy());
            // Dummies hold nothing worth comparing. The line above has already required both
            // controllers to agree on which ghosts are dummies.
            if (shared.ghost(i).is_dummy()) {
                any_dummy = true;
                continue;
            }
            ASSERT_TRUE(
                same_cache(shared.ghost(i).wrapped(), separate.ghost(i).wrapped(), counters))
                << "ghost " << i << ", step " << step;
        }
        steps_with_dummies += any_dummy ? 1 : 0;
    }
    // The run covered what sharing could get wrong.
    EXPECT_GE(shared.adaptations(), 2u);
    // Only the two smallest sizes run long enough for this demand; the others have no phase 2.
    if (GetParam().through_an_aging) {
        EXPECT_GE(ghost_agings, 1u);
    }
    RecordProperty("moves", static_cast<int>(shared.adaptations()));
    RecordProperty("steps_with_dummies", static_cast<int>(steps_with_dummies));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SharedGhostSketchTest,
                         ::testing::Values(SharingCase{16, true}, SharingCase{64, true},
                                           SharingCase{256, false}, SharingCase{1024, false},
                                           SharingCase{2048, false, 32}));

// ---------------------------------------------------------------------------
// Replay in turns

// Large ghosts advance their inserts block by block in turns and request
// memory one step ahead. That must give exactly what replaying each small
// cache on its own gives: here every small cache has a twin outside the
// controller, fed the same sampled accesses one cache after another, and
// compared entry by entry. Twins are copied again after each rebuild of the
// ghosts. At 4608 entries the ghosts (1152, whose seven tables
// outgrow a per-core cache) take turns without requesting memory
// inside their steps, through a rebuild; at 16,384 with the ghost
// cap raised to 4096 (ghosts of 4096) they do both, for long enough to fill,
// evict and refuse.
struct TurnsCase {
    uint64_t size;
    // At 4608 entries a period is 36,864 operations, so 64 eighths make 294,912 steps. At 16,384
    // the value 4 means half a period, 65,536 steps.
    uint64_t periods_in_eighths;  // steps, in eighths of an adaptation period
    // Half a period is too short for an adaptation, so a rebuild is demanded only of the longer
    // case.
    bool through_rebuilds;
    // This output also becomes the test's name through PrintToStringParamName, so it must remain
    // plain digits and differ between cases.
    friend std::ostream& operator<<(std::ostream& os, const TurnsCase& c) { return os << c.size; }
};

class ReplayInTurnsTest : public ::testing::TestWithParam<TurnsCase> {};

TEST_P(ReplayInTurnsTest, GivesWhatReplayingEachSmallCacheAloneGives) {
    ManualClock clock(1);
    // The raised cap matters for both sizes. A quarter of 4608 is 1152 and a quarter of 16,384 is
    // 4096, and both would otherwise be cut to 1024.
    CorvaneCache cache(GetParam().size, clock, CorvaneCache::GhostSketches::shared,
                       {.max_ghost_capacity = 4096});
    // If the controller replayed the caches one after another, the twins would be compared with
    // the same procedure and the test would pass without checking anything.
    ASSERT_TRUE(cache.replays_in_turns());
    const uint64_t capacity = cache.capacity();

    std::vector<PipelineCacheProxy> twins;
    const auto copy_twins = [&] {
        twins.clear();
        cache.baseline_ghost().prepare_for_copy();
        twins.push_back(cache.baseline_ghost());
        for (uint64_t i = 0; i < NUM_GHOSTS; ++i) {
            cache.ghost(i).prepare_for_copy();
            twins.push_back(cache.ghost(i));
            // The dummy state is set explicitly on the copy, so that a twin ignores accesses
            // exactly as its ghost does.
            if (cache.ghost(i).is_dummy()) {
                twins.back().make_dummy();
            }
            // As in the controller, a ghost's sketch is as wide as the
            // baseline's, whatever the ghost holds.
            twins.back().storage().size_sketch_by_owner();
        }
    };
    const auto small_cache = [&](size_t i) -> PipelineCacheProxy& {
        // Index 0 stands for the baseline and i for ghost i - 1, matching the order in which the
        // twins are copied.
        return i == 0 ? cache.baseline_ghost() : cache.ghost(i - 1);
    };
    const auto replay_on_twins = [&](uint64_t key, double cost, uint64_t value) {
        for (size_t i = 0; i < twins.size(); ++i) {
            PipelineCacheProxy& twin = twins[i];
            if (i > 0) {
                // The baseline's twin comes first in the loop, so its sketch already has its width
                // for this access when the others catch up. Replaying in another order could leave
                // a ghost's twin with a narrower sketch and different counts.
                twin.storage().grow_sketch_to(twins[0].wrapped().sketch().width());
            }
            // find_item does the bookkeeping of a hit by itself. On a miss the entry is inserted
            // and at most one pushed-out entry dropped, so a twin's queue is empty between
            // accesses.
            if (twin.find_item(key) == nullptr) {
                twin.insert_item(key, cost, value);
                if (twin.should_evict()) {
                    twin.evict_item();
                }
            }
        }
    };
    const auto compare = [&](uint64_t step, bool counters) {
        for (size_t i = 0; i < twins.size(); ++i) {
            const PipelineCacheProxy& small = small_cache(i);
            ASSERT_EQ(small.is_dummy(), twins[i].is_dummy()) << "cache " << i;
            if (small.is_dummy()) {
                continue;
            }
            ASSERT_TRUE(testing_support::same_entries(small.wrapped(), twins[i].wrapped()))
                << "cache " << i << " (0 is the baseline), step " << step;
            ASSERT_EQ(small.wrapped().quanta_alloc(), twins[i].wrapped().quanta_alloc());
            // Replay in turns must also finish its evictions within the access and leave nothing
            // queued.
            ASSERT_EQ(small.wrapped().eviction_queue_size(), 0u);
            if (counters) {
                ASSERT_TRUE(testing_support::same_counters(small.wrapped().sketch(),
                                                           twins[i].wrapped().sketch()))
                    << "cache " << i << ", step " << step;
            }
        }
    };

    // AdaptiveTraffic: the small caches fill, evict and refuse, and quanta
    // move.
    copy_twins();
    const uint64_t steps = GetParam().periods_in_eighths * cache.adaptation_period() / 8;
    std::mt19937_64 rng(0xAB + capacity);
    AdaptiveTraffic traffic(capacity);
    uint64_t rebuilds = 0;
    for (uint64_t step = 0; step < steps; ++step) {
        // The clock moves only here, so the controller and the twins handle one access at the same
        // time and store equal access times.
        clock.advance(rng() % 3);
        const auto [key, cost] = traffic.next(rng);
        const uint64_t moves_before = cache.adaptations();
        if (rng() % 100 < 2) {
            const bool held = cache.contains(key);
            ASSERT_EQ(cache.erase(key), held);
            // Erasing a key the main cache does not hold leaves the small caches alone, so the
            // twins must not lose it either. Example: a ghost that kept a key longer than the main
            // cache still has it afterwards.
            if (held && cache.is_sampled(key)) {
                for (PipelineCacheProxy& twin : twins) {
                    // Each twin evicts on its own, so some may have lost the key already.
                    if (twin.contains(key)) {
                        twin.erase(key);
                    }
                }
            }
        } else if (cache.contains(key)) {
            const auto pair = cache.read(key);
            ASSERT_TRUE(pair.has_value());
            if (cache.is_sampled(key)) {
                // A hit is replayed with the pair stored in the main cache, not with a newly drawn
                // one. A small cache that lacks the key inserts that pair.
                replay_on_twins(key, pair->first, pair->second);
            }
        } else {
            const uint64_t value = 1 + rng() % 4;
            cache.write(key, cost, value);
            if (cache.is_sampled(key)) {
                replay_on_twins(key, cost, value);
            }
        }
        // Empties the queue after each step, so that it does not grow over hundreds of thousands
        // of steps.
        while (cache.popitem()) {
        }
        // The write that adapts also rebuilds the ghosts, after which the old twins mean nothing.
        // They are copied afresh and the comparison is skipped, since new copies are equal anyway.
        if (cache.adaptations() != moves_before) {
            ++rebuilds;
            copy_twins();
            continue;
        }
        if (step % 997 == 0 || step + 1 == steps) {
            // Entries are compared every 997 steps and the counters every 16th time, that is every
            // 15,952 steps. The last step gets both, unless it has just rebuilt the ghosts.
            compare(step, step % (16 * 997) == 0 || step + 1 == steps);
        }
    }
    if (GetParam().through_rebuilds) {
        EXPECT_GE(rebuilds, 1u);
    }
    RecordProperty("moves", static_cast<int>(rebuilds));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReplayInTurnsTest,
                         ::testing::Values(TurnsCase{4608, 64, true}, TurnsCase{16384, 4, false}),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace corvane
