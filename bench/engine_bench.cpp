// Engine speed against a textbook exact LRU (hash map + linked list) on the
// same key streams: a read hit, an insert that evicts one entry, and (engine
// only) a quantum move, on full caches of 256 and 65,536 entries; the
// controller also at 2^20.
// Every benchmark also reports heap allocations per operation. The memory
// benchmarks report heap bytes (mallinfo2) of an empty controller, with the
// time to build it, and per entry of a full main cache and controller.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <new>
#include <random>
#include <unordered_map>
#include <vector>

#include "cache/pipeline_cache.h"
#include "cache/time_source.h"
#include "module/corvane_cache.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using corvane::PipelineCache;

// Textbook exact LRU: most recent at the front of the list.
class TextbookLRU {
public:
    explicit TextbookLRU(uint64_t capacity) : m_capacity(capacity) {
        m_index.reserve(2 * capacity);
    }

    const std::pair<double, uint64_t>* get(uint64_t key) {
        auto it = m_index.find(key);
        if (it == m_index.end()) {
            return nullptr;
        }
        m_order.splice(m_order.begin(), m_order, it->second);
        return &it->second->second;
    }

    void put(uint64_t key, double cost, uint64_t value) {
        if (m_index.size() == m_capacity) {
            m_index.erase(m_order.back().first);
            m_order.pop_back();
        }
        m_order.emplace_front(key, std::pair<double, uint64_t>{cost, value});
        m_index.emplace(key, m_order.begin());
    }

private:
    using Node = std::pair<uint64_t, std::pair<double, uint64_t>>;
    uint64_t m_capacity;
    std::list<Node> m_order;
    std::unordered_map<uint64_t, std::list<Node>::iterator> m_index;
};

constexpr uint64_t STREAM_LENGTH = 1 << 16;

// Keys 1..capacity are stored; reads draw among them uniformly.
std::vector<uint64_t> hit_stream(uint64_t capacity) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<uint64_t> pick(1, capacity);
    std::vector<uint64_t> keys(STREAM_LENGTH);
    for (auto& k : keys) {
        k = pick(rng);
    }
    return keys;
}

uint64_t quantum_for(uint64_t capacity) {
    return capacity / corvane::NUM_QUANTA;
}

void fill(PipelineCache& cache, uint64_t capacity) {
    for (uint64_t k = 1; k <= capacity; ++k) {
        cache.insert_item(k, 1.0 + static_cast<double>(k % 7), k);
    }
    while (cache.should_evict()) {
        cache.evict_item();
    }
}

void report_allocations(benchmark::State& state, uint64_t before) {
    const uint64_t allocations = g_allocations.load() - before;
    state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocations) /
                                                     static_cast<double>(state.iterations()));
}

void BM_EngineReadHit(benchmark::State& state) {
    const uint64_t capacity = static_cast<uint64_t>(state.range(0));
    // range(1) == 1: a clock that costs nothing, to show the wall clock's share.
    static const corvane::ManualClock frozen_clock(1);
    const corvane::TimeSource& clock = state.range(1) == 1
                                           ? static_cast<const corvane::TimeSource&>(frozen_clock)
                                           : corvane::SystemClock::instance();
    auto cache = PipelineCache::with_quantum_size(quantum_for(capacity), clock);
    fill(cache, capacity);
    const auto keys = hit_stream(capacity);
    uint64_t i = 0;
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        const uint64_t key = keys[i++ & (STREAM_LENGTH - 1)];
        benchmark::DoNotOptimize(cache.get_item(key).value);
    }
    report_allocations(state, before);
}

void BM_TextbookLRUReadHit(benchmark::State& state) {
    const uint64_t capacity = static_cast<uint64_t>(state.range(0));
    TextbookLRU lru(capacity);
    for (uint64_t k = 1; k <= capacity; ++k) {
        lru.put(k, 1.0 + static_cast<double>(k % 7), k);
    }
    const auto keys = hit_stream(capacity);
    uint64_t i = 0;
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        const uint64_t key = keys[i++ & (STREAM_LENGTH - 1)];
        benchmark::DoNotOptimize(lru.get(key));
    }
    report_allocations(state, before);
}

// Every key is new, so each insert into the full cache pushes one entry out
// (the engine's evicted entry is collected in the same step, as a caller would).
void BM_EngineInsertEvict(benchmark::State& state) {
    const uint64_t capacity = static_cast<uint64_t>(state.range(0));
    auto cache = PipelineCache::with_quantum_size(quantum_for(capacity));
    fill(cache, capacity);
    uint64_t next = capacity + 1;
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        cache.insert_item(next, 1.0 + static_cast<double>(next % 7), next);
        ++next;
        if (cache.should_evict()) {
            benchmark::DoNotOptimize(cache.evict_item());
        }
    }
    report_allocations(state, before);
}

void BM_TextbookLRUInsertEvict(benchmark::State& state) {
    const uint64_t capacity = static_cast<uint64_t>(state.range(0));
    TextbookLRU lru(capacity);
    for (uint64_t k = 1; k <= capacity; ++k) {
        lru.put(k, 1.0 + static_cast<double>(k % 7), k);
    }
    uint64_t next = capacity + 1;
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        lru.put(next, 1.0 + static_cast<double>(next % 7), next);
        ++next;
    }
    report_allocations(state, before);
}

