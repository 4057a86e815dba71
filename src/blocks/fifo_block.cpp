#include "blocks/fifo_block.h"

namespace corvane {

FIFOBlock::FIFOBlock(uint64_t cache_max_capacity, uint64_t quantum_size, uint64_t initial_quanta)
    : BasePipelineBlock(cache_max_capacity, quantum_size, initial_quanta, "FIFO"),
      m_older(cache_max_capacity, NIL),
      m_newer(cache_max_capacity, NIL) {}

void FIFOBlock::link_newest(uint64_t idx) {
    m_older[idx] = m_newest;
    m_newer[idx] = NIL;
    if (m_newest == NIL) {
        m_oldest = idx;
    } else {
        m_newer[m_newest] = idx;
    }
    m_newest = idx;
}

void FIFOBlock::unlink(uint64_t idx) {
    const uint64_t older = m_older[idx];
    const uint64_t newer = m_newer[idx];
    if (older == NIL) {
        m_oldest = newer;
    } else {
        m_newer[older] = newer;
    }
    if (newer == NIL) {
        m_newest = older;
    } else {
        m_older[newer] = older;
    }
}

void FIFOBlock::prefetch_next_insert() noexcept {
    if (m_oldest == NIL || !is_full()) {
        return;
    }
    const EntryData* oldest = &m_arr[m_oldest];
    __builtin_prefetch(oldest);
    __builtin_prefetch(reinterpret_cast<const char*>(oldest + 1) - 1);
    __builtin_prefetch(&m_older[m_oldest]);
    __builtin_prefetch(&m_newer[m_oldest]);
}

InsertResult FIFOBlock::insert_item(const EntryData& item) {
    if (auto appended = append_if_room(item)) {
        link_newest(appended->first);
        return *appended;
    }
    CORVANE_ASSERT(m_oldest != NIL);
    const uint64_t victim = m_oldest;
    EntryData departing = m_arr.replace(victim, item);
    unlink(victim);
    link_newest(victim);
    return {victim, departing};
}

PositionList FIFOBlock::accept_quanta(FixedSizeArray<EntryData>& arr) {
    PositionList arrived = BasePipelineBlock::accept_quanta(arr);
    for (const auto& [key, idx] : arrived) {
        link_newest(idx);
    }
    return arrived;
}

std::pair<PositionList, PositionList> FIFOBlock::move_quanta_to(PipelineBlock& other) {
    CORVANE_ASSERT(m_curr_max_capacity >= m_quantum_size);
    m_arr.rotate();
    arrange_in_age_order();
    auto lists = hand_over_front(other);
    link_in_index_order();
    return lists;
}

void FIFOBlock::arrange_in_age_order() {
    std::vector<EntryData> ordered;
    ordered.reserve(m_arr.size());
    for (uint64_t idx = m_oldest; idx != NIL; idx = m_newer[idx]) {
        ordered.push_back(m_arr[idx]);
    }
    CORVANE_ASSERT(ordered.size() == m_arr.size());
    for (uint64_t i = 0; i < ordered.size(); ++i) {
        m_arr.replace(i, ordered[i]);
    }
    link_in_index_order();
}

void FIFOBlock::link_in_index_order() {
    m_oldest = NIL;
    m_newest = NIL;
    for (uint64_t i = 0; i < m_arr.size(); ++i) {
        link_newest(i);
    }
}

void FIFOBlock::clear() {
    BasePipelineBlock::clear();
    m_oldest = NIL;
    m_newest = NIL;
}

PositionList FIFOBlock::remove_item(uint64_t idx) {
    CORVANE_ASSERT(idx < m_arr.size());
    unlink(idx);
    const uint64_t last = m_arr.size() - 1;
    if (idx != last) {
        // The entry at the last index moves into the hole and keeps its age.
        const uint64_t older = m_older[last];
        const uint64_t newer = m_newer[last];
        m_older[idx] = older;
        m_newer[idx] = newer;
        if (older == NIL) {
            m_oldest = idx;
        } else {
            m_newer[older] = idx;
        }
        if (newer == NIL) {
            m_newest = idx;
        } else {
            m_older[newer] = idx;
        }
    }
    return BasePipelineBlock::remove_item(idx);
}

std::vector<uint64_t> FIFOBlock::age_order() const {
    std::vector<uint64_t> order;
    for (uint64_t idx = m_oldest; idx != NIL; idx = m_newer[idx]) {
        order.push_back(idx);
    }
    return order;
}

}  // namespace corvane
