#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "primitives/contract.h"
#include "primitives/freed_memory.h"
#include "primitives/huge_pages.h"

namespace corvane {

// A ring of entries with a fixed logical capacity, addressed by logical index
// from the head; the slots behind it are allocated as entries arrive.
//
// Each pipeline block keeps its entries in one of these with the whole
// cache's capacity, so that quanta can move between blocks, but only as many
// slots as it has held are allocated: they grow geometrically (doubling, at
// least MIN_SLOTS) up to the capacity and are released by clear(). Logical
// index i lives in slot (m_head + i) mod m_slots. The array is "rotated" when
// logical index 0 is not in slot 0; only pop_head rotates it, and rotate()
// (also run at the end of partial_move_to) undoes that in place. Growing
// copies the entries to the new slots in logical order, so it also unrotates.
// Slots outside the live range hold stale or zero records and are never read
// as entries.
template <typename T>
class FixedSizeArray {
public:
    // A walking position for sampling: position p reads logical index
    // p mod size(), so a window that runs off the end continues at the front.
    class iterator {
    public:
        iterator(FixedSizeArray* arr, uint64_t pos) noexcept : m_arr(arr), m_pos(pos) {}
        T& operator*() const { return m_arr->m_data[m_arr->find_index(m_pos)]; }
        iterator& operator++() noexcept {
            ++m_pos;
            return *this;
        }
        uint64_t position() const noexcept { return m_pos; }

    private:
        FixedSizeArray* m_arr;
        uint64_t m_pos;
    };

    // The fewest slots a growing array allocates (unless its capacity is less).
    static constexpr uint64_t MIN_SLOTS = 16;

    // Allocates nothing.
    explicit FixedSizeArray(uint64_t capacity) noexcept : m_capacity(capacity) {}

    // Takes as many slots as other has, the ones past its entries zeroed.
    // Requires: other is not rotated (blocks rotate before they are copied).
    FixedSizeArray(const FixedSizeArray& other) : m_data(nullptr), m_capacity(other.m_capacity) {
        CORVANE_ASSERT(!other.is_rotated());
        if (other.m_slots > 0) {
            m_data = make_table_for_overwrite<T>(other.m_slots);
            std::copy(other.m_data.get(), other.m_data.get() + other.m_size, m_data.get());
            std::fill(m_data.get() + other.m_size, m_data.get() + other.m_slots, T{});
        }
        m_slots = other.m_slots;
        m_size = other.m_size;
        m_head = other.m_head;
        m_tail = other.m_tail;
    }

    FixedSizeArray& operator=(const FixedSizeArray&) = delete;

    // Takes other's entries, unrotated, into the slots this array has.
    // Requires: other is not rotated, has this capacity, and its entries fit
    // (reserve(other.size()) first).
    void assign_reserved(const FixedSizeArray& other) noexcept {
        CORVANE_ASSERT(!other.is_rotated() && other.m_capacity == m_capacity);
        CORVANE_ASSERT(other.m_size <= m_slots);
        std::copy(other.m_data.get(), other.m_data.get() + other.m_size, m_data.get());
        m_size = other.m_size;
        m_head = 0;
        m_tail = m_size == m_slots ? 0 : m_size;
    }

    uint64_t size() const noexcept { return m_size; }
    uint64_t capacity() const noexcept { return m_capacity; }
    // Slots allocated: size() <= slots() <= capacity().
    uint64_t slots() const noexcept { return m_slots; }
    bool empty() const noexcept { return m_size == 0; }
    bool is_full() const noexcept { return m_size == m_capacity; }
    bool is_rotated() const noexcept { return m_tail < m_head || m_head > 0; }
    T* data() noexcept { return m_data.get(); }
    const T* data() const noexcept { return m_data.get(); }
    uint64_t head() const noexcept { return m_head; }
    uint64_t tail() const noexcept { return m_tail; }

    // Size recomputed from head and tail; checked against m_size after every
    // mutation to guard the ring arithmetic.
    uint64_t calc_size() const noexcept {
        if (m_tail > m_head) {
            return m_tail - m_head;
        }
        if (m_tail == m_head && m_size == 0) {
            return 0;
        }
        return m_tail + m_slots - m_head;
    }

    // Slot of logical index i; an index at or past the end wraps to the front.
    uint64_t find_index(uint64_t i) const noexcept {
        uint64_t j = i;
        if (i >= m_size && m_size > 0) {
            j = i % m_size;
        }
        uint64_t slot = m_head + j;
        if (slot >= m_slots) {
            slot -= m_slots;
        }
        return slot;
    }

    T& operator[](uint64_t index) {
        CORVANE_ASSERT(index < m_capacity);
        return m_data[find_index(index)];
    }
    const T& operator[](uint64_t index) const {
        CORVANE_ASSERT(index < m_capacity);
        return m_data[find_index(index)];
    }

    T& get_item(uint64_t index) {
        CORVANE_ASSERT(index <= m_capacity);
        return m_data[find_index(index)];
    }

