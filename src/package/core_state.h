#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "module/corvane_cache.h"
#include "package/key_index.h"
#include "package/python_threads.h"
#include "package/small_vector.h"
#include "primitives/contract.h"
#include "primitives/huge_pages.h"

namespace corvane::package {

// Costs reach the engine multiplied by this (see its definition).
constexpr double COST_SCALE = PACKAGE_COST_SCALE;
constexpr unsigned SLOT_BITS = 25;  // capacity <= 2^24, plus the newcomer's slot
constexpr uint64_t SLOT_MASK = (uint64_t{1} << SLOT_BITS) - 1;
// Ends the order and free chains; no slot has this index.
constexpr uint32_t NO_SLOT = static_cast<uint32_t>(SLOT_MASK);
static_assert(CorvaneCache::MAX_SIZE + 1 < NO_SLOT);

// One stored entry, or a free place for one. Live while key != nullptr: then
// key and value are owned references and the engine holds the slot's engine
// key. 40 bytes: the probe number and one link share a word.
struct Slot {
    PyObject* key;
    PyObject* value;
    double cost;
    // probe << SLOT_BITS | next, where next is the next newer live slot, or
    // for a free slot the next free one; NO_SLOT ends either chain. probe
    // tells apart live keys of one hash (CoreState::eid_of).
    uint64_t probe_next;
    uint32_t hash;  // mix() of the key's hash
    uint32_t prev;  // the next older live slot, NO_SLOT for the oldest

    uint32_t next() const noexcept { return static_cast<uint32_t>(probe_next & SLOT_MASK); }
    void set_next(uint32_t idx) noexcept { probe_next = (probe_next & ~SLOT_MASK) | idx; }
    uint64_t probe() const noexcept { return probe_next >> SLOT_BITS; }
};
static_assert(sizeof(Slot) == 40 && std::is_trivially_copyable_v<Slot>);

// The index's buckets come from the raw allocator, which tracemalloc sees.
// The time past which no deadline lies: an entry without expiry.
constexpr double NEVER = std::numeric_limits<double>::infinity();

// When the entry with engine key eid expires, as filed in the deadline heap.
struct Deadline {
    double at;
    uint64_t eid;
    // The heap keeps the earliest deadline on top.
    bool operator<(const Deadline& other) const noexcept { return at > other.at; }
};

// Hashes of keys whose lookup missed lately, so that the write that follows
// a miss is charged to miss_cost, even when other threads' misses and writes
// come between. A small ring: an older miss is forgotten.
struct RecentMisses {
    static constexpr size_t SIZE = 64;
    static constexpr Py_hash_t EMPTY = -1;  // no key hashes to -1

    RecentMisses() noexcept { clear(); }

    void note(Py_hash_t hash) noexcept {
        m_count += m_hashes[m_next] == EMPTY;
        m_hashes[m_next] = hash;
        m_next = (m_next + 1) % SIZE;
    }
    // Forgets one miss of hash; whether there was one.
    bool take(Py_hash_t hash) noexcept {
        if (m_count == 0) {
            return false;
        }
        for (Py_hash_t& h : m_hashes) {
            if (h == hash) {
                h = EMPTY;
                --m_count;
                return true;
            }
        }
        return false;
    }
    void clear() noexcept {
        std::fill(std::begin(m_hashes), std::end(m_hashes), EMPTY);
        m_count = 0;
    }

private:
    Py_hash_t m_hashes[SIZE];
    size_t m_next = 0;
    size_t m_count = 0;  // entries not EMPTY
};

struct PyRawMemory {
    // Advised after calloc, which leaves memory fresh from the system
    // untouched (huge_pages.h); recycled memory it zeroes keeps small pages.
    static void* calloc(size_t count, size_t size) noexcept {
        void* table = PyMem_RawCalloc(count, size);
        if (table != nullptr) {
            advise_huge_pages(table, count * size);
        }
        return table;
    }
    static void free(void* p) noexcept { PyMem_RawFree(p); }
};

#ifdef CORVANE_TEST_HOOKS
// The next write of a new key is refused, and/or also pushes these out.
struct ScriptedWrite {
    bool refuse = false;
    std::vector<uint64_t> evict;
};
#endif

struct Released;

// The entries of one cache: slots owning the Python keys and values, the
// index that finds a key's slot, and the engine that ranks the slots by
// their engine keys. Methods change no reference count and run no Python
// code; the caller does both once the state is consistent again.
struct CoreState {
    // The one place the engine is made: with the package's policy, or with
    // reference the design of _corvane_cache_impl (which stamps entries with
    // the clock).
    CoreState(uint64_t maxsize, bool reference_design)
        : engine(maxsize, SystemClock::instance(), CorvaneCache::GhostSketches::shared,
                 reference_design ? EngineOptions{} : EngineOptions::tuned()),
          reference(reference_design) {}
    CoreState(const CoreState&) = delete;
    CoreState& operator=(const CoreState&) = delete;
    ~CoreState() {
        PyMem_RawFree(slots);
        PyMem_RawFree(deadlines);
    }

