// corvane_cache._core.MappingCore: the hot path of corvane_cache.CorvaneCache,
// a mapping of any hashable key to any value over the engine's 64-bit keys.
// docs/ARCHITECTURE.md describes the layers, a read and a write, and the
// invariants; this unit is the Python type's wiring over CoreState.

#include "package/mapping_core.h"

#include <algorithm>
#include <cstdint>

#include "package/test_hooks.h"
#include "primitives/contract.h"

namespace corvane::package {

// -- helpers ------------------------------------------------------------------

bool check_positional(const char* name, Py_ssize_t nargs, PyObject* kwnames, Py_ssize_t min,
                      Py_ssize_t max) {
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
        PyErr_Format(PyExc_TypeError, "%s.%s() takes no keyword arguments", PUBLIC_NAME, name);
        return false;
    }
    if (nargs >= min && nargs <= max) {
        return true;
    }
    if (max == 0) {
        PyErr_Format(PyExc_TypeError, "%s.%s() takes no arguments (%zd given)", PUBLIC_NAME, name,
                     nargs);
    } else if (min == max) {
        PyErr_Format(PyExc_TypeError, "%s.%s() takes exactly %zd argument%s (%zd given)",
                     PUBLIC_NAME, name, min, min == 1 ? "" : "s", nargs);
    } else if (nargs < min) {
        PyErr_Format(PyExc_TypeError, "%s.%s() takes at least %zd argument%s (%zd given)",
                     PUBLIC_NAME, name, min, min == 1 ? "" : "s", nargs);
    } else {
        PyErr_Format(PyExc_TypeError, "%s.%s() takes at most %zd argument%s (%zd given)",
                     PUBLIC_NAME, name, max, max == 1 ? "" : "s", nargs);
    }
    return false;
}

void set_key_error(PyObject* key) {
    PyObject* args = PyTuple_Pack(1, key);
    if (args != nullptr) {
        PyErr_SetObject(PyExc_KeyError, args);
        Py_DECREF(args);
    }
}

CoreState* state_of(MappingCore* self) {
    if (self->state == nullptr) {
        PyErr_Format(PyExc_RuntimeError, "%s is not initialised: __init__ was not called",
                     PUBLIC_NAME);
    }
    return self->state;
}

