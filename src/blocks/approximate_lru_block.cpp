/*
 * Fills a block up to its capacity, then lets a newcomer replace the least recently used entry of
 * a sampled window or turns it away. Both insert paths append while there is room, then pass
 * replace_least_recent a predicate that accepts or refuses the exchange. A refused newcomer comes
 * back with NOT_STORED; a stored one brings back the entry it displaced.
 */
#include "blocks/approximate_lru_block.h"

#include <algorithm>
#include <limits>

#include "blocks/cost_aware_lfu_block.h"

namespace corvane {

ALRUBlock::ALRUBlock(uint64_t cache_max_capacity, uint64_t quantum_size, uint64_t initial_quanta)
    : BasePipelineBlock(cache_max_capacity, quantum_size, initial_quanta, "ALRU", true) {}

namespace {

void rank_by_recency(const auto& entries, auto& ranks) {
    for (size_t i = 0; i < entries.size(); ++i) {
        ranks[i] = entries[i]->last_access;
    }
}

}  // namespace

template <typename Admits>
InsertResult ALRUBlock::replace_least_recent(const EntryData& item, Admits admits) {
    const uint64_t n = m_arr.size();
    // In a window over fewer than SAMPLE_SIZE entries slots would repeat, and in a rotated array a
    // slot is not the entry's position. Past this test best_slot serves as both.
    if (n < SAMPLE_SIZE || m_arr.is_rotated()) {
        return sampled_replace(
            item, [](const auto& entries, auto& ranks) { rank_by_recency(entries, ranks); },
            admits);
    }
    const uint64_t start = draw_index(n);
    const EntryData* const slots = m_arr.data();
    // Ties keep the earliest sampled position, as in sampled_replace.
    LowestRank lowest{start};
    // With n = 20, start = 10 and 16 samples, the runs are slots 10 to 19, then 0 to 5.
    scan_window(start, n, [&](uint64_t first, uint64_t last) {
        for (uint64_t slot = first; slot < last; ++slot) {
            lowest.offer(slot, slots[slot].last_access);
        }
    });
    const uint64_t best_slot = lowest.position;
    if (!admits(slots[best_slot], lowest.rank, item.last_access)) {
        return {NOT_STORED, item};
    }
    return {best_slot, m_arr.replace(best_slot, item)};
}

InsertResult ALRUBlock::insert_past_door(const EntryData& item) {
    if (auto appended = append_if_room(item)) {
        return *appended;
    }
    return replace_least_recent(item, [](const EntryData&, uint64_t victim_rank,
                                         uint64_t item_rank) { return item_rank >= victim_rank; });
}

InsertResult ALRUBlock::insert_item(const EntryData& item) {
    if (m_door == nullptr) {
        return insert_past_door(item);
    }
    if (auto appended = append_if_room(item)) {
        return *appended;
    }
    return replace_least_recent(item, [this, &item](const EntryData& victim, uint64_t victim_rank,
                                                    uint64_t item_rank) {
        // This test also keeps the unsigned subtraction below from wrapping.
        if (item_rank < victim_rank) {
            return false;
        }
        const uint64_t unused = item_rank - victim_rank;
        // With m_door_age = 100 and a victim stamped 50, a newcomer stamped 151 enters unscored;
        // one stamped 150 must still win on score.
        if (m_door_age != 0 && unused > m_door_age) {
            return true;
        }
        uint32_t victim_count = m_door->estimate(victim.key);
        if (m_stale_age != 0 && m_stale_count != 0 && unused > m_stale_age) {
            victim_count = std::min(victim_count, m_stale_count);
        }
        const uint32_t item_count = newcomer_count(m_door->estimate(item.key), m_discount_newcomer);
        return score_with(item, item_count) > score_with(victim, victim_count);
    });
}

std::pair<PositionList, PositionList> ALRUBlock::move_quanta_to(PipelineBlock& other) {
    CORVANE_ASSERT(m_curr_max_capacity >= m_quantum_size);
    reserve_arrivals(other);
    m_arr.rotate();
    const uint64_t n = m_arr.size();
    // With n = 10 and a quantum of 4, the six least recent entries end up in slots 0 to 5, in no
    // particular order, and the four most recent behind them.
    if (n > m_quantum_size) {
        EntryData* first = m_arr.data();
        std::nth_element(
            first, first + (n - m_quantum_size), first + n,
            [](const EntryData& a, const EntryData& b) { return a.last_access < b.last_access; });
    }
    return hand_over_front(other);
}

}  // namespace corvane
