#include "package/key_index.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "death_test_support.h"

namespace corvane::package {
namespace {

// malloc-backed buckets that can be told to fail, and that count what is
// live, so a test sees a leak or a failed allocation plainly.
struct TestMemory {
    static inline bool fail_next = false;
    static inline int live = 0;

    static void* calloc(size_t count, size_t size) noexcept {
        if (fail_next) {
            fail_next = false;
            return nullptr;
        }
        ++live;
        return std::calloc(count, size);
    }
    static void free(void* p) noexcept {
        --live;
        std::free(p);
    }
};

using Index = KeyIndex<TestMemory>;

// A hash whose home in a table of 2^bits buckets is home.
uint32_t hash_at(uint64_t home, unsigned bits, uint32_t low = 0) {
    return static_cast<uint32_t>(home << (32 - bits)) | low;
}

class KeyIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestMemory::fail_next = false;
        TestMemory::live = 0;
    }
    void TearDown() override {
        index.release();
        EXPECT_EQ(TestMemory::live, 0);
    }

    // The bucket that files (hash, slot), found the way a lookup probes;
    // -1 when the probe meets an empty bucket first.
    long long find(uint32_t hash, uint32_t slot) const {
        for (uint64_t b = index.home(hash); index.bucket(b) != 0; b = index.after(b)) {
            if (Index::hash_in(index.bucket(b)) == hash &&
                Index::slot_in(index.bucket(b)) == slot) {
                return static_cast<long long>(b);
            }
        }
        return -1;
    }

    uint64_t filed() const {
        uint64_t n = 0;
        for (uint64_t b = 0; b < index.bucket_count(); ++b) {
            n += index.bucket(b) != 0;
        }
        return n;
    }

    Index index;
};

TEST_F(KeyIndexTest, EmptyTableHoldsNothingAndEndsEveryProbe) {
    EXPECT_EQ(index.bucket_count(), 0u);
    EXPECT_TRUE(index.holds(0));
    EXPECT_FALSE(index.holds(1));
    EXPECT_EQ(index.bucket(index.home(0xFFFFFFFFu)), 0u);
    EXPECT_EQ(TestMemory::live, 0);
}

struct BitsCase {
    const char* name;
    uint64_t keys;
    unsigned bits;

    // By name: gtest would otherwise print the bytes, padding included.
    friend void PrintTo(const BitsCase& c, std::ostream* os) { *os << c.name; }
};

class KeyIndexBitsTest : public ::testing::TestWithParam<BitsCase> {};

