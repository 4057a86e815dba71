#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cache/engine_options.h"
#include "cache/pipeline_cache.h"
#include "cache/pipeline_cache_proxy.h"
#include "cache/time_source.h"

namespace corvane {

// The six ghost caches, one per ordered pair of distinct blocks: ghost i runs
// the baseline's split with one quantum moved along QUANTUM_MOVES[i], or is a
// dummy when that move is impossible.
struct GhostCaches {
    static constexpr uint64_t NUM_GHOST_CACHES = 6;
    // (source block, destination block) per ghost.
    static constexpr std::array<std::pair<uint64_t, uint64_t>, NUM_GHOST_CACHES> QUANTUM_MOVES = {{
        {FIFO_BLOCK, ALRU_BLOCK},
        {FIFO_BLOCK, CA_LFU_BLOCK},
        {ALRU_BLOCK, FIFO_BLOCK},
        {ALRU_BLOCK, CA_LFU_BLOCK},
        {CA_LFU_BLOCK, FIFO_BLOCK},
        {CA_LFU_BLOCK, ALRU_BLOCK},
    }};

    std::array<PipelineCacheProxy, NUM_GHOST_CACHES> caches;
};

// The self-tuning cache behind each Python CorvaneCacheImpl.
//
// It owns the main cache and seven small simulated caches a quarter of its
// size: a baseline ghost with the main cache's split, and six ghosts with one
// quantum moved. The quarter of keys whose XXH3 hash has its two low bits
// clear is replayed on all seven. Once per period of 8 x capacity reads and
// writes (2048 at 256 entries), at the first write that finds the main cache
// full, the controller compares the average cost per access of the main cache
// with each ghost's; if the cheapest ghost did strictly better, the main cache
// and the baseline make that ghost's move and the ghosts are rebuilt around
// the new split. The size asked for is rounded up to a multiple of 16 (16 at
// least): 16 quanta of size / 16 entries; ghosts use quanta of a quarter of
// that, rounded up.
//
// Ghosts whose capacity would exceed EngineOptions::max_ghost_capacity hold
// that many entries instead, and see the keys whose XXH3 hash falls below
// max_ghost_capacity / capacity of its range: the same miniature of the main
// cache at a rate that falls as the cache grows, so that replay costs and
// ghost memory stop growing with it.
//
// Every operation that Python reaches checks its own preconditions first and
// reports misuse through its result (std::nullopt, false) or by throwing
// std::invalid_argument, never through an engine contract check. Each one
// either completes or throws std::bad_alloc having changed nothing: a read or
// write first reserves all it may allocate in every cache it will touch,
// including, for the write that will adapt, the quantum moves and the ghost
// rebuild (whose outcome it works out beforehand from the statistics), and
// then runs without allocating; erase, popitem and clear never allocate.
class CorvaneCache {
public:
    static constexpr uint64_t MAX_SIZE = uint64_t{1} << 24;
    static constexpr uint64_t ADAPTATION_PERIOD_PER_ENTRY = 8;
    // With early_adaptation_confidence, a write may adapt once this share of
    // the period has passed: before, the differences are too few for their
    // spread to tell a ghost's saving from luck.
    static constexpr uint64_t EARLY_ADAPTATION_FROM_PERIOD_SHARE = 4;

    // How the ghosts in normal mode keep their frequency counts: in one shared
    // sketch, or each in its own. Both give the same results; separate exists
    // to check that and to measure the difference.
    enum class GhostSketches { shared, separate };

    // Throws std::invalid_argument when size is 0 or above MAX_SIZE, or when
    // options.max_ghost_capacity is not a positive multiple of 16.
    explicit CorvaneCache(uint64_t size, const TimeSource& clock = SystemClock::instance(),
                          GhostSketches ghost_sketches = GhostSketches::shared,
                          const EngineOptions& options = {});
    CorvaneCache(const CorvaneCache&) = delete;
    CorvaneCache& operator=(const CorvaneCache&) = delete;

    // Capacity for a requested size: size rounded up to a multiple of 16.
    // Throws std::invalid_argument when size is 0 or above MAX_SIZE.
    static uint64_t capacity_for(uint64_t size);
    // Whether accesses to the key are replayed on the small caches: a fixed
    // function of the key, the salt and the capacities.
    bool is_sampled(uint64_t key) const noexcept;

