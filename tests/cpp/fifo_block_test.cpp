// FIFO policy: entries leave in arrival order while every other entry keeps
// its reported index, through reads, quantum moves and removals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "blocks/approximate_lru_block.h"
#include "blocks/cost_aware_lfu_block.h"
#include "blocks/fifo_block.h"
#include "primitives/count_min_sketch.h"

namespace corvane {
namespace {

constexpr uint64_t CACHE_CAPACITY = 256;
// A block of two quanta holds 32 entries, and giving or receiving one quantum takes its capacity
// to 16 or 48.
constexpr uint64_t QUANTUM = 16;

// Holds the block under test beside a model of it: m_index maps a held key to the index the block
// last reported, and m_departed logs evicted keys in order. insert and remove keep the model
// current. A test that calls insert_item directly or moves quanta has to update m_index itself
// before expect_indices_current can pass.
class FIFOBlockTest : public ::testing::Test {
protected:
    EntryData entry(uint64_t key) { return EntryData{key, 1.0, 1, ++m_clock}; }

    // Inserts key and records what the block reports; departures are logged
    // in m_departed so that eviction order is asserted directly.
    void insert(uint64_t key) {
        // A fatal assertion here returns from this helper alone, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE where they must stop too.
        const auto [idx, departing] = m_block->insert_item(entry(key));
        ASSERT_NE(idx, NOT_STORED) << "a FIFO block never refuses";
        ASSERT_LT(idx, m_block->capacity());
        if (departing) {
            // Has to come before the lookup below, because operator[] on the map would add a
            // missing key with index 0 and hide the error.
            ASSERT_EQ(m_index.count(departing->key), 1u);
            EXPECT_EQ(m_index[departing->key], idx) << "the newcomer takes the oldest's index";
            m_index.erase(departing->key);
            m_departed.push_back(departing->key);
        }
        m_index[key] = idx;
    }

    void insert_range(uint64_t first, uint64_t last) {
        for (uint64_t key = first; key <= last; ++key) {
            ASSERT_NO_FATAL_FAILURE(insert(key));
        }
    }

    // Inserts 1 .. 40 and forgets the departures: the block holds 9 .. 40,
    // and 33 .. 40 took over the indices 0 .. 7, so slots are not in age order.
    void fill_wrapped() {
        ASSERT_NO_FATAL_FAILURE(insert_range(1, 40));
        m_departed.clear();
    }

    void remove(uint64_t key) {
        // Removal may shift other entries, and the returned list gives their keys with their new
        // indices. The key must be a held one, since at() throws for an unknown key.
        const PositionList moved = m_block->remove_item(m_index.at(key));
        m_index.erase(key);
        for (const auto& [k, idx] : moved) {
            m_index[k] = idx;
        }
    }

    void expect_indices_current() {
        // Equal sizes, plus the right key found under each recorded index, mean the model and the
        // block hold the same keys. The bound on idx also demands that held entries fill indices 0
        // to size - 1 without gaps.
        ASSERT_EQ(m_block->size(), m_index.size());
        for (const auto& [key, idx] : m_index) {
            ASSERT_LT(idx, m_block->size());
            EXPECT_EQ(m_block->get_entry(idx)->key, key) << "recorded index " << idx;
        }
    }

    // Keys of the held entries, oldest first.
    std::vector<uint64_t> keys_by_age() {
        std::vector<uint64_t> keys;
        for (uint64_t idx : m_block->age_order()) {
            keys.push_back(m_block->get_entry(idx)->key);
        }
        return keys;
    }

    static std::vector<uint64_t> keys_from(uint64_t first, uint64_t last) {
        std::vector<uint64_t> keys;
        for (uint64_t key = first; key <= last; ++key) {
            keys.push_back(key);
        }
        return keys;
    }

    static std::vector<uint64_t> keys_of(const PositionList& positions) {
        std::vector<uint64_t> keys;
        for (const auto& [key, idx] : positions) {
            keys.push_back(key);
        }
        return keys;
    }

