// The controller's options: the ghost cap and the sampling salt (below the cap
// the ghosts and the sampled keys are exactly the quarter-size ones; above it
// the ghosts hold the cap and see the share cap / capacity of the keys, the
// ones with the smallest hashes, whatever traffic the cache has seen), and
// the sketch salt.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <vector>

#include "cache/engine_options.h"
#include "cache/pipeline_cache.h"
#include "cache/pipeline_cache_proxy.h"
#include "cache/time_source.h"
#include "module/corvane_cache.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace corvane {
namespace {

constexpr uint64_t NUM_GHOSTS = GhostCaches::NUM_GHOST_CACHES;
// Larger than the ghosts of any size: today's quarter-size rule everywhere.
constexpr EngineOptions UNCAPPED{.max_ghost_capacity = uint64_t{1} << 40};

// XXH3 of the key's 8 little-endian bytes with a seed, written out
// independently of the controller.
uint64_t salted_hash(uint64_t key, uint64_t salt) {
    unsigned char bytes[8];
    for (unsigned i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>((key >> (8 * i)) & 0xFF);
    }
    return XXH3_64bits_withSeed(bytes, sizeof(bytes), salt);
}

// Keys 0 .. n-1 that the cache samples.
std::vector<uint64_t> sampled_keys(const CorvaneCache& cache, uint64_t n) {
    std::vector<uint64_t> keys;
    for (uint64_t key = 0; key < n; ++key) {
        if (cache.is_sampled(key)) {
            keys.push_back(key);
        }
    }
    return keys;
}

// Whether `count` of `n` independent draws is within 5 standard deviations of
// rate x n.
::testing::AssertionResult within_five_sigma(uint64_t count, uint64_t n, double rate) {
    const double expected = rate * static_cast<double>(n);
    const double sigma = std::sqrt(expected * (1.0 - rate));
    if (std::abs(static_cast<double>(count) - expected) <= 5.0 * sigma) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << count << " of " << n << ", expected " << expected << " +- " << 5.0 * sigma;
}

// ---------------------------------------------------------------------------
// Sizing and sampling rate

struct CapCase {
    const char* name;
    uint64_t size;
    uint64_t cap;
    uint64_t ghost_quantum;
    bool capped;
};

void PrintTo(const CapCase& c, std::ostream* os) {
    *os << c.name;
}

class GhostCapTest : public ::testing::TestWithParam<CapCase> {};

TEST_P(GhostCapTest, SizesGhostsAndSamplesAtTheirShareOfTheCache) {
    const CapCase& c = GetParam();
    ManualClock clock;
    CorvaneCache cache(c.size, clock, CorvaneCache::GhostSketches::shared,
                       {.max_ghost_capacity = c.cap});
    const uint64_t ghost_capacity = NUM_QUANTA * c.ghost_quantum;
    EXPECT_EQ(cache.baseline_ghost().wrapped().quantum_size(), c.ghost_quantum);
    EXPECT_EQ(cache.baseline_ghost().capacity(), ghost_capacity);
    for (uint64_t i = 0; i < NUM_GHOSTS; ++i) {
        EXPECT_EQ(cache.ghost(i).wrapped().quantum_size(), c.ghost_quantum) << "ghost " << i;
    }
    EXPECT_LE(ghost_capacity, c.cap);
    // The period counts every operation, capped or not.
    EXPECT_EQ(cache.adaptation_period(),
              CorvaneCache::ADAPTATION_PERIOD_PER_ENTRY * cache.capacity());

    constexpr uint64_t N = 400'000;
    const std::vector<uint64_t> sampled = sampled_keys(cache, N);
    const double rate =
        c.capped ? static_cast<double>(ghost_capacity) / static_cast<double>(cache.capacity())
                 : 0.25;
    EXPECT_TRUE(within_five_sigma(sampled.size(), N, rate));

    if (!c.capped) {
        // Exactly the quarter whose hash has its two low bits clear.
        for (uint64_t key = 0; key < N; ++key) {
            ASSERT_EQ(cache.is_sampled(key), (salted_hash(key, 0) & 3) == 0) << "key " << key;
        }
        return;
    }
    // A threshold on the hash: every sampled key hashes below every other.
    uint64_t highest_sampled = 0;
    uint64_t lowest_unsampled = std::numeric_limits<uint64_t>::max();
    for (uint64_t key = 0; key < N; ++key) {
        const uint64_t hash = salted_hash(key, 0);
        if (cache.is_sampled(key)) {
            highest_sampled = std::max(highest_sampled, hash);
        } else {
            lowest_unsampled = std::min(lowest_unsampled, hash);
        }
    }
    EXPECT_LT(highest_sampled, lowest_unsampled);
    // ... and that threshold is the rate's share of the hash range, to
    // within the gap between neighbouring hashes of N keys.
    const double threshold = std::ldexp(static_cast<double>(highest_sampled), -64);
    EXPECT_NEAR(threshold, rate, 50.0 / static_cast<double>(N));
}

INSTANTIATE_TEST_SUITE_P(Cases, GhostCapTest,
                         ::testing::Values(
                             // The ghosts of 256 entries are 64: a cap of 64 does not bind.
                             CapCase{"Size256AtItsGhostCapacity", 256, 64, 4, false},
                             CapCase{"Size256Capped", 256, 48, 3, true},
                             CapCase{"Size16AtTheSmallestCap", 16, 16, 1, false},
                             CapCase{"Size4096AtItsGhostCapacity", 4096, 1024, 64, false},
                             // Quanta of 257: uncapped ghosts would be 16 x 65 = 1040.
                             CapCase{"Size4112JustAboveTheCap", 4112, 1024, 64, true},
                             CapCase{"Size65536Capped", 65536, 1024, 64, true},
                             CapCase{"Size65536CapOf16", 65536, 16, 1, true},
                             CapCase{"Size65536Uncapped", 65536, UNCAPPED.max_ghost_capacity, 1024,
                                     false}),
                         [](const ::testing::TestParamInfo<CapCase>& case_info) {
                             return std::string(case_info.param.name);
                         });

TEST(GhostCapLimits, RejectsCapsThatAreNotPositiveMultiplesOf16) {
    for (const uint64_t cap :
         {uint64_t{0}, uint64_t{8}, uint64_t{1000}, std::numeric_limits<uint64_t>::max()}) {
        SCOPED_TRACE(cap);
        EXPECT_THROW(CorvaneCache(256, SystemClock::instance(), CorvaneCache::GhostSketches::shared,
                                  {.max_ghost_capacity = cap}),
                     std::invalid_argument);
    }
}

// ---------------------------------------------------------------------------
// Salt

struct SaltCase {
    const char* name;
    uint64_t size;
    uint64_t cap;
    bool capped;
};

void PrintTo(const SaltCase& c, std::ostream* os) {
    *os << c.name;
}

class SamplingSaltTest : public ::testing::TestWithParam<SaltCase> {};

TEST_P(SamplingSaltTest, SaltZeroIsTheUnsaltedRuleAndOthersDrawOtherKeys) {
    const SaltCase& c = GetParam();
    auto make = [&](uint64_t salt) {
        return CorvaneCache(c.size, SystemClock::instance(), CorvaneCache::GhostSketches::shared,
                            {.max_ghost_capacity = c.cap, .sampling_salt = salt});
    };
    constexpr uint64_t N = 200'000;
    const CorvaneCache plain(c.size, SystemClock::instance(), CorvaneCache::GhostSketches::shared,
                             {.max_ghost_capacity = c.cap});
    const CorvaneCache salt0 = make(0);
    const std::vector<uint64_t> unsalted = sampled_keys(plain, N);
    EXPECT_EQ(sampled_keys(salt0, N), unsalted);
    const double rate = static_cast<double>(unsalted.size()) / static_cast<double>(N);

    for (const uint64_t salt : {uint64_t{1}, uint64_t{2}, uint64_t{0x9E3779B97F4A7C15}}) {
        SCOPED_TRACE(salt);
        const CorvaneCache salted = make(salt);
        const std::vector<uint64_t> drawn = sampled_keys(salted, N);
        EXPECT_TRUE(within_five_sigma(drawn.size(), N, rate));
        // Independent draws: the overlap is about rate^2 of the keys, far
        // from the rate itself that equal draws would give.
        uint64_t common = 0;
        for (const uint64_t key : drawn) {
            common += plain.is_sampled(key) ? 1 : 0;
        }
        EXPECT_TRUE(within_five_sigma(common, N, rate * rate));
        if (!c.capped) {
            for (uint64_t key = 0; key < N; ++key) {
                ASSERT_EQ(salted.is_sampled(key), (salted_hash(key, salt) & 3) == 0)
                    << "key " << key;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SamplingSaltTest,
                         ::testing::Values(SaltCase{"Size256", 256, 1024, false},
                                           SaltCase{"Size65536Capped", 65536, 1024, true}),
                         [](const ::testing::TestParamInfo<SaltCase>& case_info) {
                             return std::string(case_info.param.name);
                         });

// The sketch salt redraws the multipliers of the sketches above 256 entries,
// alike in the main cache and the small caches so that the ghosts still
// mirror the baseline, and leaves smaller sketches alone.
TEST(SketchSaltTest, RedrawsTheMultipliersOfGrowingSketchesOnly) {
    constexpr uint64_t SALT = 5;
    // MT19937 seeded with 42 + salt, outputs of 2^32 - 2 or more skipped, +1.
    const auto multipliers = [](uint64_t salt) {
        std::mt19937 generator(static_cast<uint32_t>(42 + salt));
        std::vector<uint32_t> out;
        while (out.size() < CountMinSketch::CACHE_DEPTH) {
            const uint32_t x = static_cast<uint32_t>(generator());
            if (x < 0xFFFFFFFEu) {
                out.push_back(x + 1);
            }
        }
        return out;
    };
    const auto of = [](const CountMinSketch& sketch) {
        std::vector<uint32_t> out;
        for (uint32_t r = 0; r < sketch.depth; ++r) {
            out.push_back(sketch.coefficient(r));
        }
        return out;
    };
    // 256: nothing grows; 1024: the main cache's sketch grows, the ghosts'
    // (256) do not; 2048: all grow.
    for (const uint64_t size : {uint64_t{256}, uint64_t{1024}, uint64_t{2048}}) {
        SCOPED_TRACE(size);
        const CorvaneCache salted(size, SystemClock::instance(),
                                  CorvaneCache::GhostSketches::shared, {.sketch_salt = SALT});
        const CorvaneCache separate(size, SystemClock::instance(),
                                    CorvaneCache::GhostSketches::separate, {.sketch_salt = SALT});
        std::vector<const CountMinSketch*> sketches = {&salted.main_cache().sketch(),
                                                       &salted.baseline_ghost().wrapped().sketch(),
                                                       &salted.ghost_sketch()};
        for (uint64_t i = 0; i < NUM_GHOSTS; ++i) {
            sketches.push_back(&separate.ghost(i).wrapped().sketch());
        }
        for (const CountMinSketch* sketch : sketches) {
            EXPECT_EQ(of(*sketch), multipliers(sketch->is_growing() ? SALT : 0));
        }
        EXPECT_EQ(salted.main_cache().sketch().is_growing(), size > 256);
        EXPECT_EQ(salted.ghost_sketch().is_growing(), size > 1024);
    }
}

// ---------------------------------------------------------------------------
// Traffic

// Mixed reads, writes and erases of uniform keys over 8 x capacity; one key
// in 8 costs 1000 and the rest 1 to 10, which makes quanta move toward the
// cost-aware block. Calls check every `check_every` steps.
template <typename Check>
void drive(CorvaneCache& cache, ManualClock& clock, uint64_t steps, uint64_t seed,
           uint64_t check_every, Check check) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const uint64_t universe = 8 * cache.capacity();
    for (uint64_t step = 0; step < steps; ++step) {
        clock.advance(rng() % 3);
        const uint64_t key = rng() % universe;
        const uint64_t dice = rng() % 100;
        if (dice < 2) {
            cache.erase(key);
        } else if (cache.contains(key)) {
            (void)cache.read(key);
        } else {
            cache.write(key, key % 8 == 0 ? 1000.0 : std::pow(10.0, unit(rng)), 1);
        }
        while (cache.popitem()) {
        }
        if ((step + 1) % check_every == 0) {
            check(step);
        }
    }
}

std::vector<std::vector<uint64_t>> small_cache_keys(CorvaneCache& cache) {
    std::vector<std::vector<uint64_t>> keys{cache.baseline_ghost().keys()};
    for (uint64_t i = 0; i < NUM_GHOSTS; ++i) {
        keys.push_back(cache.ghost(i).keys());
    }
    return keys;
}

// A cap that the ghosts reach exactly changes nothing: the same traffic
// leaves the same entries, ghosts and splits as uncapped ghosts do.
class AtTheCapTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(AtTheCapTest, BehavesExactlyAsUncapped) {
    const uint64_t size = GetParam();
    ManualClock clock_a(1);
    ManualClock clock_b(1);
    CorvaneCache uncapped(size, clock_a, CorvaneCache::GhostSketches::shared, UNCAPPED);
    const uint64_t ghost_capacity = uncapped.baseline_ghost().capacity();
    CorvaneCache at_cap(size, clock_b, CorvaneCache::GhostSketches::shared,
                        {.max_ghost_capacity = ghost_capacity});
    ASSERT_EQ(at_cap.baseline_ghost().capacity(), ghost_capacity);

    const uint64_t steps = 12 * uncapped.adaptation_period();
    std::vector<std::vector<uint64_t>> seen_at_checks;
    drive(uncapped, clock_a, steps, 0xCA9 + size, steps / 6,
          [&](uint64_t) { seen_at_checks.push_back(uncapped.keys()); });
    size_t check = 0;
    drive(at_cap, clock_b, steps, 0xCA9 + size, steps / 6, [&](uint64_t step) {
        ASSERT_EQ(at_cap.keys(), seen_at_checks.at(check++)) << "step " << step;
    });
    EXPECT_EQ(at_cap.values(), uncapped.values());
    EXPECT_EQ(at_cap.adaptations(), uncapped.adaptations());
    EXPECT_EQ(at_cap.get_current_config(), uncapped.get_current_config());
    EXPECT_EQ(small_cache_keys(at_cap), small_cache_keys(uncapped));
    // The run adapted, so the comparison covered rebuilt ghosts.
    EXPECT_GE(uncapped.adaptations(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AtTheCapTest, ::testing::Values(256, 1008, 4096));

// Capped ghosts stay consistent models: they hold sampled keys only, never
// more than the cap, keep the main cache's split, and adaptations happen.
TEST(CappedTraffic, GhostsHoldOnlySampledKeysAndFollowTheSplit) {
    ManualClock clock(1);
    // Quanta of 256 would give ghosts of 1024; the cap makes them 256, fed
    // one key in 16.
    CorvaneCache cache(4096, clock, CorvaneCache::GhostSketches::shared,
                       {.max_ghost_capacity = 256});
    ASSERT_EQ(cache.baseline_ghost().capacity(), 256u);
    const CorvaneCache fresh(4096, clock, CorvaneCache::GhostSketches::shared,
                             {.max_ghost_capacity = 256});
    uint64_t sampled_seen = 0;
    drive(cache, clock, 16 * cache.adaptation_period(), 0x5EED, 997, [&](uint64_t step) {
        cache.main_cache().validate_sizes();
        PipelineCacheProxy& baseline = cache.baseline_ghost();
        ASSERT_EQ(baseline.wrapped().quanta_alloc(), cache.main_cache().quanta_alloc())
            << "step " << step;
        ASSERT_LE(baseline.size(), 256u);
        for (const std::vector<uint64_t>& keys : small_cache_keys(cache)) {
            for (const uint64_t key : keys) {
                // The same answer as a cache that saw no traffic.
                ASSERT_TRUE(cache.is_sampled(key) && fresh.is_sampled(key))
                    << "key " << key << ", step " << step;
            }
        }
        for (uint64_t i = 0; i < NUM_GHOSTS; ++i) {
            cache.ghost(i).wrapped().validate_sizes();
        }
        sampled_seen = std::max<uint64_t>(sampled_seen, baseline.size());
    });
    // The ghosts filled: the traffic reached them.
    EXPECT_EQ(sampled_seen, 256u);
    EXPECT_GE(cache.adaptations(), 1u);
}

}  // namespace
}  // namespace corvane
