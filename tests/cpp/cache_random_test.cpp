// Randomized check of PipelineCache against a model, with fixed seeds.
//
// Long sequences of inserts, reads, updates, erases, quantum moves in every
// direction, clears, evictions and copy-assignments run on caches of 64, 256
// and 1024 entries under a ManualClock that advances by random steps
// (including none, so last_access values tie). The model knows every stored
// key's cost, value and last_access, the queued entries in order, the
// allocation and the timeframe statistics; after every step the cache must
// agree with it, read only through side-effect-free accessors.
//
// Every inserted key ends up exactly one of: stored, queued (and later
// evicted), erased, cleared, dropped by a copy-assignment, or refused. An
// insertion into a cache that is not full stores the key and queues nothing;
// into a full cache it either queues exactly one formerly stored entry or,
// only when FIFO and ALRU own no quanta, is refused and queues nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "blocks/cost_aware_lfu_block.h"
#include "cache/pipeline_cache.h"
#include "cache/time_source.h"
#include "cache_test_support.h"

namespace corvane {
namespace {

using testing_support::peek;

struct Expected {
    double cost;
    uint64_t value;
    uint64_t last_access;
};

// How often each path of interest was taken, so a run that never reached a
// path fails instead of passing vacuously.
struct Coverage {
    uint64_t inserts_into_full = 0;
    uint64_t refusals = 0;
    uint64_t evictions = 0;
    uint64_t erases = 0;
    uint64_t updates = 0;
    uint64_t reads = 0;
    uint64_t clears = 0;
    uint64_t copies = 0;
    uint64_t moves = 0;
    uint64_t moves_into_block_without_quanta = 0;
    uint64_t moves_taking_last_quantum = 0;
    uint64_t moves_from_empty_block = 0;
    uint64_t moves_of_less_than_a_quantum = 0;
    uint64_t moves_in_cache_not_full = 0;
};

// How key i of a run's key universe is spelled: small consecutive numbers,
// numbers that differ only in their high bits, or numbers spread over the
// whole range. Index 0 is key 0 in every kind.
enum class KeyKind { SEQUENTIAL, HIGH_BITS, SPREAD };

uint64_t key_for(KeyKind kind, uint64_t i) {
    switch (kind) {
        case KeyKind::SEQUENTIAL:
            return i;
        case KeyKind::HIGH_BITS:
            return i << 40;
        case KeyKind::SPREAD:
            break;
    }
    return i * 0x9E3779B97F4A7C15ULL;  // an odd multiplier: a bijection
}

class Harness {
public:
    Harness(PipelineCache& cache, ManualClock& clock, std::mt19937_64& rng, Coverage& coverage,
            KeyKind key_kind)
        : m_cache(cache),
          m_clock(clock),
          m_rng(rng),
          m_coverage(coverage),
          m_key_kind(key_kind),
          m_capacity(cache.capacity()),
          m_quantum(cache.quantum_size()),
          m_period(PipelineCache::AGING_PERIOD_PER_ENTRY * cache.capacity()) {}

    // A model for a fresh copy of `source`'s cache.
    static Harness copy_of(const Harness& source, PipelineCache& copy) {
        Harness h(copy, source.m_clock, source.m_rng, source.m_coverage, source.m_key_kind);
        h.m_stored = source.m_stored;
        h.m_alloc = source.m_alloc;
        h.m_steps = source.m_steps;
        return h;
    }

    void step(bool allow_copy) {
        m_clock.advance(m_rng() % 3);  // a third of the steps tie with the last one
        // Each block in turn attracts most moves for a while.
        m_drift_target = (m_steps++ / DRIFT_PHASE) % NUM_BLOCKS;
        const uint64_t r = m_rng() % 1000;
        if (r < 450) {
            access(random_key());
        } else if (r < 520) {
            erase();
        } else if (r < 650) {
            move();
        } else if (r < 800) {
            evict();
        } else if (r < 810) {
            reset_stats();
        } else if (r < 830) {
            // About once per 3 x capacity steps: long enough to fill up again.
            if (m_rng() % (3 * m_capacity) < 50) {
                clear();
            }
        } else if (r < 834 && allow_copy) {
            copy_assign();
        } else {
            access(random_key());
        }
    }

