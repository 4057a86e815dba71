#include "blocks/cost_aware_lfu_block.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

namespace corvane {

CostAwareLFUBlock::CostAwareLFUBlock(uint64_t cache_max_capacity, uint64_t quantum_size,
                                     uint64_t initial_quanta, CountMinSketch& sketch,
                                     bool refuse_ties, bool discount_newcomer)
    : BasePipelineBlock(cache_max_capacity, quantum_size, initial_quanta, "CostAwareLFU", true),
      m_sketch(&sketch),
      m_refuse_ties(refuse_ties),
      m_discount_newcomer(discount_newcomer),
      m_keeps_columns(!sketch.exceeds_cpu_cache() && sketch.columns_fit_16_bits()) {}

// Records start zeroed rather than copied: they are refreshed on first use.
CostAwareLFUBlock::CostAwareLFUBlock(const CostAwareLFUBlock& other, CountMinSketch& sketch)
    : BasePipelineBlock(other),
      m_sketch(&sketch),
      m_refuse_ties(other.m_refuse_ties),
      m_discount_newcomer(other.m_discount_newcomer),
      m_keeps_columns(other.m_keeps_columns) {
    make_column_records(m_arr.slots());
}

void CostAwareLFUBlock::make_column_records(uint64_t slots) {
    if (!m_keeps_columns || slots == 0) {
        return;
    }
    // Both allocated before either is replaced; the old records are kept
    // (each still pairs a key with its columns), the new ones zeroed.
    auto column_keys = std::make_unique<uint64_t[]>(slots);
    auto columns = std::make_unique<uint16_t[]>(slots * m_sketch->depth);
    const uint64_t kept = std::min(m_record_slots, slots);
    std::copy(m_column_keys.get(), m_column_keys.get() + kept, column_keys.get());
    std::copy(m_columns.get(), m_columns.get() + kept * m_sketch->depth, columns.get());
    m_column_keys = std::move(column_keys);
    m_columns = std::move(columns);
    m_record_slots = slots;
}

void CostAwareLFUBlock::grow_slots(uint64_t slots) {
    if (slots > m_record_slots) {
        make_column_records(slots);
    }
    BasePipelineBlock::grow_slots(slots);
}

void CostAwareLFUBlock::clear() {
    BasePipelineBlock::clear();
    m_column_keys.reset();
    m_columns.reset();
    m_record_slots = 0;
}

void CostAwareLFUBlock::read_from(const CountMinSketch& sketch) noexcept {
    // Same depth and reach: the records fit, and the width check in the
    // search keeps them true.
    CORVANE_ASSERT(sketch.depth == m_sketch->depth && sketch.max_width() == m_sketch->max_width());
    m_sketch = &sketch;
}

void CostAwareLFUBlock::forget_columns() noexcept {
    std::fill(m_column_keys.get(), m_column_keys.get() + m_record_slots, uint64_t{0});
    std::fill(m_columns.get(), m_columns.get() + m_record_slots * m_sketch->depth, uint16_t{0});
}

InsertResult CostAwareLFUBlock::insert_item(const EntryData& item) {
    if (size() < capacity()) {
        CORVANE_ASSERT(!m_arr.is_rotated());
    }
    if (auto appended = append_if_room(item)) {
        return *appended;
    }
    return m_keeps_columns ? replace_with_kept_columns(item) : replace_with_batched_read(item);
}

InsertResult CostAwareLFUBlock::replace_with_kept_columns(const EntryData& item) {
    const CountMinSketch& sketch = *m_sketch;
    if (sketch.width() != m_records_width) {
        forget_columns();
        m_records_width = sketch.width();
    }
    uint16_t item_columns[CountMinSketch::MAX_DEPTH];
    sketch.columns_of(item.key, item_columns);
    const InsertResult result = sketch.with_estimator([&](const auto estimate) {
        if (m_arr.size() >= SAMPLE_SIZE && !m_arr.is_rotated()) {
            return replace_in_window(item, item_columns, estimate);
        }
        return sampled_replace(
            item,
            [&](const auto& entries, auto& ranks) {
                const EntryData* const slots = m_arr.data();
                for (size_t i = 0; i < SAMPLE_SIZE; ++i) {
                    const EntryData& entry = *entries[i];
                    ranks[i] = score_with(
                        entry,
                        estimate(kept_columns(entry, static_cast<uint64_t>(&entry - slots))));
                }
                ranks[SAMPLE_SIZE] =
                    score_with(item, newcomer_count(estimate(item_columns), m_discount_newcomer));
            },
            [this](const EntryData&, uint64_t victim_rank, uint64_t item_rank) {
                return admits(victim_rank, item_rank);
            });
    });
    if (result.first != NOT_STORED) {
        // The newcomer's slot gets its record now, saving a hash when it is
        // next sampled.
        const uint64_t slot = static_cast<uint64_t>(&m_arr[result.first] - m_arr.data());
        std::copy(item_columns, item_columns + sketch.depth, &m_columns[slot * sketch.depth]);
        m_column_keys[slot] = item.key;
    }
    return result;
}

inline const uint16_t* CostAwareLFUBlock::kept_columns(const EntryData& entry, uint64_t slot) {
    uint16_t* const columns = m_columns.get() + slot * m_sketch->depth;
    if (m_column_keys[slot] != entry.key) {
        m_sketch->columns_of(entry.key, columns);
        m_column_keys[slot] = entry.key;
    }
    return columns;
}

template <typename Estimate>
InsertResult CostAwareLFUBlock::replace_in_window(const EntryData& item,
                                                  const uint16_t* item_columns,
                                                  const Estimate estimate) {
    const uint64_t n = m_arr.size();
    const uint64_t start = draw_index(n);
    // Locals, not members: a record's key is a uint64_t like the ring's
    // indices, so stores to it would make the compiler reload every member.
    const EntryData* const slots = m_arr.data();
    uint64_t* const record_keys = m_column_keys.get();
    uint16_t* const records = m_columns.get();
    const CountMinSketch& sketch = *m_sketch;
    const uint32_t depth = sketch.depth;
    // Ties keep the earliest sampled position. The window is walked as at
    // most two runs of consecutive slots, so that the entry, its record key
    // and its columns each advance by a constant.
    LowestRank lowest{start};
    scan_window(start, n, [&](uint64_t first, uint64_t last) {
        const EntryData* entry = slots + first;
        uint64_t* record_key = record_keys + first;
        uint16_t* columns = records + first * depth;
        for (uint64_t slot = first; slot < last; ++slot, ++entry, ++record_key, columns += depth) {
            if (*record_key != entry->key) {
                sketch.columns_of(entry->key, columns);
                *record_key = entry->key;
            }
            lowest.offer(slot, score_with(*entry, estimate(columns)));
        }
    });
    const uint64_t best_slot = lowest.position;
    if (!admits(lowest.rank,
                score_with(item, newcomer_count(estimate(item_columns), m_discount_newcomer)))) {
        return {NOT_STORED, item};
    }
    return {best_slot, m_arr.replace(best_slot, item)};
}

InsertResult CostAwareLFUBlock::replace_with_batched_read(const EntryData& item) {
    const CountMinSketch& sketch = *m_sketch;
    return sampled_replace(
        item,
        [this, &sketch](const auto& entries, auto& ranks) {
            // One batched read of the 17 x depth counters, so that their cache
            // misses overlap: 18% off an insert at 65,536 entries (a 1.8 MB
            // sketch; bench/engine_bench.cpp).
            std::array<uint64_t, SAMPLE_SIZE + 1> keys;
            std::array<uint32_t, SAMPLE_SIZE + 1> frequencies;
            for (size_t i = 0; i < entries.size(); ++i) {
                keys[i] = entries[i]->key;
            }
            sketch.estimate_many(keys, frequencies);
            frequencies[SAMPLE_SIZE] =
                newcomer_count(frequencies[SAMPLE_SIZE], m_discount_newcomer);
            for (size_t i = 0; i < entries.size(); ++i) {
                ranks[i] = score_with(*entries[i], frequencies[i]);
            }
        },
        [this](const EntryData&, uint64_t victim_rank, uint64_t item_rank) {
            return admits(victim_rank, item_rank);
        });
}

void CostAwareLFUBlock::reserve_selection(uint64_t n) {
    if (n > m_quantum_size) {
        m_ranked.reserve(n);
    }
}

std::pair<PositionList, PositionList> CostAwareLFUBlock::move_quanta_to(PipelineBlock& other) {
    CORVANE_ASSERT(m_curr_max_capacity >= m_quantum_size);
    CORVANE_ASSERT(!other.get_arr().is_rotated());
    reserve_arrivals(other);
    reserve_selection(m_arr.size());
    m_arr.rotate();
    const uint64_t n = m_arr.size();
    if (n > m_quantum_size) {
        // Scores are computed once per entry rather than twice per comparison:
        // the sketch does not change during the move, so the selection is the
        // same, and a move of a 65,536-entry cache drops from about 3 ms.
        m_ranked.clear();
        EntryData* entries = m_arr.data();
        for (uint64_t i = 0; i < n; ++i) {
            m_ranked.emplace_back(calc_score(entries[i], *m_sketch), entries[i]);
        }
        std::nth_element(
            m_ranked.begin(), m_ranked.begin() + static_cast<std::ptrdiff_t>(n - m_quantum_size),
            m_ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (uint64_t i = 0; i < n; ++i) {
            entries[i] = m_ranked[i].second;
        }
        std::vector<std::pair<uint64_t, EntryData>>().swap(m_ranked);
    }
    return hand_over_front(other);
}

}  // namespace corvane
