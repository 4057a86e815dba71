// Allocation failure as an ordinary error: every controller operation either
// completes or throws std::bad_alloc leaving the controller exactly as it
// was. This binary replaces the global operator new with one that can fail
// the n-th allocation, and sweeps n over every allocation of a scripted
// sequence: for each n the script runs on a new controller, the call that
// makes allocation n fails, the whole state must equal a dump taken before
// that call and be consistent, the call is retried and the script goes on
// to the next checkpoint (the end of a phase, or of a stretch of traffic),
// where the state must equal an undisturbed twin's there.

#include <gtest/gtest.h>

#include <iostream>

#include <malloc.h>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cache/time_source.h"
#include "controller_state.h"
#include "module/corvane_cache.h"

namespace {

// Allocations counted since the last arm(); the one numbered g_fail_at
// throws. Counting is on between arm() and disarm() only, and so is the
// balance of bytes allocated minus bytes freed (malloc's usable sizes).
bool g_counting = false;
uint64_t g_allocations = 0;
uint64_t g_fail_at = 0;  // 0: none fails
int64_t g_net_bytes = 0;

void arm(uint64_t fail_at) {
    g_allocations = 0;
    g_net_bytes = 0;
    g_fail_at = fail_at;
    g_counting = true;
}

uint64_t disarm() {
    g_counting = false;
    g_fail_at = 0;
    return g_allocations;
}

}  // namespace

