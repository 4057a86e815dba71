// libFuzzer target: the pipeline cache and its proxy, driven directly.
//
// Subjects: a PipelineCache ("main"), an optional copy of it ("twin") that
// receives every operation main receives, and two PipelineCacheProxy slots of
// the same size that can be copied onto each other and switched in and out
// of dummy mode. The input picks the quantum size, then operations: get or
// insert (whichever the key's presence allows), update_item, erase,
// evict_item, quantum moves, clear, timeframe resets, copies, dummy toggles,
// clock moves and runs of generated accesses. Every call honours the
// documented preconditions: get_item, update_item and erase only on stored
// keys, evict_item only when should_evict(), a move only when can_adapt()
// allows both ends, a copy only after prepare_for_copy() on the source.
//
// A model per subject (stored pairs, eviction queue, allocation, timeframe
// statistics, sketch update count) is kept from what each call reports and
// compared after every step; a twin must hold exactly what main holds until
// either one ages its sketch, and a dummy proxy must answer neutrally while
// its wrapped cache stays untouched.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>

#include "cache/pipeline_cache.h"
#include "cache/pipeline_cache_proxy.h"
#include "cache/time_source.h"
#include "fuzz_support.h"

namespace {

using namespace corvane;
using namespace corvane::fuzzing;

using Alloc = std::array<uint64_t, NUM_BLOCKS>;

constexpr uint64_t FRESH_KEY_BASE = uint64_t{1} << 40;

struct Evicted {
    uint64_t key;
    Stored stored;
};

// What one cache must hold and report.
struct Model {
    Contents stored;
    std::deque<Evicted> queue;  // oldest first
    Alloc alloc{2, 6, 8};
    uint64_t requests = 0;
    double total_cost = 0.0;
    uint64_t sketch_updates = 0;
    // Set when the sketch was aged during the current step.
    bool aged = false;

