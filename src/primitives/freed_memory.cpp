#include "primitives/freed_memory.h"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvane {

namespace {

constexpr uint64_t RETURN_AFTER_BYTES = uint64_t{1} << 20;

std::atomic<uint64_t> g_freed_bytes{0};
std::atomic<uint64_t> g_returns{0};

}  // namespace

void note_freed_by_growth(uint64_t bytes) noexcept {
#if defined(__GLIBC__)
    // Growth doubles, so this runs about once per doubling past a MiB; the
    // trim walks the free chunks, a cost of the same order as the copy.
    if (g_freed_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes >= RETURN_AFTER_BYTES) {
        g_freed_bytes.store(0, std::memory_order_relaxed);
        malloc_trim(0);
        g_returns.fetch_add(1, std::memory_order_relaxed);
    }
#else
    (void)bytes;
#endif
}

uint64_t freed_memory_returns() noexcept {
    return g_returns.load(std::memory_order_relaxed);
}

}  // namespace corvane
