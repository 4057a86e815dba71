#include "package/writer_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace corvane::package {
namespace {

// Threads under a global lock, as Python threads run under the GIL: every
// test thread holds `gil` while it runs "Python code" and gives it up only
// where CPython would (waiting in the mutex, or a yield that stands for the
// interpreter switching threads).
struct GilThreads {
    using Ident = std::thread::id;  // Ident{} is no thread
    struct Semaphore {
        std::binary_semaphore posted{0};
    };

    static inline std::mutex gil;
    static inline bool fail_next_semaphore = false;
    static inline int semaphores_made = 0;
    static inline std::atomic<int> waiting{0};  // in wait_unlocked now
    static inline std::atomic<int> waits{0};    // calls of wait_unlocked

    static Ident current() noexcept { return std::this_thread::get_id(); }
    static Semaphore* make_taken() {
        if (fail_next_semaphore) {
            fail_next_semaphore = false;
            return nullptr;
        }
        ++semaphores_made;
        return new Semaphore;
    }
    static void destroy(Semaphore* s) noexcept { delete s; }
    static void post(Semaphore* s) noexcept { s->posted.release(); }
    static void wait_unlocked(Semaphore* s) {
        ++waiting;
        ++waits;
        gil.unlock();
        s->posted.acquire();
        gil.lock();
        --waiting;
    }
    // What the interpreter does between bytecodes: lets another thread run.
    static void switch_threads() {
        gil.unlock();
        std::this_thread::yield();
        gil.lock();
    }
};

using Mutex = WriterMutex<GilThreads>;
using Guard = WriterGuard<GilThreads>;

class WriterMutexTest : public ::testing::Test {
protected:
    void SetUp() override {
        GilThreads::fail_next_semaphore = false;
        GilThreads::semaphores_made = 0;
        GilThreads::waiting = 0;
        GilThreads::waits = 0;
    }

    // Runs body in a new thread that holds the GIL while it runs.
    static std::thread python_thread(std::function<void()> body) {
        return std::thread([body = std::move(body)] {
            std::lock_guard<std::mutex> gil(GilThreads::gil);
            body();
        });
    }

    // Lets other threads run until n of them wait in the mutex.
    static void until_waiting(int n) {
        while (GilThreads::waiting.load() < n) {
            GilThreads::switch_threads();
        }
    }

    Mutex mutex;
};

TEST_F(WriterMutexTest, FreeMutexIsTakenWithoutASemaphore) {
    std::lock_guard<std::mutex> gil(GilThreads::gil);
    EXPECT_EQ(mutex.acquire(), Acquired::yes);
    EXPECT_TRUE(mutex.held());
    mutex.release();
    EXPECT_FALSE(mutex.held());
    EXPECT_EQ(GilThreads::semaphores_made, 0);
}

TEST_F(WriterMutexTest, HolderThatAcquiresAgainIsRefusedAndKeepsIt) {
    std::lock_guard<std::mutex> gil(GilThreads::gil);
    Guard outer(mutex);
    ASSERT_TRUE(outer.locked());
    {
        Guard inner(mutex);
        EXPECT_EQ(inner.acquired(), Acquired::reentered);
        EXPECT_FALSE(inner.locked());
    }
    EXPECT_TRUE(mutex.held());  // the refused guard released nothing
    outer.unlock();
    EXPECT_FALSE(mutex.held());
}

TEST_F(WriterMutexTest, SemaphoreThatCannotBeMadeIsReportedAndChangesNothing) {
    std::unique_lock<std::mutex> gil(GilThreads::gil);
    ASSERT_EQ(mutex.acquire(), Acquired::yes);
    GilThreads::fail_next_semaphore = true;
    Acquired other = Acquired::yes;
    gil.unlock();
    python_thread([&] { other = mutex.acquire(); }).join();
    gil.lock();
    EXPECT_EQ(other, Acquired::no_memory);
    EXPECT_TRUE(mutex.held());
    mutex.release();
    EXPECT_FALSE(mutex.held());
}

// A release with a waiter leaves the mutex held for a thread on the
// semaphore: the releaser, writing again at once, queues there too instead
// of taking it back through the flag. (Which waiter wins the semaphore is
// the semaphore's choice.)
TEST_F(WriterMutexTest, ReleaseWithAWaiterHandsOverThroughTheSemaphore) {
    std::vector<std::string> order;
    std::unique_lock<std::mutex> gil(GilThreads::gil);
    ASSERT_EQ(mutex.acquire(), Acquired::yes);
    std::thread waiter = python_thread([&] {
        ASSERT_EQ(mutex.acquire(), Acquired::yes);
        order.push_back("waiter");
        mutex.release();
    });
    until_waiting(1);
    mutex.release();
    EXPECT_TRUE(mutex.held());  // on its way to a waiter
    ASSERT_EQ(mutex.acquire(), Acquired::yes);
    order.push_back("releaser");
    EXPECT_EQ(GilThreads::waits, 2);  // the releaser waited too
    mutex.release();
    gil.unlock();
    waiter.join();
    EXPECT_EQ(order.size(), 2u);
    EXPECT_FALSE(mutex.held());
    EXPECT_EQ(GilThreads::semaphores_made, 1);
}

// Writers that let other threads run inside their critical section never
// overlap, and every one of them gets through.
TEST_F(WriterMutexTest, WritersExcludeEachOther) {
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 300;
    int inside = 0;
    int overlaps = 0;
    int completed = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.push_back(python_thread([&] {
            for (int i = 0; i < ROUNDS; ++i) {
                Guard guard(mutex);
                ASSERT_TRUE(guard.locked());
                overlaps += inside != 0;
                ++inside;
                GilThreads::switch_threads();  // a key's __eq__ runs here
                --inside;
                ++completed;
            }
        }));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(completed, THREADS * ROUNDS);
    EXPECT_FALSE(mutex.held());
}

}  // namespace
}  // namespace corvane::package
