/*
 * Builds synthetic request traces from a short description such as "loop:keys=500,noise=0.1".
 * make_workload chooses the defaults for the named kind, lets Params override them, and passes
 * range-checked values to one of four generators. Each generator seeds its own Rng and draws all
 * its randomness from it, so the order and number of draws are part of what determines a trace.
 * The parameters given in the description end up in the trace's name.
 */
#include "sim/workloads.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <stdexcept>
#include <system_error>

#include "primitives/contract.h"

namespace corvane::sim {

// Stores running sums of the weights (r + 1)^-s without normalising them, so the last entry is the
// total. For n = 3 and s = 1 the sums are 1, 1.5 and about 1.83. With s = 0 all ranks weigh the
// same.
ZipfSampler::ZipfSampler(uint64_t n, double s) : m_cdf(n) {
    CORVANE_ASSERT(n >= 1 && s >= 0.0);
    double total = 0.0;
    for (uint64_t r = 0; r < n; ++r) {
        total += std::pow(static_cast<double>(r + 1), -s);
        m_cdf[r] = total;
    }
}

// Finds the first running sum above a random point by binary search, so rank 0 is the likeliest
// when s > 0. With the sums 1, 1.5 and 1.83, a uniform value of 0.6 gives the target 1.1 and
// returns rank 1.
uint64_t ZipfSampler::draw(Rng& rng) const {
    const double target = rng.uniform() * m_cdf.back();
    const auto it = std::upper_bound(m_cdf.begin(), m_cdf.end(), target);
    // target < total, so it is never end(); the clamp guards rounding.
    return std::min<uint64_t>(static_cast<uint64_t>(it - m_cdf.begin()), m_cdf.size() - 1);
}

Trace zipf_workload(double s, uint64_t keys, uint64_t requests, uint64_t seed) {
    const ZipfSampler zipf(keys, s);
    Rng rng(seed);
    Trace trace{"zipf", {}, {}};
    trace.keys.reserve(requests);
    for (uint64_t i = 0; i < requests; ++i) {
        trace.keys.push_back(zipf.draw(rng));
    }
    return trace;
}

Trace loop_workload(uint64_t keys, double loop_share, double noise, uint64_t requests,
                    uint64_t seed) {
    // Keys below loop_keys form the loop and the rest are noise. With 10000 keys and a share of
    // 0.11, that is 1100 loop keys and 8900 noise keys. The clamp keeps at least one loop key even
    // for a share of 0.
    const auto loop_keys = std::clamp<uint64_t>(
        static_cast<uint64_t>(std::llround(loop_share * static_cast<double>(keys))), 1, keys);
    Rng rng(seed);
    Trace trace{"loop", {}, {}};
    trace.keys.reserve(requests);
    uint64_t next = 0;
    for (uint64_t i = 0; i < requests; ++i) {
        // The size test comes first because a loop covering every key leaves no noise range to
        // draw from. A noise request does not advance `next`, so it stretches the loop: with 1100
        // loop keys and noise 0.2, a loop key returns after about 1100 / 0.8 = 1375 requests on
        // average.
        if (loop_keys < keys && rng.uniform() < noise) {
            trace.keys.push_back(loop_keys + rng.below(keys - loop_keys));
        } else {
            trace.keys.push_back(next);
            next = next + 1 == loop_keys ? 0 : next + 1;
        }
    }
    return trace;
}

Trace scan_workload(double s, uint64_t keys, uint64_t period, uint64_t scan_length,
                    uint64_t requests, uint64_t seed) {
    // A third of the keys are the core and the rest are cold, numbered after it: 30000 keys give
    // 10000 core and 20000 cold.
    const uint64_t core = std::max<uint64_t>(1, keys / 3);
    const uint64_t cold = std::max<uint64_t>(1, keys - core);
    const ZipfSampler zipf(core, s);
    Rng rng(seed);
    Trace trace{"scan", {}, {}};
    trace.keys.reserve(requests);
    // Kept across scans, so each scan resumes where the last one stopped. With 20000 cold keys and
    // scans of 2000, a cold key returns only after ten scans.
    uint64_t scan_at = 0;
    uint64_t core_run = 0;
    while (trace.keys.size() < requests) {
        // Core requests and scans alternate, so a period of 10000 with scans of 2000 repeats every
        // 12000 requests. `period` or `scan_length` must be above 0, or this branch would repeat
        // without adding a key; make_workload requires a period of at least 1.
        if (core_run == period) {
            for (uint64_t j = 0; j < scan_length && trace.keys.size() < requests; ++j) {
                trace.keys.push_back(core + scan_at);
                scan_at = scan_at + 1 == cold ? 0 : scan_at + 1;
            }
            core_run = 0;
            // The scan may have filled the trace, so the length is tested again before another
            // core key is added.
            continue;
        }
        trace.keys.push_back(zipf.draw(rng));
        ++core_run;
    }
    return trace;
}

Trace shift_workload(double s, uint64_t hot_keys, uint64_t phase, double fresh, uint64_t window,
                     uint64_t requests, uint64_t seed) {
    const ZipfSampler zipf(hot_keys, s);
    Rng rng(seed);
    Trace trace{"shift", {}, {}};
    trace.keys.reserve(requests);
    // Fresh keys are numbered after the hot set; next_fresh - 1 is the newest.
    uint64_t next_fresh = hot_keys;
    for (uint64_t i = 0; i < requests; ++i) {
        // Even phases draw from the hot set by popularity, odd ones favour recently introduced
        // keys. With a phase of 50000, requests 0 to 49999 are the first kind and 50000 to 99999
        // the second. `phase` must not be 0, as it divides here.
        const bool frequency_phase = (i / phase) % 2 == 0;
        if (frequency_phase) {
            trace.keys.push_back(zipf.draw(rng));
            continue;
        }
        const uint64_t introduced = next_fresh - hot_keys;
        // The first request of the first recency phase has no earlier fresh key to repeat, so it
        // must introduce one. Later recency phases carry on with the same numbering.
        if (introduced == 0 || rng.uniform() < fresh) {
            trace.keys.push_back(next_fresh++);
        } else {
            // Limiting the span to the keys introduced so far keeps repeats out of the hot set.
            // With hot_keys = 10, next_fresh = 15 and window = 3, the span is 3 and the key is 12,
            // 13 or 14.
            const uint64_t span = std::min(window, introduced);
            trace.keys.push_back(next_fresh - 1 - rng.below(span));
        }
    }
    return trace;
}

namespace {

// Parameters of one workload description, with their defaults.
class Params {
public:
    Params(std::string_view kind, std::map<std::string, double> defaults)
        : m_kind(kind), m_values(std::move(defaults)) {}

