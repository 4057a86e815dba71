// The module corvane_cache._core: multi-phase initialisation, with its types
// in the module's state.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

#include "package/cached_function.h"
#include "package/core_state.h"
#include "package/mapping_core.h"
#include "package/module_state.h"

namespace corvane::package {
namespace {

ModuleState* module_state(PyObject* module) {
    return static_cast<ModuleState*>(PyModule_GetState(module));
}

// Creates the type that shape describes, keeps it in *slot and adds it to the
// module.
int add_type(PyObject* module, PyType_Spec* shape, PyObject** slot) {
    *slot = PyType_FromModuleAndSpec(module, shape, nullptr);
    if (*slot == nullptr) {
        return -1;
    }
    // The part after the last dot names the attribute: "corvane_cache._core.CallKey" is added as
    // "CallKey". The spec's name must contain a dot, as strrchr returns null without one.
    const char* name = strrchr(shape->name, '.') + 1;
    // Takes a reference of its own, so the one in *slot stays with the state.
    return PyModule_AddObjectRef(module, name, *slot);
}

int core_exec(PyObject* module) {
    ModuleState* state = module_state(module);
    state->kwargs_mark = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    // The chain stops at the first failure and fixes the order: cached_function_spec() comes last
    // because its type needs CallKey's and MappingCore's types in the state. What was stored
    // before a failure is released with the module.
    if (state->kwargs_mark == nullptr ||
        add_type(module, mapping_core_spec(), &state->mapping_core_type) < 0 ||
        add_type(module, call_key_spec(), &state->call_key_type) < 0 ||
        add_type(module, bound_cached_spec(), &state->bound_cached_type) < 0 ||
        add_type(module, cached_function_spec(), &state->cached_function_type) < 0) {
        return -1;
    }
    return PyModule_AddIntConstant(module, "COST_SCALE", static_cast<long>(COST_SCALE));
}

// The types refer to their module and its state refers to them, a cycle the collector can only
// find if each reference is visited. An object added to the state belongs here and in
// core_module_clear.
int core_module_traverse(PyObject* module, visitproc visit, void* arg) {
    ModuleState* state = module_state(module);
    Py_VISIT(state->mapping_core_type);
    Py_VISIT(state->call_key_type);
    Py_VISIT(state->cached_function_type);
    Py_VISIT(state->bound_cached_type);
    Py_VISIT(state->kwargs_mark);
    return 0;
}

int core_module_clear(PyObject* module) {
    ModuleState* state = module_state(module);
    Py_CLEAR(state->mapping_core_type);
    Py_CLEAR(state->call_key_type);
    Py_CLEAR(state->cached_function_type);
    Py_CLEAR(state->bound_cached_type);
    Py_CLEAR(state->kwargs_mark);
    return 0;
}

// May follow a clear by the collector; Py_CLEAR leaves null behind, so the second pass does
// nothing.
void core_module_free(void* module) {
    core_module_clear(static_cast<PyObject*>(module));
}

PyModuleDef_Slot CORE_MODULE_SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(core_exec)},
#if PY_VERSION_HEX >= 0x030D0000
    // Readers rely on the GIL (see lookup() in mapping_core.cpp).
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef CORE_MODULE = {
    PyModuleDef_HEAD_INIT,
    "corvane_cache._core",
    "The compiled hot path of corvane_cache.",
    sizeof(ModuleState),
    nullptr,
    CORE_MODULE_SLOTS,
    core_module_traverse,
    core_module_clear,
    core_module_free,
};

}  // namespace
}  // namespace corvane::package

// Returns the definition; the import machinery creates the module from it and then runs core_exec.
PyMODINIT_FUNC PyInit__core() {
    return PyModuleDef_Init(&corvane::package::CORE_MODULE);
}
