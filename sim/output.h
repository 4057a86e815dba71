#pragma once

#include <ostream>
#include <vector>

#include "sim/runner.h"

namespace corvane::sim {

// The three outputs of a run. Without `timing` each is a function of the
// results alone (numbers in their shortest exact decimal form), so identical
// runs write identical bytes; with it, wall-clock seconds and requests per
// second are added.
//
// Per policy and size: hits, hit ratio, miss cost, miss-cost ratio (miss cost
// / cost of all requests), and the share of the gap from LRU to the optimum
// that the policy closes, for hits against Belady's MIN and for miss cost
// against the offline bound (empty when LRU, the optimum or the gap is
// missing). Corvane adds its adaptations and allocation timeline (JSON only).
void write_table(std::ostream& out, const std::vector<WorkloadResult>& results, bool timing);
void write_csv(std::ostream& out, const std::vector<WorkloadResult>& results, bool timing);
// wall_seconds, the whole run's elapsed time, is written only with timing;
// engine, the options Corvane ran with, always.
void write_json(std::ostream& out, const std::vector<WorkloadResult>& results, bool timing,
                double wall_seconds = 0.0, const EngineOptions& engine = {});
// Requests per second per policy over all runs.
void write_throughput(std::ostream& out, const std::vector<WorkloadResult>& results);

// Derived numbers shared by the writers.
struct PolicyMetrics {
    double hit_ratio = 0.0;
    std::optional<double> miss_cost_ratio;
    std::optional<double> hit_gap_closed;
    std::optional<double> cost_gap_closed;
};
PolicyMetrics metrics_of(const WorkloadResult& run, const SizeResult& size,
                         const PolicyResult& policy);

}  // namespace corvane::sim
