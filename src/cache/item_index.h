#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>

#include "primitives/contract.h"
#include "primitives/freed_memory.h"
#include "primitives/huge_pages.h"

namespace corvane {

// Item-index record: block block_idx holds the entry of key id at arr_idx.
struct EntryPosition {
    uint64_t id;
    uint64_t block_idx;
    uint64_t arr_idx;
};

// The cache's map from key to EntryPosition: open addressing with linear
// probing over a power-of-two table that grows with the records it holds.
//
// A slot is 12 bytes: the key, and a word with the block index (2 bits, 3
// marking a free slot) above the array index (30 bits; a block holds at most
// 2^24 entries). A full cache of 2^20 entries so takes 24 bytes of index per
// entry where 16-byte slots took 32, for the same probes; the key's load is
// then 4-byte aligned, which costs x86 nothing. The table doubles (rehashing every
// record) before a record would take it past half full, up to the size
// given at construction for the most records the cache can hold, where it
// may fill to one slot short; so a lookup stays one multiplicative hash and
// about 1.5 probes of adjacent slots at any size. A new index, and one
// cleared, hold no table of their own: they probe a shared empty one.
// Erasure shifts the following cluster back instead of leaving tombstones.
// Replaces std::unordered_map, whose prime modulo and node allocation made
// the index the largest cost of a hit after the sketch and the clock
// (bench/engine_bench.cpp).
class ItemIndex {
public:
    // The table grows up to at least 2 * max_records slots (and 8).
    // Allocates nothing.
    explicit ItemIndex(uint64_t max_records) noexcept
        : m_max_slot_count(std::bit_ceil(std::max<uint64_t>(8, 2 * max_records))) {}

    // The copy takes other's table size.
    ItemIndex(const ItemIndex& other) : m_max_slot_count(other.m_max_slot_count) {
        copy_table_of(other);
    }

    // Takes other's records. Allocates only when this table is smaller than
    // other's (see reserve_like); a larger one is reused, its records placed
    // anew. Strong guarantee. Requires: other was made for as many records.
    ItemIndex& operator=(const ItemIndex& other) {
        CORVANE_ASSERT(m_max_slot_count == other.m_max_slot_count);
        if (this != &other) {
            copy_table_of(other);
        }
        return *this;
    }

    // Grows the table now, if need be, so that assigning other allocates
    // nothing. Strong guarantee.
    void reserve_like(const ItemIndex& other) {
        if (m_slot_count < other.m_slot_count && other.m_table != nullptr) {
            rehash(other.m_slot_count);
        }
    }

    uint64_t size() const noexcept { return m_size; }
    uint64_t slot_count() const noexcept { return m_slot_count; }

    std::optional<EntryPosition> find(uint64_t key) const noexcept {
        const Slot* slot = find_slot(key);
        if (slot == nullptr) {
            return std::nullopt;
        }
        return EntryPosition{key, uint64_t{slot->packed} >> INDEX_BITS, slot->packed & INDEX_MASK};
    }
    bool contains(uint64_t key) const noexcept { return find_slot(key) != nullptr; }

    // Starts loading the key's home slot, which find, assign and erase probe
    // first.
    void prefetch(uint64_t key) const noexcept { __builtin_prefetch(&m_slots[home(key)]); }
    // Slots times bytes per slot, now and once the table is as large as it gets.
    uint64_t footprint() const noexcept { return m_slot_count * sizeof(Slot); }
    uint64_t max_footprint() const noexcept { return m_max_slot_count * sizeof(Slot); }

    // Grows the table now, if need be, so that it takes n records without
    // growing. Strong guarantee.
    void reserve(uint64_t n) {
        if (n > m_room) {
            rehash(slots_for(n));
        }
    }

    // Writes the record of position.id, replacing any record the key had;
    // a new key may grow the table first (strong guarantee).
    void assign(const EntryPosition& position) {
        CORVANE_ASSERT(position.block_idx < EMPTY_BLOCK && position.arr_idx <= INDEX_MASK);
        const auto packed =
            static_cast<uint32_t>((position.block_idx << INDEX_BITS) | position.arr_idx);
        if (Slot* found = find_slot(position.id)) {
            found->packed = packed;
            return;
        }
        if (m_size == m_room) {
            reserve(m_size + 1);
        }
        uint64_t slot = home(position.id);
        while (m_slots[slot].packed != EMPTY) {
            slot = next(slot);
        }
        m_slots[slot] = Slot{position.id, packed};
        ++m_size;
    }

    // Removes the key's record; false if it had none.
    bool erase(uint64_t key) noexcept {
        Slot* found = find_slot(key);
        if (found == nullptr) {
            return false;
        }
        uint64_t hole = static_cast<uint64_t>(found - m_slots);
        // Backward shift: pull each later record of the cluster into the hole
        // when the hole lies between its home slot and where it sits, so every
        // record stays reachable from its home without tombstones.
        for (uint64_t slot = next(hole);; slot = next(slot)) {
            Slot& candidate = m_slots[slot];
            if (candidate.packed == EMPTY) {
                break;
            }
            const uint64_t candidate_home = home(candidate.key);
            if (distance(candidate_home, hole) < distance(candidate_home, slot)) {
                m_slots[hole] = candidate;
                hole = slot;
            }
        }
        m_slots[hole].packed = EMPTY;
        --m_size;
        return true;
    }

    // Drops every record and releases the table.
    void clear() noexcept {
        m_table.reset();
        m_slots = shared_empty_table();
        m_slot_count = EMPTY_TABLE_SLOTS;
        m_shift = 64 - 1;
        m_room = 0;
        m_size = 0;
    }

