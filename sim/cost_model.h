#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/trace.h"

namespace corvane::sim {

// Where each request's miss cost comes from when replaying a trace.
//
// TRACE: the costs the trace records. UNIT: 1 for every request, so miss cost
// counts misses. PARETO: a heavy-tailed cost fixed per key, Pareto with
// alpha 1.2 and minimum 1 drawn from XXH3 of the key, capped at 1000 (mean
// about 4.7, the top 1% of keys above 46). ANTI: anti-correlated with
// popularity, 100^(r / (d - 1)) for the key of frequency rank r among d keys
// (the most requested costs 1, the least 100; equal counts rank by first
// appearance). CLASSES: 1, 10 or 100, a third of the keys each, by XXH3 of
// the key. The hashes use their own seeds, independent of the engine's
// sampling hash.
enum class CostModel { TRACE, UNIT, PARETO, ANTI, CLASSES };

inline constexpr double PARETO_ALPHA = 1.2;
inline constexpr double PARETO_CAP = 1000.0;
inline constexpr double ANTI_MAX = 100.0;

// Throws std::invalid_argument for an unknown name.
CostModel parse_cost_model(std::string_view name);
std::string_view cost_model_name(CostModel model);

// The Pareto cost of a key (the PARETO model without a trace).
double pareto_cost(uint64_t key);
// The CLASSES cost of a key.
double class_cost(uint64_t key);

// One cost per request of trace.keys. Throws std::invalid_argument for TRACE
// when the trace records no costs.
std::vector<double> assign_costs(const Trace& trace, CostModel model);

}  // namespace corvane::sim
