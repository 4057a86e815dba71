// corvane_cache._core.MappingCore: the hot path of corvane_cache.CorvaneCache.
//
// The package's mapping keeps any hashable key and any value; the controller
// keeps 64-bit keys and (cost, value) pairs. This type joins them in C, on the
// raw C API: a pybind11 method call alone costs about 150 ns, more than a
// whole dict lookup, and a Python-level mapping spent about 600 ns per hit.
//
// How a Python key reaches its entry. `slots` own each stored key, value and
// cost; `index`, open addressing over the slots, finds a key's slot by its
// hash, comparing the stored key by identity first and then with __eq__. A
// slot's engine key is a write sequence number << SLOT_BITS | the slot's
// index, so an engine key is not handed out again for about 2^39 inserts: a
// ghost cache that still remembers an evicted engine key never mistakes a new
// Python key for it. The slots also chain the live entries oldest first (the
// iteration order) and the free slots. Both arrays grow with the entries
// held, never past capacity + 1 slots (a full cache and a write's newcomer),
// and clear() releases them: an empty cache holds nothing per unit of
// capacity. A full cache of 2^20 entries holds 40 B of slot and 16 B of
// index per entry.
//
// Concurrency. Every call holds the GIL. A lookup runs Python code in the
// middle of its probe (a stored key's __eq__), which may write to this cache
// or clear it: the probe holds a reference to the key it compares, keeps no
// pointer into the arrays across the call, and starts again if `version`
// moved meanwhile. Readers (lookups, `in`, len, views) take no lock. Writers
// (set, delete, clear) exclude each other with `WriterMutex`, because their
// lookups run such code; once a writer's lookup has answered, it runs no
// Python code until its changes are complete. Python objects are never
// allocated or released in between (an allocation can start the garbage
// collector, and a release can run __del__); callbacks and releases wait
// until the writer mutex is free again.
//
// Running out of memory is an ordinary error: array growth and every engine
// call that can allocate happen where their failure can still be undone, and
// the caller gets MemoryError with the cache as it was.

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
#include "primitives/freed_memory.h"

namespace {

using corvane::CorvaneCache;

// Costs reach the engine multiplied by 2^20: its score is an integer product,
// trunc(cost x value x frequency), and the scale keeps costs down to about
// 1e-6 apart (0.001 and 0.002 score 1048 and 2097 per access).
constexpr double COST_SCALE = 1048576.0;
constexpr unsigned SLOT_BITS = 25;  // capacity <= 2^24, plus the newcomer's slot
constexpr uint64_t SLOT_MASK = (uint64_t{1} << SLOT_BITS) - 1;
// Ends the order and free chains; no slot has this index.
constexpr uint32_t NO_SLOT = static_cast<uint32_t>(SLOT_MASK);
static_assert(CorvaneCache::MAX_SIZE + 1 < NO_SLOT);

// A key's hash as the index files it: the top half of a Fibonacci product,
// because int keys hash to themselves and strided keys would share chains.
// Two keys whose hashes differ meet in __eq__ only when these 32 bits agree.
uint32_t mix(Py_hash_t hash) noexcept {
    return static_cast<uint32_t>((static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ull) >> 32);
}

// One stored entry, or a free place for one. Live while key != nullptr: then
// key and value are owned references and the engine holds the slot's engine
// key. 40 bytes: the sequence number and one link share a word.
struct Slot {
    PyObject* key;
    PyObject* value;
    double cost;
    // write sequence << SLOT_BITS | next, where next is the next newer live
    // slot, or for a free slot the next free one; NO_SLOT ends either chain.
    uint64_t sequence_next;
    uint32_t hash;  // mix() of the key's hash
    uint32_t prev;  // the next older live slot, NO_SLOT for the oldest

