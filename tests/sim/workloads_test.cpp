// Synthetic workload generators and their descriptions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/workloads.h"

namespace corvane::sim {
namespace {

// Tallies requests per key. The checked access at() throws for a key outside the space, so a
// generator that strays out of range fails the test instead of writing past the vector.
std::vector<uint64_t> counts(const std::vector<uint64_t>& keys, uint64_t space) {
    std::vector<uint64_t> c(space, 0);
    for (const uint64_t k : keys) {
        ++c.at(k);
    }
    return c;
}

TEST(Workloads, SameSeedSameTraceOtherSeedAnother) {
    // The inequality needs every description to draw on its seed. The loop entry gives no noise
    // value, and a loop without noise would repeat the same cycle for any seed, so it rests on the
    // default noise being above 0.
    for (const char* desc :
         {"zipf:s=0.8,keys=1000", "loop:keys=1000", "scan:keys=300,period=50,length=20",
          "shift:hot=100,phase=500,window=50"}) {
        const Trace a = make_workload(desc, 5000, 1);
        const Trace b = make_workload(desc, 5000, 1);
        const Trace c = make_workload(desc, 5000, 2);
        EXPECT_EQ(a.keys.size(), 5000u) << desc;
        EXPECT_EQ(a.keys, b.keys) << desc;
        EXPECT_NE(a.keys, c.keys) << desc;
    }
}

TEST(Workloads, ZipfRanksFollowTheExponent) {
    // The key is its own rank, with key 0 the most popular. With 100 keys and s = 1, about 38,560
    // of the 200,000 requests go to key 0.
    const Trace t = zipf_workload(1.0, 100, 200'000, 3);
    const std::vector<uint64_t> c = counts(t.keys, 100);
    // P(r) ~ 1 / (r + 1): rank 0 twice as often as rank 1, ten times rank 9.
    EXPECT_NEAR(static_cast<double>(c[0]) / static_cast<double>(c[1]), 2.0, 0.1);
    // Key 9 gets only about 3,860 requests, so its ratio varies more and has the wider tolerance.
    EXPECT_NEAR(static_cast<double>(c[0]) / static_cast<double>(c[9]), 10.0, 0.8);
    // s = 0 is uniform.
    const std::vector<uint64_t> u = counts(zipf_workload(0.0, 10, 100'000, 3).keys, 10);
    // 100,000 requests over 10 keys give 10,000 each.
    for (const uint64_t n : u) {
        EXPECT_NEAR(static_cast<double>(n), 10'000.0, 500.0);
    }
}

TEST(Workloads, LoopCyclesItsKeysBetweenNoise) {
    // 10% of 100 keys gives a loop over 0 to 9, and noise falls on keys 10 to 99. The two ranges
    // do not overlap, so the key alone tells them apart.
    const Trace t = loop_workload(100, 0.1, 0.2, 10'000, 5);
    std::vector<uint64_t> loop;
    uint64_t noise = 0;
    for (const uint64_t k : t.keys) {
        ASSERT_LT(k, 100u);
        if (k < 10) {
            loop.push_back(k);
        } else {
            ++noise;
        }
    }
    // The loop's position moves on loop requests alone: a noise request delays the next loop key
    // but does not skip it.
    for (size_t i = 0; i < loop.size(); ++i) {
        ASSERT_EQ(loop[i], i % 10);
    }
    EXPECT_NEAR(static_cast<double>(noise) / 10'000.0, 0.2, 0.02);
}

TEST(Workloads, ScansComeEveryPeriodAndResumeWhereTheyStopped) {
    // keys 30: a core of 10 (0..9) and cold keys 10..29; scans of 8 after
    // every 5 core requests.
    const Trace t = scan_workload(1.0, 30, 5, 8, 39, 1);
    // 39 requests are three full rounds of 5 core and 8 scan requests, so the scans start at
    // positions 5, 18 and 31.
    ASSERT_EQ(t.keys.size(), 39u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_LT(t.keys[i], 10u);
    }
    const std::vector<uint64_t> first_scan(t.keys.begin() + 5, t.keys.begin() + 13);
    EXPECT_EQ(first_scan, (std::vector<uint64_t>{10, 11, 12, 13, 14, 15, 16, 17}));
    const std::vector<uint64_t> second_scan(t.keys.begin() + 18, t.keys.begin() + 26);
    EXPECT_EQ(second_scan, (std::vector<uint64_t>{18, 19, 20, 21, 22, 23, 24, 25}));
    // There are 20 cold keys. Two scans use 16, and the third takes the last 4 before starting
    // again at 10, not at the core keys.
    const std::vector<uint64_t> third_scan(t.keys.begin() + 31, t.keys.begin() + 39);
    EXPECT_EQ(third_scan, (std::vector<uint64_t>{26, 27, 28, 29, 10, 11, 12, 13}));  // wraps
}

TEST(Workloads, ShiftAlternatesHotSetAndFreshKeys) {
    const uint64_t hot = 50, phase = 1000, window = 20;
    const Trace t = shift_workload(0.9, hot, phase, 0.1, window, 4 * phase, 9);
    // Starting just below the first fresh key makes key 50 the only one that can open the first
    // recency phase. The value carries over the hot phases, so the numbering must go on where it
    // stopped.
    uint64_t newest = hot - 1;
    for (size_t i = 0; i < t.keys.size(); ++i) {
        const uint64_t k = t.keys[i];
        // Phases 0 and 2 draw from the hot set, phases 1 and 3 from the recent keys.
        if ((i / phase) % 2 == 0) {
            ASSERT_LT(k, hot) << i;
            continue;
        }
        ASSERT_GE(k, hot) << i;
        if (k > newest) {
            ASSERT_EQ(k, newest + 1) << "fresh keys are numbered in order";
            newest = k;
        } else {
            // With newest at 100 and a window of 20, the reusable keys are 81 to 100.
            ASSERT_GT(k + window, newest) << "a reuse reaches back at most `window` fresh keys";
        }
    }
    // About 10% of the 2000 recency requests were fresh.
    EXPECT_NEAR(static_cast<double>(newest + 1 - hot), 200.0, 40.0);
}

TEST(Workloads, DescriptionsNameTheTraceAndRejectMistakes) {
    // The exponent is part of the name even when it is the default, and 1.0 keeps its decimal.
    // Other parameters are appended when the description gives them.
    EXPECT_EQ(make_workload("zipf", 10, 1).name, "zipf-0.8");
    EXPECT_EQ(make_workload("zipf:s=1.2", 10, 1).name, "zipf-1.2");
    EXPECT_EQ(make_workload("zipf:s=1.0", 10, 1).name, "zipf-1.0");
    EXPECT_EQ(make_workload("zipf:s=0.6,keys=500", 10, 1).name, "zipf-0.6-keys=500");
    EXPECT_EQ(make_workload("loop", 10, 1).name, "loop");
    // A request count in the description takes precedence over the argument, here 20 over 10.
    EXPECT_EQ(make_workload("shift:requests=20", 10, 1).keys.size(), 20u);
    // The cases cover an empty or unknown name, a parameter without a value, an unknown parameter,
    // text that is no number, and values that are out of range or not whole.
    const char* bad[] = {"",
                         "zap",
                         "zipf:s",
                         "zipf:t=1",
                         "zipf:s=abc",
                         "zipf:s=-1",
                         "zipf:keys=0",
                         "zipf:keys=2.5",
                         "loop:noise=1.5",
                         "scan:keys=2",
                         "shift:window=0",
                         "zipf:requests=0"};
    for (const char* desc : bad) {
        EXPECT_THROW(make_workload(desc, 10, 1), std::invalid_argument) << desc;
    }
}

TEST(Workloads, CountsOutOfRangeNameTheirRange) {
    struct Case {
        const char* desc;
        uint64_t requests;
        uint64_t seed;
        const char* message;
    };
    // 4294967296 is 2^32, and the seed case with 4294967297 is one past it. Values passed as
    // arguments are held to the same form of message as those in the description. The lower end
    // depends on the parameter: 0 for a seed, 1 for most counts, 3 for the keys of a scan. 1e10 is
    // whole but too large.
    const Case cases[] = {
        {"zipf", 99'999'999'999, 1, "zipf: requests must be a whole number in [1, 4294967296]"},
        {"zipf", 10, 99'999'999'999, "zipf: seed must be a whole number in [0, 4294967296]"},
        {"zipf", 10, 4'294'967'297, "zipf: seed must be a whole number in [0, 4294967296]"},
        {"loop:keys=2.5", 10, 1, "loop: keys must be a whole number in [1, 4294967296]"},
        {"scan:keys=2", 10, 1, "scan: keys must be a whole number in [3, 4294967296]"},
        {"shift:window=1e10", 10, 1, "shift: window must be a whole number in [1, 4294967296]"},
    };
    for (const Case& c : cases) {
        try {
            make_workload(c.desc, c.requests, c.seed);
            ADD_FAILURE() << c.desc << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.desc << ": " << e.what();
        }
    }
    // The bound itself is accepted.
    EXPECT_EQ(make_workload("zipf:keys=10", 5, 4'294'967'296).keys.size(), 5u);
}

}  // namespace
}  // namespace corvane::sim
