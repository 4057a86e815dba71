#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/cost_model.h"
#include "sim/offline_cost_bound.h"
#include "sim/policies/corvane_policy.h"
#include "sim/trace.h"

namespace corvane::sim {

enum class PolicyKind {
    LRU,
    FIFO,
    LFU,
    ARC,
    WTINYLFU,
    WTINYLFU_HC,
    GDSF,
    CORVANE,
    CORVANE_REFERENCE,
    BELADY
};

// The engine's controller: with the package's policy, or the reference design.
inline bool is_corvane(PolicyKind kind) {
    return kind == PolicyKind::CORVANE || kind == PolicyKind::CORVANE_REFERENCE;
}
// The options the reference design runs with next to `engine`: the same
// ghost cap and salts, and none of the policy options.
EngineOptions reference_options(const EngineOptions& engine);
// "none", or a comma-separated list of all (EngineOptions::tuned()'s
// options), refuse-ties, lru-door, open-last-door
// (pipeline.door_opens_when_last), discount-newcomer
// (pipeline.discount_newcomer), adapt-baseline, count-operations,
// confidence=Z (adaptation_confidence), early-confidence=Z
// (early_adaptation_confidence; 0 turns it off), sketch-width=W (1, 2 or 4)
// door-age=K (door_age_per_entry; 0 turns it off), stale-age=K
// (door_stale_age_per_entry) and stale-count=N (pipeline.door_stale_count;
// either 0 turns the cap off): the policy options set in
// `engine`, the others cleared, each item applied over the ones before it.
// Throws std::invalid_argument on an unknown name or value.
void set_tuning(EngineOptions& engine, std::string_view list);
// The policy options of `engine` in set_tuning's form ("none" when none).
std::string tuning_name(const EngineOptions& engine);

std::string_view policy_name(PolicyKind kind);
// A comma-separated list of policy names (case-insensitive, a hyphen for each
// space of the display name), or "online" (all but Belady) or "all". Throws
// std::invalid_argument on an unknown name.
std::vector<PolicyKind> parse_policies(std::string_view list);

// A cache size: a share of the trace's distinct keys, or a number of entries.
struct CacheSize {
    double share = 0.0;  // used when entries == 0
    uint64_t entries = 0;

    // Entries asked for on a trace with `distinct` keys: ceil(share x
    // distinct), 1 at least.
    uint64_t requested(uint64_t distinct) const;
};
// "1%,2.5%,1000": percentages of the distinct keys or entry counts. Throws
// std::invalid_argument on a malformed or non-positive item.
std::vector<CacheSize> parse_sizes(std::string_view list);

// One trace with one cost model, ready to replay.
struct Workload {
    std::string trace_name;
    CostModel cost_model = CostModel::UNIT;
    DenseKeys keys;
    std::vector<double> costs;
    // Sum of all request costs: the miss cost of a cache that never hits.
    double total_cost = 0.0;
};

// Throws std::invalid_argument as assign_costs does, and when the costs sum
// to infinity.
Workload make_replay(const Trace& trace, CostModel model);

struct PolicyResult {
    PolicyKind kind = PolicyKind::LRU;
    uint64_t hits = 0;
    double miss_cost = 0.0;
    double seconds = 0.0;
    // Corvane only.
    uint64_t adaptations = 0;
    std::vector<CorvanePolicy::AllocationSample> timeline;
};

struct SizeResult {
    uint64_t requested = 0;
    // What every policy ran with: the controller's rounding of `requested`.
    uint64_t capacity = 0;
    std::vector<PolicyResult> policies;
    // Set when the bound was asked for and solved.
    std::optional<OfflineBound> bound;
    // Asked for but not solved: the trace is above the run's request limit
    // or the problem above the solver's work limit.
    bool bound_skipped = false;
    double bound_seconds = 0.0;
};

struct WorkloadResult {
    std::string trace_name;
    CostModel cost_model = CostModel::UNIT;
    uint64_t requests = 0;
    uint64_t distinct = 0;
    double total_cost = 0.0;
    std::vector<SizeResult> sizes;
};

struct RunOptions {
    std::vector<CacheSize> sizes;
    std::vector<PolicyKind> policies;
    bool bound = true;
    // Longer traces skip the bound (0: only the solver's own work limit
    // decides), to keep a study short.
    uint64_t bound_max_requests = 0;
    unsigned threads = 2;
    // Corvane's allocation is sampled about this many times per run.
    uint64_t allocation_samples = 100;
    // Check every policy's invariants after every request (slow; for tests).
    bool check_invariants = false;
    // The controller's options (ghost cap, salts, policy) for Corvane runs;
    // Corvane reference runs take reference_options(engine).
    EngineOptions engine = EngineOptions::tuned();
};

// Replays every workload with every policy at every size, and solves the
// offline bound per size, spreading the runs over opts.threads threads.
// The results do not depend on the number of threads.
std::vector<WorkloadResult> run_all(const std::vector<Workload>& workloads, const RunOptions& opts);

// One policy on one workload (what run_all does per job); engine applies to
// Corvane alone (Corvane reference takes reference_options(engine)).
PolicyResult run_policy(PolicyKind kind, const Workload& workload, uint64_t capacity,
                        uint64_t allocation_samples, bool check_invariants,
                        const EngineOptions& engine = {});

// The share of the gap between LRU and an optimum that a result closes:
// (value - lru) / (optimum - lru); std::nullopt when the gap is empty, or so
// small against value - lru that the share is not a finite number.
std::optional<double> gap_closed(double value, double lru, double optimum);

}  // namespace corvane::sim