    // A copy holds the source's entries and split and starts afresh otherwise.
    Model fresh_copy() const {
        Model copy;
        copy.stored = stored;
        copy.alloc = alloc;
        return copy;
    }
};

const PipelineCache& core(const PipelineCache& cache) {
    return cache;
}
const PipelineCache& core(const PipelineCacheProxy& proxy) {
    return proxy.wrapped();
}
bool is_dummy(const PipelineCache&) {
    return false;
}
bool is_dummy(const PipelineCacheProxy& proxy) {
    return proxy.is_dummy();
}

bool same_cost(double a, double b) {
    return same_bits(a, b) || (std::isnan(a) && std::isnan(b));
}

// One get_item, insert_item or update_item fed the sketch.
void count_sketch_update(const PipelineCache& cache, Model& model) {
    if (++model.sketch_updates >= PipelineCache::AGING_PERIOD_PER_ENTRY * cache.capacity()) {
        model.sketch_updates = 0;
        model.aged = true;
    }
}

// The entry of key as the cache stores it, read without counting an access.
template <typename Cache>
void check_entry(const Cache& cache, uint64_t key, const Stored& expected, uint64_t now) {
    const EntryData* entry = peek(core(cache), key);
    FUZZ_CHECK(entry != nullptr && entry->key == key);
    FUZZ_CHECK((Stored{entry->cost, entry->value} == expected));
    FUZZ_CHECK(entry->last_access == now);
}

template <typename Cache>
void evict(Cache& cache, Model& model);

// get_item on a stored key, insert_item on an absent one; with drain, every
// queued entry is evicted afterwards.
template <typename Cache>
void access(Cache& cache, Model& model, uint64_t key, double cost, uint64_t value,
            const ManualClock& clock, bool drain = false) {
    if (cache.contains(key)) {
        FUZZ_CHECK(!is_dummy(cache));
        const auto found = model.stored.find(key);
        FUZZ_CHECK(found != model.stored.end());
        const EntryData& entry = cache.get_item(key);
        FUZZ_CHECK(entry.key == key);
        FUZZ_CHECK((Stored{entry.cost, entry.value} == found->second));
        FUZZ_CHECK(entry.last_access == clock.now_ms());
        ++model.requests;
        count_sketch_update(core(cache), model);
        return;
    }
    const uint64_t pending_before = core(cache).eviction_queue_size();
    const uint64_t size_before = core(cache).size();
    cache.insert_item(key, cost, value);
    if (is_dummy(cache)) {
        return;  // the model of the wrapped cache stays as it is
    }
    FUZZ_CHECK(!model.stored.contains(key));
    ++model.requests;
    model.total_cost += cost * static_cast<double>(value);
    count_sketch_update(core(cache), model);

    const uint64_t pending = core(cache).eviction_queue_size();
    const bool stored = cache.contains(key);
    FUZZ_CHECK(pending == pending_before || pending == pending_before + 1);
    // A newcomer refused by every block leaves everything as it was.
    FUZZ_CHECK(stored || pending == pending_before);
    FUZZ_CHECK(cache.size() == size_before + (stored ? 1 : 0) - (pending - pending_before));
    if (stored) {
        model.stored[key] = Stored{cost, value};
        check_entry(cache, key, model.stored[key], clock.now_ms());
    }
    if (drain) {
        while (!model.queue.empty()) {
            evict(cache, model);
        }
    }
    if (pending > pending_before && drain) {
        // The newest queued entry is the stored key this insert pushed out.
        const EntryData entry = cache.evict_item();
        FUZZ_CHECK(entry.key != key && !cache.contains(entry.key));
        const auto departed = model.stored.find(entry.key);
        FUZZ_CHECK(departed != model.stored.end());
        FUZZ_CHECK((Stored{entry.cost, entry.value} == departed->second));
        model.stored.erase(departed);
    } else if (pending > pending_before) {
        // Exactly one other stored key left the pipeline and was queued: a
        // scan of the model finds it.
        std::optional<uint64_t> departed;
        for (const auto& entry : model.stored) {
            if (!cache.contains(entry.first)) {
                FUZZ_CHECK(!departed && entry.first != key);
                departed = entry.first;
            }
        }
        FUZZ_CHECK(departed.has_value());
        model.queue.push_back(Evicted{*departed, model.stored.at(*departed)});
        model.stored.erase(*departed);
    }
}

template <typename Cache>
void evict(Cache& cache, Model& model) {
    if (!cache.should_evict()) {
        FUZZ_CHECK(is_dummy(cache) || model.queue.empty());
        return;
    }
    FUZZ_CHECK(!model.queue.empty());
    const EntryData entry = cache.evict_item();
    FUZZ_CHECK(entry.key == model.queue.front().key);
    FUZZ_CHECK((Stored{entry.cost, entry.value} == model.queue.front().stored));
    model.queue.pop_front();
}

template <typename Cache>
void erase(Cache& cache, Model& model, uint64_t key) {
    if (!cache.contains(key)) {
        return;
    }
    cache.erase(key);
    FUZZ_CHECK(model.stored.erase(key) == 1);
    FUZZ_CHECK(!cache.contains(key));
}

// can_adapt() agrees with the model's split, and a legal move keeps every
// entry and the queue while it shifts one quantum.
template <typename Cache>
void move_quantum(Cache& cache, Model& model, uint64_t src, uint64_t dest) {
    const bool dummy = is_dummy(cache);
    for (uint64_t b = 0; b <= NUM_BLOCKS; ++b) {
        const bool can_give = !dummy && b < NUM_BLOCKS && model.alloc[b] > 0;
        const bool can_take = !dummy && b < NUM_BLOCKS && model.alloc[b] < NUM_QUANTA;
        FUZZ_CHECK(cache.can_adapt(b, false) == can_give);
        FUZZ_CHECK(cache.can_adapt(b, true) == can_take);
    }
    if (src == dest || !cache.can_adapt(src, false) || !cache.can_adapt(dest, true)) {
        return;
    }
    cache.move_quantum(src, dest);
    --model.alloc[src];
    ++model.alloc[dest];
}

template <typename Cache>
void clear(Cache& cache, Model& model) {
    cache.clear();
    if (!is_dummy(cache)) {
        model.stored.clear();
    }
}

template <typename Cache>
void reset_stats(Cache& cache, Model& model) {
    cache.reset_timeframe_stats();
    if (!is_dummy(cache)) {
        model.requests = 0;
        model.total_cost = 0.0;
    }
}

template <typename Cache>
void check(const Cache& cache, const Model& model) {
    const PipelineCache& inner = core(cache);
    const Contents listed = contents_of(inner);
    FUZZ_CHECK(listed == model.stored);
    check_structure(inner, listed);
    FUZZ_CHECK(inner.quanta_alloc() == model.alloc);
    FUZZ_CHECK(inner.eviction_queue_size() == model.queue.size());
    FUZZ_CHECK(inner.timeframe_stats().num_of_requests == model.requests);
    FUZZ_CHECK(same_cost(inner.timeframe_stats().total_cost, model.total_cost));
    FUZZ_CHECK(inner.sketch_updates() == model.sketch_updates);

    constexpr double NOTHING_COUNTED = std::numeric_limits<double>::max();
    if (is_dummy(cache)) {
        FUZZ_CHECK(cache.size() == 0 && cache.capacity() == 0);
        FUZZ_CHECK(cache.keys().empty() && cache.values().empty());
        FUZZ_CHECK(!cache.should_evict());
        FUZZ_CHECK(cache.get_timeframe_aggregated_cost() == NOTHING_COUNTED);
        for (const auto& entry : model.stored) {
            FUZZ_CHECK(!cache.contains(entry.first));
        }
        return;
    }
    FUZZ_CHECK(contents_of(cache) == listed);
    FUZZ_CHECK(cache.size() == listed.size());
    FUZZ_CHECK(cache.empty() == listed.empty());
    FUZZ_CHECK(cache.capacity() == inner.capacity());
    FUZZ_CHECK(cache.should_evict() == !model.queue.empty());
    const double expected_cost = model.requests == 0
                                     ? NOTHING_COUNTED
                                     : model.total_cost / static_cast<double>(model.requests);
    FUZZ_CHECK(same_cost(cache.get_timeframe_aggregated_cost(), expected_cost));
}

bool same_sketch(const CountMinSketch& a, const CountMinSketch& b) {
    if (a.width() != b.width() || a.depth != b.depth) {
        return false;
    }
    for (uint32_t r = 0; r < a.depth; ++r) {
        if (a.coefficient(r) != b.coefficient(r)) {
            return false;
        }
        for (uint32_t c = 0; c < a.width(); ++c) {
            if (a.counter(r, c) != b.counter(r, c)) {
                return false;
            }
        }
    }
    return true;
}

class EngineHarness {
public:
    EngineHarness(uint64_t quantum_size, ManualClock& clock)
        : m_clock(clock), m_main(PipelineCache::with_quantum_size(quantum_size, clock)) {
        for (auto& proxy : m_proxies) {
            proxy.emplace(PipelineCacheProxy::with_quantum_size(quantum_size, clock));
        }
        check_all();
    }

