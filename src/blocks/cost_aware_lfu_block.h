#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "blocks/pipeline_block.h"
#include "primitives/count_min_sketch.h"

namespace corvane {

// Worth of keeping an entry: cost * value * frequency estimate, truncated to
// an unsigned 64-bit integer (negative or NaN -> 0, 2^64 and above -> 2^64 - 1).
// cost * value is multiplied first, in double precision.
// Inline: the sampled search computes 17 scores per insert into a full block.
inline uint64_t score_with(const EntryData& entry, uint32_t frequency) {
    double product = entry.cost * static_cast<double>(entry.value);
    product *= static_cast<double>(frequency);
    // 2^64 is exactly representable; the negated test also sends NaN to 0.
    constexpr double TWO_POW_64 = 18446744073709551616.0;
    if (!(product > 0.0)) {
        return 0;
    }
    if (product >= TWO_POW_64) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(product);
}

// The score with the frequency read from sketch.
// The count a newcomer is scored by against an entry it would push out: the
// sketch's, or with `discount` one access less, but at least one
// (PipelineOptions::discount_newcomer).
inline uint32_t newcomer_count(uint32_t count, bool discount) noexcept {
    return discount && count > 1 ? count - 1 : count;
}

inline uint64_t calc_score(const EntryData& entry, const CountMinSketch& sketch) {
    return score_with(entry, sketch.estimate(entry.key));
}

// Block 2, the last one: keeps the entries that are worth most to keep.
//
// Scores are computed from the owning cache's sketch whenever needed and never
// stored, so they follow the sketch as the cache updates and ages it. A full
// block samples 16 consecutive entries from a drawn start and evicts the
// lowest-scoring one, or refuses a newcomer that scores lower still; a quantum
// move selects so that the q highest-scoring entries stay. The sketch is not
// owned: it belongs to the cache that owns the block and outlives it.
class CostAwareLFUBlock final : public BasePipelineBlock {
public:
    // refuse_ties, discount_newcomer: PipelineOptions.
    CostAwareLFUBlock(uint64_t cache_max_capacity, uint64_t quantum_size, uint64_t initial_quanta,
                      CountMinSketch& sketch, bool refuse_ties = false,
                      bool discount_newcomer = false);
    // A copy reads the sketch of the cache that will own it, never the
    // source's; the generator state is copied.
    CostAwareLFUBlock(const CostAwareLFUBlock& other, CountMinSketch& sketch);
    CostAwareLFUBlock(const CostAwareLFUBlock&) = delete;

    std::pair<PositionList, PositionList> move_quanta_to(PipelineBlock& other) override;
    InsertResult insert_item(const EntryData& item) override;
    void prefetch_next_insert() noexcept override { prefetch_sample_window(); }
    void clear() override;
    void reserve_selection(uint64_t n) override;

    const CountMinSketch& sketch() const noexcept { return *m_sketch; }
    bool discounts_newcomer() const noexcept { return m_discount_newcomer; }
    // Scores by this sketch from now on. Requires: it outlives the block or
    // the next read_from, and has the depth and maximum width of the
    // current one.
    void read_from(const CountMinSketch& sketch) noexcept;

private:
    const CountMinSketch* m_sketch;
    bool m_refuse_ties;
    bool m_discount_newcomer;

    bool admits(uint64_t victim_rank, uint64_t item_rank) const noexcept {
        return m_refuse_ties ? item_rank > victim_rank : item_rank >= victim_rank;
    }

    // While the sketch fits a per-core cache, hashing rather than memory is
    // what a sampled search costs, so each slot keeps the sketch columns of
    // the key last scored there: slot s's record is m_column_keys[s] and
    // m_columns[s * depth, (s + 1) * depth). A record is used only while its
    // key is the key of the entry in slot s, so entries that move or leave
    // need no bookkeeping; zeroed records are true, since key 0 hashes to
    // column 0 in every row at every width. The records grow with the slots
    // (and are released with them), and are zeroed when the sketch's width
    // changes. None for a larger sketch, where the counters' cache misses
    // dominate and records would add misses of their own.
    bool m_keeps_columns;
    // The sketch width the records were taken at.
    uint32_t m_records_width = 0;
    // Invariant: when m_keeps_columns, m_record_slots >= m_arr.slots().
    uint64_t m_record_slots = 0;
    std::unique_ptr<uint64_t[]> m_column_keys;
    std::unique_ptr<uint16_t[]> m_columns;

    // A move's selection: (score, entry) for every entry, allocated before the
    // move changes anything and released after it. Empty between moves.
    std::vector<std::pair<uint64_t, EntryData>> m_ranked;

    // Records for the given number of slots, keeping the present ones.
    void make_column_records(uint64_t slots);
    void grow_slots(uint64_t slots) override;
    InsertResult replace_with_kept_columns(const EntryData& item);
    // The columns recorded for the entry in this slot, refreshed first if
    // the record is another key's.
    const uint16_t* kept_columns(const EntryData& entry, uint64_t slot);
    // replace_with_kept_columns in a full, unrotated block of SAMPLE_SIZE
    // entries or more, where the window is slots start, start + 1, ..
    // (mod size), in at most two runs: sampled_replace's choice, with each
    // rank folded into the minimum as it is computed rather than ranked into
    // an array of entry pointers and searched after. 1,645 -> 1,393
    // instructions per insert into the full block of a ghost of a 256-entry
    // controller (callgrind).
    template <typename Estimate>
    InsertResult replace_in_window(const EntryData& item, const uint16_t* item_columns,
                                   Estimate estimate);
    // Zeroes every record (allocates nothing).
    void forget_columns() noexcept;
    InsertResult replace_with_batched_read(const EntryData& item);
};

}  // namespace corvane
