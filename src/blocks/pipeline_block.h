#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "primitives/contract.h"
#include "primitives/entry_data.h"
#include "primitives/fixed_size_array.h"

namespace corvane {

// How a block reports where entries now stand: the (key, index) pairs of the
// entries at indices first .. first + count - 1 of its array. A view, read
// when iterated: valid until the block next changes, and it allocates nothing,
// so that a quantum move or a removal can report without allocating.
class PositionList {
public:
    using value_type = std::pair<uint64_t, uint64_t>;

    class iterator {
    public:
        iterator(const PositionList* list, uint64_t i) noexcept : m_list(list), m_i(i) {}
        value_type operator*() const { return (*m_list)[m_i]; }
        iterator& operator++() noexcept {
            ++m_i;
            return *this;
        }
        bool operator==(const iterator& other) const noexcept { return m_i == other.m_i; }

    private:
        const PositionList* m_list;
        uint64_t m_i;
    };

    PositionList() noexcept = default;
    PositionList(const FixedSizeArray<EntryData>& arr, uint64_t first, uint64_t count) noexcept
        : m_arr(&arr), m_first(first), m_count(count) {}

    uint64_t size() const noexcept { return m_count; }
    bool empty() const noexcept { return m_count == 0; }
    // Requires: i < size().
    value_type operator[](uint64_t i) const {
        CORVANE_ASSERT(i < m_count);
        return {(*m_arr)[m_first + i].key, m_first + i};
    }
    iterator begin() const noexcept { return iterator(this, 0); }
    iterator end() const noexcept { return iterator(this, m_count); }

private:
    const FixedSizeArray<EntryData>* m_arr = nullptr;
    uint64_t m_first = 0;
    uint64_t m_count = 0;
};
// MT19937 with 32-bit state words: the outputs of std::mt19937, whose
// uint_fast32_t words take 8 bytes each on x86-64 (4,992 bytes of state
// against 2,496 here).
using SampleGenerator =
    std::mersenne_twister_engine<uint32_t, 32, 624, 397, 31, 0x9908b0dfU, 11, 0xffffffffU, 7,
                                 0x9d2c5680U, 15, 0xefc60000U, 18, 1812433253U>;

// A sampling block's generator, seeded with 42, whose state is allocated
// only when the block is about to draw: a block draws only once it is full,
// and most blocks of a new or small controller never are. Until then it
// stands for the freshly seeded state, so allocating it changes no draw.
class LazyGenerator {
public:
    static constexpr uint32_t SEED = 42;

    LazyGenerator() noexcept = default;
    LazyGenerator(const LazyGenerator& other)
        : m_state(other.m_state ? std::make_unique<SampleGenerator>(*other.m_state) : nullptr) {}
    LazyGenerator& operator=(const LazyGenerator&) = delete;

    // Allocates the seeded state unless held. Strong guarantee.
    void materialize() {
        if (!m_state) {
            m_state = std::make_unique<SampleGenerator>(SEED);
        }
    }
    bool materialized() const noexcept { return m_state != nullptr; }
    // Requires: materialized().
    SampleGenerator& operator*() const noexcept {
        CORVANE_ASSERT(m_state != nullptr);
        return *m_state;
    }
    // Takes other's state without allocating (an unallocated one is the
    // seeded state). Requires: materialized() or !other.materialized().
    void assign_reserved(const LazyGenerator& other) noexcept {
        if (other.m_state) {
            CORVANE_ASSERT(m_state != nullptr);
            *m_state = *other.m_state;
        } else if (m_state) {
            m_state->seed(SEED);
        }
    }
    // The state the next draw starts from.
    SampleGenerator state() const { return m_state ? *m_state : SampleGenerator(SEED); }

private:
    std::unique_ptr<SampleGenerator> m_state;
};

// The lowest rank offered and where it was offered, the first of equal
// ranks. Chosen by masks rather than branches: sampled ranks come in no
// order, so a branch mispredicts on most new minima (2.4 per search on
// average).
struct LowestRank {
    uint64_t position;
    uint64_t rank = std::numeric_limits<uint64_t>::max();

