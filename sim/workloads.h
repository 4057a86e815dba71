#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sim/trace.h"

namespace corvane::sim {

// Deterministic random numbers for the generators: MT19937-64 (its output is
// fixed by the C++ standard) with the conversions written out here, since the
// standard distributions may differ between library implementations.
class Rng {
public:
    explicit Rng(uint64_t seed) : m_engine(seed) {}
    // Uniform in [0, 1), 53 bits.
    double uniform() { return static_cast<double>(m_engine() >> 11) * 0x1p-53; }
    // Uniform in [0, n) by multiply-shift. requires: n >= 1.
    uint64_t below(uint64_t n) {
        __extension__ using Wide = unsigned __int128;
        return static_cast<uint64_t>((static_cast<Wide>(m_engine()) * n) >> 64);
    }

private:
    std::mt19937_64 m_engine;
};

// Draws ranks 0..n-1 with P(r) proportional to 1 / (r + 1)^s.
class ZipfSampler {
public:
    // requires: n >= 1, s >= 0.
    ZipfSampler(uint64_t n, double s);
    uint64_t draw(Rng& rng) const;

private:
    // Cumulative weights; m_cdf.back() is the total.
    std::vector<double> m_cdf;
};

// Zipf(s) over `keys` keys; key r has popularity rank r.
Trace zipf_workload(double s, uint64_t keys, uint64_t requests, uint64_t seed);

// A loop over the first loop_share x keys keys, in order, interleaved with
// noise: each request is, with probability noise, a uniform draw from the
// other keys instead of the loop's next key. With the defaults (11% of the
// keys, 20% noise) the loop is just larger than a cache of 10% of the keys,
// the case where LRU and FIFO keep nothing of it.
Trace loop_workload(uint64_t keys, double loop_share, double noise, uint64_t requests,
                    uint64_t seed);

// A Zipf(s) core over a third of the keys polluted by periodic scans: after
// every `period` core requests comes a scan of scan_length consecutive keys
// from the other two thirds (cold keys), each scan starting where the last
// one stopped, so a cold key returns only after the scans went round.
Trace scan_workload(double s, uint64_t keys, uint64_t period, uint64_t scan_length,
                    uint64_t requests, uint64_t seed);

// Phases of `phase` requests alternating between a frequency-friendly phase
// (Zipf(s) over hot_keys keys, the same hot set every time) and a
// recency-friendly one (with probability fresh a key never seen before,
// otherwise a uniform draw among the last `window` fresh keys). The hot keys
// keep high counts through the recency phases, which hurts pure frequency
// ranking there, while LRU forgets the hot set in every recency phase.
Trace shift_workload(double s, uint64_t hot_keys, uint64_t phase, double fresh, uint64_t window,
                     uint64_t requests, uint64_t seed);

// A workload from its description "kind[:name=value,...]":
//   zipf:s=0.8,keys=100000        loop:keys=10000,share=0.11,noise=0.2
//   scan:s=1.0,keys=30000,period=10000,length=2000
//   shift:s=0.9,hot=10000,phase=50000,fresh=0.1,window=1000
// Every kind also takes requests= and seed=, defaulting to the arguments.
// The trace is named after the kind and the parameters that differ from the
// defaults. Throws std::invalid_argument on an unknown kind or parameter or a
// value out of range.
Trace make_workload(std::string_view desc, uint64_t requests, uint64_t seed);

}  // namespace corvane::sim
