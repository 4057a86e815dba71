// libFuzzer target: the controller (corvane::CorvaneCache) as Python drives it.
//
// The input picks the options (the reference design's, or the package's
// EngineOptions::tuned(), with the ghosts' sketches, their cap and the key
// sample optionally varied), a requested size, then a sequence of
// operations: writes of new and stored keys (alone, or followed by draining
// every evicted entry as the package does), reads of present and absent
// keys, erase, popitem, clear, clock moves, runs of generated traffic long
// enough to reach the adaptation check, and direct calls of adapt() and
// update_ghost_caches(). Costs and values include 0, negatives, NaN,
// infinities, the largest doubles and 2^64 - 1. A ManualClock makes every
// run reproducible.
//
// A model (stored keys with their pairs, the queue of evicted entries, the
// operation counter, the stamp of the last operation, the allocation, and
// with the noise test the per-access differences between ghosts and
// baseline) is kept from what each operation reports and compared with the
// controller after every step, together with the ghosts' invariants. The
// reference design adapts exactly at the first write that finds the period
// over and the main cache full; the package's may also adapt from a quarter
// of the period on, which the model predicts from its differences through
// adapts_early(). Sizes the controller rejects are passed through and must
// raise std::invalid_argument; nothing reachable from Python may hit an
// engine contract check.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cache/time_source.h"
#include "fuzz_support.h"
#include "module/corvane_cache.h"

namespace {

using namespace corvane;
using namespace corvane::fuzzing;

using Alloc = std::array<uint64_t, NUM_BLOCKS>;

// Keys above the byte-sized pool that no input names directly.
constexpr uint64_t FRESH_KEY_BASE = uint64_t{1} << 40;
// Upper bound on generated sizes: bigger caches only slow every step down.
constexpr uint64_t LARGEST_FUZZED_SIZE = 8192;

struct Evicted {
    uint64_t key;
    Stored stored;
};

// What the controller is built with. The first input byte: bit 0 the
// package's options (EngineOptions::tuned()) instead of the reference
// design's; bit 1 ghosts with sketches of their own; bit 2 ghosts capped at
// 16 entries, so that caches above 64 entries sample keys at a falling rate;
// bit 3 another key sample (sampling_salt 1). 0 is the reference design as
// _corvane_cache_impl runs it; the package builds only 0 and 1.
struct Setup {
    EngineOptions options;
    CorvaneCache::GhostSketches sketches = CorvaneCache::GhostSketches::shared;
    // Whether the controller keeps the differences its noise test reads
    // (adapt_against_baseline with a positive adaptation_confidence); only
    // then may a write adapt before the period's end.
    bool tracks_differences = false;
};

Setup read_setup(ByteReader& in) {
    const uint8_t b = in.byte();
    Setup setup;
    if (b & 1) {
        setup.options = EngineOptions::tuned();
    }
    if (b & 2) {
        setup.sketches = CorvaneCache::GhostSketches::separate;
    }
    if (b & 4) {
        setup.options.max_ghost_capacity = NUM_QUANTA;
    }
    if (b & 8) {
        setup.options.sampling_salt = 1;
    }
    setup.tracks_differences =
        setup.options.adapt_against_baseline && setup.options.adaptation_confidence > 0.0;
    return setup;
}

std::string config_text(const Alloc& alloc) {
    return "FIFO: " + std::to_string(alloc[FIFO_BLOCK]) +
           ", ALRU: " + std::to_string(alloc[ALRU_BLOCK]) +
           ", CA-LFU: " + std::to_string(alloc[CA_LFU_BLOCK]) + "\n";
}

// alloc with one quantum moved from src to dest.
Alloc moved(Alloc alloc, uint64_t src, uint64_t dest) {
    --alloc[src];
    ++alloc[dest];
    return alloc;
}

bool move_possible(const Alloc& alloc, uint64_t src, uint64_t dest) {
    return alloc[src] > 0 && alloc[dest] < NUM_QUANTA;
}

// Both the static size check and the constructor reject size with
// std::invalid_argument (any other exception escapes and is a crash).
void expect_rejected(uint64_t size, const ManualClock& clock, const Setup& setup) {
    bool rejected = false;
    try {
        (void)CorvaneCache::capacity_for(size);
    } catch (const std::invalid_argument&) {
        rejected = true;
    }
    FUZZ_CHECK(rejected);
    rejected = false;
    try {
        CorvaneCache cache(size, clock, setup.sketches, setup.options);
    } catch (const std::invalid_argument&) {
        rejected = true;
    }
    FUZZ_CHECK(rejected);
}

class ControllerHarness {
public:
    ControllerHarness(uint64_t size, ManualClock& clock, const Setup& setup)
        : m_cache(size, clock, setup.sketches, setup.options),
          m_clock(clock),
          m_setup(setup),
          m_stamp(setup.options.count_operations ? 0 : clock.now_ms()) {
        const uint64_t capacity = m_cache.capacity();
        FUZZ_CHECK(capacity == CorvaneCache::capacity_for(size));
        FUZZ_CHECK(capacity % NUM_QUANTA == 0 && capacity >= size && capacity < size + NUM_QUANTA);
        FUZZ_CHECK(m_cache.adaptation_period() ==
                   CorvaneCache::ADAPTATION_PERIOD_PER_ENTRY * capacity);
        m_alloc = m_cache.main_cache().quanta_alloc();
        FUZZ_CHECK((m_alloc == Alloc{2, 6, 8}));
        check_all();
    }

