/*
 * Carries each new entry through up to three blocks (FIFO, recency, cost-aware), where a block may
 * refuse it or store it and release another entry, which is then offered to the next block. What
 * the last block lets go joins an eviction queue that the owner drains. An index maps a key to its
 * block and slot, and a frequency sketch, the cache's own or one it follows, supplies the counts
 * that blocks score by. Capacity is dealt out in quanta that can move between blocks. Insertions,
 * quantum moves and copies reserve their memory before they change entries, so the reserving step
 * must come first.
 */
#include "cache/pipeline_cache.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "blocks/approximate_lru_block.h"
#include "blocks/cost_aware_lfu_block.h"
#include "blocks/fifo_block.h"
#include "primitives/contract.h"
#include "primitives/cpu_cache.h"

namespace corvane {

namespace {

// Shares in block order, the order in which an insertion visits the blocks. With a quantum size of
// 10 the cache holds 160 entries, split 20, 60 and 80.
constexpr std::array<uint64_t, NUM_BLOCKS> INITIAL_QUANTA = {2, 6, 8};
static_assert(INITIAL_QUANTA[0] + INITIAL_QUANTA[1] + INITIAL_QUANTA[2] == NUM_QUANTA);

constexpr uint64_t FIXED_SKETCH_MAX_CAPACITY = 256;
constexpr uint32_t FIXED_SKETCH_WIDTH = 200;  // ceil(2 / 0.01)
constexpr uint32_t SKETCH_DEPTH = 7;          // ceil(log2(1 / (1 - 0.99)))
constexpr uint32_t GROWING_SKETCH_DEPTH = SKETCH_DEPTH;
constexpr uint32_t GROWING_SKETCH_MIN_WIDTH = 64;
// At most 28 KiB of counters before the cache holds anything.
constexpr uint64_t GROWING_SKETCH_MAX_START_WIDTH = 2048;

// Small caches at one column per entry get a sketch of fixed size; the others start narrow and
// widen as entries arrive.
CountMinSketch make_sketch(uint64_t capacity, uint32_t salt, uint32_t width_per_entry) {
    if (capacity <= FIXED_SKETCH_MAX_CAPACITY && width_per_entry == 1) {
        return CountMinSketch(FIXED_SKETCH_WIDTH, SKETCH_DEPTH);
    }
    const uint32_t widest = PipelineCache::max_sketch_width_for(capacity, width_per_entry);
    uint32_t start = widest;
    // Halving only even widths keeps the widest a power of two times the start, so repeated
    // doubling lands on it exactly. A widest of 1024 starts at 64 (the next half, 32, is below the
    // minimum); 32800 starts at 1025, which is odd.
    while (start % 2 == 0 && start / 2 >= GROWING_SKETCH_MIN_WIDTH) {
        start /= 2;
    }
    return CountMinSketch::growing(start, widest, GROWING_SKETCH_DEPTH, salt);
}

}  // namespace

double PipelineCache::TimeframeStats::get_average_cost() const noexcept {
    if (num_of_requests > 0) {
        return total_cost / static_cast<double>(num_of_requests);
    }
    // A timeframe without requests has no average; the largest double makes it compare as no
    // cheaper than one that was measured, where 0 would make it look best.
    return std::numeric_limits<double>::max();
}

void PipelineCache::TimeframeStats::reset() noexcept {
    num_of_requests = 0;
    total_cost = 0.0;
}

uint32_t PipelineCache::max_sketch_width_for(uint64_t capacity, uint32_t width_per_entry) {
    CORVANE_ASSERT(width_per_entry == 1 || width_per_entry == 2 || width_per_entry == 4);
    if (capacity <= FIXED_SKETCH_MAX_CAPACITY && width_per_entry == 1) {
        return FIXED_SKETCH_WIDTH;
    }
    CORVANE_ASSERT(capacity <= uint64_t{1} << 31);
    // The start is the widest with factors of two taken out while it stays
    // at least 64 wide, so the widest is a multiple of the smallest power of
    // two that keeps the start within its bound: the capacity itself up to
    // 16 x 2048 entries (capacities are multiples of 16), and within 1/2048
    // above it beyond.
    uint64_t unit = 1;
    // Capacity 32784 needs unit 32, since 32784 / 16 = 2049 is still above 2048. Rounding up then
    // gives 1025 units, a width of 32800 at one column per entry.
    while ((capacity + unit - 1) / unit > GROWING_SKETCH_MAX_START_WIDTH) {
        unit *= 2;
    }
    return width_per_entry * static_cast<uint32_t>((capacity + unit - 1) / unit * unit);
}

// The width the sketch should have to hold this many entries, never less than its present one. At
// one column per entry, a width of 64 and a widest of 1024, 65 entries give 128.
uint32_t PipelineCache::sketch_width_for_entries(uint64_t entries) const noexcept {
    // Doubling while the double divides the widest, then the widest. Caches
    // start at the widest over a power of two, so they only double.
    uint64_t width = m_sketch.width();
    const uint64_t widest = m_sketch.max_width();
    while (width < m_sketch_width_per_entry * entries && width < widest) {
        width = widest % (2 * width) == 0 ? 2 * width : widest;
    }
    return static_cast<uint32_t>(width);
}

PipelineCache::PipelineCache(bool is_small, const TimeSource& clock)
    : PipelineCache(is_small ? SMALL_QUANTUM_SIZE : LARGE_QUANTUM_SIZE, clock, 0, {}) {}

PipelineCache PipelineCache::with_quantum_size(uint64_t quantum_size, const TimeSource& clock,
                                               uint32_t sketch_salt,
                                               const PipelineOptions& options) {
    return PipelineCache(quantum_size, clock, sketch_salt, options);
}

// table_footprint() reads m_items and m_sketch, so both must be declared before m_prefetch_steps
// to be constructed by then. It uses their largest sizes, which settles the prefetch choice once
// for the full-grown cache.
PipelineCache::PipelineCache(uint64_t quantum_size, const TimeSource& clock, uint32_t sketch_salt,
                             const PipelineOptions& options)
    : m_cache_capacity(NUM_QUANTA * quantum_size),
      m_quantum_size(quantum_size),
      m_items(m_cache_capacity),
      m_quanta_alloc(INITIAL_QUANTA),
      m_sketch(make_sketch(m_cache_capacity, sketch_salt, options.sketch_width_per_entry)),
      m_sketch_width_per_entry(options.sketch_width_per_entry),
      m_clock(&clock),
      m_prefetch_steps(table_footprint() > PER_CORE_CACHE_BYTES),
      m_recount_after(options.recount_after) {
    CORVANE_ASSERT(quantum_size >= 1 &&
                   quantum_size <= std::numeric_limits<uint64_t>::max() / NUM_QUANTA);
    m_blocks[FIFO_BLOCK] =
        std::make_unique<FIFOBlock>(m_cache_capacity, m_quantum_size, m_quanta_alloc[FIFO_BLOCK]);
    m_blocks[ALRU_BLOCK] =
        std::make_unique<ALRUBlock>(m_cache_capacity, m_quantum_size, m_quanta_alloc[ALRU_BLOCK]);
    m_blocks[CA_LFU_BLOCK] = std::make_unique<CostAwareLFUBlock>(
        m_cache_capacity, m_quantum_size, m_quanta_alloc[CA_LFU_BLOCK], m_sketch,
        options.refuse_ties, options.discount_newcomer);
    if (options.lru_door) {
        auto& lru = static_cast<ALRUBlock&>(*m_blocks[ALRU_BLOCK]);
        // The door keeps a pointer to this cache's own sketch. Copying a block copies that
        // pointer, so whoever copies blocks or changes the sketch in use has to set it again.
        lru.score_door_by(&m_sketch);
        lru.open_door_after(options.door_age);
        lru.cap_stale_victims(options.door_stale_age, options.door_stale_count);
        lru.open_door_when_last(options.door_opens_when_last);
        lru.discount_newcomer_at_door(options.discount_newcomer);
    }
    plan_sketch_growth();
}

// Points both readers of counts, the cost-aware block and the door if there is one, at the sketch
// now in use. Must run after m_followed changes, or they go on reading the previous one.
void PipelineCache::score_by_current_sketch() noexcept {
    static_cast<CostAwareLFUBlock&>(*m_blocks[CA_LFU_BLOCK]).read_from(sketch());
    auto& lru = static_cast<ALRUBlock&>(*m_blocks[ALRU_BLOCK]);
    if (lru.has_door()) {
        lru.score_door_by(&sketch());
    }
}

void PipelineCache::make_blocks_from(const PipelineCache& other) {
    m_blocks[FIFO_BLOCK] =
        std::make_unique<FIFOBlock>(static_cast<const FIFOBlock&>(*other.m_blocks[FIFO_BLOCK]));
    m_blocks[ALRU_BLOCK] =
        std::make_unique<ALRUBlock>(static_cast<const ALRUBlock&>(*other.m_blocks[ALRU_BLOCK]));
    m_blocks[CA_LFU_BLOCK] = std::make_unique<CostAwareLFUBlock>(
        static_cast<const CostAwareLFUBlock&>(*other.m_blocks[CA_LFU_BLOCK]), m_sketch);
    // The copied door still scores by other's sketch.
    auto& lru = static_cast<ALRUBlock&>(*m_blocks[ALRU_BLOCK]);
    if (lru.has_door()) {
        lru.score_door_by(&m_sketch);
    }
}

// Copies the counts that other reads, even when other follows another sketch, so the copy owns a
// full table. Entries waiting in other's eviction queue, its timeframe statistics and its count of
// sketch updates are not taken over.
PipelineCache::PipelineCache(const PipelineCache& other)
    : m_cache_capacity(other.m_cache_capacity),
      m_quantum_size(other.m_quantum_size),
      m_items(other.m_items),
      m_quanta_alloc(other.m_quanta_alloc),
      m_sketch(other.sketch()),
      m_sketch_width_per_entry(other.m_sketch_width_per_entry),
      m_clock(other.m_clock),
      m_prefetch_steps(other.m_prefetch_steps),
      m_recount_after(other.m_recount_after) {
    make_blocks_from(other);
    plan_sketch_growth();
    validate_sizes();
}

PipelineCache& PipelineCache::operator=(const PipelineCache& other) {
    CORVANE_ASSERT(this != &other);
    CORVANE_ASSERT(m_cache_capacity == other.m_cache_capacity);
    CORVANE_ASSERT(m_quantum_size == other.m_quantum_size);
    // The allocating steps come first: copy_reserved_from, which replaces the entries, is noexcept
    // and relies on the room made here.
    reserve_copy_of(other, other.m_quanta_alloc, std::nullopt);
    // When other follows this very cache, its counts already are m_sketch and there is nothing to
    // copy.
    if (&other.sketch() != &m_sketch) {
        // The last step that may allocate (a released table is rebuilt).
        m_sketch = other.sketch();
    }
    copy_reserved_from(other);
    // Cleared before the two calls below: plan_sketch_growth keeps growth switched off as long as
    // a sketch is followed.
    m_followed = nullptr;
    score_by_current_sketch();
    plan_sketch_growth();
    validate_sizes();
    return *this;
}

// Like assignment, but copies no counts: this cache reads the given sketch from now on. Only its
// address is kept, so counts must outlive this cache or its next plain assignment.
void PipelineCache::assign_following(const PipelineCache& other, const CountMinSketch& counts) {
    CORVANE_ASSERT(this != &other);
    CORVANE_ASSERT(m_cache_capacity == other.m_cache_capacity);
    CORVANE_ASSERT(m_quantum_size == other.m_quantum_size);
    reserve_copy_of(other, other.m_quanta_alloc, std::nullopt);
    copy_reserved_from(other);
    follow_sketch(counts);
    validate_sizes();
}

// Requires reserve_copy_of first. The index assignment allocates when its table is smaller than
// other's, and a throw inside this noexcept function would end the program.
void PipelineCache::copy_reserved_from(const PipelineCache& other) noexcept {
    m_items = other.m_items;
    for (uint64_t idx = 0; idx < NUM_BLOCKS; ++idx) {
        m_blocks[idx]->assign_from(*other.m_blocks[idx]);
        CORVANE_ASSERT(m_blocks[idx]->capacity() == other.m_blocks[idx]->capacity());
        CORVANE_ASSERT(m_blocks[idx]->size() == other.m_blocks[idx]->size());
    }
    // The blocks have just taken over other's capacities; the shares must change with them, as
    // validate_sizes requires each capacity to equal share times quantum size.
    m_quanta_alloc = other.m_quanta_alloc;
    // Kept, so that a ghost rebuilt as a copy evicts without allocating.
    m_eviction_queue.discard();
    m_sketch_updates = 0;
    m_sketch_width_per_entry = other.m_sketch_width_per_entry;
    m_recount_after = other.m_recount_after;
    m_timeframe_stats.reset();
    m_clock = other.m_clock;
}

void PipelineCache::reserve_insert() {
    // One record more than the entries held, even in a full cache: the newcomer is recorded before
    // the departing key is erased. With 160 entries the index briefly holds 161.
    m_items.reserve(m_items.size() + 1);
    // An insertion can push an entry along through every block, so each needs room for one more,
    // not just the first.
    for (const auto& block : m_blocks) {
        auto& base = static_cast<BasePipelineBlock&>(*block);
        if (!base.has_room_for_one()) {
            base.reserve(base.size() + 1);
        }
        base.reserve_draw();
    }
    // One place is enough, as an insertion carries a single entry at a time and so evicts at most
    // one.
    m_eviction_queue.reserve(m_eviction_queue.size() + 1);
    if (m_items.size() >= m_sketch_growth_at) {
        reserve_sketch_width(sketch_width_for_entries(m_items.size() + 1));
    }
}

// Leaves the width to the caller, through reserve_sketch_width and grow_sketch_to; insertions no
// longer widen the sketch.
void PipelineCache::size_sketch_by_owner() noexcept {
    m_sketch_grows_with_entries = false;
    plan_sketch_growth();
}

void PipelineCache::reserve_sketch_width(uint32_t width) {
    if (!m_sketch.released() && width > m_sketch.width()) {
        m_sketch.reserve_growth(width);
    }
}

void PipelineCache::grow_sketch_to(uint32_t width) {
    if (!m_sketch.released() && width > m_sketch.width()) {
        // The cost-aware block notices the new width itself (its kept
        // columns are for the old one).
        m_sketch.grow_to(width);
        plan_sketch_growth();
    }
}

// Sets the entry count at which the next insertion must widen the sketch first. A width of 128 at
// two columns per entry gives 64, so the 65th entry triggers it. UINT64_MAX is out of reach and
// turns growth off. Must run after each change of width or of the sketch followed.
void PipelineCache::plan_sketch_growth() noexcept {
    const bool can_grow = m_sketch_grows_with_entries && m_followed == nullptr &&
                          m_sketch.is_growing() && m_sketch.width() < m_sketch.max_width();
    m_sketch_growth_at = can_grow ? m_sketch.width() / m_sketch_width_per_entry : UINT64_MAX;
}

void PipelineCache::reserve_move(uint64_t src_block, uint64_t dest_block, uint64_t pending) {
    CORVANE_ASSERT(src_block < NUM_BLOCKS && dest_block < NUM_BLOCKS);
    m_blocks[src_block]->reserve_move_to(*m_blocks[dest_block], pending);
}

// Makes room for a copy of other whose shares will be quanta, and optionally for moving one
// quantum from block move->first to block move->second afterwards. pending is added to the size of
// each of other's blocks, as entries still to come.
void PipelineCache::reserve_copy_of(const PipelineCache& other,
                                    const std::array<uint64_t, NUM_BLOCKS>& quanta,
                                    std::optional<std::pair<uint64_t, uint64_t>> move,
                                    uint64_t pending) {
    m_items.reserve_like(other.m_items);
    // Room in each block of the copy for other's entries there, or for as
    // many as other has room for (so that a copy of a cache that has filled
    // will not allocate as it fills again), and no more than the share.
    std::array<uint64_t, NUM_BLOCKS> held;
    // Filled for all blocks before the next loop, which reads the giver's figure while sizing the
    // receiver, and the giver may have the higher index. With quanta of 10, a share of 2, 8 slots
    // and 5 entries, the block gets min(20, max(8, 5)) = 8.
    for (uint64_t idx = 0; idx < NUM_BLOCKS; ++idx) {
        const BasePipelineBlock& block = other.base(idx);
        held[idx] =
            std::min(quanta[idx] * m_quantum_size, std::max(block.slots(), block.size() + pending));
    }
    for (uint64_t idx = 0; idx < NUM_BLOCKS; ++idx) {
        // A receiver takes up to a quantum of the giver's entries.
        const uint64_t arriving =
            move && move->second == idx ? std::min(m_quantum_size, held[move->first]) : 0;
        m_blocks[idx]->reserve(std::min(m_cache_capacity, held[idx] + arriving));
        base(idx).reserve_generator_like(other.base(idx));
    }
    if (move) {
        m_blocks[move->first]->reserve_selection(held[move->first]);
    }
}

EntryPosition PipelineCache::position_of(uint64_t key) const {
    const std::optional<EntryPosition> pos = m_items.find(key);
    CORVANE_ASSERT_AS(pos.has_value(), "contains(key)");
    return *pos;
}

EntryData& PipelineCache::get_item(uint64_t key) {
    EntryData* entry = find_item(key);
    CORVANE_ASSERT_AS(entry != nullptr, "contains(key)");
    return *entry;
}

// A hit is counted as part of the lookup; a miss returns null and leaves statistics and counts
// untouched.
EntryData* PipelineCache::find_item(uint64_t key) {
    const std::optional<EntryPosition> found = m_items.find(key);
    if (!found) {
        return nullptr;
    }
    return &count_hit(*base(found->block_idx).get_entry(found->arr_idx), key);
}

// Skips the index lookup for a caller that already has the position. The position must still be
// current, since an insertion, erasure or quantum move can put another entry there; the key
// comparison checks this.
EntryData& PipelineCache::read_counting_at(const EntryPosition& position) {
    EntryData& entry = *base(position.block_idx).get_entry(position.arr_idx);
    CORVANE_ASSERT_AS(entry.key == position.id, "the record is current");
    return count_hit(entry, position.id);
}

inline EntryData& PipelineCache::count_hit(EntryData& entry, uint64_t key) {
    const uint64_t now = m_clock->now_ms();
    // Has to see the previous access time, so it runs before last_access is overwritten. The
    // request is tallied below whether or not the sketch counts the hit.
    if (counts_hit(entry, now)) {
        count_access(key);
    }
    entry.last_access = now;
    age_sketch_if_needed();
    ++m_timeframe_stats.num_of_requests;
    return entry;
}

// Reads through get_item, so an update also counts as a hit and refreshes the access time. The
// entry keeps its place in its block.
void PipelineCache::update_item(uint64_t key, double cost, uint64_t value) {
    EntryData& entry = get_item(key);
    entry.cost = cost;
    entry.value = value;
}

PipelineCache::InsertSteps PipelineCache::begin_insert(uint64_t key, double cost, uint64_t value) {
    return begin(key, cost, value);
}

// Returns true while work remains. Until it returns false, a displaced entry may exist only in
// steps while the index still has its old record, so run the steps to the end before using the
// cache otherwise.
bool PipelineCache::insert_step(InsertSteps& steps) {
    return step(steps);
}

void PipelineCache::insert_item(uint64_t key, double cost, uint64_t value) {
    InsertSteps steps = begin(key, cost, value);
    while (step(steps)) {
    }
}

// For a caller that has already run reserve_insert for this insertion; begin is told to skip it.
void PipelineCache::insert_reserved(uint64_t key, double cost, uint64_t value) {
    InsertSteps steps = begin(key, cost, value, true);
    while (step(steps)) {
    }
}

inline PipelineCache::InsertSteps PipelineCache::begin(uint64_t key, double cost, uint64_t value,
                                                       bool reserved) {
    CORVANE_ASSERT(!contains(key));
    if (!reserved) {
        reserve_insert();
    }
    // Before the count, as the controller grows its ghosts' sketches.
    if (m_items.size() >= m_sketch_growth_at) {
        grow_sketch_to(sketch_width_for_entries(m_items.size() + 1));
    }
    // Counted before any block sees the entry, so the newcomer's own access is already in the
    // counts it is scored by.
    count_access(key);
    // Only insertions add cost, while hits add requests, so hits lower the average: inserting cost
    // 2, value 3 and then hitting twice gives 6 / 3 = 2.
    m_timeframe_stats.total_cost += cost * static_cast<double>(value);
    ++m_timeframe_stats.num_of_requests;
    InsertSteps steps{key, EntryData{key, cost, value, m_clock->now_ms()}, next_block_from(0),
                      true};
    if (m_prefetch_steps) {
        // Every block the insert may reach: none changes before its own
        // step, so each one's window is known now, and loading them all at
        // once overlaps their misses with one another's and with the counts.
        for (uint64_t idx = steps.next_block; idx < NUM_BLOCKS; idx = next_block_from(idx + 1)) {
            m_blocks[idx]->prefetch_next_insert();
        }
    }
    return steps;
}

// Offers the carried entry to one block. Say the FIFO stores new key N and releases A, the recency
// block refuses A, and the cost-aware block stores A and releases B: N is recorded, A's record is
// rewritten, and B is erased from the index and queued for eviction.
inline bool PipelineCache::step(InsertSteps& steps) {
    if (steps.carrying && steps.next_block < NUM_BLOCKS) {
        const uint64_t idx = steps.next_block;
        // Advanced before the offer, because offer reads next_block to tell whether another block
        // follows this one.
        steps.next_block = next_block_from(idx + 1);
        InsertResult res = offer(idx, steps);
        // Refused: the same entry is offered to the next block.
        if (res.first != NOT_STORED) {
            CORVANE_ASSERT(res.first < base(idx).capacity());
            m_items.assign(EntryPosition{steps.carried.key, idx, res.first});
            steps.carrying = res.second.has_value();
            if (steps.carrying) {
                steps.carried = *res.second;
                // The departing key's record is rewritten or dropped after the
                // next block's search, which hides the probe's cache miss.
                m_items.prefetch(steps.carried.key);
            }
        }
        if (steps.carrying && steps.next_block < NUM_BLOCKS) {
            if (m_prefetch_steps && steps.next_block == ALRU_BLOCK &&
                steps.carried.key != steps.key &&
                static_cast<const ALRUBlock&>(*m_blocks[ALRU_BLOCK]).has_door()) {
                // The door scores the entry the FIFO released: its counts
                // load while the recency block searches.
                sketch().prefetch(steps.carried.key);
            }
            return true;
        }
    }
    // A carried entry other than the newcomer has left the pipeline; a carried
    // newcomer was refused by every block it reached and was never recorded.
    if (steps.carrying && steps.carried.key != steps.key) {
        m_items.erase(steps.carried.key);
        m_eviction_queue.push_back(steps.carried);
    }
    validate_sizes();
    age_sketch_if_needed();
    return false;
}

inline InsertResult PipelineCache::offer(uint64_t idx, const InsertSteps& steps) {
    switch (idx) {
        case FIFO_BLOCK:
            return static_cast<FIFOBlock&>(*m_blocks[FIFO_BLOCK]).insert_item(steps.carried);
        case ALRU_BLOCK: {
            // The door stands between the FIFO and the recency block; a new
            // key reaching that block directly walks past it, and so may
            // every entry while no block follows (steps.next_block is the
            // block after this one).
            auto& lru = static_cast<ALRUBlock&>(*m_blocks[ALRU_BLOCK]);
            // With shares {0, 8, 8} the newcomer itself arrives here and passes. With {8, 8, 0}
            // entries released by the FIFO pass too, but only if the door is set to open when
            // last.
            const bool past_door = steps.carried.key == steps.key ||
                                   (steps.next_block == NUM_BLOCKS && lru.door_opens_when_last());
            return past_door ? lru.insert_past_door(steps.carried) : lru.insert_item(steps.carried);
        }
        default:
            CORVANE_ASSERT(idx == CA_LFU_BLOCK);
            return static_cast<CostAwareLFUBlock&>(*m_blocks[CA_LFU_BLOCK])
                .insert_item(steps.carried);
    }
}

// First block at or after idx that has a share, or NUM_BLOCKS if there is none. With shares {0, 6,
// 10}, starting from 0 gives 1.
uint64_t PipelineCache::next_block_from(uint64_t idx) const noexcept {
    while (idx < NUM_BLOCKS && m_quanta_alloc[idx] == 0) {
        ++idx;
    }
    return idx;
}

void PipelineCache::prefetch(uint64_t key) const noexcept {
    m_items.prefetch(key);
    // A following cache has released its own table, so there is nothing of it to load.
    if (m_followed == nullptr) {
        m_sketch.prefetch(key);
    }
}

uint64_t PipelineCache::table_footprint() const noexcept {
    return m_items.max_footprint() + m_sketch.max_footprint();
}

bool PipelineCache::contains(uint64_t key) const {
    return m_items.contains(key);
}

// Hands over the entry that left longest ago. It was already gone from the blocks and the index
// when its insertion finished.
EntryData PipelineCache::evict_item() {
    CORVANE_ASSERT(!m_eviction_queue.empty());
    return m_eviction_queue.pop_front();
}

bool PipelineCache::should_evict() const {
    return !m_eviction_queue.empty();
}

void PipelineCache::record(uint64_t block_idx, const PositionList& positions) {
    for (const auto& [key, idx] : positions) {
        m_items.assign(EntryPosition{key, block_idx, idx});
    }
}

void PipelineCache::move_quantum(uint64_t src_block, uint64_t dest_block) {
    CORVANE_ASSERT(src_block < NUM_BLOCKS && src_block != dest_block);
    if (dest_block >= NUM_BLOCKS) {
        throw std::out_of_range("array::at");
    }
    CORVANE_ASSERT(can_adapt(src_block, false) && can_adapt(dest_block, true));
    // All the move allocates, before it changes anything.
    reserve_move(src_block, dest_block);
    for (auto& block : m_blocks) {
        block->rotate();
    }
    // Entries that stay in the giver may change slots as well, so both lists must be written to
    // the index. The first holds positions in the receiver, the second in the giver.
    auto [arrived, kept] = m_blocks[src_block]->move_quanta_to(*m_blocks[dest_block]);
    record(dest_block, arrived);
    record(src_block, kept);
    // The total stays at NUM_QUANTA: moving from the third block to the first turns {2, 6, 8} into
    // {3, 6, 7}.
    --m_quanta_alloc[src_block];
    ++m_quanta_alloc[dest_block];
}

void PipelineCache::erase(uint64_t key) {
    const std::optional<EntryPosition> found = m_items.find(key);
    CORVANE_ASSERT_AS(found.has_value(), "contains(key)");
    const EntryPosition pos = *found;
    m_items.erase(key);
    // Removal may shift other entries of the block; the positions it returns are written back so
    // that their records stay true. The erased entry does not go through the eviction queue.
    record(pos.block_idx, m_blocks[pos.block_idx]->remove_item(pos.arr_idx));
}

std::vector<uint64_t> PipelineCache::keys() const {
    std::vector<uint64_t> result;
    result.reserve(m_items.size());
    m_items.for_each([&result](const EntryPosition& pos) { result.push_back(pos.id); });
    return result;
}

// In the index's slot order, as keys() is, so the two lists match element by element while the
// cache is unchanged. Entries are read directly and no hit is counted.
std::vector<std::tuple<double, uint64_t>> PipelineCache::values() const {
    std::vector<std::tuple<double, uint64_t>> result;
    result.reserve(m_items.size());
    m_items.for_each([this, &result](const EntryPosition& pos) {
        const EntryData* entry = base(pos.block_idx).get_entry(pos.arr_idx);
        result.emplace_back(entry->cost, entry->value);
    });
    return result;
}

uint64_t PipelineCache::capacity() const {
    return m_cache_capacity;
}

// Entries waiting in the eviction queue are not included.
uint64_t PipelineCache::size() const {
    return base(FIFO_BLOCK).size() + base(ALRU_BLOCK).size() + base(CA_LFU_BLOCK).size();
}

bool PipelineCache::empty() const {
    return size() == 0;
}

void PipelineCache::clear() {
    for (auto& block : m_blocks) {
        block->clear();
    }
    m_items.clear();
}

// A receiver must not yet own all the quanta, and a giver needs at least one. An index out of
// range yields false.
bool PipelineCache::can_adapt(uint64_t block_idx, bool is_dest) const {
    if (block_idx >= NUM_BLOCKS) {
        return false;
    }
    return is_dest ? m_quanta_alloc[block_idx] < NUM_QUANTA : m_quanta_alloc[block_idx] > 0;
}

double PipelineCache::get_timeframe_aggregated_cost() const {
    return m_timeframe_stats.get_average_cost();
}

void PipelineCache::reset_timeframe_stats() {
    m_timeframe_stats.reset();
}

void PipelineCache::prepare_for_copy() {
    for (auto& block : m_blocks) {
        block->rotate();
    }
}

void PipelineCache::follow_sketch(const CountMinSketch& counts) {
    CORVANE_ASSERT(counts.depth == m_sketch.depth && counts.max_width() == m_sketch.max_width());
    m_followed = &counts;
    m_sketch_updates = 0;
    m_sketch_growth_at = UINT64_MAX;
    // Done before the release below, so that no block is left reading a table that is gone.
    score_by_current_sketch();
    // Nothing reads the cache's own table while it follows; assignment
    // rebuilds it. For a controller that is six ghost sketches less memory.
    m_sketch.release();
}

// The period scales with capacity, so a larger cache takes proportionally more updates between
// reductions. An insertion calls this only after its last block has decided, which keeps the
// counts from being reduced between its blocks.
void PipelineCache::age_sketch_if_needed() {
    if (m_sketch_updates >= AGING_PERIOD_PER_ENTRY * m_cache_capacity) {
        m_sketch_updates = 0;
        m_sketch.reduce();
    }
}

// Checks that shares, blocks and index agree. It holds only between insertions: midway, the index
// can still have the record of an entry being carried.
void PipelineCache::validate_sizes() const {
    uint64_t num_of_items = 0;
    for (uint64_t idx = 0; idx < NUM_BLOCKS; ++idx) {
        const uint64_t blk_size = base(idx).size();
        const uint64_t blk_capacity = base(idx).capacity();
        CORVANE_ASSERT(blk_size <= m_quanta_alloc[idx] * m_quantum_size);
        CORVANE_ASSERT(blk_capacity == m_quanta_alloc[idx] * m_quantum_size);
        num_of_items += blk_size;
    }
    CORVANE_ASSERT(num_of_items <= m_cache_capacity);
    CORVANE_ASSERT(size() == num_of_items);
    CORVANE_ASSERT(m_items.size() == num_of_items);
}

// A new cache gives "FIFO: 2, ALRU: 6, CA-LFU: 8", followed by a newline.
std::string PipelineCache::get_current_config() const {
    return "FIFO: " + std::to_string(m_quanta_alloc[FIFO_BLOCK]) +
           ", ALRU: " + std::to_string(m_quanta_alloc[ALRU_BLOCK]) +
           ", CA-LFU: " + std::to_string(m_quanta_alloc[CA_LFU_BLOCK]) + "\n";
}

}  // namespace corvane