    uint32_t next() const noexcept { return static_cast<uint32_t>(sequence_next & SLOT_MASK); }
    void set_next(uint32_t idx) noexcept { sequence_next = (sequence_next & ~SLOT_MASK) | idx; }
};
static_assert(sizeof(Slot) == 40 && std::is_trivially_copyable_v<Slot>);

// The live slots by their key's mix(): linear probing over a power-of-two
// table at most 3/4 full, allocated only once a key is stored. A bucket holds
// mix() << 32 | slot + 1, 0 when empty: a probe passes keys of other hashes
// without reading their slots, and an erase finds every moved member's home
// in the bucket itself. A full cache of 2^20 entries uses 2^21 buckets.
class KeyIndex {
public:
    KeyIndex() noexcept = default;
    KeyIndex(const KeyIndex&) = delete;
    KeyIndex& operator=(const KeyIndex&) = delete;
    ~KeyIndex() { release(); }

    // The fewest buckets that hold n keys.
    static unsigned bits_for(uint64_t n) noexcept {
        unsigned bits = MIN_BITS;
        while ((uint64_t{3} << bits) / 4 < n) {
            ++bits;
        }
        return bits;
    }

    // Replaces the table with 2^bits empty buckets; false, changing nothing,
    // if they cannot be allocated.
    bool allocate(unsigned bits) noexcept {
        auto* buckets = static_cast<uint64_t*>(PyMem_RawCalloc(size_t{1} << bits, sizeof(uint64_t)));
        if (buckets == nullptr) {
            return false;
        }
        release();
        m_buckets = buckets;
        m_mask = (uint64_t{1} << bits) - 1;
        m_shift = 32 - bits;
        return true;
    }

    // Back to the empty table, which holds no key and no memory.
    void release() noexcept {
        if (m_buckets != &EMPTY_TABLE) {
            PyMem_RawFree(m_buckets);
        }
        m_buckets = &EMPTY_TABLE;
        m_mask = 0;
        m_shift = 32;
    }

    void swap(KeyIndex& other) noexcept {
        std::swap(m_buckets, other.m_buckets);
        std::swap(m_mask, other.m_mask);
        std::swap(m_shift, other.m_shift);
    }

    uint64_t bucket_count() const noexcept { return m_buckets == &EMPTY_TABLE ? 0 : m_mask + 1; }
    bool holds(uint64_t n) const noexcept { return n <= bucket_count() / 4 * 3; }

    uint64_t home(uint32_t hash) const noexcept { return (uint64_t{hash} >> m_shift) & m_mask; }
    uint64_t after(uint64_t b) const noexcept { return (b + 1) & m_mask; }
    uint64_t bucket(uint64_t b) const noexcept { return m_buckets[b]; }
    static uint32_t hash_in(uint64_t bucket) noexcept { return static_cast<uint32_t>(bucket >> 32); }
    static uint32_t slot_in(uint64_t bucket) noexcept { return static_cast<uint32_t>(bucket) - 1; }

    // Requires: holds(keys filed + 1), and idx is not filed.
    void insert(uint32_t hash, uint32_t idx) noexcept {
        uint64_t b = home(hash);
        while (m_buckets[b] != 0) {
            b = after(b);
        }
        m_buckets[b] = uint64_t{hash} << 32 | (uint64_t{idx} + 1);
    }

    // Requires: idx is filed under hash. Later members of the chain shift
    // back, so there are no tombstones.
    void erase(uint32_t hash, uint32_t idx) noexcept {
        const uint64_t filed = uint64_t{hash} << 32 | (uint64_t{idx} + 1);
        uint64_t hole = home(hash);
        while (m_buckets[hole] != filed) {
            CORVANE_ASSERT(m_buckets[hole] != 0);
            hole = after(hole);
        }
        for (uint64_t next = after(hole); m_buckets[next] != 0; next = after(next)) {
            const uint64_t want = home(hash_in(m_buckets[next]));
            // The member at next may fill the hole unless its home lies
            // cyclically in (hole, next].
            if (((next - want) & m_mask) >= ((next - hole) & m_mask)) {
                m_buckets[hole] = m_buckets[next];
                hole = next;
            }
        }
        m_buckets[hole] = 0;
    }

private:
    static constexpr unsigned MIN_BITS = 4;
    // Stands for a table with no key: every probe ends at its one empty
    // bucket. Never written, since an insert requires holds().
    static inline uint64_t EMPTY_TABLE = 0;

