// Storage that grows hands the arrays it frees back to the system once a MiB
// has been freed, so that a cache grown to millions of entries does not keep
// its outgrown arrays resident. A binary of its own: it fixes glibc's mmap
// threshold for the whole process.

#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string_view>

#include "cache/time_source.h"
#include "module/corvane_cache.h"
#include "primitives/freed_memory.h"

namespace corvane {
namespace {

uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0;
    uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Valgrind and the sanitizers bring allocators of their own, whose memory
// glibc's trim does not see.
bool glibc_allocates() {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr &&
        std::string_view(preload).find("vgpreload") != std::string_view::npos) {
        return false;
    }
    // Heap blocks from here on, as glibc gives once its threshold has risen.
    return mallopt(M_MMAP_THRESHOLD, 64 << 20) == 1;
}

TEST(FreedMemoryTest, AMibFreedByGrowthLeavesTheResidentSet) {
    if (!glibc_allocates()) {
        GTEST_SKIP() << "not glibc's allocator";
    }
    constexpr uint64_t kBytes = 8 << 20;
    auto outgrown = std::make_unique<char[]>(kBytes);
    std::memset(outgrown.get(), 1, kBytes);
    // Above the outgrown array, so that freeing it leaves a hole the heap's
    // top cannot give back by itself.
    auto grown = std::make_unique<char[]>(4096);
    std::memset(grown.get(), 1, 4096);
    const uint64_t before = resident_bytes();
    outgrown.reset();
    ASSERT_GT(resident_bytes() + kBytes / 2, before) << "the hole left the resident set unasked";

    const uint64_t returns = freed_memory_returns();
    note_freed_by_growth(kBytes);
    EXPECT_EQ(freed_memory_returns(), returns + 1);
    EXPECT_LT(resident_bytes() + kBytes * 3 / 4, before);
}

// What growth frees adds up: below a MiB nothing is returned; the engine's
// own growth reports what it frees.
TEST(FreedMemoryTest, EngineGrowthReportsWhatItFrees) {
    const uint64_t returns = freed_memory_returns();
    note_freed_by_growth(1024);
    EXPECT_EQ(freed_memory_returns(), returns);

    ManualClock clock(1);
    CorvaneCache cache(uint64_t{1} << 16, clock);
    for (uint64_t key = 0; key < (uint64_t{1} << 16); ++key) {
        clock.advance();
        cache.write(key, 1.0, 1);
    }
    // The item index alone frees 1 MiB of outgrown tables on the way.
    EXPECT_GT(freed_memory_returns(), returns);
}

}  // namespace
}  // namespace corvane
