#include "sim/policies/corvane_policy.h"

#include "primitives/contract.h"

namespace corvane::sim {

CorvanePolicy::CorvanePolicy(uint64_t capacity, uint64_t sample_every, const EngineOptions& engine,
                             double cost_scale)
    : m_cache(capacity, m_clock, CorvaneCache::GhostSketches::shared, engine),
      m_main(&m_cache.main_cache()),
      m_sample_every(sample_every),
      m_cost_scale(cost_scale) {
    sample();
}

void CorvanePolicy::sample() {
    m_timeline.push_back({m_requests, m_main->quanta_alloc()});
}

bool CorvanePolicy::access(uint64_t key, double cost) {
    m_clock.advance();
    ++m_requests;
    // The package answers a miss from its own index, without the engine: a
    // miss is one operation (the write), which the stamps of
    // count_operations and so the door's age count.
    const bool hit = m_cache.contains(key) && m_cache.read(key).has_value();
    if (!hit) {
        m_cache.write(key, cost * m_cost_scale, 1);
        while (m_cache.popitem()) {
        }
    }
    if (m_sample_every != 0 && m_requests % m_sample_every == 0) {
        sample();
    }
    return hit;
}

void CorvanePolicy::finish() {
    if (m_timeline.back().request != m_requests) {
        sample();
    }
}

void CorvanePolicy::check_invariants() const {
    CORVANE_ASSERT(m_cache.size() <= m_cache.capacity());
    CORVANE_ASSERT(m_cache.pending_evictions() == 0);
    m_main->validate_sizes();
}

}  // namespace corvane::sim
