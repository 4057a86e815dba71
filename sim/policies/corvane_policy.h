#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "cache/time_source.h"
#include "module/corvane_cache.h"
#include "sim/policy.h"

namespace corvane::sim {

// The engine's adaptive controller driven as the package drives it for a
// cache-aside client: read a stored key; on a miss (which the package's own
// index answers, without an engine operation) write (key, cost, 1) and
// drain popitem().
//
// Simulated time: a ManualClock moves one millisecond per request, so the
// engine's last-access ranks follow request order and a run does not depend
// on the wall clock. The value is 1, so the engine's cost x value is the miss
// cost. Every sample_every requests (and after the last one, via finish())
// the main cache's quanta per block are recorded.
class CorvanePolicy final : public Policy {
public:
    struct AllocationSample {
        uint64_t request;  // requests served when sampled
        std::array<uint64_t, NUM_BLOCKS> quanta;
    };

    // capacity is rounded up as the controller does (CorvaneCache::capacity_for).
    // sample_every == 0 records only the first and final allocation.
    // Each miss is written with cost x cost_scale (PACKAGE_COST_SCALE to
    // replay what the package does).
    CorvanePolicy(uint64_t capacity, uint64_t sample_every, const EngineOptions& engine = {},
                  double cost_scale = 1.0);

    bool access(uint64_t key, double cost) override;
    uint64_t capacity() const noexcept override { return m_cache.capacity(); }
    uint64_t size() const noexcept override { return m_cache.size(); }
    void check_invariants() const override;

    // Records the final allocation unless the last request already did.
    void finish();
    uint64_t adaptations() const noexcept { return m_cache.adaptations(); }
    const std::vector<AllocationSample>& timeline() const noexcept { return m_timeline; }

private:
    void sample();

    // Declared before m_cache: the cache holds a pointer to it.
    ManualClock m_clock;
    CorvaneCache m_cache;
    // m_cache's main cache, for the const checks (the controller hands it out
    // only non-const).
    const PipelineCache* m_main;
    uint64_t m_sample_every;
    double m_cost_scale;
    uint64_t m_requests = 0;
    std::vector<AllocationSample> m_timeline;
};

}  // namespace corvane::sim
