/*
 * Keeps a main cache and tunes how its capacity is split, by replaying a hash-selected subset of
 * accesses on a baseline ghost and six ghosts with slightly different splits. A read hit or a
 * write of a sampled key is located in the small caches, has its memory reserved, and only then
 * ticks the shared clock, touches the main cache and is replayed. Reads advance the timeframe
 * count but do not adapt; a write ends with the adaptation check. That check must come out as
 * reserve_adaptation predicted before the write changed anything. After a quantum moves, the
 * ghosts are rebuilt from the baseline, so main cache and baseline have to make the same move
 * first.
 */
#include "module/corvane_cache.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "primitives/contract.h"
#include "primitives/cpu_cache.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace corvane {

namespace {

// Used twice: as the divisor of the quantum size, and less one as the sampling mask. A mask of 3
// keeps about one hash in four, so a ghost of a quarter of the capacity sees about a quarter of
// the keys.
constexpr uint64_t GHOST_SHRINK = 4;
// Uncapped ghosts sample the keys whose hash is 0 modulo GHOST_SHRINK.
static_assert(std::has_single_bit(GHOST_SHRINK));

// Makes six separate caches from identical settings; they differ only once update_ghost_caches has
// given each its move. The sketch salt is cut to its low 32 bits, as it is for the main cache and
// the baseline, so their sketches agree.
GhostCaches make_ghosts(uint64_t quantum_size, const TimeSource& clock,
                        const EngineOptions& options, const PipelineOptions& pipeline) {
    auto ghost = [&] {
        return PipelineCacheProxy::with_quantum_size(
            quantum_size, clock, static_cast<uint32_t>(options.sketch_salt), pipeline);
    };
    return GhostCaches{{ghost(), ghost(), ghost(), ghost(), ghost(), ghost()}};
}

// The pipeline options of every cache of a controller of this capacity: the
// door's ages in the main cache's stamps (saturated, a never-stale victim).
PipelineOptions pipeline_for(uint64_t capacity, const EngineOptions& options) {
    // Clamping before the multiplication keeps the product within 64 bits: at capacity 256, 10 per
    // entry gives 2560, while a huge setting gives the largest multiple of 256 that fits. The
    // capacity must not be zero, which capacity_for ensures by returning at least 16.
    const auto stamps = [capacity](uint64_t per_entry) {
        return std::min(per_entry, std::numeric_limits<uint64_t>::max() / capacity) * capacity;
    };
    // A zero age per entry leaves the age in options.pipeline as the caller set it, whereas
    // recount_after is overwritten in every case.
    PipelineOptions pipeline = options.pipeline;
    if (options.door_age_per_entry != 0) {
        pipeline.door_age = stamps(options.door_age_per_entry);
    }
    if (options.door_stale_age_per_entry != 0) {
        pipeline.door_stale_age = stamps(options.door_stale_age_per_entry);
    }
    // A share of at most a few capacities of at most 2^24 entries: exact
    // enough in a double, and far below 2^64.
    pipeline.recount_after =
        static_cast<uint64_t>(options.recount_after_per_entry * static_cast<double>(capacity));
    return pipeline;
}

// Division rounded up, so a quantum of 5 gives 2 and a quantum of 1 still gives 1, never an empty
// ghost. The constructor calls this again to find out whether the cap took effect.
uint64_t uncapped_ghost_quantum_size(uint64_t main_quantum_size) {
    return (main_quantum_size + GHOST_SHRINK - 1) / GHOST_SHRINK;
}

// A quarter of the main quantum, rounded up, unless 16 of those exceed the
// cap, which then sets it.
uint64_t ghost_quantum_size(uint64_t main_quantum_size, const EngineOptions& options) {
    const uint64_t cap = options.max_ghost_capacity;
    // A multiple of the quantum count makes the division below exact, so a capped ghost holds
    // exactly the cap, and ruling out zero keeps its quantum at 1 or more.
    if (cap == 0 || cap % NUM_QUANTA != 0) {
        throw std::invalid_argument("max_ghost_capacity must be a positive multiple of " +
                                    std::to_string(NUM_QUANTA) + ", got " + std::to_string(cap));
    }
    const uint64_t quarter = uncapped_ghost_quantum_size(main_quantum_size);
    // With a main quantum of 100 the quarter is 25 and the ghost would hold 400 entries: a cap of
    // 320 lowers the quantum to 20, and a cap of 400 leaves it at 25.
    return NUM_QUANTA * quarter > cap ? cap / NUM_QUANTA : quarter;
}

}  // namespace

