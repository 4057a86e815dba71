/*
 * Checks the count-min sketch against independent models: counters are recomputed from hash(),
 * width() and counter(), and estimates are held against exact counts kept in a map. Small helpers
 * read the whole table or one key's counters, and most tests add keys, take a snapshot, act, then
 * compare. The first part covers fixed sketches, the second covers growing ones, whose columns and
 * estimates must survive a change of width. The death tests at the end run each violated
 * precondition and match the function and expression named in the abort message. Random keys come
 * from generators with constant seeds, so a failure repeats on the next run.
 */
#include "primitives/count_min_sketch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>
#include "death_test_support.h"

namespace corvane {
namespace {

// The engine's sizing: every pipeline cache builds its sketch like this.
constexpr double kError = 0.01;
// Together with kError this gives 200 columns and 7 rows. Several tests write 200 and 7 out as
// literals, so changing either constant means changing those too.
constexpr double kProbability = 0.99;

// Recomputes the column by plain modulo, as the reference for the division-free lookup inside
// add() and estimate().
uint32_t column(const CountMinSketch& s, uint64_t key, uint32_t row) {
    return s.hash(key, row) % s.width();
}

// Row by row, so counter (r, c) sits at index r * width + c. The growth test relies on this layout
// when it looks up old counters.
std::vector<uint32_t> all_counters(const CountMinSketch& s) {
    std::vector<uint32_t> out;
    for (uint32_t r = 0; r < s.depth; ++r) {
        for (uint32_t c = 0; c < s.width(); ++c) {
            out.push_back(s.counter(r, c));
        }
    }
    return out;
}

// One counter per row, in row order. Their minimum is what estimate() must return for the key.
std::vector<uint32_t> key_counters(const CountMinSketch& s, uint64_t key) {
    std::vector<uint32_t> out;
    for (uint32_t r = 0; r < s.depth; ++r) {
        out.push_back(s.counter(r, column(s, key, r)));
    }
    return out;
}

// The row multipliers as the hashing must see them: MT19937 seeded with 42,
// outputs of 2^32 - 2 or more skipped, the rest shifted up by one.
std::vector<uint32_t> reference_coefficients(uint32_t depth) {
    std::mt19937 generator(42);
    std::vector<uint32_t> out;
    // Loops on accepted values, not on draws, so a skipped output does not shorten the result. The
    // largest accepted x is 0xFFFFFFFD, which makes the coefficients run from 1 to 0xFFFFFFFE and
    // never 0, a multiplier that would send every key to column 0.
    while (out.size() < depth) {
        const uint32_t x = static_cast<uint32_t>(generator());
        if (x < 0xFFFFFFFEu) {
            out.push_back(x + 1);
        }
    }
    return out;
}

// A requested error and probability with the table size they must give.
struct SizeCase {
    double error;
    double probability;
    uint32_t width;
    uint32_t depth;
};

// The expected sizes fit width = 2 / error and depth = log2(1 / (1 - probability)), both rounded
// up. For 0.01 and 0.99 that is 200 columns and log2(100) = 6.64, so 7 rows; for 0.9 it is
// log2(10) = 3.32, so 4 rows.
TEST(CountMinSketchTest, SizesFromErrorAndProbability) {
    const SizeCase cases[] = {
        {0.01, 0.99, 200, 7},  // the cache's sketch
        {0.5, 0.5, 4, 1},     {0.5, 0.75, 4, 2},
        {0.5, 0.9, 4, 4},     {0.3, 0.5, 7, 1},  // 6.67 rounds up
        {0.1, 0.999, 20, 10},
    };
    for (const SizeCase& c : cases) {
        CountMinSketch s(c.error, c.probability);
        EXPECT_EQ(s.width(), c.width) << c.error << ", " << c.probability;
        EXPECT_EQ(s.depth, c.depth) << c.error << ", " << c.probability;
    }
}

TEST(CountMinSketchTest, DirectSizingConstructor) {
    // The uint32_t braces select width and depth rather than error and probability. A plain int
    // converts equally well to uint32_t and to double, so it would not settle the choice.
    CountMinSketch s(uint32_t{13}, uint32_t{3});
    EXPECT_EQ(s.width(), 13u);
    EXPECT_EQ(s.depth, 3u);
    EXPECT_EQ(all_counters(s), std::vector<uint32_t>(39, 0));
}

TEST(CountMinSketchTest, CoefficientsFollowMt19937Seed42) {
    CountMinSketch s(kError, kProbability);
    std::mt19937 generator(42);
    // Ties row 0 to the generator's first output, and the next line pins that to a literal, so a
    // change of seed or of the shift by one shows up even if the reference changed with it.
    EXPECT_EQ(s.coefficient(0), static_cast<uint32_t>(generator()) + 1);
    EXPECT_EQ(s.coefficient(0), 1608637543u);

    // Whole row sets, for the cache's depth and for the deepest table.
    for (uint32_t depth : {7u, 1u, CountMinSketch::MAX_DEPTH}) {
        // The width plays no part in the coefficients, so a tiny table is enough even at the
        // greatest depth.
        CountMinSketch t(uint32_t{3}, depth);
        const std::vector<uint32_t> expected = reference_coefficients(depth);
        for (uint32_t r = 0; r < depth; ++r) {
            ASSERT_EQ(t.coefficient(r), expected[r]) << "depth " << depth << " row " << r;
            ASSERT_GE(t.coefficient(r), 1u);
            ASSERT_LE(t.coefficient(r), 0xFFFFFFFEu);
        }
    }
}

TEST(CountMinSketchTest, HashMatchesHandComputation) {
    CountMinSketch s(kError, kProbability);
    // The expected hashes below were worked out from these two multipliers. If either differs, the
    // test stops here instead of reporting every case as a wrong hash.
    ASSERT_EQ(s.coefficient(0), 1608637543u);
    ASSERT_EQ(s.coefficient(1), 3421126068u);
    struct Case {
        uint64_t key;
        uint32_t row;
        uint32_t hash;
    };
    // p = key * a mod 2^64; hash = low 32 bits of p + (p >> 32).
    const Case cases[] = {
        {0, 0, 0},
        {1, 0, 1608637543u},           // p < 2^32: the high part adds nothing
        {3, 0, 530945334u},            // 3a = 2^32 + 530945333, plus the carry of 1
        {1ull << 32, 0, 1608637543u},  // low half of p is 0, the high half is a
        {(1ull << 32) + 1, 0, 3217275086u},
        {0xFFFFFFFFFFFFFFFFull, 0, 2686329752u},  // p = 2^64 - a; result ~a
        {0x123456789ABCDEF0ull, 0, 2706274507u},
        {3, 1, 1673443614u},  // 3a = 2 * 2^32 + 1673443612
        {0x123456789ABCDEF0ull, 1, 3617894359u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s.hash(c.key, c.row), c.hash) << "key " << c.key << " row " << c.row;
    }
}

// add() and estimate() find columns without a division, by a mask when the
// width is a power of two; they must land on hash mod width for every width,
// including 1 and widths that are not powers of two.
TEST(CountMinSketchTest, ColumnsAreHashModuloWidth) {
    std::mt19937_64 rng(3);
    for (uint32_t width : {1u, 2u, 3u, 7u, 200u, 1024u, 65537u, 1000003u, 1u << 20}) {
        // With a single row the estimate is the one counter itself, not a minimum over several, so
        // a read or an add in a wrong column cannot hide behind another row.
        CountMinSketch s(width, uint32_t{1});
        for (int i = 0; i < 3000; ++i) {
            const uint64_t key = rng();
            const uint32_t col = s.hash(key, 0) % width;
            // Not always zero: at width 1 all 3000 keys share column 0, so this runs from 0 up to
            // 2999.
            const uint32_t before = s.counter(0, col);
            ASSERT_EQ(s.estimate(key), before) << "width " << width << " key " << key;
            s.add(key);
            ASSERT_EQ(s.counter(0, col), before + 1) << "width " << width << " key " << key;
        }
    }
}

// The estimator a scan takes once reads every kept column as estimate() reads
// the key: for both kinds of counters, at the caches' depth (unrolled) and at
// another.
TEST(CountMinSketchTest, EstimatorReadsLikeEstimate) {
    struct Case {
        bool growing;
        uint32_t depth;
    };
    std::mt19937_64 rng(11);
    for (const Case c : {Case{false, 7}, Case{false, 3}, Case{true, 7}, Case{true, 3}}) {
        // The growing sketch starts at 256 and may reach 1024, both powers of two, while the fixed
        // one has 300 columns, which is not.
        CountMinSketch s = c.growing ? CountMinSketch::growing(256, 1024, c.depth)
                                     : CountMinSketch(uint32_t{300}, c.depth);
        std::vector<uint64_t> keys = {0, 1, UINT64_MAX};
        for (int i = 0; i < 400; ++i) {
            keys.push_back(rng() % 600);
        }
        for (size_t i = 0; i < keys.size(); ++i) {
            s.add(keys[i]);
            // 403 keys are added, so the growth comes right after the add at index 201. Counters
            // from before and after it are then mixed in the table that is read.
            if (c.growing && i == keys.size() / 2) {
                s.grow_to(1024);
            }
        }
        // Sized for the deeper cases; a sketch of depth 3 needs only three of the slots.
        uint16_t columns[7];
        for (uint64_t key : keys) {
            // Columns are taken after the growth. Ones taken at width 256 would be remainders of
            // the wrong width, and in the grown table they need not be the key's columns.
            s.columns_of(key, columns);
            // The lambda takes its argument as auto, so the estimator's type may differ with the
            // kind of counters and the depth. The value the lambda returns comes back out of
            // with_estimator().
            const uint32_t read =
                s.with_estimator([&](const auto estimate) { return estimate(columns); });
            ASSERT_EQ(read, s.estimate(key))
                << "growing " << c.growing << " depth " << c.depth << " key " << key;
        }
    }
}

// A batched read gives each key the minimum of its counters, for every kind,
// the caches' depth and another, and widths with and without a column mask.
TEST(CountMinSketchTest, BatchedReadGivesEachKeyItsMinimum) {
    struct Case {
        bool growing;
        uint32_t depth;
        uint32_t width;  // a growing sketch is grown to it from a quarter
    };
    std::mt19937_64 rng(13);
    for (const Case c :
         {Case{false, 7, 256}, Case{false, 7, 300}, Case{false, 3, 256}, Case{false, 3, 300},
          Case{true, 7, 1024}, Case{true, 7, 1200}, Case{true, 3, 1024}, Case{true, 3, 1200}}) {
        // A quarter of 1024 is 256 and a quarter of 1200 is 300, so a growing sketch is a power of
        // two either before and after its growth or at neither time.
        CountMinSketch s = c.growing ? CountMinSketch::growing(c.width / 4, c.width, c.depth)
                                     : CountMinSketch(c.width, c.depth);
        std::vector<uint64_t> keys = {0, 1, UINT64_MAX};
        for (int i = 0; i < 600; ++i) {
            // 600 draws from 900 values bring repeats as well as keys seen once, so counters
            // differ and a read that mixes up keys within a batch is noticed.
            keys.push_back(rng() % 900);
        }
        for (size_t i = 0; i < keys.size(); ++i) {
            s.add(keys[i]);
            if (c.growing && i == keys.size() / 2) {
                s.grow_to(c.width);
            }
        }
        // A batch of one, an odd size that leaves a remainder for any even grouping, and the
        // largest allowed.
        for (const size_t batch : {size_t{1}, size_t{17}, CountMinSketch::MAX_BATCH}) {
            // Only full batches are read. With 603 keys and batches of 17 that is 35 batches, and
            // the last 8 keys are left out for that size.
            for (size_t first = 0; first + batch <= keys.size(); first += batch) {
                const std::span<const uint64_t> some(keys.data() + first, batch);
                std::vector<uint32_t> read(batch);
                // read has one slot for each key, and read[i] belongs to some[i].
                s.estimate_many(some, read);
                for (size_t i = 0; i < batch; ++i) {
                    // The expected value comes from hash() and counter() alone, not from
                    // estimate(), so an error shared by both ways of estimating would still show.
                    const std::vector<uint32_t> counters = key_counters(s, some[i]);
                    ASSERT_EQ(read[i], *std::min_element(counters.begin(), counters.end()))
                        << "growing " << c.growing << " depth " << c.depth << " width " << c.width
                        << " key " << some[i];
                }
            }
        }
    }
}

// Columns a caller keeps read as estimate() reads the key, up to the widest
// sketch whose columns fit 16 bits. Key 0 is in column 0 of every row, which
// lets zeroed records of kept columns count as true ones.
TEST(CountMinSketchTest, KeptColumnsEstimateLikeTheKey) {
    std::mt19937_64 rng(5);
    for (uint32_t width : {1u, 3u, 200u, 4096u, CountMinSketch::MAX_KEPT_WIDTH}) {
        CountMinSketch s(width, uint32_t{7});
        std::vector<uint64_t> keys = {0, 1, UINT64_MAX};
        for (int i = 0; i < 500; ++i) {
            keys.push_back(rng());
        }
        for (size_t i = 0; i < keys.size(); ++i) {
            // The key at index i is added i % 4 + 1 times, so counts run from 1 to 4 and a read
            // through wrong columns is likely to give another number.
            for (size_t t = 0; t <= i % 4; ++t) {
                s.add(keys[i]);
            }
        }
        uint16_t columns[7];
        for (uint64_t key : keys) {
            s.columns_of(key, columns);
            for (uint32_t r = 0; r < 7; ++r) {
                ASSERT_EQ(columns[r], s.hash(key, r) % width)
                    << "width " << width << " key " << key;
                // Key 0 multiplied by any coefficient is 0, so its hash is 0 and its column is 0
                // at every width.
                if (key == 0) {
                    ASSERT_EQ(columns[r], 0u) << "width " << width;
                }
            }
            ASSERT_EQ(s.estimate_at(columns), s.estimate(key))
                << "width " << width << " key " << key;
        }
    }
}

TEST(CountMinSketchTest, NewSketchEstimatesZero) {
    CountMinSketch s(kError, kProbability);
    EXPECT_EQ(all_counters(s), std::vector<uint32_t>(200 * 7, 0));
    for (uint64_t key : {0ull, 1ull, 42ull, 0xFFFFFFFFFFFFFFFFull}) {
        EXPECT_EQ(s.estimate(key), 0u) << key;
    }
}

TEST(CountMinSketchTest, SingleKeyCountsExactly) {
    CountMinSketch s(kError, kProbability);
    const uint64_t key = 0xC0FFEE;
    // With no other key in the table there are no collisions, so the estimate is the exact count
    // after each add.
    for (uint32_t n = 1; n <= 9; ++n) {
        s.add(key);
        EXPECT_EQ(s.estimate(key), n);
    }
    // All seven counters are equal at every step, hence all at the minimum, so each add raises all
    // of them.
    EXPECT_EQ(key_counters(s, key), std::vector<uint32_t>(7, 9));
    // Nothing outside the key's columns moved.
    uint64_t total = 0;
    for (uint32_t v : all_counters(s)) {
        total += v;
    }
    // Nine adds in seven rows make 63. A larger sum would mean that a counter outside the key's
    // columns had moved.
    EXPECT_EQ(total, 9u * 7u);
}

TEST(CountMinSketchTest, ConservativeUpdateRaisesOnlyTheMinimum) {
    // Two rows of 8: find a key that shares the target's row-1 counter but
    // not its row-0 counter, to put 3 and 5 under the target.
    CountMinSketch s(uint32_t{8}, uint32_t{2});
    const uint64_t target = 1;
    uint64_t other = 2;
    // A key fits with a chance of about 1/8 * 7/8, or roughly one in nine, so the search ends
    // early. The limit keeps a broken hash from looping forever.
    while (!(column(s, other, 1) == column(s, target, 1) &&
             column(s, other, 0) != column(s, target, 0))) {
        ++other;
        ASSERT_LT(other, 10000u) << "no colliding key found";
    }
    for (int i = 0; i < 3; ++i) {
        s.add(target);
    }
    for (int i = 0; i < 5; ++i) {
        // The first three adds find (0, 3) and raise only the row-0 counter of this key, up to (3,
        // 3). The fourth and fifth find both counters equal and raise both, to (5, 5), so the
        // shared row-1 counter ends at 5 rather than at 3 + 5 = 8.
        s.add(other);
    }
    ASSERT_EQ(key_counters(s, target), (std::vector<uint32_t>{3, 5}));
    ASSERT_EQ(s.estimate(target), 3u);

    // The target's counters are 3 and 5, so only the 3 goes up. The 5 already covers a count of 4,
    // and raising it would only add error for the other key.
    s.add(target);

    EXPECT_EQ(key_counters(s, target), (std::vector<uint32_t>{4, 5}));
    EXPECT_EQ(s.estimate(target), 4u);
    EXPECT_EQ(s.estimate(other), 5u);
}

// On a crowded table every add must raise the estimate by exactly one and
// touch only the counters at the key's minimum.
TEST(CountMinSketchTest, EachAddFollowsConservativeRuleOnCrowdedTable) {
    // 200 keys over 16 columns put about 12 keys on each counter, so a key's four counters usually
    // differ.
    CountMinSketch s(uint32_t{16}, uint32_t{4});
    std::mt19937_64 rng(7);
    std::vector<uint64_t> keys(200);
    for (uint64_t& k : keys) {
        k = rng();
    }
    std::unordered_map<uint64_t, uint32_t> exact;
    for (int step = 0; step < 3000; ++step) {
        const uint64_t key = keys[rng() % keys.size()];
        const std::vector<uint32_t> before = key_counters(s, key);
        const uint32_t estimate_before = s.estimate(key);
        const std::vector<uint32_t> others_before = all_counters(s);

        s.add(key);
        ++exact[key];

        // Every counter at the minimum m goes to m + 1 and the others were at least m + 1 already,
        // so the new minimum is exactly m + 1.
        ASSERT_EQ(s.estimate(key), estimate_before + 1) << "step " << step;
        const std::vector<uint32_t> after = key_counters(s, key);
        for (uint32_t r = 0; r < s.depth; ++r) {
            // A counter may rise by one only if it stood at the old estimate. Counters above it
            // must stay as they were.
            const bool raised = after[r] == before[r] + 1 && before[r] == estimate_before;
            ASSERT_TRUE(after[r] == before[r] || raised) << "step " << step << " row " << r;
        }
        // The key's own counters are the only ones that may change.
        uint64_t changed = 0;
        const std::vector<uint32_t> now = all_counters(s);
        for (size_t i = 0; i < now.size(); ++i) {
            changed += now[i] != others_before[i];
        }
        // At least one counter holds the minimum, so an add always changes something, and it
        // changes at most one counter in each row.
        ASSERT_GE(changed, 1u);
        ASSERT_LE(changed, s.depth);
    }
    // Collisions can push an estimate up but never below the true count, which is the guarantee
    // callers build on.
    for (const auto& [key, count] : exact) {
        EXPECT_GE(s.estimate(key), count) << "key " << key;
    }
}

TEST(CountMinSketchTest, EstimateNeverBelowTrueCountUnderSkewedLoad) {
    CountMinSketch s(kError, kProbability);
    std::mt19937_64 rng(99);
    std::vector<uint64_t> keys(4000);
    for (uint64_t& k : keys) {
        k = rng();
    }
    // Skewed popularity: the product of two uniform draws favours low indices.
    constexpr uint64_t kAdds = 40000;
    std::unordered_map<uint64_t, uint32_t> exact;
    for (uint64_t i = 0; i < kAdds; ++i) {
        const uint64_t a = rng() % keys.size();
        const uint64_t b = rng() % keys.size();
        // a * b / 4000 is at most 3999 * 3999 / 4000 = 3998, so the index stays in range. Low
        // indices are drawn far more often than high ones.
        const uint64_t key = keys[a * b / keys.size()];
        s.add(key);
        ++exact[key];
    }
    // The share of keys over the bound means little for a handful of keys.
    ASSERT_GT(exact.size(), 1000u);

    // Count-min bound for width 2 / error: an estimate exceeds the true count
    // by more than error * N with probability at most 1 - probability.
    const double slack = kError * static_cast<double>(kAdds);
    size_t over_bound = 0;
    for (const auto& [key, count] : exact) {
        const uint32_t estimate = s.estimate(key);
        // Must come before the subtraction below: both values are unsigned, so an estimate under
        // the count would wrap to a huge excess.
        ASSERT_GE(estimate, count) << "key " << key;
        over_bound += static_cast<double>(estimate - count) > slack;
    }
    // At 0.99 one key in a hundred may exceed the slack, so 1000 distinct keys would allow 10.
    EXPECT_LE(static_cast<double>(over_bound),
              (1 - kProbability) * static_cast<double>(exact.size()));
}

TEST(CountMinSketchTest, ReduceHalvesEveryCounter) {
    CountMinSketch s(kError, kProbability);
    std::mt19937_64 rng(5);
    for (int i = 0; i < 5000; ++i) {
        s.add(rng() % 300);
    }
    // Both keys lie outside the range 0 to 299 used above, so their only adds are the ones made
    // here. Their estimates may still be higher through collisions, which is why the values are
    // read rather than assumed.
    const uint64_t hot = 1000001;
    const uint64_t once = 1000002;
    for (int i = 0; i < 7; ++i) {
        s.add(hot);
    }
    s.add(once);
    const uint32_t hot_before = s.estimate(hot);
    const uint32_t once_before = s.estimate(once);
    const std::vector<uint32_t> before = all_counters(s);
    // The coefficients must outlive the halving. New ones would send each key to other columns,
    // and the counters kept there would belong to other keys.
    std::vector<uint32_t> coefficients;
    for (uint32_t r = 0; r < s.depth; ++r) {
        coefficients.push_back(s.coefficient(r));
    }

    s.reduce();

    const std::vector<uint32_t> after = all_counters(s);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        // The shift rounds down, so an odd counter loses its half: 7 becomes 3 and 1 becomes 0.
        ASSERT_EQ(after[i], before[i] >> 1) << "counter " << i;
    }
    // Halving with rounding down keeps the order of the counters, so the minimum of the halves is
    // the half of the minimum: counters 7 and 9 become 3 and 4, and 3 is 7 >> 1.
    EXPECT_EQ(s.estimate(hot), hot_before >> 1);
    EXPECT_EQ(s.estimate(once), once_before >> 1);
    EXPECT_EQ(s.width(), 200u);
    EXPECT_EQ(s.depth, 7u);
    for (uint32_t r = 0; r < s.depth; ++r) {
        EXPECT_EQ(s.coefficient(r), coefficients[r]);
    }
}

TEST(CountMinSketchTest, RepeatedReduceDecaysToZero) {
    CountMinSketch s(kError, kProbability);
    for (int i = 0; i < 1000; ++i) {
        s.add(77);
    }
    uint32_t last = s.estimate(77);
    // 1000 takes exactly ten halvings to vanish: 500, 250, 125, 62, 31, 15, 7, 3, 1, 0. An
    // eleventh round would compare 0 with 0 and fail the strict check.
    for (int round = 0; round < 10; ++round) {
        s.reduce();
        EXPECT_LT(s.estimate(77), last) << "round " << round;
        last = s.estimate(77);
    }
    EXPECT_EQ(last, 0u);
    EXPECT_EQ(all_counters(s), std::vector<uint32_t>(200 * 7, 0));
}

TEST(CountMinSketchTest, SameParametersGiveSameColumnsAndCounters) {
    CountMinSketch a(kError, kProbability);
    CountMinSketch b(kError, kProbability);
    std::mt19937_64 rng(11);
    for (int i = 0; i < 2000; ++i) {
        const uint64_t key = rng() % 500;
        for (uint32_t r = 0; r < a.depth; ++r) {
            ASSERT_EQ(column(a, key, r), column(b, key, r));
        }
        // Both sketches get the keys in the same order. That matters, because which counters an
        // add raises depends on what earlier adds left behind.
        a.add(key);
        b.add(key);
    }
    EXPECT_EQ(all_counters(a), all_counters(b));
}

TEST(CountMinSketchTest, CopyIsIndependent) {
    CountMinSketch source(kError, kProbability);
    for (uint64_t k = 0; k < 300; ++k) {
        for (uint64_t i = 0; i <= k % 5; ++i) {
            source.add(k);
        }
    }
    const std::vector<uint32_t> source_counters = all_counters(source);

    CountMinSketch copy(source);
    EXPECT_EQ(copy.width(), source.width());
    EXPECT_EQ(copy.depth, source.depth);
    EXPECT_EQ(all_counters(copy), source_counters);
    for (uint32_t r = 0; r < copy.depth; ++r) {
        EXPECT_EQ(copy.coefficient(r), source.coefficient(r));
    }

    // These adds and the reduce() change the copy heavily, so a table shared with the source would
    // show at once in the source's counters.
    for (int i = 0; i < 50; ++i) {
        copy.add(4);
    }
    copy.reduce();
    EXPECT_EQ(all_counters(source), source_counters);
    // Key 4 was added 4 % 5 + 1 = 5 times.
    EXPECT_EQ(source.estimate(4), 5u);

    const std::vector<uint32_t> copy_counters = all_counters(copy);
    // The same check the other way round: a change to the source must not reach the copy.
    source.add(12345);
    EXPECT_EQ(all_counters(copy), copy_counters);
}

TEST(CountMinSketchTest, AssignmentReplacesCountersAndIsIndependent) {
    CountMinSketch source(kError, kProbability);
    CountMinSketch target(kError, kProbability);
    for (uint64_t k = 0; k < 100; ++k) {
        source.add(k);
        // The largest key added is 99 * 3 = 297, so key 999 is never added to the source.
        source.add(k * 3);
    }
    for (int i = 0; i < 40; ++i) {
        // Leaves counts in the target that the assignment has to overwrite. If it merged tables
        // instead, the estimate of 999 would stay high.
        target.add(999);
    }
    const std::vector<uint32_t> source_counters = all_counters(source);

    CountMinSketch& result = (target = source);

    EXPECT_EQ(&result, &target);
    EXPECT_EQ(all_counters(target), source_counters);
    EXPECT_EQ(target.estimate(999), source.estimate(999));

    const uint32_t estimate_of_1 = source.estimate(1);
    target.add(1);
    target.add(1);
    // The target carries on from the source's counts, and each add raises the estimate by exactly
    // one.
    EXPECT_EQ(target.estimate(1), estimate_of_1 + 2);
    EXPECT_EQ(all_counters(source), source_counters);

    const std::vector<uint32_t> target_counters = all_counters(target);
    source.reduce();
    EXPECT_EQ(all_counters(target), target_counters);
}

// ---------------------------------------------------------------------------
// Growing sketches

using Narrow = CountMinSketch::NarrowCounter;
// The tests take the limit from the counter type, so they follow if that type changes.
constexpr uint32_t kNarrowMax = std::numeric_limits<Narrow>::max();

// Keys drawn with a skew (the product of two uniform draws favours low
// indices), as a cache's accesses are.
std::vector<uint64_t> skewed_stream(uint64_t distinct, uint64_t length, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> keys(distinct);
    for (uint64_t& k : keys) {
        k = rng();
    }
    std::vector<uint64_t> stream(length);
    for (uint64_t& key : stream) {
        // Both factors are below distinct, so the index is too. The order in which the two draws
        // are evaluated is unspecified in C++, but the product is the same either way.
        key = keys[(rng() % distinct) * (rng() % distinct) / distinct];
    }
    return stream;
}

// Grown to any width, a growing sketch hashes every key to the columns of a
// fixed sketch of that width and depth.
TEST(GrowingSketchTest, ColumnsAreThoseOfAFixedSketchOfTheWidth) {
    CountMinSketch s = CountMinSketch::growing(64, 1152, 7);
    EXPECT_TRUE(s.is_growing());
    EXPECT_EQ(s.max_width(), 1152u);
    // The current footprint follows the current width, while the maximum is known from the start,
    // before anything has grown.
    EXPECT_EQ(s.footprint(), 64u * 7 * sizeof(Narrow));
    EXPECT_EQ(s.max_footprint(), 1152u * 7 * sizeof(Narrow));
    std::mt19937_64 rng(17);
    // Each width is a multiple of the one before and divides 1152: the steps are times 2, 3 and 3.
    // Growth to a width that breaks either rule aborts.
    for (uint32_t width : {64u, 128u, 384u, 1152u}) {
        // The first width is the one the sketch already has, and growing to the same width is a
        // violated precondition.
        if (width > s.width()) {
            s.grow_to(width);
        }
        ASSERT_EQ(s.width(), width);
        const CountMinSketch fixed(width, uint32_t{7});
        EXPECT_FALSE(fixed.is_growing());
        uint16_t columns[7];
        uint16_t fixed_columns[7];
        for (int i = 0; i < 200; ++i) {
            const uint64_t key = i == 0 ? 0 : rng();
            s.columns_of(key, columns);
            fixed.columns_of(key, fixed_columns);
            const uint32_t before = s.estimate(key);
            s.add(key);
            for (uint32_t r = 0; r < 7; ++r) {
                ASSERT_EQ(s.coefficient(r), fixed.coefficient(r));
                ASSERT_EQ(columns[r], fixed_columns[r]) << "width " << width;
                ASSERT_EQ(columns[r], s.hash(key, r) % width) << "width " << width;
                // The estimate is now before + 1 and is the minimum over the rows, so no counter
                // of the key can be lower.
                ASSERT_GE(s.counter(r, columns[r]), before + 1) << "width " << width;
            }
            ASSERT_EQ(s.estimate_at(columns), s.estimate(key)) << "width " << width;
        }
    }
}

// Growth copies each counter into every column its keys can now map to:
// no estimate changes, whatever the key, and each new column holds the
// counter of the old column whose keys it takes.
TEST(GrowingSketchTest, GrowthChangesNoEstimate) {
    struct Growth {
        uint32_t from;
        uint32_t to;
        uint32_t widest;
    };
    // Covers doubling, larger steps in one go, widths that are not powers of two, and a growth
    // that stops short of the widest.
    for (const Growth g : {Growth{64, 128, 1024}, Growth{64, 512, 1024}, Growth{256, 1024, 1024},
                           Growth{64, 320, 320}, Growth{76, 1216, 1216}, Growth{128, 384, 1152}}) {
        SCOPED_TRACE(std::to_string(g.from) + " -> " + std::to_string(g.to));
        CountMinSketch s = CountMinSketch::growing(g.from, g.widest, 7);
        // Three distinct keys for each starting column and twenty adds for each make collisions
        // common, so old counters already hold mixed counts when they are copied.
        const std::vector<uint64_t> stream = skewed_stream(3 * g.from, 20 * g.from, g.from);
        for (uint64_t key : stream) {
            s.add(key);
        }
        const std::vector<uint32_t> before = all_counters(s);
        // The stream's keys, then keys never added.
        std::vector<uint64_t> keys = stream;
        for (uint64_t key = 0; key < 2000; ++key) {
            keys.push_back(key);
        }
        std::vector<uint32_t> estimates;
        for (uint64_t key : keys) {
            estimates.push_back(s.estimate(key));
        }
        // Reserving first lets the test see that the preparation leaves width and counters alone.
        // Elsewhere grow_to() is called without it.
        s.reserve_growth(g.to);
        EXPECT_EQ(s.width(), g.from);  // a reservation changes nothing
        EXPECT_EQ(all_counters(s), before);
        s.grow_to(g.to);
        ASSERT_EQ(s.width(), g.to);
        for (size_t i = 0; i < keys.size(); ++i) {
            // Since the old width divides the new one, a hash keeps its old column as a remainder.
            // Hash 200 is in column 8 of 64 and in column 72 of 128, and 72 % 64 = 8, so the
            // copied counter is the one read before.
            ASSERT_EQ(s.estimate(keys[i]), estimates[i]) << "key " << keys[i];
        }
        for (uint32_t r = 0; r < 7; ++r) {
            for (uint32_t c = 0; c < g.to; ++c) {
                // The snapshot still has the old row length. Growing from 64 to 512, row 2 column
                // 200 must equal before[2 * 64 + 200 % 64], which is index 136.
                ASSERT_EQ(s.counter(r, c), before[r * g.from + c % g.from]) << r << "/" << c;
            }
        }
    }
}

// Through growths at any point of a stream, every estimate stays an upper
// bound of the key's true count; and a wider sketch over-counts less.
TEST(GrowingSketchTest, EstimatesStayUpperBoundsThroughGrowth) {
    const std::vector<uint64_t> stream = skewed_stream(4000, 60000, 23);
    CountMinSketch growing = CountMinSketch::growing(64, 4096, 7);
    // Its maximum equals its width, so it can never grow. It uses the same counters as the other
    // sketch and differs from it only in width.
    CountMinSketch narrow = CountMinSketch::growing(64, 64, 7);
    std::unordered_map<uint64_t, uint32_t> exact;
    for (size_t i = 0; i < stream.size(); ++i) {
        // Doubles after every eighth of the first half of the stream.
        if (i % 3750 == 0 && i > 0 && growing.width() < growing.max_width()) {
            growing.grow_to(2 * growing.width());
        }
        growing.add(stream[i]);
        narrow.add(stream[i]);
        ++exact[stream[i]];
    }
    ASSERT_EQ(growing.width(), 4096u);
    uint64_t over_growing = 0;
    uint64_t over_narrow = 0;
    for (const auto& [key, count] : exact) {
        // Holds only while no key is added more than kNarrowMax times, because a growing sketch's
        // counters stop there. Keep that in mind when making the stream longer or more skewed.
        ASSERT_GE(growing.estimate(key), count) << "key " << key;
        ASSERT_GE(narrow.estimate(key), count) << "key " << key;
        over_growing += growing.estimate(key) - count;
        over_narrow += narrow.estimate(key) - count;
    }
    // The sketch that grew must have less than a quarter of the total excess of the one that
    // stayed at 64 columns.
    EXPECT_LT(over_growing * 4, over_narrow);
}

// Narrow counters stop at their largest value instead of wrapping, and age
// from there.
TEST(GrowingSketchTest, CountersSaturate) {
    CountMinSketch s = CountMinSketch::growing(64, 64, 7);
    const uint64_t hot = 99;
    // Ten adds more than a counter can hold. With wrapping, the estimate would end near zero.
    for (uint32_t i = 0; i < kNarrowMax + 10; ++i) {
        s.add(hot);
    }
    EXPECT_EQ(s.estimate(hot), kNarrowMax);
    uint16_t columns[7];
    s.columns_of(hot, columns);
    for (uint32_t r = 0; r < 7; ++r) {
        EXPECT_EQ(s.counter(r, columns[r]), kNarrowMax) << "row " << r;
    }
    s.reduce();
    // Ageing starts from the limit, not from the real number of adds, so the ten extra adds are
    // forgotten.
    EXPECT_EQ(s.estimate(hot), kNarrowMax >> 1);
    // Below the limit again, a counter counts normally.
    s.add(hot);
    EXPECT_EQ(s.estimate(hot), (kNarrowMax >> 1) + 1);
}

// Copies and assignments take the source's width: in place at the same
// width, into a new table at another or into a released sketch.
TEST(GrowingSketchTest, CopiesTakeTheSourceWidth) {
    CountMinSketch source = CountMinSketch::growing(64, 1024, 7);
    for (uint64_t key : skewed_stream(500, 5000, 31)) {
        source.add(key);
    }
    source.grow_to(256);
    // Added after the growth, so the source's table is no longer just repeated copies of its first
    // 64 columns.
    source.add(12345);
    const std::vector<uint32_t> counters = all_counters(source);

    const CountMinSketch copy(source);
    CountMinSketch narrower = CountMinSketch::growing(64, 1024, 7);
    narrower.reserve_growth(128);  // a reservation for a width it skips
    CountMinSketch wider = CountMinSketch::growing(64, 1024, 7);
    // The targets cover a narrower, a wider, an equal and a missing table. All share the maximum
    // width and depth, which assignment requires of growing sketches.
    wider.grow_to(1024);
    CountMinSketch same = CountMinSketch::growing(64, 1024, 7);
    same.grow_to(256);
    CountMinSketch released = CountMinSketch::growing(64, 1024, 7);
    released.release();
    narrower = source;
    wider = source;
    same = source;
    released = source;
    const std::vector<const CountMinSketch*> copies = {&copy, &narrower, &wider, &same, &released};
    for (const CountMinSketch* s : copies) {
        EXPECT_EQ(s->width(), 256u);
        EXPECT_EQ(s->max_width(), 1024u);
        EXPECT_EQ(all_counters(*s), counters);
        EXPECT_EQ(s->estimate(12345), source.estimate(12345));
    }
    // Independent, and the copies grow on.
    narrower.grow_to(512);
    // Growing to 512 changes no estimate, so this one add leaves the copy exactly one above the
    // source.
    narrower.add(12345);
    EXPECT_EQ(all_counters(source), counters);
    EXPECT_EQ(narrower.estimate(12345), source.estimate(12345) + 1);
}

using testing_support::DeathCase;

// Builds the pattern for a failed check in the sketch's source file. The path is a regular
// expression, hence the escaped dot.
std::string report(const std::string& function, const std::string& expr) {
    return testing_support::report_regex("src/primitives/count_min_sketch\\.cpp", function, expr);
}

// A released sketch holds no table until it is assigned to, which rebuilds
// it as an independent copy of the source.
TEST(CountMinSketchTest, ReleasedSketchIsRebuiltByAssignment) {
    CountMinSketch source(0.01, 0.99);
    for (uint64_t key = 0; key < 50; ++key) {
        for (uint64_t i = 0; i <= key % 5; ++i) {
            source.add(key);
        }
    }
    CountMinSketch target(0.01, 0.99);
    EXPECT_FALSE(target.released());
    target.release();
    target.release();  // releasing twice is harmless
    EXPECT_TRUE(target.released());
    // The footprint depends on the sketch's dimensions, so it still reports the full table while
    // none is held.
    EXPECT_EQ(target.footprint(), source.footprint());

    target = source;
    EXPECT_FALSE(target.released());
    for (uint32_t r = 0; r < source.depth; ++r) {
        EXPECT_EQ(target.coefficient(r), source.coefficient(r));
        for (uint32_t c = 0; c < source.width(); ++c) {
            ASSERT_EQ(target.counter(r, c), source.counter(r, c)) << r << "/" << c;
        }
    }
    target.add(7);
    // Key 7 was already added 7 % 5 + 1 = 3 times through the source, and the rebuilt table goes
    // on counting from there.
    EXPECT_EQ(target.estimate(7), source.estimate(7) + 1);
}

TEST(CountMinSketchDeathTest, ViolatedPreconditionsAbortWithTheirExpression) {
    // These strings are matched against the abort message, so rewording a check in the sketch
    // means changing the text here as well.
    const std::string kSameSize = "this->width == other.width && this->depth == other.depth";
    // Each case has a label, the action that must abort, and the function and expression to be
    // reported. The ends of both ranges are excluded, and NaN is refused because every comparison
    // with it is false.
    const std::vector<DeathCase> cases = {
        {"error 0", [] { CountMinSketch s(0.0, 0.5); }, "checked_width", "error > 0 && error < 1"},
        {"error 1", [] { CountMinSketch s(1.0, 0.5); }, "checked_width", "error > 0 && error < 1"},
        {"error negative", [] { CountMinSketch s(-0.25, 0.5); }, "checked_width",
         "error > 0 && error < 1"},
        {"error NaN", [] { CountMinSketch s(std::nan(""), 0.5); }, "checked_width",
         "error > 0 && error < 1"},
        {"probability 0", [] { CountMinSketch s(0.5, 0.0); }, "checked_depth",
         "probability > 0 && probability < 1"},
        {"probability 1", [] { CountMinSketch s(0.5, 1.0); }, "checked_depth",
         "probability > 0 && probability < 1"},
        {"zero width", [] { CountMinSketch s(uint32_t{0}, uint32_t{3}); }, "CountMinSketch",
         "m_width >= 1 && depth >= 1"},
        {"zero depth", [] { CountMinSketch s(uint32_t{3}, uint32_t{0}); }, "CountMinSketch",
         "m_width >= 1 && depth >= 1"},
        {"self assignment",
         [] {
             CountMinSketch s(kError, kProbability);
             // Going through a reference keeps compilers from warning about a plain self
             // assignment, and the address is still the same.
             CountMinSketch& alias = s;
             s = alias;
         },
         "operator=", "this != &other"},
        {"self copy-construction",
         [] {
             // Zeroed storage, so the sizes read before the check are defined.
             alignas(CountMinSketch) unsigned char storage[sizeof(CountMinSketch)] = {};
             // The constructor then runs in the very storage its argument refers to, so this
             // equals &other.
             CountMinSketch* self = std::launder(reinterpret_cast<CountMinSketch*>(storage));
             ::new (static_cast<void*>(storage)) CountMinSketch(*self);
         },
         "CountMinSketch::CountMinSketch", "this != &other"},
        {"assignment across widths",
         [] {
             CountMinSketch big(kError, kProbability);
             // Width 4 against 200, with the same depth of 7, so only the width differs.
             CountMinSketch small(0.5, kProbability);
             big = small;
         },
         "operator=", kSameSize},
        {"assignment across depths",
         [] {
             CountMinSketch one(0.5, 0.5);
             // Both sketches are 4 wide, with depths 1 and 2, so only the depth differs.
             CountMinSketch two(0.5, 0.75);
             one = two;
         },
         "operator=", kSameSize},
        {"depth past the column buffer",
         [] { CountMinSketch s(uint32_t{3}, CountMinSketch::MAX_DEPTH + 1); }, "init_table",
         "depth <= MAX_DEPTH"},
        {"hash row past depth",
         [] {
             CountMinSketch s(0.5, 0.75);
             // The sketch has 2 rows, so row 2 is the first one out of range.
             s.hash(1, 2);
         },
         "hash", "row < depth"},
        {"coefficient row past depth",
         [] {
             CountMinSketch s(0.5, 0.75);
             s.coefficient(2);
         },
         "coefficient", "row < depth"},
        {"counter column past width",
         [] {
             CountMinSketch s(0.5, 0.75);
             // Row 1 is valid here and column 4 is the first past a width of 4, so the column
             // alone fails the check.
             s.counter(1, 4);
         },
         "counter", "row < depth && col < m_width"},
    };
    for (const DeathCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.action(), report(c.function, c.expr));
    }
}