    void run(ByteReader& in) {
        while (!in.done()) {
            step(in);
            check_all();
        }
    }

private:
    void step(ByteReader& in) {
        const uint8_t op = in.byte() % 32;
        const uint8_t which = in.byte();
        PipelineCacheProxy& proxy = *m_proxies[which & 1];
        Model& proxy_model = m_proxy_models[which & 1];
        if (op < 8) {
            const uint64_t key = read_key(in, m_model);
            const double cost = read_cost(in);
            const uint64_t value = read_value(in);
            on_main([&](PipelineCache& c, Model& m) { access(c, m, key, cost, value, m_clock); });
        } else if (op < 12) {
            const uint64_t key = read_key(in, proxy_model);
            const double cost = read_cost(in);
            access(proxy, proxy_model, key, cost, read_value(in), m_clock);
        } else if (op < 14) {
            update(in);
        } else if (op == 14) {
            const uint64_t key = read_target_key(in, m_model);
            on_main([&](PipelineCache& c, Model& m) { erase(c, m, key); });
        } else if (op == 15) {
            erase(proxy, proxy_model, read_target_key(in, proxy_model));
        } else if (op == 16) {
            on_main([&](PipelineCache& c, Model& m) { evict(c, m); });
        } else if (op == 17) {
            evict(proxy, proxy_model);
        } else if (op < 20) {
            const uint8_t b = in.byte();
            const uint64_t src = b % 4;  // 3: no such block, never legal
            const uint64_t dest = (b / 4) % 4;
            on_main([&](PipelineCache& c, Model& m) { move_quantum(c, m, src, dest); });
        } else if (op == 20) {
            const uint8_t b = in.byte();
            move_quantum(proxy, proxy_model, b % 4, (b / 4) % 4);
        } else if (op == 21) {
            if (which & 2) {
                on_main([](PipelineCache& c, Model& m) { clear(c, m); });
            } else {
                clear(proxy, proxy_model);
            }
        } else if (op == 22) {
            if (which & 2) {
                on_main([](PipelineCache& c, Model& m) { reset_stats(c, m); });
            } else {
                reset_stats(proxy, proxy_model);
            }
        } else if (op == 23) {
            copy_main(which & 2);
        } else if (op == 24) {
            m_twin.reset();
        } else if (op == 25) {
            which & 2 ? proxy.make_dummy() : proxy.make_non_dummy();
        } else if (op == 26) {
            copy_proxy(which & 1, which & 2);
        } else if (op == 27) {
            if (which & 1) {
                m_clock.set(in.u64());  // backwards too: ties and reversed ages
            } else {
                m_clock.advance(in.byte());
            }
        } else if (which & 2) {
            traffic(in, [&](uint64_t key, double cost, uint64_t value, bool drain) {
                on_main([&](PipelineCache& c, Model& m) {
                    access(c, m, key, cost, value, m_clock, drain);
                });
            });
        } else {
            traffic(in, [&](uint64_t key, double cost, uint64_t value, bool drain) {
                access(proxy, proxy_model, key, cost, value, m_clock, drain);
            });
        }
    }

