/*
 * Keeps cache entries in an array of slots, in step with a hash index, the order and free chains,
 * the engine and, once needed, deadlines. Before an entry is stored, grow() makes room for it, and
 * reserve_deadline() does the same for filing its deadline. A deadline is held twice: the array
 * entry beside the slot is the authority, while the heap gives the order of expiry and may hold
 * outdated entries, so its readers compare each one with the array. Emptying takes two steps,
 * detach() and then release_detached(). The two fault checks change nothing and return the first
 * disagreement they find, or null.
 */
#include "package/core_state.h"

#include <algorithm>
#include <new>
#include <tuple>
#include <vector>

#include "primitives/contract.h"
#include "primitives/freed_memory.h"

namespace corvane::package {

// Makes room for one more entry in the slots and then in the index. False means that memory ran
// out: the existing entries stay usable, and a part that has already grown is kept for the next
// call.
bool CoreState::grow() noexcept {
    if (free_head == NO_SLOT && used == allocated) {
        const uint64_t limit = engine.capacity() + 1;
        CORVANE_ASSERT(allocated < limit);  // at most capacity live + a newcomer
        // Doubles from 16 and stops at the limit: a capacity of 100 gives 16, 32, 64 and then 101
        // slots.
        const uint64_t grown = std::min(std::max<uint64_t>(16, 2 * allocated), limit);
        if (deadlines != nullptr) {
            // First: a larger deadline array left behind by a failure of the
            // slots' growth does no harm.
            auto* longer =
                static_cast<double*>(PyMem_RawRealloc(deadlines, grown * sizeof(double)));
            if (longer == nullptr) {
                return false;
            }
            deadlines = longer;
            // Only the new tail is filled. Anything other than NEVER would count as a deadline
            // there, although no entry has been stored yet.
            std::fill(deadlines + allocated, deadlines + grown, NEVER);
        }
        Slot* moved;
        if (grown * sizeof(Slot) < LARGE_TABLE_BYTES) {
            moved = static_cast<Slot*>(PyMem_RawRealloc(slots, grown * sizeof(Slot)));
        } else {
            // Copied rather than reallocated, which keeps the small pages it
            // moves: the whole array is advised before it is written
            // (huge_pages.h). With realloc, 121 instead of 147 MiB of a full
            // cache of 2^20 were on huge pages, and hits were 2-7% slower.
            moved = static_cast<Slot*>(PyMem_RawMalloc(grown * sizeof(Slot)));
            if (moved != nullptr) {
                advise_huge_pages(moved, grown * sizeof(Slot));
                std::copy(slots, slots + used, moved);
                PyMem_RawFree(slots);
            }
        }
        if (moved == nullptr) {
            return false;
        }
        slots = moved;
        // Must come before allocated changes, since the block given up had the old size.
        note_freed_by_growth(allocated * sizeof(Slot));
        allocated = grown;
        ++version;
    }
    if (!index.holds(live + 1)) {
        KeyIndex<PyRawMemory> larger;
        if (!larger.allocate(KeyIndex<PyRawMemory>::bits_for(live + 1))) {
            return false;
        }
        // Files the live slots again by the hash stored in each, so no key is hashed or compared.
        // Freed slots below used have a null key and are skipped.
        for (uint32_t idx = 0; idx < used; ++idx) {
            if (slots[idx].key != nullptr) {
                larger.insert(slots[idx].hash, idx);
            }
        }
        index.swap(larger);
        // After the swap, larger holds the old table, so this is the size of what is about to be
        // freed; it has to be read before release().
        const uint64_t freed = larger.bucket_count() * sizeof(uint64_t);
        larger.release();
        note_freed_by_growth(freed);
        prefetch_engine = index.bucket_count() >= PREFETCH_FROM_BUCKETS;
        ++version;
    }
    return true;
}

// Empties the state without dropping a reference, because a Py_DECREF can run Python code that
// comes back to this cache. The caller owns the returned array and passes it to
// release_detached(). count is the number of slots used, free ones included, not the number of
// live entries. The engine is not touched here.
Slot* CoreState::detach(uint64_t& count) noexcept {
    Slot* detached = slots;
    count = used;
    slots = nullptr;
    allocated = used = live = 0;
    oldest = newest = free_head = NO_SLOT;
    index.release();
    PyMem_RawFree(deadlines);
    deadlines = nullptr;
    timed = 0;
    // The swap gives the heap's memory back, which clear() would not do.
    std::vector<Deadline>().swap(heap);
    prefetch_engine = false;
    ++version;
    return detached;
}

// Creates the array on demand, so entries without deadlines cost no memory for them. It gets one
// element per allocated slot, the length that grow() expects to extend, and existing entries start
// at NEVER.
bool CoreState::make_deadlines() noexcept {
    if (deadlines == nullptr) {
        deadlines = static_cast<double*>(
            PyMem_RawMalloc(std::max<uint64_t>(allocated, 1) * sizeof(double)));
        if (deadlines == nullptr) {
            return false;
        }
        std::fill(deadlines, deadlines + allocated, NEVER);
    }
    return true;
}

// Leaves room for one more heap entry, so that the push which follows need not allocate. Outdated
// entries are dropped once the heap reaches twice the timed entries plus 64: with 100 timed
// entries, at 264. That leaves about 100, so the cost of a sweep is spread over many pushes.
// Throws if memory for the larger heap cannot be had.
void CoreState::reserve_deadline() {
    if (heap.size() >= 2 * timed + 64) {
        // Stale entries: slots freed or given another deadline since.
        auto stale = [this](const Deadline& d) {
            const uint32_t idx = slot_of(d.eid);
            return idx == NO_SLOT || deadlines[idx] != d.at;
        };
        heap.erase(std::remove_if(heap.begin(), heap.end(), stale), heap.end());
        // A key removed and stored again with the same deadline is filed twice.
        auto by_time = [](const Deadline& a, const Deadline& b) {
            return a.at < b.at || (a.at == b.at && a.eid < b.eid);
        };
        std::sort(heap.begin(), heap.end(), by_time);
        heap.erase(std::unique(heap.begin(), heap.end(),
                               [](const Deadline& a, const Deadline& b) {
                                   return a.at == b.at && a.eid == b.eid;
                               }),
                   heap.end());
        std::make_heap(heap.begin(), heap.end());
    }
    if (heap.size() == heap.capacity()) {
        // Doubling keeps reallocation rare; reserving just one more element could reallocate on
        // every call.
        heap.reserve(std::max<size_t>(16, 2 * heap.size()));
    }
}

// Takes out the entries due at or before now, earliest first, and hands their references to out
// instead of dropping them here. On false the entry at the top is still filed in the heap, so a
// later call resumes with it.
bool CoreState::remove_expired(double now, Released& out) noexcept {
    while (!heap.empty() && heap.front().at <= now) {
        const Deadline top = heap.front();
        const uint32_t idx = slot_of(top.eid);
        if (idx != NO_SLOT && deadlines[idx] == top.at) {
            // Room is checked before anything changes, and the engine is asked before the slot is
            // released, so that a full list cannot strand a key and value already taken from their
            // slot.
            if (!out.evicted.room_for_one()) {
                return false;
            }
            try {
                const bool erased = engine.erase(top.eid);
                CORVANE_ASSERT(erased);  // every live slot's entry is in the engine
            } catch (const std::exception&) {
                return false;
            }
            PyObject* key;
            PyObject* value;
            release(idx, &key, &value);
            out.evicted.push_back({key, value, EvictReason::expired});
            ++expirations;
        }
        // Outdated entries are popped too, without a removal. For a deadline filed twice, the
        // first copy removes the entry and the second ends here.
        std::pop_heap(heap.begin(), heap.end());
        heap.pop_back();
    }
    return true;
}

uint64_t CoreState::count_expired(double now) const noexcept {
    if (timed == 0 || earliest_deadline() > now) {
        return 0;
    }
    // The heap's entries due by now form a subtree at its top (a parent is
    // due no later than its children), so a few expired entries cost a few
    // index probes instead of a pass over every slot. Each entry walked costs
    // a probe where the pass reads a slot in order: past a sixteenth of the
    // slots' worth of entries, or without memory for the walk, the pass is
    // the cheaper count.
    const size_t limit = std::max<size_t>(64, used / 16);
    try {
        std::vector<size_t> pending{0};
        // Live slots found due; one filed twice under the same deadline (a
        // key removed and stored again) is found twice.
        std::vector<uint32_t> due;
        size_t walked = 0;
        // With times 5, 8, 6, 9 in the heap and now = 6, the walk counts 5 and 6, stops at 8 and
        // never looks at 9 below it.
        while (!pending.empty()) {
            const size_t i = pending.back();
            pending.pop_back();
            if (heap[i].at > now) {
                continue;
            }
            if (++walked > limit) {
                return count_expired_by_pass(now);
            }
            const uint32_t idx = slot_of(heap[i].eid);
            if (idx != NO_SLOT && deadlines[idx] == heap[i].at) {
                due.push_back(idx);
            }
            for (size_t child = 2 * i + 1; child <= 2 * i + 2 && child < heap.size(); ++child) {
                pending.push_back(child);
            }
        }
        std::sort(due.begin(), due.end());
        return static_cast<uint64_t>(std::unique(due.begin(), due.end()) - due.begin());
    } catch (const std::bad_alloc&) {
        return count_expired_by_pass(now);
    }
}

// Needs the deadline array; count_expired() comes here only when timed is not 0.
uint64_t CoreState::count_expired_by_pass(double now) const noexcept {
    uint64_t count = 0;
    for (uint64_t i = 0; i < used; ++i) {
        count += slots[i].key != nullptr && deadlines[i] <= now;
    }
    return count;
}

// The order of the checks matters: the counts are settled first, because the chain walks use used
// and live as their bounds.
const char* CoreState::structural_fault() const noexcept {
    if (used > allocated || allocated > engine.capacity() + 1) {
        return "more slots than capacity + 1";
    }
    uint64_t counted = 0;
    for (uint64_t i = 0; i < used; ++i) {
        const Slot& slot = slots[i];
        if (slot.key == nullptr) {
            if (slot.value != nullptr) {
                return "a free slot holds references";
            }
            continue;
        }
        ++counted;
        if (slot.value == nullptr) {
            return "a live slot has no value";
        }
        if (!engine.contains(eid_of(static_cast<uint32_t>(i)))) {
            return "a live slot's entry is not in the engine";
        }
    }
    if (counted != live) {
        return "the live count differs from the live slots";
    }
    if (live != engine.size()) {
        return "engine size differs from the live slots";
    }
    if (engine.size() > engine.capacity()) {
        return "more entries than capacity";
    }
    // Each chain is walked at most as far as it may reach, so a cycle fails.
    uint64_t free = 0;
    for (uint32_t idx = free_head; idx != NO_SLOT; idx = slots[idx].next()) {
        if (idx >= used || slots[idx].key != nullptr || ++free > used - live) {
            return "the free chain reaches a slot that is not free, or loops";
        }
    }
    if (free != used - live) {
        return "the free chain misses free slots";
    }
    uint64_t ordered = 0;
    uint32_t prev = NO_SLOT;
    for (uint32_t idx = oldest; idx != NO_SLOT; idx = slots[idx].next()) {
        const Slot& slot = slots[idx];
        if (idx >= used || slot.key == nullptr || ++ordered > live) {
            return "the order chain reaches a slot that is not live, or loops";
        }
        if (slot.prev != prev) {
            return "a live slot's older link is not its predecessor";
        }
        if (slot_of(eid_of(idx)) != idx) {
            return "two live slots share an engine key";
        }
        prev = idx;
    }
    if (ordered != live || newest != prev) {
        return "the order chain misses live slots or ends elsewhere";
    }
    uint64_t with_deadline = 0;
    for (uint64_t i = 0; deadlines != nullptr && i < used; ++i) {
        if (deadlines[i] != NEVER) {
            if (slots[i].key == nullptr) {
                return "a free slot has a deadline";
            }
            // Written as a negation so that NaN fails too: every ordered comparison with NaN is
            // false.
            if (!(deadlines[i] > -NEVER)) {
                return "a deadline is not a time";
            }
            ++with_deadline;
        }
    }
    if (with_deadline != timed) {
        return "the count of entries with a deadline is wrong";
    }
    // Expiry and count_expired find a slot's deadline only through the heap.
    if (!std::is_heap(heap.begin(), heap.end())) {
        return "the deadline heap is out of order";
    }
    try {
        std::vector<bool> filed(used);
        uint64_t filed_slots = 0;
        for (const Deadline& d : heap) {
            const uint32_t idx = slot_of(d.eid);
            // The mark counts a slot once even if its deadline was filed twice; outdated entries
            // are allowed and ignored.
            if (idx != NO_SLOT && deadlines[idx] == d.at && !filed[idx]) {
                filed[idx] = true;
                ++filed_slots;
            }
        }
        if (filed_slots != timed) {
            return "a live slot's deadline is not in the heap";
        }
    } catch (const std::bad_alloc&) {
        // Too little memory to check; the other checks stand.
    }
    if (!index.holds(live)) {
        return "the index is fuller than 3/4";
    }
    uint64_t filed = 0;
    for (uint64_t b = 0; b < index.bucket_count(); ++b) {
        const uint64_t bucket = index.bucket(b);
        if (bucket == 0) {
            continue;
        }
        ++filed;
        const uint32_t idx = KeyIndex<PyRawMemory>::slot_in(bucket);
        if (idx >= used || slots[idx].key == nullptr) {
            return "the index files a slot that is not live";
        }
        if (KeyIndex<PyRawMemory>::hash_in(bucket) != slots[idx].hash) {
            return "the index files a slot under another hash";
        }
    }
    // Equal counts, together with the search below that finds every live slot, rule out a slot
    // filed twice.
    if (filed != live) {
        return "the index files another number of slots than are live";
    }
    for (uint32_t idx = oldest; idx != NO_SLOT; idx = slots[idx].next()) {
        bool reachable = false;
        // Probes as a lookup would, from the hash's home bucket to the first empty one, so a gap
        // left in the middle of a run shows up as a fault. The fill check above ensures that an
        // empty bucket ends the loop.
        for (uint64_t b = index.home(slots[idx].hash); index.bucket(b) != 0 && !reachable;
             b = index.after(b)) {
            reachable = KeyIndex<PyRawMemory>::slot_in(index.bucket(b)) == idx;
        }
        if (!reachable) {
            return "a live slot cannot be found from its hash";
        }
    }
    return nullptr;
}

// Checks from the engine's side what structural_fault() checks from the slots': each engine key
// must lead to a slot of equal cost. It copies the engine's contents and the heap, so it can throw
// when memory is short.
const char* CoreState::engine_fault() const {
    const std::vector<uint64_t> keys = engine.keys();
    const std::vector<std::tuple<double, uint64_t>> values = engine.values();
    for (size_t i = 0; i < keys.size(); ++i) {
        const uint32_t idx = slot_of(keys[i]);
        if (idx == NO_SLOT) {
            return "the engine holds an entry without a slot";
        }
        if (std::get<0>(values[i]) != slots[idx].cost * COST_SCALE || std::get<1>(values[i]) != 1) {
            return "the engine's cost differs from the slot's";
        }
    }
    auto by_key = [](const Deadline& a, const Deadline& b) {
        return a.eid < b.eid || (a.eid == b.eid && a.at < b.at);
    };
    // Sorted as a copy by key and then time, so each live slot's deadline is found by binary
    // search; the heap itself keeps its order.
    std::vector<Deadline> filed = heap;
    std::sort(filed.begin(), filed.end(), by_key);
    for (uint32_t idx = oldest; idx != NO_SLOT; idx = slots[idx].next()) {
        const Deadline wanted{deadline_of(idx), eid_of(idx)};
        if (wanted.at != NEVER && !std::binary_search(filed.begin(), filed.end(), wanted, by_key)) {
            return "an entry's deadline is not in the heap";
        }
    }
    if (!std::is_heap(heap.begin(), heap.end())) {
        return "the deadlines are not a heap";
    }
    if (engine.pending_evictions() != 0) {
        return "evicted entries were left in the engine's queue";
    }
    return nullptr;
}

// Drops the one reference to the key and the one to the value that each live slot owns, then frees
// the array. Needs the GIL, and should run only after detach(), when the state no longer points at
// these slots. A null array with a count of 0 is fine.
void release_detached(Slot* detached, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        if (detached[i].key != nullptr) {
            Py_DECREF(detached[i].key);
            Py_DECREF(detached[i].value);
        }
    }
    PyMem_RawFree(detached);
}

}  // namespace corvane::package
