#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "blocks/pipeline_block.h"
#include "cache/engine_options.h"
#include "cache/eviction_queue.h"
#include "cache/item_index.h"
#include "cache/time_source.h"
#include "primitives/count_min_sketch.h"
#include "primitives/entry_data.h"

namespace corvane {

inline constexpr uint64_t NUM_BLOCKS = 3;
inline constexpr uint64_t NUM_QUANTA = 16;
inline constexpr uint64_t FIFO_BLOCK = 0;
inline constexpr uint64_t ALRU_BLOCK = 1;
inline constexpr uint64_t CA_LFU_BLOCK = 2;

// The operations every cache offers; PipelineCache stores, PipelineCacheProxy
// forwards or plays dead. Callers check contains() before choosing get_item
// (stored) or insert_item (absent), and should_evict() before evict_item().
class IPipelineCache {
public:
    virtual ~IPipelineCache() = default;

    // Requires: contains(key). Counts a hit. Valid until the cache changes.
    virtual EntryData& get_item(uint64_t key) = 0;
    // get_item(key) if contains(key), else nullptr with nothing counted: one
    // index probe where contains() followed by get_item() takes two.
    virtual EntryData* find_item(uint64_t key) = 0;
    // Requires: !contains(key). Counts a miss charged cost * value; may queue
    // one entry for eviction.
    virtual void insert_item(uint64_t key, double cost, uint64_t value) = 0;
    virtual bool contains(uint64_t key) const = 0;
    // Requires: should_evict(). Oldest queued entry first.
    virtual EntryData evict_item() = 0;
    virtual bool should_evict() const = 0;
    // Requires: can_adapt(src_block, false) and can_adapt(dest_block, true),
    // src_block != dest_block.
    virtual void move_quantum(uint64_t src_block, uint64_t dest_block) = 0;
    virtual std::vector<uint64_t> keys() const = 0;
    virtual std::vector<std::tuple<double, uint64_t>> values() const = 0;
    virtual uint64_t capacity() const = 0;
    virtual uint64_t size() const = 0;
    virtual bool empty() const = 0;
    virtual void clear() = 0;
    virtual bool can_adapt(uint64_t block_idx, bool is_dest) const = 0;
    virtual double get_timeframe_aggregated_cost() const = 0;
    virtual void reset_timeframe_stats() = 0;
    virtual void prepare_for_copy() = 0;
    // Removes a stored key's entry without queueing it. Requires: contains(key).
    virtual void erase(uint64_t key) = 0;
};

// A bounded store of entries kept in a FIFO -> approximate-LRU -> cost-aware
// LFU pipeline, with the entries that fall out queued for the caller.
//
// The capacity is 16 quanta; the blocks own 2, 6 and 8 of them at start and
// quantum moves shift one at a time. Each block reports the index of every
// entry it places or moves, and the item index records exactly that, so a
// lookup is one hash probe plus one array access. The frequency sketch is
// 200 x 7 (error 0.01, probability 0.99) up to 256 entries. A larger cache
// needs about one column per entry, since 200 columns shared by thousands of
// keys would saturate with collisions and stop ranking anything; its sketch
// grows instead, whenever an insert would leave fewer columns than entries,
// up to one column per entry: from the capacity halved while it stays even
// and at least 64 wide, doubling (1,216 entries: 76, 152, 304, 608, 1,216
// columns). Grown, it is the sketch a fixed one of its width would be. (A
// capacity above 32,768 with too few factors of two is rounded up by less
// than 1/2048 so that its first sketch stays within 2,048 columns.) The
// sketch is aged (counters halved) every 2560 x capacity accesses.
class PipelineCache final : private IPipelineCache {
public:
    // The average cost per request of the current timeframe: misses are
    // charged cost * value, hits nothing.
    struct TimeframeStats {
        uint64_t num_of_requests = 0;
        double total_cost = 0.0;

        // Largest finite double when nothing was counted, so an idle cache
        // never looks cheapest.
        double get_average_cost() const noexcept;
        void reset() noexcept;
    };

    static constexpr uint64_t LARGE_QUANTUM_SIZE = 16;
    static constexpr uint64_t SMALL_QUANTUM_SIZE = 4;
    static constexpr uint64_t AGING_PERIOD_PER_ENTRY = 2560;

