#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace corvane::package {

// The per-interpreter state of corvane_cache._core: its types, which the
// types' own code reaches through PyType_GetModuleState.
struct ModuleState {
    PyObject* mapping_core_type;
    PyObject* call_key_type;
    PyObject* cached_function_type;
    PyObject* bound_cached_type;
    // Separates the positional arguments from the keyword items in a key.
    PyObject* kwargs_mark;
};

// A C function of any of the method signatures, as a method table's
// PyCFunction: the table's flags tell Python how to call it.
template <typename Function>
PyCFunction as_method(Function function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace corvane::package
