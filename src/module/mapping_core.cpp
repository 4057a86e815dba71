// corvane_cache._core.MappingCore: the hot path of corvane_cache.CorvaneCache.
//
// The package's mapping keeps any hashable key and any value; the controller
// keeps 64-bit keys and (cost, value) pairs. This type joins them in C, on the
// raw C API: a pybind11 method call alone costs about 150 ns, more than a
// whole dict lookup, and a Python-level mapping spent about 600 ns per hit.
//
// How a Python key reaches its entry. `ids` (a dict) maps each stored key to
// its engine key; the engine key's low SLOT_BITS bits index `slots`, which
// own the key, the value and the cost. The high bits are a write sequence
// number, so an engine key is not handed out again for about 2^39 inserts:
// a ghost cache that still remembers an evicted engine key never mistakes a
// new Python key for it. A lookup does not read the dict's int: `by_hash`
// files every live engine key under its key's hash, and the candidate whose
// slot holds the very id object the dict returns is the key. Reading that
// index first lets the engine's memory load while the dict compares keys.
//
// Concurrency. Every call holds the GIL. Readers (lookups, `in`, len, views)
// take no lock: the only Python code they run is the key's own __hash__ and
// __eq__ (and the release of a dict that a clear() swapped out under them),
// before they touch any state. Writers (set, delete, clear) exclude
// each other with `WriterMutex`, because they run Python code (a dict insert
// or delete can call __eq__ of colliding keys) between their steps. Between
// those steps the state is always readable: a dict entry whose slot is free,
// re-used, or not (yet) held by the engine reads as absent. Python objects
// are never allocated or released between an engine change and the slot
// updates that mirror it (an allocation can start the garbage collector, and
// a release can run __del__); callbacks and releases wait until the writer
// mutex is free again.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "module/corvane_cache.h"
#include "primitives/contract.h"

namespace {

using corvane::CorvaneCache;

// Costs reach the engine multiplied by 2^20: its score is an integer product,
// trunc(cost x value x frequency), and the scale keeps costs down to about
// 1e-6 apart (0.001 and 0.002 score 1048 and 2097 per access).
constexpr double COST_SCALE = 1048576.0;
constexpr unsigned SLOT_BITS = 25;  // capacity <= 2^24, plus the newcomer's slot
constexpr uint64_t SLOT_MASK = (uint64_t{1} << SLOT_BITS) - 1;
static_assert(CorvaneCache::MAX_SIZE + 1 <= SLOT_MASK + 1);
constexpr uint64_t FREE_SLOT = std::numeric_limits<uint64_t>::max();

// One stored entry. Live when eid != FREE_SLOT: then key and value are owned
// references, ids[key] is id, and id is an int equal to eid. id is borrowed:
// the dict entry holds it for as long as the slot is live, because a slot is
// always freed before its dict entry is removed or replaced.
struct Slot {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    PyObject* id = nullptr;
    double cost = 0.0;
    uint64_t eid = FREE_SLOT;
    Py_hash_t hash = 0;
};

// The live slots by their key's hash. A lookup whose key is probably filed
// reads its home bucket before it asks the dict, so that the engine's memory
// for that engine key loads while the dict compares keys; the dict then says
// which candidate is the key, by the identity of the id object it returns,
// whose int is never read (one cache miss less in a large cache). A byte per
// bucket, small enough to stay cached, tells "probably this key" from "not
// this key" at the home bucket: an absent key rarely matches it, so it does
// not wait for a bucket. Linear probing over a power-of-two table at most
// about half full; a bucket holds an engine key plus one, 0 when empty, and
// its tag a fingerprint of that key's hash with the low bit set, 0 when
// empty.
class SlotsByHash {
public:
    explicit SlotsByHash(uint64_t slots) {
        while ((uint64_t{1} << m_bits) < slots + slots / 2) {
            ++m_bits;
        }
        m_buckets.assign(uint64_t{1} << m_bits, 0);
        m_tags.assign(m_buckets.size(), 0);
        m_mask = m_buckets.size() - 1;
    }

    // The engine key in hash's home bucket if its tag matches hash, else
    // FREE_SLOT: the right one unless keys of other hashes share the chain.
    uint64_t likely(Py_hash_t hash) const noexcept {
        const uint64_t mixed = mix(hash);
        const uint64_t b = mixed >> (64 - m_bits);
        return m_tags[b] == tag(mixed) ? m_buckets[b] - 1 : FREE_SLOT;
    }

    // Calls visit(eid) for each engine key in the chain that hash probes,
    // until visit returns true. The caller compares hashes.
    template <typename Visit>
    void for_each_candidate(Py_hash_t hash, Visit visit) const {
        for (uint64_t b = home(hash); m_buckets[b] != 0; b = (b + 1) & m_mask) {
            if (visit(m_buckets[b] - 1)) {
                return;
            }
        }
    }

    // Requires: eid is not filed, and a bucket is empty.
    void insert(Py_hash_t hash, uint64_t eid) noexcept {
        const uint64_t mixed = mix(hash);
        uint64_t b = mixed >> (64 - m_bits);
        while (m_buckets[b] != 0) {
            b = (b + 1) & m_mask;
        }
        m_buckets[b] = eid + 1;
        m_tags[b] = tag(mixed);
    }