uint64_t CorvaneCache::capacity_for(uint64_t size) {
    if (size == 0) {
        throw std::invalid_argument("maxsize must be at least 1");
    }
    // Checked before rounding, so the addition below cannot overflow. MAX_SIZE is itself a
    // multiple of 16, so rounding up cannot pass it either.
    if (size > MAX_SIZE) {
        throw std::invalid_argument("maxsize must be at most " + std::to_string(MAX_SIZE) +
                                    ", got " + std::to_string(size));
    }
    // 16 stays 16, and 17 becomes (17 + 15) / 16 = 2 quanta of one entry's worth of 16, that is
    // 32.
    return (size + NUM_QUANTA - 1) / NUM_QUANTA * NUM_QUANTA;
}

// Members are initialised in declaration order and later ones read earlier ones, such as the ghost
// quantum, which comes from the finished main cache. When operations are counted the clock starts
// at 0, so the first tick stamps 1. Without adapt_against_baseline both confidences become 0,
// which turns off the difference statistics, the noise test and early adaptation together.
CorvaneCache::CorvaneCache(uint64_t size, const TimeSource& clock, GhostSketches ghost_sketches,
                           const EngineOptions& options)
    : m_clock(&clock),
      m_operation_clock(options.count_operations ? 0 : clock.now_ms()),
      m_main_cache(PipelineCache::with_quantum_size(
          capacity_for(size) / NUM_QUANTA, m_operation_clock,
          static_cast<uint32_t>(options.sketch_salt), pipeline_for(capacity_for(size), options))),
      m_baseline_ghost(PipelineCacheProxy::with_quantum_size(
          ghost_quantum_size(m_main_cache.quantum_size(), options), m_operation_clock,
          static_cast<uint32_t>(options.sketch_salt),
          pipeline_for(m_main_cache.capacity(), options))),
      m_ghost_sketch(m_baseline_ghost.wrapped().sketch()),
      m_share_ghost_sketch(ghost_sketches == GhostSketches::shared),
      m_ghost_caches(make_ghosts(m_baseline_ghost.wrapped().quantum_size(), m_operation_clock,
                                 options, pipeline_for(m_main_cache.capacity(), options))),
      m_adaptation_period(ADAPTATION_PERIOD_PER_ENTRY * m_main_cache.capacity()),
      m_prefetch_ghosts((GhostCaches::NUM_GHOST_CACHES + 1) *
                            m_baseline_ghost.wrapped().table_footprint() >
                        PER_CORE_CACHE_BYTES),
      m_prefetch_main(m_main_cache.table_footprint() > PER_CORE_CACHE_BYTES),
      m_adapt_against_baseline(options.adapt_against_baseline),
      m_count_operations(options.count_operations),
      m_adaptation_confidence(options.adapt_against_baseline ? options.adaptation_confidence : 0.0),
      m_early_adaptation_confidence(
          m_adaptation_confidence > 0.0 ? options.early_adaptation_confidence : 0.0),
      m_sampling_salt(options.sampling_salt),
      m_sample_mask(0),
      m_sample_threshold(0) {
    for (auto& ghost : m_ghost_caches.caches) {
        ghost.storage().size_sketch_by_owner();
    }
    // Comparing quanta shows whether the cap took effect. A cap that happens to equal the uncapped
    // size counts as uncapped and uses the mask.
    if (m_baseline_ghost.wrapped().quantum_size() ==
        uncapped_ghost_quantum_size(m_main_cache.quantum_size())) {
        m_sample_mask = GHOST_SHRINK - 1;
        m_sample_threshold = std::numeric_limits<uint64_t>::max();
    } else {
        // Capped: ghost capacity < 16 x ceil(quantum / 4) <= capacity, so the
        // quotient is below 2^64, and the rate is exact to 2^-64.
        __extension__ using Wide = unsigned __int128;
        // A zero mask lets each hash pass the first test, so the threshold alone decides. For a
        // capacity of 4096 and a cap of 512 the threshold is 512 x 2^64 / 4096 = 2^61, which
        // samples one hash in eight.
        m_sample_mask = 0;
        m_sample_threshold = static_cast<uint64_t>((Wide{m_baseline_ghost.capacity()} << 64) /
                                                   m_main_cache.capacity());
    }
    // Until this call the six ghosts share the baseline's split; here each gets its own move or
    // becomes a dummy.
    update_ghost_caches();
}

