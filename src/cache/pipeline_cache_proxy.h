#pragma once

#include "cache/pipeline_cache.h"

namespace corvane {

// A ghost-side cache: forwards to a wrapped small PipelineCache, or, in dummy
// mode, stores nothing and answers every query with a neutral result (false,
// 0, empty lists, an all-zero entry, the largest finite double as cost), so a
// ghost whose move is impossible never wins an adaptation and costs nothing
// to keep feeding. Dummy mode never touches the wrapped cache: its contents
// reappear when the proxy leaves dummy mode.
class PipelineCacheProxy : private IPipelineCache {
public:
    // Wraps PipelineCache(true): 64 entries in quanta of 4.
    explicit PipelineCacheProxy(const TimeSource& clock = SystemClock::instance());
    // Wraps a cache of 16 * quantum_size entries (PipelineCache::with_quantum_size).
    static PipelineCacheProxy with_quantum_size(uint64_t quantum_size,
                                                const TimeSource& clock = SystemClock::instance(),
                                                uint32_t sketch_salt = 0,
                                                const PipelineOptions& options = {});

    // Copies and assignments copy the wrapped cache (whatever either dummy
    // flag says) and always yield a normal proxy.
    PipelineCacheProxy(const PipelineCacheProxy& other);
    PipelineCacheProxy& operator=(const PipelineCacheProxy& other);

    EntryData& get_item(uint64_t key) override;
    EntryData* find_item(uint64_t key) override;
    void insert_item(uint64_t key, double cost, uint64_t value) override;
    bool contains(uint64_t key) const override;
    EntryData evict_item() override;
    bool should_evict() const override;
    void move_quantum(uint64_t src_block, uint64_t dest_block) override;
    std::vector<uint64_t> keys() const override;
    std::vector<std::tuple<double, uint64_t>> values() const override;
    uint64_t capacity() const override;
    uint64_t size() const override;
    bool empty() const override;
    void clear() override;
    bool can_adapt(uint64_t block_idx, bool is_dest) const override;
    double get_timeframe_aggregated_cost() const override;
    void reset_timeframe_stats() override;
    void prepare_for_copy() override;
    void erase(uint64_t key) override;

    void make_dummy() noexcept { m_is_dummy = true; }
    void make_non_dummy() noexcept { m_is_dummy = false; }
    bool is_dummy() const noexcept { return m_is_dummy; }
    const PipelineCache& wrapped() const noexcept { return m_cache; }
    // The wrapped cache, to insert into in steps (PipelineCache::begin_insert),
    // or nullptr for a dummy, which ignores insertions.
    PipelineCache* cache_for_insert() noexcept { return m_is_dummy ? nullptr : &m_cache; }
    // PipelineCache::follow_sketch on the wrapped cache, in either mode.
    void follow_sketch(const CountMinSketch& counts) { m_cache.follow_sketch(counts); }
    // Assignment that follows counts instead of copying other's sketch
    // (PipelineCache::assign_following); yields a normal proxy.
    void assign_following(const PipelineCacheProxy& other, const CountMinSketch& counts) {
        m_cache.assign_following(other.m_cache, counts);
        m_is_dummy = false;
    }
    // The wrapped cache in either mode, for its reservations.
    PipelineCache& storage() noexcept { return m_cache; }

private:
    PipelineCacheProxy(uint64_t quantum_size, const TimeSource& clock, uint32_t sketch_salt,
                       const PipelineOptions& options);

    PipelineCache m_cache;
    bool m_is_dummy = false;
};

}  // namespace corvane
