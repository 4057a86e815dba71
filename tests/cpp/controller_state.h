// A controller's whole state as lines of text, for tests that compare states:
// every cache (main, baseline, ghosts with their modes), each one's blocks
// with their entries in index order, shares, generators and pending draws,
// the FIFO age order, the item index checked against the entries, the
// eviction queue, the sketch counters and update counts, the timeframe
// statistics, and the controller's counters and shared ghost sketch. Storage
// that is not state (slots, table sizes) is left out.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "blocks/approximate_lru_block.h"
#include "blocks/cost_aware_lfu_block.h"
#include "blocks/fifo_block.h"
#include "cache/pipeline_cache.h"
#include "module/corvane_cache.h"

namespace corvane::testing_support {

// Writes one line per row, holding the row's coefficient and then its counters in column order, so
// rows with equal counters but different coefficients still compare unequal.
inline void add_sketch(std::vector<std::string>& lines, const std::string& name,
                       const CountMinSketch& sketch) {
    // The marker line and early return keep the loop below from reading counters of a released
    // sketch. They also keep a released sketch distinct from a live one whose counters are all
    // zero.
    if (sketch.released()) {
        lines.push_back(name + " released");
        return;
    }
    for (uint32_t row = 0; row < sketch.depth; ++row) {
        std::ostringstream line;
        line << name << " row " << row << " a=" << sketch.coefficient(row) << ":";
        for (uint32_t col = 0; col < sketch.width(); ++col) {
            line << ' ' << sketch.counter(row, col);
        }
        lines.push_back(line.str());
    }
}

// Appends a cache's lines in a fixed order: head, sketch if it is its own, blocks with entries,
// index summary, queue. first_difference pairs lines by position, so that order must not depend on
// the data.
inline void add_cache(std::vector<std::string>& lines, const std::string& name,
                      const PipelineCache& cache) {
    std::ostringstream head;
    const auto& alloc = cache.quanta_alloc();
    // Costs are printed as hexfloat because it is exact. The default format keeps six significant
    // digits, so 0.1 and 0.10000001 would both read 0.1 and a small drift would go unnoticed.
    head << name << " alloc " << alloc[0] << ',' << alloc[1] << ',' << alloc[2] << " size "
         << cache.size() << " requests " << cache.timeframe_stats().num_of_requests << " cost "
         << std::hexfloat << cache.timeframe_stats().total_cost << std::defaultfloat
         << " sketch_updates " << cache.sketch_updates() << " follows " << cache.follows_sketch();
    lines.push_back(head.str());
    // A following cache gets no counter lines, only the follows flag in its head line.
    // controller_state writes the ghost sketch once, before the caches.
    if (!cache.follows_sketch()) {
        add_sketch(lines, name + " sketch", cache.sketch());
    }
    uint64_t indexed = 0;
    for (uint64_t b = 0; b < NUM_BLOCKS; ++b) {
        auto& block = const_cast<PipelineBlock&>(cache.block(b));
        // The cast is unchecked, so every block of a cache must derive from BasePipelineBlock.
        const auto& base = static_cast<const BasePipelineBlock&>(block);
        std::ostringstream line;
        line << name << " block " << b << ' ' << block.get_name() << " capacity "
             << block.capacity() << " size " << block.size() << " pending ";
        // The dash keeps "no draw pending" apart from a pending draw of 0.
        if (base.pending_output()) {
            line << *base.pending_output();
        } else {
            line << '-';
        }
        // FIFO entries are listed by index like the others, so their age order needs its own text:
        // two blocks with equal entries but different ages must differ.
        if (dynamic_cast<const ALRUBlock*>(&block) != nullptr ||
            dynamic_cast<const CostAwareLFUBlock*>(&block) != nullptr) {
            line << " generator " << base.generator_state();
        } else if (const auto* fifo = dynamic_cast<const FIFOBlock*>(&block)) {
            line << " ages";
            for (uint64_t idx : fifo->age_order()) {
                line << ' ' << idx;
            }
        }
        lines.push_back(line.str());
        for (uint64_t i = 0; i < block.size(); ++i) {
            const EntryData& e = *block.get_entry(i);
            std::ostringstream entry;
            entry << name << " block " << b << " [" << i << "] " << e.key << ' ' << std::hexfloat
                  << e.cost << std::defaultfloat << ' ' << e.value << ' ' << e.last_access;
            // Index mismatches become text instead of aborting, so they show up in the comparison.
            // An entry at block 1, index 3 whose record says block 2, index 0 ends in " INDEXED AT
            // 2,0".
            if (!cache.contains(e.key)) {
                entry << " NOT INDEXED";
            } else {
                const EntryPosition pos = cache.position_of(e.key);
                if (pos.block_idx != b || pos.arr_idx != i) {
                    entry << " INDEXED AT " << pos.block_idx << ',' << pos.arr_idx;
                }
                // Counts entries whose key has a record, even one with the wrong position.
                ++indexed;
            }
            lines.push_back(entry.str());
        }
    }
    std::ostringstream index;
    // The two numbers expose records without an entry: five records of which one has lost its
    // entry read "5 of entries 4".
    index << name << " index records " << cache.keys().size() << " of entries " << indexed;
    lines.push_back(index.str());
    const EvictionQueue& queue = cache.eviction_queue();
    for (uint64_t i = 0; i < queue.size(); ++i) {
        std::ostringstream entry;
        entry << name << " evicted " << queue[i].key << ' ' << std::hexfloat << queue[i].cost
              << std::defaultfloat << ' ' << queue[i].value << ' ' << queue[i].last_access;
        lines.push_back(entry.str());
    }
}

inline std::vector<std::string> controller_state(const CorvaneCache& cache) {
    std::vector<std::string> lines;
    std::ostringstream head;
    head << "operations " << cache.timeframe_operations() << " adaptations " << cache.adaptations()
         << " time " << cache.operation_time() << " ghost_sketch_updates "
         << cache.ghost_sketch_updates();
    lines.push_back(head.str());
    add_sketch(lines, "ghost sketch", cache.ghost_sketch());
    add_cache(lines, "main", cache.main_cache());
    add_cache(lines, "baseline", cache.baseline_ghost().wrapped());
    for (uint64_t i = 0; i < GhostCaches::NUM_GHOST_CACHES; ++i) {
        const PipelineCacheProxy& ghost = cache.ghost(i);
        const std::string name = "ghost " + std::to_string(i);
        // The mode gets its own line because add_cache sees only the wrapped cache.
        lines.push_back(name + (ghost.is_dummy() ? " dummy" : " normal"));
        add_cache(lines, name, ghost.wrapped());
    }
    return lines;
}

// Aborts (through the caches' own checks) unless sizes, allocations and
// indexes agree in every cache.
inline void validate_controller(const CorvaneCache& cache) {
    cache.main_cache().validate_sizes();
    cache.baseline_ghost().wrapped().validate_sizes();
    for (uint64_t i = 0; i < GhostCaches::NUM_GHOST_CACHES; ++i) {
        cache.ghost(i).wrapped().validate_sizes();
    }
}

// Empty when equal, else the first differing line of each.
inline std::string first_difference(const std::vector<std::string>& expected,
                                    const std::vector<std::string>& actual) {
    for (size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
        if (expected[i] != actual[i]) {
            // Whole lines are compared, but only 300 characters of each are shown, since a sketch
            // row prints a number for every column.
            return "line " + std::to_string(i) + ":\n  expected " + expected[i].substr(0, 300) +
                   "\n  actual   " + actual[i].substr(0, 300);
        }
    }
    // Reached only when the shared leading lines match: 12 lines against the same 12 plus two more
    // give "lengths 12 and 14".
    if (expected.size() != actual.size()) {
        return "lengths " + std::to_string(expected.size()) + " and " +
               std::to_string(actual.size());
    }
    return "";
}

}  // namespace corvane::testing_support