    void run(ByteReader& in) {
        while (!in.done()) {
            step(in);
            check_all();
        }
    }

private:
    void step(ByteReader& in) {
        const uint8_t op = in.byte() % 32;
        if (op < 8) {
            const uint64_t key = read_key(in);
            const double cost = read_cost(in);
            write(key, cost, read_value(in), false);
        } else if (op < 10) {
            const uint64_t key = read_key(in);
            const double cost = read_cost(in);
            write(key, cost, read_value(in), true);
        } else if (op < 15) {
            read(read_target_key(in));
        } else if (op < 17) {
            erase(read_target_key(in));
        } else if (op < 19) {
            popitem();
        } else if (op == 19) {
            clear();
        } else if (op < 22) {
            m_clock.advance(in.byte());
        } else if (op == 22) {
            m_clock.set(in.u64());  // backwards too: ties and reversed ages
        } else if (op < 27) {
            traffic(in);
        } else if (op == 27) {
            adapt();
        } else if (op == 28) {
            update_ghosts();
        } else {
            const double cost = read_cost(in);
            write(FRESH_KEY_BASE + m_fresh++, cost, read_value(in), false);
        }
    }

    // A byte names a key of a small pool (so keys recur) or a special one.
    uint64_t read_key(ByteReader& in) { return key_for(in.byte(), in); }

    // For reads and erases: a stored key half the time, since an absent key
    // only exercises the miss path.
    uint64_t read_target_key(ByteReader& in) {
        const uint8_t b = in.byte();
        if (b < 0x80 && !m_stored.empty()) {
            return nth_key(m_stored, b);
        }
        return key_for(b, in);
    }

    uint64_t key_for(uint8_t b, ByteReader& in) {
        if (b < 0xF0) {
            return b;
        }
        switch (b & 0x0F) {
            case 0:
                return std::numeric_limits<uint64_t>::max();
            case 1:
                return std::numeric_limits<uint64_t>::max() - 1;
            case 2:
                return uint64_t{1} << 63;
            case 3:
                return uint64_t{1} << 32;
            case 4:
                return FRESH_KEY_BASE + m_fresh++;
            case 5:
                return m_last_key;
            case 6:
                return m_stored.empty() ? 0 : nth_key(m_stored, in.byte());
            case 7:
                return m_queue.empty() ? 0 : m_queue.front().key;
            // Keys a small cache simulates, stored in the main cache or not.
            case 8:
                return any_key(m_cache.baseline_ghost().keys(), in.byte());
            case 9:
                return any_key(m_cache.ghost(in.byte() % GhostCaches::NUM_GHOST_CACHES).keys(),
                               in.byte());
            default:
                return in.u64();
        }
    }

