/*
 * Puts one flag test in front of each cache operation: a dummy answers from constants or drops the
 * call, otherwise the wrapped cache does the work and its preconditions apply unchanged. The dummy
 * answers fit together, so a caller that checks contains(), should_evict() or can_adapt() first is
 * led away from reads, evictions and quantum moves. Construction and copying go straight to the
 * wrapped cache and leave the flag clear.
 */
#include "cache/pipeline_cache_proxy.h"

namespace corvane {

namespace {

// Shared by every dummy proxy; callers only read it.
EntryData& zero_entry() {
    // Built once, on first use. Callers get a mutable reference, so a write through it would show
    // up in later dummy reads.
    static EntryData entry{};
    return entry;
}

}  // namespace

PipelineCacheProxy::PipelineCacheProxy(const TimeSource& clock) : m_cache(true, clock) {}

// The factory's result initializes m_cache in place; this relies on guaranteed elision, since
// PipelineCache has no move. A quantum_size of 4 gives 16 * 4 = 64 entries.
PipelineCacheProxy::PipelineCacheProxy(uint64_t quantum_size, const TimeSource& clock,
                                       uint32_t sketch_salt, const PipelineOptions& options)
    : m_cache(PipelineCache::with_quantum_size(quantum_size, clock, sketch_salt, options)) {}

PipelineCacheProxy PipelineCacheProxy::with_quantum_size(uint64_t quantum_size,
                                                         const TimeSource& clock,
                                                         uint32_t sketch_salt,
                                                         const PipelineOptions& options) {
    return PipelineCacheProxy(quantum_size, clock, sketch_salt, options);
}

PipelineCacheProxy::PipelineCacheProxy(const PipelineCacheProxy& other)
    : m_cache(other.m_cache), m_is_dummy(false) {}

PipelineCacheProxy& PipelineCacheProxy::operator=(const PipelineCacheProxy& other) {
    // Assigned before the flag changes, so if this throws, the proxy keeps its mode.
    m_cache = other.m_cache;
    m_is_dummy = false;
    return *this;
}

EntryData& PipelineCacheProxy::get_item(uint64_t key) {
    if (m_is_dummy) {
        return zero_entry();
    }
    return m_cache.get_item(key);
}

EntryData* PipelineCacheProxy::find_item(uint64_t key) {
    return m_is_dummy ? nullptr : m_cache.find_item(key);
}

// A dropped insertion also charges no miss, so the wrapped timeframe stats stand still.
void PipelineCacheProxy::insert_item(uint64_t key, double cost, uint64_t value) {
    if (!m_is_dummy) {
        m_cache.insert_item(key, cost, value);
    }
}

bool PipelineCacheProxy::contains(uint64_t key) const {
    return !m_is_dummy && m_cache.contains(key);
}

EntryData PipelineCacheProxy::evict_item() {
    return m_is_dummy ? EntryData{} : m_cache.evict_item();
}

bool PipelineCacheProxy::should_evict() const {
    return !m_is_dummy && m_cache.should_evict();
}

void PipelineCacheProxy::move_quantum(uint64_t src_block, uint64_t dest_block) {
    if (!m_is_dummy) {
        m_cache.move_quantum(src_block, dest_block);
    }
}

std::vector<uint64_t> PipelineCacheProxy::keys() const {
    return m_is_dummy ? std::vector<uint64_t>{} : m_cache.keys();
}

std::vector<std::tuple<double, uint64_t>> PipelineCacheProxy::values() const {
    return m_is_dummy ? std::vector<std::tuple<double, uint64_t>>{} : m_cache.values();
}

uint64_t PipelineCacheProxy::capacity() const {
    return m_is_dummy ? 0 : m_cache.capacity();
}

uint64_t PipelineCacheProxy::size() const {
    return m_is_dummy ? 0 : m_cache.size();
}

// A dummy answers false although its size() is 0, so neither result implies the other in that
// mode.
bool PipelineCacheProxy::empty() const {
    return !m_is_dummy && m_cache.empty();
}

// Clearing a dummy leaves the wrapped entries in place, and they are visible again after
// make_non_dummy().
void PipelineCacheProxy::clear() {
    if (!m_is_dummy) {
        m_cache.clear();
    }
}

bool PipelineCacheProxy::can_adapt(uint64_t block_idx, bool is_dest) const {
    return !m_is_dummy && m_cache.can_adapt(block_idx, is_dest);
}

// The dummy's cost equals that of a cache with no counted requests, so it is never strictly below
// another's.
double PipelineCacheProxy::get_timeframe_aggregated_cost() const {
    return m_is_dummy ? std::numeric_limits<double>::max()
                      : m_cache.get_timeframe_aggregated_cost();
}

void PipelineCacheProxy::reset_timeframe_stats() {
    if (!m_is_dummy) {
        m_cache.reset_timeframe_stats();
    }
}

void PipelineCacheProxy::prepare_for_copy() {
    if (!m_is_dummy) {
        m_cache.prepare_for_copy();
    }
}

void PipelineCacheProxy::erase(uint64_t key) {
    if (!m_is_dummy) {
        m_cache.erase(key);
    }
}

}  // namespace corvane