    // Slots that a growing array takes to hold n entries: doubling, at least
    // MIN_SLOTS, never past limit. Requires: n <= limit <= capacity().
    uint64_t growth_for(uint64_t n, uint64_t limit) const noexcept {
        CORVANE_ASSERT(n <= limit && limit <= m_capacity);
        if (n <= m_slots) {
            return m_slots;
        }
        return std::min(limit, std::max({n, 2 * m_slots, MIN_SLOTS}));
    }

    // Makes room for n entries, so that pushes up to that size allocate
    // nothing. Strong guarantee: if the allocation throws, nothing changed.
    // Requires: n <= capacity().
    void reserve(uint64_t n) {
        CORVANE_ASSERT(n <= m_capacity);
        if (n <= m_slots) {
            return;
        }
        auto grown = make_table_for_overwrite<T>(n);
        for (uint64_t i = 0; i < m_size; ++i) {
            grown[i] = m_data[find_index(i)];
        }
        m_data = std::move(grown);
        note_freed_by_growth(m_slots * sizeof(T));
        m_slots = n;
        m_head = 0;
        m_tail = m_size == m_slots ? 0 : m_size;
    }

    // Grows (by growth_for) when every slot is taken.
    void push_tail(const T& item) {
        CORVANE_ASSERT(!is_full());
        if (m_size == m_slots) {
            reserve(growth_for(m_size + 1, m_capacity));
        }
        m_data[m_tail] = item;
        m_tail = next_slot(m_tail);
        ++m_size;
        CORVANE_ASSERT(calc_size() == m_size);
    }

    T pop_head() {
        CORVANE_ASSERT(!empty());
        T item = m_data[m_head];
        m_head = next_slot(m_head);
        --m_size;
        CORVANE_ASSERT(calc_size() == m_size);
        return item;
    }

    // Removes the newest entry (logical index size() - 1); no other index moves.
    T pop_tail() {
        CORVANE_ASSERT(!empty());
        m_tail = m_tail == 0 ? m_slots - 1 : m_tail - 1;
        T item = m_data[m_tail];
        --m_size;
        CORVANE_ASSERT(calc_size() == m_size);
        return item;
    }

    T replace(uint64_t index, const T& item) {
        CORVANE_ASSERT(index < m_size);
        T& slot = m_data[find_index(index)];
        T previous = slot;
        slot = item;
        CORVANE_ASSERT(calc_size() == m_size);
        return previous;
    }

    // Forgets the entries and releases the slots.
    void clear() noexcept {
        m_data.reset();
        m_slots = 0;
        m_head = 0;
        m_tail = 0;
        m_size = 0;
    }

    // Brings logical index 0 to slot 0 keeping the logical order. Done in place
    // (a contiguous range is shifted down, a wrapped one is rotated through the
    // whole slot array), so it never allocates and cannot fail.
    void rotate() noexcept {
        if (!is_rotated()) {
            return;
        }
        if (m_size == 0) {
            // nothing live
        } else if (m_head + m_size <= m_slots) {
            std::copy(m_data.get() + m_head, m_data.get() + m_head + m_size, m_data.get());
        } else {
            std::rotate(m_data.get(), m_data.get() + m_head, m_data.get() + m_slots);
        }
        m_head = 0;
        m_tail = m_size == m_slots ? 0 : m_size;
    }

    // Moves logical indices 0 .. count - 1, in order, to the end of other,
    // growing other first if it lacks the slots (strong guarantee: a failed
    // allocation changes neither array). Requires: this array starts at slot
    // 0, other is unrotated and has room within its capacity.
    void partial_move_to(FixedSizeArray& other, uint64_t count) {
        if (empty()) {
            return;
        }
        CORVANE_ASSERT(count <= m_size && other.m_size + count <= other.m_capacity);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wparentheses"
        CORVANE_ASSERT(m_head == 0 && m_tail == m_head + m_size || m_size == m_slots);
#pragma GCC diagnostic pop
        CORVANE_ASSERT(m_head == 0 && !other.is_rotated());
        other.reserve(other.growth_for(other.m_size + count, other.m_capacity));
        std::copy(m_data.get(), m_data.get() + count, other.m_data.get() + other.m_size);
        other.m_size += count;
        other.m_tail = other.m_size == other.m_slots ? 0 : other.m_size;
        CORVANE_ASSERT(other.calc_size() == other.m_size);
        m_head = (m_head + count) % m_slots;
        m_size -= count;
        if (m_size == 0) {
            m_head = 0;
            m_tail = 0;
        }
        rotate();
    }

    iterator partial_iterator(uint64_t idx) {
        CORVANE_ASSERT(idx < m_size);
        return iterator(this, idx);
    }

private:
    uint64_t next_slot(uint64_t slot) const noexcept {
        return slot + 1 == m_slots ? 0 : slot + 1;
    }

    std::unique_ptr<T[]> m_data;
    uint64_t m_capacity;
    // Invariant: m_size <= m_slots <= m_capacity; m_data holds m_slots slots
    // (null when 0); m_tail == (m_head + m_size) mod m_slots, 0 when m_slots is 0.
    uint64_t m_slots = 0;
    uint64_t m_size = 0;
    uint64_t m_head = 0;
    uint64_t m_tail = 0;
};

}  // namespace corvane