    // Requires: eid is filed under hash, and hash_of(e) gives the hash of
    // every filed engine key. Later members of the chain shift back, so
    // there are no tombstones.
    template <typename HashOf>
    void erase(Py_hash_t hash, uint64_t eid, HashOf hash_of) noexcept {
        uint64_t hole = home(hash);
        while (m_buckets[hole] != eid + 1) {
            CORVANE_ASSERT(m_buckets[hole] != 0);
            hole = (hole + 1) & m_mask;
        }
        for (uint64_t next = (hole + 1) & m_mask; m_buckets[next] != 0; next = (next + 1) & m_mask) {
            const uint64_t want = home(hash_of(m_buckets[next] - 1));
            // The member at next may fill the hole unless its home lies
            // cyclically in (hole, next].
            if (((next - want) & m_mask) >= ((next - hole) & m_mask)) {
                m_buckets[hole] = m_buckets[next];
                m_tags[hole] = m_tags[next];
                hole = next;
            }
        }
        m_buckets[hole] = 0;
        m_tags[hole] = 0;
    }

    void clear() noexcept {
        std::fill(m_buckets.begin(), m_buckets.end(), 0);
        std::fill(m_tags.begin(), m_tags.end(), 0);
    }

    uint64_t bucket_count() const noexcept { return m_buckets.size(); }
    // The engine key in bucket b, FREE_SLOT if it is empty.
    uint64_t bucket(uint64_t b) const noexcept { return m_buckets[b] - 1; }
    // Whether bucket b's tag is the one an engine key of this hash gets.
    bool tagged_for(uint64_t b, Py_hash_t hash) const noexcept { return m_tags[b] == tag(mix(hash)); }
    bool untagged(uint64_t b) const noexcept { return m_tags[b] == 0; }

private:
    // Fibonacci hashing: int keys hash to themselves, and strided keys would
    // otherwise share chains. The top bits pick the home bucket, the next
    // ones the tag.
    static uint64_t mix(Py_hash_t hash) noexcept {
        return static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ull;
    }
    uint64_t home(Py_hash_t hash) const noexcept { return mix(hash) >> (64 - m_bits); }
    uint8_t tag(uint64_t mixed) const noexcept {
        return static_cast<uint8_t>((mixed >> (56 - m_bits)) | 1);
    }

    std::vector<uint64_t> m_buckets;
    std::vector<uint8_t> m_tags;
    uint64_t m_mask = 0;
    unsigned m_bits = 1;
};

// A mutex for code that holds the GIL: acquiring it never blocks while it is
// free (a flag test), and a waiter blocks outside the GIL on a semaphore that
// the holder releases once per hand-over.
class WriterMutex {
public:
    WriterMutex() = default;
    WriterMutex(const WriterMutex&) = delete;
    WriterMutex& operator=(const WriterMutex&) = delete;
    ~WriterMutex() {
        if (m_handoff != nullptr) {
            PyThread_free_lock(m_handoff);
        }
    }

    // False with a Python exception set when the caller's thread holds it
    // already (a key's __eq__ or __hash__ writing to the cache it is stored
    // in) or when the semaphore cannot be created.
    bool acquire() {
        const unsigned long me = PyThread_get_thread_ident();
        if (!m_held) {
            m_held = true;
            m_owner = me;
            return true;
        }
        if (m_owner == me) {
            PyErr_SetString(PyExc_RuntimeError,
                            "CorvaneCache was written to from a key's __hash__ or __eq__ "
                            "while it was writing; that cannot be done safely");
            return false;
        }
        if (m_handoff == nullptr) {
            m_handoff = PyThread_allocate_lock();
            if (m_handoff == nullptr) {
                PyErr_NoMemory();
                return false;
            }
            PyThread_acquire_lock(m_handoff, WAIT_LOCK);  // starts taken
        }
        ++m_waiters;
        Py_BEGIN_ALLOW_THREADS
        PyThread_acquire_lock(m_handoff, WAIT_LOCK);
        Py_END_ALLOW_THREADS
        --m_waiters;
        // Handed over: m_held stayed true for us.
        m_owner = me;
        return true;
    }

    void release() noexcept {
        if (m_waiters == 0) {
            m_held = false;
        } else {
            // m_held stays true, so nobody else takes it before the waiter
            // that this wakes; one release per hand-over keeps the semaphore
            // binary. Until that waiter runs there is no owner (0 is no
            // thread's ident), so this thread's next acquire queues too.
            m_owner = 0;
            PyThread_release_lock(m_handoff);
        }
    }

    bool held() const noexcept { return m_held; }

private:
    bool m_held = false;
    unsigned long m_owner = 0;
    unsigned m_waiters = 0;
    PyThread_type_lock m_handoff = nullptr;
};

class WriterGuard {
public:
    explicit WriterGuard(WriterMutex& mutex) : m_mutex(mutex), m_locked(mutex.acquire()) {}
    WriterGuard(const WriterGuard&) = delete;
    WriterGuard& operator=(const WriterGuard&) = delete;
    ~WriterGuard() { unlock(); }
    bool locked() const noexcept { return m_locked; }
    void unlock() noexcept {
        if (m_locked) {
            m_locked = false;
            m_mutex.release();
        }
    }

private:
    WriterMutex& m_mutex;
    bool m_locked;
};

// A vector of trivially copyable elements that keeps up to N of them in
// place and moves to the heap only beyond: a typical write releases one or
// two objects and should not pay for an allocation to say so.
template <typename T, size_t N>
class SmallVector {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    SmallVector() = default;
    SmallVector(const SmallVector&) = delete;
    SmallVector& operator=(const SmallVector&) = delete;

