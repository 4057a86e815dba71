#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "primitives/contract.h"
#include "primitives/entry_data.h"
#include "primitives/freed_memory.h"

namespace corvane {

// The entries that left a cache's pipeline, oldest first, in a ring that
// grows by doubling (std::deque allocates a chunk at a time and cannot make
// room ahead). reserve() lets a caller allocate before it changes anything
// else, so that the push which follows cannot fail.
class EvictionQueue {
public:
    EvictionQueue() noexcept = default;
    EvictionQueue(const EvictionQueue&) = delete;
    EvictionQueue& operator=(const EvictionQueue&) = delete;

    uint64_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    uint64_t slots() const noexcept { return m_slots; }

    // Room for n entries without allocating. Strong guarantee.
    void reserve(uint64_t n) {
        if (n <= m_slots) {
            return;
        }
        const uint64_t slots = std::max({n, 2 * m_slots, MIN_SLOTS});
        auto grown = std::make_unique_for_overwrite<EntryData[]>(slots);
        for (uint64_t i = 0; i < m_size; ++i) {
            grown[i] = m_data[slot_of(i)];
        }
        m_data = std::move(grown);
        note_freed_by_growth(m_slots * sizeof(EntryData));
        m_slots = slots;
        m_head = 0;
    }

    // Grows first when full (strong guarantee).
    void push_back(const EntryData& entry) {
        reserve(m_size + 1);
        m_data[slot_of(m_size)] = entry;
        ++m_size;
    }

    // Requires: !empty().
    const EntryData& front() const {
        CORVANE_ASSERT(!empty());
        return m_data[m_head];
    }
    // Requires: !empty().
    EntryData pop_front() {
        CORVANE_ASSERT(!empty());
        const EntryData entry = m_data[m_head];
        m_head = m_head + 1 == m_slots ? 0 : m_head + 1;
        --m_size;
        return entry;
    }

    // i-th oldest entry. Requires: i < size().
    const EntryData& operator[](uint64_t i) const {
        CORVANE_ASSERT(i < m_size);
        return m_data[slot_of(i)];
    }

    // Drops every entry and keeps the ring: pushes up to its size still
    // allocate nothing.
    void discard() noexcept {
        m_head = 0;
        m_size = 0;
    }

    // Drops every entry and releases the ring.
    void clear() noexcept {
        m_data.reset();
        m_slots = 0;
        m_head = 0;
        m_size = 0;
    }

private:
    static constexpr uint64_t MIN_SLOTS = 4;

    // Requires: i < m_slots.
    uint64_t slot_of(uint64_t i) const noexcept {
        const uint64_t slot = m_head + i;
        return slot >= m_slots ? slot - m_slots : slot;
    }

    std::unique_ptr<EntryData[]> m_data;
    // Invariant: m_size <= m_slots; entry i sits in slot (m_head + i) mod m_slots.
    uint64_t m_slots = 0;
    uint64_t m_head = 0;
    uint64_t m_size = 0;
};

}  // namespace corvane
