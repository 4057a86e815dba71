// Approximate-LRU policy: sampled victim search by last_access, refusal of
// older newcomers, the reproducible start-index draw and LRU quantum moves.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "blocks/approximate_lru_block.h"
#include "blocks/fifo_block.h"
#include "draw_reference.h"

namespace corvane {
namespace {

// The cache allows 256 / 16 = 16 quanta, so the blocks of up to 6 quanta built below have room to
// move quanta under that limit.
constexpr uint64_t CACHE_CAPACITY = 256;
constexpr uint64_t QUANTUM = 16;
// Number of positions reference_victim examines, the start included. A block of 16 entries or
// fewer is therefore searched whole, whatever the start.
constexpr uint64_t WINDOW = 16;

using EntryTuple = std::tuple<uint64_t, double, uint64_t, uint64_t>;

// Turns an entry into a tuple so that gtest can compare whole entries with == and print them.
// Costs are compared exactly, which works because they are only carried along, not computed.
EntryTuple as_tuple(const EntryData& e) {
    return {e.key, e.cost, e.value, e.last_access};
}

// Cost and value are the same for each entry, so only recency can decide between two of them.
EntryData lru_entry(uint64_t key, uint64_t last_access) {
    return EntryData{key, 1.0, 1, last_access};
}

// Position i of the result is index i of the block, so two equal snapshots mean equal entries at
// equal indices, not merely the same set.
std::vector<EntryTuple> snapshot(PipelineBlock& block) {
    std::vector<EntryTuple> entries;
    for (uint64_t i = 0; i < block.size(); ++i) {
        entries.push_back(as_tuple(*block.get_entry(i)));
    }
    return entries;
}

// Copies the ranks out of the block, so a caller can still read the state from before an insert
// once the insert has been made.
std::vector<uint64_t> recencies(PipelineBlock& block) {
    std::vector<uint64_t> ranks;
    for (uint64_t i = 0; i < block.size(); ++i) {
        ranks.push_back(block.get_entry(i)->last_access);
    }
    return ranks;
}

using testing_support::reference_draw;

// First smallest rank among the 16 positions start, start + 1, ... mod n.
uint64_t reference_victim(const std::vector<uint64_t>& ranks, uint64_t start) {
    // Needs start < n. With n = 40 and start = 30 it looks at 30 to 39 and then, wrapping, at 0 to
    // 5. With n < 16 some positions come up twice, which changes nothing.
    const uint64_t n = ranks.size();
    uint64_t best = start;
    for (uint64_t i = 1; i < WINDOW; ++i) {
        const uint64_t j = (start + i) % n;
        // The strict comparison keeps the first position met when ranks tie; with <= the last one
        // would win.
        if (ranks[j] < ranks[best]) {
            best = j;
        }
    }
    return best;
}

// count entries with keys 1 .. count and distinct last_access values in a
// shuffled order, so that index order says nothing about recency.
std::vector<EntryData> shuffled_entries(uint64_t count, unsigned seed) {
    std::vector<uint64_t> times;
    for (uint64_t i = 0; i < count; ++i) {
        // Sixteen entries get the times 100, 110, ... 250. They are distinct, so the order of
        // recency has no ties, and 99 is older than all of them.
        times.push_back(100 + 10 * i);
    }
    // Which permutation a seed gives depends on the standard library, so tests take the expected
    // order from the returned entries and not from fixed keys.
    std::shuffle(times.begin(), times.end(), std::mt19937(seed));
    std::vector<EntryData> entries;
    for (uint64_t i = 0; i < count; ++i) {
        entries.push_back(lru_entry(i + 1, times[i]));
    }
    return entries;
}

void fill(PipelineBlock& block, const std::vector<EntryData>& entries) {
    // The block needs room for all the entries: a departing one fails the assertion. ASSERT leaves
    // only this helper, so the calling test still runs on.
    for (const EntryData& e : entries) {
        ASSERT_FALSE(block.insert_item(e).second.has_value());
    }
}

// Keys of the n entries with the largest last_access.
std::set<uint64_t> most_recent(const std::vector<EntryData>& entries, uint64_t n) {
    std::vector<EntryData> sorted = entries;
    std::sort(sorted.begin(), sorted.end(),
              [](const EntryData& a, const EntryData& b) { return a.last_access > b.last_access; });
    std::set<uint64_t> keys;
    // With fewer than n entries all their keys are returned.
    for (uint64_t i = 0; i < n && i < sorted.size(); ++i) {
        keys.insert(sorted[i].key);
    }
    return keys;
}

// Drops the indices and merges repeated keys, so the length of a list has to be checked on the
// list itself.
std::set<uint64_t> key_set(const PositionList& positions) {
    std::set<uint64_t> keys;
    for (const auto& [key, idx] : positions) {
        keys.insert(key);
    }
    return keys;
}

TEST(ALRUBlockTest, RefusesANewcomerOlderThanEveryEntry) {
    ALRUBlock block(CACHE_CAPACITY, QUANTUM, 1);
    fill(block, shuffled_entries(16, 1));
    const auto before = snapshot(block);
    // Held entries have last_access 100 to 250, so 99 is below any sampled minimum. The unusual
    // cost and value show that the newcomer comes back whole.
    const EntryData older = EntryData{500, 2.5, 9, 99};
    const auto [idx, departing] = block.insert_item(older);
    EXPECT_EQ(idx, NOT_STORED);
    ASSERT_TRUE(departing.has_value());
    EXPECT_EQ(as_tuple(*departing), as_tuple(older));
    EXPECT_EQ(snapshot(block), before);
}

TEST(ALRUBlockTest, TakesATieInAtTheFirstSampledMinimum) {
    // Four entries: every insert examines all of them, starting at the drawn
    // index. The minimum 1 sits at indices 1 and 3 and stays there, since
    // each newcomer also has last_access 1.
    ALRUBlock block(64, 4, 1);
    fill(block, {lru_entry(1, 5), lru_entry(2, 1), lru_entry(3, 9), lru_entry(4, 1)});
    std::vector<uint64_t> keys = {1, 2, 3, 4};
    // Mirrors the block's generator. Each full insert takes one draw, so one reference_draw per
    // round keeps the two in step.
    std::mt19937 reference(42);
    std::set<uint64_t> victims;
    for (uint64_t round = 0; round < 16; ++round) {
        const uint64_t start = reference_draw(reference, 4);
        // From start 2 the search goes 2, 3, 0, 1 and meets the minimum at 3 first; from start 0
        // it goes 0, 1, 2, 3 and meets it at 1.
        const uint64_t expected = (start == 2 || start == 3) ? 3 : 1;
        // The newcomer ties with the minimum and is still admitted: only a strictly older one is
        // refused.
        const auto [idx, departing] = block.insert_item(lru_entry(100 + round, 1));
        ASSERT_EQ(idx, expected) << "start " << start;
        ASSERT_TRUE(departing.has_value());
        EXPECT_EQ(departing->key, keys[idx]);
        keys[idx] = 100 + round;
        victims.insert(idx);
    }
    EXPECT_EQ(victims.size(), 2u) << "both tied positions were met first at some start";
}

TEST(ALRUBlockTest, FourEntryBlockEvictsItsTrueLeastRecentlyUsed) {
    ALRUBlock block(64, 4, 1);
    fill(block, shuffled_entries(4, 2));
    std::vector<uint64_t> times;
    for (uint64_t t = 0; t < 200; ++t) {
        // These times are distinct and above the 100 to 130 of the first entries, so the first
        // four inserts are admitted. Later ones are refused when they fall below all four held
        // times.
        times.push_back(1000 + 7 * t);
    }
    std::shuffle(times.begin(), times.end(), std::mt19937(3));
    times.resize(60);
    int refused = 0;
    for (uint64_t i = 0; i < times.size(); ++i) {
        std::vector<uint64_t> ranks = recencies(block);
        // The iterator points into the local copy, so it still gives the old minimum after the
        // insert has changed the block.
        const auto lru = std::min_element(ranks.begin(), ranks.end());
        const auto [idx, departing] = block.insert_item(lru_entry(100 + i, times[i]));
        ASSERT_TRUE(departing.has_value());
        if (times[i] < *lru) {
            EXPECT_EQ(idx, NOT_STORED);
            ++refused;
        } else {
            EXPECT_EQ(idx, static_cast<uint64_t>(lru - ranks.begin()));
            EXPECT_EQ(departing->last_access, *lru);
        }
    }
    EXPECT_GT(refused, 0);
}

TEST(ALRUBlockTest, IdenticalBlocksChooseTheSameVictims) {
    ALRUBlock a(CACHE_CAPACITY, QUANTUM, 3);
    ALRUBlock b(CACHE_CAPACITY, QUANTUM, 3);
    const auto entries = shuffled_entries(48, 4);
    fill(a, entries);
    fill(b, entries);
    std::mt19937_64 times(5);
    int admitted = 0;
    for (uint64_t i = 0; i < 200; ++i) {
        const EntryData e = lru_entry(1000 + i, 100 + times() % 1000);
        const auto from_a = a.insert_item(e);
        const auto from_b = b.insert_item(e);
        ASSERT_EQ(from_a.first, from_b.first) << "insert " << i;
        // Both optionals hold an entry because 48 entries fill 3 quanta of 16: a full block hands
        // back either a victim or the newcomer.
        ASSERT_EQ(as_tuple(*from_a.second), as_tuple(*from_b.second));
        admitted += from_a.first != NOT_STORED;
    }
    // Some newcomers must be admitted and some refused, or the comparison would cover only one of
    // the two outcomes.
    EXPECT_GT(admitted, 0);
    EXPECT_LT(admitted, 200);
    EXPECT_EQ(snapshot(a), snapshot(b));
}

TEST(ALRUBlockTest, StartIndexDrawMatchesTheSeededReferenceGenerator) {
    // A one-entry block draws nothing: after five full inserts into it, the
    // generator must still be at its seed.
    ALRUBlock block(64, 1, 1);
    ASSERT_EQ(block.insert_item(lru_entry(1, 5)).first, 0u);
    for (uint64_t key = 2; key <= 6; ++key) {
        // Key k has last_access 4 + k, one more than the entry it meets (key 2 brings 6 against
        // 5), so each insert replaces the only entry.
        const auto [idx, departing] = block.insert_item(lru_entry(key, 4 + key));
        ASSERT_EQ(idx, 0u);
        ASSERT_EQ(departing->key, key - 1);
    }
    // Grow it to 40 entries with distinct recencies, one entry per move.
    FIFOBlock giver(64, 1, 39);
    // Keys 101 to 139 get times 100 to 480, and the block's own entry has time 10, so all 40 ranks
    // differ.
    for (const EntryData& e : shuffled_entries(39, 6)) {
        giver.insert_item(lru_entry(100 + e.key, e.last_access));
    }
    for (int move = 0; move < 39; ++move) {
        giver.rotate();
        block.rotate();
        giver.move_quanta_to(block);
    }
    ASSERT_EQ(block.size(), 40u);
    ASSERT_EQ(block.capacity(), 40u);

    // n = 40 > 16: the drawn start decides which window is searched, and the
    // 6-bit mask makes the rejection step matter.
    std::vector<uint64_t> ranks = recencies(block);
    std::mt19937 reference(42);
    for (uint64_t step = 0; step < 80; ++step) {
        const uint64_t start = reference_draw(reference, 40);
        const uint64_t expected = reference_victim(ranks, start);
        // A time of 10000 or more is newer than anything held, so the newcomer is not refused and
        // the index shows the victim.
        const auto [idx, departing] = block.insert_item(lru_entry(1000 + step, 10000 + step));
        ASSERT_EQ(idx, expected) << "step " << step << ", start " << start;
        ASSERT_EQ(departing->last_access, ranks[expected]);
        // The model is updated by hand and not read back from the block, so a wrong replacement
        // shows up in a later step.
        ranks[expected] = 10000 + step;
    }
}

TEST(ALRUBlockTest, MoveOutOfFullTwoQuantumBlockGivesExactlyItsLeastRecentQuantum) {
    ALRUBlock block(CACHE_CAPACITY, QUANTUM, 2);
    const auto entries = shuffled_entries(32, 7);
    fill(block, entries);
    FIFOBlock receiver(CACHE_CAPACITY, QUANTUM, 0);
    const auto [first, second] = block.move_quanta_to(receiver);
    // The 32 times run from 100 to 410; the newest 16 are those from 260 on.
    const std::set<uint64_t> newest = most_recent(entries, 16);
    ASSERT_EQ(first.size(), 16u);
    for (const auto& [key, idx] : first) {
        EXPECT_EQ(newest.count(key), 0u) << "gave away recent key " << key;
    }
    EXPECT_EQ(key_set(second), newest);
    for (uint64_t i = 0; i < second.size(); ++i) {
        EXPECT_EQ(second[i].second, i);
        EXPECT_EQ(block.get_entry(i)->key, second[i].first);
    }
}

TEST(ALRUBlockTest, MoveOutOfSixQuantumBlockKeepsItsSixteenMostRecent) {
    ALRUBlock block(CACHE_CAPACITY, QUANTUM, 6);
    const auto entries = shuffled_entries(96, 8);
    fill(block, entries);
    FIFOBlock receiver(CACHE_CAPACITY, QUANTUM, 0);
    const auto [first, second] = block.move_quanta_to(receiver);
    ASSERT_EQ(first.size(), 16u);
    ASSERT_EQ(second.size(), 80u);
    const std::set<uint64_t> kept = key_set(second);
    // Only the 16 most recent are required to stay; which of the other 80 leave is left open.
    for (uint64_t key : most_recent(entries, 16)) {
        EXPECT_EQ(kept.count(key), 1u) << "lost recent key " << key;
    }
    EXPECT_EQ(block.capacity(), 80u);
    EXPECT_TRUE(block.is_full());
}

TEST(ALRUBlockTest, MoveOutOfPartlyFilledBlockGivesLeastRecent) {
    // Selection at n - q: with n >= 2q the q most recent all stay; with
    // q < n < 2q everything below the q most recent leaves; with n <= q all leaves.
    struct Case {
        uint64_t quanta;
        uint64_t held;
    };
    for (const Case& c :
         {Case{3, 32}, Case{3, 40}, Case{3, 20}, Case{2, 17}, Case{2, 16}, Case{2, 5}}) {
        SCOPED_TRACE(testing::Message() << c.held << " entries in " << c.quanta << " quanta");
        ALRUBlock block(CACHE_CAPACITY, QUANTUM, c.quanta);
        const auto entries = shuffled_entries(c.held, static_cast<unsigned>(c.held));
        fill(block, entries);
        FIFOBlock receiver(CACHE_CAPACITY, QUANTUM, 0);
        const auto [first, second] = block.move_quanta_to(receiver);
        // With 40 held, 16 leave and 24 stay; with 5 held, all 5 leave and none stay.
        const uint64_t given = std::min(QUANTUM, c.held);
        ASSERT_EQ(first.size(), given);
        ASSERT_EQ(second.size(), c.held - given);
        const std::set<uint64_t> top = most_recent(entries, QUANTUM);
        const std::set<uint64_t> kept = key_set(second);
        // Holding 32 or more, the block keeps at least 16, so the top 16 must be among the kept.
        // Holding 20, it keeps 4, and those must be among the top 16. std::includes needs sorted
        // ranges, which std::set provides.
        if (c.held >= 2 * QUANTUM) {
            EXPECT_TRUE(std::includes(kept.begin(), kept.end(), top.begin(), top.end()));
        } else {
            EXPECT_TRUE(std::includes(top.begin(), top.end(), kept.begin(), kept.end()));
        }
        // A whole quantum of capacity goes even when fewer entries leave: 2 quanta holding 5
        // entries end at 16.
        EXPECT_EQ(block.capacity(), (c.quanta - 1) * QUANTUM);
    }
}

}  // namespace
}  // namespace corvane
