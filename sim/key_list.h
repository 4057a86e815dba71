#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "primitives/contract.h"

namespace corvane::sim {

// Doubly linked lists of dense key ids threaded through one pair of link
// arrays, so moving a key costs two array writes and no allocation.
//
// A key belongs to at most one list of a given KeyLinks at a time (the caller
// tracks which); several lists (ARC's four, the segments of an SLRU) share one
// KeyLinks. Front is the most recent end.
class KeyLinks {
public:
    static constexpr uint32_t NIL = UINT32_MAX;

    struct List {
        uint32_t front = NIL;
        uint32_t back = NIL;
        uint64_t size = 0;
    };

    // Requires: key_space < NIL.
    explicit KeyLinks(uint64_t key_space)
        : m_prev(checked(key_space), NIL), m_next(key_space, NIL) {}

    void push_front(List& list, uint32_t key) noexcept {
        m_prev[key] = NIL;
        m_next[key] = list.front;
        if (list.front != NIL) {
            m_prev[list.front] = key;
        } else {
            list.back = key;
        }
        list.front = key;
        ++list.size;
    }

    void push_back(List& list, uint32_t key) noexcept {
        m_next[key] = NIL;
        m_prev[key] = list.back;
        if (list.back != NIL) {
            m_next[list.back] = key;
        } else {
            list.front = key;
        }
        list.back = key;
        ++list.size;
    }

    // Requires: key is in list.
    void remove(List& list, uint32_t key) noexcept {
        const uint32_t prev = m_prev[key];
        const uint32_t next = m_next[key];
        (prev != NIL ? m_next[prev] : list.front) = next;
        (next != NIL ? m_prev[next] : list.back) = prev;
        --list.size;
    }

    // Requires: list is not empty.
    uint32_t pop_back(List& list) noexcept {
        const uint32_t key = list.back;
        remove(list, key);
        return key;
    }

    // Requires: key is in list.
    void move_to_front(List& list, uint32_t key) noexcept {
        if (list.front == key) {
            return;
        }
        remove(list, key);
        push_front(list, key);
    }

    // Keys from front to back; for tests and invariant checks.
    std::vector<uint32_t> keys(const List& list) const {
        std::vector<uint32_t> out;
        for (uint32_t k = list.front; k != NIL; k = m_next[k]) {
            out.push_back(k);
        }
        return out;
    }

private:
    static uint64_t checked(uint64_t key_space) {
        CORVANE_ASSERT(key_space < NIL);
        return key_space;
    }

    std::vector<uint32_t> m_prev;
    std::vector<uint32_t> m_next;
};

// For policies that keep several lists in one KeyLinks and record each key's
// list in where[key] (none: in no list): every listed key is marked with its
// list, and no other key is marked.
template <typename Where>
void check_list_membership(const KeyLinks& links,
                           std::initializer_list<std::pair<const KeyLinks::List*, Where>> lists,
                           const std::vector<Where>& where, Where none) {
    uint64_t listed = 0;
    for (const auto& [list, mark] : lists) {
        const std::vector<uint32_t> keys = links.keys(*list);
        CORVANE_ASSERT(keys.size() == list->size);
        for (const uint32_t k : keys) {
            CORVANE_ASSERT(where[k] == mark);
        }
        listed += keys.size();
    }
    CORVANE_ASSERT(listed ==
                   static_cast<uint64_t>(std::count_if(where.begin(), where.end(),
                                                       [none](Where w) { return w != none; })));
}

}  // namespace corvane::sim
