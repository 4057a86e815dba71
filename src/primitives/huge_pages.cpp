#include "primitives/huge_pages.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace corvane {

void advise_huge_pages(void* p, uint64_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t HUGE_PAGE = uintptr_t{1} << 21;
    if (bytes < LARGE_TABLE_BYTES) {
        return;
    }
    const auto start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t first = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const uintptr_t end = (start + bytes) & ~(HUGE_PAGE - 1);
    if (end > first) {
        // A kernel without transparent huge pages refuses; the table works
        // as well on small pages.
        (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    }
#else
    (void)p;
    (void)bytes;
#endif
}

}  // namespace corvane