    static uint64_t nth_key(const Contents& contents, uint8_t n) {
        auto it = contents.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(n % contents.size()));
        return it->first;
    }

    static uint64_t any_key(const std::vector<uint64_t>& keys, uint8_t n) {
        return keys.empty() ? 0 : keys[n % keys.size()];
    }

    void write(uint64_t key, double cost, uint64_t value, bool drain) {
        m_last_key = key;
        const bool was_stored = m_stored.contains(key);
        const uint64_t pending_before = m_cache.pending_evictions();
        const uint64_t size_before = m_cache.size();
        if (m_cache.is_sampled(key)) {
            note_replay(key, cost * static_cast<double>(value));
        }
        // Worked out before the write: the test skips dummy ghosts, and an
        // adaptation during the write rebuilds them.
        const bool early = m_cache.adapts_early(m_differences, m_ops + 1);
        FUZZ_CHECK(m_setup.tracks_differences || !early);
        m_cache.write(key, cost, value);
        stamp_operation();
        count_operation();
        note_adaptation_after_write(early);

        const uint64_t pending = m_cache.pending_evictions();
        const bool stored = m_cache.contains(key);
        if (was_stored) {
            // A rewrite replaces the pair in place and pushes nothing out.
            FUZZ_CHECK(stored);
            FUZZ_CHECK(pending == pending_before);
            FUZZ_CHECK(m_cache.size() == size_before);
        } else {
            FUZZ_CHECK(pending == pending_before || pending == pending_before + 1);
            // A newcomer refused by every block leaves everything as it was.
            FUZZ_CHECK(stored || pending == pending_before);
            FUZZ_CHECK(m_cache.size() ==
                       size_before + (stored ? 1 : 0) - (pending - pending_before));
        }
        if (stored) {
            m_stored[key] = Stored{cost, value};
            const EntryData* entry = peek(m_cache.main_cache(), key);
            FUZZ_CHECK(entry->last_access == m_stamp);
        }
        if (!drain) {
            if (pending > pending_before) {
                queue_departed(key);
            }
            return;
        }
        while (!m_queue.empty()) {
            popitem();
        }
        if (pending > pending_before) {
            // The newest queued entry is the stored key this write pushed out.
            const std::optional<EntryData> entry = m_cache.popitem();
            FUZZ_CHECK(entry.has_value() && entry->key != key && !m_cache.contains(entry->key));
            const auto departed = m_stored.find(entry->key);
            FUZZ_CHECK(departed != m_stored.end());
            FUZZ_CHECK((Stored{entry->cost, entry->value} == departed->second));
            m_stored.erase(departed);
        }
        FUZZ_CHECK(!m_cache.popitem().has_value());
    }

    // Finds the one stored key that just left the pipeline (a scan of the
    // model) and moves it to the model queue.
    void queue_departed(uint64_t written) {
        std::optional<uint64_t> departed;
        for (const auto& [key, stored] : m_stored) {
            if (!m_cache.contains(key)) {
                FUZZ_CHECK(!departed && key != written);
                departed = key;
            }
        }
        FUZZ_CHECK(departed.has_value());
        m_queue.push_back(Evicted{*departed, m_stored.at(*departed)});
        m_stored.erase(*departed);
    }

