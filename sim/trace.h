#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvane::sim {

// A request stream: one key per request and, when the source records it, the
// miss cost of each request.
struct Trace {
    std::string name;
    std::vector<uint64_t> keys;
    // Empty, or one cost >= 0 per key.
    std::vector<double> costs;
};

// Keys renumbered 0, 1, ... in order of first appearance, so policies can
// index arrays by key.
struct DenseKeys {
    std::vector<uint64_t> ids;
    uint64_t distinct = 0;
};

DenseKeys renumber(std::span<const uint64_t> keys);

}  // namespace corvane::sim