    uint64_t* m_buckets = &EMPTY_TABLE;
    uint64_t m_mask = 0;
    unsigned m_shift = 32;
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
    explicit CoreState(uint64_t maxsize) : engine(maxsize) {}
    CoreState(const CoreState&) = delete;
    CoreState& operator=(const CoreState&) = delete;
    ~CoreState() { PyMem_RawFree(slots); }

    CorvaneCache engine;
    // slots[0, used) were handed out since the arrays were last released;
    // each is live or free. used <= allocated <= capacity + 1.
    Slot* slots = nullptr;
    uint64_t allocated = 0;
    uint64_t used = 0;
    uint64_t live = 0;  // equals engine.size() whenever Python code runs
    uint32_t oldest = NO_SLOT;
    uint32_t newest = NO_SLOT;
    uint32_t free_head = NO_SLOT;  // the most recently freed slot
    KeyIndex index;
    uint64_t next_sequence = 0;
    // Moves whenever a slot is claimed or freed or the arrays move: a lookup
    // whose comparison ran Python code starts again if it did.
    uint64_t version = 0;
    // Whether a lookup starts loading the engine's memory for the entry it
    // is about to find: once the tables outgrow a per-core cache (at 2^15
    // buckets, 24,576 entries and more); below, the prefetch is 20
    // instructions of waste per hit.
    bool prefetch_engine = false;
    static constexpr uint64_t PREFETCH_FROM_BUCKETS = uint64_t{1} << 15;
    WriterMutex writers;

    uint64_t hits = 0;
    uint64_t misses = 0;
    double miss_cost = 0.0;
    uint64_t evictions = 0;
    uint64_t rejections = 0;
    uint64_t adaptations_before = 0;

    // Test hooks: the next new key is refused, or also pushes these out.
    bool force_refuse = false;
    std::vector<uint64_t> force_evict;

    uint64_t eid_of(uint32_t idx) const noexcept {
        return (slots[idx].sequence_next & ~SLOT_MASK) | idx;
    }

    // The live slot whose engine key is eid, NO_SLOT if there is none.
    uint32_t slot_of(uint64_t eid) const noexcept {
        const uint64_t idx = eid & SLOT_MASK;
        if (idx >= used || slots[idx].key == nullptr || eid_of(static_cast<uint32_t>(idx)) != eid) {
            return NO_SLOT;
        }
        return static_cast<uint32_t>(idx);
    }

    // Grows the slots and the index so that one more slot can be claimed;
    // false, with the cache unchanged, if memory ran out.
    bool make_room() noexcept {
        if (free_head == NO_SLOT && used == allocated) {
            const uint64_t limit = engine.capacity() + 1;
            CORVANE_ASSERT(allocated < limit);  // at most capacity live + a newcomer
            const uint64_t grown = std::min(std::max<uint64_t>(16, 2 * allocated), limit);
            auto* moved = static_cast<Slot*>(PyMem_RawRealloc(slots, grown * sizeof(Slot)));
            if (moved == nullptr) {
                return false;
            }
            slots = moved;
            corvane::note_freed_by_growth(allocated * sizeof(Slot));
            allocated = grown;
            ++version;
        }
        if (!index.holds(live + 1)) {
            KeyIndex larger;
            if (!larger.allocate(KeyIndex::bits_for(live + 1))) {
                return false;
            }
            for (uint32_t idx = 0; idx < used; ++idx) {
                if (slots[idx].key != nullptr) {
                    larger.insert(slots[idx].hash, idx);
                }
            }
            index.swap(larger);
            const uint64_t freed = larger.bucket_count() * sizeof(uint64_t);
            larger.release();
            corvane::note_freed_by_growth(freed);
            prefetch_engine = index.bucket_count() >= PREFETCH_FROM_BUCKETS;
            ++version;
        }
        return true;
    }