    CorvaneCache engine;
    const bool reference;
    // slots[0, used) were handed out since the arrays were last released;
    // each is live or free. used <= allocated <= capacity + 1.
    Slot* slots = nullptr;
    uint64_t allocated = 0;
    uint64_t used = 0;
    uint64_t live = 0;  // equals engine.size() whenever Python code runs
    uint32_t oldest = NO_SLOT;
    uint32_t newest = NO_SLOT;
    uint32_t free_head = NO_SLOT;  // the most recently freed slot
    KeyIndex<PyRawMemory> index;
    // Moves whenever a slot is claimed or freed or the arrays move: a lookup
    // whose comparison ran Python code starts again if it did.
    uint64_t version = 0;
    // Whether a lookup starts loading the engine's memory for the entry it
    // is about to find: once the tables outgrow a per-core cache (at 2^15
    // buckets, 24,576 entries and more); below, the prefetch is 20
    // instructions of waste per hit.
    bool prefetch_engine = false;
    static constexpr uint64_t PREFETCH_FROM_BUCKETS = uint64_t{1} << 15;
    PyWriterMutex writers;

    // Expiry. deadlines[i] is when slots[i] expires, NEVER for a free slot
    // or an entry without expiry; nullptr until the first entry with a
    // deadline, so that a cache without expiry holds nothing for it. `timed`
    // counts the live slots with a finite deadline: while it is 0 nothing
    // reads the clock. The heap files every such slot under its deadline
    // (a slot's entries that no longer match it are stale and skipped), so
    // the earliest deadline is on top.
    double* deadlines = nullptr;
    uint64_t timed = 0;
    std::vector<Deadline> heap;
    double default_ttl = NEVER;
    // The latest time the timer gave: a timer that goes back does not bring
    // an expired entry back.
    double clock = -NEVER;

    uint64_t hits = 0;
    uint64_t misses = 0;
    double miss_cost = 0.0;
    uint64_t evictions = 0;
    uint64_t rejections = 0;
    uint64_t expirations = 0;
    uint64_t adaptations_before = 0;
    RecentMisses recent_misses;

#ifdef CORVANE_TEST_HOOKS
    ScriptedWrite script;
#endif

    // The engine key of a live slot: its probe number over the fold of its
    // key's hash. A key that leaves and comes back gets the same engine key
    // (unless another live key of its fold took probe 0 meanwhile), so the
    // engine's frequency counts and ghosts remember it; live keys of one
    // fold get distinct probes, never one entry. An int below 2^32 is its
    // own engine key, as in the simulator. The one place engine keys are
    // made (claim() picks the probe); slot_of() inverts it.
    uint64_t eid_of(uint32_t idx) const noexcept {
        return slots[idx].probe() << 32 | unmix(slots[idx].hash);
    }

    // The live slot whose engine key is eid, NO_SLOT if there is none.
    uint32_t slot_of(uint64_t eid) const noexcept {
        const uint32_t hash = static_cast<uint32_t>(eid) * 0x9E3779B9u;  // mix() of the fold
        const uint64_t probe = eid >> 32;
        for (uint64_t b = index.home(hash); index.bucket(b) != 0; b = index.after(b)) {
            if (KeyIndex<PyRawMemory>::hash_in(index.bucket(b)) == hash) {
                const uint32_t idx = KeyIndex<PyRawMemory>::slot_in(index.bucket(b));
                if (slots[idx].probe() == probe) {
                    return idx;
                }
            }
        }
        return NO_SLOT;
    }

    // Grows the slots and the index so that one more slot can be claimed;
    // false, with the cache unchanged, if memory ran out.
    bool make_room() noexcept {
        const bool slots_full = free_head == NO_SLOT && used == allocated;
        return (!slots_full && index.holds(live + 1)) || grow();
    }

