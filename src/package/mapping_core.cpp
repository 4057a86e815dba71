// corvane_cache._core.MappingCore: the hot path of corvane_cache.CorvaneCache,
// a mapping of any hashable key to any value over the engine's 64-bit keys.
// docs/ARCHITECTURE.md describes the layers, a read and a write, and the
// invariants; this unit is the Python type's wiring over CoreState.

#include "package/mapping_core.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>

#include "package/module_state.h"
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

// The time by the cache's timer, never earlier than a time it gave before
// (st.clock keeps the latest); false with an exception set if the timer
// raised or gave something other than a finite real. Runs Python code
// unless the timer is time.monotonic, which is read here as CPython reads
// it: CLOCK_MONOTONIC's nanoseconds over 1e9.
bool read_clock(MappingCore* self, CoreState& st, double& now) {
    double t;
    if (self->monotonic) {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        t = ns % 1000000000 == 0 ? static_cast<double>(ns / 1000000000)
                                 : static_cast<double>(ns) / 1e9;
    } else {
        PyObject* result = PyObject_CallNoArgs(self->timer);
        if (result == nullptr) {
            return false;
        }
        if (PyFloat_Check(result)) {
            t = PyFloat_AS_DOUBLE(result);
        } else if (PyLong_Check(result) && !PyBool_Check(result)) {
            t = PyLong_AsDouble(result);
        } else {
            PyErr_Format(PyExc_TypeError, "%s's timer must return a float or an int, not %.200s",
                         PUBLIC_NAME, Py_TYPE(result)->tp_name);
            Py_DECREF(result);
            return false;
        }
        if (t == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
                Py_DECREF(result);
                return false;
            }
            PyErr_Clear();  // an int beyond a float's range: no finite time either
            t = NEVER;
        }
        if (!std::isfinite(t)) {
            PyErr_Format(PyExc_ValueError, "%s's timer returned %R, not a finite time", PUBLIC_NAME,
                         result);
            Py_DECREF(result);
            return false;
        }
        Py_DECREF(result);
    }
    now = std::max(t, st.clock);
    st.clock = now;
    return true;
}

// The time if any entry has a deadline, else -NEVER without asking the
// timer: nothing has expired then. False with an exception set if the timer
// failed.
bool clock_if_timed(MappingCore* self, CoreState& st, double& now) {
    now = -NEVER;
    return st.timed == 0 || read_clock(self, st, now);
}

// lookup() that reads an expired entry as absent. Reads the clock only when
// the key's entry has a deadline.
bool find_live(MappingCore* self, CoreState& st, PyObject* key, uint32_t hash, uint32_t& found) {
    for (;;) {
        if (!lookup(st, key, hash, found)) {
            return false;
        }
        if (found == NO_SLOT || st.deadline_of(found) == NEVER) {
            return true;
        }
        const uint64_t version = st.version;
        double now;
        if (!read_clock(self, st, now)) {
            return false;
        }
        if (st.version == version) {  // else the timer's code changed the cache
            if (st.expired(found, now)) {
                found = NO_SLOT;
            }
            return true;
        }
    }
}