void* operator new(std::size_t size) {
    if (g_counting) {
        ++g_allocations;
        if (g_allocations == g_fail_at) {
            throw std::bad_alloc();
        }
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        if (g_counting) {
            g_net_bytes += static_cast<int64_t>(malloc_usable_size(p));
        }
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* p) noexcept {
    if (g_counting && p != nullptr) {
        g_net_bytes -= static_cast<int64_t>(malloc_usable_size(p));
    }
    std::free(p);
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace corvane {
namespace {

using testing_support::controller_state;
using testing_support::first_difference;
using testing_support::validate_controller;

enum class Op { construct, write, read, erase, popitem, clear };

struct Call {
    Op op;
    uint64_t key = 0;
    double cost = 0.0;
    uint64_t value = 0;
};

// Construction; filling past full (the pipeline pushes entries out); hits;
// rewrites of stored keys; erases, present and absent; popitems; clear;
// then, on a refilled cache, traffic that makes adaptations move quanta: a
// hot set read again and again, costly to miss, under a stream of cheap
// one-time keys, so that the cost-aware block pays and quanta flow to it.
struct Script {
    std::vector<Call> calls;
    // Ascending call counts after which states are compared; the last is
    // calls.size().
    std::vector<uint64_t> checkpoints;
};

Script script(uint64_t size, uint64_t periods) {
    Script result;
    std::vector<Call>& calls = result.calls;
    const auto checkpoint = [&] {
        result.checkpoints.push_back(calls.size());
    };
    calls.push_back({Op::construct});
    checkpoint();
    std::mt19937_64 rng(size);
    const uint64_t capacity = CorvaneCache::capacity_for(size);
    for (uint64_t key = 1; key <= capacity + capacity / 2; ++key) {
        calls.push_back({Op::write, key, 1.0 + static_cast<double>(key % 5), 1 + key % 3});
    }
    checkpoint();
    for (int i = 0; i < 40; ++i) {
        calls.push_back({Op::popitem});
    }
    for (uint64_t i = 0; i < capacity / 2; ++i) {
        const uint64_t key = capacity / 2 + rng() % capacity;
        calls.push_back({Op::read, key});
        calls.push_back({Op::write, key, 2.5, 2});
    }
    checkpoint();
    for (uint64_t i = 0; i < capacity / 8; ++i) {
        calls.push_back({Op::erase, capacity / 2 + rng() % capacity});
        calls.push_back({Op::popitem});
    }
    calls.push_back({Op::clear});
    checkpoint();
    const uint64_t hot = 2 * capacity;
    uint64_t fresh = 1u << 30;
    const uint64_t traffic = periods * CorvaneCache::ADAPTATION_PERIOD_PER_ENTRY * capacity;
    for (uint64_t i = 0; i < capacity + traffic; ++i) {
        if (i % 3 != 0) {
            // Skewed toward low keys; a miss costs up to 512.
            const uint64_t key = 1 + (rng() % hot) * (rng() % hot) / hot;
            const double cost = std::pow(static_cast<double>(1 + key % 8), 3.0);
            calls.push_back({Op::read, key});
            calls.push_back({Op::write, key, cost, 1});
        } else {
            calls.push_back({Op::write, fresh++, 1.0, 1});
        }
        if (i % 5 == 0) {
            calls.push_back({Op::popitem});
        }
        if (i % 2048 == 2047) {
            checkpoint();
        }
    }
    checkpoint();
    return result;
}

struct SweepCase {
    uint64_t size;
    uint64_t periods;  // adaptation periods of traffic on the full cache
    uint64_t min_moves;
    CorvaneCache::GhostSketches sketches = CorvaneCache::GhostSketches::shared;
    friend std::ostream& operator<<(std::ostream& os, const SweepCase& c) {
        return os << c.size
                  << (c.sketches == CorvaneCache::GhostSketches::separate ? "_separate" : "");
    }
};

// One call of the script. A write of a stored key and a read of an absent
// one are calls like any other. Every call runs at its own time.
void apply(std::unique_ptr<CorvaneCache>& cache, ManualClock& clock, const SweepCase& c,
           const Call& call, uint64_t step) {
    clock.set(1000 + step);
    switch (call.op) {
        case Op::construct:
            cache = std::make_unique<CorvaneCache>(c.size, clock, c.sketches);
            break;
        case Op::write:
            cache->write(call.key, call.cost, call.value);
            break;
        case Op::read:
            cache->read(call.key);
            break;
        case Op::erase:
            cache->erase(call.key);
            break;
        case Op::popitem:
            cache->popitem();
            break;
        case Op::clear:
            cache->clear();
            break;
    }
}

std::vector<std::string> state_of(const std::unique_ptr<CorvaneCache>& cache) {
    return cache ? controller_state(*cache) : std::vector<std::string>{"no controller"};
}

class AllocationFailureTest : public ::testing::TestWithParam<SweepCase> {};

TEST_P(AllocationFailureTest, EveryFailedCallLeavesTheControllerAsItWas) {
    const SweepCase c = GetParam();
    const Script s = script(c.size, c.periods);
    const std::vector<Call>& calls = s.calls;

    // The undisturbed twin: allocations per call, and the states at the
    // checkpoints.
    ManualClock twin_clock(0);
    std::unique_ptr<CorvaneCache> twin;
    std::vector<uint64_t> allocations(calls.size());
    std::vector<std::vector<std::string>> twin_states;
    uint64_t total = 0;
    // Calls that widened the main cache's sketch, and the ghosts' (the
    // shared one, or ghost 0's own, which the others match).
    uint64_t main_growths = 0;
    uint64_t ghost_growths = 0;
    const auto ghost_width = [&] {
        return c.sketches == CorvaneCache::GhostSketches::shared
                   ? twin->ghost_sketch().width()
                   : twin->ghost(0).wrapped().sketch().width();
    };
    for (uint64_t step = 0, next_checkpoint = 0; step < calls.size(); ++step) {
        const uint32_t main_width = twin ? twin->main_cache().sketch().width() : 0;
        const uint32_t ghosts_width = twin ? ghost_width() : 0;
        arm(0);
        apply(twin, twin_clock, c, calls[step], step);
        allocations[step] = disarm();
        total += allocations[step];
        if (step > 0) {
            main_growths += twin->main_cache().sketch().width() != main_width ? 1 : 0;
            ghost_growths += ghost_width() != ghosts_width ? 1 : 0;
        }
        if (step + 1 == s.checkpoints[next_checkpoint]) {
            validate_controller(*twin);
            twin_states.push_back(controller_state(*twin));
            ++next_checkpoint;
        }
    }
    // The traffic must have moved quanta, or the moves were never tested; and
    // the sketches of caches above 256 entries grown.
    ASSERT_GE(twin->adaptations(), c.min_moves);
    if (twin->capacity() > 256) {
        ASSERT_GT(main_growths, 0u);
    }
    if (twin->baseline_ghost().capacity() > 256) {
        ASSERT_GT(ghost_growths, 0u);
    }

    uint64_t failures = 0;
    uint64_t failing_step = 0;
    uint64_t before = 0;  // allocations of the calls before failing_step
    for (uint64_t n = 1; n <= total; ++n) {
        while (before + allocations[failing_step] < n) {
            before += allocations[failing_step++];
        }
        ManualClock clock(0);
        std::unique_ptr<CorvaneCache> cache;
        for (uint64_t step = 0; step < failing_step; ++step) {
            apply(cache, clock, c, calls[step], step);
        }
        const std::vector<std::string> snapshot = state_of(cache);
        bool threw = false;
        arm(n - before);
        try {
            apply(cache, clock, c, calls[failing_step], failing_step);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        disarm();
        ASSERT_TRUE(threw) << "allocation " << n << " (call " << failing_step << ") did not fail";
        ++failures;
        if (cache) {
            validate_controller(*cache);
        }
        ASSERT_EQ(first_difference(snapshot, state_of(cache)), "")
            << "after failing allocation " << n - before << " of call " << failing_step << " (op "
            << static_cast<int>(calls[failing_step].op) << ", key " << calls[failing_step].key
            << ")";
        // Retried without failure, then on to the next checkpoint.
        const auto checkpoint =
            std::upper_bound(s.checkpoints.begin(), s.checkpoints.end(), failing_step);
        for (uint64_t step = failing_step; step < *checkpoint; ++step) {
            apply(cache, clock, c, calls[step], step);
        }
        validate_controller(*cache);
        ASSERT_EQ(
            first_difference(twin_states[static_cast<size_t>(checkpoint - s.checkpoints.begin())],
                             controller_state(*cache)),
            "")
            << "at call " << *checkpoint << " after failing allocation " << n - before
            << " of call " << failing_step;
    }
    std::cout << "size " << c.size << ": " << calls.size() << " calls, " << failures
              << " failure points, " << twin->adaptations() << " quantum moves, " << main_growths
              << " + " << ghost_growths << " sketch growths\n";
    RecordProperty("failure_points", static_cast<int>(failures));
    RecordProperty("quantum_moves", static_cast<int>(twin->adaptations()));
}

// Once every cache has grown to its share, an ordinary write (one that moves
// no quantum) allocates nothing, hit or miss, sampled or not; a write that
// moves a quantum allocates only the cost-aware block's selection scratch
// and whatever room the ghost rebuild still lacks.
TEST(SteadyStateTest, WritesThatMoveNoQuantumAllocateNothing) {
    ManualClock clock(1);
    CorvaneCache cache(4096, clock);
    const uint64_t capacity = cache.capacity();
    std::mt19937_64 rng(5);
    uint64_t fresh = 1u << 30;
    const auto traffic = [&](uint64_t writes, uint64_t& allocating_writes, uint64_t& moves) {
        for (uint64_t i = 0; i < writes; ++i) {
            clock.advance(1);
            const uint64_t moves_before = cache.adaptations();
            const bool hot = i % 3 != 0;
            const uint64_t key =
                hot ? 1 + (rng() % (2 * capacity)) * (rng() % (2 * capacity)) / (2 * capacity)
                    : fresh++;
            arm(0);
            cache.write(key, hot ? std::pow(static_cast<double>(1 + key % 8), 3.0) : 1.0, 1);
            const uint64_t allocated = disarm();
            while (cache.popitem()) {
            }
            if (cache.adaptations() != moves_before) {
                ++moves;
            } else if (allocated != 0) {
                ++allocating_writes;
            }
        }
    };
    uint64_t warmup_allocating = 0;
    uint64_t warmup_moves = 0;
    traffic(capacity + 16 * CorvaneCache::ADAPTATION_PERIOD_PER_ENTRY * capacity, warmup_allocating,
            warmup_moves);
    uint64_t allocating = 0;
    uint64_t moves = 0;
    traffic(4 * CorvaneCache::ADAPTATION_PERIOD_PER_ENTRY * capacity, allocating, moves);
    EXPECT_EQ(allocating, 0u) << "writes that moved no quantum but allocated";
    std::cout << "warm-up: " << warmup_moves << " moves; then " << moves
              << " moves and no allocation in the other writes\n";
}

// An empty controller costs about the same at every size, up to the largest:
// nothing is sized for the capacity until entries arrive. Sizes with few
// factors of two start with a wider sketch (up to 2,048 columns).
TEST(EmptyControllerTest, HoldsAFewKilobytesAtEverySize) {
    int64_t bytes_at_256 = 0;
    for (const uint64_t size : {uint64_t{1}, uint64_t{256}, uint64_t{4096}, uint64_t{65536},
                                uint64_t{1} << 20, CorvaneCache::MAX_SIZE, uint64_t{16 * 2047},
                                uint64_t{1'000'000}, CorvaneCache::MAX_SIZE - 16}) {
        arm(0);
        auto cache = std::make_unique<CorvaneCache>(size);
        const uint64_t allocations = disarm();
        const int64_t bytes = g_net_bytes;
        std::cout << "size " << size << ": " << bytes << " bytes in " << allocations
                  << " allocations\n";
        EXPECT_LE(bytes, 64 * 1024) << "size " << size;
        if (size == 256) {
            bytes_at_256 = bytes;
        }
        if (size > 256 && std::has_single_bit(size)) {
            EXPECT_LE(bytes, bytes_at_256) << "size " << size;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, AllocationFailureTest,
                         ::testing::Values(SweepCase{256, 4, 2}, SweepCase{4096, 2, 2},
                                           SweepCase{2048, 3, 1,
                                                     CorvaneCache::GhostSketches::separate}),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace corvane