bool CorvaneCache::is_sampled(uint64_t key) const noexcept {
    // The hash of the key's 8 little-endian bytes; on a little-endian host
    // that is the key's own storage, hashed without a byte-by-byte copy.
    unsigned char bytes[sizeof(key)];
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(bytes, &key, sizeof(key));
    } else {
        // Writes the lowest byte first, so a key is sampled or not regardless of the host's byte
        // order.
        for (unsigned i = 0; i < sizeof(key); ++i) {
            bytes[i] = static_cast<unsigned char>(key >> (8 * i));
        }
    }
    // Seed 0 is XXH3_64bits itself.
    const uint64_t hash = XXH3_64bits_withSeed(bytes, sizeof(bytes), m_sampling_salt);
    // The single & evaluates both tests without a branch between them; as both are bools, the
    // result is that of &&.
    return ((hash & m_sample_mask) == 0) & (hash < m_sample_threshold);
}

// Bit 0 stands for the baseline and bit i + 1 for ghost i: a key held by the baseline and ghost 2
// gives held = 1 + 8 = 9. Nothing is changed, so callers may run this before they reserve memory.
CorvaneCache::Located CorvaneCache::locate(uint64_t key) const {
    Located located;
    const auto record_in = [key, &located](const PipelineCacheProxy& cache, size_t i) {
        const uint32_t bit = uint32_t{1} << i;
        // A dummy gets a bit of its own rather than just a clear bit in held, because
        // add_difference must tell it from a live ghost that missed.
        if (cache.is_dummy()) {
            located.dummies |= bit;
            located.records[i] = EntryPosition{};
            return;
        }
        const std::optional<EntryPosition> found = cache.wrapped().locate(key);
        located.records[i] = found.value_or(EntryPosition{});
        located.held |= found ? bit : 0;
    };
    record_in(m_baseline_ghost, 0);
    for (uint64_t i = 0; i < GhostCaches::NUM_GHOST_CACHES; ++i) {
        record_in(m_ghost_caches.caches[i], i + 1);
    }
    return located;
}

void CorvaneCache::simulate_access(PipelineCacheProxy& cache, const EntryPosition* record,
                                   uint64_t key, double cost, uint64_t value) {
    PipelineCache* wrapped = cache.cache_for_insert();
    // A null pointer marks a dummy, which takes no part in the replay.
    if (wrapped == nullptr) {
        return;
    }
    if (record) {
        // The position found by locate saves a second lookup. Only that position is passed, so a
        // replayed write does not hand its new cost and value to an entry the small cache already
        // holds.
        wrapped->read_at(*record);
        return;
    }
    // reserve_replay reserved it, and no other cache's replay touches this one.
    wrapped->insert_reserved(key, cost, value);
    // One insert is followed by at most one eviction, and the evicted entry is dropped here. The
    // main cache differs: its evicted entries wait for popitem.
    if (wrapped->should_evict()) {
        wrapped->evict_item();
    }
}

void CorvaneCache::prefetch_ghosts(uint64_t key) const noexcept {
    if (!m_prefetch_ghosts) {
        return;
    }
    m_baseline_ghost.wrapped().prefetch(key);
    // The shared counters belong to the controller and not to a ghost, so they are requested once,
    // apart from the ghosts' own tables.
    if (m_share_ghost_sketch) {
        m_ghost_sketch.prefetch(key);
    }
    for (const auto& ghost : m_ghost_caches.caches) {
        if (!ghost.is_dummy()) {
            ghost.wrapped().prefetch(key);
        }
    }
}

// An empty result covers both a dummy and a hit, since neither leaves the caller any steps to run
// or an entry to evict.
std::optional<CorvaneCache::PendingInsert> CorvaneCache::begin_access(PipelineCacheProxy& cache,
                                                                      const EntryPosition* record,
                                                                      uint64_t key, double cost,
                                                                      uint64_t value) {
    PipelineCache* wrapped = cache.cache_for_insert();
    if (wrapped == nullptr) {
        return std::nullopt;
    }
    if (record) {
        wrapped->read_at(*record);
        return std::nullopt;
    }
    return PendingInsert{wrapped, wrapped->begin_insert(key, cost, value)};
}