    // Starts over with an empty block of two quanta.
    void reset() {
        m_block = std::make_unique<FIFOBlock>(CACHE_CAPACITY, QUANTUM, 2);
        m_index.clear();
        m_departed.clear();
    }

    uint64_t m_clock = 0;
    // Capacity 32: two quanta of 16.
    std::unique_ptr<FIFOBlock> m_block = std::make_unique<FIFOBlock>(CACHE_CAPACITY, QUANTUM, 2);
    std::map<uint64_t, uint64_t> m_index;
    std::vector<uint64_t> m_departed;
};

TEST_F(FIFOBlockTest, EvictsInInsertionOrderAndKeepsOthersInPlace) {
    for (uint64_t key = 1; key <= 32; ++key) {
        const auto [idx, departing] = m_block->insert_item(entry(key));
        EXPECT_EQ(idx, key - 1);
        EXPECT_FALSE(departing.has_value());
        m_index[key] = idx;
    }
    ASSERT_TRUE(m_block->is_full());
    for (uint64_t key = 33; key <= 140; ++key) {
        ASSERT_NO_FATAL_FAILURE(insert(key));
        ASSERT_EQ(m_departed.back(), key - 32) << "the 33rd insert releases A1, the 34th A2, ...";
        ASSERT_NO_FATAL_FAILURE(expect_indices_current());
    }
    // 108 inserts went into a full block, keys 33 to 140, so 108 entries left and the newest 32
    // remain.
    EXPECT_EQ(m_departed, keys_from(1, 108));
    EXPECT_EQ(keys_by_age(), keys_from(109, 140));
}

TEST_F(FIFOBlockTest, ReadsDoNotChangeWhichEntryLeavesNext) {
    fill_wrapped();
    // Read the oldest entries the way the cache does: refresh last_access.
    for (uint64_t key = 9; key <= 14; ++key) {
        // Keys 9 to 14 now carry the latest access times, so a choice by recency would release 15
        // first. The ten inserts below must still release 9 to 18.
        m_block->get_entry(m_index.at(key))->last_access = ++m_clock;
    }
    insert_range(41, 50);
    EXPECT_EQ(m_departed, keys_from(9, 18));
}

TEST_F(FIFOBlockTest, MoveOutOfFullBlockGivesItsOldestQuantumOldestFirst) {
    // 45 inserts: the block holds 14 .. 45 and its slots are no longer in age order.
    insert_range(1, 45);
    for (uint64_t kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind == 0 ? "into an empty block" : "into a block holding entries");
        // Works on a copy so that both passes start from the same 32 entries and m_block can be
        // checked as unchanged afterwards.
        FIFOBlock block = *m_block;
        ALRUBlock receiver(CACHE_CAPACITY, QUANTUM, 2);
        // With 5 entries already in the receiver, the 16 arrivals take indices 5 to 20. The
        // receiver's own keys start at 1000 to stay clear of the source's.
        const uint64_t held = kind == 0 ? 0 : 5;
        for (uint64_t key = 0; key < held; ++key) {
            receiver.insert_item(EntryData{1000 + key, 1.0, 1, 1});
        }
        // Both blocks are rotated before the move, which reports two lists of key and index: the
        // entries handed over, at their places in the receiver, and those that stay, renumbered
        // from 0.
        block.rotate();
        receiver.rotate();
        const auto [first, second] = block.move_quanta_to(receiver);
        EXPECT_EQ(keys_of(first), keys_from(14, 29));
        for (uint64_t i = 0; i < first.size(); ++i) {
            EXPECT_EQ(first[i].second, held + i);
        }
        EXPECT_EQ(keys_of(second), keys_from(30, 45)) << "the 16 newest stay, oldest first";
        for (uint64_t i = 0; i < second.size(); ++i) {
            EXPECT_EQ(second[i].second, i);
        }
        EXPECT_EQ(block.capacity(), 16u);
        EXPECT_TRUE(block.is_full());
        EXPECT_EQ(keys_by_age(), keys_from(14, 45)) << "the source block is untouched";

        // The block goes on releasing in age order at its smaller capacity.
        std::vector<uint64_t> departed;
        // 21 inserts into a block of 16: the first 16 release 30 to 45, and the last 5 release 46
        // to 50, which came in during this loop.
        for (uint64_t key = 46; key <= 66; ++key) {
            const auto [idx, departing] = block.insert_item(entry(key));
            ASSERT_TRUE(departing.has_value());
            departed.push_back(departing->key);
        }
        EXPECT_EQ(departed, keys_from(30, 50));
    }
}

TEST_F(FIFOBlockTest, MoveOutOfPartlyFilledBlockGivesItsOldest) {
    // After wrapping and removals from the middle, index order and age order
    // differ; the move must still give the oldest, oldest first.
    struct Case {
        uint64_t remaining;
        uint64_t given;
    };
    // The move gives at most one quantum, so given is the smaller of remaining and 16. With 31
    // held, 15 stay; with 16 or fewer, none stay.
    for (const Case& c : {Case{31, 16}, Case{20, 16}, Case{16, 16}, Case{10, 10}, Case{1, 1}}) {
        SCOPED_TRACE(testing::Message() << c.remaining << " entries held");
        reset();
        fill_wrapped();
        std::vector<uint64_t> by_age = keys_from(9, 40);
        std::mt19937 pick(static_cast<unsigned>(c.remaining));
        while (m_index.size() > c.remaining) {
            const size_t at = std::uniform_int_distribution<size_t>(0, by_age.size() - 1)(pick);
            const uint64_t key = by_age[at];
            remove(key);
            // erase keeps the order of the rest, so by_age stays the expected age order whatever
            // the block does with its slots.
            by_age.erase(std::find(by_age.begin(), by_age.end(), key));
        }
        ASSERT_NO_FATAL_FAILURE(expect_indices_current());

        FIFOBlock receiver(CACHE_CAPACITY, QUANTUM, 1);
        m_block->rotate();
        receiver.rotate();
        const auto [first, second] = m_block->move_quanta_to(receiver);
        const std::vector<uint64_t> expected_given(by_age.begin(), by_age.begin() + c.given);
        const std::vector<uint64_t> expected_kept(by_age.begin() + c.given, by_age.end());
        EXPECT_EQ(keys_of(first), expected_given);
        EXPECT_EQ(keys_of(second), expected_kept);
        // The move is not folded into m_index, so the check goes through age_order instead of
        // expect_indices_current.
        EXPECT_EQ(keys_by_age(), expected_kept);
        EXPECT_EQ(receiver.size(), c.given);
        EXPECT_EQ(m_block->capacity(), 16u);
    }
}

TEST_F(FIFOBlockTest, EntriesArrivingFromAFullGiverAreTheNewest) {
    for (int giver_kind = 0; giver_kind < 3; ++giver_kind) {
        SCOPED_TRACE(testing::Message() << "giver kind " << giver_kind);
        reset();
        fill_wrapped();

        CountMinSketch sketch(0.01, 0.99);
        std::unique_ptr<PipelineBlock> giver;
        if (giver_kind == 0) {
            giver = std::make_unique<FIFOBlock>(CACHE_CAPACITY, QUANTUM, 1);
        } else if (giver_kind == 1) {
            giver = std::make_unique<ALRUBlock>(CACHE_CAPACITY, QUANTUM, 1);
        } else {
            giver = std::make_unique<CostAwareLFUBlock>(CACHE_CAPACITY, QUANTUM, 1, sketch);
        }
        for (uint64_t key = 1000; key < 1016; ++key) {
            giver->insert_item(EntryData{key, 1.0, 1, 1});
        }
        giver->rotate();
        m_block->rotate();
        const auto [first, second] = giver->move_quanta_to(*m_block);
        EXPECT_TRUE(second.empty());
        EXPECT_EQ(m_block->capacity(), 48u);
        EXPECT_TRUE(m_block->is_full());
        ASSERT_EQ(first.size(), 16u);
        for (uint64_t i = 0; i < first.size(); ++i) {
            // Own entries keep indices 0 to 31 and the arrivals follow at 32 to 47; they join
            // m_index so that later evictions can be checked.
            EXPECT_EQ(first[i].second, 32 + i);
            m_index[first[i].first] = first[i].second;
        }
        ASSERT_NO_FATAL_FAILURE(expect_indices_current());
        // Read before the block changes: the lists are views of its array.
        const std::vector<uint64_t> arrived = keys_of(first);

        // 48 inserts turn over the whole block: first the 32 own entries, 9 to 40, leave, and then
        // the 16 arrivals.
        insert_range(41, 88);
        std::vector<uint64_t> expected = keys_from(9, 40);
        expected.insert(expected.end(), arrived.begin(), arrived.end());
        EXPECT_EQ(m_departed, expected) << "own entries leave first, then the arrivals in order";
        ASSERT_NO_FATAL_FAILURE(expect_indices_current());
    }
}

TEST_F(FIFOBlockTest, MoveFromEmptyGiverLeavesRoomAfterOwnEntries) {
    fill_wrapped();
    FIFOBlock giver(CACHE_CAPACITY, QUANTUM, 1);
    // With no entries to carry over, a quantum of capacity still changes hands: 32 becomes 48 here
    // and the giver drops from 16 to 0.
    const auto [first, second] = giver.move_quanta_to(*m_block);
    EXPECT_TRUE(first.empty());
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(m_block->capacity(), 48u);
    EXPECT_EQ(giver.capacity(), 0u);
    for (uint64_t key = 41; key <= 56; ++key) {
        const auto [idx, departing] = m_block->insert_item(entry(key));
        // The block had already wrapped, with its oldest entry at index 8, yet the new room must
        // open after index 31 and leave held entries where they are.
        EXPECT_EQ(idx, 32 + (key - 41));
        EXPECT_FALSE(departing.has_value());
        m_index[key] = idx;
    }
    insert_range(57, 60);
    EXPECT_EQ(m_departed, keys_from(9, 12));
    ASSERT_NO_FATAL_FAILURE(expect_indices_current());
}

TEST_F(FIFOBlockTest, AgeOrderSurvivesRemoval) {
    fill_wrapped();
    std::vector<uint64_t> by_age = keys_from(9, 40);
    // Covers an entry from the middle, the oldest, the newest, and 33, which had wrapped round to
    // index 0. The expected list loses just the removed key each time, though slots may be
    // refilled.
    for (uint64_t key : {uint64_t{20}, uint64_t{9}, uint64_t{40}, uint64_t{33}}) {
        SCOPED_TRACE(testing::Message() << "removing " << key);
        remove(key);
        by_age.erase(std::find(by_age.begin(), by_age.end(), key));
        ASSERT_NO_FATAL_FAILURE(expect_indices_current());
        EXPECT_EQ(keys_by_age(), by_age);
    }
    // Room for four: appended as the newest.
    for (uint64_t key = 41; key <= 44; ++key) {
        const auto [idx, departing] = m_block->insert_item(entry(key));
        EXPECT_EQ(idx, m_block->size() - 1);
        EXPECT_FALSE(departing.has_value());
        m_index[key] = idx;
        by_age.push_back(key);
    }
    // 28 entries survived the removals and 4 were appended, so 32 inserts release them all in the
    // order of by_age.
    insert_range(45, 76);
    EXPECT_EQ(m_departed, by_age) << "departures follow age order, not slots";
    ASSERT_NO_FATAL_FAILURE(expect_indices_current());
    EXPECT_EQ(keys_by_age(), keys_from(45, 76));
}

}  // namespace
}  // namespace corvane