    // Makes a slot live as the newest entry, with references the caller
    // gives. Requires: make_room() since the last claim.
    uint32_t claim(PyObject* key, PyObject* value, double cost, uint32_t hash) noexcept {
        uint32_t idx;
        if (free_head != NO_SLOT) {
            idx = free_head;
            free_head = slots[idx].next();
        } else {
            idx = static_cast<uint32_t>(used++);
        }
        slots[idx] = Slot{key, value, cost, next_sequence++ << SLOT_BITS | NO_SLOT, hash, newest};
        if (newest == NO_SLOT) {
            oldest = idx;
        } else {
            slots[newest].set_next(idx);
        }
        newest = idx;
        index.insert(hash, idx);
        ++live;
        ++version;
        return idx;
    }

    // Frees live slot idx; its references move to the caller.
    void release(uint32_t idx, PyObject** key, PyObject** value) noexcept {
        Slot& slot = slots[idx];
        index.erase(slot.hash, idx);
        const uint32_t prev = slot.prev;
        const uint32_t next = slot.next();
        if (prev == NO_SLOT) {
            oldest = next;
        } else {
            slots[prev].set_next(next);
        }
        if (next == NO_SLOT) {
            newest = prev;
        } else {
            slots[next].prev = prev;
        }
        *key = slot.key;
        *value = slot.value;
        slot = Slot{nullptr, nullptr, 0.0, free_head, 0, NO_SLOT};
        free_head = idx;
        --live;
        ++version;
    }

    // Undoes the claim that returned idx, when it was the last claim and
    // fresh tells whether it took a never-used slot: the next claim then
    // takes the same slot and sequence number as if there had been none.
    void unclaim(uint32_t idx, bool fresh, PyObject** key, PyObject** value) noexcept {
        CORVANE_ASSERT(idx == newest);
        release(idx, key, value);
        --next_sequence;
        if (fresh) {
            free_head = slots[idx].next();
            --used;
        }
    }

    // Forgets every entry and gives the slot array, with the references its
    // first `count` slots hold, to the caller, who frees it. The engine is
    // cleared by the caller.
    Slot* detach(uint64_t& count) noexcept {
        Slot* detached = slots;
        count = used;
        slots = nullptr;
        allocated = used = live = 0;
        oldest = newest = free_head = NO_SLOT;
        index.release();
        prefetch_engine = false;
        ++version;
        return detached;
    }
};

// Releases the references of a detached slot array, then the array.
void release_detached(Slot* detached, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        if (detached[i].key != nullptr) {
            Py_DECREF(detached[i].key);
            Py_DECREF(detached[i].value);
        }
    }
    PyMem_RawFree(detached);
}