    // Runs op on main and, while there is one, on the twin, which must then
    // hold exactly what main holds: same entries, same split.
    template <typename Op>
    void on_main(Op op) {
        m_model.aged = false;
        op(m_main, m_model);
        if (!m_twin) {
            return;
        }
        m_twin_model.aged = false;
        op(*m_twin, m_twin_model);
        FUZZ_CHECK(contents_of(*m_twin) == contents_of(m_main));
        FUZZ_CHECK(m_twin->quanta_alloc() == m_main.quanta_alloc());
        // Aging the sketch at different times makes their scores differ.
        if (m_model.aged || m_twin_model.aged) {
            m_twin.reset();
        }
    }

    void update(ByteReader& in) {
        const uint64_t key = read_target_key(in, m_model);
        const double cost = read_cost(in);
        const uint64_t value = read_value(in);
        on_main([&](PipelineCache& c, Model& m) {
            if (!c.contains(key)) {
                return;
            }
            const uint64_t pending = c.eviction_queue_size();
            c.update_item(key, cost, value);
            m.stored.at(key) = Stored{cost, value};
            ++m.requests;
            count_sketch_update(c, m);
            FUZZ_CHECK(c.eviction_queue_size() == pending);
            check_entry(c, key, m.stored.at(key), m_clock.now_ms());
        });
    }

    void copy_main(bool assign) {
        m_main.prepare_for_copy();
        if (m_twin && assign) {
            *m_twin = m_main;
        } else {
            m_twin.emplace(m_main);
        }
        m_twin_model = m_model.fresh_copy();
        FUZZ_CHECK(same_sketch(m_twin->sketch(), m_main.sketch()));
        FUZZ_CHECK(&m_twin->clock() == &m_main.clock());
    }