    // 256 entries in quanta of 16, or (is_small) 64 in quanta of 4.
    explicit PipelineCache(bool is_small = false,
                           const TimeSource& clock = SystemClock::instance());
    // 16 * quantum_size entries. Requires: quantum_size >= 1. sketch_salt
    // is EngineOptions::sketch_salt, for a cache above 256 entries.
    static PipelineCache with_quantum_size(uint64_t quantum_size,
                                           const TimeSource& clock = SystemClock::instance(),
                                           uint32_t sketch_salt = 0,
                                           const PipelineOptions& options = {});

    // Copies take the source's entries, positions, allocation, sketch and
    // clock; they start with an empty eviction queue, a new timeframe and a
    // new aging period, and grow their sketch with their entries. Requires:
    // prepare_for_copy() on the source.
    PipelineCache(const PipelineCache& other);
    // Allocates first (reusing this cache's storage where it suffices), so a
    // failed assignment leaves this cache as it was. Requires: other is
    // another cache of the same capacity and quantum size.
    PipelineCache& operator=(const PipelineCache& other);
    // Assignment that copies no sketch: this cache follows counts instead
    // (follow_sketch), so it allocates nothing once reserve_copy_of has
    // reserved for other. Same requirements as assignment and follow_sketch.
    void assign_following(const PipelineCache& other, const CountMinSketch& counts);

    // Reservations: each allocates now what an operation will need, changing
    // nothing observable, so that the operation then allocates nothing and
    // cannot fail halfway. Strong guarantee.
    //
    // One insert_item: an index record, a slot in the block that appends, a
    // place in the eviction queue, the generator of a block that draws, and
    // a wider sketch if the insert grows it.
    void reserve_insert();
    // move_quantum(src, dest), once each block has gained at most `pending`
    // entries.
    void reserve_move(uint64_t src, uint64_t dest, uint64_t pending = 0);
    // Becoming a copy of other (assign_following), other having the given
    // allocation by then and each of its blocks at most `pending` more
    // entries than now, followed by move (src, dest) when one is given.
    void reserve_copy_of(const PipelineCache& other, const std::array<uint64_t, NUM_BLOCKS>& quanta,
                         std::optional<std::pair<uint64_t, uint64_t>> move, uint64_t pending = 0);
    // The cost-aware block points at m_sketch, so a cache never moves.
    PipelineCache(PipelineCache&&) = delete;
    ~PipelineCache() override = default;

    EntryData& get_item(uint64_t key) override;
    EntryData* find_item(uint64_t key) override;
    void insert_item(uint64_t key, double cost, uint64_t value) override;
    bool contains(uint64_t key) const override;
    EntryData evict_item() override;
    bool should_evict() const override;
    void move_quantum(uint64_t src_block, uint64_t dest_block) override;
    std::vector<uint64_t> keys() const override;
    std::vector<std::tuple<double, uint64_t>> values() const override;
    uint64_t capacity() const override;
    uint64_t size() const override;
    bool empty() const override;
    void clear() override;
    bool can_adapt(uint64_t block_idx, bool is_dest) const override;
    double get_timeframe_aggregated_cost() const override;
    void reset_timeframe_stats() override;
    void prepare_for_copy() override;
    void erase(uint64_t key) override;

    // The key's record if stored, counting nothing: a caller that decides by
    // it reads the entry with read_at, one index probe in all.
    std::optional<EntryPosition> locate(uint64_t key) const noexcept { return m_items.find(key); }
    uint64_t recount_after() const noexcept { return m_recount_after; }
    // Whether a hit at this record now would add to the sketch
    // (PipelineOptions::recount_after). Requires: the record is current.
    bool counts_hit_at(const EntryPosition& position) const {
        const EntryData& entry = *base(position.block_idx).get_entry(position.arr_idx);
        CORVANE_ASSERT_AS(entry.key == position.id, "the record is current");
        return counts_hit(entry, m_clock->now_ms());
    }
    // find_item's hit at a record that locate() gave, the cache unchanged
    // since. Requires: that record is current.
    EntryData& read_at(const EntryPosition& position) {
        if (m_followed == nullptr) {
            return read_counting_at(position);
        }
        // Inline for a ghost that follows the shared sketch, which adds to
        // no sketch and so never ages one: most hits of a replay (1,211 ->
        // 1,183 instructions per engine hit at 256 entries, callgrind).
        EntryData& entry = *base(position.block_idx).get_entry(position.arr_idx);
        CORVANE_ASSERT_AS(entry.key == position.id, "the record is current");
        entry.last_access = m_clock->now_ms();
        ++m_timeframe_stats.num_of_requests;
        return entry;
    }

    // insert_item for a caller that reserved it: reserve_insert() has run
    // and nothing changed the cache since, so the insert skips that step
    // (about 55 instructions, cachegrind). Requires: !contains(key).
    void insert_reserved(uint64_t key, double cost, uint64_t value);

