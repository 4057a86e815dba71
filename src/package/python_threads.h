#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include "package/writer_mutex.h"

namespace corvane::package {

// WriterMutex's threads on CPython: the global lock is the GIL, the
// semaphore a PyThread lock.
struct PythonThreads {
    using Ident = unsigned long;  // 0 is no thread's ident
    using Semaphore = void;       // PyThread_type_lock is a void*

    static Ident current() noexcept { return PyThread_get_thread_ident(); }
    static Semaphore* make_taken() noexcept {
        PyThread_type_lock lock = PyThread_allocate_lock();
        if (lock != nullptr) {
            PyThread_acquire_lock(lock, WAIT_LOCK);  // free, so this does not block
        }
        return lock;
    }
    static void destroy(Semaphore* lock) noexcept { PyThread_free_lock(lock); }
    static void post(Semaphore* lock) noexcept { PyThread_release_lock(lock); }
    static void wait_unlocked(Semaphore* lock) noexcept {
        Py_BEGIN_ALLOW_THREADS
        PyThread_acquire_lock(lock, WAIT_LOCK);
        Py_END_ALLOW_THREADS
    }
};

using PyWriterMutex = WriterMutex<PythonThreads>;
using PyWriterGuard = WriterGuard<PythonThreads>;

}  // namespace corvane::package