    // The names in the defaults double as the list of accepted names. Ranges are not checked here
    // but in real() and count(), when the value is fetched.
    void set(std::string_view name, std::string_view text) {
        const auto it = m_values.find(std::string(name));
        if (it == m_values.end()) {
            throw std::invalid_argument("workload " + m_kind + " has no parameter \"" +
                                        std::string(name) + "\"");
        }
        double value = 0.0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
            !std::isfinite(value)) {
            throw std::invalid_argument("workload " + m_kind + ": " + std::string(name) + "=\"" +
                                        std::string(text) + "\" is not a number");
        }
        it->second = value;
        // The text is kept as typed so that a name shows "0.80" if that was written, not a
        // reformatted number.
        m_texts[std::string(name)] = std::string(text);
        // make_workload already puts zipf's `s` in the base name: "zipf:s=1.1,keys=500" is named
        // "zipf-1.1-keys=500".
        if (name != "s" || m_kind != "zipf") {
            // Appended piece by piece: GCC 12 misreads a chain of temporaries here
            // as an overlapping copy (-Wrestrict).
            m_suffix.push_back('-');
            m_suffix.append(name);
            m_suffix.push_back('=');
            m_suffix.append(text);
        }
    }

    double real(const std::string& name, double low, double high) const {
        const double v = m_values.at(name);
        if (!(v >= low && v <= high)) {
            throw std::invalid_argument("workload " + m_kind + ": " + name + " must be in [" +
                                        fmt(low) + ", " + fmt(high) + "]");
        }
        return v;
    }

    // Values are stored as doubles, which hold every whole number up to MAX_COUNT exactly, so the
    // cast loses nothing once this check has passed.
    uint64_t count(const std::string& name, uint64_t low) const {
        const double v = m_values.at(name);
        if (!(v >= static_cast<double>(low) && v <= MAX_COUNT) || v != std::floor(v)) {
            throw std::invalid_argument("workload " + m_kind + ": " + name +
                                        " must be a whole number in [" + std::to_string(low) +
                                        ", " + std::to_string(static_cast<uint64_t>(MAX_COUNT)) +
                                        "]");
        }
        return static_cast<uint64_t>(v);
    }

