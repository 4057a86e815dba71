// Python binding of the controller: _corvane_cache_impl.CorvaneCacheImpl.
// Only wiring and argument conversion live here; every rule about sizes,
// absent keys and rewrites is the controller's, so the C++ tests and Python
// see the same behaviour.

#include <Python.h>

// The reference module is built and shipped for CPython 3.12 alone.
#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030D0000
#error "_corvane_cache_impl is built for CPython 3.12 only"
#endif

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <utility>

#include "module/corvane_cache.h"

namespace py = pybind11;
using corvane::CorvaneCache;

namespace {

using ValuePair = std::pair<double, uint64_t>;

// A (cost, value) pair as it arrives from Python; see its type_caster below.
struct PairArg {
    double cost = 0.0;
    uint64_t value = 0;
};

// Why a CorvaneCacheImpl cannot be used: __new__ made it and __init__ never
// ran, so there is no controller behind it.
constexpr const char* NOT_INITIALIZED = "CorvaneCacheImpl.__init__() was not called on this object";

[[noreturn]] void raise_key_error(uint64_t key) {
    // KeyError(key) with the int itself as argument, like dict.
    PyErr_SetObject(PyExc_KeyError, py::int_(key).ptr());
    throw py::error_already_set();
}

ValuePair getitem(CorvaneCache& cache, uint64_t key) {
    if (auto pair = cache.read(key)) {
        return *pair;
    }
    raise_key_error(key);
}

constexpr const char* INIT_DOC = R"(Initialize Pipeline cache with maximum size

The capacity is maxsize rounded up to a multiple of 16, split into 16 quanta
shared by the FIFO, approximate-LRU and cost-aware LFU blocks (2, 6 and 8 at
start). The ghost caches that steer the split hold a quarter of that (quanta
of a quarter of the main quantum, rounded up, at least 1), and the split is
reconsidered every 8 x capacity reads and writes once the cache is full.
maxsize must be between 1 and 16777216 (2**24); anything else raises
ValueError.)";

}  // namespace

namespace pybind11::detail {

// Every member reaches the controller through this caster, as self. An
// object made by __new__ alone has no controller: pybind11 would hand over
// freshly allocated, never constructed memory in its place.
template <>
class type_caster<CorvaneCache> : public type_caster_base<CorvaneCache> {
public:
    bool load(handle src, bool convert) {
        if (!type_caster_base<CorvaneCache>::load(src, convert)) {
            return false;
        }
        if (!src.is_none() && !constructed(reinterpret_cast<instance*>(src.ptr()))) {
            throw type_error(NOT_INITIALIZED);
        }
        return true;
    }

private:
    // Requires: inst is an instance of the class or of a Python subclass
    // (no implicit conversions are registered, so a loaded object is one).
    bool constructed(instance* inst) const {
        // One controller and no other C++ base: the flag sits in the object.
        // Calling get_value_and_holder (out of line) every time cost a hit
        // about 4 ns of 200.
        if (inst->simple_layout) {
            return inst->simple_holder_constructed;
        }
        return inst->get_value_and_holder(typeinfo).holder_constructed();
    }
};

// A pair is any sequence of exactly two items: item 0 a double, item 1 an
// unsigned 64-bit integer. Unlike pybind11's tuple caster, a length or an item
// that cannot be read is a conversion failure (TypeError) rather than the
// sequence's own error; only exceptions outside Exception (KeyboardInterrupt,
// SystemExit) pass through. A CorvaneCacheImpl passes the sequence check,
// having __len__ and __getitem__, but is never a pair: reading its "items"
// would be counted reads of keys 0 and 1.
template <>
class type_caster<PairArg> {
public:
    PYBIND11_TYPE_CASTER(PairArg, make_caster<ValuePair>::name);

