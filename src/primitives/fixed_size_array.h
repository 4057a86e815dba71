#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "primitives/contract.h"

namespace corvane {

// A ring of slots allocated once, addressed by logical index from the head.
//
// Each pipeline block keeps its entries in one of these, sized for the whole
// cache so that quanta can move between blocks without reallocating. Logical
// index i lives in slot (m_head + i) mod m_capacity. The array is "rotated"
// when logical index 0 is not in slot 0; only pop_head rotates it, and
// rotate() (also run at the end of partial_move_to) undoes that in place.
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

    explicit FixedSizeArray(uint64_t capacity)
        : m_data(new T[capacity]()), m_capacity(capacity) {}

    // Requires: other is not rotated (blocks rotate before they are copied).
    FixedSizeArray(const FixedSizeArray& other)
        : m_data(nullptr), m_capacity(other.m_capacity) {
        CORVANE_ASSERT(!other.is_rotated());
        m_data.reset(new T[m_capacity]());
        std::copy(other.m_data.get(), other.m_data.get() + other.m_size, m_data.get());
        m_size = other.m_size;
        m_head = other.m_head;
        m_tail = other.m_tail;
    }

    FixedSizeArray& operator=(const FixedSizeArray&) = delete;

    uint64_t size() const noexcept { return m_size; }
    uint64_t capacity() const noexcept { return m_capacity; }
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
        return m_tail + m_capacity - m_head;
    }

    // Slot of logical index i; an index at or past the end wraps to the front.
    uint64_t find_index(uint64_t i) const noexcept {
        uint64_t j = i;
        if (i >= m_size && m_size > 0) {
            j = i % m_size;
        }
        uint64_t slot = m_head + j;
        if (slot >= m_capacity) {
            slot -= m_capacity;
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

    void push_tail(const T& item) {
        CORVANE_ASSERT(!is_full());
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
        m_tail = m_tail == 0 ? m_capacity - 1 : m_tail - 1;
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

    void clear() noexcept {
        m_head = 0;
        m_tail = 0;
        m_size = 0;
    }

    // Brings logical index 0 to slot 0 keeping the logical order. Done in place
    // (a contiguous range is shifted down, a wrapped one is rotated through the
    // whole slot array), so it never allocates and cannot fail.
    void rotate() {
        if (!is_rotated()) {
            return;
        }
        if (m_size == 0) {
            // nothing live
        } else if (m_head + m_size <= m_capacity) {
            std::copy(m_data.get() + m_head, m_data.get() + m_head + m_size, m_data.get());
        } else {
            std::rotate(m_data.get(), m_data.get() + m_head, m_data.get() + m_capacity);
        }
        m_head = 0;
        m_tail = m_size == m_capacity ? 0 : m_size;
    }

    // Moves logical indices 0 .. count - 1, in order, to the end of other.
    // Requires: this array starts at slot 0, other is unrotated and has room.
    void partial_move_to(FixedSizeArray& other, uint64_t count) {
        if (empty()) {
            return;
        }
        CORVANE_ASSERT(count <= m_size && other.m_size + count <= other.m_capacity);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wparentheses"
        CORVANE_ASSERT(m_head == 0 && m_tail == m_head + m_size || this->is_full());
#pragma GCC diagnostic pop
        CORVANE_ASSERT(m_head == 0 && !other.is_rotated());
        std::copy(m_data.get(), m_data.get() + count, other.m_data.get() + other.m_size);
        other.m_size += count;
        other.m_tail = (other.m_tail + count) % other.m_capacity;
        CORVANE_ASSERT(other.calc_size() == other.m_size);
        m_head = (m_head + count) % m_capacity;
        m_size -= count;
        if (m_size == 0) {
            clear();
        }
        rotate();
    }

    iterator partial_iterator(uint64_t idx) {
        CORVANE_ASSERT(idx < m_size);
        return iterator(this, idx);
    }

private:
    uint64_t next_slot(uint64_t slot) const noexcept {
        return slot + 1 == m_capacity ? 0 : slot + 1;
    }

    std::unique_ptr<T[]> m_data;
    uint64_t m_capacity;
    // Invariant: m_size <= m_capacity; m_tail == (m_head + m_size) mod m_capacity.
    uint64_t m_size = 0;
    uint64_t m_head = 0;
    uint64_t m_tail = 0;
};

}  // namespace corvane
