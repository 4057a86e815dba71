/*
 * Shared mechanics behind the pipeline policies: slot growth, quantum moves between blocks,
 * assignment, removal and random draws. Operations that can allocate do so before they change
 * entries, so a failed allocation leaves the block as it was. A move runs from hand_over_front in
 * the giver to accept_quanta in the receiver, and both sides report through views of their arrays.
 * Drawing and prefetching share the generator and one output kept ahead, which must be used in the
 * order drawn.
 */
#include "blocks/pipeline_block.h"

#include <algorithm>
#include <bit>
#include <typeinfo>

namespace corvane {

BasePipelineBlock::BasePipelineBlock(uint64_t cache_max_capacity, uint64_t quantum_size,
                                     uint64_t initial_quanta, std::string name, bool samples)
    : m_arr(cache_max_capacity),
      m_cache_max_capacity(cache_max_capacity),
      m_quantum_size(quantum_size),
      m_curr_max_capacity(quantum_size * initial_quanta),
      m_name(std::move(name)),
      m_samples(samples) {
    CORVANE_ASSERT(m_curr_max_capacity <= m_cache_max_capacity);
}

void BasePipelineBlock::reserve(uint64_t n) {
    if (n <= m_arr.slots()) {
        return;
    }
    // The share caps growth, unless n itself exceeds it, as when reserve_move_to prepares a
    // receiver for a quantum it has not been granted yet.
    const uint64_t limit = std::min(m_cache_max_capacity, std::max(n, m_curr_max_capacity));
    grow_slots(m_arr.growth_for(n, limit));
}

void BasePipelineBlock::reserve_arrivals(PipelineBlock& other) const {
    other.reserve(other.size() + std::min(m_quantum_size, m_arr.size()));
}

void BasePipelineBlock::reserve_move_to(PipelineBlock& other, uint64_t pending) {
    // Sized by what the blocks will hold rather than by their shares, so
    // that moves in caches that are far from full (ghosts fed a sample of
    // the keys, a new controller's) allocate little.
    const uint64_t here = std::min(m_curr_max_capacity, m_arr.size() + pending);
    const uint64_t there = std::min(other.capacity(), other.size() + pending);
    // With a quantum of 10, a giver expected to hold 17 and a receiver expected to hold 20, this
    // reserves 30 slots.
    other.reserve(std::min(m_cache_max_capacity, there + std::min(m_quantum_size, here)));
    reserve_selection(here);
}

void BasePipelineBlock::assign_from(const PipelineBlock& other) {
    const auto& source = dynamic_cast<const BasePipelineBlock&>(other);
    CORVANE_ASSERT(typeid(source) == typeid(*this));
    CORVANE_ASSERT(source.m_cache_max_capacity == m_cache_max_capacity &&
                   source.m_quantum_size == m_quantum_size);
    CORVANE_ASSERT(!source.m_arr.is_rotated());
    reserve(source.m_arr.size());
    reserve_generator_like(source);
    // Cannot fail: the two reservations above made room for the entries and the generator state.
    copy_from(source);
}

void BasePipelineBlock::copy_from(const BasePipelineBlock& other) noexcept {
    m_arr.assign_reserved(other.m_arr);
    m_curr_max_capacity = other.m_curr_max_capacity;
    m_generator.assign_reserved(other.m_generator);
    m_pending_output = other.m_pending_output;
}

PositionList BasePipelineBlock::accept_quanta(FixedSizeArray<EntryData>& arr) {
    // Raised before reserve, whose growth limit reads the share; the catch below takes it back.
    m_curr_max_capacity += m_quantum_size;
    CORVANE_ASSERT(this->m_curr_max_capacity <= this->m_cache_max_capacity);
    // A giver that is not full may hold less than a quantum; it then hands
    // over everything it has.
    const uint64_t count = std::min(m_quantum_size, arr.size());
    // The only allocation (none if the owner reserved), before anything else
    // changes.
    try {
        reserve(m_arr.size() + count);
    } catch (...) {
        m_curr_max_capacity -= m_quantum_size;
        throw;
    }
    if (count == 0) {
        return PositionList();
    }
    m_arr.rotate();
    // Read before the move, since arrivals are appended: 10 entries joining 12 are reported at
    // indices 12 to 21.
    const uint64_t old_size = m_arr.size();
    arr.partial_move_to(m_arr, count);
    return PositionList(m_arr, old_size, count);
}

PositionList BasePipelineBlock::remove_item(uint64_t idx) {
    CORVANE_ASSERT(idx < m_arr.size());
    const uint64_t last = m_arr.size() - 1;
    if (idx != last) {
        m_arr.replace(idx, m_arr[last]);
    }
    m_arr.pop_tail();
    // Removing index 1 of 5 moves entry 4 to index 1 and reports that one; removing the last index
    // reports nothing.
    return PositionList(m_arr, idx, idx != last ? 1 : 0);
}

std::optional<InsertResult> BasePipelineBlock::append_if_room(const EntryData& item) {
    if (size() >= capacity()) {
        return std::nullopt;
    }
    const uint64_t idx = m_arr.size();
    if (idx == m_arr.slots()) {
        reserve(idx + 1);
    }
    m_arr.push_tail(item);
    return InsertResult{idx, std::nullopt};
}

std::pair<PositionList, PositionList> BasePipelineBlock::hand_over_front(PipelineBlock& other) {
    // Comes before this block's share shrinks, so if the receiver throws, the giver keeps both its
    // entries and its capacity.
    const PositionList given = other.accept_quanta(m_arr);
    m_curr_max_capacity -= m_quantum_size;
    CORVANE_ASSERT(m_arr.size() <= m_curr_max_capacity);
    return {given, PositionList(m_arr, 0, m_arr.size())};
}

uint64_t BasePipelineBlock::draw_index(uint64_t n) {
    CORVANE_ASSERT(n >= 1 && n - 1 <= 0xFFFFFFFFull);
    if (n == 1) {
        return 0;
    }
    m_generator.materialize();
    SampleGenerator& generator = *m_generator;
    // For n = 1000 the mask is 1023, and outputs masked to 1000 or more are drawn again; taking a
    // remainder instead would favour low indices.
    const uint64_t mask = (uint64_t{1} << std::bit_width(n - 1)) - 1;
    uint64_t x = 0;
    do {
        uint32_t output;
        if (m_pending_output) {
            output = *m_pending_output;
            m_pending_output.reset();
        } else {
            output = static_cast<uint32_t>(generator());
        }
        x = output & mask;
    } while (x >= n);
    return x;
}

void BasePipelineBlock::prefetch_sample_window() noexcept {
    const uint64_t n = m_arr.size();
    if (n < 2 || n != m_curr_max_capacity || !m_generator.materialized()) {
        return;  // not full, a draw that uses no output, or none reserved
    }
    // An output already waiting is kept, so repeated prefetches do not skip any of the sequence.
    if (!m_pending_output) {
        m_pending_output = static_cast<uint32_t>((*m_generator)());
    }
    const uint64_t start = *m_pending_output & ((uint64_t{1} << std::bit_width(n - 1)) - 1);
    if (start >= n) {
        // The output stays pending, and draw_index will take it, reject it in the same way and go
        // on to the next.
        return;  // rejected: the search starts at a later output
    }
    // The same positions as sampled_replace, wrapping alike.
    auto it = m_arr.partial_iterator(start);
    for (uint64_t i = 0; i < SAMPLE_SIZE; ++i, ++it) {
        __builtin_prefetch(&*it);
    }
}

}  // namespace corvane
