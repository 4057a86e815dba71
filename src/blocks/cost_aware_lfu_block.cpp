#include "blocks/cost_aware_lfu_block.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

namespace corvane {

CostAwareLFUBlock::CostAwareLFUBlock(uint64_t cache_max_capacity, uint64_t quantum_size,
                                     uint64_t initial_quanta, CountMinSketch& sketch)
    : BasePipelineBlock(cache_max_capacity, quantum_size, initial_quanta, "CostAwareLFU"),
      m_sketch(&sketch),
      m_generator(42) {}

CostAwareLFUBlock::CostAwareLFUBlock(const CostAwareLFUBlock& other, CountMinSketch& sketch)
    : BasePipelineBlock(other), m_sketch(&sketch), m_generator(other.m_generator) {}

InsertResult CostAwareLFUBlock::insert_item(const EntryData& item) {
    if (size() < capacity()) {
        CORVANE_ASSERT(!m_arr.is_rotated());
    }
    if (auto appended = append_if_room(item)) {
        return *appended;
    }
    const CountMinSketch& sketch = *m_sketch;
    if (!sketch.exceeds_cpu_cache()) {
        return sampled_replace(item, m_generator, [&sketch](const auto& entries, auto& ranks) {
            for (size_t i = 0; i < entries.size(); ++i) {
                ranks[i] = calc_score(*entries[i], sketch);
            }
        });
    }
    return sampled_replace(item, m_generator, [&sketch](const auto& entries, auto& ranks) {
        // One batched read of the 17 x depth counters, so that their cache
        // misses overlap: 18% off an insert at 65,536 entries (a 1.8 MB
        // sketch; bench/engine_bench.cpp), while a small sketch is as fast
        // read one key at a time.
        std::array<uint64_t, SAMPLE_SIZE + 1> keys;
        std::array<uint32_t, SAMPLE_SIZE + 1> frequencies;
        for (size_t i = 0; i < entries.size(); ++i) {
            keys[i] = entries[i]->key;
        }
        sketch.estimate_many(keys, frequencies);
        for (size_t i = 0; i < entries.size(); ++i) {
            ranks[i] = score_with(*entries[i], frequencies[i]);
        }
    });
}

std::pair<PositionList, PositionList> CostAwareLFUBlock::move_quanta_to(PipelineBlock& other) {
    CORVANE_ASSERT(m_curr_max_capacity >= m_quantum_size);
    CORVANE_ASSERT(!other.get_arr().is_rotated());
    m_arr.rotate();
    const uint64_t n = m_arr.size();
    if (n > m_quantum_size) {
        // Scores are computed once per entry rather than twice per comparison:
        // the sketch does not change during the move, so the selection is the
        // same, and a move of a 65,536-entry cache drops from about 3 ms.
        std::vector<std::pair<uint64_t, EntryData>> ranked;
        ranked.reserve(n);
        EntryData* entries = m_arr.data();
        for (uint64_t i = 0; i < n; ++i) {
            ranked.emplace_back(calc_score(entries[i], *m_sketch), entries[i]);
        }
        std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(n - m_quantum_size),
                         ranked.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (uint64_t i = 0; i < n; ++i) {
            entries[i] = ranked[i].second;
        }
    }
    return hand_over_front(other);
}

}  // namespace corvane