    // (cost, value) of a stored key, counted as an operation and replayed on
    // the ghosts when sampled; std::nullopt, with nothing counted, if absent.
    std::optional<std::pair<double, uint64_t>> read(uint64_t key);
    // Starts loading the main cache's index slot and counters for the key,
    // changing nothing: a caller that knows the key early can overlap those
    // misses with its own work before it reads or writes.
    void prefetch(uint64_t key) const noexcept { m_main_cache.prefetch(key); }
    // Stores a new key, or replaces a stored key's pair in place (a hit that
    // charges no cost and moves nothing). Both count as an operation, replay
    // on the ghosts and run the adaptation check.
    void write(uint64_t key, double cost, uint64_t value);
    // Removes a stored key without queueing it, and from every small cache
    // holding it; false if absent. Not an operation.
    bool erase(uint64_t key);
    // The oldest entry pushed out of the pipeline, if any.
    std::optional<EntryData> popitem();
    // Drops the stored entries of every cache; the eviction queue, counter,
    // allocations and ghost modes stay.
    void clear();

    bool contains(uint64_t key) const { return m_main_cache.contains(key); }
    uint64_t size() const { return m_main_cache.size(); }
    uint64_t capacity() const { return m_main_cache.capacity(); }
    bool empty() const { return m_main_cache.empty(); }
    std::vector<uint64_t> keys() const { return m_main_cache.keys(); }
    std::vector<std::tuple<double, uint64_t>> values() const { return m_main_cache.values(); }
    std::string get_current_config() const { return m_main_cache.get_current_config(); }

    void update_ghost_caches();
    // Returns the ghost whose move was made, if any.
    std::optional<uint64_t> adapt();

    // The ghost whose move an adaptation makes for these timeframe costs, if
    // any: the cheapest (the lowest index among equals) when it is strictly
    // cheaper than the main cache; DBL_MAX and NaN never qualify.
    static std::optional<uint64_t> choose_ghost(
        double main_cost, const std::array<double, GhostCaches::NUM_GHOST_CACHES>& ghost_costs);

    // Per-access differences between each ghost and the baseline over the
    // timeframe (adapt_against_baseline): a ghost's saving must stand out
    // from their noise before its move is made.
    struct GhostDifferences {
        uint64_t accesses = 0;
        // Sum of (ghost's cost - baseline's cost) per access, and of its square.
        std::array<double, GhostCaches::NUM_GHOST_CACHES> sum{};
        std::array<double, GhostCaches::NUM_GHOST_CACHES> sum_of_squares{};

        // One replayed access: which caches missed (bit 0 the baseline, bit
        // i + 1 ghost i), and what a miss costs. The replay passes a mask:
        // the compiler packs arrays of bools through the stack into wider
        // loads that miss store forwarding (add_difference took 2.9% of a
        // cached hit's time for 1% of its instructions, perf).
        void add(uint32_t missed, double miss_cost) noexcept;
        // The same with the misses as flags.
        void add(bool baseline_missed,
                 const std::array<bool, GhostCaches::NUM_GHOST_CACHES>& missed,
                 double miss_cost) noexcept;
        // Whether ghost i's mean saving exceeds confidence standard errors.
        bool significant(uint64_t i, double confidence) const noexcept;
    };

    // Whether a write that brings the timeframe to this many operations, with
    // these differences, adapts before the period's end
    // (early_adaptation_confidence): a quarter of the period has passed and
    // some ghost that can move saves by that many standard errors. A dummy
    // ghost never misses, so it takes no part.
    bool adapts_early(const GhostDifferences& differences, uint64_t operations) const noexcept;

    uint64_t timeframe_operations() const noexcept { return m_timeframe_operations; }
    uint64_t adaptation_period() const noexcept { return m_adaptation_period; }
    // Number of adaptations that moved a quantum.
    uint64_t adaptations() const noexcept { return m_adaptations; }
    uint64_t pending_evictions() const noexcept { return m_main_cache.eviction_queue_size(); }
    // The ghosts' shared sketch and its adds since it was last aged or
    // copied (meaningful when the ghosts share one), and the time stamped
    // on the last operation's entries: for tests that compare whole states.
    const CountMinSketch& ghost_sketch() const noexcept { return m_ghost_sketch; }
    uint64_t ghost_sketch_updates() const noexcept { return m_ghost_sketch_updates; }
    uint64_t operation_time() const noexcept { return m_operation_clock.now_ms(); }
    // Whether sampled accesses reach the small caches in turns, block by block
    // (true when their tables outgrow a per-core cache).
    bool replays_in_turns() const noexcept { return m_prefetch_ghosts; }