    // Replaces a stored entry's cost and value in place and refreshes it as a
    // read does (time, sketch, one request, no cost). Requires: contains(key).
    void update_item(uint64_t key, double cost, uint64_t value);

    // insert_item one block at a time, for a caller that inserts into several
    // caches in turns: begin_insert does what precedes the blocks, and in a
    // large cache requests what each block the insert may reach will read
    // first; each insert_step offers the carried entry to the next block that
    // has quanta, or completes the insert; it returns whether another step is
    // due.
    // insert_item is begin_insert, then insert_step until it returns false.
    // Requires: !contains(key); no other operation on this cache until the
    // last step.
    struct InsertSteps {
        uint64_t key;       // the newcomer
        EntryData carried;  // offered to block next_block
        uint64_t next_block;
        bool carrying;
    };
    InsertSteps begin_insert(uint64_t key, double cost, uint64_t value);
    bool insert_step(InsertSteps& steps);

    // Starts loading what an access to the key reads first: its index slot and
    // its own sketch counters (a followed sketch is its keeper's to load).
    // Changes nothing; lets a caller overlap the memory latency of several
    // caches it is about to access.
    void prefetch(uint64_t key) const noexcept;
    // Bytes of the index and sketch tables that accesses touch at random, once
    // the cache is full.
    uint64_t table_footprint() const noexcept;
    // Aborts unless block sizes, capacities, allocation and index agree.
    void validate_sizes() const;
    void age_sketch_if_needed();
    // "FIFO: a, ALRU: b, CA-LFU: c\n" in quanta.
    std::string get_current_config() const;

    uint64_t quantum_size() const noexcept { return m_quantum_size; }
    const std::array<uint64_t, NUM_BLOCKS>& quanta_alloc() const noexcept { return m_quanta_alloc; }
    // The sketch that ranks the cost-aware block: the cache's own, or the one
    // it follows.
    const CountMinSketch& sketch() const noexcept {
        return m_followed != nullptr ? *m_followed : m_sketch;
    }
    // Ranks by `counts` from now on and stops adding to or aging any sketch:
    // the caller keeps `counts` exactly as this cache would keep its own (one
    // add per hit or insertion, aged every 2560 x capacity adds, counted from
    // this call). Caches that replay the same accesses can so share one table.
    // The cache's own table is released meanwhile; copying or assigning to
    // the cache ends the following and gives it a table again; the keeper
    // grows `counts` too, as the cache would grow its own. Requires: counts
    // has the depth and maximum width of the cache's sketch and outlives the
    // following.
    void follow_sketch(const CountMinSketch& counts);
    bool follows_sketch() const noexcept { return m_followed != nullptr; }
    uint64_t sketch_updates() const noexcept { return m_sketch_updates; }
    uint64_t eviction_queue_size() const noexcept { return m_eviction_queue.size(); }
    const EvictionQueue& eviction_queue() const noexcept { return m_eviction_queue; }
    const TimeframeStats& timeframe_stats() const noexcept { return m_timeframe_stats; }
    const PipelineBlock& block(uint64_t idx) const { return *m_blocks.at(idx); }
    // The record of a stored key. Requires: contains(key).
    EntryPosition position_of(uint64_t key) const;
    const TimeSource& clock() const noexcept { return *m_clock; }

    // The widest the sketch of a cache of this capacity gets: 200 up to 256
    // entries; above, the capacity, or at most 1/2048 more.
    // With width_per_entry (PipelineOptions::sketch_width_per_entry) above 1,
    // that many times the capacity (so rounded), at every capacity.
    static uint32_t max_sketch_width_for(uint64_t capacity, uint32_t width_per_entry = 1);
    // The sketch's width once the cache holds this many entries: its present
    // width, or wider while it can grow.
    uint32_t sketch_width_for_entries(uint64_t entries) const noexcept;

