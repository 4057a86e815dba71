/*
 * Turns option text into policies, cache sizes and engine settings, prepares traces as workloads,
 * and replays policies over them on several threads. run_all() lays out the result slots, then
 * queues a job per workload, size and policy, plus optional bound jobs. A policy job calls
 * run_policy(), which builds the policy through make_policy() and totals its hits and miss cost.
 * set_tuning() and tuning_name() convert between text and EngineOptions and share one flag table.
 * The jobs hold references into the workloads and results, so neither may be resized once queuing
 * has begun.
 */
#include "sim/runner.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "module/corvane_cache.h"
#include "primitives/contract.h"
#include "sim/policies/arc_policy.h"
#include "sim/policies/belady_policy.h"
#include "sim/policies/gdsf_policy.h"
#include "sim/policies/lfu_policy.h"
#include "sim/policies/lru_policy.h"
#include "sim/policies/wtinylfu_policy.h"

namespace corvane::sim {

namespace {

// Both directions of naming use this table: policy_name() reads it, and parse_policies() derives
// the command-line spellings from it and expands "all" in its order. A new kind needs a row here
// and a case in make_policy().
constexpr std::array<std::pair<PolicyKind, std::string_view>, 10> POLICY_NAMES = {{
    {PolicyKind::LRU, "LRU"},
    {PolicyKind::FIFO, "FIFO"},
    {PolicyKind::LFU, "LFU"},
    {PolicyKind::ARC, "ARC"},
    {PolicyKind::WTINYLFU, "W-TinyLFU"},
    {PolicyKind::WTINYLFU_HC, "W-TinyLFU HC"},
    {PolicyKind::GDSF, "GDSF"},
    {PolicyKind::CORVANE, "Corvane"},
    {PolicyKind::CORVANE_REFERENCE, "Corvane-reference"},
    {PolicyKind::BELADY, "Belady"},
}};

std::string lower(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// "W-TinyLFU HC" is w-tinylfu-hc on the command line.
std::string cli_name(std::string_view display) {
    std::string out = lower(display);
    std::replace(out.begin(), out.end(), ' ', '-');
    return out;
}

// Empty items are kept, so the callers can reject them: "a,,b" gives three items, "a," gives two
// and an empty list gives one empty item. The items are views into the list, which must outlive
// them.
std::vector<std::string_view> split(std::string_view list) {
    std::vector<std::string_view> items;
    for (size_t at = 0; at <= list.size();) {
        // When no comma is left, find() returns npos and the minimum turns it into the end of the
        // list. The next start then lies past the end and stops the loop.
        const size_t end = std::min(list.find(',', at), list.size());
        items.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    return items;
}

// The key space comes from the renumbered workload, so the ids index the per-key arrays directly.
// sample_every reaches only the two Corvane kinds, and CORVANE_REFERENCE first has its tuning
// reset by reference_options().
std::unique_ptr<Policy> make_policy(PolicyKind kind, const Workload& w, uint64_t capacity,
                                    uint64_t sample_every, const EngineOptions& engine) {
    const uint64_t space = w.keys.distinct;
    switch (kind) {
        case PolicyKind::LRU:
            return std::make_unique<LruPolicy>(capacity, space);
        case PolicyKind::FIFO:
            return std::make_unique<FifoPolicy>(capacity, space);
        case PolicyKind::LFU:
            return std::make_unique<LfuPolicy>(capacity, space);
        case PolicyKind::ARC:
            return std::make_unique<ArcPolicy>(capacity, space);
        case PolicyKind::WTINYLFU:
            return std::make_unique<WTinyLfuPolicy>(capacity, space);
        case PolicyKind::WTINYLFU_HC:
            return std::make_unique<WTinyLfuPolicy>(capacity, space,
                                                    WTinyLfuPolicy::WindowMode::HILL_CLIMBING);
        case PolicyKind::GDSF:
            return std::make_unique<GdsfPolicy>(capacity, space);
        case PolicyKind::CORVANE:
            return std::make_unique<CorvanePolicy>(capacity, sample_every, engine,
                                                   PACKAGE_COST_SCALE);
        case PolicyKind::CORVANE_REFERENCE:
            return std::make_unique<CorvanePolicy>(capacity, sample_every,
                                                   reference_options(engine));
        case PolicyKind::BELADY:
            // Belady also gets the request sequence, since its choice of victim depends on future
            // requests.
            return std::make_unique<BeladyPolicy>(capacity, space, w.keys.ids);
    }
    // Each case above returns, so only a kind without a case gets here.
    CORVANE_ASSERT(false);
    return nullptr;
}

// steady_clock never runs backwards, so a change of the system time cannot distort a measured
// duration.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string_view policy_name(PolicyKind kind) {
    for (const auto& [k, name] : POLICY_NAMES) {
        if (k == kind) {
            return name;
        }
    }
    return "?";
}

// Kinds come out in order of first mention, without duplicates: "belady,all" puts Belady first and
// the rest in table order. An empty list throws, because its one empty item matches no name.
std::vector<PolicyKind> parse_policies(std::string_view list) {
    std::vector<PolicyKind> kinds;
    auto add = [&](PolicyKind k) {
        if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) {
            kinds.push_back(k);
        }
    };
    for (const std::string_view item : split(list)) {
        const std::string name = lower(item);
        if (name == "all" || name == "online") {
            for (const auto& [k, unused] : POLICY_NAMES) {
                // "online" leaves out Belady, the policy that needs to know future requests.
                if (name == "all" || k != PolicyKind::BELADY) {
                    add(k);
                }
            }
            continue;
        }
        // Both sides are in lower case, so "LRU" is accepted. Only the table's name has its spaces
        // replaced, so "w-tinylfu hc" typed with a space is unknown.
        const auto it = std::find_if(POLICY_NAMES.begin(), POLICY_NAMES.end(),
                                     [&](const auto& p) { return cli_name(p.second) == name; });
        if (it == POLICY_NAMES.end()) {
            throw std::invalid_argument(
                "unknown policy \"" + std::string(item) +
                "\" (lru, fifo, lfu, arc, w-tinylfu, w-tinylfu-hc, gdsf, corvane, "
                "corvane-reference, belady, online, all)");
        }
        add(it->first);
    }
    return kinds;
}

// Starts from default options and carries over just these three fields, so any other setting falls
// back to its default. set_tuning() starts from this too: a new field that has to survive tuning
// must be copied here.
EngineOptions reference_options(const EngineOptions& engine) {
    EngineOptions reference;
    reference.max_ghost_capacity = engine.max_ghost_capacity;
    reference.sampling_salt = engine.sampling_salt;
    reference.sketch_salt = engine.sketch_salt;
    return reference;
}

namespace {

// Exactly one of the two member pointers is set in each row of TUNING_FLAGS, and flag_of() relies
// on that when it picks between the engine and its pipeline.
struct TuningFlag {
    std::string_view name;
    bool EngineOptions::*top;
    bool PipelineOptions::*pipeline;
};

constexpr std::array<TuningFlag, 6> TUNING_FLAGS = {{
    {"refuse-ties", nullptr, &PipelineOptions::refuse_ties},
    {"lru-door", nullptr, &PipelineOptions::lru_door},
    {"open-last-door", nullptr, &PipelineOptions::door_opens_when_last},
    {"discount-newcomer", nullptr, &PipelineOptions::discount_newcomer},
    {"adapt-baseline", &EngineOptions::adapt_against_baseline, nullptr},
    {"count-operations", &EngineOptions::count_operations, nullptr},
}};

// Returns a reference so that one lookup serves both set_tuning(), which writes the flag, and
// tuning_name(), which reads it.
bool& flag_of(EngineOptions& engine, const TuningFlag& flag) {
    return flag.top != nullptr ? engine.*flag.top : engine.pipeline.*flag.pipeline;
}

}  // namespace

namespace {

// The value of a "name=value" tuning item, if it has that name: a number in
// [low, high]. Throws std::invalid_argument otherwise.
std::optional<double> tuning_value(std::string_view item, std::string_view name, double low,
                                   double high) {
    const std::string text = lower(item);
    // The length check comes first so that text[name.size()] is a valid index. The name must match
    // from the start of the item, so "early-confidence=2" is not taken for "confidence", and a
    // bare "confidence" without a value gives nullopt.
    if (text.size() <= name.size() || text.compare(0, name.size(), name) != 0 ||
        text[name.size()] != '=') {
        return std::nullopt;
    }
    const std::string number = text.substr(name.size() + 1);
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    // strtod stops at the first character it cannot use, so the end check refuses "3x". The range
    // test is written as a negation so that NaN, for which both comparisons are false, is refused
    // too.
    if (number.empty() || end != number.c_str() + number.size() ||
        !(value >= low && value <= high)) {
        std::ostringstream range;
        range << "[" << low << ", " << high << "]";
        throw std::invalid_argument("tuning " + std::string(name) + " needs a number in " +
                                    range.str() + ", got \"" + number + "\"");
    }
    return value;
}

}  // namespace

// The new settings are built in a local copy and assigned at the end, so a throw leaves the
// caller's engine untouched. Earlier tuning is replaced, not extended, because the copy starts
// from reference_options().
void set_tuning(EngineOptions& engine, std::string_view list) {
    EngineOptions tuned = reference_options(engine);
    const std::string name = lower(list);
    if (name == "none") {
        engine = tuned;
        return;
    }
    // In the chain below, an item with another name yields nullopt and falls through to the next
    // test, while a matching name with a bad value throws. The conditions test the optional and
    // not the number, so "confidence=0" is accepted.
    for (const std::string_view item : split(list)) {
        // Items before "all" are overwritten by it: "confidence=3,all" ends with the package's
        // confidence, "all,confidence=3" with 3.
        if (lower(item) == "all") {
            // The package's options, to which the items that follow add.
            const EngineOptions all = EngineOptions::tuned();
            // The fields are copied one by one, not the whole struct, so that the caller's ghost
            // capacity and salts stay in place.
            tuned.pipeline = all.pipeline;
            tuned.adapt_against_baseline = all.adapt_against_baseline;
            tuned.adaptation_confidence = all.adaptation_confidence;
            tuned.early_adaptation_confidence = all.early_adaptation_confidence;
            tuned.count_operations = all.count_operations;
            tuned.door_age_per_entry = all.door_age_per_entry;
            tuned.door_stale_age_per_entry = all.door_stale_age_per_entry;
            tuned.recount_after_per_entry = all.recount_after_per_entry;
        } else if (const auto z = tuning_value(item, "confidence", 0, 99)) {
            tuned.adaptation_confidence = *z;
        } else if (const auto early = tuning_value(item, "early-confidence", 0, 99)) {
            tuned.early_adaptation_confidence = *early;
        } else if (const auto age = tuning_value(item, "door-age", 0, 1 << 20)) {
            // The cast drops any fraction, so "door-age=2.7" sets 2. The range check has already
            // made sure that the value fits.
            tuned.door_age_per_entry = static_cast<uint64_t>(*age);
        } else if (const auto stale = tuning_value(item, "stale-age", 0, 1 << 20)) {
            tuned.door_stale_age_per_entry = static_cast<uint64_t>(*stale);
        } else if (const auto recount = tuning_value(item, "recount", 0, 16)) {
            tuned.recount_after_per_entry = *recount;
        } else if (const auto count = tuning_value(item, "stale-count", 0, 1 << 16)) {
            tuned.pipeline.door_stale_count = static_cast<uint32_t>(*count);
        } else if (const auto width = tuning_value(item, "sketch-width", 1, 4)) {
            // The range check alone would let 1.5 and 3 through.
            if (*width != 1 && *width != 2 && *width != 4) {
                throw std::invalid_argument("tuning sketch-width needs 1, 2 or 4");
            }
            tuned.pipeline.sketch_width_per_entry = static_cast<uint32_t>(*width);
        } else {
            const auto it =
                std::find_if(TUNING_FLAGS.begin(), TUNING_FLAGS.end(),
                             [&](const TuningFlag& f) { return f.name == lower(item); });
            if (it == TUNING_FLAGS.end()) {
                throw std::invalid_argument(
                    "unknown tuning \"" + std::string(item) +
                    "\" (all, none, refuse-ties, lru-door, open-last-door, discount-newcomer, "
                    "adapt-baseline, "
                    "count-operations, "
                    "confidence=Z, early-confidence=Z, sketch-width=W, door-age=K, "
                    "stale-age=K, stale-count=N, recount=S)");
            }
            // A named flag can only be switched on. To have it off, leave it out, and leave out
            // "all" if that sets it.
            flag_of(tuned, *it) = true;
        }
    }
    engine = tuned;
}

// Writes the item syntax that set_tuning() reads: the flags that are on, in table order, then the
// values that differ from a default EngineOptions. It never writes "all", but spells out the
// settings that it stands for.
std::string tuning_name(const EngineOptions& engine) {
    std::vector<std::string> items;
    // flag_of() needs a mutable engine, hence the copy.
    EngineOptions copy = engine;
    for (const TuningFlag& flag : TUNING_FLAGS) {
        if (flag_of(copy, flag)) {
            items.emplace_back(flag.name);
        }
    }
    const EngineOptions reference;
    if (engine.adaptation_confidence != reference.adaptation_confidence) {
        // A stream prints 2.0 as "2", where std::to_string would print "2.000000".
        std::ostringstream z;
        z << engine.adaptation_confidence;
        items.push_back("confidence=" + z.str());
    }
    if (engine.early_adaptation_confidence != reference.early_adaptation_confidence) {
        std::ostringstream z;
        z << engine.early_adaptation_confidence;
        items.push_back("early-confidence=" + z.str());
    }
    if (engine.pipeline.sketch_width_per_entry != reference.pipeline.sketch_width_per_entry) {
        items.push_back("sketch-width=" + std::to_string(engine.pipeline.sketch_width_per_entry));
    }
    if (engine.door_age_per_entry != reference.door_age_per_entry) {
        items.push_back("door-age=" + std::to_string(engine.door_age_per_entry));
    }
    if (engine.door_stale_age_per_entry != reference.door_stale_age_per_entry) {
        items.push_back("stale-age=" + std::to_string(engine.door_stale_age_per_entry));
    }
    if (engine.pipeline.door_stale_count != reference.pipeline.door_stale_count) {
        items.push_back("stale-count=" + std::to_string(engine.pipeline.door_stale_count));
    }
    if (engine.recount_after_per_entry != reference.recount_after_per_entry) {
        std::ostringstream z;
        z << engine.recount_after_per_entry;
        items.push_back("recount=" + z.str());
    }
    std::string out;
    for (const std::string& item : items) {
        out += (out.empty() ? "" : ",") + item;
    }
    return out.empty() ? "none" : out;
}

// A nonzero entry count wins over the share. The share is rounded up, so 1% of 250 keys gives 3
// entries, and the minimum of 1 covers a trace without keys.
uint64_t CacheSize::requested(uint64_t distinct) const {
    if (entries != 0) {
        return entries;
    }
    return std::max<uint64_t>(
        1, static_cast<uint64_t>(std::ceil(share * static_cast<double>(distinct))));
}

// "10%" becomes a share of 0.1 and "500" an entry count of 500. An item that fails its check
// throws, so no partial list is returned.
std::vector<CacheSize> parse_sizes(std::string_view list) {
    std::vector<CacheSize> sizes;
    for (const std::string_view item : split(list)) {
        const bool percent = !item.empty() && item.back() == '%';
        const std::string_view number = percent ? item.substr(0, item.size() - 1) : item;
        CacheSize size;
        bool ok = false;
        if (percent) {
            double value = 0.0;
            const auto [end, error] =
                std::from_chars(number.data(), number.data() + number.size(), value);
            // from_chars may stop early without an error, so the end pointer is compared as well,
            // which refuses "5x%". A value of NaN fails the comparison with 0.
            ok = error == std::errc{} && end == number.data() + number.size() && value > 0.0 &&
                 value <= 100.0;
            size.share = value / 100.0;
        } else {
            // A count too large for its type is reported through error, not wrapped into the
            // accepted range.
            const auto [end, error] =
                std::from_chars(number.data(), number.data() + number.size(), size.entries);
            ok = error == std::errc{} && end == number.data() + number.size() &&
                 size.entries >= 1 && size.entries <= CorvaneCache::MAX_SIZE;
        }
        if (number.empty() || !ok) {
            throw std::invalid_argument("bad cache size \"" + std::string(item) +
                                        "\" (a percentage in (0, 100] or an entry count in [1, " +
                                        std::to_string(CorvaneCache::MAX_SIZE) + "])");
        }
        sizes.push_back(size);
    }
    return sizes;
}

Workload make_replay(const Trace& trace, CostModel model) {
    Workload w;
    w.trace_name = trace.name;
    w.cost_model = model;
    // Costs are computed from the trace as given and keys are renumbered separately. Both stay in
    // request order, because run_policy() reads them with the same index.
    w.costs = assign_costs(trace, model);
    w.keys = renumber(trace.keys);
    // The initial value 0.0 makes the sum a double; an integer 0 would truncate it at every step.
    // Finite costs can still add up to infinity, which the next check refuses.
    w.total_cost = std::accumulate(w.costs.begin(), w.costs.end(), 0.0);
    if (!std::isfinite(w.total_cost)) {
        throw std::invalid_argument("trace \"" + trace.name +
                                    "\": the costs sum to more than the largest double");
    }
    return w;
}

PolicyResult run_policy(PolicyKind kind, const Workload& w, uint64_t capacity,
                        uint64_t allocation_samples, bool check_invariants,
                        const EngineOptions& engine) {
    const uint64_t n = w.keys.ids.size();
    // One million requests and 100 samples give a sample every 10000 requests. With fewer requests
    // than samples the division gives 0, which the minimum raises to 1, since 0 is passed on only
    // when no samples are asked for.
    const uint64_t sample_every =
        allocation_samples == 0 ? 0 : std::max<uint64_t>(1, n / allocation_samples);
    // The clock starts before the policy is built, so the reported seconds include construction,
    // any invariant checks after each request, and finish().
    const auto start = std::chrono::steady_clock::now();
    const std::unique_ptr<Policy> policy = make_policy(kind, w, capacity, sample_every, engine);
    CORVANE_ASSERT(policy->capacity() == capacity);
    PolicyResult result;
    result.kind = kind;
    for (uint64_t i = 0; i < n; ++i) {
        if (policy->access(w.keys.ids[i], w.costs[i])) {
            ++result.hits;
        } else {
            result.miss_cost += w.costs[i];
        }
        if (check_invariants) {
            policy->check_invariants();
        }
    }
    // The cast is unchecked, so is_corvane() may hold only for kinds that make_policy() builds as
    // CorvanePolicy.
    if (is_corvane(kind)) {
        auto& corvane = static_cast<CorvanePolicy&>(*policy);
        corvane.finish();
        result.adaptations = corvane.adaptations();
        result.timeline = corvane.timeline();
    }
    result.seconds = seconds_since(start);
    return result;
}

std::vector<WorkloadResult> run_all(const std::vector<Workload>& workloads,
                                    const RunOptions& opts) {
    // Sized once, up front: r and s below refer to elements of these vectors and are captured by
    // the jobs, so a later reallocation would leave them dangling.
    std::vector<WorkloadResult> results(workloads.size());
    // Each job writes one slot chosen before any job runs, so the results do
    // not depend on which thread ran what or in which order.
    std::vector<std::function<void()>> jobs;
    for (size_t wi = 0; wi < workloads.size(); ++wi) {
        const Workload& w = workloads[wi];
        WorkloadResult& r = results[wi];
        r.trace_name = w.trace_name;
        r.cost_model = w.cost_model;
        r.requests = w.keys.ids.size();
        r.distinct = w.keys.distinct;
        r.total_cost = w.total_cost;
        r.sizes.resize(opts.sizes.size());
        for (size_t si = 0; si < opts.sizes.size(); ++si) {
            SizeResult& s = r.sizes[si];
            s.requested = opts.sizes[si].requested(w.keys.distinct);
            // The policies and the bound at this size all run at this adjusted capacity, not at
            // the requested one, which keeps their results comparable.
            s.capacity = CorvaneCache::capacity_for(s.requested);
            s.policies.resize(opts.policies.size());
            // A bound_max_requests of 0 means no limit. A skipped bound is flagged here without
            // queuing a job.
            if (opts.bound && opts.bound_max_requests != 0 &&
                r.requests > opts.bound_max_requests) {
                s.bound_skipped = true;
            } else if (opts.bound) {
                jobs.push_back([&w, &s] {
                    const auto start = std::chrono::steady_clock::now();
                    s.bound = optimal_miss_cost(w.keys.ids, w.costs, s.capacity);
                    // The bound also counts as skipped when the computation ran but returned no
                    // value.
                    s.bound_skipped = !s.bound.has_value();
                    s.bound_seconds = seconds_since(start);
                });
            }
            for (size_t pi = 0; pi < opts.policies.size(); ++pi) {
                // pi is captured by value because the loop changes it before the job runs. w, s
                // and opts refer to objects that outlive the jobs.
                jobs.push_back([&w, &s, pi, &opts] {
                    s.policies[pi] =
                        run_policy(opts.policies[pi], w, s.capacity, opts.allocation_samples,
                                   opts.check_invariants, opts.engine);
                });
            }
        }
    }
    // Bounds were queued first within each workload: the longest jobs start
    // early, so the threads finish close together.
    std::atomic<size_t> next{0};
    auto worker = [&] {
        // The atomic increment hands each index to exactly one thread. A worker ends when the
        // index it draws is past the last job.
        for (size_t j = next++; j < jobs.size(); j = next++) {
            jobs[j]();
        }
    };
    const unsigned threads = std::max(1u, opts.threads);
    std::vector<std::thread> pool;
    // Counting starts at 1 because the calling thread runs worker() too: 4 threads means 3 in the
    // pool, and 0 or 1 means none.
    for (unsigned t = 1; t < threads; ++t) {
        pool.emplace_back(worker);
    }
    worker();
    // The workers use next, jobs and results by reference, so they must all have ended before
    // these locals go away.
    for (std::thread& t : pool) {
        t.join();
    }
    return results;
}

std::optional<double> gap_closed(double value, double lru, double optimum) {
    const double gap = optimum - lru;
    // Written as a negation so that a NaN gap gives no result, just like a gap of 0.
    if (!(std::abs(gap) > 0.0)) {
        return std::nullopt;
    }
    // + 0.0: LRU itself closes 0, not -0 when the optimum is lower.
    const double share = (value - lru) / gap + 0.0;
    // A very small gap can push the quotient to infinity, which is reported as no result.
    return std::isfinite(share) ? std::optional<double>(share) : std::nullopt;
}

}  // namespace corvane::sim