template <typename Visit>
void CorvaneCache::visit_small_caches(uint64_t key, const Located& located, Visit visit) {
    // The shared sketch counts what the baseline's own counts: every insert,
    // and the hits the baseline counts, decided before its hit restamps it
    // (without a rest to wait for, every hit, and its entry is not read).
    const PipelineCache& baseline = m_baseline_ghost.wrapped();
    const EntryPosition* baseline_record = located.record(0);
    const bool counted = baseline_record == nullptr || baseline.recount_after() == 0 ||
                         baseline.counts_hit_at(*baseline_record);
    visit(m_baseline_ghost, 0);
    // The width is read after the baseline's visit because its insert may just have widened its
    // sketch, and the ghosts must match it before the key is added. reserve_replay has already
    // allocated for this growth.
    widen_ghost_sketches(m_baseline_ghost.wrapped().sketch().width(), false);
    if (m_share_ghost_sketch && counted) {
        m_ghost_sketch.add(key);
        ++m_ghost_sketch_updates;
    }
    // The ghosts come after the add, so what they read from the shared sketch already includes
    // this access.
    for (uint64_t i = 0; i < GhostCaches::NUM_GHOST_CACHES; ++i) {
        visit(m_ghost_caches.caches[i], i + 1);
    }
}

// Example: a mask of 5 with a miss cost of 3 means the baseline and ghost 1 missed. Ghost 1 then
// adds 0, while each other ghost saved the miss and adds -3 to its sum and 9 to its sum of
// squares.
void CorvaneCache::GhostDifferences::add(uint32_t missed, double miss_cost) noexcept {
    ++accesses;
    const int baseline_missed = static_cast<int>(missed & 1);
    for (uint64_t i = 0; i < GhostCaches::NUM_GHOST_CACHES; ++i) {
        // -1, 0 or 1, exactly as the difference of the two misses as doubles.
        const int ghost_missed = static_cast<int>((missed >> (i + 1)) & 1);
        const double d = static_cast<double>(ghost_missed - baseline_missed) * miss_cost;
        sum[i] += d;
        sum_of_squares[i] += d * d;
    }
}

void CorvaneCache::GhostDifferences::add(
    bool baseline_missed, const std::array<bool, GhostCaches::NUM_GHOST_CACHES>& missed,
    double miss_cost) noexcept {
    uint32_t mask = baseline_missed ? 1 : 0;
    for (uint64_t i = 0; i < GhostCaches::NUM_GHOST_CACHES; ++i) {
        // Shifting 2 rather than 1 puts ghost i at bit i + 1 and leaves bit 0 to the baseline.
        mask |= missed[i] ? uint32_t{2} << i : 0;
    }
    add(mask, miss_cost);
}

// Example: over 100 accesses a ghost saves a cost of 1 on 20 and matches the baseline on the rest.
// The mean is -0.2, the variance 0.2 - 0.04 = 0.16 and the standard error 0.04, so a confidence of
// 3 asks for 0.12 and passes, while 6 asks for 0.24 and fails.
bool CorvaneCache::GhostDifferences::significant(uint64_t i, double confidence) const noexcept {
    if (accesses == 0) {
        return false;
    }
    const double n = static_cast<double>(accesses);
    const double mean = sum[i] / n;
    // Rounding can take the difference slightly below zero, and the square root of a negative
    // number would be NaN, which fails the comparison below.
    const double variance = std::max(0.0, sum_of_squares[i] / n - mean * mean);
    // The comparison is strict, so a ghost that never differed from the baseline, with mean and
    // variance both 0, is not significant.
    return -mean > confidence * std::sqrt(variance / n);
}

void CorvaneCache::add_difference(GhostDifferences& differences, const Located& located,
                                  double miss_cost) const {
    // A dummy ghost never misses (the baseline is never a dummy).
    constexpr uint32_t GHOSTS = (uint32_t{1} << SMALL_CACHES) - 2;
    // The complement turns held bits into missed bits, and the final mask cuts it to the seven
    // caches. If the baseline and ghost 0 hold the key and ghost 5 is a dummy, the union is
    // 1000011 in binary and the result 0111100: ghosts 1 to 4 missed.
    differences.add(~(located.held | (located.dummies & GHOSTS)) & (GHOSTS | 1), miss_cost);
}

// Multiplying the count avoids a rounded division of the period: at capacity 256 the period is
// 2048 and the test holds from operation 512 on.
bool CorvaneCache::may_adapt_early(uint64_t operations) const noexcept {
    return m_early_adaptation_confidence > 0.0 &&
           operations * EARLY_ADAPTATION_FROM_PERIOD_SHARE >= m_adaptation_period;
}

bool CorvaneCache::adapts_early(const GhostDifferences& differences,
                                uint64_t operations) const noexcept {
    // Works the answer out afresh, because the one kept by ghost_stands_out is valid for
    // m_differences only.
    return may_adapt_early(operations) && stands_out(differences);
}

// The kept answer depends on m_differences and on which ghosts are dummies. Code that changes
// either must clear m_stand_out_known, as replay, adapt and update_ghost_caches do.
bool CorvaneCache::ghost_stands_out() noexcept {
    if (!m_stand_out_known) {
        m_ghost_stands_out = stands_out(m_differences);
        m_stand_out_known = true;
    }
    return m_ghost_stands_out;
}