// Converts a ttl argument to seconds, NEVER for math.inf (no expiry); None
// gives the cache's default. False with an exception set if it is not a
// positive real.
bool coerce_ttl(const CoreState& st, PyObject* obj, double& ttl) {
    if (obj == nullptr || obj == Py_None) {
        ttl = st.default_ttl;
        return true;
    }
    if (PyFloat_Check(obj)) {
        ttl = PyFloat_AS_DOUBLE(obj);
    } else if (PyBool_Check(obj) || PyUnicode_Check(obj) || PyBytes_Check(obj) ||
               Py_TYPE(obj)->tp_as_number == nullptr ||
               (Py_TYPE(obj)->tp_as_number->nb_float == nullptr && !PyLong_Check(obj))) {
        PyErr_Format(PyExc_TypeError, "ttl must be a real number of seconds or None, not %.200s",
                     Py_TYPE(obj)->tp_name);
        return false;
    } else {
        // int, and other reals (Fraction, Decimal, numpy) through __float__.
        ttl = PyLong_Check(obj) ? PyLong_AsDouble(obj) : PyFloat_AsDouble(obj);
        if (ttl == -1.0 && PyErr_Occurred()) {
            if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
                PyErr_Clear();
                PyErr_SetString(PyExc_ValueError,
                                "ttl must be representable as a float; this one is too large");
            }
            return false;
        }
    }
    if (!(ttl > 0.0)) {  // also refuses NaN
        PyErr_Format(PyExc_ValueError,
                     "ttl must be a positive number of seconds (math.inf: no expiry), got %R", obj);
        return false;
    }
    return true;
}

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
    // Both read once: a callback may assign on_evict while the others wait.
    PyObject* callback = self->on_evict;
    const bool with_reason = self->with_reason;
    HeldError first;
    if (callback != nullptr && callback != Py_None && !released.evicted.empty()) {
        Py_INCREF(callback);
        for (auto [key, value, reason] : released.evicted) {
            PyObject* result;
            if (with_reason) {
                PyObject* why = PyUnicode_FromString(reason == EvictReason::expired   ? "expired"
                                                     : reason == EvictReason::refused ? "refused"
                                                                                      : "evicted");
                PyObject* args[] = {key, value, why};
                result = why == nullptr ? nullptr : PyObject_Vectorcall(callback, args, 3, nullptr);
                Py_XDECREF(why);
            } else {
                PyObject* args[] = {key, value};
                result = PyObject_Vectorcall(callback, args, 2, nullptr);
            }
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
    self->timer = Py_NewRef(Py_None);
    self->monotonic = true;
    self->with_reason = false;
    return reinterpret_cast<PyObject*>(self);
}

int core_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
    auto* self = reinterpret_cast<MappingCore*>(obj);
    static const char* keywords[] = {"maxsize", "on_evict",  "cost_check",  "reference", "timer",
                                     "ttl",     "monotonic", "with_reason", nullptr};
    unsigned long long maxsize;
    PyObject* on_evict;
    PyObject* cost_check;
    int reference = 0;
    PyObject* timer = Py_None;
    double ttl = NEVER;
    int monotonic = 0;
    int with_reason = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "KOO|pOdpp:CorvaneCache",
                                     const_cast<char**>(keywords), &maxsize, &on_evict, &cost_check,
                                     &reference, &timer, &ttl, &monotonic, &with_reason)) {
        return -1;
    }
    if (!(ttl > 0.0)) {
        PyErr_SetString(PyExc_ValueError, "ttl must be a positive number of seconds");
        return -1;
    }
    // No timer: the C clock, which reads as time.monotonic does.
    monotonic = monotonic || timer == Py_None;
    if (!monotonic && !PyCallable_Check(timer)) {
        PyErr_Format(PyExc_TypeError, "timer must be callable, not %.200s",
                     Py_TYPE(timer)->tp_name);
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
    self->state->default_ttl = ttl;
    Py_XSETREF(self->on_evict, Py_NewRef(on_evict));
    Py_XSETREF(self->cost_check, Py_NewRef(cost_check));
    Py_XSETREF(self->timer, Py_NewRef(timer));
    self->monotonic = monotonic != 0;
    self->with_reason = with_reason != 0;
    return 0;
}