    // Room for n elements, so that the next push_backs up to n cannot throw.
    void reserve(size_t n) {
        if (n > N && n > m_heap.capacity()) {
            m_heap.reserve(n);
            if (!m_on_heap) {
                m_heap.assign(m_inline.begin(), m_inline.begin() + m_size);
                m_on_heap = true;
            }
        }
    }
    void push_back(const T& item) {
        if (m_on_heap) {
            m_heap.push_back(item);
        } else if (m_size < N) {
            m_inline[m_size++] = item;
        } else {
            reserve(2 * N);
            m_heap.push_back(item);
        }
    }
    const T* begin() const noexcept { return m_on_heap ? m_heap.data() : m_inline.data(); }
    const T* end() const noexcept { return begin() + size(); }
    size_t size() const noexcept { return m_on_heap ? m_heap.size() : m_size; }
    bool empty() const noexcept { return size() == 0; }

private:
    std::array<T, N> m_inline{};
    size_t m_size = 0;  // elements in m_inline while !m_on_heap
    bool m_on_heap = false;
    std::vector<T> m_heap;
};

struct KeyValue {
    PyObject* key;
    PyObject* value;
};

// Owned references whose release (and, for evictions, whose on_evict call)
// waits until the writer mutex is free.
struct Released {
    SmallVector<KeyValue, 2> evicted;  // for on_evict
    SmallVector<PyObject*, 2> dropped;

    Released() = default;
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;
    ~Released() {
        for (auto [key, value] : evicted) {
            Py_XDECREF(key);
            Py_XDECREF(value);
        }
        for (PyObject* obj : dropped) {
            Py_XDECREF(obj);
        }
    }
};

struct CoreState {
    explicit CoreState(uint64_t maxsize)
        : engine(maxsize), slots(engine.capacity() + 1), by_hash(slots.size()) {
        free_slots.reserve(slots.size());
        for (uint64_t i = slots.size(); i-- > 0;) {
            free_slots.push_back(i);
        }
        evicted_scratch.reserve(8);
        gone_scratch.reserve(8);
    }

    CorvaneCache engine;
    std::vector<Slot> slots;
    SlotsByHash by_hash;
    // Free slot indices, lowest on top.
    std::vector<uint64_t> free_slots;
    uint64_t next_sequence = 0;
    WriterMutex writers;

    uint64_t hits = 0;
    uint64_t misses = 0;
    double miss_cost = 0.0;
    uint64_t evictions = 0;
    uint64_t rejections = 0;
    uint64_t adaptations_before = 0;

    // A write's evicted engine keys and their (key, hash) pairs, kept between
    // writes so that a write allocates nothing for them; used only by the
    // holder of `writers`.
    std::vector<uint64_t> evicted_scratch;
    std::vector<std::pair<PyObject*, Py_hash_t>> gone_scratch;

    // Test hooks: the next new key is refused, or also pushes these out.
    bool force_refuse = false;
    std::vector<uint64_t> force_evict;

    bool is_live(uint64_t eid) const noexcept {
        const Slot& slot = slots[eid & SLOT_MASK];
        return slot.eid == eid;
    }

    // Makes slot idx live; the caller has taken the references.
    void claim(uint64_t idx, const Slot& slot) noexcept {
        slots[idx] = slot;
        by_hash.insert(slot.hash, slot.eid);
    }

    void forget_slot(uint64_t idx) noexcept {
        by_hash.erase(slots[idx].hash, slots[idx].eid,
                      [this](uint64_t eid) { return slots[eid & SLOT_MASK].hash; });
        slots[idx] = Slot{};
    }
};

struct MappingCore {
    PyObject_HEAD
    CoreState* state;
    PyObject* ids;  // dict: stored key -> engine key (int)
    PyObject* on_evict;
    PyObject* cost_check;  // called for costs that are not a float or an int
};

// KeyError(key), with a tuple key kept whole as the one argument, like dict.
void set_key_error(PyObject* key) {
    PyObject* args = PyTuple_Pack(1, key);
    if (args != nullptr) {
        PyErr_SetObject(PyExc_KeyError, args);
        Py_DECREF(args);
    }
}

CoreState* state_of(MappingCore* self) {
    if (self->state == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "cache is not initialised: __init__ was not called");
    }
    return self->state;
}