    // Direct access to the caches, for tests and the simulator.
    PipelineCache& main_cache() noexcept { return m_main_cache; }
    PipelineCacheProxy& baseline_ghost() noexcept { return m_baseline_ghost; }
    PipelineCacheProxy& ghost(uint64_t idx) { return m_ghost_caches.caches.at(idx); }
    const PipelineCache& main_cache() const noexcept { return m_main_cache; }
    const PipelineCacheProxy& baseline_ghost() const noexcept { return m_baseline_ghost; }
    const PipelineCacheProxy& ghost(uint64_t idx) const { return m_ghost_caches.caches.at(idx); }

private:
    static constexpr size_t SMALL_CACHES = GhostCaches::NUM_GHOST_CACHES + 1;
    // Where the small caches hold a sampled key, looked up once per access
    // and used by the reservations, the noise statistics and the replay:
    // the baseline's record at 0, ghost i's at i + 1; none for a dummy.
    // Valid until a small cache changes, which only its own replay does.
    // Bit masks over the small caches rather than optionals, which the
    // compiler zeroed (224 bytes) before every lookup: 79 -> 73 ns per
    // engine hit at 256 entries, min of 12 runs.
    struct Located {
        // Bit i: small cache i holds the key, at records[i].
        uint32_t held = 0;
        // Bit i: small cache i is a dummy (never held).
        uint32_t dummies = 0;
        // Invariant: records[i] is the record of the key where held has bit i.
        std::array<EntryPosition, SMALL_CACHES> records;

        bool holds(size_t i) const noexcept { return (held >> i) & 1; }
        // records[i] if held, else nullptr.
        const EntryPosition* record(size_t i) const noexcept {
            return holds(i) ? &records[i] : nullptr;
        }
    };
    Located locate(uint64_t key) const;
    // Replays one access on a small cache whose record of the key (if any)
    // is `record`: a hit reads the entry, a miss inserts the key and drops
    // at most one evicted entry. A dummy does nothing.
    static void simulate_access(PipelineCacheProxy& cache, const EntryPosition* record,
                                uint64_t key, double cost, uint64_t value);
    // An insert into a small cache begun by begin_access.
    struct PendingInsert {
        PipelineCache* cache;
        PipelineCache::InsertSteps steps;
    };
    // simulate_access up to the insert: a hit reads the entry; a miss begins
    // inserting the key and returns the steps still to run, after which the
    // caller drops at most one evicted entry. A dummy does nothing.
    static std::optional<PendingInsert> begin_access(PipelineCacheProxy& cache,
                                                     const EntryPosition* record, uint64_t key,
                                                     double cost, uint64_t value);
    // Replays an access to a sampled key on the baseline and every ghost.
    // Large ghosts insert one block at a time in turns, so that what each
    // one's next step reads, requested at the end of its previous step, loads
    // while the others work: about a tenth off the median write at 65,536
    // entries (bench/engine_bench.cpp). No step changes anything another cache reads
    // (the ghosts' shared sketch is only read meanwhile), so the result is
    // that of replaying the caches one after another.
    // Requires: located is locate(key), no small cache changed since.
    void replay(uint64_t key, double cost, uint64_t value, const Located& located);
    // Counts the replay of an access whose miss costs miss_cost, held where
    // located says, into differences.
    void add_difference(GhostDifferences& differences, const Located& located,
                        double miss_cost) const;
    // Whether a timeframe of this many operations is long enough to adapt
    // early; adapts_early also needs a ghost's saving to stand out.
    bool may_adapt_early(uint64_t operations) const noexcept;
    // Whether a ghost that can move saves by early_adaptation_confidence
    // standard errors in these differences.
    bool stands_out(const GhostDifferences& differences) const noexcept;
    // stands_out(m_differences), worked out again only after they or the
    // ghosts changed: a write whose key is not sampled then pays nothing for
    // the test.
    bool ghost_stands_out() noexcept;
    void replay_in_turns(uint64_t key, double cost, uint64_t value, const Located& located);
    // choose_ghost, then the noise test when it is on.
    std::optional<uint64_t> choose(
        double base_cost, const std::array<double, GhostCaches::NUM_GHOST_CACHES>& ghost_costs,
        const GhostDifferences& differences) const;
    // Calls visit on the baseline, widens the ghosts' sketches (the shared
    // one, or each ghost's own) to the baseline's, counts the key in the
    // shared sketch if they share one and the baseline counted it (located:
    // where the small caches held the key), then calls visit on ghosts 0 to 5: the
    // order in which a replay reaches them. visit(cache, i) gets the small
    // cache's index in Located. The ghosts' sketches so grow
    // exactly when the baseline's does, before the same add, and keep
    // mirroring it: a ghost's own size, which erasures can make differ from
    // the baseline's, never decides.
    template <typename Visit>
    void visit_small_caches(uint64_t key, const Located& located, Visit visit);
    // Widens the ghosts' sketches (the shared one, or each ghost's own) to
    // width, or with reserve_only allocates what that needs (strong
    // guarantee); after which widening allocates nothing.
    void widen_ghost_sketches(uint32_t width, bool reserve_only);
    // Allocates what replaying an access needs in every small cache that
    // will insert the key (one insert each), and the ghosts' wider sketches
    // if the baseline's insert would widen its own. A cache that holds the
    // key only reads it, which allocates nothing.
    void reserve_replay(const Located& located);
    // What a write will do at its adaptation check, worked out before it
    // changes anything.
    struct PlannedAdaptation {
        bool runs = false;
        std::optional<uint64_t> move;  // the ghost whose move it makes
    };
    // Allocates what a write of the key will need beyond the inserts: when
    // it will start an adaptation that moves a quantum, the moves and the
    // ghost rebuild. Changes nothing observable.
    // located: locate(key) when sampled.
    PlannedAdaptation reserve_adaptation(uint64_t key, bool sampled, const Located& located,
                                         double cost, uint64_t value);
    // Requests every ghost's index slot and counters for the key before any
    // ghost is replayed, so that the misses of seven caches overlap instead
    // of queueing one cache after another.
    void prefetch_ghosts(uint64_t key) const noexcept;