// One ghost is enough, and it is measured against the early confidence. It need not be the
// cheapest ghost, so choose may still decline to move after this returned true.
bool CorvaneCache::stands_out(const GhostDifferences& differences) const noexcept {
    for (uint64_t i = 0; i < GhostCaches::NUM_GHOST_CACHES; ++i) {
        if (!m_ghost_caches.caches[i].is_dummy() &&
            differences.significant(i, m_early_adaptation_confidence)) {
            return true;
        }
    }
    return false;
}

std::optional<uint64_t> CorvaneCache::choose(
    double base_cost, const std::array<double, GhostCaches::NUM_GHOST_CACHES>& ghost_costs,
    const GhostDifferences& differences) const {
    const std::optional<uint64_t> chosen = choose_ghost(base_cost, ghost_costs);
    // Only the cheapest ghost is tested. If its saving is within the noise no move is made, even
    // when a dearer ghost would have passed.
    if (chosen && m_adaptation_confidence > 0.0 &&
        !differences.significant(*chosen, m_adaptation_confidence)) {
        return std::nullopt;
    }
    return chosen;
}

void CorvaneCache::replay(uint64_t key, double cost, uint64_t value, const Located& located) {
    if (m_adaptation_confidence > 0.0) {
        // Uses cost times value, the same price a miss has in the timeframe costs, so that
        // differences and averages are in one unit. It depends only on where the key was before
        // this replay.
        add_difference(m_differences, located, cost * static_cast<double>(value));
        m_stand_out_known = false;
    }
    if (m_prefetch_ghosts) {
        replay_in_turns(key, cost, value, located);
    } else {
        visit_small_caches(key, located, [&](PipelineCacheProxy& cache, uint64_t i) {
            simulate_access(cache, located.record(i), key, cost, value);
        });
    }
    if (m_share_ghost_sketch && m_ghost_sketch_updates >= PipelineCache::AGING_PERIOD_PER_ENTRY *
                                                              m_baseline_ghost.capacity()) {
        m_ghost_sketch_updates = 0;
        m_ghost_sketch.reduce();
    }
}

// Runs in three phases: hits are finished and inserts begun in visiting order, then the inserts
// advance in rounds, and evictions come last. The array has room for one insert per small cache.
void CorvaneCache::replay_in_turns(uint64_t key, double cost, uint64_t value,
                                   const Located& located) {
    std::array<PendingInsert, SMALL_CACHES> inserts;
    size_t count = 0;
    visit_small_caches(key, located, [&](PipelineCacheProxy& cache, uint64_t i) {
        if (auto pending = begin_access(cache, located.record(i), key, cost, value)) {
            inserts[count++] = *pending;
        }
    });
    // Each round advances every unfinished insert by one block.
    std::array<bool, SMALL_CACHES> finished{};
    for (size_t unfinished = count; unfinished > 0;) {
        for (size_t i = 0; i < count; ++i) {
            // The finished flag keeps insert_step from being called again on an insert that has
            // reported its end.
            if (!finished[i] && !inserts[i].cache->insert_step(inserts[i].steps)) {
                finished[i] = true;
                --unfinished;
            }
        }
    }
    // Evictions wait until the last insert is finished, when each cache has its final entries for
    // this access.
    for (size_t i = 0; i < count; ++i) {
        if (inserts[i].cache->should_evict()) {
            inserts[i].cache->evict_item();
        }
    }
}

void CorvaneCache::widen_ghost_sketches(uint32_t width, bool reserve_only) {
    if (m_share_ghost_sketch) {
        // Widths only grow; a sketch already wide enough is left as it is.
        if (m_ghost_sketch.width() < width) {
            reserve_only ? m_ghost_sketch.reserve_growth(width) : m_ghost_sketch.grow_to(width);
        }
        return;
    }
    // Dummies are not skipped here, so each of the six ghosts is given the same width.
    for (auto& ghost : m_ghost_caches.caches) {
        PipelineCache& cache = ghost.storage();
        reserve_only ? cache.reserve_sketch_width(width) : cache.grow_sketch_to(width);
    }
}

// If an allocation fails partway, only spare room has been gained: no entry, statistic or count
// has changed, and the access has not started.
void CorvaneCache::reserve_replay(const Located& located) {
    if (!located.holds(0)) {
        PipelineCache& baseline = m_baseline_ghost.storage();
        baseline.reserve_insert();
        widen_ghost_sketches(baseline.sketch_width_for_entries(baseline.size() + 1), true);
    }
    for (uint64_t i = 0; i < GhostCaches::NUM_GHOST_CACHES; ++i) {
        PipelineCacheProxy& ghost = m_ghost_caches.caches[i];
        if (!ghost.is_dummy() && !located.holds(i + 1)) {
            ghost.storage().reserve_insert();
        }
    }
}