    bool load(handle src, bool convert) {
        PyObject* obj = src.ptr();
        // The usual case, and the cheapest: a tuple's items cannot change
        // while the first one converts, so they are borrowed.
        if (PyTuple_CheckExact(obj)) {
            return PyTuple_GET_SIZE(obj) == 2 &&
                   load_items(PyTuple_GET_ITEM(obj, 0), PyTuple_GET_ITEM(obj, 1), convert);
        }
        if (PyObject_TypeCheck(obj, cache_type()) || PySequence_Check(obj) == 0) {
            return false;
        }
        if (PySequence_Size(obj) != 2) {
            return refuse();
        }
        const auto cost = reinterpret_steal<object>(PySequence_GetItem(obj, 0));
        if (!cost) {
            return refuse();
        }
        const auto count = reinterpret_steal<object>(PySequence_GetItem(obj, 1));
        if (!count) {
            return refuse();
        }
        return load_items(cost, count, convert);
    }

private:
    bool load_items(handle cost, handle count, bool convert) {
        make_caster<double> cost_caster;
        make_caster<uint64_t> value_caster;
        if (!cost_caster.load(cost, convert) || !value_caster.load(count, convert)) {
            return false;
        }
        value = PairArg{cast_op<double>(cost_caster), cast_op<uint64_t>(value_caster)};
        return true;
    }

    // Looked up once: isinstance<CorvaneCache> searches pybind11's type
    // registry on every call, which cost a write about 100 ns.
    static PyTypeObject* cache_type() {
        static PyTypeObject* const type =
            reinterpret_cast<PyTypeObject*>(get_type_handle(typeid(CorvaneCache), true).ptr());
        return type;
    }

    // Clears the error a failed read left, if any, so that pybind11 reports
    // the argument as not convertible.
    static bool refuse() {
        if (PyErr_Occurred() != nullptr) {
            if (PyErr_ExceptionMatches(PyExc_Exception) == 0) {
                throw error_already_set();
            }
            PyErr_Clear();
        }
        return false;
    }
};

}  // namespace pybind11::detail

PYBIND11_MODULE(_corvane_cache_impl, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Internal C++ implementation of The Corvane Cache";

    py::class_<CorvaneCache> impl(m, "CorvaneCacheImpl");
    impl.def(py::init<uint64_t>(), INIT_DOC)
        .def("__getitem__", &getitem)
        .def("__setitem__", [](CorvaneCache& cache, uint64_t key,
                               const PairArg& pair) { cache.write(key, pair.cost, pair.value); })
        .def("__delitem__",
             [](CorvaneCache& cache, uint64_t key) {
                 if (!cache.erase(key)) {
                     raise_key_error(key);
                 }
             })
        .def("__contains__", &CorvaneCache::contains)
        .def("__len__", &CorvaneCache::size)
        .def("__repr__", &CorvaneCache::get_current_config)
        .def("popitem",
             [](CorvaneCache& cache) {
                 auto entry = cache.popitem();
                 if (!entry) {
                     throw py::key_error("popitem(): no evicted entries");
                 }
                 return std::make_pair(entry->key, ValuePair{entry->cost, entry->value});
             })
        .def(
            "get",
            [](CorvaneCache& cache, uint64_t key, const PairArg& default_pair) {
                if (auto pair = cache.read(key)) {
                    return *pair;
                }
                return ValuePair{default_pair.cost, default_pair.value};
            },
            py::arg("key"), py::arg("default") = py::make_tuple(0.0, 0))
        .def("keys", &CorvaneCache::keys)
        .def("values", &CorvaneCache::values)
        .def("clear", &CorvaneCache::clear)
        .def_property_readonly("maxsize", &CorvaneCache::capacity)
        .def_property_readonly("currsize", &CorvaneCache::size)
        .def("empty", &CorvaneCache::empty)
        // For the corvane_cache package: one call per write instead of a
        // write, a membership test and a popitem loop.
        .def(
            "set_and_drain",
            [](CorvaneCache& cache, uint64_t key, const PairArg& pair) {
                cache.write(key, pair.cost, pair.value);
                const bool stored = cache.contains(key);
                py::list evicted;
                while (auto entry = cache.popitem()) {
                    evicted.append(py::int_(entry->key));
                }
                return py::make_tuple(stored, std::move(evicted));
            },
            py::arg("key"), py::arg("value"),
            "Write key like __setitem__, then pop every evicted entry; returns (stored, "
            "evicted keys oldest first). stored is False when the blocks refused the key.")
        .def_property_readonly("adaptations", &CorvaneCache::adaptations,
                               "Number of adaptations that moved a quantum.");
    // With __getitem__ and __len__ alone, iter() and reversed() would walk
    // keys 0, 1, 2... as counted reads until the first absent one. The class
    // is a mapping whose keys() is the way to list what it holds.
    impl.attr("__iter__") = py::none();
    impl.attr("__reversed__") = py::none();
}