    void offer(uint64_t at, uint64_t offered) noexcept {
        const uint64_t lower = uint64_t{0} - static_cast<uint64_t>(offered < rank);
        position ^= (position ^ at) & lower;
        rank ^= (rank ^ offered) & lower;
    }
};

// (index of the offered item or NOT_STORED, entry that left the block if any).
using InsertResult = std::pair<uint64_t, std::optional<EntryData>>;

// Index a block answers when it refuses an offered entry.
inline constexpr uint64_t NOT_STORED = std::numeric_limits<uint64_t>::max();

// One stage of a cache's pipeline: FIFO, approximate LRU or cost-aware LFU.
//
// The owning cache identifies an entry by (block, index) and records only
// what the block reports, so every operation here obeys one rule: an index
// reported for an entry stays that entry's index until the block reports a
// new one for it or the entry leaves. rotate() changes no index.
class PipelineBlock {
public:
    virtual ~PipelineBlock() = default;

    // Gives one quantum of capacity, and up to one quantum of entries chosen by
    // the block's policy, to other. Returns (entries now in other with their
    // indices there, every entry still here with its index 0, 1, ...).
    // Allocates (other's slots, the selection's scratch) before it changes
    // anything, and nothing once reserve_move_to(other) has succeeded: if it
    // throws, neither block changed. Requires: capacity() >= quantum size;
    // other can grow by one quantum; both blocks rotated by the caller.
    virtual std::pair<PositionList, PositionList> move_quanta_to(PipelineBlock& other) = 0;
    // Allocates the scratch that a move's selection over n entries needs
    // (only the cost-aware block's selection has one). Strong guarantee.
    virtual void reserve_selection(uint64_t n) = 0;
    // Allocates what move_quanta_to(other) will need once this block and
    // other have each gained at most `pending` entries (within their
    // capacities), changing nothing that can be observed. Strong guarantee.
    virtual void reserve_move_to(PipelineBlock& other, uint64_t pending) = 0;
    // Becomes a copy of other, a block of the same policy and cache capacity:
    // entries and indices, share, generator and pending draw (kept-column
    // records stay the block's own: they are checked by key). Allocates
    // first, only when other holds more entries than this has slots: a
    // failed assignment leaves this block as it was.
    virtual void assign_from(const PipelineBlock& other) = 0;
    // Receiving side of move_quanta_to; returns every entry whose index in
    // this block was assigned or changed.
    virtual PositionList accept_quanta(FixedSizeArray<EntryData>& arr) = 0;
    virtual FixedSizeArray<EntryData>& get_arr() = 0;
    // Requires: capacity() > 0.
    virtual InsertResult insert_item(const EntryData& item) = 0;
    virtual uint64_t size() const = 0;
    virtual uint64_t capacity() const = 0;
    virtual bool is_full() const = 0;
    // Requires: idx < size(). Valid until the block is next modified.
    virtual EntryData* get_entry(uint64_t idx) = 0;
    virtual void rotate() = 0;
    virtual std::string get_name() const = 0;
    virtual void clear() = 0;
    // Removes the entry at idx; returns every remaining entry whose index
    // changed. Requires: idx < size().
    virtual PositionList remove_item(uint64_t idx) = 0;
    // Makes room for n entries (slots and whatever the block keeps per
    // slot), so that inserts and arriving quanta up to that size allocate
    // nothing. Strong guarantee. Requires: n <= the cache's capacity.
    virtual void reserve(uint64_t n) = 0;
    // Slots allocated for entries: size() <= slots().
    virtual uint64_t slots() const = 0;
    // Starts loading what the next insert_item into a full block reads first
    // (the entry it releases, or the window its sampled search examines),
    // without changing what that insert does. A large cache calls it for
    // every block an insert may reach as the insert begins, so that those
    // loads overlap with one another and with the earlier blocks' work.
    virtual void prefetch_next_insert() noexcept {}
};

// Storage and capacity bookkeeping shared by the three policies.
//
// The ring array has the whole cache's capacity, so a block can grow to any
// share of the cache; its slots are allocated as entries arrive, doubling up
// to the block's share (m_curr_max_capacity, the limit that insert_item
// respects), and released by clear().
class BasePipelineBlock : public PipelineBlock {
public:
    PositionList accept_quanta(FixedSizeArray<EntryData>& arr) override;
    FixedSizeArray<EntryData>& get_arr() override { return m_arr; }
    // final: the cache calls these through BasePipelineBlock on every
    // access, where they then compile to plain loads.
    uint64_t size() const final { return m_arr.size(); }
    uint64_t capacity() const final { return m_curr_max_capacity; }
    bool is_full() const override { return size() == capacity(); }
    EntryData* get_entry(uint64_t idx) final {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtype-limits"
        CORVANE_ASSERT(idx >= 0 && idx < m_arr.size());
#pragma GCC diagnostic pop
        return &m_arr.get_item(idx);
    }
    void rotate() override {
        m_arr.rotate();
    }
    std::string get_name() const override {
        return m_name;
    }
    void clear() override {
        m_arr.clear();
    }
    void reserve(uint64_t n) override;
    uint64_t slots() const override {
        return m_arr.slots();
    }
    void reserve_move_to(PipelineBlock& other, uint64_t pending) override;
    void reserve_selection(uint64_t n) override {
        (void)n;
    }
    void assign_from(const PipelineBlock& other) override;
    // Whether an insert can append without allocating: the block is full (an
    // insert then replaces) or has a free slot.
    bool has_room_for_one() const noexcept {
        return m_arr.size() >= m_curr_max_capacity || m_arr.size() < m_arr.slots();
    }
    // Fills the hole with the newest-indexed entry: at most one index changes.
    PositionList remove_item(uint64_t idx) override;

