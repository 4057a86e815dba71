/*
 * Maps arbitrary 64-bit keys to dense ids with one hash-map pass.
 */
#include "sim/trace.h"

#include <unordered_map>

namespace corvane::sim {

DenseKeys renumber(std::span<const uint64_t> keys) {
    DenseKeys dense;
    dense.ids.reserve(keys.size());
    std::unordered_map<uint64_t, uint64_t> ids;
    ids.reserve(keys.size() / 4);
    for (const uint64_t key : keys) {
        // A new key gets the map's size before insertion: 7, 9, 7 become 0, 1, 0.
        const auto [it, inserted] = ids.try_emplace(key, ids.size());
        dense.ids.push_back(it->second);
    }
    dense.distinct = ids.size();
    return dense;
}

}  // namespace corvane::sim