// Alternates FIFO -> CA-LFU and back, so every iteration moves one full
// quantum of entries and the cache stays full.
void BM_EngineQuantumMove(benchmark::State& state) {
    const uint64_t capacity = static_cast<uint64_t>(state.range(0));
    auto cache = PipelineCache::with_quantum_size(quantum_for(capacity));
    fill(cache, capacity);
    bool forward = true;
    for (auto _ : state) {
        if (forward) {
            cache.move_quantum(corvane::FIFO_BLOCK, corvane::CA_LFU_BLOCK);
        } else {
            cache.move_quantum(corvane::CA_LFU_BLOCK, corvane::FIFO_BLOCK);
        }
        forward = !forward;
    }
}

}  // namespace

// The controller as the Python layers drive it: the main cache plus the
// seven ghost caches that replay the quarter of keys that are sampled.
// range(1) == 1: the package's policy (EngineOptions::tuned(), costs scaled
// as the package scales them) instead of the reference design.
void BM_ControllerReadHit(benchmark::State& state) {
    const uint64_t capacity = static_cast<uint64_t>(state.range(0));
    const bool tuned = state.range(1) == 1;
    corvane::CorvaneCache cache(capacity, corvane::SystemClock::instance(),
                                corvane::CorvaneCache::GhostSketches::shared,
                                tuned ? corvane::EngineOptions::tuned() : corvane::EngineOptions{});
    const double scale = tuned ? corvane::PACKAGE_COST_SCALE : 1.0;
    for (uint64_t k = 1; k <= capacity; ++k) {
        cache.write(k, (1.0 + static_cast<double>(k % 7)) * scale, 1);
    }
    while (cache.popitem()) {
    }
    const auto keys = hit_stream(capacity);
    uint64_t i = 0;
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.read(keys[i++ & (STREAM_LENGTH - 1)]));
    }
    report_allocations(state, before);
}

// A new key into the full controller, range(1) as for BM_ControllerReadHit.
void BM_ControllerWriteEvict(benchmark::State& state) {
    const uint64_t capacity = static_cast<uint64_t>(state.range(0));
    const bool tuned = state.range(1) == 1;
    corvane::CorvaneCache cache(capacity, corvane::SystemClock::instance(),
                                corvane::CorvaneCache::GhostSketches::shared,
                                tuned ? corvane::EngineOptions::tuned() : corvane::EngineOptions{});
    const double scale = tuned ? corvane::PACKAGE_COST_SCALE : 1.0;
    uint64_t next = 1;
    for (; next <= capacity; ++next) {
        cache.write(next, (1.0 + static_cast<double>(next % 7)) * scale, 1);
    }
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        cache.write(next, (1.0 + static_cast<double>(next % 7)) * scale, 1);
        ++next;
        while (auto gone = cache.popitem()) {
            benchmark::DoNotOptimize(gone);
        }
    }
    report_allocations(state, before);
}

namespace {

// Heap bytes in use: small blocks plus the ones malloc maps on their own.
uint64_t heap_bytes() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

}  // namespace

void BM_ControllerConstructEmpty(benchmark::State& state) {
    const uint64_t size = static_cast<uint64_t>(state.range(0));
    uint64_t bytes = 0;
    for (auto _ : state) {
        const uint64_t before = heap_bytes();
        corvane::CorvaneCache cache(size);
        bytes = heap_bytes() - before;
        benchmark::DoNotOptimize(&cache);
    }
    state.counters["heap_bytes"] = static_cast<double>(bytes);
}

// Filled with `size` int keys through the controller (write, then popitem of
// whatever is pushed out): heap bytes per entry of the main cache alone and
// of the whole controller (main cache, ghosts, sketches).
void BM_FullMemoryPerEntry(benchmark::State& state) {
    const uint64_t size = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        const uint64_t before_main = heap_bytes();
        auto main = PipelineCache::with_quantum_size(quantum_for(size));
        fill(main, size);
        const uint64_t main_bytes = heap_bytes() - before_main;
        const uint64_t before = heap_bytes();
        corvane::CorvaneCache cache(size);
        for (uint64_t k = 1; k <= size; ++k) {
            cache.write(k, 1.0 + static_cast<double>(k % 7), 1);
            while (cache.popitem()) {
            }
        }
        const uint64_t controller_bytes = heap_bytes() - before;
        state.counters["main_B_per_entry"] =
            static_cast<double>(main_bytes) / static_cast<double>(main.size());
        state.counters["controller_B_per_entry"] =
            static_cast<double>(controller_bytes) / static_cast<double>(cache.size());
    }
}

BENCHMARK(BM_EngineReadHit)->ArgsProduct({{256, 65536}, {0, 1}})->ArgNames({"", "frozen_clock"});
BENCHMARK(BM_TextbookLRUReadHit)->Arg(256)->Arg(65536);
BENCHMARK(BM_EngineInsertEvict)->Arg(256)->Arg(65536);
BENCHMARK(BM_TextbookLRUInsertEvict)->Arg(256)->Arg(65536);
BENCHMARK(BM_EngineQuantumMove)->Arg(256)->Arg(65536);
BENCHMARK(BM_ControllerReadHit)
    ->ArgsProduct({{256, 65536, 1 << 20}, {0, 1}})
    ->ArgNames({"", "tuned"});
BENCHMARK(BM_ControllerWriteEvict)
    ->ArgsProduct({{256, 65536, 1 << 20}, {0, 1}})
    ->ArgNames({"", "tuned"});
BENCHMARK(BM_ControllerConstructEmpty)
    ->Arg(256)
    ->Arg(4096)
    ->Arg(65536)
    ->Arg(1 << 20)
    ->Arg(1 << 24)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullMemoryPerEntry)->Arg(1 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