// The engine key stored in the dict for key, or FREE_SLOT if there is none or
// the entry it names is gone. Returns false with an exception set on error.
// Runs Python code (the keys' __eq__, and the finalisers of a dict that a
// clear() swapped out meanwhile), so a caller trusts eid only while the
// engine holds it.
bool lookup(MappingCore* self, CoreState& st, PyObject* key, Py_hash_t hash, uint64_t& eid) {
    const uint64_t likely = st.by_hash.likely(hash);
    if (likely != FREE_SLOT) {
        // Loads while the dict compares keys.
        st.engine.prefetch(likely);
        __builtin_prefetch(&st.slots[likely & SLOT_MASK]);
    }
    // Held across the search: a key's __eq__, or another thread while it
    // runs, may clear() the cache, which swaps the dict out and drops it.
    PyObject* ids = Py_NewRef(self->ids);
    PyObject* found = _PyDict_GetItem_KnownHash(ids, key, hash);  // borrowed
    eid = FREE_SLOT;
    if (found == nullptr) {
        const bool failed = PyErr_Occurred() != nullptr;
        Py_DECREF(ids);
        return !failed;
    }
    // The dict's __eq__ calls may have run code that wrote to this cache, so
    // the candidates are read only now. A stale dict entry (its slot freed or
    // re-used) matches no live slot's id and reads as absent.
    st.by_hash.for_each_candidate(hash, [&](uint64_t candidate) {
        const Slot& slot = st.slots[candidate & SLOT_MASK];
        if (slot.id != found || slot.hash != hash) {
            return false;
        }
        eid = candidate;
        return true;
    });
    // found is compared, never dereferenced: if a clear() dropped its dict,
    // no live slot holds it and the key reads as absent.
    Py_DECREF(ids);
    if (eid != likely && eid != FREE_SLOT) {
        st.engine.prefetch(eid);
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

// Moves a live slot's references into out and frees the slot.
void release_slot(CoreState& st, uint64_t idx, PyObject** key, PyObject** value) noexcept {
    Slot& slot = st.slots[idx];
    *key = slot.key;
    *value = slot.value;
    st.forget_slot(idx);
    st.free_slots.push_back(idx);
}

// Calls on_evict for every evicted pair (all of them, whatever raises); the
// first exception propagates. Returns Py_None or nullptr.
PyObject* notify_and_release(MappingCore* self, Released& released, PyObject* first_error_type,
                             PyObject* first_error_value, PyObject* first_error_tb) {
    PyObject* callback = self->on_evict;
    if (callback != nullptr && callback != Py_None && !released.evicted.empty()) {
        Py_INCREF(callback);
        for (auto [key, value] : released.evicted) {
            PyObject* args[] = {key, value};
            PyObject* result = PyObject_Vectorcall(callback, args, 2, nullptr);
            if (result != nullptr) {
                Py_DECREF(result);
            } else if (first_error_type == nullptr) {
                PyErr_Fetch(&first_error_type, &first_error_value, &first_error_tb);
            } else {
                PyErr_Clear();
            }
        }
        Py_DECREF(callback);
    }
    if (first_error_type != nullptr) {
        PyErr_Restore(first_error_type, first_error_value, first_error_tb);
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
    self->ids = PyDict_New();
    if (self->ids == nullptr) {
        Py_DECREF(self);
        return nullptr;
    }
    self->on_evict = Py_NewRef(Py_None);
    self->cost_check = Py_NewRef(Py_None);
    return reinterpret_cast<PyObject*>(self);
}

int core_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
    auto* self = reinterpret_cast<MappingCore*>(obj);
    static const char* keywords[] = {"maxsize", "on_evict", "cost_check", nullptr};
    unsigned long long maxsize;
    PyObject* on_evict;
    PyObject* cost_check;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "KOO:MappingCore", const_cast<char**>(keywords),
                                     &maxsize, &on_evict, &cost_check)) {
        return -1;
    }
    if (self->state != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "cache is already initialised");
        return -1;
    }
    if (maxsize == 0 || maxsize > CorvaneCache::MAX_SIZE) {
        PyErr_Format(PyExc_ValueError, "maxsize must be between 1 and %llu, got %llu",
                     static_cast<unsigned long long>(CorvaneCache::MAX_SIZE), maxsize);
        return -1;
    }
    try {
        self->state = new CoreState(maxsize);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    Py_XSETREF(self->on_evict, Py_NewRef(on_evict));
    Py_XSETREF(self->cost_check, Py_NewRef(cost_check));
    return 0;
}

int core_traverse(PyObject* obj, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<MappingCore*>(obj);
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(self->ids);
    Py_VISIT(self->on_evict);
    Py_VISIT(self->cost_check);
    if (self->state != nullptr) {
        for (const Slot& slot : self->state->slots) {
            if (slot.eid != FREE_SLOT) {
                Py_VISIT(slot.key);
                Py_VISIT(slot.value);
            }
        }
    }
    return 0;
}

// Drops every entry; the engine forgets them too, so state stays consistent
// if the object is still reachable after the collector clears it.
int core_clear_refs(PyObject* obj) {
    auto* self = reinterpret_cast<MappingCore*>(obj);
    std::vector<PyObject*> drop;
    if (self->state != nullptr) {
        CoreState& st = *self->state;
        st.engine.clear();
        for (uint64_t i = 0; i < st.slots.size(); ++i) {
            Slot& slot = st.slots[i];
            if (slot.eid != FREE_SLOT) {
                drop.push_back(slot.key);
                drop.push_back(slot.value);
                slot = Slot{};
                st.free_slots.push_back(i);
            }
        }
        st.by_hash.clear();
    }
    // Released only once the state is empty and consistent: a value's
    // __del__ may still use the cache.
    if (self->ids != nullptr) {
        PyObject* fresh = PyDict_New();
        if (fresh != nullptr) {
            drop.push_back(self->ids);
            self->ids = fresh;
        } else {
            PyErr_Clear();
            PyDict_Clear(self->ids);
        }
    }
    drop.push_back(self->on_evict);
    drop.push_back(self->cost_check);
    self->on_evict = nullptr;
    self->cost_check = nullptr;
    for (PyObject* ref : drop) {
        Py_XDECREF(ref);
    }
    return 0;
}

void core_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<MappingCore*>(obj);
    PyTypeObject* type = Py_TYPE(obj);
    PyObject_GC_UnTrack(obj);
    core_clear_refs(obj);
    Py_CLEAR(self->ids);
    delete self->state;
    self->state = nullptr;
    type->tp_free(obj);
    Py_DECREF(type);
}

// -- reads --------------------------------------------------------------------