namespace {

// The exception being raised, held aside while more Python code runs.
class HeldError {
public:
    HeldError() = default;
    HeldError(const HeldError&) = delete;
    HeldError& operator=(const HeldError&) = delete;
#if PY_VERSION_HEX >= 0x030C0000
    ~HeldError() {
        Py_XDECREF(m_exc);
    }
    bool empty() const noexcept {
        return m_exc == nullptr;
    }
    void take() noexcept {
        m_exc = PyErr_GetRaisedException();
    }
    void restore() noexcept {
        PyErr_SetRaisedException(m_exc);
        m_exc = nullptr;
    }

private:
    PyObject* m_exc = nullptr;
#else
    ~HeldError() {
        Py_XDECREF(m_type);
        Py_XDECREF(m_value);
        Py_XDECREF(m_traceback);
    }
    bool empty() const noexcept {
        return m_type == nullptr;
    }
    void take() noexcept {
        PyErr_Fetch(&m_type, &m_value, &m_traceback);
    }
    void restore() noexcept {
        PyErr_Restore(m_type, m_value, m_traceback);
        m_type = m_value = m_traceback = nullptr;
    }

private:
    PyObject* m_type = nullptr;
    PyObject* m_value = nullptr;
    PyObject* m_traceback = nullptr;
#endif
};

// True if the guard holds the writer mutex, else false with the exception set.
bool locked(const PyWriterGuard& guard) {
    switch (guard.acquired()) {
        case Acquired::yes:
            return true;
        case Acquired::reentered:
            PyErr_Format(PyExc_RuntimeError,
                         "%s was written to from a key's __hash__ or __eq__ while it was writing; "
                         "that cannot be done safely",
                         PUBLIC_NAME);
            return false;
        case Acquired::no_memory:
            PyErr_NoMemory();
            return false;
    }
    return false;
}

// Compares two keys of one exact type among int, str and bytes, whose
// equality runs no Python code and cannot fail, with the type's own
// comparison: a third of the cost of PyObject_RichCompareBool on an int hit.
// 1 if equal, 0 if not, -1 for any other pair.
int compare_plain(PyObject* stored, PyObject* key) {
    if (!Py_IS_TYPE(stored, Py_TYPE(key)) ||
        !(PyLong_CheckExact(key) || PyUnicode_CheckExact(key) || PyBytes_CheckExact(key))) {
        return -1;
    }
    PyObject* result = Py_TYPE(key)->tp_richcompare(stored, key, Py_EQ);
    const int equal = result == Py_True ? 1 : 0;
    Py_XDECREF(result);
    return equal;
}

// Where the GIL is relied on. Readers (lookup() below and everything that
// calls it without the writer mutex: get, [], in, cost_of, _peek; and len,
// the views, _oldest, _counters, which read the slots directly) take no
// lock: the GIL keeps a writer's changes, which run no Python code between
// its lookup and its unlock, whole to them, and lookup() starts again when
// a comparison's Python code moved `version`. A hit's engine.read() and the
// hit and miss counters also change state under the GIL alone. A
// free-threaded build needs a reader lock (or a seqlock on `version`) here
// and the engine's read under the writer mutex; WriterMutex's flag test
// relies on the GIL too.
//
// The live slot that holds key (hash is mix() of its hash), NO_SLOT if none;
// false with an exception set if a comparison raised. A caller trusts the
// slot only until it runs Python code again.
bool lookup(CoreState& st, PyObject* key, uint32_t hash, uint32_t& found) {
    using Index = KeyIndex<PyRawMemory>;
    for (;;) {
        const uint64_t version = st.version;
        uint64_t b = st.index.home(hash);
        for (;; b = st.index.after(b)) {
            const uint64_t bucket = st.index.bucket(b);
            if (bucket == 0) {
                found = NO_SLOT;
                return true;
            }
            if (Index::hash_in(bucket) != hash) {
                continue;
            }
            const uint32_t idx = Index::slot_in(bucket);
            PyObject* stored = st.slots[idx].key;
            if (st.prefetch_engine) {
                // Probably the key: the engine's memory for it loads while
                // the stored key is compared.
                st.engine.prefetch(st.eid_of(idx));
            }
            if (stored == key) {
                found = idx;
                return true;
            }
            const int plain = compare_plain(stored, key);
            if (plain >= 0) {
                if (plain == 1) {
                    found = idx;
                    return true;
                }
                continue;
            }
            // Held across __eq__, which may remove it from the cache.
            Py_INCREF(stored);
            const int equal = PyObject_RichCompareBool(stored, key, Py_EQ);
            Py_DECREF(stored);
            if (equal < 0) {
                return false;
            }
            if (st.version != version) {
                break;  // the table changed under the comparison: probe again
            }
            if (equal != 0) {
                found = idx;
                return true;
            }
        }
    }
}

uint32_t key_hash(Py_hash_t hash) noexcept {
    return mix(static_cast<uint64_t>(hash));
}

}  // namespace

uint32_t find_slot(CoreState& st, PyObject* key) {
    const Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) {
        return NO_SLOT;
    }
    return find_slot_hashed(st, key, hash);
}

uint32_t find_slot_hashed(CoreState& st, PyObject* key, Py_hash_t hash) {
    uint32_t idx;
    if (!lookup(st, key, key_hash(hash), idx)) {
        return NO_SLOT;
    }
    return idx;
}

namespace {
// Converts a cost to a non-negative finite-or-infinite double; -1 with an
// exception set on error.
double coerce_cost(MappingCore* self, PyObject* cost) {
    double value;
    if (PyFloat_CheckExact(cost)) {
        value = PyFloat_AS_DOUBLE(cost);
    } else if (PyLong_CheckExact(cost)) {
        value = PyLong_AsDouble(cost);
        if (value == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
                return -1.0;
            }
            PyErr_Clear();
            PyErr_SetString(PyExc_ValueError,
                            "cost must be representable as a float; this one is too large");
            return -1.0;
        }
    } else if (self->cost_check == nullptr || self->cost_check == Py_None) {
        PyErr_Format(PyExc_TypeError, "cost must be a float or an int, not %.200s",
                     Py_TYPE(cost)->tp_name);
        return -1.0;
    } else {
        PyObject* checked = PyObject_CallOneArg(self->cost_check, cost);
        if (checked == nullptr) {
            return -1.0;
        }
        value = PyFloat_AsDouble(checked);
        Py_DECREF(checked);
        if (value == -1.0 && PyErr_Occurred()) {
            return -1.0;
        }
    }
    if (!(value >= 0.0)) {  // also refuses NaN
        PyErr_Format(PyExc_ValueError, "cost must be a non-negative number, got %R", cost);
        return -1.0;
    }
    return value;
}

