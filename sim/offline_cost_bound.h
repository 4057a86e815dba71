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
    uint64_t hits;
    double miss_cost;
};

// requires: keys.size() == costs.size(); costs[i] >= 0 is the miss cost of request i.
// std::nullopt when the trace is too large for the solver (the caller reports "skipped").
std::optional<OfflineBound> optimal_miss_cost(std::span<const uint64_t> keys, std::span<const double> costs,
                                              std::size_t capacity);

}  // namespace corvane::sim