    // Calls f(const EntryPosition&) for every record, in slot order.
    template <typename F>
    void for_each(F&& f) const {
        for (uint64_t slot = 0; slot < m_slot_count; ++slot) {
            const uint32_t packed = m_slots[slot].packed;
            if (packed != EMPTY) {
                f(EntryPosition{m_slots[slot].key, uint64_t{packed} >> INDEX_BITS,
                                packed & INDEX_MASK});
            }
        }
    }

private:
    struct [[gnu::packed, gnu::aligned(4)]] Slot {
        uint64_t key;
        uint32_t packed;  // block index << INDEX_BITS | array index; EMPTY if free
    };
    static_assert(sizeof(Slot) == 12);

    static constexpr unsigned INDEX_BITS = 30;
    static constexpr uint32_t INDEX_MASK = (uint32_t{1} << INDEX_BITS) - 1;
    static constexpr uint64_t EMPTY_BLOCK = 3;
    static constexpr uint32_t EMPTY = UINT32_MAX;  // block EMPTY_BLOCK: no record has it
    static constexpr uint64_t EMPTY_TABLE_SLOTS = 2;
    // 2^64 / golden ratio: Fibonacci hashing spreads sequential keys.
    static constexpr uint64_t HASH_MULTIPLIER = 0x9E3779B97F4A7C15ull;

    // Probed by every index without a table: all slots free, never written.
    static Slot* shared_empty_table() noexcept {
        static Slot empty[EMPTY_TABLE_SLOTS] = {{0, EMPTY}, {0, EMPTY}};
        return empty;
    }

    // Table size for n records: at most half full, except at the largest
    // size, which holds up to one record fewer than its slots.
    uint64_t slots_for(uint64_t n) const noexcept {
        uint64_t slots = std::max(m_slot_count, uint64_t{8});
        while (slots < m_max_slot_count && 2 * n > slots) {
            slots *= 2;
        }
        CORVANE_ASSERT(n < slots);
        return slots;
    }

    // Records a table of this many slots takes before it must grow.
    uint64_t room_of(uint64_t slot_count) const noexcept {
        return slot_count < m_max_slot_count ? slot_count / 2 : slot_count - 1;
    }

    Slot* find_slot(uint64_t key) const noexcept {
        for (uint64_t slot = home(key);; slot = next(slot)) {
            Slot& candidate = m_slots[slot];
            if (candidate.packed == EMPTY) {
                return nullptr;
            }
            if (candidate.key == key) {
                return &candidate;
            }
        }
    }

    // Writes every record of from[0, from_count) into table, a free table
    // of slot_count slots addressed with shift.
    static void place_records(Slot* table, uint64_t slot_count, unsigned shift, const Slot* from,
                              uint64_t from_count) noexcept {
        std::fill(table, table + slot_count, Slot{0, EMPTY});
        for (uint64_t old = 0; old < from_count; ++old) {
            const Slot& record = from[old];
            if (record.packed == EMPTY) {
                continue;
            }
            uint64_t slot = (record.key * HASH_MULTIPLIER) >> shift;
            while (table[slot].packed != EMPTY) {
                slot = (slot + 1) & (slot_count - 1);
            }
            table[slot] = record;
        }
    }

    // Moves every record into a new table of slot_count slots.
    void rehash(uint64_t slot_count) {
        auto table = make_table_for_overwrite<Slot>(slot_count);
        const unsigned shift = static_cast<unsigned>(64 - std::countr_zero(slot_count));
        place_records(table.get(), slot_count, shift, m_slots, m_slot_count);
        m_table = std::move(table);
        note_freed_by_growth(m_slot_count * sizeof(Slot));
        m_slots = m_table.get();
        m_slot_count = slot_count;
        m_shift = shift;
        m_room = room_of(slot_count);
    }

    void copy_table_of(const ItemIndex& other) {
        if (other.m_table == nullptr) {
            clear();
            return;
        }
        if (m_slot_count > other.m_slot_count) {
            place_records(m_slots, m_slot_count, m_shift, other.m_slots, other.m_slot_count);
            m_size = other.m_size;
            return;
        }
        if (m_slot_count != other.m_slot_count) {
            auto table = make_table_for_overwrite<Slot>(other.m_slot_count);
            m_table = std::move(table);
            m_slots = m_table.get();
            m_slot_count = other.m_slot_count;
            m_shift = other.m_shift;
            m_room = other.m_room;
        }
        std::copy(other.m_slots, other.m_slots + m_slot_count, m_slots);
        m_size = other.m_size;
    }

    uint64_t home(uint64_t key) const noexcept { return (key * HASH_MULTIPLIER) >> m_shift; }
    uint64_t next(uint64_t slot) const noexcept { return (slot + 1) & (m_slot_count - 1); }
    uint64_t distance(uint64_t from, uint64_t to) const noexcept {
        return (to - from) & (m_slot_count - 1);
    }

    uint64_t m_max_slot_count;  // a power of two, at least 8
    // Owns m_slots unless it is the shared empty table (then null).
    std::unique_ptr<Slot[]> m_table;
    Slot* m_slots = shared_empty_table();
    uint64_t m_slot_count = EMPTY_TABLE_SLOTS;  // a power of two
    unsigned m_shift = 64 - 1;                  // 64 - log2(m_slot_count)
    // Records the table takes before it grows; 0 for the shared empty table.
    uint64_t m_room = 0;
    uint64_t m_size = 0;
    // Invariant: every record is reachable by probing from its home slot
    // without crossing an empty slot; m_size <= m_room < m_slot_count.
};

}  // namespace corvane