    void verify() const {
        m_cache.validate_sizes();
        ASSERT_EQ(m_cache.size(), m_stored.size());
        ASSERT_EQ(m_cache.empty(), m_stored.empty());
        ASSERT_EQ(m_cache.eviction_queue_size(), m_queued.size());
        ASSERT_EQ(m_cache.should_evict(), !m_queued.empty());
        ASSERT_EQ(m_cache.capacity(), m_capacity);
        ASSERT_EQ(m_cache.quanta_alloc(), m_alloc);
        uint64_t held = 0;
        for (uint64_t b = 0; b < NUM_BLOCKS; ++b) {
            ASSERT_EQ(m_cache.block(b).capacity(), m_alloc[b] * m_quantum) << "block " << b;
            ASSERT_LE(m_cache.block(b).size(), m_cache.block(b).capacity()) << "block " << b;
            held += m_cache.block(b).size();
            ASSERT_EQ(m_cache.can_adapt(b, false), m_alloc[b] > 0);
            ASSERT_EQ(m_cache.can_adapt(b, true), m_alloc[b] < NUM_QUANTA);
        }
        ASSERT_EQ(held, m_stored.size());
        // Records first: values() reads through them and would abort on a
        // stale one instead of failing here with the key.
        for (const auto& [key, expected] : m_stored) {
            const EntryData* e = peek(m_cache, key);
            ASSERT_NE(e, nullptr) << "key " << key << " is not findable";
            ASSERT_EQ(e->key, key);
            ASSERT_EQ(std::tie(e->cost, e->value, e->last_access),
                      std::tie(expected.cost, expected.value, expected.last_access))
                << "key " << key;
        }
        // As many distinct listed keys as modelled ones, each of them modelled:
        // the two key sets are equal.
        const auto keys = m_cache.keys();
        const auto values = m_cache.values();
        ASSERT_EQ(keys.size(), m_stored.size());
        ASSERT_EQ(values.size(), m_stored.size());
        auto sorted = keys;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
        for (size_t i = 0; i < keys.size(); ++i) {
            const uint64_t key = keys[i];
            const auto it = m_stored.find(key);
            ASSERT_NE(it, m_stored.end()) << "keys() lists " << key;
            const Expected& expected = it->second;
            ASSERT_EQ(values[i], std::make_tuple(expected.cost, expected.value)) << "key " << key;
        }
        ASSERT_EQ(m_cache.timeframe_stats().num_of_requests, m_requests);
        ASSERT_DOUBLE_EQ(m_cache.timeframe_stats().total_cost, m_total_cost);
        ASSERT_EQ(m_cache.sketch_updates(), m_sketch_updates);
    }

    const PipelineCache& cache() const { return m_cache; }

private:
    // Three times as many keys as places.
    uint64_t random_key() { return key_for(m_key_kind, m_rng() % (3 * m_capacity)); }

    double random_cost() {
        switch (m_rng() % 20) {
            case 0:
                return 0.0;
            case 1:
                return -1.5;
            case 2:
                return 1e6;
            default:
                return static_cast<double>(m_rng() % 1000) / 100.0;
        }
    }

    uint64_t random_value() { return m_rng() % 10 == 0 ? 0 : m_rng() % 50 + 1; }

    // Counts one sketch update, as every get_item, update_item and
    // insert_item does; returns whether that update aged the sketch.
    bool count_access() {
        ++m_requests;
        if (++m_sketch_updates >= m_period) {
            m_sketch_updates = 0;
            return true;
        }
        return false;
    }

    void access(uint64_t key) {
        const uint32_t estimate = m_cache.sketch().estimate(key);
        bool aged = false;
        if (m_stored.count(key) == 0) {
            aged = insert(key);
        } else if (m_rng() % 10 < 7) {
            const EntryData& e = m_cache.get_item(key);
            aged = count_access();
            ++m_coverage.reads;
            Expected& expected = m_stored.at(key);
            ASSERT_EQ(std::tie(e.key, e.cost, e.value),
                      std::tie(key, expected.cost, expected.value));
            ASSERT_EQ(e.last_access, m_clock.now_ms());
            expected.last_access = m_clock.now_ms();
        } else {
            const double cost = random_cost();
            const uint64_t value = random_value();
            m_cache.update_item(key, cost, value);
            aged = count_access();
            ++m_coverage.updates;
            m_stored[key] = Expected{cost, value, m_clock.now_ms()};
        }
        if (!aged) {
            // Conservative update raises the key's minimum by exactly one.
            ASSERT_EQ(m_cache.sketch().estimate(key), estimate + 1) << "key " << key;
        }
    }