    uint64_t quantum_size() const noexcept {
        return m_quantum_size;
    }
    // The generator output drawn ahead by prefetch_sample_window, if any.
    const std::optional<uint32_t>& pending_output() const noexcept {
        return m_pending_output;
    }
    // The generator's state (a sampling block's; FIFO's stays seeded).
    SampleGenerator generator_state() const {
        return m_generator.state();
    }
    bool holds_generator() const noexcept {
        return m_generator.materialized();
    }
    // Allocates the generator if the next insert may draw (a sampling block
    // that is full and holds two entries or more). Strong guarantee.
    void reserve_draw() {
        if (m_samples && !m_generator.materialized() && m_arr.size() >= 2 &&
            m_arr.size() >= m_curr_max_capacity) {
            m_generator.materialize();
        }
    }
    // Allocates the generator if assign_from(other) may need one: other holds
    // its own, or may draw (and so allocate it) before the copy is made.
    // Requires: other has this block's policy. Strong guarantee.
    void reserve_generator_like(const BasePipelineBlock& other) {
        if (other.m_generator.materialized() || (m_samples && other.m_arr.size() >= 2 &&
                                                 other.m_arr.size() >= other.m_curr_max_capacity)) {
            m_generator.materialize();
        }
    }

protected:
    // samples: whether inserts into the full block draw (sampled_replace).
    BasePipelineBlock(uint64_t cache_max_capacity, uint64_t quantum_size, uint64_t initial_quanta,
                      std::string name, bool samples);
    BasePipelineBlock(const BasePipelineBlock&) = default;
    BasePipelineBlock& operator=(const BasePipelineBlock&) = delete;

    // Appends while there is room (growing the slots if need be); returns
    // std::nullopt when the block is full.
    std::optional<InsertResult> append_if_room(const EntryData& item);
    // Grows the slots to the given count, and first whatever a policy keeps
    // per slot. Strong guarantee.
    virtual void grow_slots(uint64_t slots) {
        m_arr.reserve(slots);
    }
    // Room in other for the entries this block's move hands over.
    void reserve_arrivals(PipelineBlock& other) const;
    // assign_from once other's entries fit the slots: copies without
    // allocating.
    virtual void copy_from(const BasePipelineBlock& other) noexcept;

    // Shared tail of move_quanta_to once the entries to give stand at indices
    // 0 .. q - 1: hands them over, reports both sides and gives up a quantum.
    std::pair<PositionList, PositionList> hand_over_front(PipelineBlock& other);

    // Uniform index in [0, n) from the block's generator: n == 1 draws
    // nothing; otherwise mask each output to the bit length of n - 1 and
    // retry until it is below n. Allocates the generator first if need be
    // (strong guarantee). Requires: 1 <= n <= 2^32.
    uint64_t draw_index(uint64_t n);
    // prefetch_next_insert of a sampling block: when the block is full,
    // requests the window that the next search examines, if the generator's
    // next output is accepted as a start. That output is drawn now and kept
    // for the next draw_index, so the draws are the same with or without it.
    // Does nothing before the generator is allocated.
    void prefetch_sample_window() noexcept;

