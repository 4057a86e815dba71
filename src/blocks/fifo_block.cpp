/*
 * Evicts strictly by age, using a doubly linked list of indices kept beside the entry array, so a
 * replacement reuses the victim's slot and moves no other entry. Inserts and arriving quanta join
 * at the newest end, and a full block gives up m_oldest. Before a quantum move the entries are
 * physically sorted by age, since the handover works on the front of the array; the list is
 * rebuilt afterwards.
 */
#include "blocks/fifo_block.h"

#include <algorithm>

namespace corvane {

FIFOBlock::FIFOBlock(uint64_t cache_max_capacity, uint64_t quantum_size, uint64_t initial_quanta)
    : BasePipelineBlock(cache_max_capacity, quantum_size, initial_quanta, "FIFO", false) {}

void FIFOBlock::grow_slots(uint64_t slots) {
    if (slots > m_links.size()) {
        // Exactly slots links (resize alone may take more), kept if the
        // array's own growth then fails: spare links are harmless.
        std::vector<Links> grown;
        grown.reserve(slots);
        grown = m_links;
        grown.resize(slots, Links{NIL, NIL});
        m_links.swap(grown);
    }
    // The links grow before the array, so every slot it gains already has a link to write to.
    BasePipelineBlock::grow_slots(slots);
}

void FIFOBlock::copy_from(const BasePipelineBlock& other) noexcept {
    BasePipelineBlock::copy_from(other);
    const auto& source = static_cast<const FIFOBlock&>(other);
    // Allocates nothing: m_links must already hold as many links as there are entries copied.
    // Links beyond them may be stale, as link_newest overwrites both fields before use.
    std::copy(source.m_links.begin(),
              source.m_links.begin() + static_cast<std::ptrdiff_t>(m_arr.size()), m_links.begin());
    m_oldest = source.m_oldest;
    m_newest = source.m_newest;
}

void FIFOBlock::link_newest(uint64_t idx) {
    m_links[idx] = Links{m_newest, NIL};
    if (m_newest == NIL) {
        m_oldest = idx;
    } else {
        m_links[m_newest].newer = idx;
    }
    m_newest = idx;
}

// Leaves the links of idx itself unchanged. Unlinking the sole entry sets both ends to NIL.
void FIFOBlock::unlink(uint64_t idx) {
    const auto [older, newer] = m_links[idx];
    if (older == NIL) {
        m_oldest = newer;
    } else {
        m_links[older].newer = newer;
    }
    if (newer == NIL) {
        m_newest = older;
    } else {
        m_links[newer].older = older;
    }
}

void FIFOBlock::prefetch_next_insert() noexcept {
    if (m_oldest == NIL || !is_full()) {
        return;
    }
    const EntryData* oldest = &m_arr[m_oldest];
    __builtin_prefetch(oldest);
    // The entry's last byte may lie on another cache line than its first.
    __builtin_prefetch(reinterpret_cast<const char*>(oldest + 1) - 1);
    __builtin_prefetch(&m_links[m_oldest]);
}

InsertResult FIFOBlock::insert_item(const EntryData& item) {
    if (auto appended = append_if_room(item)) {
        link_newest(appended->first);
        return *appended;
    }
    CORVANE_ASSERT(m_oldest != NIL);
    // Saved because unlink advances m_oldest. If the age order is 2, 0, 1, the newcomer takes slot
    // 2 and the order becomes 0, 1, 2.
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
    reserve_arrivals(other);
    m_arr.rotate();
    arrange_in_age_order();
    auto lists = hand_over_front(other);
    // The handover changes which entries the indices name, so the old links no longer hold. Index
    // order is still age order here.
    link_in_index_order();
    return lists;
}

void FIFOBlock::arrange_in_age_order() noexcept {
    // Each index's age rank goes into its older link (relinked below), then
    // the permutation is applied cycle by cycle: each swap puts one entry at
    // its rank for good.
    uint64_t rank = 0;
    // Overwriting older is harmless during the walk, which follows newer alone.
    for (uint64_t idx = m_oldest; idx != NIL; idx = m_links[idx].newer) {
        m_links[idx].older = rank++;
    }
    CORVANE_ASSERT(rank == m_arr.size());
    for (uint64_t i = 0; i < rank; ++i) {
        // For the age order 2, 0, 1 the ranks by index are 1, 2, 0. Swapping 0 with 1 gives 2, 1,
        // 0, then 0 with 2 gives 0, 1, 2, and each entry is in place.
        while (m_links[i].older != i) {
            const uint64_t target = m_links[i].older;
            std::swap(m_arr[i], m_arr[target]);
            std::swap(m_links[i].older, m_links[target].older);
        }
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
    std::vector<Links>().swap(m_links);
    m_oldest = NIL;
    m_newest = NIL;
}

PositionList FIFOBlock::remove_item(uint64_t idx) {
    CORVANE_ASSERT(idx < m_arr.size());
    // Must precede reading the last entry's links: if idx is its neighbour, they would still point
    // at the removed entry. Removing 0 from the order 0, 1, 2 leaves 1, 2; entry 2 then takes
    // index 0, giving 1, 0.
    unlink(idx);
    const uint64_t last = m_arr.size() - 1;
    if (idx != last) {
        // The entry at the last index moves into the hole and keeps its age.
        const auto [older, newer] = m_links[last];
        m_links[idx] = Links{older, newer};
        if (older == NIL) {
            m_oldest = idx;
        } else {
            m_links[older].newer = idx;
        }
        if (newer == NIL) {
            m_newest = idx;
        } else {
            m_links[newer].older = idx;
        }
    }
    return BasePipelineBlock::remove_item(idx);
}

std::vector<uint64_t> FIFOBlock::age_order() const {
    std::vector<uint64_t> order;
    for (uint64_t idx = m_oldest; idx != NIL; idx = m_links[idx].newer) {
        order.push_back(idx);
    }
    return order;
}

}  // namespace corvane