// The stored value of key as a new reference, counting a hit; nullptr
// without an exception when absent (a miss is counted); nullptr with one on
// error.
PyObject* read_value(MappingCore* self, PyObject* key) {
    CoreState* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    const Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) {
        return nullptr;
    }
    uint64_t eid;
    if (!lookup(self, *st, key, hash, eid)) {
        return nullptr;
    }
    // From here to the return nothing runs Python code.
    if (eid != FREE_SLOT && st->engine.read(eid)) {
        ++st->hits;
        return Py_NewRef(st->slots[eid & SLOT_MASK].value);
    }
    ++st->misses;
    return nullptr;
}

PyObject* core_getitem(PyObject* obj, PyObject* key) {
    PyObject* value = read_value(reinterpret_cast<MappingCore*>(obj), key);
    if (value == nullptr && !PyErr_Occurred()) {
        set_key_error(key);
    }
    return value;
}

PyObject* core_get(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
    if (!_PyArg_CheckPositional("get", nargs, 1, 2)) {
        return nullptr;
    }
    PyObject* value = read_value(reinterpret_cast<MappingCore*>(obj), args[0]);
    if (value == nullptr && !PyErr_Occurred()) {
        return Py_NewRef(nargs == 2 ? args[1] : Py_None);
    }
    return value;
}

// The stored slot of key without counting a lookup; nullptr if absent or on
// error (check PyErr_Occurred).
const Slot* peek_slot(MappingCore* self, PyObject* key) {
    CoreState* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    const Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) {
        return nullptr;
    }
    uint64_t eid;
    if (!lookup(self, *st, key, hash, eid) || eid == FREE_SLOT || !st->engine.contains(eid)) {
        return nullptr;
    }
    return &st->slots[eid & SLOT_MASK];
}

int core_contains(PyObject* obj, PyObject* key) {
    const Slot* slot = peek_slot(reinterpret_cast<MappingCore*>(obj), key);
    if (slot == nullptr) {
        return PyErr_Occurred() ? -1 : 0;
    }
    return 1;
}

PyObject* core_peek(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
    if (!_PyArg_CheckPositional("_peek", nargs, 2, 2)) {
        return nullptr;
    }
    const Slot* slot = peek_slot(reinterpret_cast<MappingCore*>(obj), args[0]);
    if (slot == nullptr) {
        return PyErr_Occurred() ? nullptr : Py_NewRef(args[1]);
    }
    return Py_NewRef(slot->value);
}

PyObject* core_cost_of(PyObject* obj, PyObject* key) {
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
    return st == nullptr ? -1 : static_cast<Py_ssize_t>(st->engine.size());
}

// The live entries in insertion order as (key, value, cost) triples, or only
// the keys. References are taken before any Python object is allocated: an
// allocation may run the collector, and with it code that changes the dict.
PyObject* entries(MappingCore* self, bool keys_only) {
    CoreState* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    std::vector<const Slot*> live;
    live.reserve(static_cast<size_t>(PyDict_GET_SIZE(self->ids)));
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* eid_obj;
    while (PyDict_Next(self->ids, &pos, &key, &eid_obj)) {
        const uint64_t eid = PyLong_AsUnsignedLongLong(eid_obj);
        if (st->is_live(eid) && st->engine.contains(eid)) {
            live.push_back(&st->slots[eid & SLOT_MASK]);
        }
    }
    struct Taken {
        PyObject* key;
        PyObject* value;
        double cost;
    };
    std::vector<Taken> taken;
    taken.reserve(live.size());
    for (const Slot* slot : live) {
        taken.push_back({Py_NewRef(slot->key), Py_NewRef(slot->value), slot->cost});
    }
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(taken.size()));
    Py_ssize_t i = 0;
    for (Taken& t : taken) {
        PyObject* item = nullptr;
        if (list != nullptr) {
            item = keys_only ? Py_NewRef(t.key) : Py_BuildValue("(OOd)", t.key, t.value, t.cost);
        }
        Py_DECREF(t.key);
        Py_DECREF(t.value);
        if (list == nullptr) {
            continue;
        }
        if (item == nullptr) {
            Py_CLEAR(list);
            continue;
        }
        PyList_SET_ITEM(list, i++, item);
    }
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

// -- writes -------------------------------------------------------------------