// Calls on_evict for every evicted pair (all of them, whatever raises); the
// first exception propagates. Returns Py_None or nullptr.
PyObject* notify_and_release(MappingCore* self, Released& released) {
    PyObject* callback = self->on_evict;
    HeldError first;
    if (callback != nullptr && callback != Py_None && !released.evicted.empty()) {
        Py_INCREF(callback);
        for (auto [key, value] : released.evicted) {
            PyObject* args[] = {key, value};
            PyObject* result = PyObject_Vectorcall(callback, args, 2, nullptr);
            if (result != nullptr) {
                Py_DECREF(result);
            } else if (first.empty()) {
                first.take();
            } else {
                PyErr_Clear();
            }
        }
        Py_DECREF(callback);
    }
    if (!first.empty()) {
        first.restore();
        return nullptr;
    }
    Py_RETURN_NONE;
}

// -- construction -------------------------------------------------------------

PyObject* core_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<MappingCore*>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    self->state = nullptr;
    self->on_evict = Py_NewRef(Py_None);
    self->cost_check = Py_NewRef(Py_None);
    return reinterpret_cast<PyObject*>(self);
}

int core_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
    auto* self = reinterpret_cast<MappingCore*>(obj);
    static const char* keywords[] = {"maxsize", "on_evict", "cost_check", "reference", nullptr};
    unsigned long long maxsize;
    PyObject* on_evict;
    PyObject* cost_check;
    int reference = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "KOO|p:CorvaneCache",
                                     const_cast<char**>(keywords), &maxsize, &on_evict, &cost_check,
                                     &reference)) {
        return -1;
    }
    if (self->state != nullptr) {
        PyErr_Format(PyExc_RuntimeError, "%s is already initialised", PUBLIC_NAME);
        return -1;
    }
    if (maxsize == 0 || maxsize > CorvaneCache::MAX_SIZE) {
        PyErr_Format(PyExc_ValueError, "maxsize must be between 1 and %llu, got %llu",
                     static_cast<unsigned long long>(CorvaneCache::MAX_SIZE), maxsize);
        return -1;
    }
    if (!engine_call([&] { self->state = new CoreState(maxsize, reference != 0); })) {
        return -1;
    }
    Py_XSETREF(self->on_evict, Py_NewRef(on_evict));
    Py_XSETREF(self->cost_check, Py_NewRef(cost_check));
    return 0;
}

int core_traverse(PyObject* obj, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<MappingCore*>(obj);
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(self->on_evict);
    Py_VISIT(self->cost_check);
    if (self->state != nullptr) {
        const CoreState& st = *self->state;
        for (uint64_t i = 0; i < st.used; ++i) {
            if (st.slots[i].key != nullptr) {
                Py_VISIT(st.slots[i].key);
                Py_VISIT(st.slots[i].value);
            }
        }
    }
    return 0;
}

// Drops every entry; the engine forgets them too, so state stays consistent
// if the object is still reachable after the collector clears it.
int core_clear_refs(PyObject* obj) {
    auto* self = reinterpret_cast<MappingCore*>(obj);
    Slot* detached = nullptr;
    uint64_t count = 0;
    if (self->state != nullptr) {
        CoreState& st = *self->state;
        if (engine_call([&] { st.engine.clear(); })) {
            detached = st.detach(count);
        } else {
            // Nothing can be reported from here: the cache reads as never
            // initialised rather than keep slots the engine still holds.
            PyErr_Clear();
            detached = st.detach(count);
            delete self->state;
            self->state = nullptr;
        }
    }
    PyObject* on_evict = self->on_evict;
    PyObject* cost_check = self->cost_check;
    self->on_evict = nullptr;
    self->cost_check = nullptr;
    // Released only once the state is empty and consistent: a value's
    // __del__ may still use the cache.
    release_detached(detached, count);
    Py_XDECREF(on_evict);
    Py_XDECREF(cost_check);
    return 0;
}

void core_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<MappingCore*>(obj);
    PyTypeObject* type = Py_TYPE(obj);
    PyObject_GC_UnTrack(obj);
    core_clear_refs(obj);
    delete self->state;
    self->state = nullptr;
    type->tp_free(obj);
    Py_DECREF(type);
}

}  // namespace

// -- reads --------------------------------------------------------------------

PyObject* core_lookup(MappingCore* self, PyObject* key, Py_hash_t hash, PyObject* dflt) {
    CoreState* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    const uint32_t idx = find_slot_hashed(*st, key, hash);
    // From here to the return nothing runs Python code.
    if (idx == NO_SLOT) {
        if (PyErr_Occurred()) {
            return nullptr;
        }
        ++st->misses;
        return Py_XNewRef(dflt);
    }
    bool held = false;
    if (!engine_call([&] { held = st->engine.read(st->eid_of(idx)).has_value(); })) {
        return nullptr;
    }
    CORVANE_ASSERT(held);  // every live slot's entry is in the engine
    ++st->hits;
    return Py_NewRef(st->slots[idx].value);
}