TEST_P(KeyIndexBitsTest, FewestBucketsAtMostThreeQuartersFull) {
    const auto& c = GetParam();
    EXPECT_EQ(Index::bits_for(c.keys), c.bits);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, KeyIndexBitsTest,
    ::testing::Values(BitsCase{"none", 0, 4}, BitsCase{"twelve", 12, 4},
                      BitsCase{"thirteen", 13, 5}, BitsCase{"twentyfour", 24, 5},
                      BitsCase{"twentyfive", 25, 6}, BitsCase{"two_to_20", uint64_t{1} << 20, 21},
                      BitsCase{"capacity_plus_one", (uint64_t{1} << 24) + 1, 25}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(KeyIndexTest, FailedAllocationKeepsTheTable) {
    ASSERT_TRUE(index.allocate(4));
    index.insert(hash_at(3, 4), 7);
    TestMemory::fail_next = true;
    EXPECT_FALSE(index.allocate(6));
    EXPECT_EQ(index.bucket_count(), 16u);
    EXPECT_GE(find(hash_at(3, 4), 7), 0);
}

TEST_F(KeyIndexTest, ReleaseReturnsTheBuckets) {
    ASSERT_TRUE(index.allocate(5));
    EXPECT_EQ(TestMemory::live, 1);
    index.release();
    EXPECT_EQ(TestMemory::live, 0);
    EXPECT_EQ(index.bucket_count(), 0u);
}

TEST_F(KeyIndexTest, EraseShiftsChainMembersBackAcrossTheTableEnd) {
    ASSERT_TRUE(index.allocate(4));
    // Three members at home 15 fill 15, 0 and 1; one at home 0 goes to 2.
    index.insert(hash_at(15, 4, 1), 1);
    index.insert(hash_at(15, 4, 2), 2);
    index.insert(hash_at(15, 4, 3), 3);
    index.insert(hash_at(0, 4, 4), 4);
    EXPECT_EQ(find(hash_at(0, 4, 4), 4), 2);
    index.erase(hash_at(15, 4, 1), 1);
    EXPECT_EQ(find(hash_at(15, 4, 2), 2), 15);
    EXPECT_EQ(find(hash_at(15, 4, 3), 3), 0);
    EXPECT_EQ(find(hash_at(0, 4, 4), 4), 1);  // moved back, but not before its home
    EXPECT_EQ(index.bucket(2), 0u);
    EXPECT_EQ(filed(), 3u);
}

TEST_F(KeyIndexTest, EraseLeavesAMemberThatWouldPassItsHome) {
    ASSERT_TRUE(index.allocate(4));
    index.insert(hash_at(2, 4, 1), 1);  // bucket 2
    index.insert(hash_at(3, 4, 2), 2);  // bucket 3, its home
    index.erase(hash_at(2, 4, 1), 1);
    EXPECT_EQ(find(hash_at(3, 4, 2), 2), 3);
    EXPECT_EQ(index.bucket(2), 0u);
}

// Random inserts and erases over few distinct homes, so chains collide, run
// across the table end and shift on erase; after each step every member is
// found from its hash and nothing else is filed.
TEST_F(KeyIndexTest, RandomFilingMatchesASetOfMembers) {
    std::mt19937 rng(7);
    constexpr unsigned BITS = 6;  // 64 buckets, up to 48 members
    ASSERT_TRUE(index.allocate(BITS));
    std::set<std::pair<uint32_t, uint32_t>> members;  // (hash, slot)
    std::vector<uint32_t> free_slots;
    for (uint32_t s = 0; s < 48; ++s) {
        free_slots.push_back(s);
    }
    for (int step = 0; step < 20000; ++step) {
        const bool insert = members.empty() || (index.holds(members.size() + 1) && rng() % 2 == 0);
        if (insert) {
            const uint32_t slot = free_slots.back();
            free_slots.pop_back();
            // Homes 60..63 and 0..3: chains cross the end of the table.
            const uint64_t home = (60 + rng() % 8) % 64;
            const uint32_t hash = hash_at(home, BITS, rng() % 3);
            index.insert(hash, slot);
            members.emplace(hash, slot);
        } else {
            auto it = members.begin();
            std::advance(it, static_cast<long>(rng() % members.size()));
            index.erase(it->first, it->second);
            free_slots.push_back(it->second);
            members.erase(it);
        }
        ASSERT_EQ(filed(), members.size()) << "step " << step;
        for (const auto& [hash, slot] : members) {
            ASSERT_GE(find(hash, slot), 0) << "step " << step << ": slot " << slot << " lost";
        }
    }
}

TEST_F(KeyIndexTest, GrowingByRefilingKeepsEveryMember) {
    ASSERT_TRUE(index.allocate(Index::bits_for(12)));
    std::vector<uint32_t> hashes;
    for (uint32_t slot = 0; slot < 12; ++slot) {
        hashes.push_back(mix(uint64_t{slot} * 1000));
        index.insert(hashes.back(), slot);
    }
    ASSERT_FALSE(index.holds(13));
    Index larger;
    ASSERT_TRUE(larger.allocate(Index::bits_for(13)));
    for (uint32_t slot = 0; slot < 12; ++slot) {
        larger.insert(hashes[slot], slot);
    }
    index.swap(larger);
    larger.release();
    EXPECT_EQ(index.bucket_count(), 32u);
    for (uint32_t slot = 0; slot < 12; ++slot) {
        EXPECT_GE(find(hashes[slot], slot), 0);
    }
}

TEST(KeyIndexMixTest, SpreadsStridedIntegersOverHomes) {
    // int keys hash to themselves; a stride of 64 would share one home of
    // 64 buckets without the mix.
    std::set<uint64_t> homes;
    for (uint64_t i = 0; i < 64; ++i) {
        homes.insert(mix(i * 64) >> 26);
    }
    EXPECT_GT(homes.size(), 32u);
}

TEST(KeyIndexDeathTest, ErasingAnAbsentMemberAborts) {
    EXPECT_DEATH(
        {
            KeyIndex<TestMemory> index;
            ASSERT_TRUE(index.allocate(4));
            index.insert(hash_at(1, 4), 1);
            index.erase(hash_at(1, 4), 2);
        },
        testing_support::assertion_regex("m_buckets[hole] != 0"));
}

}  // namespace
}  // namespace corvane::package