    void read(uint64_t key) {
        const auto found = m_stored.find(key);
        // Only a hit replays, with the stored pair.
        if (found != m_stored.end() && m_cache.is_sampled(key)) {
            note_replay(key, found->second.cost * static_cast<double>(found->second.value));
        }
        const auto pair = m_cache.read(key);
        stamp_operation();  // a miss is stamped too, though it counts nothing
        if (found == m_stored.end()) {
            FUZZ_CHECK(!pair.has_value());  // an absent key counts nothing
            return;
        }
        count_operation();
        FUZZ_CHECK(pair.has_value());
        FUZZ_CHECK((Stored{pair->first, pair->second} == found->second));
        FUZZ_CHECK(peek(m_cache.main_cache(), key)->last_access == m_stamp);
    }

    void erase(uint64_t key) {
        const bool present = m_stored.erase(key) == 1;
        FUZZ_CHECK(m_cache.erase(key) == present);
        FUZZ_CHECK(!m_cache.contains(key));
        if (!present) {
            return;  // a ghost may still simulate a key the main cache let go
        }
        // A removed key goes from every small cache too.
        FUZZ_CHECK(!m_cache.baseline_ghost().contains(key));
        for (uint64_t i = 0; i < GhostCaches::NUM_GHOST_CACHES; ++i) {
            FUZZ_CHECK(!m_cache.ghost(i).contains(key));
        }
    }

    void popitem() {
        const std::optional<EntryData> entry = m_cache.popitem();
        if (m_queue.empty()) {
            FUZZ_CHECK(!entry.has_value());
            return;
        }
        FUZZ_CHECK(entry.has_value());
        const Evicted& expected = m_queue.front();
        FUZZ_CHECK(entry->key == expected.key);
        FUZZ_CHECK((Stored{entry->cost, entry->value} == expected.stored));
        m_queue.pop_front();
    }

    void clear() {
        m_cache.clear();
        m_stored.clear();
        FUZZ_CHECK(m_cache.empty());
        FUZZ_CHECK(m_cache.baseline_ghost().empty());
        for (uint64_t i = 0; i < GhostCaches::NUM_GHOST_CACHES; ++i) {
            FUZZ_CHECK(m_cache.ghost(i).size() == 0);
        }
    }

