/*
 * Tests a first-in, first-out ring of cache entries in two ways. A random run of pushes and pops
 * is compared with a std::deque, and a fixed sequence checks which calls change the number of
 * slots.
 */
#include "cache/eviction_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace corvane {
namespace {

// Derives the other fields from the key, so a popped entry can be checked from its key alone.
EntryData entry(uint64_t key) {
    return EntryData{key, static_cast<double>(key) / 2, key + 1, key * 3};
}

// Pushes and pops in random runs, so the ring wraps and grows while wrapped;
// checked in order against a deque after every step.
TEST(EvictionQueueTest, KeepsArrivalOrderThroughWrapsAndGrowth) {
    EvictionQueue queue;
    std::deque<uint64_t> model;
    std::mt19937 rng(11);
    uint64_t next = 1;
    for (int step = 0; step < 5000; ++step) {
        // Pushes win 55 times in 100, so the queue tends to grow. A pop drawn while it is empty is
        // skipped.
        if (rng() % 100 < 55) {
            queue.push_back(entry(next));
            model.push_back(next++);
        } else if (!model.empty()) {
            const EntryData got = queue.pop_front();
            ASSERT_EQ(got.key, model.front()) << "step " << step;
            EXPECT_EQ(got.value, model.front() + 1);
            model.pop_front();
        }
        ASSERT_EQ(queue.size(), model.size());
        for (uint64_t i = 0; i < model.size(); i += 7) {
            ASSERT_EQ(queue[i].key, model[i]) << "step " << step << " position " << i;
        }
    }
}

TEST(EvictionQueueTest, ReserveMakesPushesAllocationFreeAndOnlyClearReleases) {
    EvictionQueue queue;
    EXPECT_EQ(queue.slots(), 0u);
    queue.push_back(entry(1));
    queue.pop_front();
    queue.reserve(100);
    const uint64_t slots = queue.slots();
    EXPECT_GE(slots, 100u);
    for (uint64_t key = 0; key < 100; ++key) {
        queue.push_back(entry(key));
    }
    EXPECT_EQ(queue.slots(), slots);
    EXPECT_EQ(queue.front().key, 0u);
    // Discarding empties the queue but keeps its slots, so the next 100 pushes need no new ones;
    // clear() gives them up.
    queue.discard();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.slots(), slots);
    for (uint64_t key = 0; key < 100; ++key) {
        queue.push_back(entry(key + 1000));
    }
    EXPECT_EQ(queue.slots(), slots);
    EXPECT_EQ(queue.front().key, 1000u);
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.slots(), 0u);
}

}  // namespace
}  // namespace corvane