    const std::string& suffix() const noexcept { return m_suffix; }

    // The value as written in the description, or `fallback` when not given.
    std::string text_or(const std::string& name, const std::string& fallback) const {
        const auto it = m_texts.find(name);
        return it == m_texts.end() ? fallback : it->second;
    }

private:
    // The largest count, seed included (2^32).
    static constexpr double MAX_COUNT = 0x1p32;

    static std::string fmt(double v) {
        char buf[32];
        // The shortest form of a double takes at most 24 characters, so the buffer suffices and
        // `error` needs no test.
        const auto [end, error] = std::to_chars(buf, buf + sizeof(buf), v);
        return std::string(buf, end);
    }

    std::string m_kind;
    std::map<std::string, double> m_values;
    std::map<std::string, std::string> m_texts;
    std::string m_suffix;
};

}  // namespace

Trace make_workload(std::string_view desc, uint64_t requests, uint64_t seed) {
    const size_t colon = desc.find(':');
    const std::string kind(desc.substr(0, colon));
    const std::string_view args =
        colon == std::string_view::npos ? std::string_view{} : desc.substr(colon + 1);

    std::map<std::string, double> defaults;
    if (kind == "zipf") {
        defaults = {{"s", 0.8}, {"keys", 100000}};
    } else if (kind == "loop") {
        defaults = {{"keys", 10000}, {"share", 0.11}, {"noise", 0.2}};
    } else if (kind == "scan") {
        defaults = {{"s", 1.0}, {"keys", 30000}, {"period", 10000}, {"length", 2000}};
    } else if (kind == "shift") {
        defaults = {{"s", 0.9}, {"hot", 10000}, {"phase", 50000}, {"fresh", 0.1}, {"window", 1000}};
    } else {
        throw std::invalid_argument("unknown workload \"" + kind + "\" (zipf, loop, scan, shift)");
    }
    // The arguments serve as defaults, so a description can override them, as in "zipf:seed=7".
    // They pass the same count() checks either way.
    defaults["requests"] = static_cast<double>(requests);
    defaults["seed"] = static_cast<double>(seed);
    Params p(kind, std::move(defaults));
    for (size_t at = 0; at < args.size();) {
        // For the last item find gives npos, which min turns into the end of the string; `at` then
        // moves past it and the loop stops. One trailing comma is accepted, but an empty item
        // before another comma fails for want of '='.
        const size_t end = std::min(args.find(',', at), args.size());
        const std::string_view item = args.substr(at, end - at);
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            throw std::invalid_argument("workload " + kind + ": expected name=value, got \"" +
                                        std::string(item) + "\"");
        }
        p.set(item.substr(0, eq), item.substr(eq + 1));
        at = end + 1;
    }

    const uint64_t n = p.count("requests", 1);
    const uint64_t run_seed = p.count("seed", 0);
    Trace trace;
    if (kind == "zipf") {
        trace = zipf_workload(p.real("s", 0.0, 10.0), p.count("keys", 1), n, run_seed);
        // The fallback repeats the default of `s` in the table above; change the two together.
        trace.name = "zipf-" + p.text_or("s", "0.8");
    } else if (kind == "loop") {
        trace = loop_workload(p.count("keys", 1), p.real("share", 0.0, 1.0),
                              p.real("noise", 0.0, 1.0), n, run_seed);
    } else if (kind == "scan") {
        // From 3 keys up, keys / 3 is at least 1, so the core and cold parts add up to exactly
        // `keys`.
        trace = scan_workload(p.real("s", 0.0, 10.0), p.count("keys", 3), p.count("period", 1),
                              p.count("length", 0), n, run_seed);
    } else {
        // The kind was checked when the defaults were chosen, so only "shift" gets here. The lower
        // bounds of 1 keep the generator from dividing by a zero phase or drawing from an empty
        // window.
        trace = shift_workload(p.real("s", 0.0, 10.0), p.count("hot", 1), p.count("phase", 1),
                               p.real("fresh", 0.0, 1.0), p.count("window", 1), n, run_seed);
    }
    // A seed or request count passed as an argument does not show in the name, so traces that
    // differ only in those share one.
    trace.name += p.suffix();
    return trace;
}

}  // namespace corvane::sim
