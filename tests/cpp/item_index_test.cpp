#include "cache/item_index.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

namespace corvane {
namespace {

// Small tables make long clusters that wrap past the last slot, which is
// where backward-shift deletion goes wrong if it goes wrong.
class ItemIndexModelTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(ItemIndexModelTest, MatchesAMapThroughAssignsAndErases) {
    const uint64_t expected = GetParam();
    ItemIndex index(expected);
    std::unordered_map<uint64_t, EntryPosition> model;
    std::mt19937_64 rng(expected);
    // Keys from a pool a little larger than the index may hold, with high-bit
    // and consecutive spellings mixed.
    std::vector<uint64_t> pool;
    for (uint64_t i = 0; i < 2 * expected + 3; ++i) {
        pool.push_back(i % 2 == 0 ? i : (i << 40) | 7);
    }
    const uint64_t max_records = 2 * expected - 1;
    for (int step = 0; step < 20000; ++step) {
        const uint64_t key = pool[rng() % pool.size()];
        if (rng() % 3 == 0) {
            EXPECT_EQ(index.erase(key), model.erase(key) == 1);
        } else if (model.count(key) != 0 || model.size() < max_records) {
            const EntryPosition pos{key, rng() % 3, rng() % 1000};
            index.assign(pos);
            model[key] = pos;
        }
        ASSERT_EQ(index.size(), model.size());
        for (const uint64_t k : pool) {
            const std::optional<EntryPosition> found = index.find(k);
            const auto it = model.find(k);
            ASSERT_EQ(found.has_value(), it != model.end()) << "key " << k << " step " << step;
            if (found) {
                EXPECT_EQ(found->id, k);
                EXPECT_EQ(found->block_idx, it->second.block_idx);
                EXPECT_EQ(found->arr_idx, it->second.arr_idx);
            }
        }
    }
    uint64_t visited = 0;
    index.for_each([&](const EntryPosition& pos) {
        ++visited;
        EXPECT_EQ(model.count(pos.id), 1u);
    });
    EXPECT_EQ(visited, model.size());
}

INSTANTIATE_TEST_SUITE_P(TableSizes, ItemIndexModelTest, ::testing::Values(4u, 5u, 16u, 64u));

TEST(ItemIndexTest, CopiesAreIndependentAndClearEmpties) {
    ItemIndex a(8);
    a.assign({1, 0, 5});
    a.assign({0, 2, 7});  // key 0 is an ordinary key
    ItemIndex b(a);
    b.assign({1, 1, 9});
    b.erase(0);
    ASSERT_TRUE(a.find(1));
    EXPECT_EQ(a.find(1)->arr_idx, 5u);
    ASSERT_TRUE(a.find(0));
    EXPECT_EQ(a.find(0)->block_idx, 2u);
    a = b;
    EXPECT_EQ(a.size(), 1u);
    EXPECT_FALSE(a.find(0));
    a.clear();
    EXPECT_EQ(a.size(), 0u);
    EXPECT_FALSE(a.find(1));
    EXPECT_TRUE(b.find(1));
}

// The table starts as the shared empty one, doubles at half load, stops at
// the size made for the most records (where it fills to one slot short), and
// a clear gives the memory back.
TEST(ItemIndexTest, TableGrowsWithItsRecordsAndClearReleasesIt) {
    ItemIndex index(100);  // at most 256 slots
    EXPECT_EQ(index.footprint(), 2 * 12u);
    EXPECT_EQ(index.max_footprint(), 256 * 12u);
    std::vector<uint64_t> sizes_seen;
    for (uint64_t key = 0; key < 255; ++key) {
        index.assign({key * 7919, key % 3, key});
        if (sizes_seen.empty() || sizes_seen.back() != index.slot_count()) {
            sizes_seen.push_back(index.slot_count());
        }
        ASSERT_LE(2 * index.size(), index.slot_count() == 256 ? 2 * 255u : index.slot_count());
    }
    EXPECT_EQ(sizes_seen, (std::vector<uint64_t>{8, 16, 32, 64, 128, 256}));
    for (uint64_t key = 0; key < 255; ++key) {
        const auto found = index.find(key * 7919);
        ASSERT_TRUE(found) << key;
        EXPECT_EQ(found->block_idx, key % 3);
        EXPECT_EQ(found->arr_idx, key);
    }
    index.clear();
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.slot_count(), 2u);
    EXPECT_FALSE(index.find(0));
    EXPECT_FALSE(index.erase(7919));
    index.assign({5, 1, 2});
    EXPECT_EQ(index.slot_count(), 8u);
}

// A record packs the block and the array index into 32 bits beside the
// 64-bit key: the extremes of each come back as they went in.
TEST(ItemIndexTest, KeepsFullKeysAndTheLargestPositions) {
    ItemIndex index(16);
    const std::vector<EntryPosition> positions = {
        {0, 0, 0},
        {UINT64_MAX, 2, (uint64_t{1} << 30) - 1},         // the largest array index a record holds
        {uint64_t{1} << 63, 1, (uint64_t{1} << 24) - 1},  // the last slot of the largest cache
        {0xFFFFFFFF, 2, 0},
        {uint64_t{1} << 32, 0, 12345},
    };
    for (const EntryPosition& pos : positions) {
        index.assign(pos);
    }
    for (const EntryPosition& pos : positions) {
        const std::optional<EntryPosition> found = index.find(pos.id);
        ASSERT_TRUE(found) << pos.id;
        EXPECT_EQ(found->id, pos.id);
        EXPECT_EQ(found->block_idx, pos.block_idx) << pos.id;
        EXPECT_EQ(found->arr_idx, pos.arr_idx) << pos.id;
    }
    EXPECT_FALSE(index.find(uint64_t{1} << 33));
    EXPECT_FALSE(index.find(UINT64_MAX - 1));
}

TEST(ItemIndexTest, ReserveGrowsOnceAheadOfTheRecords) {
    ItemIndex index(1000);
    index.reserve(300);
    EXPECT_EQ(index.slot_count(), 1024u);  // half full at most below the largest size
    for (uint64_t key = 1; key <= 300; ++key) {
        index.assign({key, 0, key});
    }
    EXPECT_EQ(index.slot_count(), 1024u);
    index.reserve(10);
    EXPECT_EQ(index.slot_count(), 1024u);
}

// Ghost rebuilds assign caches whose tables have grown to different sizes.
TEST(ItemIndexTest, AssignmentBetweenTableSizesCopiesRecordsAndSize) {
    ItemIndex big(64);
    ItemIndex small(64);
    for (uint64_t key = 1; key <= 60; ++key) {
        big.assign({key, 2, key + 1});
    }
    small.assign({500, 1, 3});
    ASSERT_GT(big.slot_count(), small.slot_count());

    ItemIndex empty(64);
    small = big;
    EXPECT_EQ(small.slot_count(), big.slot_count());
    EXPECT_EQ(small.size(), 60u);
    EXPECT_FALSE(small.find(500));
    ASSERT_TRUE(small.find(60));
    EXPECT_EQ(small.find(60)->arr_idx, 61u);

    big = empty;
    EXPECT_EQ(big.size(), 0u);
    EXPECT_EQ(big.slot_count(), 2u);
    EXPECT_FALSE(big.find(1));
    ASSERT_TRUE(small.find(1));
    big.assign({1, 0, 0});
    EXPECT_EQ(big.size(), 1u);
}

}  // namespace
}  // namespace corvane