    // Generated reads and writes, each write drained as the package does:
    // enough operations per input byte to fill large caches and to reach the
    // adaptation check (8 x capacity operations).
    void traffic(ByteReader& in) {
        const uint64_t count = 1 + uint64_t{in.byte()} * 2;
        const uint64_t span = 1 + in.u16();
        const uint8_t read_share = in.byte();
        const std::array<double, 2> costs = {read_cost(in), read_cost(in)};
        const std::array<uint64_t, 2> values = {read_value(in), read_value(in)};
        uint64_t x = in.u16();
        for (uint64_t i = 0; i < count; ++i) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            const uint64_t key = (x >> 33) % span;
            if (((x >> 24) & 0xFF) < read_share) {
                read(key);
            } else {
                write(key, costs[(x >> 20) & 1], values[(x >> 21) & 1], true);
            }
            if ((x >> 16) & 1) {
                m_clock.advance();
            }
        }
    }

    // A direct adaptation makes the move of the ghost that choose_ghost
    // picks from the timeframe costs (against the baseline's with
    // adapt_against_baseline), if its saving passes the noise test.
    void adapt() {
        const PipelineCacheProxy& baseline = m_cache.baseline_ghost();
        const double main_cost = m_setup.options.adapt_against_baseline
                                     ? baseline.get_timeframe_aggregated_cost()
                                     : m_cache.main_cache().get_timeframe_aggregated_cost();
        std::array<double, GhostCaches::NUM_GHOST_CACHES> ghost_costs;
        for (uint64_t i = 0; i < GhostCaches::NUM_GHOST_CACHES; ++i) {
            ghost_costs[i] = m_cache.ghost(i).get_timeframe_aggregated_cost();
        }
        std::optional<uint64_t> expected = CorvaneCache::choose_ghost(main_cost, ghost_costs);
        if (expected && m_setup.tracks_differences &&
            !m_differences.significant(*expected, m_setup.options.adaptation_confidence)) {
            expected = std::nullopt;
        }
        const Alloc before = m_alloc;
        const std::optional<uint64_t> chosen = m_cache.adapt();
        FUZZ_CHECK(chosen == expected);
        m_ops = 0;
        m_differences = {};
        note_adaptation();
        if (chosen) {
            const auto [src, dest] = GhostCaches::QUANTUM_MOVES[*chosen];
            FUZZ_CHECK(m_alloc == moved(before, src, dest));
        } else {
            FUZZ_CHECK(m_alloc == before);
        }
    }

    void update_ghosts() {
        m_cache.update_ghost_caches();
        const Contents baseline = contents_of(m_cache.baseline_ghost());
        for (uint64_t i = 0; i < GhostCaches::NUM_GHOST_CACHES; ++i) {
            if (!m_cache.ghost(i).is_dummy()) {
                FUZZ_CHECK(contents_of(m_cache.ghost(i)) == baseline);
            }
        }
    }

    void count_operation() { ++m_ops; }

    // Every read and write, a miss included, stamps the operation: with the
    // clock's time, or with count_operations the next operation number.
    void stamp_operation() {
        m_stamp = m_setup.options.count_operations ? m_stamp + 1 : m_clock.now_ms();
    }

    // A sampled access about to be replayed: a miss in each small cache that
    // does not hold the key costs miss_cost (a dummy ghost never misses), as
    // the controller adds it to the differences of its noise test.
    void note_replay(uint64_t key, double miss_cost) {
        if (!m_setup.tracks_differences) {
            return;
        }
        uint32_t missed = m_cache.baseline_ghost().contains(key) ? 0 : 1;
        for (uint64_t i = 0; i < GhostCaches::NUM_GHOST_CACHES; ++i) {
            const PipelineCacheProxy& ghost = m_cache.ghost(i);
            if (!ghost.is_dummy() && !ghost.contains(key)) {
                missed |= uint32_t{2} << i;
            }
        }
        m_differences.add(missed, miss_cost);
    }

    // The counter is reset and an adaptation considered exactly when a write
    // leaves the main cache full and either finds the period over or, early,
    // some ghost's saving standing out (early: adapts_early() before it).
    void note_adaptation_after_write(bool early) {
        if ((m_ops >= m_cache.adaptation_period() || early) &&
            m_cache.size() == m_cache.capacity()) {
            m_ops = 0;
            m_differences = {};
            note_adaptation();
        } else {
            FUZZ_CHECK(m_cache.adaptations() == m_adaptations);
        }
    }

    // An adaptation moves at most one quantum, along a possible move.
    void note_adaptation() {
        const Alloc alloc = m_cache.main_cache().quanta_alloc();
        if (m_cache.adaptations() == m_adaptations) {
            FUZZ_CHECK(alloc == m_alloc);
            return;
        }
        FUZZ_CHECK(m_cache.adaptations() == m_adaptations + 1);
        bool one_move = false;
        for (const auto& [src, dest] : GhostCaches::QUANTUM_MOVES) {
            one_move = one_move ||
                       (move_possible(m_alloc, src, dest) && moved(m_alloc, src, dest) == alloc);
        }
        FUZZ_CHECK(one_move);
        m_alloc = alloc;
        ++m_adaptations;
    }

    template <typename Cache>
    void check_sampled_only(const Cache& cache) const {
        for (const uint64_t key : cache.keys()) {
            FUZZ_CHECK(m_cache.is_sampled(key));
        }
    }

    void check_all() {
        const PipelineCache& main = m_cache.main_cache();
        const Contents listed = contents_of(m_cache);
        FUZZ_CHECK(listed == m_stored);
        check_structure(main, listed);
        FUZZ_CHECK(m_cache.size() == m_stored.size());
        FUZZ_CHECK(m_cache.empty() == m_stored.empty());
        FUZZ_CHECK(m_cache.pending_evictions() == m_queue.size());
        FUZZ_CHECK(m_cache.timeframe_operations() == m_ops);
        FUZZ_CHECK(m_cache.operation_time() == m_stamp);
        FUZZ_CHECK(m_cache.adaptations() == m_adaptations);
        FUZZ_CHECK(main.quanta_alloc() == m_alloc);
        FUZZ_CHECK(m_cache.get_current_config() == config_text(m_alloc));

        // The baseline replays the sampled keys with the main cache's split.
        const PipelineCacheProxy& baseline = m_cache.baseline_ghost();
        FUZZ_CHECK(!baseline.is_dummy());
        FUZZ_CHECK(baseline.wrapped().quanta_alloc() == m_alloc);
        FUZZ_CHECK(!baseline.should_evict());
        check_structure(baseline.wrapped(), contents_of(baseline));
        check_sampled_only(baseline);

        // Ghost i tries QUANTUM_MOVES[i] on the baseline's split, or plays
        // dead when that move is impossible.
        for (uint64_t i = 0; i < GhostCaches::NUM_GHOST_CACHES; ++i) {
            const PipelineCacheProxy& ghost = m_cache.ghost(i);
            const auto [src, dest] = GhostCaches::QUANTUM_MOVES[i];
            FUZZ_CHECK(ghost.is_dummy() == !move_possible(m_alloc, src, dest));
            if (ghost.is_dummy()) {
                FUZZ_CHECK(ghost.size() == 0 && ghost.capacity() == 0 && ghost.keys().empty());
                continue;
            }
            FUZZ_CHECK(ghost.wrapped().quanta_alloc() == moved(m_alloc, src, dest));
            FUZZ_CHECK(ghost.capacity() == baseline.capacity());
            FUZZ_CHECK(!ghost.should_evict());
            check_structure(ghost.wrapped(), contents_of(ghost));
            check_sampled_only(ghost);
        }
    }

    CorvaneCache m_cache;
    ManualClock& m_clock;
    Setup m_setup;
    // The model: what the controller must hold and what it must hand back.
    Contents m_stored;
    std::deque<Evicted> m_queue;  // oldest first
    uint64_t m_ops = 0;           // reads of stored keys and writes since the last adaptation
    uint64_t m_stamp;             // operation_time(): the last read's or write's stamp
    // The controller's differences since the last adaptation; empty unless
    // m_setup.tracks_differences.
    CorvaneCache::GhostDifferences m_differences;
    uint64_t m_adaptations = 0;
    Alloc m_alloc{};
    uint64_t m_fresh = 0;
    uint64_t m_last_key = 0;
};

