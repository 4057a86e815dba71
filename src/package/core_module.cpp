// The module corvane_cache._core: multi-phase initialisation, with the
// MappingCore type in the module's state.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "package/core_state.h"
#include "package/mapping_core.h"

namespace corvane::package {
namespace {

struct ModuleState {
    PyObject* mapping_core_type;
};

ModuleState* module_state(PyObject* module) {
    return static_cast<ModuleState*>(PyModule_GetState(module));
}

int core_exec(PyObject* module) {
    ModuleState* state = module_state(module);
    state->mapping_core_type = PyType_FromModuleAndSpec(module, mapping_core_spec(), nullptr);
    if (state->mapping_core_type == nullptr ||
        PyModule_AddObjectRef(module, "MappingCore", state->mapping_core_type) < 0) {
        return -1;
    }
    return PyModule_AddIntConstant(module, "COST_SCALE", static_cast<long>(COST_SCALE));
}

int core_module_traverse(PyObject* module, visitproc visit, void* arg) {
    Py_VISIT(module_state(module)->mapping_core_type);
    return 0;
}

int core_module_clear(PyObject* module) {
    Py_CLEAR(module_state(module)->mapping_core_type);
    return 0;
}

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

PyMODINIT_FUNC PyInit__core() {
    return PyModuleDef_Init(&corvane::package::CORE_MODULE);
}