    // Stamps the operation that starts: the clock's time, or with
    // count_operations the next operation number.
    void tick() noexcept {
        m_operation_clock.set(m_count_operations ? m_operation_clock.now_ms() + 1
                                                 : m_clock->now_ms());
    }

    const TimeSource* m_clock;
    // Read from m_clock once at the start of each read and write and shared
    // by every cache: one operation stamps all its entries with one time, and
    // a sampled access reads the clock once instead of eight times (about
    // 25 ns each here). Declared before the caches, which point to it.
    ManualClock m_operation_clock;
    PipelineCache m_main_cache;
    // Invariant: same allocation as m_main_cache; never a dummy.
    PipelineCacheProxy m_baseline_ghost;
    // The frequency sketch of every ghost in normal mode. Those ghosts start
    // from one copy of the baseline at each rebuild and add each replayed key
    // exactly once (as a hit or an insertion), so their own sketches would
    // stay identical; one shared table saves six adds per replay and keeps
    // the ghosts' counters in one sixth of the cache space. Added to before
    // the ghosts replay an access and aged after, which is when each ghost
    // would add to and age its own. Declared before the ghosts that read it.
    CountMinSketch m_ghost_sketch;
    uint64_t m_ghost_sketch_updates = 0;
    bool m_share_ghost_sketch;
    GhostCaches m_ghost_caches;
    uint64_t m_timeframe_operations = 0;
    uint64_t m_adaptation_period;
    uint64_t m_adaptations = 0;
    // Whether the ghosts' tables together outgrow a per-core cache, where
    // prefetch_ghosts pays for its hashing and replays go in turns.
    bool m_prefetch_ghosts;
    // Whether the main cache's tables outgrow a per-core cache, where a write
    // first requests the key's index slot and counters, so that the index
    // probe's miss and the counters' overlap.
    bool m_prefetch_main;
    // EngineOptions.
    bool m_adapt_against_baseline;
    bool m_count_operations;
    double m_adaptation_confidence;
    // 0 unless m_adaptation_confidence > 0.
    double m_early_adaptation_confidence;
    // Kept only while m_adaptation_confidence > 0.
    GhostDifferences m_differences;
    // ghost_stands_out()'s answer while m_stand_out_known.
    bool m_stand_out_known = false;
    bool m_ghost_stands_out = false;
    // A key is sampled when h & m_sample_mask == 0 and h < m_sample_threshold,
    // h its salted hash. Uncapped ghosts: mask 3 and threshold 2^64 - 1, which
    // only the all-ones hash fails and the mask already excludes. Capped:
    // mask 0 and threshold floor(2^64 x ghost capacity / capacity).
    uint64_t m_sampling_salt;
    uint64_t m_sample_mask;
    uint64_t m_sample_threshold;
};

}  // namespace corvane
