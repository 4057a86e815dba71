#pragma once

// Hooks that let the Python tests script what the engine does only in rare
// states. Built only with CORVANE_TEST_HOOKS (the project's own test builds);
// without it the calls below are empty and the write path has no trace of
// them.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "package/core_state.h"

namespace corvane::package {

#ifdef CORVANE_TEST_HOOKS

// MappingCore._script_next_write(refuse, evict, /): the next write of a new
// key is refused and/or also pushes out the given stored keys.
PyObject* core_script_next_write(PyObject* obj, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);

inline bool scripted_refusal(const CoreState& st) noexcept {
    return st.script.refuse;
}
inline uint64_t scripted_evictions(const CoreState& st) noexcept {
    return st.script.evict.size();
}
// Runs the scripted evictions after a new key's write, and forgets the
// script. Requires: room reserved in released.evicted.
void evict_scripted(CoreState& st, Released& released);

#else

inline bool scripted_refusal(const CoreState&) noexcept {
    return false;
}
inline uint64_t scripted_evictions(const CoreState&) noexcept {
    return 0;
}
inline void evict_scripted(CoreState&, Released&) noexcept {}

#endif

}  // namespace corvane::package
