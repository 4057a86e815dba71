#include "cache/item_index.h"

#include <gtest/gtest.h>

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
            const EntryPosition* found = index.find(k);
            const auto it = model.find(k);
            ASSERT_EQ(found != nullptr, it != model.end()) << "key " << k << " step " << step;
            if (found != nullptr) {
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
    ASSERT_NE(a.find(1), nullptr);
    EXPECT_EQ(a.find(1)->arr_idx, 5u);
    ASSERT_NE(a.find(0), nullptr);
    EXPECT_EQ(a.find(0)->block_idx, 2u);
    a = b;
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(a.find(0), nullptr);
    a.clear();
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.find(1), nullptr);
    EXPECT_NE(b.find(1), nullptr);
}

}  // namespace
}  // namespace corvane
