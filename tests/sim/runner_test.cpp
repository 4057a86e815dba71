// The runner: flags' lists, sizing, the gap measure, reproducibility, and
// the offline bounds against every online policy.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/offline_cost_bound.h"
#include "sim/output.h"
#include "sim/runner.h"
#include "sim/workloads.h"

namespace corvane::sim {
namespace {

// Names match without regard to case, and the result keeps the order of the list: W-TinyLFU-HC
// given before w-tinylfu stays before it.
TEST(Runner, ParsesPolicyLists) {
    EXPECT_EQ(parse_policies("lru,ARC,w-tinylfu"),
              (std::vector<PolicyKind>{PolicyKind::LRU, PolicyKind::ARC, PolicyKind::WTINYLFU}));
    EXPECT_EQ(parse_policies("W-TinyLFU-HC,w-tinylfu"),
              (std::vector<PolicyKind>{PolicyKind::WTINYLFU_HC, PolicyKind::WTINYLFU}));
    // The group names expand in place, and "all" holds one policy more than "online".
    EXPECT_EQ(parse_policies("online").size(), 9u);
    EXPECT_EQ(parse_policies("all").size(), 10u);
    // A policy named twice keeps the place of its first mention. Here BELADY moves to the front
    // and the later "all" adds the other nine, so the count stays at ten.
    EXPECT_EQ(parse_policies("belady,all").front(), PolicyKind::BELADY);  // no duplicates
    EXPECT_EQ(parse_policies("all").size(), parse_policies("belady,all").size());
    // An empty item is an error wherever it stands: the whole string, after a trailing comma, or
    // between two commas. A space does not pass for the hyphen in a name.
    for (const char* bad : {"", "lru,", "mru", "lru,,fifo", "w-tinylfu hc"}) {
        EXPECT_THROW(parse_policies(bad), std::invalid_argument) << bad;
    }
}

// A size is either a percentage, resolved by requested() against the number of distinct keys, or a
// plain count of entries.
TEST(Runner, ParsesSizesAndRoundsThemLikeTheController) {
    const std::vector<CacheSize> sizes = parse_sizes("1%,2.5%,100%,1000");
    ASSERT_EQ(sizes.size(), 4u);
    EXPECT_EQ(sizes[0].requested(1223), 13u);  // ceil(12.23)
    // 2.5% of 1000 is exactly 25, so the rounding up must not turn a tiny floating-point excess
    // into 26.
    EXPECT_EQ(sizes[1].requested(1000), 25u);
    EXPECT_EQ(sizes[2].requested(7), 7u);
    // A plain count ignores the distinct keys and may exceed them: 1000 entries for 7 keys.
    EXPECT_EQ(sizes[3].requested(7), 1000u);
    EXPECT_EQ(parse_sizes("1%")[0].requested(3), 1u);  // never 0
    // Both forms have limits at each end: a percentage must lie above 0 and not above 100, a count
    // must be at least 1, and 16777217 is refused as too large.
    for (const char* bad : {"", "0%", "101%", "0", "-5", "5x", "%", "1%,", "16777217"}) {
        EXPECT_THROW(parse_sizes(bad), std::invalid_argument) << bad;
    }

    // 5000 draws need not touch all 1000 keys, so the expectation below uses the workload's own
    // distinct count instead of 1000.
    const Workload w = make_replay(make_workload("zipf:keys=1000", 5000, 1), CostModel::UNIT);
    RunOptions opts;
    opts.sizes = parse_sizes("1%,40");
    opts.policies = {PolicyKind::LRU, PolicyKind::CORVANE};
    // The offline bound plays no part in sizing, so the run leaves it out.
    opts.bound = false;
    const std::vector<WorkloadResult> results = run_all({w}, opts);
    ASSERT_EQ(results[0].sizes.size(), 2u);
    // Integer form of 1% rounded up: with 901 distinct keys, (901 + 99) / 100 = 10.
    EXPECT_EQ(results[0].sizes[0].requested, (w.keys.distinct + 99) / 100);
    EXPECT_EQ(results[0].sizes[0].capacity % 16, 0u);
    EXPECT_EQ(results[0].sizes[1].requested, 40u);
    // The capacity is the request rounded up to a multiple of 16, so 40 becomes 48. The result
    // keeps both numbers.
    EXPECT_EQ(results[0].sizes[1].capacity, 48u);
}

// The arguments are the policy's value, LRU's and the optimum's, and the share is (value - LRU) /
// (optimum - LRU). The sign of the denominator lets one formula serve both hits and costs.
TEST(Runner, GapClosedIsTheShareFromLruToTheOptimum) {
    EXPECT_EQ(gap_closed(60.0, 50.0, 70.0), 0.5);   // hits: optimum above LRU
    EXPECT_EQ(gap_closed(80.0, 100.0, 60.0), 0.5);  // miss cost: optimum below LRU
    // Worse than LRU gives a negative share: (110 - 100) / (60 - 100) = -0.25.
    EXPECT_EQ(gap_closed(110.0, 100.0, 60.0), -0.25);
    // A policy equal to LRU gives 0 / -40, which is -0.0 in floating point. It compares equal to
    // 0.0, so the sign bit is tested directly; left in, the sign would show up in printed output.
    EXPECT_FALSE(std::signbit(*gap_closed(100.0, 100.0, 60.0)));
    // With LRU already at the optimum there is no gap to share out, and the division would be 0 /
    // 0.
    EXPECT_EQ(gap_closed(5.0, 5.0, 5.0), std::nullopt);
    // A gap too small to measure anything by: the share would be infinite.
    EXPECT_EQ(gap_closed(1e300, 5e-324, 0.0), std::nullopt);
}

// Builds a result by hand so that the writer tests below can choose extreme costs without
// replaying a trace. Fields not set here stay as default construction leaves them.
PolicyResult policy_result(PolicyKind kind, uint64_t hits, double miss_cost) {
    PolicyResult result;
    result.kind = kind;
    result.hits = hits;
    result.miss_cost = miss_cost;
    return result;
}

// The table prints costs in full however many digits they take; the columns
// after a long one still follow it.
TEST(Runner, TablePrintsLargeCostsInFull) {
    const double max = std::numeric_limits<double>::max();
    WorkloadResult run;
    run.trace_name = "large";
    run.cost_model = CostModel::TRACE;
    run.requests = 4;
    run.distinct = 2;
    run.total_cost = max;
    run.sizes.resize(1);
    run.sizes[0].requested = run.sizes[0].capacity = 16;
    // With 4 requests, the hits 2, 1 and 3 give ratios of 50, 25 and 75 percent. Against a total
    // cost of max, the cost column after the miss cost shows 0.0, 100.0 and 0.0. No bound is set,
    // so both gap columns show a dash.
    run.sizes[0].policies = {policy_result(PolicyKind::LRU, 2, 1e70),
                             policy_result(PolicyKind::GDSF, 1, max),
                             policy_result(PolicyKind::FIFO, 3, 1234.5)};
    std::ostringstream out;
    write_table(out, {run}, false);
    const std::string table = out.str();
    // The pattern runs from one newline to the next, so it fixes the whole row: spacing, digits
    // and the columns that follow the long cost.
    EXPECT_NE(table.find("\n         16  LRU          50.00 "
                         "10000000000000000725314363815292351261583744096465219555182101554790400."
                         "0     0.0        -"
                         "        -\n"),
              std::string::npos)
        << table;
    // The largest double written out: 309 digits before the point.
    const std::string max_digits =
        "179769313486231570814527423731704356798070567525844996598917476803157260780028538760"
        "589558632766878171540458953514382464234321326889464182768467546703537516986049910576"
        "551282076245490090389328944075868508455133942304583236903222948165808559332123348274"
        "797826204144723168738177180919299881250404026184124858368.0";
    EXPECT_NE(table.find("\n         16  GDSF         25.00 " + max_digits +
                         "   100.0        -        -\n"),
              std::string::npos)
        << table;
    // An ordinary cost is still padded to its column, even with far longer ones in the rows above
    // it.
    EXPECT_NE(
        table.find("\n         16  FIFO         75.00         1234.5     0.0        -        -\n"),
        std::string::npos)
        << table;
}

// A run whose numbers JSON cannot carry as they are: no total cost (every
// ratio to it is undefined), a cost gap of the smallest double, and, from a
// caller that built its results by hand, infinite costs.
TEST(Runner, JsonHasOnlyFiniteNumbersOrNull) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<WorkloadResult> results(3);
    for (WorkloadResult& run : results) {
        run.trace_name = "hand";
        run.cost_model = CostModel::TRACE;
        run.requests = 4;
        run.distinct = 2;
        run.sizes.resize(1);
        run.sizes[0].requested = run.sizes[0].capacity = 16;
    }
    // A total of zero makes the cost ratio 0 / 0. LRU also equals the bound in hits and in cost,
    // so both gaps are undefined too.
    results[0].total_cost = 0.0;
    results[0].sizes[0].policies = {policy_result(PolicyKind::LRU, 2, 0.0)};
    results[0].sizes[0].bound = OfflineBound{2, 0.0};
    results[1].total_cost = 1e300;
    // LRU is one smallest double above the bound's cost of 0, so GDSF's share would be about 1e300
    // / -5e-324, which overflows to minus infinity. Its cost ratio, 1e300 / 1e300, is still an
    // ordinary 1.
    results[1].sizes[0].policies = {policy_result(PolicyKind::LRU, 2, 5e-324),
                                    policy_result(PolicyKind::GDSF, 1, 1e300)};
    results[1].sizes[0].bound = OfflineBound{2, 0.0};
    // Infinity divided by infinity is NaN, so the ratio has to become null along with the costs
    // themselves.
    results[2].total_cost = inf;
    results[2].sizes[0].policies = {policy_result(PolicyKind::LRU, 1, inf)};
    results[2].sizes[0].bound = OfflineBound{2, inf};