namespace {

// core_lookup() with the key's hash taken here.
PyObject* read_value(MappingCore* self, PyObject* key) {
    const Py_hash_t hash = PyObject_Hash(key);
    return hash == -1 ? nullptr : core_lookup(self, key, hash, nullptr);
}

PyObject* core_getitem(PyObject* obj, PyObject* key) {
    PyObject* value = read_value(reinterpret_cast<MappingCore*>(obj), key);
    if (value == nullptr && !PyErr_Occurred()) {
        set_key_error(key);
    }
    return value;
}

PyObject* core_get(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!check_positional("get", nargs, kwnames, 1, 2)) {
        return nullptr;
    }
    PyObject* value = read_value(reinterpret_cast<MappingCore*>(obj), args[0]);
    if (value == nullptr && !PyErr_Occurred()) {
        return Py_NewRef(nargs == 2 ? args[1] : Py_None);
    }
    return value;
}

// The stored slot of key without counting a lookup; nullptr if absent or on
// error (check PyErr_Occurred). Valid until Python code runs.
const Slot* peek_slot(MappingCore* self, PyObject* key) {
    CoreState* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    const uint32_t idx = find_slot(*st, key);
    return idx == NO_SLOT ? nullptr : &st->slots[idx];
}

int core_contains(PyObject* obj, PyObject* key) {
    const Slot* slot = peek_slot(reinterpret_cast<MappingCore*>(obj), key);
    if (slot == nullptr) {
        return PyErr_Occurred() ? -1 : 0;
    }
    return 1;
}

PyObject* core_peek(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!check_positional("_peek", nargs, kwnames, 2, 2)) {
        return nullptr;
    }
    const Slot* slot = peek_slot(reinterpret_cast<MappingCore*>(obj), args[0]);
    if (slot == nullptr) {
        return PyErr_Occurred() ? nullptr : Py_NewRef(args[1]);
    }
    return Py_NewRef(slot->value);
}

PyObject* core_cost_of(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!check_positional("cost_of", nargs, kwnames, 1, 1)) {
        return nullptr;
    }
    PyObject* key = args[0];
    const Slot* slot = peek_slot(reinterpret_cast<MappingCore*>(obj), key);
    if (slot == nullptr) {
        if (!PyErr_Occurred()) {
            set_key_error(key);
        }
        return nullptr;
    }
    return PyFloat_FromDouble(slot->cost);
}

Py_ssize_t core_len(PyObject* obj) {
    CoreState* st = state_of(reinterpret_cast<MappingCore*>(obj));
    return st == nullptr ? -1 : static_cast<Py_ssize_t>(st->live);
}

// (key, value, cost) as a new tuple: _entries() of 2^20 entries took 0.4-0.7
// instead of 1.0-1.2 us per entry with Py_BuildValue.
PyObject* entry_triple(PyObject* key, PyObject* value, double cost) {
    PyObject* cost_obj = PyFloat_FromDouble(cost);
    if (cost_obj == nullptr) {
        return nullptr;
    }
    PyObject* triple = PyTuple_New(3);
    if (triple == nullptr) {
        Py_DECREF(cost_obj);
        return nullptr;
    }
    PyTuple_SET_ITEM(triple, 0, Py_NewRef(key));
    PyTuple_SET_ITEM(triple, 1, Py_NewRef(value));
    PyTuple_SET_ITEM(triple, 2, cost_obj);
    return triple;
}

// The live entries oldest first as (key, value, cost) triples, or only the
// keys. References are taken before any Python object is allocated: an
// allocation may run the collector, and with it code that changes the cache.
PyObject* entries(MappingCore* self, bool keys_only) {
    CoreState* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    struct Taken {
        PyObject* key;
        PyObject* value;
        double cost;
    };
    const uint64_t count = st->live;
    auto* taken =
        static_cast<Taken*>(PyMem_RawMalloc(std::max<uint64_t>(count, 1) * sizeof(Taken)));
    if (taken == nullptr) {
        return PyErr_NoMemory();
    }
    uint64_t n = 0;
    for (uint32_t idx = st->oldest; idx != NO_SLOT; idx = st->slots[idx].next()) {
        const Slot& slot = st->slots[idx];
        taken[n++] = {Py_NewRef(slot.key), keys_only ? nullptr : Py_NewRef(slot.value), slot.cost};
    }
    CORVANE_ASSERT(n == count);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        const Taken& t = taken[i];
        if (list != nullptr) {
            PyObject* item = keys_only ? Py_NewRef(t.key) : entry_triple(t.key, t.value, t.cost);
            if (item == nullptr) {
                Py_CLEAR(list);
            } else {
                PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
            }
        }
        Py_DECREF(t.key);
        Py_XDECREF(t.value);
    }
    PyMem_RawFree(taken);
    return list;
}

