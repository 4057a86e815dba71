#include "sim/offline_cost_bound.h"

#include <gtest/gtest.h>
#include <lemon/network_simplex.h>
#include <lemon/static_graph.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tests/cpp/death_test_support.h"

namespace corvane::sim {
namespace {

using testing_support::assertion_regex;

// "abca" -> keys 0, 1, 2, 0.
std::vector<uint64_t> keys_of(const std::string& letters) {
    std::vector<uint64_t> keys;
    for (const char c : letters) {
        keys.push_back(static_cast<uint64_t>(c - 'a'));
    }
    return keys;
}

OfflineBound solve(const std::vector<uint64_t>& keys, const std::vector<double>& costs,
                   std::size_t capacity) {
    const std::optional<OfflineBound> bound = optimal_miss_cost(keys, costs, capacity);
    EXPECT_TRUE(bound.has_value()) << "skipped a trace of " << keys.size() << " requests";
    return bound.value_or(OfflineBound{0, -1.0});
}

// Index of the next request of the same key, keys.size() after the last.
std::vector<std::size_t> next_requests(const std::vector<uint64_t>& keys) {
    std::vector<std::size_t> next(keys.size(), keys.size());
    std::unordered_map<uint64_t, std::size_t> later;
    for (std::size_t t = keys.size(); t-- > 0;) {
        if (const auto it = later.find(keys[t]); it != later.end()) {
            next[t] = it->second;
        }
        later[keys[t]] = t;
    }
    return next;
}

// The optimum by exhaustive search over cache contents, for keys below 4.
// After each request the cache may hold any subset of its previous contents
// plus the requested key, within capacity: this admits bypass, any eviction
// and dropping keys for no reason.
struct ExhaustiveOptimum {
    double miss_cost;
    // The fewest and the most hits among the schedules of least cost.
    uint64_t min_hits;
    uint64_t max_hits;
};

ExhaustiveOptimum exhaustive_optimum(const std::vector<uint64_t>& keys,
                                     const std::vector<double>& costs, std::size_t capacity) {
    constexpr unsigned STATES = 16;
    constexpr double UNREACHED = std::numeric_limits<double>::infinity();
    std::vector<ExhaustiveOptimum> best(STATES, {UNREACHED, 0, 0});
    best[0] = {0.0, 0, 0};
    for (std::size_t t = 0; t < keys.size(); ++t) {
        const unsigned requested = 1U << keys[t];
        std::vector<ExhaustiveOptimum> next(STATES, {UNREACHED, 0, 0});
        for (unsigned cached = 0; cached < STATES; ++cached) {
            if (best[cached].miss_cost == UNREACHED) {
                continue;
            }
            const bool hit = (cached & requested) != 0;
            const ExhaustiveOptimum here{best[cached].miss_cost + (hit ? 0.0 : costs[t]),
                                         best[cached].min_hits + (hit ? 1 : 0),
                                         best[cached].max_hits + (hit ? 1 : 0)};
            const unsigned allowed = cached | requested;
            for (unsigned kept = allowed;; kept = (kept - 1) & allowed) {
                if (static_cast<std::size_t>(std::popcount(kept)) <= capacity) {
                    ExhaustiveOptimum& cell = next[kept];
                    if (here.miss_cost < cell.miss_cost) {
                        cell = here;
                    } else if (here.miss_cost == cell.miss_cost) {
                        cell.min_hits = std::min(cell.min_hits, here.min_hits);
                        cell.max_hits = std::max(cell.max_hits, here.max_hits);
                    }
                }
                if (kept == 0) {
                    break;
                }
            }
        }
        best = std::move(next);
    }
    ExhaustiveOptimum result{UNREACHED, 0, 0};
    for (const ExhaustiveOptimum& cell : best) {
        if (cell.miss_cost < result.miss_cost) {
            result = cell;
        } else if (cell.miss_cost == result.miss_cost) {
            result.min_hits = std::min(result.min_hits, cell.min_hits);
            result.max_hits = std::max(result.max_hits, cell.max_hits);
        }
    }
    return result;
}

// Hits of the furthest-next-use rule with bypass: on a miss with the cache
// full, the key among the cached ones and the requested one whose next
// request is furthest away stays out. Optimal when every miss costs the same.
uint64_t furthest_next_use_hits(const std::vector<uint64_t>& keys, std::size_t capacity) {
    const std::vector<std::size_t> next = next_requests(keys);
    std::unordered_map<uint64_t, std::size_t> cached;  // key -> its next request
    uint64_t hits = 0;
    for (std::size_t t = 0; t < keys.size(); ++t) {
        if (const auto it = cached.find(keys[t]); it != cached.end()) {
            ++hits;
            it->second = next[t];
            continue;
        }
        if (capacity == 0) {
            continue;
        }
        if (cached.size() < capacity) {
            cached.emplace(keys[t], next[t]);
            continue;
        }
        auto furthest = cached.begin();
        for (auto it = cached.begin(); it != cached.end(); ++it) {
            if (it->second > furthest->second) {
                furthest = it;
            }
        }
        if (furthest->second > next[t]) {
            cached.erase(furthest);
            cached.emplace(keys[t], next[t]);
        }
    }
    return hits;
}

// The optimum from a general network simplex on the network with every
// moment on the path: no moment left out, no keep taken outright.
// requires: integer costs, so that the comparison is exact.
double network_simplex_miss_cost(const std::vector<uint64_t>& keys,
                                 const std::vector<double>& costs, std::size_t capacity) {
    using Graph = lemon::StaticDigraph;
    using Solver = lemon::NetworkSimplex<Graph, int64_t, int64_t>;
    const std::vector<std::size_t> next = next_requests(keys);
    const int n = static_cast<int>(keys.size());
    std::vector<std::pair<int, int>> arcs;
    std::vector<std::pair<int64_t, int64_t>> capacity_and_cost;
    double total = 0.0;
    for (int t = 0; t < n; ++t) {
        const auto request = static_cast<std::size_t>(t);
        total += costs[request];
        if (t + 1 < n) {
            arcs.emplace_back(t, t + 1);
            capacity_and_cost.emplace_back(static_cast<int64_t>(capacity), 0);
        }
        if (next[request] < keys.size()) {
            arcs.emplace_back(t, static_cast<int>(next[request]));
            capacity_and_cost.emplace_back(1, -static_cast<int64_t>(costs[next[request]]));
        }
    }
    Graph graph;
    graph.build(n, arcs.begin(), arcs.end());
    Graph::ArcMap<int64_t> upper(graph);
    Graph::ArcMap<int64_t> cost(graph);
    for (std::size_t a = 0; a < arcs.size(); ++a) {
        upper[graph.arc(static_cast<int>(a))] = capacity_and_cost[a].first;
        cost[graph.arc(static_cast<int>(a))] = capacity_and_cost[a].second;
    }
    Solver solver(graph);
    solver.upperMap(upper).costMap(cost).stSupply(graph.node(0), graph.node(n - 1),
                                                  static_cast<int64_t>(capacity));
    EXPECT_EQ(solver.run(), Solver::OPTIMAL);
    return total + static_cast<double>(solver.totalCost());
}

// A trace over `key_count` keys, low keys more frequent.
std::vector<uint64_t> random_keys(std::mt19937_64& rng, std::size_t length, uint64_t key_count) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<uint64_t> keys(length);
    for (uint64_t& key : keys) {
        const double u = unit(rng);
        key = static_cast<uint64_t>(static_cast<double>(key_count) * u * u);
    }
    return keys;
}

struct HandCase {
    const char* name;
    std::string trace;
    std::vector<double> costs;
    std::size_t capacity;
    double miss_cost;
    uint64_t hits;
};

constexpr double TWO_50 = 1125899906842624.0;  // 2^50
// A quarter of the largest double: four of them still sum to a finite total.
constexpr double QUARTER_MAX = std::numeric_limits<double>::max() / 4;

class HandComputed : public ::testing::TestWithParam<HandCase> {};

TEST_P(HandComputed, MatchesWorkedOptimum) {
    const HandCase& c = GetParam();
    const OfflineBound bound = solve(keys_of(c.trace), c.costs, c.capacity);
    EXPECT_EQ(bound.miss_cost, c.miss_cost);
    EXPECT_EQ(bound.hits, c.hits);
}

INSTANTIATE_TEST_SUITE_P(
    OfflineBound, HandComputed,
    ::testing::Values(
        HandCase{"EmptyTrace", "", {}, 2, 0.0, 0},
        HandCase{"NoCapacityMissesAll", "aa", {1, 2}, 0, 3.0, 0},
        HandCase{"CapacityBeyondKeysMissesOnlyFirstRequests", "abab", {1, 2, 3, 4}, 5, 3.0, 2},
        // Keeps (0,1) and (1,2) of one key meet at request 1 and share a slot.
        HandCase{"RepeatedKeyStaysInOneSlot", "aaa", {1, 1, 1}, 1, 1.0, 2},
        // (0,1) and (2,3) hold the slot over moments 0 and 2 only.
        HandCase{"BackToBackKeysShareOneSlot", "aabb", {1, 1, 1, 1}, 1, 2.0, 2},
        // b is served without being stored, so a stays for its second request.
        HandCase{"BypassKeepsTheReusedKey", "aba", {1, 1, 1}, 1, 2.0, 1},
        // a over moments 0-1 and b over 1-2 overlap at moment 1: one of them.
        HandCase{"CrossingKeepsCompeteForOneSlot", "abab", {0.5, 0.25, 0.75, 0.125}, 1, 0.875, 1},
        HandCase{"FurthestNextUseStaysOutOfTwoSlots", "abcabc", {1, 1, 1, 1, 1, 1}, 2, 4.0, 2},
        HandCase{"EverythingFitsInThreeSlots", "abcabc", {1, 1, 1, 1, 1, 1}, 3, 3.0, 3},
        // Nearest next use keeps b (cost 12); keeping the expensive a costs 3.
        HandCase{"CostOutweighsNearerReuseInOneSlot", "abba", {1, 1, 1, 10}, 1, 3.0, 1},
        // Furthest next use evicts a at c (cost 13); the optimum gives up b or c.
        HandCase{
            "CostOutweighsFurthestNextUseInTwoSlots", "abccba", {1, 1, 1, 1, 1, 10}, 2, 4.0, 2},
        HandCase{"CostsOneApartAtTwoToThe50",
                 "abab",
                 {TWO_50, TWO_50, TWO_50 + 1, TWO_50},
                 1,
                 3 * TWO_50,
                 1},
        HandCase{"CostsFarApartInMagnitude", "abab", {1e300, 1e-300, 1e300, 1e-300}, 1, 1e300, 1},
        // The costs of a and c dwarf b's 1s, which vanish in the sums.
        HandCase{"TotalNearTheLargestDouble",
                 "abacbc",
                 {QUARTER_MAX, 1, QUARTER_MAX, QUARTER_MAX, 1, QUARTER_MAX},
                 1,
                 2 * QUARTER_MAX,
                 2}),
    [](const ::testing::TestParamInfo<HandCase>& row) { return std::string(row.param.name); });

// Dyadic costs sum exactly, so the costs compare exactly. Near 0 the costs
// include 0, which makes ties; near 2^40 they differ in the last few bits the
// solver's integer scaling must keep.
class DyadicCosts : public ::testing::TestWithParam<double> {};

TEST_P(DyadicCosts, MatchesExhaustiveSearch) {
    const double offset = GetParam();
    const std::vector<double> cost_values{0.0, 0.25, 0.5, 1.0, 2.0, 3.0};
    std::mt19937_64 rng(20240611);
    std::uniform_int_distribution<std::size_t> length(1, 12);
    std::uniform_int_distribution<std::size_t> cost_index(0, cost_values.size() - 1);
    for (int round = 0; round < 400; ++round) {
        const std::vector<uint64_t> keys = random_keys(rng, length(rng), 4);
        std::vector<double> costs(keys.size());
        for (double& cost : costs) {
            cost = offset + cost_values[cost_index(rng)];
        }
        for (std::size_t capacity = 1; capacity <= 3; ++capacity) {
            SCOPED_TRACE("round " + std::to_string(round) + ", capacity " +
                         std::to_string(capacity));
            const ExhaustiveOptimum expected = exhaustive_optimum(keys, costs, capacity);
            const OfflineBound bound = solve(keys, costs, capacity);
            ASSERT_EQ(bound.miss_cost, expected.miss_cost);
            ASSERT_GE(bound.hits, expected.min_hits);
            ASSERT_LE(bound.hits, expected.max_hits);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(OfflineBoundExhaustive, DyadicCosts,
                         ::testing::Values(0.0, 1099511627776.0),
                         [](const ::testing::TestParamInfo<double>& row) {
                             return row.param == 0.0 ? std::string("NearZero")
                                                     : std::string("NearTwoToThe40");
                         });

TEST(OfflineBoundExhaustive, MatchesExhaustiveSearchOnArbitraryCosts) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> any_cost(0.0, 10.0);
    for (int round = 0; round < 200; ++round) {
        const std::vector<uint64_t> keys = random_keys(rng, 12, 4);
        std::vector<double> costs(keys.size());
        for (double& cost : costs) {
            cost = any_cost(rng);
        }
        for (std::size_t capacity = 1; capacity <= 3; ++capacity) {
            SCOPED_TRACE("round " + std::to_string(round) + ", capacity " +
                         std::to_string(capacity));
            ASSERT_NEAR(solve(keys, costs, capacity).miss_cost,
                        exhaustive_optimum(keys, costs, capacity).miss_cost, 1e-12);
        }
    }
}

TEST(OfflineBoundUnitCost, HitsEqualFurthestNextUseWithBypass) {
    std::mt19937_64 rng(99);
    std::uniform_int_distribution<uint64_t> key_count(2, 40);
    for (int round = 0; round < 40; ++round) {
        const std::vector<uint64_t> keys = random_keys(rng, 400, key_count(rng));
        const std::vector<double> costs(keys.size(), 1.0);
        for (const std::size_t capacity : {1, 2, 3, 5, 8, 13}) {
            SCOPED_TRACE("round " + std::to_string(round) + ", capacity " +
                         std::to_string(capacity));
            const uint64_t expected_hits = furthest_next_use_hits(keys, capacity);
            const OfflineBound bound = solve(keys, costs, capacity);
            ASSERT_EQ(bound.hits, expected_hits);
            ASSERT_EQ(bound.miss_cost, static_cast<double>(keys.size() - expected_hits));
        }
    }
}

// Longer traces than exhaustive search reaches, against the network with
// nothing left out, solved by a general network simplex.
TEST(OfflineBoundNetworkSimplex, MatchesGeneralSolverOnLongerTraces) {
    std::mt19937_64 rng(31337);
    std::uniform_int_distribution<int> integer_cost(0, 1000);
    for (int round = 0; round < 6; ++round) {
        const std::vector<uint64_t> keys = random_keys(rng, 2000, 200);
        std::vector<double> costs(keys.size());
        for (double& cost : costs) {
            cost = integer_cost(rng);
        }
        for (const std::size_t capacity : {1, 10, 40, 120}) {
            SCOPED_TRACE("round " + std::to_string(round) + ", capacity " +
                         std::to_string(capacity));
            ASSERT_EQ(solve(keys, costs, capacity).miss_cost,
                      network_simplex_miss_cost(keys, costs, capacity));
        }
    }
}

TEST(OfflineBoundLimit, SkipsTracesBeyondTheWorkLimitOnly) {
    // k keys in turn, over and over: all k recur over every moment but those
    // of the first and last pass, so with k - 1 slots the work is
    // (k - 1) * ((passes - 2) * k + 1), just beyond the limit.
    constexpr std::size_t k = 1000;
    constexpr std::size_t passes = MAX_OFFLINE_BOUND_WORK / (k * (k - 1)) + 3;
    std::vector<uint64_t> keys;
    for (std::size_t pass = 0; pass < passes; ++pass) {
        for (uint64_t key = 0; key < k; ++key) {
            keys.push_back(key);
        }
    }
    const std::vector<double> costs(keys.size(), 1.0);
    EXPECT_FALSE(optimal_miss_cost(keys, costs, k - 1).has_value());
    // With a slot for every key no moment can be full: nothing left to solve.
    const OfflineBound bound = solve(keys, costs, k);
    EXPECT_EQ(bound.hits, keys.size() - k);
    EXPECT_EQ(bound.miss_cost, static_cast<double>(k));
}

TEST(OfflineBoundDeathTest, RefusesMalformedInput) {
    const std::vector<uint64_t> keys{1, 2};
    const std::vector<double> one_cost{1.0};
    EXPECT_DEATH(optimal_miss_cost(keys, one_cost, 1),
                 assertion_regex("keys.size() == costs.size()"));
    for (const double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(bad);
        const std::vector<double> costs{1.0, bad};
        EXPECT_DEATH(optimal_miss_cost(keys, costs, 1),
                     assertion_regex("std::isfinite(cost) && cost >= 0.0"));
    }
    // Finite costs whose sum is not: the scaling to integers needs a finite total.
    const double max = std::numeric_limits<double>::max();
    const std::vector<uint64_t> recurring{1, 2, 1, 2};
    const std::vector<double> costs{max, max, max, max};
    EXPECT_DEATH(optimal_miss_cost(recurring, costs, 1), assertion_regex("std::isfinite(total)"));
}

}  // namespace
}  // namespace corvane::sim