    std::ostringstream out;
    write_json(out, results, false);
    const std::string json = out.str();
    // JSON has no spelling for these values. The search covers the whole text, so a field or trace
    // name containing one of the tokens would fail it as well.
    for (const char* token : {"inf", "nan", "NaN", "Infinity"}) {
        EXPECT_EQ(json.find(token), std::string::npos) << token << " in\n" << json;
    }
    EXPECT_NE(
        json.find("\"miss_cost_ratio\": null, \"hit_gap_closed\": null, \"cost_gap_closed\": null"),
        std::string::npos);
    EXPECT_NE(
        json.find("\"policy\": \"GDSF\", \"hits\": 1, \"hit_ratio\": 0.25, \"miss_cost\": 1e+300, "
                  "\"miss_cost_ratio\": 1, \"hit_gap_closed\": null, \"cost_gap_closed\": null}"),
        std::string::npos)
        << json;
    EXPECT_NE(json.find("\"total_cost\": null"), std::string::npos);
    EXPECT_NE(json.find("\"miss_cost\": null, \"miss_cost_ratio\": null"), std::string::npos);
}

// Each cost is finite, but max + 0 + max overflows, and a total of infinity would spoil the ratios
// taken against it. The refusal belongs to the TRACE model: UNIT ignores the recorded costs, so
// the same trace totals 3.0.
TEST(Runner, RefusesTraceCostsThatSumToInfinity) {
    const double max = std::numeric_limits<double>::max();
    const Trace trace{"t", {1, 2, 1}, {max, 0.0, max}};
    EXPECT_THROW(make_replay(trace, CostModel::TRACE), std::invalid_argument);
    EXPECT_EQ(make_replay(trace, CostModel::UNIT).total_cost, 3.0);
}

TEST(Runner, CountsHitsAndMissCostPerRequest) {
    // Room for 16: keys 0..15 twice, with costs i + 1 the first time and 100
    // the second: every first request misses, every second one hits.
    Workload w;
    // The workload is filled by hand, without make_replay, and its ids are already numbered 0 to
    // 15 without holes.
    w.trace_name = "hand";
    for (uint64_t round = 0; round < 2; ++round) {
        for (uint64_t k = 0; k < 16; ++k) {
            w.keys.ids.push_back(k);
            w.costs.push_back(round == 0 ? static_cast<double>(k + 1) : 100.0);
        }
    }
    w.keys.distinct = 16;
    // Nothing ever has to be evicted, so the policies have no room to differ and one expectation
    // serves them all.
    for (const PolicyKind kind : parse_policies("all")) {
        const PolicyResult r = run_policy(kind, w, 16, 0, true);
        EXPECT_EQ(r.hits, 16u) << policy_name(kind);
        // 1 + 2 + ... + 16 = 136. One miss in the second round would add 100, so the sum also
        // shows that each miss is charged the cost of its own request.
        EXPECT_EQ(r.miss_cost, 136.0) << policy_name(kind);
    }
}

// Two traces under two cost models make four workloads. The seed is fixed, so repeated calls build
// the same input.
std::vector<Workload> small_study() {
    std::vector<Workload> workloads;
    for (const char* desc : {"zipf:s=0.9,keys=2000", "shift:hot=300,phase=1000,window=100"}) {
        const Trace trace = make_workload(desc, 6000, 4);
        for (const CostModel model : {CostModel::UNIT, CostModel::PARETO}) {
            workloads.push_back(make_replay(trace, model));
        }
    }
    return workloads;
}

// Joins all three formats into one string, so a single comparison covers the table, CSV and JSON
// byte for byte.
std::string outputs_of(const std::vector<WorkloadResult>& results) {
    std::ostringstream out;
    write_table(out, results, false);
    write_csv(out, results, false);
    write_json(out, results, false);
    return out.str();
}

TEST(Runner, SameInputsGiveIdenticalOutputsOnAnyNumberOfThreads) {
    RunOptions opts;
    opts.sizes = parse_sizes("1%,5%,20%");
    opts.policies = parse_policies("all");
    opts.bound = false;
    // Samples are switched on so that the allocation timeline is part of the compared text; the
    // check near the end confirms that it is there.
    opts.allocation_samples = 10;
    opts.threads = 1;
    const std::string one_thread = outputs_of(run_all(small_study(), opts));
    opts.threads = 2;
    const std::string two_threads = outputs_of(run_all(small_study(), opts));
    // A second run with the same thread count catches differences that come from scheduling and
    // not from the number of threads.
    const std::string again = outputs_of(run_all(small_study(), opts));
    EXPECT_EQ(one_thread, two_threads);
    EXPECT_EQ(two_threads, again);
    // The outputs carry the numbers: a Corvane allocation timeline and rows.
    EXPECT_NE(two_threads.find("\"allocation\""), std::string::npos);
    // The description's colon and commas appear as hyphens in the trace name, so the name stays
    // one field in a CSV row.
    EXPECT_NE(two_threads.find("shift-hot=300-phase=1000-window=100,pareto,6000,"),
              std::string::npos);
}

// The limit is inclusive: 2000 requests are skipped at 1999 and solved at 2000. The flag
// bound_skipped tells a bound left out for size from one that is present.
TEST(Runner, SkipsTheBoundAboveTheRequestLimit) {
    const Workload w = make_replay(make_workload("zipf:keys=300", 2000, 1), CostModel::PARETO);
    RunOptions opts;
    opts.sizes = parse_sizes("5%");
    opts.policies = {PolicyKind::LRU};
    opts.bound_max_requests = 1999;
    const SizeResult skipped = run_all({w}, opts)[0].sizes[0];
    EXPECT_TRUE(skipped.bound_skipped);
    EXPECT_FALSE(skipped.bound.has_value());
    opts.bound_max_requests = 2000;
    const SizeResult solved = run_all({w}, opts)[0].sizes[0];
    EXPECT_FALSE(solved.bound_skipped);
    ASSERT_TRUE(solved.bound.has_value());
    EXPECT_LE(solved.bound->miss_cost, solved.policies[0].miss_cost);
}

// Offline bounds against every online policy on small random traces with
// random costs: the bound's miss cost is never above any policy's, Belady's
// hits never below, and with unit costs the two optima agree.
TEST(Runner, OfflineBoundsAreNeverBeaten) {
    // The standard fixes the output of mt19937_64 for a given seed, so a failing trial number can
    // be reproduced.
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 6; ++trial) {
        Workload w;
        w.trace_name = "random";
        const uint64_t key_space = 20 + rng() % 60;
        const bool unit = trial % 2 == 0;
        for (int i = 0; i < 1500; ++i) {
            const uint64_t u = rng() % key_space;
            // Squaring skews requests towards low ids, which gives the policies something to
            // learn. With a key space of 50, draws 0 to 7 all map to 0, while 40 maps to 32. The
            // result stays below key_space.
            w.keys.ids.push_back(u * u / key_space);
            // Costs are drawn per request, not per key, from 1.0 to 100.9 in steps of a tenth.
            w.costs.push_back(unit ? 1.0 : 1.0 + static_cast<double>(rng() % 1000) / 10.0);
        }
        // The squares skip some ids, so the keys are renumbered, which also supplies the distinct
        // count.
        w.keys = renumber(w.keys.ids);
        // The total is summed here because this workload does not go through make_replay.
        for (const double c : w.costs) {
            w.total_cost += c;
        }
        RunOptions opts;
        opts.sizes = parse_sizes("16,32");
        opts.policies = parse_policies("all");
        opts.allocation_samples = 0;
        const std::vector<WorkloadResult> results = run_all({w}, opts);
        for (const SizeResult& size : results[0].sizes) {
            ASSERT_TRUE(size.bound.has_value());
            // Relies on "all" listing BELADY last; the assertion below stops the test if that
            // order changes.
            const PolicyResult& belady = size.policies.back();
            ASSERT_EQ(belady.kind, PolicyKind::BELADY);
            for (const PolicyResult& p : size.policies) {
                // The two sums may add fractional costs in a different order, so the bound gets a
                // relative slack of 1e-12 for rounding.
                EXPECT_GE(p.miss_cost, size.bound->miss_cost * (1 - 1e-12))
                    << policy_name(p.kind) << " trial " << trial << " capacity " << size.capacity;
                EXPECT_LE(p.hits, belady.hits) << policy_name(p.kind) << " trial " << trial;
            }
            // At unit cost, the fewest misses and the most hits are the same goal. The sums are
            // whole numbers that a double holds exactly, so equality needs no slack: 900 hits in
            // 1500 requests cost 600.
            if (unit) {
                EXPECT_EQ(size.bound->hits, belady.hits) << "trial " << trial;
                EXPECT_EQ(size.bound->miss_cost,
                          static_cast<double>(results[0].requests - belady.hits));
            }
        }
    }
}

}  // namespace
}  // namespace corvane::sim