namespace {

// A cache's timeframe cost after one more access: a hit costs nothing, a
// miss cost * value, as the caches count them.
double cost_after_access(PipelineCache::TimeframeStats stats, bool hit, double cost,
                         uint64_t value) {
    // The statistics were passed by value, so counting the access here leaves the cache's own
    // untouched. Example: a total of 10 over 4 requests and a miss of cost 2 and value 3 become 16
    // over 5, an average of 3.2.
    if (!hit) {
        stats.total_cost += cost * static_cast<double>(value);
    }
    ++stats.num_of_requests;
    return stats.get_average_cost();
}

}  // namespace

// Makes adapt()'s decision in advance, from the numbers that will hold once the write is done. Its
// conditions and costs must stay in step with write, adapt and update_ghost_caches, since write
// asserts that both agree. It also has to run before the tick, while a failed allocation can still
// leave the caches' contents as they were.
CorvaneCache::PlannedAdaptation CorvaneCache::reserve_adaptation(uint64_t key, bool sampled,
                                                                 const Located& located,
                                                                 double cost, uint64_t value) {
    // Adds the write being planned, which is counted only after the tick.
    const uint64_t operations = m_timeframe_operations + 1;
    const bool period_ends = operations >= m_adaptation_period;
    if (!period_ends && !may_adapt_early(operations)) {
        return {};
    }
    // The differences adapt() will read once this write is replayed: the
    // kept ones, unless the write is sampled.
    const GhostDifferences* differences = &m_differences;
    GhostDifferences replayed;
    if (sampled && m_adaptation_confidence > 0.0) {
        replayed = m_differences;
        add_difference(replayed, located, cost * static_cast<double>(value));
        differences = &replayed;
    }
    // When this write adds no difference the kept answer can be used; otherwise the test must run
    // on the copy that includes it.
    if (!period_ends &&
        !(differences == &m_differences ? ghost_stands_out() : stands_out(*differences))) {
        return {};
    }
    // A write stores the key or finds it: the main cache is full after it
    // exactly when it was full, or one short of full without the key.
    const bool stored = m_main_cache.contains(key);
    // At capacity 256, a new key goes on from 255 entries but stops at 254, and a stored key goes
    // on only from 256.
    if (m_main_cache.size() + (stored ? 0 : 1) < m_main_cache.capacity()) {
        return {};
    }
    // The costs adapt() will read once this write is counted and replayed.
    const double main_cost =
        m_adapt_against_baseline
            ? (sampled ? cost_after_access(m_baseline_ghost.wrapped().timeframe_stats(),
                                           located.holds(0), cost, value)
                       : m_baseline_ghost.get_timeframe_aggregated_cost())
            : cost_after_access(m_main_cache.timeframe_stats(), stored, cost, value);
    std::array<double, GhostCaches::NUM_GHOST_CACHES> ghost_costs;
    for (uint64_t i = 0; i < GhostCaches::NUM_GHOST_CACHES; ++i) {
        const PipelineCacheProxy& ghost = m_ghost_caches.caches[i];
        // Only a live ghost that will replay this write has its average advanced; for the others
        // the current figure is what adapt() will read.
        ghost_costs[i] = sampled && !ghost.is_dummy()
                             ? cost_after_access(ghost.wrapped().timeframe_stats(),
                                                 located.holds(i + 1), cost, value)
                             : ghost.get_timeframe_aggregated_cost();
    }
    const std::optional<uint64_t> chosen = choose(main_cost, ghost_costs, *differences);
    if (!chosen) {
        // The adaptation still runs without a move: adapt() resets the statistics and starts a new
        // timeframe.
        return {true, std::nullopt};
    }
    const auto [src, dest] = GhostCaches::QUANTUM_MOVES[*chosen];
    // Before the moves, the write's insert and its replay may each add an
    // entry to one block; the baseline's move then adds up to a quantum to
    // its receiver before the ghosts copy it.
    m_main_cache.reserve_move(src, dest, 1);
    PipelineCache& baseline = m_baseline_ghost.storage();
    baseline.reserve_move(src, dest, 1);
    // Works out the split the baseline will have after its move, as the ghosts are rebuilt from
    // that one. If the source block gives up its last quantum, the two ghosts that would take from
    // it get no move and will be dummies.
    std::array<uint64_t, NUM_BLOCKS> quanta = baseline.quanta_alloc();
    --quanta[src];
    ++quanta[dest];
    for (uint64_t i = 0; i < GhostCaches::NUM_GHOST_CACHES; ++i) {
        const auto move = GhostCaches::QUANTUM_MOVES[i];
        const bool possible = quanta[move.first] > 0 && quanta[move.second] < NUM_QUANTA;
        m_ghost_caches.caches[i].storage().reserve_copy_of(
            baseline, quanta, possible ? std::optional(move) : std::nullopt,
            1 + baseline.quantum_size());
    }
    return {true, chosen};
}

