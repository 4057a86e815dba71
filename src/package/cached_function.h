#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace corvane::package {

// corvane_cache._core.CallKey: a call's arguments as one key whose hash is
// taken once, when it is built, so the cache's index, the decorator's table
// of computations in flight and the store of a miss reuse it.
PyType_Spec* call_key_spec() noexcept;

// corvane_cache._core.CachedFunction: the callable that cached() returns for
// a plain function; a hit runs in C, a miss calls back into Python.
// requires (when its type is created): the module's ModuleState holds
// CallKey's and MappingCore's types.
PyType_Spec* cached_function_spec() noexcept;

// corvane_cache._core.BoundCached: a CachedFunction read from an instance.
PyType_Spec* bound_cached_spec() noexcept;

}  // namespace corvane::package
