#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "primitives/contract.h"

namespace corvane::package {

// A key's hash folded to 32 bits: the low half, xor the high half times an
// odd constant. Every hash below 2^32 (every small int) is its own fold.
inline uint32_t fold(uint64_t hash) noexcept {
    return static_cast<uint32_t>(hash) ^ (static_cast<uint32_t>(hash >> 32) * 0x9E3779B9u);
}

// The fold as the index files it: times an odd constant modulo 2^32, whose
// top bits pick the home bucket (int keys hash to themselves, and strided
// keys would otherwise share chains). A bijection of the fold, so that the
// fold can be read back from it (unmix). Two keys whose folds differ meet in
// __eq__ only when these 32 bits agree, which they then never do.
inline uint32_t mix(uint64_t hash) noexcept {
    return fold(hash) * 0x9E3779B9u;
}

// The fold whose mix() this is: 0x144CBC89 is 0x9E3779B9's inverse modulo 2^32.
inline uint32_t unmix(uint32_t mixed) noexcept {
    return mixed * 0x144CBC89u;
}
static_assert(0x9E3779B9u * 0x144CBC89u == 1u);

// Slot numbers by a 32-bit hash: linear probing over a power-of-two table at
// most 3/4 full, allocated only once a key is filed. The index stores no
// keys; its owner compares them at each candidate slot.
//
// A bucket holds hash << 32 | slot + 1, 0 when empty: a probe passes members
// of other hashes without reading their slots, and an erase finds every moved
// member's home in the bucket itself (backward shift, no tombstones). A full
// cache of 2^20 entries uses 2^21 buckets.
//
// Memory supplies calloc(count, size) (nullptr on failure) and free(p).
template <typename Memory>
class KeyIndex {
public:
    KeyIndex() noexcept = default;
    KeyIndex(const KeyIndex&) = delete;
    KeyIndex& operator=(const KeyIndex&) = delete;
    ~KeyIndex() { release(); }

    // The fewest bucket bits that hold n keys.
    static unsigned bits_for(uint64_t n) noexcept {
        unsigned bits = MIN_BITS;
        while ((uint64_t{3} << bits) / 4 < n) {
            ++bits;
        }
        return bits;
    }

    // Replaces the table with 2^bits empty buckets; false, changing nothing,
    // if they cannot be allocated.
    bool allocate(unsigned bits) noexcept {
        CORVANE_ASSERT(bits >= MIN_BITS && bits <= 32);
        auto* buckets = static_cast<uint64_t*>(Memory::calloc(size_t{1} << bits, sizeof(uint64_t)));
        if (buckets == nullptr) {
            return false;
        }
        release();
        m_buckets = buckets;
        m_mask = (uint64_t{1} << bits) - 1;
        m_shift = 32 - bits;
        return true;
    }

    // Back to the empty table, which files nothing and holds no memory.
    void release() noexcept {
        if (m_buckets != &EMPTY_TABLE) {
            Memory::free(m_buckets);
        }
        m_buckets = &EMPTY_TABLE;
        m_mask = 0;
        m_shift = 32;
    }

    void swap(KeyIndex& other) noexcept {
        std::swap(m_buckets, other.m_buckets);
        std::swap(m_mask, other.m_mask);
        std::swap(m_shift, other.m_shift);
    }

    uint64_t bucket_count() const noexcept { return m_buckets == &EMPTY_TABLE ? 0 : m_mask + 1; }
    bool holds(uint64_t n) const noexcept { return n <= bucket_count() / 4 * 3; }

    // A probe starts at home(hash) and steps with after() until an empty
    // bucket (0); it always ends, since the table is never full.
    uint64_t home(uint32_t hash) const noexcept { return (uint64_t{hash} >> m_shift) & m_mask; }
    uint64_t after(uint64_t b) const noexcept { return (b + 1) & m_mask; }
    uint64_t bucket(uint64_t b) const noexcept { return m_buckets[b]; }
    static uint32_t hash_in(uint64_t bucket) noexcept {
        return static_cast<uint32_t>(bucket >> 32);
    }
    static uint32_t slot_in(uint64_t bucket) noexcept { return static_cast<uint32_t>(bucket) - 1; }

    // Requires: holds(members + 1), and slot is not filed.
    void insert(uint32_t hash, uint32_t slot) noexcept {
        CORVANE_ASSERT(slot != UINT32_MAX);  // slot + 1 would read as an empty bucket
        uint64_t b = home(hash);
        while (m_buckets[b] != 0) {
            b = after(b);
        }
        m_buckets[b] = uint64_t{hash} << 32 | (uint64_t{slot} + 1);
    }

    // Requires: slot is filed under hash. Later members of its chain shift
    // back into the hole.
    void erase(uint32_t hash, uint32_t slot) noexcept {
        const uint64_t filed = uint64_t{hash} << 32 | (uint64_t{slot} + 1);
        uint64_t hole = home(hash);
        while (m_buckets[hole] != filed) {
            CORVANE_ASSERT(m_buckets[hole] != 0);
            hole = after(hole);
        }
        for (uint64_t next = after(hole); m_buckets[next] != 0; next = after(next)) {
            const uint64_t want = home(hash_in(m_buckets[next]));
            // The member at next may fill the hole unless its home lies
            // cyclically in (hole, next].
            if (((next - want) & m_mask) >= ((next - hole) & m_mask)) {
                m_buckets[hole] = m_buckets[next];
                hole = next;
            }
        }
        m_buckets[hole] = 0;
    }

private:
    static constexpr unsigned MIN_BITS = 4;
    // Stands for a table with no member: every probe ends at its one empty
    // bucket. Never written, since an insert requires holds().
    static inline uint64_t EMPTY_TABLE = 0;

    uint64_t* m_buckets = &EMPTY_TABLE;
    uint64_t m_mask = 0;
    unsigned m_shift = 32;
};

}  // namespace corvane::package