int core_traverse(PyObject* obj, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<MappingCore*>(obj);
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(self->on_evict);
    Py_VISIT(self->cost_check);
    Py_VISIT(self->timer);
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
    PyObject* timer = self->timer;
    self->on_evict = nullptr;
    self->cost_check = nullptr;
    self->timer = nullptr;
    // Released only once the state is empty and consistent: a value's
    // __del__ may still use the cache.
    release_detached(detached, count);
    Py_XDECREF(on_evict);
    Py_XDECREF(cost_check);
    Py_XDECREF(timer);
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
    uint32_t idx;
    if (!find_live(self, *st, key, key_hash(hash), idx)) {
        return nullptr;
    }
    // From here to the return nothing runs Python code.
    if (idx == NO_SLOT) {
        ++st->misses;
        st->recent_misses.note(hash);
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
    const Py_hash_t hash = PyObject_Hash(key);
    uint32_t idx;
    if (hash == -1 || !find_live(self, *st, key, key_hash(hash), idx)) {
        return nullptr;
    }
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

// Leaves out the expired entries not yet removed (CoreState::count_expired:
// a walk of the due deadlines while they are few, else a pass over the
// slots); expire() makes it O(1) again.
Py_ssize_t core_len(PyObject* obj) {
    auto* self = reinterpret_cast<MappingCore*>(obj);
    CoreState* st = state_of(self);
    double now;
    if (st == nullptr || !clock_if_timed(self, *st, now)) {
        return -1;
    }
    return static_cast<Py_ssize_t>(st->live - st->count_expired(now));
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

enum class Shape { keys, triples, with_ttl };

// (key, value, cost, ttl): ttl is the time left to live, None without expiry.
PyObject* entry_with_ttl(PyObject* key, PyObject* value, double cost, double ttl) {
    PyObject* cost_obj = PyFloat_FromDouble(cost);
    PyObject* left = ttl == NEVER ? Py_NewRef(Py_None) : PyFloat_FromDouble(ttl);
    PyObject* quad = cost_obj != nullptr && left != nullptr ? PyTuple_New(4) : nullptr;
    if (quad == nullptr) {
        Py_XDECREF(cost_obj);
        Py_XDECREF(left);
        return nullptr;
    }
    PyTuple_SET_ITEM(quad, 0, Py_NewRef(key));
    PyTuple_SET_ITEM(quad, 1, Py_NewRef(value));
    PyTuple_SET_ITEM(quad, 2, cost_obj);
    PyTuple_SET_ITEM(quad, 3, left);
    return quad;
}

// The unexpired entries oldest first: only the keys, (key, value, cost)
// triples, or (key, value, cost, ttl). References are taken before any
// Python object is allocated: an allocation may run the collector, and with
// it code that changes the cache.
PyObject* entries(MappingCore* self, Shape shape) {
    CoreState* st = state_of(self);
    double now;
    if (st == nullptr || !clock_if_timed(self, *st, now)) {
        return nullptr;
    }
    const bool keys_only = shape == Shape::keys;
    struct Taken {
        PyObject* key;
        PyObject* value;
        double cost;
        double ttl;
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
        if (!st->expired(idx, now)) {
            taken[n++] = {Py_NewRef(slot.key), keys_only ? nullptr : Py_NewRef(slot.value),
                          slot.cost, st->deadline_of(idx) - now};
        }
    }
    CORVANE_ASSERT(n <= count);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
        const Taken& t = taken[i];
        if (list != nullptr) {
            PyObject* item = keys_only ? Py_NewRef(t.key)
                             : shape == Shape::triples
                                 ? entry_triple(t.key, t.value, t.cost)
                                 : entry_with_ttl(t.key, t.value, t.cost, t.ttl);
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
    return entries(reinterpret_cast<MappingCore*>(obj), Shape::keys);
}

PyObject* core_entries(PyObject* obj, PyObject*) {
    return entries(reinterpret_cast<MappingCore*>(obj), Shape::triples);
}

PyObject* core_entries_with_ttl(PyObject* obj, PyObject*) {
    return entries(reinterpret_cast<MappingCore*>(obj), Shape::with_ttl);
}

PyObject* core_iter(PyObject* obj) {
    PyObject* keys = entries(reinterpret_cast<MappingCore*>(obj), Shape::keys);
    if (keys == nullptr) {
        return nullptr;
    }
    PyObject* it = PyObject_GetIter(keys);
    Py_DECREF(keys);
    return it;
}

// The oldest unexpired key, or default when there is none; for popitem,
// which would otherwise list every key to take the first.
PyObject* core_oldest(PyObject* obj, PyObject* default_value) {
    auto* self = reinterpret_cast<MappingCore*>(obj);
    CoreState* st = state_of(self);
    double now;
    if (st == nullptr || !clock_if_timed(self, *st, now)) {
        return nullptr;
    }
    uint32_t idx = st->oldest;
    while (idx != NO_SLOT && st->expired(idx, now)) {
        idx = st->slots[idx].next();
    }
    return Py_NewRef(idx == NO_SLOT ? default_value : st->slots[idx].key);
}

// -- writes -------------------------------------------------------------------

// Ends a write that failed after it removed expired entries, which on_evict
// still hears of; the write's exception wins over the callback's.
PyObject* fail_after_expiry(MappingCore* self, PyWriterGuard& guard, Released& released) {
    if (released.evicted.empty()) {
        return nullptr;
    }
    HeldError error;
    error.take();
    guard.unlock();
    PyObject* result = notify_and_release(self, released);
    if (result == nullptr) {
        PyErr_Clear();
    }
    Py_XDECREF(result);
    error.restore();
    return nullptr;
}

// Stores value under key. A write first removes the expired entries (when
// the earliest deadline has passed), so that they leave before any live
// entry is pushed out for room.
PyObject* store(MappingCore* self, PyObject* key, PyObject* value, PyObject* cost_obj,
                PyObject* ttl_obj) {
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
    double ttl;
    if (!coerce_ttl(*st, ttl_obj, ttl)) {
        return nullptr;
    }
    const Py_hash_t py_hash = PyObject_Hash(key);
    if (py_hash == -1) {
        return nullptr;
    }
    const uint32_t hash = key_hash(py_hash);
    double now = -NEVER;
    if ((ttl != NEVER || st->timed > 0) && !read_clock(self, *st, now)) {
        return nullptr;
    }
    const double deadline = ttl == NEVER ? NEVER : now + ttl;
    Released released;  // declared before the guard: released after unlocking
    PyWriterGuard guard(st->writers);
    if (!locked(guard)) {
        return nullptr;
    }
    if (st->earliest_deadline() <= now) {
        // If memory for the list runs out, the rest stay until a later
        // write; they read as absent meanwhile.
        st->remove_expired(now, released);
    }
    uint32_t idx;
    if (!lookup(*st, key, hash, idx)) {
        return fail_after_expiry(self, guard, released);
    }
    // From here to the unlock no Python code runs, and every step that can
    // fail comes before the first change or is undone.
    const bool rewrite = idx != NO_SLOT;
    const uint64_t forced = rewrite ? 0 : scripted_evictions(*st);
    try {
        // The newcomer if refused, the one entry the pipeline pushes out per
        // write (and any left queued), and the scripted ones: inline unless
        // scripted or expired ones came first.
        released.evicted.reserve(released.evicted.size() + 2 + st->engine.pending_evictions() +
                                 forced);
        if (deadline != NEVER) {
            st->reserve_deadline();
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return fail_after_expiry(self, guard, released);
    }
    if (deadline != NEVER && !st->make_deadlines()) {
        PyErr_NoMemory();
        return fail_after_expiry(self, guard, released);
    }
    bool fresh = false;
    if (!rewrite) {
        if (!st->make_room()) {
            PyErr_NoMemory();
            return fail_after_expiry(self, guard, released);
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
        return fail_after_expiry(self, guard, released);
    }
    if (st->recent_misses.take(py_hash)) {
        st->miss_cost += cost;  // the caller paid this after missing the key
    }
    if (rewrite) {
        Slot& slot = st->slots[idx];
        released.dropped.push_back(slot.value);
        slot.value = Py_NewRef(value);
        slot.cost = cost;
        st->set_deadline(idx, deadline);
    } else if (refused) {
        ++st->rejections;
        PyObject* k;
        PyObject* v;
        st->release(idx, &k, &v);
        released.evicted.push_back({k, v, EvictReason::refused});
    } else {
        st->set_deadline(idx, deadline);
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
    // set(key, value, /, cost=1.0, *, ttl=None)
    PyObject* cost = nargs == 3 ? args[2] : nullptr;
    PyObject* ttl = nullptr;
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, i);
        PyObject** target = PyUnicode_CompareWithASCIIString(name, "cost") == 0  ? &cost
                            : PyUnicode_CompareWithASCIIString(name, "ttl") == 0 ? &ttl
                                                                                 : nullptr;
        if (target == nullptr) {
            const bool positional = PyUnicode_CompareWithASCIIString(name, "key") == 0 ||
                                    PyUnicode_CompareWithASCIIString(name, "value") == 0;
            PyErr_Format(PyExc_TypeError,
                         positional ? "%s.set() takes key and value by position, not '%U'"
                                    : "%s.set() got an unexpected keyword argument '%U'",
                         PUBLIC_NAME, name);
            return nullptr;
        }
        if (*target != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s.set() got multiple values for argument '%U'",
                         PUBLIC_NAME, name);
            return nullptr;
        }
        *target = args[nargs + i];
    }
    if (!check_positional("set", nargs, nullptr, 2, 3)) {
        return nullptr;
    }
    return store(reinterpret_cast<MappingCore*>(obj), args[0], args[1], cost, ttl);
}

// Removes key; its value as a new reference, nullptr without an exception
// when absent, nullptr with one on error.
PyObject* remove(MappingCore* self, PyObject* key) {
    CoreState* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    const Py_hash_t hash = PyObject_Hash(key);
    double now;
    if (hash == -1 || !clock_if_timed(self, *st, now)) {
        return nullptr;
    }
    Released released;
    PyWriterGuard guard(st->writers);
    if (!locked(guard)) {
        return nullptr;
    }
    uint32_t idx;
    if (!lookup(*st, key, key_hash(hash), idx) || idx == NO_SLOT || st->expired(idx, now)) {
        return nullptr;  // an expired entry reads as absent; a write or expire() removes it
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
        PyObject* result = store(self, key, value, nullptr, nullptr);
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
    double now = -NEVER;
    if (st == nullptr || (want_items && !clock_if_timed(self, *st, now))) {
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
        list = PyList_New(static_cast<Py_ssize_t>(st->live - st->count_expired(now)));
        Py_ssize_t i = 0;
        for (uint32_t idx = st->oldest; list != nullptr && idx != NO_SLOT;
             idx = st->slots[idx].next()) {
            if (st->expired(idx, now)) {
                continue;
            }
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
    auto* self = reinterpret_cast<MappingCore*>(obj);
    CoreState* st = state_of(self);
    double now;
    if (st == nullptr || !clock_if_timed(self, *st, now)) {
        return nullptr;
    }
    return Py_BuildValue(
        "(KKdKKKKKK)", static_cast<unsigned long long>(st->hits),
        static_cast<unsigned long long>(st->misses), st->miss_cost,
        static_cast<unsigned long long>(st->evictions),
        static_cast<unsigned long long>(st->rejections),
        static_cast<unsigned long long>(st->engine.adaptations() - st->adaptations_before),
        static_cast<unsigned long long>(st->expirations),
        static_cast<unsigned long long>(st->live - st->count_expired(now)),
        static_cast<unsigned long long>(st->engine.capacity()));
}

// Sets the counters a copy or a pickle carries, after its entries are
// stored (storing them counts nothing but may move the engine's split).
PyObject* core_restore_counters(PyObject* obj, PyObject* args) {
    CoreState* st = state_of(reinterpret_cast<MappingCore*>(obj));
    if (st == nullptr) {
        return nullptr;
    }
    unsigned long long hits, misses, evictions, rejections, adaptations, expirations;
    double miss_cost;
    if (!PyArg_ParseTuple(args, "KKdKKKK:_restore_counters", &hits, &misses, &miss_cost, &evictions,
                          &rejections, &adaptations, &expirations)) {
        return nullptr;
    }
    st->hits = hits;
    st->misses = misses;
    st->miss_cost = miss_cost;
    st->evictions = evictions;
    st->rejections = rejections;
    st->expirations = expirations;
    // Unsigned: adaptations() - adaptations_before wraps back to the count.
    st->adaptations_before = st->engine.adaptations() - adaptations;
    Py_RETURN_NONE;
}

// The time as the core reads it: time.monotonic() read in C, or the timer,
// never earlier than before.
PyObject* core_now(PyObject* obj, PyObject*) {
    auto* self = reinterpret_cast<MappingCore*>(obj);
    CoreState* st = state_of(self);
    double now;
    if (st == nullptr || !read_clock(self, *st, now)) {
        return nullptr;
    }
    return PyFloat_FromDouble(now);
}

// Removes every expired entry now; how many.
PyObject* core_expire(PyObject* obj, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!check_positional("expire", nargs, kwnames, 0, 0)) {
        return nullptr;
    }
    auto* self = reinterpret_cast<MappingCore*>(obj);
    CoreState* st = state_of(self);
    double now;
    if (st == nullptr || !clock_if_timed(self, *st, now)) {
        return nullptr;
    }
    if (st->earliest_deadline() > now) {
        return PyLong_FromLong(0);
    }
    Released released;
    PyWriterGuard guard(st->writers);
    if (!locked(guard)) {
        return nullptr;
    }
    const uint64_t before = st->expirations;
    const bool all = st->remove_expired(now, released);
    const uint64_t removed = st->expirations - before;
    guard.unlock();
    PyObject* result = notify_and_release(self, released);
    if (result == nullptr) {
        return nullptr;
    }
    Py_DECREF(result);
    return all ? PyLong_FromUnsignedLongLong(removed) : PyErr_NoMemory();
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
    st->expirations = 0;
    st->recent_misses.clear();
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

// (slots allocated, index buckets, deadlines filed): what the core holds
// beyond its fixed size, which follows the entries held rather than the
// capacity.
PyObject* core_footprint(PyObject* obj, PyObject*) {
    CoreState* st = state_of(reinterpret_cast<MappingCore*>(obj));
    if (st == nullptr) {
        return nullptr;
    }
    return Py_BuildValue("(KKK)", static_cast<unsigned long long>(st->allocated),
                         static_cast<unsigned long long>(st->index.bucket_count()),
                         static_cast<unsigned long long>(st->heap.size()));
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

PyObject* core_timer(PyObject* obj, void*) {
    auto* self = reinterpret_cast<MappingCore*>(obj);
    return Py_NewRef(self->timer != nullptr ? self->timer : Py_None);
}

PyObject* core_ttl(PyObject* obj, void*) {
    CoreState* st = state_of(reinterpret_cast<MappingCore*>(obj));
    if (st == nullptr) {
        return nullptr;
    }
    return st->default_ttl == NEVER ? Py_NewRef(Py_None) : PyFloat_FromDouble(st->default_ttl);
}

// _set_on_evict(callback, with_reason): the caller checked the callback and
// decided whether it takes the reason.
PyObject* core_set_on_evict(PyObject* obj, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    if (!check_positional("_set_on_evict", nargs, kwnames, 2, 2)) {
        return nullptr;
    }
    auto* self = reinterpret_cast<MappingCore*>(obj);
    const int with_reason = PyObject_IsTrue(args[1]);
    if (with_reason < 0) {
        return nullptr;
    }
    if (args[0] != Py_None && !PyCallable_Check(args[0])) {
        PyErr_Format(PyExc_TypeError, "on_evict must be callable or None, not %.200s",
                     Py_TYPE(args[0])->tp_name);
        return nullptr;
    }
    Py_XSETREF(self->on_evict, Py_NewRef(args[0]));
    self->with_reason = with_reason != 0;
    Py_RETURN_NONE;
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

constexpr int FASTCALL = METH_FASTCALL | METH_KEYWORDS;

// Each docstring opens with the text signature that inspect.signature and
// help() read. pop's optional default has no value to show, as dict.pop's.
PyMethodDef CORE_METHODS[] = {
    {"get", as_method(core_get), FASTCALL,
     "get($self, key, default=None, /)\n--\n\n"
     "The value of key, counted as a hit, or default, counted as a miss."},
    {"set", as_method(core_set), FASTCALL,
     "set($self, key, value, /, cost=1.0, *, ttl=None)\n--\n\n"
     "Stores value under key with the cost of getting it again (a non-negative real).\n\n"
     "ttl is the entry's time to live in seconds: None for the cache's default, math.inf\n"
     "for none. A new key may push other entries out, or be refused itself; on_evict\n"
     "hears of both."},
    {"expire", as_method(core_expire), FASTCALL,
     "expire($self, /)\n--\n\n"
     "Removes every expired entry now and returns how many; on_evict hears of each."},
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
     "(hits, misses, miss_cost, evictions, rejections, adaptations, expirations, currsize,\n"
     "maxsize)."},
    {"_restore_counters", core_restore_counters, METH_VARARGS,
     "_restore_counters($self, hits, misses, miss_cost, evictions, rejections, adaptations,\n"
     "expirations, /)\n--\n\nSets the counters, as a copy restores them."},
    {"_entries_with_ttl", core_entries_with_ttl, METH_NOARGS,
     "_entries_with_ttl($self, /)\n--\n\n"
     "(key, value, cost, ttl) of every entry, oldest first; ttl is the time left, or None."},
    {"_now", core_now, METH_NOARGS,
     "_now($self, /)\n--\n\nThe time as deadlines are measured, never earlier than before."},
    {"_set_on_evict", as_method(core_set_on_evict), FASTCALL,
     "_set_on_evict($self, callback, with_reason, /)\n--\n\n"
     "Sets on_evict; with_reason: it is called with (key, value, reason)."},
    {"_allocation", core_allocation, METH_NOARGS,
     "_allocation($self, /)\n--\n\nQuanta of the FIFO, LRU and LFU blocks."},
    {"_footprint", core_footprint, METH_NOARGS,
     "_footprint($self, /)\n--\n\n(slots allocated, index buckets, deadlines filed)."},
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
    {"timer", core_timer, nullptr, "The clock that deadlines are measured on.", nullptr},
    {"ttl", core_ttl, nullptr, "The default time to live in seconds, or None.", nullptr},
    {"_writing", core_writing, nullptr, "True while a write holds the writer lock.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot CORE_SLOTS[] = {
    {Py_tp_doc,
     const_cast<char*>("MappingCore(maxsize, on_evict, cost_check, reference=False, timer=None, "
                       "ttl=math.inf, monotonic=False, with_reason=False)\n--\n\n"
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