struct MappingCore {
    PyObject_HEAD
    CoreState* state;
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

// The live slot that holds key (hash is mix() of its hash), NO_SLOT if none;
// false with an exception set if a comparison raised. Runs Python code, the
// stored keys' __eq__, so a caller trusts the slot only until it runs Python
// code again.
bool lookup(CoreState& st, PyObject* key, uint32_t hash, uint32_t& found) {
    for (;;) {
        const uint64_t version = st.version;
        uint64_t b = st.index.home(hash);
        for (;; b = st.index.after(b)) {
            const uint64_t bucket = st.index.bucket(b);
            if (bucket == 0) {
                found = NO_SLOT;
                return true;
            }
            if (KeyIndex::hash_in(bucket) != hash) {
                continue;
            }
            const uint32_t idx = KeyIndex::slot_in(bucket);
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
    if (!engine_call([&] { self->state = new CoreState(maxsize); })) {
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

// -- reads --------------------------------------------------------------------

// The live slot of key, or NO_SLOT: check PyErr_Occurred for an error. Counts
// nothing.
uint32_t find_slot(CoreState& st, PyObject* key) {
    const Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) {
        return NO_SLOT;
    }
    uint32_t idx;
    if (!lookup(st, key, mix(hash), idx)) {
        return NO_SLOT;
    }
    return idx;
}

// The stored value of key as a new reference, counting a hit; nullptr
// without an exception when absent (a miss is counted); nullptr with one on
// error.
PyObject* read_value(MappingCore* self, PyObject* key) {
    CoreState* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    const uint32_t idx = find_slot(*st, key);
    // From here to the return nothing runs Python code.
    if (idx == NO_SLOT) {
        if (!PyErr_Occurred()) {
            ++st->misses;
        }
        return nullptr;
    }
    bool held = false;
    if (!engine_call([&] { held = st->engine.read(st->eid_of(idx)).has_value(); })) {
        return nullptr;
    }
    CORVANE_ASSERT(held);  // every live slot's entry is in the engine
    ++st->hits;
    return Py_NewRef(st->slots[idx].value);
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
    auto* taken = static_cast<Taken*>(PyMem_RawMalloc(std::max<uint64_t>(count, 1) * sizeof(Taken)));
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
    const uint32_t hash = mix(py_hash);
    Released released;  // declared before the guard: released after unlocking
    WriterGuard guard(st->writers);
    if (!guard.locked()) {
        return nullptr;
    }
    uint32_t idx;
    if (!lookup(*st, key, hash, idx)) {
        return nullptr;
    }
    // From here to the unlock no Python code runs, and every step that can
    // fail comes before the first change or is undone.
    const bool rewrite = idx != NO_SLOT;
    const uint64_t forced = rewrite ? 0 : st->force_evict.size();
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
        } else if (st->force_refuse) {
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
        for (uint64_t forced_eid : st->force_evict) {
            const uint32_t gone = st->slot_of(forced_eid);
            bool erased = false;
            // A scripted eviction that fails leaves its entry stored.
            if (gone != NO_SLOT && engine_call([&] { erased = st->engine.erase(forced_eid); }) &&
                erased) {
                PyObject* k;
                PyObject* v;
                st->release(gone, &k, &v);
                released.evicted.push_back({k, v});
                ++st->evictions;
            }
            PyErr_Clear();
        }
        st->force_refuse = false;
        st->force_evict.clear();
    }
    guard.unlock();
    return notify_and_release(self, released, nullptr, nullptr, nullptr);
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
    uint32_t idx;
    if (!lookup(*st, key, mix(hash), idx) || idx == NO_SLOT) {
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

// Removes every entry, in one step that no other writer can interleave with,
// and releases the arrays; with want_items, returns the (key, value) pairs
// oldest first, built before anything changes.
PyObject* take_all(MappingCore* self, bool want_items) {
    CoreState* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    WriterGuard guard(st->writers);
    if (!guard.locked()) {
        return nullptr;
    }
    PyObject* list = nullptr;
    if (want_items) {
        // Building may run the collector, whose finalizers can read the
        // cache but not write it (this thread holds the writer mutex, others
        // wait), so the chain stays as it is.
        list = PyList_New(static_cast<Py_ssize_t>(st->live));
        Py_ssize_t i = 0;
        for (uint32_t idx = st->oldest; list != nullptr && idx != NO_SLOT; idx = st->slots[idx].next()) {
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
// hold.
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
    if (st->used > st->allocated || st->allocated > st->engine.capacity() + 1) {
        return fail("more slots than capacity + 1");
    }
    uint64_t live = 0;
    for (uint64_t i = 0; i < st->used; ++i) {
        const Slot& slot = st->slots[i];
        if (slot.key == nullptr) {
            if (slot.value != nullptr) {
                return fail("a free slot holds references");
            }
            continue;
        }
        ++live;
        if (slot.value == nullptr) {
            return fail("a live slot has no value");
        }
        if (!st->engine.contains(st->eid_of(static_cast<uint32_t>(i)))) {
            return fail("a live slot's entry is not in the engine");
        }
    }
    if (live != st->live) {
        return fail("the live count differs from the live slots");
    }
    if (live != st->engine.size()) {
        return fail("engine size differs from the live slots");
    }
    if (st->engine.size() > st->engine.capacity()) {
        return fail("more entries than capacity");
    }
    // Each chain is walked at most as far as it may reach, so a cycle fails.
    uint64_t free = 0;
    for (uint32_t idx = st->free_head; idx != NO_SLOT; idx = st->slots[idx].next()) {
        if (idx >= st->used || st->slots[idx].key != nullptr || ++free > st->used - live) {
            return fail("the free chain reaches a slot that is not free, or loops");
        }
    }
    if (free != st->used - live) {
        return fail("the free chain misses free slots");
    }
    uint64_t ordered = 0;
    uint32_t prev = NO_SLOT;
    uint64_t prev_sequence = 0;
    for (uint32_t idx = st->oldest; idx != NO_SLOT; idx = st->slots[idx].next()) {
        const Slot& slot = st->slots[idx];
        if (idx >= st->used || slot.key == nullptr || ++ordered > live) {
            return fail("the order chain reaches a slot that is not live, or loops");
        }
        if (slot.prev != prev) {
            return fail("a live slot's older link is not its predecessor");
        }
        const uint64_t sequence = slot.sequence_next >> SLOT_BITS;
        if (prev != NO_SLOT && sequence <= prev_sequence) {
            return fail("the order chain is not in write order");
        }
        prev = idx;
        prev_sequence = sequence;
    }
    if (ordered != live || st->newest != prev) {
        return fail("the order chain misses live slots or ends elsewhere");
    }
    if (!st->index.holds(live)) {
        return fail("the index is fuller than 3/4");
    }
    uint64_t filed = 0;
    for (uint64_t b = 0; b < st->index.bucket_count(); ++b) {
        const uint64_t bucket = st->index.bucket(b);
        if (bucket == 0) {
            continue;
        }
        ++filed;
        const uint32_t idx = KeyIndex::slot_in(bucket);
        if (idx >= st->used || st->slots[idx].key == nullptr) {
            return fail("the index files a slot that is not live");
        }
        if (KeyIndex::hash_in(bucket) != st->slots[idx].hash) {
            return fail("the index files a slot under another hash");
        }
    }
    if (filed != live) {
        return fail("the index files another number of slots than are live");
    }
    for (uint32_t idx = st->oldest; idx != NO_SLOT; idx = st->slots[idx].next()) {
        const uint32_t filed_hash = st->slots[idx].hash;
        bool reachable = false;
        for (uint64_t b = st->index.home(filed_hash); st->index.bucket(b) != 0 && !reachable;
             b = st->index.after(b)) {
            reachable = KeyIndex::slot_in(st->index.bucket(b)) == idx;
        }
        if (!reachable) {
            return fail("a live slot cannot be found from its hash");
        }
        // A key's __hash__ may run code that writes to the cache.
        const uint64_t version = st->version;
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
        if (mix(hash) != filed_hash) {
            return fail("a live slot's hash is not its key's");
        }
    }
    std::vector<uint64_t> keys;
    std::vector<std::tuple<double, uint64_t>> values;
    if (!engine_call([&] {
            keys = st->engine.keys();
            values = st->engine.values();
        })) {
        return nullptr;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        const uint32_t idx = st->slot_of(keys[i]);
        if (idx == NO_SLOT) {
            return fail("the engine holds an entry without a slot");
        }
        const Slot& slot = st->slots[idx];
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
        const uint32_t idx = find_slot(*st, key);
        if (idx == NO_SLOT) {
            if (!PyErr_Occurred()) {
                set_key_error(key);
            }
            Py_DECREF(seq);
            return nullptr;
        }
        const uint64_t eid = st->eid_of(idx);
        if (!engine_call([&] { forced.push_back(eid); })) {
            Py_DECREF(seq);
            return nullptr;
        }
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
    {"_oldest", core_oldest, METH_O, "_oldest(default): the oldest stored key, or default."},
    {"_take_all", core_take_all, METH_NOARGS, "Removes and returns every (key, value) at once."},
    {"_counters", core_counters, METH_NOARGS,
     "(hits, misses, miss_cost, evictions, rejections, adaptations, currsize, maxsize)."},
    {"reset_stats", core_reset_stats, METH_NOARGS,
     "Zeroes the counters of stats() and cache_info(); contents stay."},
    {"_allocation", core_allocation, METH_NOARGS, "Quanta of the FIFO, LRU and LFU blocks."},
    {"_footprint", core_footprint, METH_NOARGS, "(slots allocated, index buckets)."},
    {"_check", core_check, METH_NOARGS,
     "Raises AssertionError unless slots, key index, order and engine agree."},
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