    // Returns whether the insertion aged the sketch.
    bool insert(uint64_t key) {
        const bool was_full = m_cache.size() == m_capacity;
        const uint64_t queued_before = m_cache.eviction_queue_size();
        const double cost = random_cost();
        const uint64_t value = random_value();

        m_cache.insert_item(key, cost, value);
        const bool aged = count_access();
        m_total_cost += cost * static_cast<double>(value);

        std::vector<uint64_t> vanished;
        for (const auto& [k, expected] : m_stored) {
            if (!m_cache.contains(k)) {
                vanished.push_back(k);
            }
        }
        if (m_cache.contains(key)) {
            if (was_full) {
                ++m_coverage.inserts_into_full;
                EXPECT_EQ(vanished.size(), 1u) << "insert of " << key << " into a full cache";
                EXPECT_EQ(m_cache.eviction_queue_size(), queued_before + 1);
                if (vanished.size() != 1) {
                    ADD_FAILURE() << "cannot follow the model any further";
                    return aged;
                }
                const Expected& left = m_stored.at(vanished[0]);
                m_queued.push_back(EntryData{vanished[0], left.cost, left.value, left.last_access});
                m_stored.erase(vanished[0]);
            } else {
                EXPECT_TRUE(vanished.empty()) << "insert of " << key << " with room left";
                EXPECT_EQ(m_cache.eviction_queue_size(), queued_before);
            }
            m_stored[key] = Expected{cost, value, m_clock.now_ms()};
        } else {
            // Neither stored nor queued: refused, which needs a full cache
            // whose only block with quanta is the cost-aware one.
            ++m_coverage.refusals;
            EXPECT_TRUE(was_full) << "key " << key << " lost while the cache had room";
            EXPECT_TRUE(vanished.empty());
            EXPECT_EQ(m_cache.eviction_queue_size(), queued_before);
            EXPECT_EQ(m_alloc[FIFO_BLOCK], 0u);
            EXPECT_EQ(m_alloc[ALRU_BLOCK], 0u);
        }
        return aged;
    }

    void erase() {
        if (m_stored.empty()) {
            return;
        }
        auto it = m_stored.begin();
        std::advance(it, static_cast<long>(m_rng() % m_stored.size()));
        const uint64_t key = it->first;
        m_cache.erase(key);
        m_stored.erase(it);
        ++m_coverage.erases;
        ASSERT_FALSE(m_cache.contains(key));
    }

    void move() {
        // Moves lean toward a drifting target block, so that allocations reach
        // the extremes (every quantum in one block, blocks with none).
        uint64_t dest = m_rng() % 10 < 6 ? m_drift_target : m_rng() % NUM_BLOCKS;
        uint64_t src = m_rng() % NUM_BLOCKS;
        if (src == dest) {
            src = (src + 1 + m_rng() % 2) % NUM_BLOCKS;
        }
        if (m_alloc[src] == 0 || m_alloc[dest] == NUM_QUANTA) {
            ASSERT_FALSE(m_cache.can_adapt(src, false) && m_cache.can_adapt(dest, true));
            return;
        }
        const uint64_t src_size = m_cache.block(src).size();
        const uint64_t dest_size = m_cache.block(dest).size();
        const uint64_t moved = std::min(m_quantum, src_size);
        ++m_coverage.moves;
        m_coverage.moves_into_block_without_quanta += m_alloc[dest] == 0 ? 1 : 0;
        m_coverage.moves_taking_last_quantum += m_alloc[src] == 1 ? 1 : 0;
        m_coverage.moves_from_empty_block += src_size == 0 ? 1 : 0;
        m_coverage.moves_of_less_than_a_quantum += src_size > 0 && src_size < m_quantum ? 1 : 0;
        m_coverage.moves_in_cache_not_full += m_cache.size() < m_capacity ? 1 : 0;

        m_cache.move_quantum(src, dest);
        --m_alloc[src];
        ++m_alloc[dest];

        ASSERT_EQ(m_cache.block(src).size(), src_size - moved) << src << " -> " << dest;
        ASSERT_EQ(m_cache.block(dest).size(), dest_size + moved) << src << " -> " << dest;
    }

    void evict() {
        for (uint64_t n = m_rng() % 3 + 1; n > 0 && !m_queued.empty(); --n) {
            ASSERT_TRUE(m_cache.should_evict());
            const EntryData got = m_cache.evict_item();
            const EntryData& expected = m_queued.front();
            ASSERT_EQ(std::tie(got.key, got.cost, got.value, got.last_access),
                      std::tie(expected.key, expected.cost, expected.value, expected.last_access));
            m_queued.pop_front();
            ++m_coverage.evictions;
        }
    }

    void reset_stats() {
        m_cache.reset_timeframe_stats();
        m_requests = 0;
        m_total_cost = 0.0;
    }

    void clear() {
        m_cache.clear();
        m_stored.clear();  // the queue, statistics and allocation stay
        ++m_coverage.clears;
    }

