#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>

#include "primitives/contract.h"

namespace corvane {

// Item-index record: block block_idx holds the entry of key id at arr_idx.
struct EntryPosition {
    uint64_t id;
    uint64_t block_idx;
    uint64_t arr_idx;
};

// The cache's map from key to EntryPosition: open addressing with linear
// probing over a power-of-two table sized once for the cache.
//
// The cache never holds more than capacity + 1 records (a newcomer is
// recorded before the entry it pushes out is dropped), and the table has at
// least twice capacity slots and never grows: a lookup is one multiplicative hash
// and, at load 1/2, about 1.5 probes of adjacent 24-byte slots, and recording
// a new key allocates nothing. Erasure shifts the following cluster back
// instead of leaving tombstones. Replaces std::unordered_map, whose prime
// modulo and node allocation made the index the largest cost of a hit after
// the sketch and the clock (bench/engine_bench.cpp).
class ItemIndex {
public:
    // At least 2 * expected_records slots (and 8); never grows. Holds up to
    // one record fewer than its slots.
    explicit ItemIndex(uint64_t expected_records)
        : m_slot_count(std::bit_ceil(std::max<uint64_t>(8, 2 * expected_records))),
          m_shift(static_cast<unsigned>(64 - std::countr_zero(m_slot_count))),
          m_slots(new EntryPosition[m_slot_count]) {
        mark_all_empty();
    }

    ItemIndex(const ItemIndex& other)
        : m_slot_count(other.m_slot_count),
          m_shift(other.m_shift),
          m_size(other.m_size),
          m_slots(new EntryPosition[other.m_slot_count]) {
        std::copy(other.m_slots.get(), other.m_slots.get() + m_slot_count, m_slots.get());
    }

    // Requires: other was sized for the same number of records.
    ItemIndex& operator=(const ItemIndex& other) {
        CORVANE_ASSERT(m_slot_count == other.m_slot_count);
        std::copy(other.m_slots.get(), other.m_slots.get() + m_slot_count, m_slots.get());
        m_size = other.m_size;
        return *this;
    }

    uint64_t size() const noexcept { return m_size; }

    EntryPosition* find(uint64_t key) noexcept {
        for (uint64_t slot = home(key);; slot = next(slot)) {
            EntryPosition& candidate = m_slots[slot];
            if (candidate.block_idx == EMPTY) {
                return nullptr;
            }
            if (candidate.id == key) {
                return &candidate;
            }
        }
    }
    const EntryPosition* find(uint64_t key) const noexcept {
        return const_cast<ItemIndex*>(this)->find(key);
    }
    bool contains(uint64_t key) const noexcept { return find(key) != nullptr; }

    // Starts loading the key's home slot, which find, assign and erase probe
    // first. A 24-byte slot may straddle two cache lines: both are requested.
    void prefetch(uint64_t key) const noexcept {
        const EntryPosition* slot = &m_slots[home(key)];
        __builtin_prefetch(slot);
        __builtin_prefetch(reinterpret_cast<const char*>(slot + 1) - 1);
    }
    // Slots times bytes per slot.
    uint64_t footprint() const noexcept { return m_slot_count * sizeof(EntryPosition); }

    // Writes the record of position.id, replacing any record the key had.
    void assign(const EntryPosition& position) {
        CORVANE_ASSERT(position.block_idx != EMPTY);
        uint64_t slot = home(position.id);
        for (;; slot = next(slot)) {
            EntryPosition& candidate = m_slots[slot];
            if (candidate.block_idx == EMPTY) {
                CORVANE_ASSERT(m_size + 1 < m_slot_count);
                ++m_size;
                break;
            }
            if (candidate.id == position.id) {
                break;
            }
        }
        m_slots[slot] = position;
    }

    // Removes the key's record; false if it had none.
    bool erase(uint64_t key) noexcept {
        EntryPosition* found = find(key);
        if (found == nullptr) {
            return false;
        }
        uint64_t hole = static_cast<uint64_t>(found - m_slots.get());
        // Backward shift: pull each later record of the cluster into the hole
        // when the hole lies between its home slot and where it sits, so every
        // record stays reachable from its home without tombstones.
        for (uint64_t slot = next(hole);; slot = next(slot)) {
            EntryPosition& candidate = m_slots[slot];
            if (candidate.block_idx == EMPTY) {
                break;
            }
            const uint64_t candidate_home = home(candidate.id);
            if (distance(candidate_home, hole) < distance(candidate_home, slot)) {
                m_slots[hole] = candidate;
                hole = slot;
            }
        }
        m_slots[hole].block_idx = EMPTY;
        --m_size;
        return true;
    }

    void clear() noexcept {
        mark_all_empty();
        m_size = 0;
    }

    // Calls f(const EntryPosition&) for every record, in slot order.
    template <typename F>
    void for_each(F&& f) const {
        for (uint64_t slot = 0; slot < m_slot_count; ++slot) {
            if (m_slots[slot].block_idx != EMPTY) {
                f(m_slots[slot]);
            }
        }
    }

private:
    // A block index no record can have; marks a free slot.
    static constexpr uint64_t EMPTY = UINT64_MAX;
    // 2^64 / golden ratio: Fibonacci hashing spreads sequential keys.
    static constexpr uint64_t HASH_MULTIPLIER = 0x9E3779B97F4A7C15ull;

    uint64_t home(uint64_t key) const noexcept { return (key * HASH_MULTIPLIER) >> m_shift; }
    uint64_t next(uint64_t slot) const noexcept { return (slot + 1) & (m_slot_count - 1); }
    uint64_t distance(uint64_t from, uint64_t to) const noexcept {
        return (to - from) & (m_slot_count - 1);
    }
    void mark_all_empty() noexcept {
        for (uint64_t slot = 0; slot < m_slot_count; ++slot) {
            m_slots[slot] = EntryPosition{0, EMPTY, 0};
        }
    }

    uint64_t m_slot_count;  // a power of two, at least 8
    unsigned m_shift;       // 64 - log2(m_slot_count)
    uint64_t m_size = 0;
    // Invariant: every record is reachable by probing from its home slot
    // without crossing an empty slot.
    std::unique_ptr<EntryPosition[]> m_slots;
};

}  // namespace corvane