    double deadline_of(uint32_t idx) const noexcept {
        return deadlines == nullptr ? NEVER : deadlines[idx];
    }
    // Whether live slot idx has expired at time now.
    bool expired(uint32_t idx, double now) const noexcept {
        return deadline_of(idx) <= now;
    }

    // Makes room to give slots deadlines: false, with nothing changed, if
    // memory ran out.
    bool make_deadlines() noexcept;

    // Sets live slot idx's deadline. Requires: make_deadlines() if finite,
    // and room for one more in the heap.
    void set_deadline(uint32_t idx, double at) noexcept {
        const double before = deadline_of(idx);
        if (before == at) {
            return;
        }
        timed -= before != NEVER;
        if (at != NEVER) {
            deadlines[idx] = at;
            ++timed;
            heap.push_back({at, eid_of(idx)});
            std::push_heap(heap.begin(), heap.end());
        } else if (deadlines != nullptr) {
            deadlines[idx] = NEVER;
        }
    }

    // Room for one more deadline in the heap, after dropping stale entries
    // if they outnumber the live ones; may throw bad_alloc.
    void reserve_deadline();

    // The earliest deadline filed, NEVER if none. Stale entries may make it
    // earlier than any live slot's.
    double earliest_deadline() const noexcept {
        return heap.empty() ? NEVER : heap.front().at;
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
        slots[idx] = Slot{key, value, cost, free_probe(hash) << SLOT_BITS | NO_SLOT, hash, newest};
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
        if (deadlines != nullptr) {
            timed -= deadlines[idx] != NEVER;
            deadlines[idx] = NEVER;
        }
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
    // takes the same slot as if there had been none.
    void unclaim(uint32_t idx, bool fresh, PyObject** key, PyObject** value) noexcept {
        CORVANE_ASSERT(idx == newest);
        release(idx, key, value);
        if (fresh) {
            free_head = slots[idx].next();
            --used;
        }
    }

    // Forgets every entry and gives the slot array, with the references its
    // first `count` slots hold, to the caller (release_detached). The caller
    // clears the engine.
    Slot* detach(uint64_t& count) noexcept;

    // The smallest probe number that no live slot of this hash holds: 0
    // unless live keys share the key's fold.
    uint64_t free_probe(uint32_t hash) const noexcept {
        for (uint64_t probe = 0;; ++probe) {
            bool taken = false;
            for (uint64_t b = index.home(hash); index.bucket(b) != 0 && !taken;
                 b = index.after(b)) {
                const uint64_t bucket = index.bucket(b);
                taken = KeyIndex<PyRawMemory>::hash_in(bucket) == hash &&
                        slots[KeyIndex<PyRawMemory>::slot_in(bucket)].probe() == probe;
            }
            if (!taken) {
                return probe;
            }
        }
    }

    // make_room()'s growth of whichever array is full.
    bool grow() noexcept;

    // Removes the entries whose deadline is at or before now, earliest
    // first, into out (reason expired); false if memory for out ran out,
    // with the later ones left in place.
    bool remove_expired(double now, Released& out) noexcept;

    // Live slots that have expired at time now: a walk of the heap's due
    // entries while they are few, a pass over the slots otherwise.
    uint64_t count_expired(double now) const noexcept;
    uint64_t count_expired_by_pass(double now) const noexcept;

    // What is wrong with the slots, their chains and the index, nullptr if
    // nothing; the engine's side is engine_fault().
    const char* structural_fault() const noexcept;
    // What the engine holds that the slots do not say; may throw bad_alloc.
    const char* engine_fault() const;
};

// Why an entry left the cache, as on_evict hears it.
enum class EvictReason : uint8_t { evicted, refused, expired };

struct KeyValue {
    PyObject* key;
    PyObject* value;
    EvictReason reason = EvictReason::evicted;
};

// Owned references taken out of the slots by a write, released (and, for
// evictions, passed to on_evict) once the writer mutex is free again:
// releasing can run __del__, and with it any Python code.
struct Released {
    SmallVector<KeyValue, 2> evicted;  // for on_evict
    SmallVector<PyObject*, 2> dropped;

    Released() = default;
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;
    ~Released() {
        for (const KeyValue& pair : evicted) {
            Py_XDECREF(pair.key);
            Py_XDECREF(pair.value);
        }
        for (PyObject* obj : dropped) {
            Py_XDECREF(obj);
        }
    }
};

// Releases the references of a detached slot array, then the array. Runs
// Python code (__del__), so the state must be consistent before.
void release_detached(Slot* detached, uint64_t count);

}  // namespace corvane::package