    void copy_proxy(uint64_t dest, bool assign) {
        const uint64_t src = 1 - dest;
        m_proxies[src]->prepare_for_copy();
        if (assign) {
            *m_proxies[dest] = *m_proxies[src];
        } else {
            m_proxies[dest].emplace(*m_proxies[src]);
        }
        // Whatever either flag said, the copy is a normal proxy of the
        // source's wrapped cache.
        FUZZ_CHECK(!m_proxies[dest]->is_dummy());
        m_proxy_models[dest] = m_proxy_models[src].fresh_copy();
        FUZZ_CHECK(
            same_sketch(m_proxies[dest]->wrapped().sketch(), m_proxies[src]->wrapped().sketch()));
    }

    // Generated accesses over a span of keys, each optionally followed by
    // draining the queue: enough per input byte to fill and churn a cache.
    template <typename Access>
    void traffic(ByteReader& in, Access access_one) {
        const uint64_t count = 1 + uint64_t{in.byte()} * 2;
        const uint64_t span = 1 + in.u16();
        const std::array<double, 2> costs = {read_cost(in), read_cost(in)};
        const std::array<uint64_t, 2> values = {read_value(in), read_value(in)};
        const bool drain = in.byte() & 1;
        uint64_t x = in.u16();
        for (uint64_t i = 0; i < count; ++i) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            access_one((x >> 33) % span, costs[(x >> 20) & 1], values[(x >> 21) & 1], drain);
            if ((x >> 16) & 1) {
                m_clock.advance();
            }
        }
    }

    // A byte names a key of a small pool (so keys recur) or a special one.
    uint64_t read_key(ByteReader& in, const Model& model) { return key_for(in.byte(), in, model); }

    // For update_item and erase, which need a stored key: one half the time
    // (an absent key makes the step a no-op).
    uint64_t read_target_key(ByteReader& in, const Model& model) {
        const uint8_t b = in.byte();
        if (b < 0x80 && !model.stored.empty()) {
            return nth_key(model.stored, b);
        }
        return key_for(b, in, model);
    }

    uint64_t key_for(uint8_t b, ByteReader& in, const Model& model) {
        if (b < 0xF0) {
            return b;
        }
        switch (b & 0x07) {
            case 0:
                return std::numeric_limits<uint64_t>::max();
            case 1:
                return uint64_t{1} << 63;
            case 2:
                return FRESH_KEY_BASE + m_fresh++;
            case 3:
            case 4:
                return model.stored.empty() ? 0 : nth_key(model.stored, in.byte());
            case 5:
                return model.queue.empty() ? 0 : model.queue.back().key;
            default:
                return in.u64();
        }
    }

    static uint64_t nth_key(const Contents& contents, uint8_t n) {
        auto it = contents.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(n % contents.size()));
        return it->first;
    }

    void check_all() {
        check(m_main, m_model);
        if (m_twin) {
            check(*m_twin, m_twin_model);
        }
        for (uint64_t i = 0; i < m_proxies.size(); ++i) {
            check(*m_proxies[i], m_proxy_models[i]);
        }
    }

    ManualClock& m_clock;
    PipelineCache m_main;
    Model m_model;
    std::optional<PipelineCache> m_twin;
    Model m_twin_model;
    std::array<std::optional<PipelineCacheProxy>, 2> m_proxies;
    std::array<Model, 2> m_proxy_models;
    uint64_t m_fresh = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteReader in(data, size);
    ManualClock clock(in.u64());
    const uint8_t q = in.byte();
    // Capacities 16 .. 128 mostly; now and then 256 or 1024.
    const uint64_t quantum_size = q < 0xF0 ? 1 + q % 8 : (q & 1 ? 16 : 64);
    EngineHarness harness(quantum_size, clock);
    harness.run(in);
    return 0;
}
