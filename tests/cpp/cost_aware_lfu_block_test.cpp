// Cost-aware LFU policy: the score cost x value x frequency estimate, sampled
// admission by score, scores that follow the sketch, copies that read their
// own sketch, quantum moves that give the lowest scoring, and choices that stay
// those of fresh estimates whatever moved the entries before.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "blocks/cost_aware_lfu_block.h"
#include "blocks/fifo_block.h"
#include "death_test_support.h"
#include "draw_reference.h"
#include "primitives/count_min_sketch.h"

namespace corvane {
namespace {

constexpr uint64_t MAX_SCORE = std::numeric_limits<uint64_t>::max();

using testing_support::reference_draw;

void add_times(CountMinSketch& sketch, uint64_t key, uint32_t times) {
    for (uint32_t i = 0; i < times; ++i) {
        sketch.add(key);
    }
}

TEST(CalcScoreTest, MultipliesCostValueAndFrequencyWithClamping) {
    constexpr double TWO_POW_63 = 9223372036854775808.0;
    constexpr double TWO_POW_64 = 18446744073709551616.0;
    constexpr double BELOW_TWO_POW_64 = 18446744073709549568.0;  // 2^64 - 2048
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        double cost;
        uint64_t value;
        uint32_t frequency;
        uint64_t expected;
    };
    const Case cases[] = {
        {"zero cost", 0.0, 5, 3, 0},
        {"zero value", 2.5, 0, 3, 0},
        {"never counted", 5.0, 5, 0, 0},
        {"negative cost", -1.5, 4, 2, 0},
        {"negative infinite cost", -inf, 4, 2, 0},
        {"NaN cost", std::nan(""), 1, 1, 0},
        {"infinite cost times zero value is NaN", inf, 0, 1, 0},
        {"infinite cost", inf, 1, 1, MAX_SCORE},
        {"exactly 2^64", TWO_POW_64, 1, 1, MAX_SCORE},
        {"2^64 through the value", TWO_POW_63, 2, 1, MAX_SCORE},
        {"2^64 through the frequency", TWO_POW_63, 1, 2, MAX_SCORE},
        {"far above 2^64", 1e10, 10'000'000'000, 1, MAX_SCORE},
        {"largest double below 2^64", BELOW_TWO_POW_64, 1, 1, 18446744073709549568ull},
        {"2^63", TWO_POW_63, 1, 1, 9223372036854775808ull},
        {"truncated, not rounded", 2.5, 3, 1, 7},
        {"just below one", 0.999, 1, 1, 0},
        {"frequency multiplies", 1.5, 3, 4, 18},
        {"value is rounded to a double", 1.0, (uint64_t{1} << 53) + 1, 1, uint64_t{1} << 53},
        // (1/3 x 7) x 3 = 6.999... in doubles; 1/3 x (7 x 3) would give 7.
        {"cost x value multiplied first", 1.0 / 3.0, 7, 3, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountMinSketch sketch(0.01, 0.99);
        add_times(sketch, 77, c.frequency);
        ASSERT_EQ(sketch.estimate(77), c.frequency);
        EXPECT_EQ(calc_score(EntryData{77, c.cost, c.value, 0}, sketch), c.expected);
    }
}

// A 4-entry block whose entries score their cost (value 1, each key counted
// once); every insert examines all four from the drawn start.
class CostAwareLFUBlockTest : public ::testing::Test {
protected:
    void fill_with_scores(CostAwareLFUBlock& block, const std::vector<double>& scores) {
        for (uint64_t i = 0; i < scores.size(); ++i) {
            m_sketch.add(i + 1);
            ASSERT_EQ(block.insert_item(EntryData{i + 1, scores[i], 1, 0}).first, i);
        }
    }

    CountMinSketch m_sketch{0.01, 0.99};
};

TEST_F(CostAwareLFUBlockTest, AdmitsOrRefusesAgainstTheLowestScore) {
    std::mt19937 reference(42);
    const uint64_t start = reference_draw(reference, 4);
    // First minimum met from the start when scores 1 sit at indices 1 and 3.
    const uint64_t first_of_pair = (start == 2 || start == 3) ? 3 : 1;
    struct Case {
        const char* what;
        std::vector<double> scores;
        double item;
        uint64_t expected;  // victim index, or NOT_STORED
    };
    const Case cases[] = {
        {"lower than every entry", {4, 2, 6, 8}, 1, NOT_STORED},
        {"higher than the lowest", {4, 2, 6, 8}, 3, 1},
        {"equal to the lowest is taken in", {4, 2, 6, 8}, 2, 1},
        {"all tied: the start itself", {3, 3, 3, 3}, 3, start},
        {"tied minima: first met from the start", {5, 1, 9, 1}, 7, first_of_pair},
        {"zero-scoring entry goes first", {4, 0, 6, 8}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CostAwareLFUBlock block(64, 4, 1, m_sketch);
        ASSERT_NO_FATAL_FAILURE(fill_with_scores(block, c.scores));
        const EntryData item{100, c.item, 1, 0};
        m_sketch.add(item.key);
        std::vector<uint64_t> keys;
        for (uint64_t i = 0; i < 4; ++i) {
            keys.push_back(block.get_entry(i)->key);
        }
        const auto [idx, departing] = block.insert_item(item);
        ASSERT_EQ(idx, c.expected);
        ASSERT_TRUE(departing.has_value());
        if (idx == NOT_STORED) {
            EXPECT_EQ(departing->key, item.key);
            EXPECT_EQ(departing->cost, item.cost);
            for (uint64_t i = 0; i < 4; ++i) {
                EXPECT_EQ(block.get_entry(i)->key, keys[i]) << "refusal changed the block";
            }
        } else {
            EXPECT_EQ(departing->key, keys[idx]);
            EXPECT_EQ(block.get_entry(idx)->key, item.key);
        }
    }
}

TEST_F(CostAwareLFUBlockTest, FrequentlyReadKeyStopsBeingTheVictim) {
    // Four entries of equal cost and value, each counted once. Newcomers count
    // twice, so without reads the four originals are the next four victims.
    for (uint32_t reads : {0u, 10u}) {
        SCOPED_TRACE(testing::Message() << reads << " reads of key 1");
        CountMinSketch sketch(0.01, 0.99);
        CostAwareLFUBlock block(64, 4, 1, sketch);
        for (uint64_t key = 1; key <= 4; ++key) {
            sketch.add(key);
            block.insert_item(EntryData{key, 2.0, 3, 0});
        }
        const uint64_t index_of_1 = 0;
        add_times(sketch, 1, reads);
        std::set<uint64_t> departed;
        for (uint64_t key = 100; key < 112; ++key) {
            add_times(sketch, key, 2);
            const auto [idx, departing] = block.insert_item(EntryData{key, 2.0, 3, 0});
            ASSERT_NE(idx, NOT_STORED);
            departed.insert(departing->key);
            // The originals that were not read score lowest and leave first.
            if (key < 100 + (reads == 0 ? 4 : 3)) {
                EXPECT_LE(departing->key, 4u);
            }
        }
        if (reads == 0) {
            EXPECT_EQ(departed.count(1), 1u);
        } else {
            EXPECT_EQ(departed.count(1), 0u);
            EXPECT_EQ(block.get_entry(index_of_1)->key, 1u);
        }
    }
}

TEST_F(CostAwareLFUBlockTest, CopyReadsItsOwnSketch) {
    // The original's sketch counts keys 1 .. 4 once, the copy's ten times.
    CostAwareLFUBlock original(64, 4, 1, m_sketch);
    ASSERT_NO_FATAL_FAILURE(fill_with_scores(original, {1, 1, 1, 1}));
    CountMinSketch copy_sketch(0.01, 0.99);
    for (uint64_t key = 1; key <= 4; ++key) {
        add_times(copy_sketch, key, 10);
    }
    CostAwareLFUBlock copy(original, copy_sketch);
    EXPECT_EQ(&copy.sketch(), &copy_sketch);
    EXPECT_EQ(&original.sketch(), &m_sketch);

    // Counting in the original's sketch afterwards changes nothing for the copy.
    for (uint64_t key = 1; key <= 4; ++key) {
        add_times(m_sketch, key, 100);
    }
    // Key 50 scores 50 in both sketches: below the original's 101, above the
    // copy's 10.
    add_times(m_sketch, 50, 50);
    add_times(copy_sketch, 50, 50);
    const EntryData item{50, 1.0, 1, 0};
    EXPECT_EQ(original.insert_item(item).first, NOT_STORED);
    const auto [idx, departing] = copy.insert_item(item);
    ASSERT_NE(idx, NOT_STORED) << "the copy ranked by the original's sketch";
    EXPECT_LE(departing->key, 4u);
    EXPECT_EQ(copy.get_entry(idx)->key, 50u);
}

TEST_F(CostAwareLFUBlockTest, MoveOutOfFullTwoQuantumBlockGivesItsLowestScoringQuantum) {
    CostAwareLFUBlock block(256, 16, 2, m_sketch);
    std::vector<double> costs;
    for (uint64_t i = 0; i < 32; ++i) {
        costs.push_back(static_cast<double>(10 + 3 * i));
    }
    std::shuffle(costs.begin(), costs.end(), std::mt19937(9));
    std::set<uint64_t> highest;
    for (uint64_t i = 0; i < 32; ++i) {
        m_sketch.add(i + 1);
        block.insert_item(EntryData{i + 1, costs[i], 1, 0});
        if (costs[i] >= 10 + 3 * 16) {
            highest.insert(i + 1);
        }
    }
    ASSERT_EQ(highest.size(), 16u);
    FIFOBlock receiver(256, 16, 0);
    const auto [first, second] = block.move_quanta_to(receiver);
    ASSERT_EQ(first.size(), 16u);
    ASSERT_EQ(second.size(), 16u);
    for (const auto& [key, idx] : first) {
        EXPECT_EQ(highest.count(key), 0u) << "gave away high-scoring key " << key;
    }
    for (uint64_t i = 0; i < second.size(); ++i) {
        EXPECT_EQ(highest.count(second[i].first), 1u);
        EXPECT_EQ(second[i].second, i);
        EXPECT_EQ(block.get_entry(i)->key, second[i].first);
    }
}

TEST_F(CostAwareLFUBlockTest, MoveRanksByTheSketchAtTheTimeOfTheMove) {
    // Equal costs; the sketch alone separates the 16 to keep, and it is
    // updated after the entries were inserted.
    CostAwareLFUBlock block(256, 16, 2, m_sketch);
    for (uint64_t key = 1; key <= 32; ++key) {
        m_sketch.add(key);
        block.insert_item(EntryData{key, 1.0, 1, 0});
    }
    for (uint64_t key = 1; key <= 32; key += 2) {
        add_times(m_sketch, key, 5);
    }
    FIFOBlock receiver(256, 16, 0);
    const auto [first, second] = block.move_quanta_to(receiver);
    for (const auto& [key, idx] : second) {
        EXPECT_EQ(key % 2, 1u) << "kept rarely read key " << key;
    }
    for (const auto& [key, idx] : first) {
        EXPECT_EQ(key % 2, 0u) << "gave away often read key " << key;
    }
}

// Every insert into a full block must make the choice that fresh estimates
// give, whatever moved the entries around before: removals, quantum moves
// out and back (a block that gave a quantum is rotated until it next
// moves), copies, and counts that change between inserts. A block with a
// small sketch keeps each slot's columns; one with a sketch too large for a
// per-core cache reads in batches. The reference snapshots the block, draws
// the start with a twin generator and scores with sketch.estimate().
struct ChoiceCase {
    const char* what;
    uint32_t sketch_width;
    bool growing;  // 16-bit counters, as with sketch_width_per_entry above 1
    bool refuse_ties;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) {
    *os << c.what;
}

class CostAwareLFUChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(CostAwareLFUChoiceTest, EveryInsertMakesTheChoiceOfFreshEstimates) {
    constexpr uint64_t CACHE = 64;
    constexpr uint64_t QUANTUM = 4;
    const ChoiceCase& param = GetParam();
    auto sketch = std::make_unique<CountMinSketch>(
        param.growing ? CountMinSketch::growing(param.sketch_width, param.sketch_width, uint32_t{7})
                      : CountMinSketch(param.sketch_width, uint32_t{7}));
    auto block = std::make_unique<CostAwareLFUBlock>(CACHE, QUANTUM, 8, *sketch, param.refuse_ties);
    FIFOBlock partner(CACHE, QUANTUM, 0);
    std::mt19937 twin(42);
    std::mt19937_64 rng(11);
    const double costs[] = {0.5, 1.0, 2.0, 3.0, 5.0};
    uint64_t searches = 0;
    uint64_t refusals = 0;

    auto present = [&] {
        std::set<uint64_t> keys;
        for (uint64_t i = 0; i < block->size(); ++i) {
            keys.insert(block->get_entry(i)->key);
        }
        for (uint64_t i = 0; i < partner.size(); ++i) {
            keys.insert(partner.get_entry(i)->key);
        }
        return keys;
    };

    for (int step = 0; step < 6000; ++step) {
        SCOPED_TRACE(step);
        const uint64_t op = rng() % 100;
        if (op < 60) {
            // A key from a small pool that includes 0, so keys come back in
            // other slots after leaving.
            const std::set<uint64_t> keys = present();
            uint64_t key = rng() % 100;
            while (keys.count(key) != 0) {
                key = (key + 1) % 100;
            }
            const EntryData item{key, costs[rng() % 5], 1 + rng() % 3, 0};
            sketch->add(key);
            const uint64_t n = block->size();
            uint64_t expected = n;  // appended while there is room
            if (n == block->capacity()) {
                const uint64_t start = reference_draw(twin, n);
                uint64_t best = start;
                uint64_t best_score = calc_score(*block->get_entry(start), *sketch);
                for (uint64_t j = 1; j < 16; ++j) {
                    const uint64_t position = (start + j) % n;
                    const uint64_t score = calc_score(*block->get_entry(position), *sketch);
                    if (score < best_score) {
                        best = position;
                        best_score = score;
                    }
                }
                const uint64_t item_score = calc_score(item, *sketch);
                const bool refused =
                    param.refuse_ties ? item_score <= best_score : item_score < best_score;
                expected = refused ? NOT_STORED : best;
                ++searches;
                refusals += expected == NOT_STORED;
            }
            const uint64_t departing_key =
                expected == NOT_STORED ? key : (expected < n ? block->get_entry(expected)->key : 0);
            const auto [idx, departing] = block->insert_item(item);
            ASSERT_EQ(idx, expected);
            ASSERT_EQ(departing.has_value(), expected != n);
            if (departing) {
                ASSERT_EQ(departing->key, departing_key);
            }
        } else if (op < 85) {
            for (uint64_t t = rng() % 4; t > 0; --t) {
                sketch->add(rng() % 100);
            }
        } else if (op < 92) {
            if (block->size() > 0) {
                block->remove_item(rng() % block->size());
            }
        } else if (op < 96) {
            if (block->capacity() >= 2 * QUANTUM) {
                block->move_quanta_to(partner);
            }
        } else if (op < 99) {
            if (partner.capacity() >= QUANTUM) {
                partner.move_quanta_to(*block);
            }
        } else {
            // Continue on a copy reading a copy of the sketch.
            auto sketch_copy = std::make_unique<CountMinSketch>(*sketch);
            auto copy = std::make_unique<CostAwareLFUBlock>(*block, *sketch_copy);
            block = std::move(copy);
            sketch = std::move(sketch_copy);
        }
    }
    EXPECT_GT(searches, 2000u);
    EXPECT_GT(refusals, 0u);
}

INSTANTIATE_TEST_SUITE_P(SketchSizes, CostAwareLFUChoiceTest,
                         ::testing::Values(ChoiceCase{"kept_columns", 200, false, false},
                                           ChoiceCase{"kept_columns_refusing_ties", 200, false,
                                                      true},
                                           ChoiceCase{"kept_columns_growing", 256, true, true},
                                           ChoiceCase{"batched_read", 16384, false, false}),
                         [](const ::testing::TestParamInfo<ChoiceCase>& case_info) {
                             return std::string(case_info.param.what);
                         });

TEST(CostAwareLFUBlockDeathTest, ReadingASketchOfOtherColumnsAborts) {
    CountMinSketch own(uint32_t{200}, uint32_t{7});
    CountMinSketch other(uint32_t{100}, uint32_t{7});
    CostAwareLFUBlock block(64, 4, 1, own);
    EXPECT_DEATH(
        block.read_from(other),
        testing_support::assertion_regex(
            "sketch.depth == m_sketch->depth && sketch.max_width() == m_sketch->max_width()"));
}

}  // namespace
}  // namespace corvane