    // Copies the cache, runs a few steps on the copy, checks that the source
    // did not notice, and assigns the copy back.
    void copy_assign() {
        m_cache.prepare_for_copy();
        PipelineCache copy(m_cache);
        Harness side = copy_of(*this, copy);
        ASSERT_NO_FATAL_FAILURE(side.verify());
        const auto& copy_lfu = static_cast<const CostAwareLFUBlock&>(copy.block(CA_LFU_BLOCK));
        ASSERT_EQ(&copy_lfu.sketch(), &copy.sketch());
        for (uint64_t n = m_rng() % 25 + 5; n > 0; --n) {
            ASSERT_NO_FATAL_FAILURE(side.step(false));
            ASSERT_NO_FATAL_FAILURE(side.verify());
        }
        ASSERT_NO_FATAL_FAILURE(verify());

        copy.prepare_for_copy();
        m_cache = copy;
        m_stored = side.m_stored;
        m_alloc = side.m_alloc;
        m_queued.clear();  // waiting entries are dropped, the copy's are not taken
        m_requests = 0;
        m_total_cost = 0.0;
        m_sketch_updates = 0;
        ++m_coverage.copies;
        for (uint64_t i = 0; i < 3 * m_capacity; i += 17) {
            const uint64_t key = key_for(m_key_kind, i);
            ASSERT_EQ(m_cache.sketch().estimate(key), copy.sketch().estimate(key));
        }
    }

    PipelineCache& m_cache;
    ManualClock& m_clock;
    std::mt19937_64& m_rng;
    Coverage& m_coverage;
    const KeyKind m_key_kind;
    const uint64_t m_capacity;
    const uint64_t m_quantum;
    const uint64_t m_period;

    std::unordered_map<uint64_t, Expected> m_stored;
    std::deque<EntryData> m_queued;
    std::array<uint64_t, NUM_BLOCKS> m_alloc = {2, 6, 8};
    uint64_t m_requests = 0;
    double m_total_cost = 0.0;
    uint64_t m_sketch_updates = 0;
    static constexpr uint64_t DRIFT_PHASE = 400;
    uint64_t m_steps = 0;
    uint64_t m_drift_target = FIFO_BLOCK;
};

struct RandomRun {
    const char* name;
    uint64_t quantum_size;  // 0: PipelineCache(), 4 via PipelineCache(true)
    KeyKind keys;
    uint64_t steps;
    uint64_t seed;
};

std::ostream& operator<<(std::ostream& os, const RandomRun& run) {
    return os << run.name << " seed " << run.seed;
}

class CacheRandomTest : public ::testing::TestWithParam<RandomRun> {};

TEST_P(CacheRandomTest, AgreesWithTheModelAfterEveryStep) {
    const RandomRun& run = GetParam();
    ManualClock clock(1'700'000'000'000);
    std::unique_ptr<PipelineCache> cache;
    if (run.quantum_size == 0) {
        cache = std::make_unique<PipelineCache>(false, clock);
    } else if (run.quantum_size == PipelineCache::SMALL_QUANTUM_SIZE) {
        cache = std::make_unique<PipelineCache>(true, clock);
    } else {
        cache.reset(new PipelineCache(PipelineCache::with_quantum_size(run.quantum_size, clock)));
    }
    std::mt19937_64 rng(run.seed);
    Coverage coverage;
    Harness harness(*cache, clock, rng, coverage, run.keys);

    for (uint64_t i = 0; i < run.steps; ++i) {
        harness.step(true);
        ASSERT_FALSE(HasFailure()) << "step " << i;
        harness.verify();
        ASSERT_FALSE(HasFailure()) << "after step " << i;
    }

    EXPECT_GT(coverage.inserts_into_full, 0u);
    EXPECT_GT(coverage.refusals, 0u);
    EXPECT_GT(coverage.evictions, 0u);
    EXPECT_GT(coverage.erases, 0u);
    EXPECT_GT(coverage.updates, 0u);
    EXPECT_GT(coverage.reads, 0u);
    EXPECT_GT(coverage.clears, 0u);
    EXPECT_GT(coverage.copies, 0u);
    EXPECT_GT(coverage.moves_into_block_without_quanta, 0u);
    EXPECT_GT(coverage.moves_taking_last_quantum, 0u);
    EXPECT_GT(coverage.moves_from_empty_block, 0u);
    EXPECT_GT(coverage.moves_of_less_than_a_quantum, 0u);
    EXPECT_GT(coverage.moves_in_cache_not_full, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CacheRandomTest,
    ::testing::Values(
        RandomRun{"small64", PipelineCache::SMALL_QUANTUM_SIZE, KeyKind::SPREAD, 6000, 11},
        RandomRun{"small64", PipelineCache::SMALL_QUANTUM_SIZE, KeyKind::SEQUENTIAL, 6000, 12},
        RandomRun{"small64", PipelineCache::SMALL_QUANTUM_SIZE, KeyKind::HIGH_BITS, 6000, 13},
        RandomRun{"default256", 0, KeyKind::SPREAD, 6000, 21},
        RandomRun{"default256", 0, KeyKind::HIGH_BITS, 6000, 22},
        RandomRun{"large1024", 64, KeyKind::SEQUENTIAL, 8000, 31}),
    [](const ::testing::TestParamInfo<RandomRun>& run_info) {
        return std::string(run_info.param.name) + "_seed" + std::to_string(run_info.param.seed);
    });

}  // namespace
}  // namespace corvane