PyObject* core_keys_list(PyObject* obj, PyObject*) {
    return entries(reinterpret_cast<MappingCore*>(obj), true);
}

PyObject* core_entries(PyObject* obj, PyObject*) {
    return entries(reinterpret_cast<MappingCore*>(obj), false);
}

PyObject* core_iter(PyObject* obj) {
    PyObject* keys = entries(reinterpret_cast<MappingCore*>(obj), true);
    if (keys == nullptr) {
        return nullptr;
    }
    PyObject* it = PyObject_GetIter(keys);
    Py_DECREF(keys);
    return it;
}

// The oldest stored key, or default when empty; for popitem, which would
// otherwise list every key to take the first.
PyObject* core_oldest(PyObject* obj, PyObject* default_value) {
    CoreState* st = state_of(reinterpret_cast<MappingCore*>(obj));
    if (st == nullptr) {
        return nullptr;
    }
    return Py_NewRef(st->oldest == NO_SLOT ? default_value : st->slots[st->oldest].key);
}

// -- writes -------------------------------------------------------------------

PyObject* store(MappingCore* self, PyObject* key, PyObject* value, PyObject* cost_obj) {
    CoreState* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    double cost = 1.0;
    if (cost_obj != nullptr) {
        cost = coerce_cost(self, cost_obj);
        if (cost < 0.0) {
            return nullptr;
        }
    }
    const Py_hash_t py_hash = PyObject_Hash(key);
    if (py_hash == -1) {
        return nullptr;
    }
    const uint32_t hash = key_hash(py_hash);
    Released released;  // declared before the guard: released after unlocking
    PyWriterGuard guard(st->writers);
    if (!locked(guard)) {
        return nullptr;
    }
    uint32_t idx;
    if (!lookup(*st, key, hash, idx)) {
        return nullptr;
    }
    // From here to the unlock no Python code runs, and every step that can
    // fail comes before the first change or is undone.
    const bool rewrite = idx != NO_SLOT;
    const uint64_t forced = rewrite ? 0 : scripted_evictions(*st);
    try {
        // The newcomer if refused, the one entry the pipeline pushes out per
        // write (and any left queued), and the scripted ones: inline unless
        // scripted.
        released.evicted.reserve(2 + st->engine.pending_evictions() + forced);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    bool fresh = false;
    if (!rewrite) {
        if (!st->make_room()) {
            return PyErr_NoMemory();
        }
        fresh = st->free_head == NO_SLOT;
        idx = st->claim(Py_NewRef(key), Py_NewRef(value), cost, hash);
    }
    const uint64_t eid = st->eid_of(idx);
    bool refused = false;
    const bool written = engine_call([&] {
        if (rewrite) {
            // A rewrite: the engine counts it as a hit and charges nothing.
            st->engine.write(eid, cost * COST_SCALE, 1);
        } else if (scripted_refusal(*st)) {
            refused = true;
        } else {
            st->engine.write(eid, cost * COST_SCALE, 1);
            refused = !st->engine.contains(eid);
        }
    });
    if (!written) {
        if (!rewrite) {
            PyObject* k;
            PyObject* v;
            st->unclaim(idx, fresh, &k, &v);
            released.dropped.push_back(k);  // inline: cannot fail
            released.dropped.push_back(v);
        }
        return nullptr;
    }
    if (rewrite) {
        Slot& slot = st->slots[idx];
        released.dropped.push_back(slot.value);
        slot.value = Py_NewRef(value);
        slot.cost = cost;
    } else {
        st->miss_cost += cost;
        if (refused) {
            ++st->rejections;
            PyObject* k;
            PyObject* v;
            st->release(idx, &k, &v);
            released.evicted.push_back({k, v});
        }
    }
    while (auto entry = st->engine.popitem()) {
        const uint32_t gone = st->slot_of(entry->key);
        CORVANE_ASSERT(gone != NO_SLOT);
        PyObject* k;
        PyObject* v;
        st->release(gone, &k, &v);
        released.evicted.push_back({k, v});
        ++st->evictions;
    }
    if (!rewrite) {
        evict_scripted(*st, released);
    }
    guard.unlock();
    return notify_and_release(self, released);
}

PyObject* core_set(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // set(key, value, /, cost=1.0): only cost may come by keyword.
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    PyObject* cost = nargs == 3 ? args[2] : nullptr;
    if (nkw == 1 && nargs == 2) {
        const int is_cost = PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "cost");
        if (is_cost != 0) {
            PyErr_Format(PyExc_TypeError, "%s.set() got an unexpected keyword argument '%U'",
                         PUBLIC_NAME, PyTuple_GET_ITEM(kwnames, 0));
            return nullptr;
        }
        cost = args[2];
    } else if (nkw > 0) {
        PyErr_Format(PyExc_TypeError,
                     "%s.set() takes key and value by position and cost by position or keyword",
                     PUBLIC_NAME);
        return nullptr;
    } else if (!check_positional("set", nargs, nullptr, 2, 3)) {
        return nullptr;
    }
    return store(reinterpret_cast<MappingCore*>(obj), args[0], args[1], cost);
}

