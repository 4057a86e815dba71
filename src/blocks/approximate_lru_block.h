#pragma once

#include <cstdint>

#include "blocks/pipeline_block.h"
#include "primitives/count_min_sketch.h"

namespace corvane {

// Block 1: keeps recently used entries, ranked by last_access.
//
// Instead of an exact recency list (which every read would have to update),
// a full block samples 16 consecutive entries from a drawn start and evicts
// the least recently used of them, or refuses a newcomer older than that
// victim. Reads cost the block nothing. A quantum move selects (nth_element,
// linear on average) so that the q most recently used entries stay.
//
// With a door sketch, a full block also weighs what it would lose: an entry
// enters only if its score (cost x value x frequency) beats its victim's,
// and is refused otherwise, to be offered to the next block, unless the
// victim is stale: last used more than the door's age before the newcomer
// (open_door_after). A victim unused for a shorter while may be scored by a
// capped count (cap_stale_victims). The pipeline applies the door to entries that left the
// FIFO, never to a new key, so that a pipeline without FIFO quanta is still
// a plain recency cache.
class ALRUBlock final : public BasePipelineBlock {
public:
    ALRUBlock(uint64_t cache_max_capacity, uint64_t quantum_size, uint64_t initial_quanta);
    // Copies the generator's full state: the copy draws what the source would.
    ALRUBlock(const ALRUBlock&) = default;

    std::pair<PositionList, PositionList> move_quanta_to(PipelineBlock& other) override;
    InsertResult insert_item(const EntryData& item) override;
    // insert_item as if the block had no door.
    InsertResult insert_past_door(const EntryData& item);
    void prefetch_next_insert() noexcept override { prefetch_sample_window(); }

    // Scores the door by this sketch from now on; nullptr opens the door.
    // Requires: the sketch outlives the block or the next call.
    void score_door_by(const CountMinSketch* sketch) noexcept { m_door = sketch; }
    bool has_door() const noexcept { return m_door != nullptr; }
    // The door also lets in an entry stamped more than `stamps` after its
    // victim, whatever they score; 0 (the default) never.
    void open_door_after(uint64_t stamps) noexcept { m_door_age = stamps; }
    uint64_t door_age() const noexcept { return m_door_age; }
    // The door scores a victim stamped more than `stamps` before the
    // newcomer as if counted at most `count` times; either 0 (the default)
    // never.
    void cap_stale_victims(uint64_t stamps, uint32_t count) noexcept {
        m_stale_age = stamps;
        m_stale_count = count;
    }
    uint64_t stale_age() const noexcept { return m_stale_age; }
    uint32_t stale_count() const noexcept { return m_stale_count; }
    // Whether the pipeline walks entries past the door while no block
    // follows this one (PipelineOptions::door_opens_when_last).
    void open_door_when_last(bool opens) noexcept { m_door_opens_when_last = opens; }
    bool door_opens_when_last() const noexcept { return m_door_opens_when_last; }
    // The door scores a newcomer by one access less than the sketch counts,
    // but at least one (PipelineOptions::discount_newcomer).
    void discount_newcomer_at_door(bool discount) noexcept { m_discount_newcomer = discount; }
    bool discounts_newcomer() const noexcept { return m_discount_newcomer; }

private:
    // sampled_replace by last_access with admits(victim, victim_rank,
    // item_rank). A full, unrotated block of SAMPLE_SIZE entries or more
    // reads its window as at most two runs of slots, folding each rank into
    // the minimum as it is read, rather than through an array of entry
    // pointers searched after.
    template <typename Admits>
    InsertResult replace_least_recent(const EntryData& item, Admits admits);

    const CountMinSketch* m_door = nullptr;
    uint64_t m_door_age = 0;
    uint64_t m_stale_age = 0;
    uint32_t m_stale_count = 0;
    bool m_door_opens_when_last = false;
    bool m_discount_newcomer = false;
};

}  // namespace corvane
