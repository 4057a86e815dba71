#pragma once

#include <cstdint>
#include <vector>

#include "blocks/pipeline_block.h"

namespace corvane {

// Block 0: keeps the newest entries in arrival order and releases the oldest.
//
// Entries never move when the oldest leaves: the newcomer overwrites the
// oldest entry's slot and takes its index, so every other reported index stays
// valid and an insert is O(1). Arrival order is therefore kept apart from the
// slots, as a doubly linked list threaded through an array of links indexed
// like m_arr and grown with its slots, from m_oldest to m_newest. The ring
// array itself never pops its head, so it is never rotated and rotate() is a
// no-op. A quantum move first permutes the entries, in place, into age order
// (indices then equal age ranks, and the move reports every remaining index
// anyway) so the q oldest stand at 0 .. q - 1; entries that arrive in a move are linked as the
// newest, in the order they arrive. Removal fills the hole with the entry at
// the last index and splices that entry's list node into the hole: O(1), one
// index reported.
class FIFOBlock final : public BasePipelineBlock {
public:
    FIFOBlock(uint64_t cache_max_capacity, uint64_t quantum_size, uint64_t initial_quanta);
    FIFOBlock(const FIFOBlock&) = default;

    std::pair<PositionList, PositionList> move_quanta_to(PipelineBlock& other) override;
    PositionList accept_quanta(FixedSizeArray<EntryData>& arr) override;
    InsertResult insert_item(const EntryData& item) override;
    // A full block releases its oldest entry and unlinks it: the entry and
    // its two links sit at an index that has wandered anywhere in the ring.
    void prefetch_next_insert() noexcept override;
    void clear() override;
    PositionList remove_item(uint64_t idx) override;

    // Indices of the held entries, oldest first.
    std::vector<uint64_t> age_order() const;

private:
    static constexpr uint64_t NIL = NOT_STORED;

    // Neighbours in arrival order of the entry at one index.
    struct Links {
        uint64_t older;  // the next older held index, or NIL
        uint64_t newer;  // the next newer held index, or NIL
    };

    void grow_slots(uint64_t slots) override;
    void copy_from(const BasePipelineBlock& other) noexcept override;
    void link_newest(uint64_t idx);
    void unlink(uint64_t idx);
    // Permutes m_arr in place so that index order is age order and relinks
    // accordingly; allocates nothing.
    void arrange_in_age_order() noexcept;
    void link_in_index_order();

    // Invariant: at least as many links as m_arr has slots.
    std::vector<Links> m_links;
    // NIL exactly when the block is empty.
    uint64_t m_oldest = NIL;
    uint64_t m_newest = NIL;
};

}  // namespace corvane