// Removes key; its value as a new reference, nullptr without an exception
// when absent, nullptr with one on error.
PyObject* remove(MappingCore* self, PyObject* key) {
    CoreState* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    const Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) {
        return nullptr;
    }
    Released released;
    PyWriterGuard guard(st->writers);
    if (!locked(guard)) {
        return nullptr;
    }
    uint32_t idx;
    if (!lookup(*st, key, key_hash(hash), idx) || idx == NO_SLOT) {
        return nullptr;
    }
    bool erased = false;
    if (!engine_call([&] { erased = st->engine.erase(st->eid_of(idx)); })) {
        return nullptr;
    }
    CORVANE_ASSERT(erased);  // every live slot's entry is in the engine
    PyObject* stored_key;
    PyObject* value;
    st->release(idx, &stored_key, &value);
    released.dropped.push_back(stored_key);
    return value;
}

int core_ass_subscript(PyObject* obj, PyObject* key, PyObject* value) {
    auto* self = reinterpret_cast<MappingCore*>(obj);
    if (value != nullptr) {
        PyObject* result = store(self, key, value, nullptr);
        if (result == nullptr) {
            return -1;
        }
        Py_DECREF(result);
        return 0;
    }
    PyObject* removed = remove(self, key);
    if (removed == nullptr) {
        if (!PyErr_Occurred()) {
            set_key_error(key);
        }
        return -1;
    }
    Py_DECREF(removed);
    return 0;
}

PyObject* core_pop(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!check_positional("pop", nargs, kwnames, 1, 2)) {
        return nullptr;
    }
    PyObject* removed = remove(reinterpret_cast<MappingCore*>(obj), args[0]);
    if (removed == nullptr && !PyErr_Occurred()) {
        if (nargs == 2) {
            return Py_NewRef(args[1]);
        }
        set_key_error(args[0]);
    }
    return removed;
}

// Removes every entry, in one step that no other writer can interleave with,
// and releases the arrays; with want_items, returns the (key, value) pairs
// oldest first, built before anything changes.
PyObject* take_all(MappingCore* self, bool want_items) {
    CoreState* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    PyWriterGuard guard(st->writers);
    if (!locked(guard)) {
        return nullptr;
    }
    PyObject* list = nullptr;
    if (want_items) {
        // Building may run the collector, whose finalizers can read the
        // cache but not write it (this thread holds the writer mutex, others
        // wait), so the chain stays as it is.
        list = PyList_New(static_cast<Py_ssize_t>(st->live));
        Py_ssize_t i = 0;
        for (uint32_t idx = st->oldest; list != nullptr && idx != NO_SLOT;
             idx = st->slots[idx].next()) {
            PyObject* pair = PyTuple_Pack(2, st->slots[idx].key, st->slots[idx].value);
            if (pair == nullptr) {
                Py_CLEAR(list);
            } else {
                PyList_SET_ITEM(list, i++, pair);
            }
        }
        if (list == nullptr) {
            return nullptr;
        }
    }
    if (!engine_call([&] { st->engine.clear(); })) {
        Py_XDECREF(list);  // its items hold references the slots still hold too
        return nullptr;
    }
    uint64_t count;
    Slot* detached = st->detach(count);
    guard.unlock();
    release_detached(detached, count);
    return want_items ? list : Py_NewRef(Py_None);
}

PyObject* core_clear(PyObject* obj, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!check_positional("clear", nargs, kwnames, 0, 0)) {
        return nullptr;
    }
    return take_all(reinterpret_cast<MappingCore*>(obj), false);
}

PyObject* core_take_all(PyObject* obj, PyObject*) {
    return take_all(reinterpret_cast<MappingCore*>(obj), true);
}

// -- statistics and introspection ----------------------------------------------

PyObject* core_counters(PyObject* obj, PyObject*) {
    CoreState* st = state_of(reinterpret_cast<MappingCore*>(obj));
    if (st == nullptr) {
        return nullptr;
    }
    return Py_BuildValue(
        "(KKdKKKKK)", static_cast<unsigned long long>(st->hits),
        static_cast<unsigned long long>(st->misses), st->miss_cost,
        static_cast<unsigned long long>(st->evictions),
        static_cast<unsigned long long>(st->rejections),
        static_cast<unsigned long long>(st->engine.adaptations() - st->adaptations_before),
        static_cast<unsigned long long>(st->engine.size()),
        static_cast<unsigned long long>(st->engine.capacity()));
}

