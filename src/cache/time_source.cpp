/*
 * Reads std::chrono::system_clock as whole milliseconds and hands out one shared clock object,
 * kept as a function-local static.
 */
#include "cache/time_source.h"

#include <chrono>

namespace corvane {

uint64_t SystemClock::now_ms() const {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

const SystemClock& SystemClock::instance() noexcept {
    static const SystemClock clock;
    return clock;
}

}  // namespace corvane