TEST(GrowingSketchDeathTest, ViolatedPreconditionsAbortWithTheirExpression) {
    // 1024 % 96 is 64, and 64 % 128 is 64, so the first two cases fail the remainder test. For
    // width 0 the first half fails, and && then skips a division by zero.
    const std::string kWidths = "width_ >= 1 && max_width % width_ == 0";
    // Growing 64 to 256 fails because 128 % 256 is not 0, 64 to 96 because 96 % 64 is 32, and 64
    // to 128 under a maximum of 320 because 320 % 128 is 64.
    const std::string kGrowth =
        "new_width > m_width && new_width % m_width == 0 && m_max_width % new_width == 0";
    // Grows a sketch of the first two widths to the third.
    const auto growth = [](uint32_t width, uint32_t widest, uint32_t to) {
        return [=] {
            CountMinSketch s = CountMinSketch::growing(width, widest, 7);
            s.grow_to(to);
        };
    };
    const std::vector<DeathCase> cases = {
        {"width not dividing the maximum", [] { CountMinSketch::growing(96, 1024, 7); }, "growing",
         kWidths},
        {"width above the maximum", [] { CountMinSketch::growing(128, 64, 7); }, "growing",
         kWidths},
        {"zero width", [] { CountMinSketch::growing(0, 64, 7); }, "growing", kWidths},
        {"growth past the maximum", growth(64, 128, 256), "reserve_growth", kGrowth},
        {"growth to the same width", growth(64, 128, 64), "reserve_growth", kGrowth},
        {"growth to a width not a multiple", growth(64, 1024, 96), "reserve_growth", kGrowth},
        {"growth to a width not dividing the maximum", growth(64, 320, 128), "reserve_growth",
         kGrowth},
        {"growth of a fixed sketch",
         [] {
             CountMinSketch s(uint32_t{64}, uint32_t{7});
             s.grow_to(128);
         },
         "reserve_growth", "m_growing && !released()"},
        {"assignment from a fixed sketch",
         [] {
             CountMinSketch s = CountMinSketch::growing(64, 64, 7);
             // Same width and depth as the growing sketch, so nothing but the kind differs.
             const CountMinSketch fixed(uint32_t{64}, uint32_t{7});
             s = fixed;
         },
         "operator=", "m_growing == other.m_growing"},
        {"assignment across maximum widths",
         [] {
             CountMinSketch s = CountMinSketch::growing(64, 128, 7);
             // Both are 64 wide at this point; the maximum width alone makes them incompatible.
             const CountMinSketch other = CountMinSketch::growing(64, 256, 7);
             s = other;
         },
         "operator=", "depth == other.depth && m_max_width == other.m_max_width"},
        {"assignment from a released sketch",
         [] {
             CountMinSketch s = CountMinSketch::growing(64, 128, 7);
             CountMinSketch other = CountMinSketch::growing(64, 128, 7);
             // Only the source must hold a table. A released target is allowed and gets a new one.
             other.release();
             s = other;
         },
         "operator=", "!other.released()"},
    };
    for (const DeathCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The action runs in a child process, so its abort does not end the test run, and the next
        // case starts from an unchanged parent.
        EXPECT_DEATH(c.action(), report(c.function, c.expr));
    }
}

TEST(CountMinSketchDeathTest, ColumnsPastSixteenBitsAreNotKept) {
    // One column more than may be kept. With a single row, one uint16_t is all the output
    // columns_of() could need.
    CountMinSketch wide(CountMinSketch::MAX_KEPT_WIDTH + 1, uint32_t{1});
    uint16_t column = 0;
    // This check is reported from the header rather than the source file, so report() with its
    // fixed path does not fit here.
    EXPECT_DEATH(wide.columns_of(5, &column),
                 testing_support::report_regex("src/primitives/count_min_sketch\\.h", "columns_of",
                                               "m_width <= MAX_KEPT_WIDTH"));
}

}  // namespace
}  // namespace corvane
