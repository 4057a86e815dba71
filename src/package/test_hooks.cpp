/*
 * Lets a test prepare one write of a new key in advance. core_script_next_write turns the given
 * keys into entry ids and stores them, with the refusal flag, in the state's script.
 * evict_scripted later erases those entries from the engine, hands their objects to the caller's
 * released list and empties the script.
 */
#include "package/test_hooks.h"

#include <utility>
#include <vector>

#include "package/mapping_core.h"

namespace corvane::package {

PyObject* core_script_next_write(PyObject* obj, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    if (!check_positional("_script_next_write", nargs, kwnames, 2, 2)) {
        return nullptr;
    }
    CoreState* st = state_of(reinterpret_cast<MappingCore*>(obj));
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
        // The id is kept, not the slot: evict_scripted looks the slot up again and skips an entry
        // that is gone by then.
        const uint64_t eid = st->eid_of(idx);
        if (!engine_call([&] { forced.push_back(eid); })) {
            Py_DECREF(seq);
            return nullptr;
        }
    }
    Py_DECREF(seq);
    // Stored only after every key was found, so a failed call leaves the earlier script as it was.
    // A second successful call replaces the script.
    st->script.refuse = refuse != 0;
    st->script.evict = std::move(forced);
    Py_RETURN_NONE;
}

void evict_scripted(CoreState& st, Released& released) {
    for (uint64_t forced_eid : st.script.evict) {
        const uint32_t gone = st.slot_of(forced_eid);
        bool erased = false;
        // A scripted eviction that fails leaves its entry stored.
        if (gone != NO_SLOT && engine_call([&] { erased = st.engine.erase(forced_eid); }) &&
            erased) {
            PyObject* k;
            PyObject* v;
            st.release(gone, &k, &v);
            released.evicted.push_back({k, v});
            ++st.evictions;
        }
        // A failed engine_call leaves an exception set, and this function has no result to report
        // it with.
        PyErr_Clear();
    }
    st.script.refuse = false;
    st.script.evict.clear();
}

}  // namespace corvane::package
