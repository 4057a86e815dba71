#pragma once

#include <cstdint>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace corvane::sim {

// XXH3 of the key's 8 little-endian bytes: the same value on every machine,
// so per-key costs and sketch positions do not depend on byte order.
inline uint64_t hash_key(uint64_t key, uint64_t seed = 0) noexcept {
    unsigned char bytes[sizeof(key)];
    for (unsigned i = 0; i < sizeof(key); ++i) {
        bytes[i] = static_cast<unsigned char>(key >> (8 * i));
    }
    return XXH3_64bits_withSeed(bytes, sizeof(bytes), seed);
}

}  // namespace corvane::sim
