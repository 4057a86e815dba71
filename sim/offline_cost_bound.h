#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace corvane::sim {

// The exact offline optimum for a trace: the least total miss cost any
// schedule with full knowledge of the future can reach, and its hit count.
//
// Model: unit-size entries, a cache of `capacity` entries, demand paging with
// bypass (a missed item may be served without being stored), and a miss cost
// per request. Keeping a key from one request of it to the next one saves that
// next request's cost; the optimum is a heaviest set of such keep-intervals
// of which at most `capacity` overlap, solved as a min-cost flow.
struct OfflineBound {
    // Hits of the optimal schedule found; when costs tie (zero costs, say),
    // other optimal schedules may hit more or less often.
    uint64_t hits;
    // The sum, in request order, of the costs of that schedule's misses.
    double miss_cost;
};

// The largest problem optimal_miss_cost solves, as capacity times the number
// of moments between requests over which more than `capacity` keys recur
// (only those can find the cache full): the solver's time grows with it, at
// 1e7 to 3e7 per CPU second on the real traces, so this stays within about
// 30 s. Those traces at 1% to 25% of their keys need at most 2.1e8.
inline constexpr std::size_t MAX_OFFLINE_BOUND_WORK = 300'000'000;

// requires: keys.size() == costs.size(); costs[i], finite and >= 0, is the miss cost of request i;
// the costs summed in request order are finite.
// std::nullopt when the trace is too large for the solver (the caller reports "skipped").
std::optional<OfflineBound> optimal_miss_cost(std::span<const uint64_t> keys,
                                              std::span<const double> costs, std::size_t capacity);

}  // namespace corvane::sim