PyObject* core_reset_stats(PyObject* obj, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!check_positional("reset_stats", nargs, kwnames, 0, 0)) {
        return nullptr;
    }
    CoreState* st = state_of(reinterpret_cast<MappingCore*>(obj));
    if (st == nullptr) {
        return nullptr;
    }
    st->hits = 0;
    st->misses = 0;
    st->miss_cost = 0.0;
    st->evictions = 0;
    st->rejections = 0;
    st->adaptations_before = st->engine.adaptations();
    Py_RETURN_NONE;
}

PyObject* core_allocation(PyObject* obj, PyObject*) {
    CoreState* st = state_of(reinterpret_cast<MappingCore*>(obj));
    if (st == nullptr) {
        return nullptr;
    }
    const auto& quanta = st->engine.main_cache().quanta_alloc();
    return Py_BuildValue("(KKK)", static_cast<unsigned long long>(quanta[0]),
                         static_cast<unsigned long long>(quanta[1]),
                         static_cast<unsigned long long>(quanta[2]));
}

// (slots allocated, index buckets): what the core holds beyond its fixed
// size, which follows the entries held rather than the capacity.
PyObject* core_footprint(PyObject* obj, PyObject*) {
    CoreState* st = state_of(reinterpret_cast<MappingCore*>(obj));
    if (st == nullptr) {
        return nullptr;
    }
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(st->allocated),
                         static_cast<unsigned long long>(st->index.bucket_count()));
}

PyObject* core_maxsize(PyObject* obj, void*) {
    CoreState* st = state_of(reinterpret_cast<MappingCore*>(obj));
    return st == nullptr ? nullptr : PyLong_FromUnsignedLongLong(st->engine.capacity());
}

PyObject* core_policy(PyObject* obj, void*) {
    CoreState* st = state_of(reinterpret_cast<MappingCore*>(obj));
    return st == nullptr ? nullptr : PyUnicode_FromString(st->reference ? "reference" : "corvane");
}

PyObject* core_on_evict(PyObject* obj, void*) {
    auto* self = reinterpret_cast<MappingCore*>(obj);
    return Py_NewRef(self->on_evict != nullptr ? self->on_evict : Py_None);
}

PyObject* core_writing(PyObject* obj, void*) {
    CoreState* st = state_of(reinterpret_cast<MappingCore*>(obj));
    return st == nullptr ? nullptr : PyBool_FromLong(st->writers.held());
}

// Raises AssertionError unless the slots, their chains, the index and the
// engine describe one and the same set of entries with the costs the slots
// hold, and every key still hashes where it is filed.
PyObject* core_check(PyObject* obj, PyObject*) {
    CoreState* st = state_of(reinterpret_cast<MappingCore*>(obj));
    if (st == nullptr) {
        return nullptr;
    }
    if (const char* fault = st->structural_fault()) {
        PyErr_SetString(PyExc_AssertionError, fault);
        return nullptr;
    }
    for (uint32_t idx = st->oldest; idx != NO_SLOT; idx = st->slots[idx].next()) {
        // A key's __hash__ may run code that writes to the cache.
        const uint64_t version = st->version;
        const uint32_t filed_hash = st->slots[idx].hash;
        PyObject* key = Py_NewRef(st->slots[idx].key);
        const Py_hash_t hash = PyObject_Hash(key);
        Py_DECREF(key);
        if (hash == -1) {
            return nullptr;
        }
        if (st->version != version) {
            PyErr_SetString(PyExc_RuntimeError, "the cache changed while it was checked");
            return nullptr;
        }
        if (key_hash(hash) != filed_hash) {
            PyErr_SetString(PyExc_AssertionError, "a live slot's hash is not its key's");
            return nullptr;
        }
    }
    const char* fault = nullptr;
    if (!engine_call([&] { fault = st->engine_fault(); })) {
        return nullptr;
    }
    if (fault != nullptr) {
        PyErr_SetString(PyExc_AssertionError, fault);
        return nullptr;
    }
    Py_RETURN_NONE;
}

