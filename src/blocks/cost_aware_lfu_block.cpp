#include "blocks/cost_aware_lfu_block.h"

#include <algorithm>
#include <limits>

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
    return sampled_replace(item, m_generator,
                           [&sketch](const EntryData& e) { return calc_score(e, sketch); });
}

std::pair<PositionList, PositionList> CostAwareLFUBlock::move_quanta_to(PipelineBlock& other) {
    CORVANE_ASSERT(m_curr_max_capacity >= m_quantum_size);
    CORVANE_ASSERT(!other.get_arr().is_rotated());
    m_arr.rotate();
    const uint64_t n = m_arr.size();
    if (n > m_quantum_size) {
        const CountMinSketch& sketch = *m_sketch;
        EntryData* first = m_arr.data();
        std::nth_element(first, first + (n - m_quantum_size), first + n,
                         [&sketch](const EntryData& a, const EntryData& b) {
                             return calc_score(a, sketch) < calc_score(b, sketch);
                         });
    }
    return hand_over_front(other);
}

}  // namespace corvane