// Removes evicted keys from the dict. Returns false, keeping the first error,
// if a key's __eq__ raised: that dict entry then names a freed slot, which
// reads as absent and is replaced or removed later.
void forget_keys(MappingCore* self, const std::vector<std::pair<PyObject*, Py_hash_t>>& gone,
                 PyObject** error_type, PyObject** error_value, PyObject** error_tb) {
    for (auto [key, hash] : gone) {
        if (_PyDict_DelItem_KnownHash(self->ids, key, hash) < 0) {
            if (*error_type == nullptr) {
                PyErr_Fetch(error_type, error_value, error_tb);
            } else {
                PyErr_Clear();
            }
        }
    }
}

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
    const Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) {
        return nullptr;
    }
    Released released;  // declared before the guard: released after unlocking
    WriterGuard guard(st->writers);
    if (!guard.locked()) {
        return nullptr;
    }
    uint64_t eid;
    if (!lookup(self, *st, key, hash, eid)) {
        return nullptr;
    }
    const bool rewrite = eid != FREE_SLOT && st->engine.contains(eid);
    uint64_t new_eid = FREE_SLOT;
    if (!rewrite) {
        CORVANE_ASSERT(!st->free_slots.empty());  // at most capacity live + this one
        const uint64_t idx = st->free_slots.back();
        new_eid = st->next_sequence << SLOT_BITS | idx;
        st->engine.prefetch(new_eid);  // overlaps the engine's misses with the dict's
        PyObject* eid_obj = PyLong_FromUnsignedLongLong(new_eid);
        if (eid_obj == nullptr) {
            return nullptr;
        }
        // The slot is claimed only now: the allocation above may have run
        // other code, and nothing of this write was visible yet.
        st->free_slots.pop_back();
        ++st->next_sequence;
        st->claim(idx, Slot{Py_NewRef(key), Py_NewRef(value), eid_obj, cost, new_eid, hash});
        const int set_failed = _PyDict_SetItem_KnownHash(self->ids, key, eid_obj, hash);
        Py_DECREF(eid_obj);
        if (set_failed < 0) {
            PyObject* k;
            PyObject* v;
            release_slot(*st, idx, &k, &v);
            released.dropped.push_back(k);
            released.dropped.push_back(v);
            return nullptr;
        }
    }

    // From the engine write to the end of the slot updates, no Python code.
    std::vector<uint64_t>& evicted = st->evicted_scratch;
    std::vector<std::pair<PyObject*, Py_hash_t>>& gone = st->gone_scratch;
    evicted.clear();
    gone.clear();
    bool refused = false;
    try {
        if (rewrite) {
            // A rewrite: the engine counts it as a hit and charges nothing.
            st->engine.write(eid, cost * COST_SCALE, 1);
        } else if (st->force_refuse) {
            refused = true;
        } else {
            st->engine.write(new_eid, cost * COST_SCALE, 1);
            refused = !st->engine.contains(new_eid);
        }
        while (auto entry = st->engine.popitem()) {
            evicted.push_back(entry->key);
        }
        if (!rewrite) {
            for (uint64_t forced : st->force_evict) {
                if (st->is_live(forced) && st->engine.erase(forced)) {
                    evicted.push_back(forced);
                }
            }
        }
        evicted.reserve(evicted.size() + 1);
        gone.reserve(evicted.size() + 1);
        released.evicted.reserve(evicted.size() + 1);
        released.dropped.reserve(1);
    } catch (const std::bad_alloc&) {
        // Only the vectors above allocate once the engine has answered; an
        // engine that ran out of memory mid-write has failed its own state.
        return PyErr_NoMemory();
    }
    if (rewrite) {
        Slot& slot = st->slots[eid & SLOT_MASK];
        released.dropped.push_back(slot.value);
        slot.value = Py_NewRef(value);
        slot.cost = cost;
    } else {
        st->force_refuse = false;
        st->force_evict.clear();
        st->miss_cost += cost;
        if (refused) {
            ++st->rejections;
            evicted.insert(evicted.begin(), new_eid);  // capacity reserved above
        }
    }
    st->evictions += evicted.size() - (refused ? 1 : 0);
    for (uint64_t gone_eid : evicted) {
        const uint64_t gone_idx = gone_eid & SLOT_MASK;
        CORVANE_ASSERT(st->slots[gone_idx].eid == gone_eid);
        const Py_hash_t gone_hash = st->slots[gone_idx].hash;
        PyObject* k;
        PyObject* v;
        release_slot(*st, gone_idx, &k, &v);
        released.evicted.push_back({k, v});
        gone.emplace_back(k, gone_hash);
    }
    if (gone.empty()) {
        guard.unlock();
        return notify_and_release(self, released, nullptr, nullptr, nullptr);
    }
    // Python code may run again from here: every removed key reads as absent.
    PyObject* error_type = nullptr;
    PyObject* error_value = nullptr;
    PyObject* error_tb = nullptr;
    forget_keys(self, gone, &error_type, &error_value, &error_tb);
    guard.unlock();
    return notify_and_release(self, released, error_type, error_value, error_tb);
}