    // Hands the width of this cache's own sketch to its owner: inserts no
    // longer grow it, reserve_sketch_width and grow_sketch_to do. Lets
    // caches that replay the same accesses keep sketches of one width.
    void size_sketch_by_owner() noexcept;
    // Allocates what grow_sketch_to(width) needs (strong guarantee); grow_sketch_to
    // then widens the cache's own sketch to width, allocating nothing. Both do
    // nothing when the sketch is released or already that wide. Requires:
    // width is one that sketch_width_for_entries can give.
    void reserve_sketch_width(uint32_t width);
    void grow_sketch_to(uint32_t width);

private:
    PipelineCache(uint64_t quantum_size, const TimeSource& clock, uint32_t sketch_salt,
                  const PipelineOptions& options);
    void make_blocks_from(const PipelineCache& other);
    // Assignment without the sketch, once reserved: allocates nothing.
    void copy_reserved_from(const PipelineCache& other) noexcept;
    // read_at of a cache that counts in its own sketch.
    EntryData& read_counting_at(const EntryPosition& position);
    // What a hit does to the key's entry and the counts, after the lookup.
    // The key is the caller's, not the entry's: in a large cache the sketch's
    // loads then need not wait for the entry's.
    [[gnu::always_inline]] EntryData& count_hit(EntryData& entry, uint64_t key);
    // begin_insert and insert_step, inlined into insert_item.
    // reserved: reserve_insert() ran with no change since.
    [[gnu::always_inline]] InsertSteps begin(uint64_t key, double cost, uint64_t value,
                                             bool reserved = false);
    [[gnu::always_inline]] bool step(InsertSteps& steps);
    // Offers the carried entry to block idx by a direct call to the block's
    // own (final) class. Through one virtual call, the three blocks of an
    // insert took turns at one indirect branch: cachegrind's branch model
    // missed it 0.67 times per hit of a 256-entry controller (0.006 so).
    [[gnu::always_inline]] InsertResult offer(uint64_t idx, const InsertSteps& steps);
    // The first block at or after idx that holds quanta; NUM_BLOCKS if none.
    uint64_t next_block_from(uint64_t idx) const noexcept;
    // Stamps are a clock's: an entry is never stamped after now, and with
    // recount_after 0 every hit counts whatever the stamps.
    bool counts_hit(const EntryData& entry, uint64_t now) const noexcept {
        return now - entry.last_access >= m_recount_after;
    }
    // The frequency count of a hit or insertion, unless a followed sketch is
    // counted by its keeper.
    void count_access(uint64_t key) {
        if (m_followed == nullptr) {
            m_sketch.add(key);
            ++m_sketch_updates;
        }
    }
    void record(uint64_t block_idx, const PositionList& positions);
    // Points every block that scores at the sketch that ranks: sketch().
    void score_by_current_sketch() noexcept;
    // Sets m_sketch_growth_at from the sketch and the growth mode.
    void plan_sketch_growth() noexcept;
    // Every block is a BasePipelineBlock, whose size, capacity and get_entry
    // are final: called through this, they need no virtual dispatch.
    BasePipelineBlock& base(uint64_t idx) const noexcept {
        return static_cast<BasePipelineBlock&>(*m_blocks[idx]);
    }

    uint64_t m_cache_capacity;
    uint64_t m_quantum_size;
    // Invariant: one record per entry held by a block, none for anything else.
    ItemIndex m_items;
    std::array<std::unique_ptr<PipelineBlock>, NUM_BLOCKS> m_blocks;
    // Invariant: sums to NUM_QUANTA; block i's capacity is m_quanta_alloc[i] * m_quantum_size.
    std::array<uint64_t, NUM_BLOCKS> m_quanta_alloc;
    // Entries that left the pipeline, oldest at the front; none is stored.
    EvictionQueue m_eviction_queue;
    // Read (never written) by the cost-aware block, which points at it.
    CountMinSketch m_sketch;
    // Invariant: nullptr, or the sketch the cost-aware block reads, in which
    // case m_sketch holds no table (only its sizes) and m_sketch_updates
    // stays 0.
    const CountMinSketch* m_followed = nullptr;
    uint64_t m_sketch_updates = 0;
    // PipelineOptions::sketch_width_per_entry: the sketch grows while it has
    // fewer columns than this many per entry held.
    uint32_t m_sketch_width_per_entry;
    // Whether an insert grows m_sketch (true unless the owner sizes it).
    bool m_sketch_grows_with_entries = true;
    // The number of entries at which an insert widens m_sketch: its width
    // while it can grow with entries, else never (UINT64_MAX). Checked
    // before every insert, so kept ready rather than derived each time.
    uint64_t m_sketch_growth_at = UINT64_MAX;
    TimeframeStats m_timeframe_stats;
    const TimeSource* m_clock;
    // Whether an insert requests ahead what its blocks read: only when the
    // random-access tables outgrow a per-core cache. In a smaller cache all
    // of it is resident and the requests only cost (about a tenth of an
    // insert at 256 entries; bench/engine_bench.cpp).
    bool m_prefetch_steps;
    // PipelineOptions::recount_after.
    uint64_t m_recount_after;
};

}  // namespace corvane