uint64_t read_size(ByteReader& in, bool& valid) {
    const uint8_t b = in.byte();
    valid = true;
    if (b < 0xF0) {
        return uint64_t{b} + 1;  // capacities 16 .. 240: quick to fill
    }
    switch (b & 0x0F) {
        case 0:
            return 256;
        case 1:
            return 257;
        case 2:
            return 1000;
        case 3:
            return 1024;
        case 4:
            return 4096;
        case 5:
            return 1 + in.u16() % LARGEST_FUZZED_SIZE;
        default:
            break;
    }
    valid = false;
    switch (b & 0x0F) {
        case 6:
        case 7:
            return 0;
        case 8:
            return CorvaneCache::MAX_SIZE + 1;
        case 9:
            return std::numeric_limits<uint64_t>::max();
        case 10:
            return uint64_t{1} << 63;
        default: {
            const uint64_t above =
                in.u64() % (std::numeric_limits<uint64_t>::max() - CorvaneCache::MAX_SIZE);
            return CorvaneCache::MAX_SIZE + 1 + above;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteReader in(data, size);
    const Setup setup = read_setup(in);
    ManualClock clock(in.u64());
    bool valid = false;
    const uint64_t requested = read_size(in, valid);
    if (!valid) {
        expect_rejected(requested, clock, setup);
        return 0;
    }
    ControllerHarness harness(requested, clock, setup);
    harness.run(in);
    return 0;
}