// Misses tick the clock but are not counted. Hits may carry the count past the period, since only
// a write checks it; the next write to find the main cache full then adapts.
std::optional<std::pair<double, uint64_t>> CorvaneCache::read(uint64_t key) {
    if (!is_sampled(key)) {
        tick();
        const EntryData* entry = m_main_cache.find_item(key);
        if (entry == nullptr) {
            return std::nullopt;
        }
        ++m_timeframe_operations;
        return std::make_pair(entry->cost, entry->value);
    }
    // The main cache's probe runs while the small caches' lines load, and
    // only a hit, the one read that replays, looks in them.
    prefetch_ghosts(key);
    const std::optional<EntryPosition> record = m_main_cache.locate(key);
    if (!record) {
        tick();
        return std::nullopt;
    }
    const Located located = locate(key);
    // Reserved before the tick, so that a failed allocation leaves even the clock unchanged. The
    // miss above needs no reservation because it is not replayed.
    reserve_replay(located);
    tick();
    const EntryData& entry = m_main_cache.read_at(*record);
    ++m_timeframe_operations;
    const double cost = entry.cost;
    const uint64_t value = entry.value;
    replay(key, cost, value, located);
    return std::make_pair(cost, value);
}

void CorvaneCache::write(uint64_t key, double cost, uint64_t value) {
    if (m_prefetch_main) {
        m_main_cache.prefetch(key);
    }
    const bool sampled = is_sampled(key);
    // Done without knowing yet whether the key is stored; for a stored key the room simply stays
    // unused.
    m_main_cache.reserve_insert();
    if (sampled) {
        prefetch_ghosts(key);
    }
    const Located located = sampled ? locate(key) : Located{};
    if (sampled) {
        reserve_replay(located);
    }
    // The last step that may allocate. It needs located, and from the tick below onwards the write
    // changes state and must not fail.
    const PlannedAdaptation planned = reserve_adaptation(key, sampled, located, cost, value);
    tick();
    ++m_timeframe_operations;
    if (EntryData* entry = m_main_cache.find_item(key)) {
        entry->cost = cost;
        entry->value = value;
    } else {
        m_main_cache.insert_reserved(key, cost, value);
    }
    if (sampled) {
        replay(key, cost, value, located);
    }
    // Evaluated after the replay, so the differences include this write. While the main cache is
    // not full the timeframe stays open and goes on counting.
    const bool adapts = m_main_cache.size() == m_main_cache.capacity() &&
                        (m_timeframe_operations >= m_adaptation_period ||
                         (may_adapt_early(m_timeframe_operations) && ghost_stands_out()));
    // The plan is what made the adaptation allocation-free.
    CORVANE_ASSERT(adapts == planned.runs);
    if (adapts) {
        m_timeframe_operations = 0;
        const std::optional<uint64_t> moved = adapt();
        CORVANE_ASSERT(moved == planned.move);
    }
}

bool CorvaneCache::erase(uint64_t key) {
    // The main cache alone decides the result. A key that only small caches still hold gives false
    // and stays in them.
    if (!m_main_cache.contains(key)) {
        return false;
    }
    m_main_cache.erase(key);
    if (is_sampled(key)) {
        if (m_baseline_ghost.contains(key)) {
            m_baseline_ghost.erase(key);
        }
        for (auto& ghost : m_ghost_caches.caches) {
            if (ghost.contains(key)) {
                ghost.erase(key);
            }
        }
    }
    return true;
}

std::optional<EntryData> CorvaneCache::popitem() {
    // Hands out one entry per call, so a caller that wants the queue emptied repeats this until it
    // returns nothing.
    if (!m_main_cache.should_evict()) {
        return std::nullopt;
    }
    return m_main_cache.evict_item();
}

// The timeframe count, the ghost differences and the shared sketch are not reset here, so the
// current period carries on across a clear.
void CorvaneCache::clear() {
    m_main_cache.clear();
    m_baseline_ghost.clear();
    for (auto& ghost : m_ghost_caches.caches) {
        ghost.clear();
    }
}

