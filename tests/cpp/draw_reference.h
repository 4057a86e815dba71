// The blocks' start-index rule written out independently of their code.
#pragma once

#include <cstdint>
#include <random>

namespace corvane::testing_support {

// n == 1 draws nothing; otherwise mask each 32-bit output to the bit length
// of n - 1 and reject values of n or more.
inline uint64_t reference_draw(std::mt19937& generator, uint64_t n) {
    if (n == 1) {
        return 0;
    }
    uint64_t bits = 0;
    while ((uint64_t{1} << bits) < n) {
        ++bits;
    }
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    for (;;) {
        const uint64_t x = static_cast<uint64_t>(generator()) & mask;
        if (x < n) {
            return x;
        }
    }
}

}  // namespace corvane::testing_support