template <typename Function>
PyCFunction as_method(Function function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

constexpr int FASTCALL = METH_FASTCALL | METH_KEYWORDS;

// Each docstring opens with the text signature that inspect.signature and
// help() read. pop's optional default has no value to show, as dict.pop's.
PyMethodDef CORE_METHODS[] = {
    {"get", as_method(core_get), FASTCALL,
     "get($self, key, default=None, /)\n--\n\n"
     "The value of key, counted as a hit, or default, counted as a miss."},
    {"set", as_method(core_set), FASTCALL,
     "set($self, key, value, /, cost=1.0)\n--\n\n"
     "Stores value under key with the cost of getting it again (a non-negative real).\n\n"
     "A new key may push other entries out, or be refused itself; on_evict hears of both."},
    {"pop", as_method(core_pop), FASTCALL,
     "pop($self, key, default=<unrepresentable>, /)\n--\n\n"
     "pop(key[, default]): removes key and returns its value, or default if given;\n"
     "else KeyError.\n\n"
     "Not a lookup: counts neither a hit nor a miss, and calls no on_evict."},
    {"clear", as_method(core_clear), FASTCALL,
     "clear($self, /)\n--\n\nRemoves every entry without calling on_evict."},
    {"cost_of", as_method(core_cost_of), FASTCALL,
     "cost_of($self, key, /)\n--\n\nThe cost stored with key, without a lookup; KeyError if "
     "absent."},
    {"reset_stats", as_method(core_reset_stats), FASTCALL,
     "reset_stats($self, /)\n--\n\nZeroes the counters of stats() and cache_info(); the contents "
     "stay."},
    {"_peek", as_method(core_peek), FASTCALL,
     "_peek($self, key, default, /)\n--\n\nThe value of key without counting a lookup, or "
     "default."},
    {"_keys", core_keys_list, METH_NOARGS, "_keys($self, /)\n--\n\nThe stored keys, oldest first."},
    {"_entries", core_entries, METH_NOARGS,
     "_entries($self, /)\n--\n\n(key, value, cost) of every entry, oldest first."},
    {"_oldest", core_oldest, METH_O,
     "_oldest($self, default, /)\n--\n\nThe oldest stored key, or default."},
    {"_take_all", core_take_all, METH_NOARGS,
     "_take_all($self, /)\n--\n\nRemoves and returns every (key, value) at once."},
    {"_counters", core_counters, METH_NOARGS,
     "_counters($self, /)\n--\n\n"
     "(hits, misses, miss_cost, evictions, rejections, adaptations, currsize, maxsize)."},
    {"_allocation", core_allocation, METH_NOARGS,
     "_allocation($self, /)\n--\n\nQuanta of the FIFO, LRU and LFU blocks."},
    {"_footprint", core_footprint, METH_NOARGS,
     "_footprint($self, /)\n--\n\n(slots allocated, index buckets)."},
    {"_check", core_check, METH_NOARGS,
     "_check($self, /)\n--\n\nRaises AssertionError unless slots, key index, order and engine "
     "agree."},
#ifdef CORVANE_TEST_HOOKS
    {"_script_next_write", as_method(core_script_next_write), FASTCALL,
     "_script_next_write($self, refuse, evict, /)\n--\n\n"
     "For tests: the next new key's write is refused and/or also evicts these keys."},
#endif
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS,
     "__class_getitem__($cls, item, /)\n--\n\nMappingCore[K, V] for type hints."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef CORE_GETSET[] = {
    {"maxsize", core_maxsize, nullptr, "The capacity: maxsize rounded up to a multiple of 16.",
     nullptr},
    {"on_evict", core_on_evict, nullptr, "The eviction callback, or None.", nullptr},
    {"policy", core_policy, nullptr,
     "'corvane', the package's policy, or 'reference', the reference design.", nullptr},
    {"_writing", core_writing, nullptr, "True while a write holds the writer lock.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot CORE_SLOTS[] = {
    {Py_tp_doc,
     const_cast<char*>("MappingCore(maxsize, on_evict, cost_check, reference=False)\n--\n\n"
                       "The C part of corvane_cache.CorvaneCache.")},
    {Py_tp_new, reinterpret_cast<void*>(core_new)},
    {Py_tp_init, reinterpret_cast<void*>(core_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(core_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(core_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(core_clear_refs)},
    {Py_tp_iter, reinterpret_cast<void*>(core_iter)},
    {Py_tp_methods, CORE_METHODS},
    {Py_tp_getset, CORE_GETSET},
    {Py_mp_subscript, reinterpret_cast<void*>(core_getitem)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(core_ass_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(core_len)},
    {Py_sq_contains, reinterpret_cast<void*>(core_contains)},
    {0, nullptr},
};

PyType_Spec CORE_SPEC = {
    "corvane_cache._core.MappingCore",
    sizeof(MappingCore),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    CORE_SLOTS,
};

}  // namespace

PyType_Spec* mapping_core_spec() noexcept {
    return &CORE_SPEC;
}

}  // namespace corvane::package