// Derives each ghost from the baseline as it stands, so the baseline must already have made the
// chosen move. A ghost begins with the baseline's state and then moves one quantum, which makes
// the split the difference being measured.
void CorvaneCache::update_ghost_caches() {
    // Which ghosts are dummies may change.
    m_stand_out_known = false;
    m_baseline_ghost.prepare_for_copy();
    if (m_share_ghost_sketch) {
        // Copied before the loop, because the ghosts are attached to this sketch there and must
        // find the baseline's counts in it.
        m_ghost_sketch = m_baseline_ghost.wrapped().sketch();
        m_ghost_sketch_updates = 0;
    }
    // Ghosts that share the sketch follow it from the copy on, dummies too
    // (they never read it): no ghost copies a table of its own.
    for (uint64_t i = 0; i < GhostCaches::NUM_GHOST_CACHES; ++i) {
        const auto [src, dest] = GhostCaches::QUANTUM_MOVES[i];
        PipelineCacheProxy& ghost = m_ghost_caches.caches[i];
        if (m_share_ghost_sketch) {
            ghost.assign_following(m_baseline_ghost, m_ghost_sketch);
        } else {
            ghost = m_baseline_ghost;
        }
        // Both ends are checked: the source block must be able to give up a quantum and the
        // destination to take one.
        if (m_baseline_ghost.can_adapt(src, false) && m_baseline_ghost.can_adapt(dest, true)) {
            ghost.make_non_dummy();
            ghost.move_quantum(src, dest);
        } else {
            ghost.make_dummy();
        }
    }
}

// Example: ghost costs of 2.5, 1.5, 1.5, 3, 4 and 2 against a main cost of 2 choose index 1;
// against a main cost of 1.5 they choose none.
std::optional<uint64_t> CorvaneCache::choose_ghost(
    double main_cost, const std::array<double, GhostCaches::NUM_GHOST_CACHES>& ghost_costs) {
    double minimal_timeframe_ghost_cost = std::numeric_limits<double>::max();
    std::optional<uint64_t> minimal_idx;
    for (uint64_t i = 0; i < GhostCaches::NUM_GHOST_CACHES; ++i) {
        // Strict: ties keep the lower index; DBL_MAX and NaN never win.
        if (ghost_costs[i] < minimal_timeframe_ghost_cost) {
            minimal_timeframe_ghost_cost = ghost_costs[i];
            minimal_idx = i;
        }
    }
    // Written as a negated less-than so that a NaN main cost also ends without a move.
    if (!minimal_idx || !(minimal_timeframe_ghost_cost < main_cost)) {
        return std::nullopt;
    }
    return minimal_idx;
}

// Costs are read before the statistics are reset, and the differences are cleared only after
// choose has used them. The reset happens whether or not a ghost wins, so the next comparison
// starts from a fresh timeframe.
std::optional<uint64_t> CorvaneCache::adapt() {
    m_timeframe_operations = 0;
    const double main_cost = m_adapt_against_baseline
                                 ? m_baseline_ghost.get_timeframe_aggregated_cost()
                                 : m_main_cache.get_timeframe_aggregated_cost();
    m_main_cache.reset_timeframe_stats();
    if (m_adapt_against_baseline) {
        m_baseline_ghost.reset_timeframe_stats();
    }

    std::array<double, GhostCaches::NUM_GHOST_CACHES> ghost_costs;
    for (uint64_t i = 0; i < GhostCaches::NUM_GHOST_CACHES; ++i) {
        PipelineCacheProxy& ghost = m_ghost_caches.caches[i];
        ghost_costs[i] = ghost.get_timeframe_aggregated_cost();
        ghost.reset_timeframe_stats();
    }
    const std::optional<uint64_t> chosen = choose(main_cost, ghost_costs, m_differences);
    m_differences = {};
    m_stand_out_known = false;
    if (!chosen) {
        return std::nullopt;
    }
    const auto [src, dest] = GhostCaches::QUANTUM_MOVES[*chosen];
    CORVANE_ASSERT(m_main_cache.can_adapt(src, false) && m_main_cache.can_adapt(dest, true));
    // Main cache and baseline make the same move, which keeps their splits equal, and both do so
    // before the ghosts are rebuilt from the baseline.
    m_main_cache.move_quantum(src, dest);
    m_baseline_ghost.move_quantum(src, dest);
    ++m_adaptations;
    update_ghost_caches();
    return chosen;
}

}  // namespace corvane