    // Sampled admission for a full block: starting at a drawn index, examine 16
    // consecutive positions (mod size) and take the first one with the smallest
    // rank as victim. An item ranking strictly below the victim is refused;
    // otherwise it takes the victim's index. rank_all(entries, ranks) ranks the
    // 16 sampled entries and then the item, all at once, so that a rank
    // reading a large sketch can overlap its memory accesses.
    template <typename RankAll>
    InsertResult sampled_replace(const EntryData& item, RankAll rank_all) {
        return sampled_replace(item, rank_all,
                               [](const EntryData&, uint64_t victim_rank, uint64_t item_rank) {
                                   return item_rank >= victim_rank;
                               });
    }
    // The same with the admission decided by admits(victim, victim_rank,
    // item_rank): the item takes the victim's index when it returns true and
    // is refused otherwise.
    template <typename RankAll, typename Admits>
    InsertResult sampled_replace(const EntryData& item, RankAll rank_all, Admits admits);

    static constexpr uint64_t SAMPLE_SIZE = 16;

    // The SAMPLE_SIZE positions from start of an unrotated block of n >=
    // SAMPLE_SIZE entries, wrapping once, as at most two runs of consecutive
    // slots: scan(first, last) for each, in window order.
    template <typename Scan>
    static void scan_window(uint64_t start, uint64_t n, Scan scan) {
        const uint64_t end = start + SAMPLE_SIZE;
        scan(start, std::min(end, n));
        if (end > n) {
            scan(0, end - n);
        }
    }

    // Invariant: m_arr.size() <= m_curr_max_capacity <= m_cache_max_capacity,
    // and m_curr_max_capacity is a whole number of quanta.
    FixedSizeArray<EntryData> m_arr;
    uint64_t m_cache_max_capacity;
    uint64_t m_quantum_size;
    uint64_t m_curr_max_capacity;
    std::string m_name;
    bool m_samples;
    // Advanced only by draw_index and prefetch_sample_window (which keeps the
    // output it takes for the next draw), for inserts into a full block.
    LazyGenerator m_generator;
    // The generator's next output, drawn early by prefetch_sample_window and
    // not yet used by draw_index. Copied with the block, like its generator.
    std::optional<uint32_t> m_pending_output;
};

template <typename RankAll, typename Admits>
InsertResult BasePipelineBlock::sampled_replace(const EntryData& item, RankAll rank_all,
                                                Admits admits) {
    const uint64_t n = m_arr.size();
    CORVANE_ASSERT(n >= 1);
    const uint64_t start = draw_index(n);
    // SAMPLE_SIZE consecutive logical positions from start, wrapping (and
    // repeating when n < SAMPLE_SIZE); the newcomer is ranked last.
    std::array<const EntryData*, SAMPLE_SIZE + 1> entries;
    if (n >= SAMPLE_SIZE && !m_arr.is_rotated()) {
        // Logical index = slot, and the window wraps at most once.
        const EntryData* slots = m_arr.data();
        for (uint64_t i = 0; i < SAMPLE_SIZE; ++i) {
            const uint64_t position = start + i;
            entries[i] = slots + (position < n ? position : position - n);
        }
    } else {
        auto it = m_arr.partial_iterator(start);
        for (uint64_t i = 0; i < SAMPLE_SIZE; ++i, ++it) {
            entries[i] = &*it;
        }
    }
    entries[SAMPLE_SIZE] = &item;
    std::array<uint64_t, SAMPLE_SIZE + 1> ranks;
    rank_all(entries, ranks);
    // The lowest rank loses; ties keep the earliest sampled position.
    LowestRank lowest{0};
    for (uint64_t i = 0; i < SAMPLE_SIZE; ++i) {
        lowest.offer(i, ranks[i]);
    }
    const uint64_t best = lowest.position;
    const uint64_t best_rank = lowest.rank;
    if (!admits(*entries[best], best_rank, ranks[SAMPLE_SIZE])) {
        return {NOT_STORED, item};
    }
    const uint64_t position = (start + best) % n;
    return {position, m_arr.replace(position, item)};
}

}  // namespace corvane
