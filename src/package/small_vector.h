#pragma once

#include <array>
#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

namespace corvane::package {

// A vector of trivially copyable elements that keeps up to N of them in
// place and moves to the heap only beyond: a typical write releases one or
// two objects and should not pay for an allocation to say so.
template <typename T, size_t N>
class SmallVector {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    SmallVector() = default;
    SmallVector(const SmallVector&) = delete;
    SmallVector& operator=(const SmallVector&) = delete;

    // Room for n elements, so that the next push_backs up to n cannot throw.
    void reserve(size_t n) {
        if (n > N && n > m_heap.capacity()) {
            m_heap.reserve(n);
            if (!m_on_heap) {
                m_heap.assign(m_inline.begin(), m_inline.begin() + m_size);
                m_on_heap = true;
            }
        }
    }
    void push_back(const T& item) {
        if (m_on_heap) {
            m_heap.push_back(item);
        } else if (m_size < N) {
            m_inline[m_size++] = item;
        } else {
            reserve(2 * N);
            m_heap.push_back(item);
        }
    }
    // Room for one more element, growing geometrically; false, with
    // nothing changed, if memory ran out.
    bool room_for_one() noexcept {
        try {
            if (m_on_heap ? m_heap.size() == m_heap.capacity() : m_size == N) {
                reserve(2 * size() + N);
            }
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    const T* begin() const noexcept { return m_on_heap ? m_heap.data() : m_inline.data(); }
    const T* end() const noexcept { return begin() + size(); }
    size_t size() const noexcept { return m_on_heap ? m_heap.size() : m_size; }
    bool empty() const noexcept { return size() == 0; }

private:
    std::array<T, N> m_inline{};
    size_t m_size = 0;  // elements in m_inline while !m_on_heap
    bool m_on_heap = false;
    std::vector<T> m_heap;
};

}  // namespace corvane::package
