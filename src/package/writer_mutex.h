#pragma once

namespace corvane::package {

enum class Acquired { yes, reentered, no_memory };

// A mutex for threads that run under a global lock (the GIL): taking it
// while it is free is a flag test, and a waiter blocks with the global lock
// released, on a semaphore that the holder posts once per hand-over.
//
// Threads supplies, for callers that hold the global lock:
//   Threads::Ident current() -- the calling thread, never Ident{}
//   Threads::Semaphore* make_taken() -- a binary semaphore, taken; nullptr
//     when it cannot be made
//   void destroy(Semaphore*), void post(Semaphore*)
//   void wait_unlocked(Semaphore*) -- takes it, the global lock released
//     while waiting and held again on return
// Every member runs under the global lock, which is what makes the flag
// test safe.
template <typename Threads>
class WriterMutex {
public:
    WriterMutex() = default;
    WriterMutex(const WriterMutex&) = delete;
    WriterMutex& operator=(const WriterMutex&) = delete;
    ~WriterMutex() {
        if (m_handoff != nullptr) {
            Threads::destroy(m_handoff);
        }
    }

    // Refuses (reentered) a thread that holds it already, as a key's __eq__
    // or __hash__ writing to the cache it is stored in would: waiting would
    // never end.
    Acquired acquire() {
        const auto me = Threads::current();
        if (!m_held) {
            m_held = true;
            m_owner = me;
            return Acquired::yes;
        }
        if (m_owner == me) {
            return Acquired::reentered;
        }
        if (m_handoff == nullptr) {
            m_handoff = Threads::make_taken();
            if (m_handoff == nullptr) {
                return Acquired::no_memory;
            }
        }
        ++m_waiters;
        Threads::wait_unlocked(m_handoff);
        --m_waiters;
        // Handed over: m_held stayed true for us.
        m_owner = me;
        return Acquired::yes;
    }

    // Requires: the caller holds it.
    void release() noexcept {
        if (m_waiters == 0) {
            m_held = false;
        } else {
            // m_held stays true, so it passes to a thread on the semaphore
            // (which one is the semaphore's choice), never to one testing
            // the flag; one post per hand-over keeps the semaphore binary.
            // Until a waiter runs there is no owner, so this thread's next
            // acquire queues too.
            m_owner = {};
            Threads::post(m_handoff);
        }
    }

    bool held() const noexcept { return m_held; }

private:
    bool m_held = false;
    typename Threads::Ident m_owner{};                 // meaningful while m_held
    unsigned m_waiters = 0;                            // blocked in acquire()
    typename Threads::Semaphore* m_handoff = nullptr;  // made at the first contention
};

// Holds a WriterMutex from construction to unlock() or destruction, if
// acquire() succeeded.
template <typename Threads>
class WriterGuard {
public:
    explicit WriterGuard(WriterMutex<Threads>& mutex)
        : m_mutex(mutex), m_acquired(mutex.acquire()) {}
    WriterGuard(const WriterGuard&) = delete;
    WriterGuard& operator=(const WriterGuard&) = delete;
    ~WriterGuard() { unlock(); }

    Acquired acquired() const noexcept { return m_acquired; }
    bool locked() const noexcept { return m_locked; }
    void unlock() noexcept {
        if (m_locked) {
            m_locked = false;
            m_mutex.release();
        }
    }

private:
    WriterMutex<Threads>& m_mutex;
    Acquired m_acquired;
    bool m_locked = m_acquired == Acquired::yes;
};

}  // namespace corvane::package
