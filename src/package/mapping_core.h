#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>

#include "package/core_state.h"

namespace corvane::package {

// The instance layout of corvane_cache._core.MappingCore, the C base of
// corvane_cache.CorvaneCache.
struct MappingCore {
    PyObject_HEAD
    CoreState* state;  // nullptr until __init__ ran
    PyObject* on_evict;
    PyObject* cost_check;  // called for costs that are not a float or an int
    PyObject* timer;       // called for the time when an entry has a deadline
    bool monotonic;        // timer is time.monotonic: read CLOCK_MONOTONIC instead
    bool with_reason;      // on_evict takes (key, value, reason)
};

// The description (a PyType_Spec) from which the module creates the type.
PyType_Spec* mapping_core_spec() noexcept;

// The class that users hold: error messages name it, not MappingCore.
inline constexpr const char PUBLIC_NAME[] = "CorvaneCache";

// The state, or nullptr with RuntimeError set if __init__ never ran.
CoreState* state_of(MappingCore* self);

// The live slot of key, or NO_SLOT: check PyErr_Occurred for an error.
// Counts nothing; runs the stored keys' __eq__.
uint32_t find_slot(CoreState& st, PyObject* key);

// The same with the key's hash (PyObject_Hash(key)) already taken.
uint32_t find_slot_hashed(CoreState& st, PyObject* key, Py_hash_t hash);

// The counted lookup behind get, [] and cached's C hit path: the stored value
// of key as a new reference, counting a hit, or dflt (a new reference;
// nullptr without an exception if dflt is nullptr) when absent or expired,
// counting a miss that is remembered for miss_cost; nullptr with an exception
// on error. May run Python code (__eq__, the timer). requires: hash ==
// PyObject_Hash(key).
PyObject* core_lookup(MappingCore* self, PyObject* key, Py_hash_t hash, PyObject* dflt);

// KeyError(key), with a tuple key kept whole as the one argument, like dict.
void set_key_error(PyObject* key);

// Runs an engine call; false with MemoryError (or RuntimeError for any other
// failure) set if it threw. Every engine call that can allocate goes through
// here, and the engine leaves itself as it was when it throws.
template <typename Call>
bool engine_call(Call call) {
    try {
        call();
        return true;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return false;
}

// True if a call to CorvaneCache.<name>() passed between min and max
// positional arguments and no keyword; else false with TypeError set.
bool check_positional(const char* name, Py_ssize_t nargs, PyObject* kwnames, Py_ssize_t min,
                      Py_ssize_t max);

}  // namespace corvane::package