PyObject* core_set(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* cost = nullptr;
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nkw > 0) {
        if (nkw == 1 && nargs == 2 &&
            PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "cost") == 0) {
            cost = args[2];
        } else {
            PyErr_SetString(PyExc_TypeError,
                            "set() takes key, value and an optional cost, the only keyword");
            return nullptr;
        }
    } else if (!_PyArg_CheckPositional("set", nargs, 2, 3)) {
        return nullptr;
    } else if (nargs == 3) {
        cost = args[2];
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
    WriterGuard guard(st->writers);
    if (!guard.locked()) {
        return nullptr;
    }
    uint64_t eid;
    if (!lookup(self, *st, key, hash, eid)) {
        return nullptr;
    }
    if (eid == FREE_SLOT || !st->engine.contains(eid)) {
        return nullptr;
    }
    const bool erased = st->engine.erase(eid);
    CORVANE_ASSERT(erased);
    PyObject* stored_key;
    PyObject* value;
    release_slot(*st, eid & SLOT_MASK, &stored_key, &value);
    released.dropped.push_back(stored_key);
    if (_PyDict_DelItem_KnownHash(self->ids, stored_key, hash) < 0) {
        // The entry is gone either way; the dict entry reads as absent.
        released.dropped.push_back(value);
        return nullptr;
    }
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

PyObject* core_pop(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
    if (!_PyArg_CheckPositional("pop", nargs, 1, 2)) {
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

// Removes every entry and returns them as (key, value) pairs, in one step
// that no other writer can interleave with.
PyObject* take_all(MappingCore* self, bool want_items) {
    CoreState* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    PyObject* fresh = PyDict_New();
    if (fresh == nullptr) {
        return nullptr;
    }
    Released released;
    WriterGuard guard(st->writers);
    if (!guard.locked()) {
        Py_DECREF(fresh);
        return nullptr;
    }
    // Python code may have run while waiting: the entries are read only now.
    PyObject* old_ids = self->ids;
    std::vector<std::pair<PyObject*, PyObject*>> items;
    try {
        items.reserve(st->engine.size());
    } catch (const std::bad_alloc&) {
        Py_DECREF(fresh);
        return PyErr_NoMemory();
    }
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* eid_obj;
    while (PyDict_Next(old_ids, &pos, &key, &eid_obj)) {
        const uint64_t eid = PyLong_AsUnsignedLongLong(eid_obj);
        if (st->is_live(eid) && st->engine.contains(eid)) {
            PyObject* k;
            PyObject* v;
            release_slot(*st, eid & SLOT_MASK, &k, &v);
            items.emplace_back(k, v);
        }
    }
    // Slots claimed by a write that has not reached the engine cannot exist
    // here (writers exclude each other), so every slot is free now.
    st->engine.clear();
    self->ids = fresh;
    released.dropped.push_back(old_ids);
    guard.unlock();

    PyObject* list = want_items ? PyList_New(static_cast<Py_ssize_t>(items.size())) : nullptr;
    Py_ssize_t i = 0;
    for (auto [k, v] : items) {
        if (list != nullptr) {
            PyObject* pair = PyTuple_Pack(2, k, v);
            if (pair == nullptr) {
                Py_CLEAR(list);
            } else {
                PyList_SET_ITEM(list, i++, pair);
            }
        }
        released.dropped.push_back(k);
        released.dropped.push_back(v);
    }
    if (!want_items) {
        Py_RETURN_NONE;
    }
    return list;
}

PyObject* core_clear(PyObject* obj, PyObject*) {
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
    return Py_BuildValue("(KKdKKKKK)", static_cast<unsigned long long>(st->hits),
                         static_cast<unsigned long long>(st->misses), st->miss_cost,
                         static_cast<unsigned long long>(st->evictions),
                         static_cast<unsigned long long>(st->rejections),
                         static_cast<unsigned long long>(st->engine.adaptations() -
                                                         st->adaptations_before),
                         static_cast<unsigned long long>(st->engine.size()),
                         static_cast<unsigned long long>(st->engine.capacity()));
}

PyObject* core_reset_stats(PyObject* obj, PyObject*) {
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

PyObject* core_maxsize(PyObject* obj, void*) {
    CoreState* st = state_of(reinterpret_cast<MappingCore*>(obj));
    return st == nullptr ? nullptr : PyLong_FromUnsignedLongLong(st->engine.capacity());
}

PyObject* core_on_evict(PyObject* obj, void*) {
    auto* self = reinterpret_cast<MappingCore*>(obj);
    return Py_NewRef(self->on_evict != nullptr ? self->on_evict : Py_None);
}

PyObject* core_writing(PyObject* obj, void*) {
    CoreState* st = state_of(reinterpret_cast<MappingCore*>(obj));
    return st == nullptr ? nullptr : PyBool_FromLong(st->writers.held());
}

// Raises AssertionError unless the dict, the slots and the engine describe
// one and the same set of entries with the costs the slots hold.
PyObject* core_check(PyObject* obj, PyObject*) {
    auto* self = reinterpret_cast<MappingCore*>(obj);
    CoreState* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    auto fail = [](const char* what) {
        PyErr_SetString(PyExc_AssertionError, what);
        return nullptr;
    };
    uint64_t live = 0;
    for (const Slot& slot : st->slots) {
        if (slot.eid == FREE_SLOT) {
            if (slot.key != nullptr || slot.value != nullptr) {
                return fail("a free slot holds references");
            }
            continue;
        }
        ++live;
        if (!st->engine.contains(slot.eid)) {
            return fail("a live slot's entry is not in the engine");
        }
    }
    if (live + st->free_slots.size() != st->slots.size()) {
        return fail("free list and live slots do not add up");
    }
    if (live != st->engine.size()) {
        return fail("engine size differs from the live slots");
    }
    if (static_cast<uint64_t>(PyDict_GET_SIZE(self->ids)) != live) {
        return fail("key table size differs from the live slots");
    }
    if (st->engine.size() > st->engine.capacity()) {
        return fail("more entries than capacity");
    }
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* eid_obj;
    while (PyDict_Next(self->ids, &pos, &key, &eid_obj)) {
        const uint64_t eid = PyLong_AsUnsignedLongLong(eid_obj);
        if (!st->is_live(eid)) {
            return fail("a key names a free slot");
        }
        const Slot& slot = st->slots[eid & SLOT_MASK];
        if (slot.key != key) {
            return fail("a slot holds another key object than the table");
        }
        if (slot.id != eid_obj) {
            return fail("a slot names another id object than the table");
        }
    }
    uint64_t filed = 0;
    for (uint64_t b = 0; b < st->by_hash.bucket_count(); ++b) {
        const uint64_t filed_eid = st->by_hash.bucket(b);
        if (filed_eid == FREE_SLOT && !st->by_hash.untagged(b)) {
            return fail("an empty bucket has a tag");
        }
        if (filed_eid != FREE_SLOT) {
            ++filed;
            if (!st->is_live(filed_eid)) {
                return fail("the hash index files an engine key no live slot has");
            }
            if (!st->by_hash.tagged_for(b, st->slots[filed_eid & SLOT_MASK].hash)) {
                return fail("a bucket's tag is not its engine key's");
            }
        }
    }
    if (filed != live) {
        return fail("the hash index files another number of slots than are live");
    }
    for (uint64_t idx = 0; idx < st->slots.size(); ++idx) {
        if (st->slots[idx].eid == FREE_SLOT) {
            continue;
        }
        bool reachable = false;
        st->by_hash.for_each_candidate(st->slots[idx].hash, [&](uint64_t candidate) {
            reachable = candidate == st->slots[idx].eid;
            return reachable;
        });
        if (!reachable) {
            return fail("a live slot cannot be found from its hash");
        }
    }
    const auto keys = st->engine.keys();
    const auto values = st->engine.values();
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!st->is_live(keys[i])) {
            return fail("the engine holds an entry without a slot");
        }
        const Slot& slot = st->slots[keys[i] & SLOT_MASK];
        if (std::get<0>(values[i]) != slot.cost * COST_SCALE || std::get<1>(values[i]) != 1) {
            return fail("the engine's cost differs from the slot's");
        }
    }
    if (st->engine.pending_evictions() != 0) {
        return fail("evicted entries were left in the engine's queue");
    }
    Py_RETURN_NONE;
}

// Test hook: the next write of a new key is refused (refuse) and/or also
// pushes out the given stored keys, as the engine may do on its own only in
// rare states.
PyObject* core_script_next_write(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
    auto* self = reinterpret_cast<MappingCore*>(obj);
    if (!_PyArg_CheckPositional("_script_next_write", nargs, 2, 2)) {
        return nullptr;
    }
    CoreState* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    const int refuse = PyObject_IsTrue(args[0]);
    if (refuse < 0) {
        return nullptr;
    }
    PyObject* seq = PySequence_Fast(args[1], "evict must be a sequence of stored keys");
    if (seq == nullptr) {
        return nullptr;
    }
    std::vector<uint64_t> forced;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
        PyObject* key = PySequence_Fast_GET_ITEM(seq, i);
        const Py_hash_t hash = PyObject_Hash(key);
        uint64_t eid;
        if (hash == -1 || !lookup(self, *st, key, hash, eid)) {
            Py_DECREF(seq);
            return nullptr;
        }
        if (eid == FREE_SLOT) {
            Py_DECREF(seq);
            set_key_error(key);
            return nullptr;
        }
        forced.push_back(eid);
    }
    Py_DECREF(seq);
    st->force_refuse = refuse != 0;
    st->force_evict = std::move(forced);
    Py_RETURN_NONE;
}

PyMethodDef CORE_METHODS[] = {
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(core_get)), METH_FASTCALL,
     "get(key, default=None): the value of key, counted as a hit, or default (a miss)."},
    {"set", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(core_set)),
     METH_FASTCALL | METH_KEYWORDS,
     "set(key, value, cost=1.0): stores value with the cost of getting it again."},
    {"pop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(core_pop)), METH_FASTCALL,
     "pop(key[, default]): removes key and returns its value; not a lookup."},
    {"clear", core_clear, METH_NOARGS, "Removes every entry without calling on_evict."},
    {"cost_of", core_cost_of, METH_O, "The cost stored with key; KeyError if absent."},
    {"_peek", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(core_peek)),
     METH_FASTCALL, "_peek(key, default): the value without counting a lookup."},
    {"_keys", core_keys_list, METH_NOARGS, "The stored keys, oldest first."},
    {"_entries", core_entries, METH_NOARGS, "(key, value, cost) of every entry, oldest first."},
    {"_take_all", core_take_all, METH_NOARGS, "Removes and returns every (key, value) at once."},
    {"_counters", core_counters, METH_NOARGS,
     "(hits, misses, miss_cost, evictions, rejections, adaptations, currsize, maxsize)."},
    {"reset_stats", core_reset_stats, METH_NOARGS,
     "Zeroes the counters of stats() and cache_info(); contents stay."},
    {"_allocation", core_allocation, METH_NOARGS, "Quanta of the FIFO, LRU and LFU blocks."},
    {"_check", core_check, METH_NOARGS,
     "Raises AssertionError unless key table, entries and engine agree."},
    {"_script_next_write",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(core_script_next_write)),
     METH_FASTCALL, "For tests: _script_next_write(refuse, evict_keys)."},
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS,
     "MappingCore[K, V] for type hints."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef CORE_GETSET[] = {
    {"maxsize", core_maxsize, nullptr, "The capacity: maxsize rounded up to a multiple of 16.",
     nullptr},
    {"on_evict", core_on_evict, nullptr, "The eviction callback, or None.", nullptr},
    {"_writing", core_writing, nullptr, "True while a write holds the writer lock.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot CORE_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("MappingCore(maxsize, on_evict, cost_check): the C part of "
                                  "corvane_cache.CorvaneCache.")},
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

PyModuleDef CORE_MODULE = {
    PyModuleDef_HEAD_INIT, "_core", "The compiled hot path of corvane_cache.", -1,
    nullptr,              nullptr, nullptr,                                   nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__core() {
    PyObject* module = PyModule_Create(&CORE_MODULE);
    if (module == nullptr) {
        return nullptr;
    }
    PyObject* type = PyType_FromSpec(&CORE_SPEC);
    if (type == nullptr || PyModule_AddObject(module, "MappingCore", type) < 0) {
        Py_XDECREF(type);
        Py_DECREF(module);
        return nullptr;
    }
    if (PyModule_AddIntConstant(module, "COST_SCALE", static_cast<long>(COST_SCALE)) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
