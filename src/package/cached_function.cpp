// corvane_cache._core.CachedFunction, BoundCached and CallKey: the hit path
// of corvane_cache.cached. A call builds its key, hashes it once, looks it up
// through the core's counted lookup and returns a hit; a miss calls the
// decorator's Python miss(key, args, kwargs), which runs one computation per
// key. docs/ARCHITECTURE.md ("The decorator") tells the whole story.

#include "package/cached_function.h"

#include <cstddef>
#include <cstdint>

#include "package/mapping_core.h"
#include "package/module_state.h"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

namespace corvane::package {
namespace {

#if PY_VERSION_HEX >= 0x030C0000
// Python 3.12 made these member constants public under Py_ names; earlier versions take them from
// structmember.h, hence the conditional include above. The member tables below use the aliases, so
// they read the same on both sides.
constexpr int MEMBER_SSIZE = Py_T_PYSSIZET;
constexpr int MEMBER_OBJECT = Py_T_OBJECT_EX;
constexpr int MEMBER_READONLY = Py_READONLY;
#else
constexpr int MEMBER_SSIZE = T_PYSSIZET;
constexpr int MEMBER_OBJECT = T_OBJECT_EX;
constexpr int MEMBER_READONLY = READONLY;
#endif

// -- CallKey --------------------------------------------------------------------

// The items are immutable once the key is built; hash is theirs, combined.
struct CallKey {
    // Stored once by new_call_key and returned unchanged by key_hash, so later lookups with the
    // key don't hash its items again.
    PyObject_VAR_HEAD Py_hash_t hash;
    // Non-zero: the key of a key= function, which stands for its one item:
    // hashed as the item and equal to it, so cache.get(item) finds it.
    int single;
    // Declared with one element but allocated with as many as ob_size says. A key may have none: a
    // call without arguments and without key= gives a key of zero items.
    PyObject* items[1];
};

// xxHash64's round over the items' hashes, the mixing Python's tuples use
// too: equal items give equal keys, and permutations differ.
constexpr uint64_t PRIME_1 = 11400714785074694791ULL;
constexpr uint64_t PRIME_2 = 14029467366897019727ULL;
constexpr uint64_t PRIME_5 = 2870177450012600261ULL;

// r must lie between 1 and 63, since 0 or 64 would shift a 64-bit value by its full width, which
// C++ leaves undefined. The bits pushed out on the left come back on the right: rotating 1 << 63
// by 1 gives 1.
uint64_t rotate_left(uint64_t x, int r) noexcept {
    return (x << r) | (x >> (64 - r));
}

// A key of n items taking over the references in items; nullptr with an
// exception if an item is unhashable (the key and the items are released).
PyObject* new_call_key(PyTypeObject* type, PyObject** items, Py_ssize_t n, bool single) {
    // The allocator sets ob_size to n and leaves the other fields unset, so each of them is
    // written before the collector may see the object.
    CallKey* key = PyObject_GC_NewVar(CallKey, type, n);
    if (key == nullptr) {
        // The references belong to this function from the moment it is called, even when there is
        // no key to hold them, so callers never release the items themselves.
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_DECREF(items[i]);
        }
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        key->items[i] = items[i];
    }
    key->single = single ? 1 : 0;
    // A placeholder until hashing succeeds. CPython reserves -1 for errors, so no finished key
    // carries it.
    key->hash = -1;
    // Tracking has to wait until the items are filled in, because key_traverse reads them all. It
    // comes before hashing, which may run Python code and so a collection.
    PyObject_GC_Track(key);
    auto* obj = reinterpret_cast<PyObject*>(key);
    if (single) {
        // Taking the item's own hash unmixed is what lets a lookup by the bare item land on the
        // same entry; key_richcompare supplies the matching equality.
        key->hash = PyObject_Hash(items[0]);
        if (key->hash == -1) {
            // Dropping the half-built key runs key_dealloc, which releases the items as well; no
            // separate loop is needed here.
            Py_DECREF(obj);
            return nullptr;
        }
        return obj;
    }
    // The accumulator is unsigned, so overflow wraps modulo 2**64 by definition. With n = 0 the
    // loop is skipped and the result is PRIME_5 + (0 ^ PRIME_5), that is 5740354900025202522.
    uint64_t acc = PRIME_5;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_hash_t lane = PyObject_Hash(items[i]);
        if (lane == -1) {
            Py_DECREF(obj);
            return nullptr;
        }
        acc += static_cast<uint64_t>(lane) * PRIME_2;
        acc = rotate_left(acc, 31);
        acc *= PRIME_1;
    }
    // Mixing in the length makes the number of items part of the hash as well as their values.
    acc += static_cast<uint64_t>(n) ^ PRIME_5;
    auto hash = static_cast<Py_hash_t>(acc);
    key->hash = hash == -1 ? -2 : hash;  // -1 means an error to CPython
    return obj;
}

Py_hash_t key_hash(PyObject* obj) {
    return reinterpret_cast<CallKey*>(obj)->hash;
}

// Equality between two keys goes item by item, while a single key also equals its bare item. A
// single key around the tuple (1, 2) equals that tuple, but an ordinary key of the items 1 and 2
// does not.
PyObject* key_richcompare(PyObject* a, PyObject* b, int op) {
    if (op != Py_EQ && op != Py_NE) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    // CPython passes a key first, reflecting the operands if need be.
    auto* self = reinterpret_cast<CallKey*>(a);
    int equal = 1;
    if (Py_IS_TYPE(b, Py_TYPE(a))) {
        auto* other = reinterpret_cast<CallKey*>(b);
        // Cheap tests first: a different kind, length or stored hash settles the matter without
        // running any item's __eq__. The length test also keeps the loop below within the other
        // key's items.
        if (self->single != other->single || Py_SIZE(self) != Py_SIZE(other) ||
            self->hash != other->hash) {
            equal = 0;
        }
        // The loop stops at the first unequal item (0) or at an exception (-1), and either value
        // is left in equal for the code below.
        for (Py_ssize_t i = 0; equal == 1 && i < Py_SIZE(self); ++i) {
            equal = PyObject_RichCompareBool(self->items[i], other->items[i], Py_EQ);
        }
    } else if (self->single != 0) {
        equal = PyObject_RichCompareBool(self->items[0], b, Py_EQ);
    } else {
        Py_RETURN_NOTIMPLEMENTED;
    }
    if (equal < 0) {
        return nullptr;
    }
    // One expression serves both operators: for equal keys == gives True and != gives False, and
    // for unequal keys the two sides swap. A -1 has been dealt with above, so here equal is 0 or
    // 1.
    return PyBool_FromLong((equal != 0) == (op == Py_EQ));
}

Py_ssize_t key_length(PyObject* obj) {
    return Py_SIZE(obj);
}

// CPython adds the length to a negative index before it calls this slot, so key[-1] on a two-item
// key arrives as 1. An index still negative after that is out of range. The IndexError also ends
// iteration over a key, which runs through this slot.
PyObject* key_item(PyObject* obj, Py_ssize_t i) {
    if (i < 0 || i >= Py_SIZE(obj)) {
        PyErr_SetString(PyExc_IndexError, "CallKey index out of range");
        return nullptr;
    }
    return Py_NewRef(reinterpret_cast<CallKey*>(obj)->items[i]);
}

// The items are put in a temporary tuple to borrow its formatting, parentheses included: the items
// 1 and 'a' print as CallKey(1, 'a'), and a lone 1.5 as CallKey(1.5,).
PyObject* key_repr(PyObject* obj) {
    auto* self = reinterpret_cast<CallKey*>(obj);
    if (self->single != 0) {
        return PyUnicode_FromFormat("CallKey.single(%R)", self->items[0]);
    }
    PyObject* items = PyTuple_New(Py_SIZE(self));
    if (items == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < Py_SIZE(self); ++i) {
        PyTuple_SET_ITEM(items, i, Py_NewRef(self->items[i]));
    }
    PyObject* repr = PyUnicode_FromFormat("CallKey%R", items);
    Py_DECREF(items);
    return repr;
}

// An instance of a type made from a spec owns a reference to that type, so the type is visited
// along with the items; the collector could not account for that reference otherwise.
int key_traverse(PyObject* obj, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(obj));
    auto* self = reinterpret_cast<CallKey*>(obj);
    for (Py_ssize_t i = 0; i < Py_SIZE(self); ++i) {
        Py_VISIT(self->items[i]);
    }
    return 0;
}

// The type is read first and released last, because it must outlive the instance being freed.
// Untracking comes before the items are released, so that a collection started by a destructor
// can't traverse a key in pieces.
void key_dealloc(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    PyObject_GC_UnTrack(obj);
    auto* self = reinterpret_cast<CallKey*>(obj);
    for (Py_ssize_t i = 0; i < Py_SIZE(self); ++i) {
        Py_XDECREF(self->items[i]);
    }
    PyObject_GC_Del(obj);
    Py_DECREF(type);
}

// There is no clear slot. A key is filled when it is made and never changes, so, as with tuples, a
// reference cycle through it has to be broken at some other object in it.
PyType_Slot CALL_KEY_SLOTS[] = {
    {Py_tp_doc,
     const_cast<char*>("The key of one call of a cached function; its hash is taken once.")},
    {Py_tp_hash, reinterpret_cast<void*>(key_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(key_richcompare)},
    {Py_tp_repr, reinterpret_cast<void*>(key_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(key_traverse)},
    {Py_tp_dealloc, reinterpret_cast<void*>(key_dealloc)},
    {Py_sq_length, reinterpret_cast<void*>(key_length)},
    {Py_sq_item, reinterpret_cast<void*>(key_item)},
    {0, nullptr},
};

// The basic size stops where items begins, not at sizeof(CallKey), which already counts one item;
// the allocator then adds one pointer per item. Python code can't instantiate the type, so keys
// come from new_call_key alone.
PyType_Spec CALL_KEY_SPEC = {
    "corvane_cache._core.CallKey",
    static_cast<int>(offsetof(CallKey, items)),
    static_cast<int>(sizeof(PyObject*)),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    CALL_KEY_SLOTS,
};

// -- CachedFunction -------------------------------------------------------------

struct CachedFunction {
    // The fields from func to kwargs_mark, and dict, are owned references. function_new fills all
    // but dict, and function_clear drops them together, so a null cache means the others have gone
    // too.
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Not called from here: a miss goes to miss, and this reference serves the repr when no usable
    // __qualname__ exists.
    PyObject* func;
    PyObject* cache;      // a MappingCore; nullptr only once the collector cleared it
    PyObject* miss;       // miss(key, args, kwargs) -> the result
    PyObject* key_func;   // key(*args, **kwargs) -> the key, or nullptr
    PyObject* tokens;     // dict: id(instance) -> the token standing for it in keys
    PyObject* token_for;  // token_for(instance) -> its token, made and listed on first use
    // This and the next two are taken from the module state once, in function_new, so that a call
    // needn't look the state up.
    PyObject* key_type;
    PyObject* bound_type;
    PyObject* kwargs_mark;
    // Attributes set on the function, such as those update_wrapper copies, live here;
    // __dictoffset__ tells CPython where to find it.
    PyObject* dict;
    PyObject* weakrefs;
    int typed;
};

// Made by function_descr_get each time the function is read from an instance. It owns both
// references, so a stored bound method keeps its instance alive.
struct BoundCached {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* function;  // a CachedFunction
    PyObject* instance;
};

// The token standing for instance in the keys of its calls, a new reference.
PyObject* token_of(CachedFunction* self, PyObject* instance) {
    // The dict is searched by the instance's address, the same number id() returns, so the
    // instance itself is neither hashed nor compared here and may be unhashable.
    PyObject* ident = PyLong_FromVoidPtr(instance);
    if (ident == nullptr) {
        return nullptr;
    }
    // The result is borrowed from the dict, and null has two meanings: with an exception set the
    // lookup failed, without one the instance has no token yet.
    PyObject* token = PyDict_GetItemWithError(self->tokens, ident);
    Py_DECREF(ident);
    if (token != nullptr) {
        return Py_NewRef(token);
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    return PyObject_CallOneArg(self->token_for, instance);
}

// callable(instance, *args, **kwargs), or callable(*args, **kwargs) without
// an instance.
PyObject* call_with(PyObject* callable, PyObject* instance, PyObject* const* args, size_t nargsf,
                    PyObject* kwnames) {
    if (instance == nullptr) {
        return PyObject_Vectorcall(callable, args, nargsf, kwnames);
    }
    // nargsf carries a flag bit beside the count, so the number has to be extracted before any
    // arithmetic.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t total = nargs + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
    if ((nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) != 0) {
        // The caller lent the slot before args[0].
        auto** slot = const_cast<PyObject**>(args) - 1;
        // The borrowed slot belongs to the caller and must hold its old value again once the call
        // returns, whether or not the call succeeded.
        PyObject* saved = *slot;
        *slot = instance;
        // The count is passed without the offset flag. The callee would otherwise take the slot
        // before the instance as lent to it, and the caller lent only one.
        PyObject* result =
            PyObject_Vectorcall(callable, slot, static_cast<size_t>(nargs) + 1, kwnames);
        *slot = saved;
        return result;
    }
    // Without a lent slot the arguments are copied one place to the right. For two positional
    // arguments and one keyword, total is 3 and the array holds 4 pointers, but the count passed
    // on is 3, since keyword values follow the positional ones uncounted.
    auto** all =
        static_cast<PyObject**>(PyMem_Malloc(static_cast<size_t>(total + 1) * sizeof(PyObject*)));
    if (all == nullptr) {
        return PyErr_NoMemory();
    }
    all[0] = instance;
    for (Py_ssize_t i = 0; i < total; ++i) {
        all[i + 1] = args[i];
    }
    // The array holds borrowed references which the caller keeps alive during the call, so
    // afterwards only the memory is freed.
    PyObject* result = PyObject_Vectorcall(callable, all, static_cast<size_t>(nargs) + 1, kwnames);
    PyMem_Free(all);
    return result;
}

// A small array of owned references, on the stack up to INLINE items.
class OwnedItems {
public:
    static constexpr Py_ssize_t INLINE = 16;

    // A copy's m_items would still point into the inline array of the object it was copied from,
    // so copying is ruled out.
    OwnedItems(const OwnedItems&) = delete;
    OwnedItems& operator=(const OwnedItems&) = delete;
    // capacity must cover every later push, as push checks no bound. Up to 16 items use the inline
    // array; a 17th needs heap memory, and if that can't be had m_items is null and ok() is false.
    explicit OwnedItems(Py_ssize_t capacity) {
        if (capacity > INLINE) {
            m_items = static_cast<PyObject**>(
                PyMem_Malloc(static_cast<size_t>(capacity) * sizeof(PyObject*)));
        }
    }
    // Frees the array but not the references in it. Whoever pushes must therefore finish with
    // to_key, which gives them away. A null m_items after a failed allocation may be freed too.
    ~OwnedItems() {
        if (m_items != m_inline) {
            PyMem_Free(m_items);
        }
    }
    bool ok() const noexcept { return m_items != nullptr; }
    void push(PyObject* item) noexcept { m_items[m_size++] = Py_NewRef(item); }
    // Hands the references over to a key.
    PyObject* to_key(PyTypeObject* type, bool single) noexcept {
        const Py_ssize_t n = m_size;
        // The count is zeroed before the hand-over because new_call_key takes the references even
        // when it fails.
        m_size = 0;
        return new_call_key(type, m_items, n, single);
    }

private:
    PyObject* m_inline[INLINE];
    PyObject** m_items = m_inline;
    Py_ssize_t m_size = 0;
};

// The key of a call, as a new reference, and its hash; nullptr with an
// exception on error. Without key=, as functools.lru_cache's: one positional
// int or str is its own key; otherwise the arguments, a mark and the keyword
// items, then the types when typed. A bound call's key starts with the
// instance's token instead of the instance.
PyObject* make_key(CachedFunction* self, PyObject* token, PyObject* instance, PyObject* const* args,
                   size_t nargsf, PyObject* kwnames, Py_hash_t& hash) {
    auto* key_type = reinterpret_cast<PyTypeObject*>(self->key_type);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject* key;
    // With a key function the result alone decides the key, so typed has no effect on this path.
    if (self->key_func != nullptr) {
        PyObject* given = call_with(self->key_func, instance, args, nargsf, kwnames);
        if (given == nullptr) {
            return nullptr;
        }
        // A bound call wraps even a plain int, because the same key from two instances must stay
        // two entries: the token comes first and the key function's result second.
        if (token != nullptr) {
            PyObject* items[] = {Py_NewRef(token), given};
            key = new_call_key(key_type, items, 2, false);
        } else if (PyLong_CheckExact(given) || PyUnicode_CheckExact(given)) {
            // Exact int and str need no wrapper, as their own hash and equality serve. A bool is
            // not an exact int, so True becomes a single key, which still equals 1 and shares its
            // entry.
            hash = PyObject_Hash(given);
            return given;
        } else {
            // given is handed over, not copied: the key owns it on success and new_call_key
            // releases it on failure.
            key = new_call_key(key_type, &given, 1, true);
        }
    } else if (token == nullptr && nkw == 0 && nargs == 1 && self->typed == 0 &&
               (PyLong_CheckExact(args[0]) || PyUnicode_CheckExact(args[0]))) {
        // Only exact types come this way. f(1) is stored under 1 itself, while f(True) and f(1.0)
        // get wrapped keys, equal to each other but not to the int.
        hash = PyObject_Hash(args[0]);  // cached by str; cheap for an int
        return Py_NewRef(args[0]);
    } else {
        const Py_ssize_t per_value = self->typed != 0 ? 2 : 1;
        // The capacity is exact. A typed bound call with two positional arguments and one keyword
        // needs 1 + 2 * 3 + 2 = 9 places: the token, two values, the mark, the name, its value and
        // three types.
        OwnedItems items((token != nullptr ? 1 : 0) + per_value * (nargs + nkw) +
                         (nkw != 0 ? 1 + nkw : 0));
        if (!items.ok()) {
            return PyErr_NoMemory();
        }
        if (token != nullptr) {
            items.push(token);
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            items.push(args[i]);
        }
        if (nkw != 0) {
            // The mark separates positional arguments from keywords. Without it f('x', 1) and
            // f(x=1) would both give the items 'x' and 1.
            items.push(self->kwargs_mark);
            // Keywords are kept in the order of the call, so f(a=1, b=2) and f(b=2, a=1) are
            // separate entries. Their values lie in args straight after the positional ones, hence
            // nargs + i.
            for (Py_ssize_t i = 0; i < nkw; ++i) {
                items.push(PyTuple_GET_ITEM(kwnames, i));
                items.push(args[nargs + i]);
            }
        }
        // Appending the types keeps equal values of different types apart: f(1) gives 1 and int,
        // f(1.0) gives 1.0 and float. The instance of a bound call gets no type, since it isn't in
        // args.
        if (self->typed != 0) {
            for (Py_ssize_t i = 0; i < nargs + nkw; ++i) {
                items.push(reinterpret_cast<PyObject*>(Py_TYPE(args[i])));
            }
        }
        key = items.to_key(key_type, false);
    }
    if (key != nullptr) {
        // This cast holds because both plain int and str results returned earlier; whatever
        // reaches this line came from new_call_key.
        hash = reinterpret_cast<CallKey*>(key)->hash;
    }
    return key;
}

// Calls miss(key, args, kwargs) with the call's arguments packed.
PyObject* call_miss(CachedFunction* self, PyObject* key, PyObject* instance, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames) {
    // The positional tuple begins with the instance itself, not its token, so that the computation
    // sees the arguments of an ordinary method call.
    const Py_ssize_t skip = instance != nullptr ? 1 : 0;
    PyObject* packed = PyTuple_New(nargs + skip);
    if (packed == nullptr) {
        return nullptr;
    }
    if (instance != nullptr) {
        PyTuple_SET_ITEM(packed, 0, Py_NewRef(instance));
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        PyTuple_SET_ITEM(packed, i + skip, Py_NewRef(args[i]));
    }
    // A dict is passed even when the call has no keywords, so miss can rely on getting one.
    PyObject* kwargs = PyDict_New();
    if (kwargs == nullptr) {
        Py_DECREF(packed);
        return nullptr;
    }
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        // PyDict_SetItem takes its own references, unlike PyTuple_SET_ITEM above, which steals the
        // one it is given; that is why only the tuple items go through Py_NewRef.
        if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
            Py_DECREF(packed);
            Py_DECREF(kwargs);
            return nullptr;
        }
    }
    PyObject* miss_args[] = {key, packed, kwargs};
    PyObject* result = PyObject_Vectorcall(self->miss, miss_args, 3, nullptr);
    Py_DECREF(packed);
    Py_DECREF(kwargs);
    return result;
}

// A call, bound to instance or not (nullptr).
PyObject* call_cached(CachedFunction* self, PyObject* instance, PyObject* const* args,
                      size_t nargsf, PyObject* kwnames) {
    // Finalizers may still call a function that function_clear has emptied, and the pointers used
    // below would then be null.
    if (self->cache == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the cached function was cleared by the collector");
        return nullptr;
    }
    PyObject* token = nullptr;
    if (instance != nullptr) {
        token = token_of(self, instance);
        if (token == nullptr) {
            return nullptr;
        }
    }
    Py_hash_t hash = -1;
    PyObject* key = make_key(self, token, instance, args, nargsf, kwnames, hash);
    // A key that includes the token holds its own reference to it, so this one can go whether or
    // not make_key succeeded.
    Py_XDECREF(token);
    if (key == nullptr) {
        return nullptr;
    }
    // A key with no valid hash can only come from the plain int and str paths, which return the
    // key without looking at the hash. new_call_key reports its own failure as a null key.
    if (hash == -1) {
        Py_DECREF(key);
        return nullptr;
    }
    PyObject* value = core_lookup(reinterpret_cast<MappingCore*>(self->cache), key, hash, nullptr);
    // Null alone isn't a miss: an exception, for example from an item's __eq__ during the lookup,
    // goes to the caller and nothing is computed.
    if (value == nullptr && !PyErr_Occurred()) {
        value = call_miss(self, key, instance, args, PyVectorcall_NARGS(nargsf), kwnames);
    }
    // The key is released only now because miss received it as a borrowed argument.
    Py_DECREF(key);
    return value;
}

// Passing no instance means no token in the key, so f(obj, 1) through the function and obj.f(1)
// through a bound method are stored apart.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    return call_cached(reinterpret_cast<CachedFunction*>(callable), nullptr, args, nargsf, kwnames);
}

PyObject* bound_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) {
    // The instance travels beside args rather than in it; call_with and call_miss put it in front
    // where a callable needs it.
    auto* bound = reinterpret_cast<BoundCached*>(callable);
    return call_cached(reinterpret_cast<CachedFunction*>(bound->function), bound->instance, args,
                       nargsf, kwnames);
}

bool is_callable_or_none(PyObject* obj) {
    return obj == Py_None || PyCallable_Check(obj) != 0;
}

PyObject* function_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"func",  "cache",  "miss",      "key",
                                     "typed", "tokens", "token_for", nullptr};
    PyObject* func;
    PyObject* cache;
    PyObject* miss;
    PyObject* key_func;
    int typed;
    PyObject* tokens;
    PyObject* token_for;
    // The parsed pointers are borrowed, so the early returns below have nothing to release;
    // references are taken only after the last check. p stores the truth value of typed as 0 or 1,
    // and O! insists that tokens is a dict.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOpO!O:CachedFunction",
                                     const_cast<char**>(keywords), &func, &cache, &miss, &key_func,
                                     &typed, &PyDict_Type, &tokens, &token_for)) {
        return nullptr;
    }
    // This call looks at the type itself and not at its bases. The spec doesn't allow subclassing,
    // so type is the one the module created.
    auto* state = static_cast<ModuleState*>(PyType_GetModuleState(type));
    if (state == nullptr) {
        return nullptr;
    }
    // call_cached casts cache to MappingCore without looking again, so any other object has to be
    // refused here.
    const int is_core = PyObject_IsInstance(cache, state->mapping_core_type);
    if (is_core < 0) {
        return nullptr;
    }
    if (is_core == 0) {
        PyErr_Format(PyExc_TypeError, "cache must be a CorvaneCache, not %.200s",
                     Py_TYPE(cache)->tp_name);
        return nullptr;
    }
    if (PyCallable_Check(func) == 0 || PyCallable_Check(miss) == 0 ||
        PyCallable_Check(token_for) == 0 || !is_callable_or_none(key_func)) {
        PyErr_SetString(PyExc_TypeError,
                        "func, miss, token_for and key (unless None) must be callable");
        return nullptr;
    }
    // tp_alloc returns zeroed memory, so dict and weakrefs start out null. The object may be
    // traversed before the fields below are set, which works because Py_VISIT skips null pointers.
    auto* self = reinterpret_cast<CachedFunction*>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    self->vectorcall = function_vectorcall;
    self->func = Py_NewRef(func);
    self->cache = Py_NewRef(cache);
    self->miss = Py_NewRef(miss);
    // None becomes a null pointer, the form make_key tests for.
    self->key_func = key_func == Py_None ? nullptr : Py_NewRef(key_func);
    self->tokens = Py_NewRef(tokens);
    self->token_for = Py_NewRef(token_for);
    self->key_type = Py_NewRef(state->call_key_type);
    self->bound_type = Py_NewRef(state->bound_cached_type);
    self->kwargs_mark = Py_NewRef(state->kwargs_mark);
    self->typed = typed;
    return reinterpret_cast<PyObject*>(self);
}

// Each owned reference is reported here. weakrefs is left out because the object doesn't own the
// weak references in that list. A new owning field must be added here and in function_clear.
int function_traverse(PyObject* obj, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<CachedFunction*>(obj);
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(self->func);
    Py_VISIT(self->cache);
    Py_VISIT(self->miss);
    Py_VISIT(self->key_func);
    Py_VISIT(self->tokens);
    Py_VISIT(self->token_for);
    Py_VISIT(self->key_type);
    Py_VISIT(self->bound_type);
    Py_VISIT(self->kwargs_mark);
    Py_VISIT(self->dict);
    return 0;
}

// Runs for the collector and again from function_dealloc. Py_CLEAR nulls a field before releasing
// its object, so a second run does nothing and code run by a destructor finds null, not a dead
// pointer.
int function_clear(PyObject* obj) {
    auto* self = reinterpret_cast<CachedFunction*>(obj);
    Py_CLEAR(self->func);
    Py_CLEAR(self->cache);
    Py_CLEAR(self->miss);
    Py_CLEAR(self->key_func);
    Py_CLEAR(self->tokens);
    Py_CLEAR(self->token_for);
    Py_CLEAR(self->key_type);
    Py_CLEAR(self->bound_type);
    Py_CLEAR(self->kwargs_mark);
    Py_CLEAR(self->dict);
    return 0;
}

void function_dealloc(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    PyObject_GC_UnTrack(obj);
    // Weak references go first, while the fields are still intact, because their callbacks may run
    // Python code.
    if (reinterpret_cast<CachedFunction*>(obj)->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(obj);
    }
    function_clear(obj);
    type->tp_free(obj);
    Py_DECREF(type);
}

// Read from an instance, a method bound to it; read from the class, itself.
PyObject* function_descr_get(PyObject* obj, PyObject* instance, PyObject*) {
    auto* self = reinterpret_cast<CachedFunction*>(obj);
    if (instance == nullptr || instance == Py_None) {
        return Py_NewRef(obj);
    }
    // The collector may have emptied the function while its class can still be read, and without
    // bound_type nothing can be allocated.
    if (self->bound_type == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the cached function was cleared by the collector");
        return nullptr;
    }
    BoundCached* bound =
        PyObject_GC_New(BoundCached, reinterpret_cast<PyTypeObject*>(self->bound_type));
    if (bound == nullptr) {
        return nullptr;
    }
    // The memory comes uninitialised, so all three fields are set before tracking. tp_call is
    // PyVectorcall_Call, which finds this pointer through __vectorcalloffset__.
    bound->vectorcall = bound_vectorcall;
    bound->function = Py_NewRef(obj);
    bound->instance = Py_NewRef(instance);
    PyObject_GC_Track(bound);
    return reinterpret_cast<PyObject*>(bound);
}

// The function's __qualname__ as update_wrapper set it, else its repr.
PyObject* display_name(PyObject* obj) {
    // obj must be a CachedFunction, since the fallback reads its func. Both callers keep to that:
    // function_repr passes itself and bound_repr its function.
    PyObject* name = PyObject_GetAttrString(obj, "__qualname__");
    if (name != nullptr && PyUnicode_Check(name)) {
        return name;
    }
    // Reached with null and an exception when the attribute is missing, or with an object that
    // isn't a str; the two calls cover both cases. After a clear func is null as well, and None is
    // shown instead.
    Py_XDECREF(name);
    PyErr_Clear();
    return PyObject_Repr(reinterpret_cast<CachedFunction*>(obj)->func != nullptr
                             ? reinterpret_cast<CachedFunction*>(obj)->func
                             : Py_None);
}

PyObject* function_repr(PyObject* obj) {
    PyObject* name = display_name(obj);
    if (name == nullptr) {
        return nullptr;
    }
    PyObject* repr = PyUnicode_FromFormat("<cached function %U at %p>", name, obj);
    Py_DECREF(name);
    return repr;
}

// Pickled by qualified name, as functions are.
PyObject* function_reduce(PyObject* obj, PyObject*) {
    // A string returned from __reduce__ makes pickle store a reference to a global of that name,
    // so loading finds the existing function and its cache instead of building another.
    return PyObject_GetAttrString(obj, "__qualname__");
}

PyMethodDef FUNCTION_METHODS[] = {
    {"__reduce__", as_method(function_reduce), METH_NOARGS,
     "__reduce__($self, /)\n--\n\nPickles the function by its qualified name."},
    {nullptr, nullptr, 0, nullptr},
};

// CPython takes these three names specially when it builds the type from its spec: they give the
// offsets of the call pointer, the attribute dict and the weak reference list.
PyMemberDef FUNCTION_MEMBERS[] = {
    {"__vectorcalloffset__", MEMBER_SSIZE, offsetof(CachedFunction, vectorcall), MEMBER_READONLY,
     nullptr},
    {"__dictoffset__", MEMBER_SSIZE, offsetof(CachedFunction, dict), MEMBER_READONLY, nullptr},
    {"__weaklistoffset__", MEMBER_SSIZE, offsetof(CachedFunction, weakrefs), MEMBER_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The dict offset alone gives attribute storage but no readable __dict__, so the accessor is
// listed explicitly.
PyGetSetDef FUNCTION_GETSET[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot FUNCTION_SLOTS[] = {
    {Py_tp_doc,
     const_cast<char*>("CachedFunction(func, cache, miss, key, typed, tokens, token_for)\n--\n\n"
                       "A function memoized by corvane_cache.cached.")},
    {Py_tp_new, reinterpret_cast<void*>(function_new)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_methods, FUNCTION_METHODS},
    {Py_tp_members, FUNCTION_MEMBERS},
    {Py_tp_getset, FUNCTION_GETSET},
    {0, nullptr},
};

// The immutable flag covers the type's attributes only; a single cached function still accepts new
// ones through its dict.
PyType_Spec FUNCTION_SPEC = {
    "corvane_cache._core.CachedFunction",
    sizeof(CachedFunction),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE,
    FUNCTION_SLOTS,
};

// -- BoundCached ------------------------------------------------------------------

// The names a bound method reads from its function, not from its own type.
constexpr const char* FUNCTION_NAMES[] = {"__doc__", "__module__", "__name__", "__qualname__",
                                          "__dict__"};

// Its own attributes (__self__, __func__), then the function's: cache,
// cache_info() and the rest read the same from a bound method.
PyObject* bound_getattro(PyObject* obj, PyObject* name) {
    auto* self = reinterpret_cast<BoundCached*>(obj);
    PyObject* function = self->function;
    // The comparison below needs a str, so any other name is left to the generic lookup, which
    // raises the error.
    if (PyUnicode_Check(name)) {
        if (PyUnicode_CompareWithASCIIString(name, "__wrapped__") == 0) {
            // Bound too, so that inspect.signature leaves out the instance.
            PyObject* wrapped = PyObject_GetAttr(function, name);
            if (wrapped == nullptr) {
                return nullptr;
            }
            // PyMethod_New takes its own references, hence the release of wrapped right after.
            PyObject* method = PyMethod_New(wrapped, self->instance);
            Py_DECREF(wrapped);
            return method;
        }
        // The generic lookup would find some of these on the BoundCached type, such as its own
        // __doc__, and never get to the function's, so they are sent on first.
        for (const char* own : FUNCTION_NAMES) {
            if (PyUnicode_CompareWithASCIIString(name, own) == 0) {
                return PyObject_GetAttr(function, name);
            }
        }
    }
    PyObject* found = PyObject_GenericGetAttr(obj, name);
    // Only an AttributeError leads on to the function; any other exception is returned as it
    // stands.
    if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return found;
    }
    PyErr_Clear();
    return PyObject_GetAttr(function, name);
}

PyObject* bound_repr(PyObject* obj) {
    auto* self = reinterpret_cast<BoundCached*>(obj);
    PyObject* name = display_name(self->function);
    if (name == nullptr) {
        return nullptr;
    }
    // %R runs the instance's own __repr__. If that raises, repr is null and is passed on after
    // name is released.
    PyObject* repr = PyUnicode_FromFormat("<bound cached method %U of %R>", name, self->instance);
    Py_DECREF(name);
    return repr;
}

// Equal when bound to the same instance, as bound methods are.
PyObject* bound_richcompare(PyObject* a, PyObject* b, int op) {
    if ((op != Py_EQ && op != Py_NE) || !Py_IS_TYPE(b, Py_TYPE(a))) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    auto* left = reinterpret_cast<BoundCached*>(a);
    auto* right = reinterpret_cast<BoundCached*>(b);
    // Both sides are compared by identity, so two instances that are equal but distinct give
    // unequal methods, in line with their separate tokens.
    const bool equal = left->function == right->function && left->instance == right->instance;
    return PyBool_FromLong(equal == (op == Py_EQ));
}

Py_hash_t bound_hash(PyObject* obj) {
    auto* self = reinterpret_cast<BoundCached*>(obj);
    // Built from addresses, to agree with the identity comparison above and to work for unhashable
    // instances. The shift drops low bits that alignment tends to leave zero: an instance at 0x20
    // and a function at 0x50 give (2 * 1000003) ^ 5 = 2000003.
    const uintptr_t mixed = ((reinterpret_cast<uintptr_t>(self->instance) >> 4) * 1000003U) ^
                            (reinterpret_cast<uintptr_t>(self->function) >> 4);
    const auto hash = static_cast<Py_hash_t>(mixed);
    return hash == -1 ? -2 : hash;
}

// Pickled as getattr(instance, name), as bound methods are.
PyObject* bound_reduce(PyObject* obj, PyObject*) {
    auto* self = reinterpret_cast<BoundCached*>(obj);
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    PyObject* getattr = builtins != nullptr ? PyDict_GetItemString(builtins, "getattr") : nullptr;
    if (getattr == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "builtins.getattr is missing");
        return nullptr;
    }
    // The attribute name is needed, not the qualified one: getattr(shape, "area") works where
    // "Shape.area" would not.
    PyObject* name = PyObject_GetAttrString(self->function, "__name__");
    if (name == nullptr) {
        return nullptr;
    }
    // N hands the reference in name over to the result, while O adds one of its own, so there is
    // nothing to release afterwards.
    return Py_BuildValue("O(ON)", getattr, self->instance, name);
}

PyMethodDef BOUND_METHODS[] = {
    {"__reduce__", as_method(bound_reduce), METH_NOARGS,
     "__reduce__($self, /)\n--\n\nPickles the method as getattr(instance, name)."},
    {nullptr, nullptr, 0, nullptr},
};

// Reporting both references lets the collector find a cycle such as an instance that stores its
// own bound method.
int bound_traverse(PyObject* obj, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<BoundCached*>(obj);
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(self->function);
    Py_VISIT(self->instance);
    return 0;
}

void bound_dealloc(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    PyObject_GC_UnTrack(obj);
    auto* self = reinterpret_cast<BoundCached*>(obj);
    Py_XDECREF(self->function);
    Py_XDECREF(self->instance);
    PyObject_GC_Del(obj);
    Py_DECREF(type);
}

// The two object members are read-only, which keeps the hash and equality of a bound method fixed
// for as long as it lives.
PyMemberDef BOUND_MEMBERS[] = {
    {"__vectorcalloffset__", MEMBER_SSIZE, offsetof(BoundCached, vectorcall), MEMBER_READONLY,
     nullptr},
    {"__func__", MEMBER_OBJECT, offsetof(BoundCached, function), MEMBER_READONLY,
     "The cached function."},
    {"__self__", MEMBER_OBJECT, offsetof(BoundCached, instance), MEMBER_READONLY,
     "The instance the function is bound to."},
    {nullptr, 0, 0, 0, nullptr},
};

// Comparison and hash must be given together: a type that defines only the comparison doesn't
// inherit a hash and becomes unhashable.
PyType_Slot BOUND_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("A cached function bound to an instance.")},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_getattro, reinterpret_cast<void*>(bound_getattro)},
    {Py_tp_repr, reinterpret_cast<void*>(bound_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(bound_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(bound_hash)},
    {Py_tp_methods, BOUND_METHODS},
    {Py_tp_traverse, reinterpret_cast<void*>(bound_traverse)},
    {Py_tp_dealloc, reinterpret_cast<void*>(bound_dealloc)},
    {Py_tp_members, BOUND_MEMBERS},
    {0, nullptr},
};

// Instantiation from Python is off, so function_descr_get is the one maker and the casts of
// function to CachedFunction hold.
PyType_Spec BOUND_SPEC = {
    "corvane_cache._core.BoundCached",
    sizeof(BoundCached),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    BOUND_SLOTS,
};

}  // namespace

// The three accessors return pointers to static specs, which the caller must not free.
// function_new reads the key and bound types from the module state, so both must be stored there
// before the first CachedFunction is made.
PyType_Spec* call_key_spec() noexcept {
    return &CALL_KEY_SPEC;
}

PyType_Spec* cached_function_spec() noexcept {
    return &FUNCTION_SPEC;
}

PyType_Spec* bound_cached_spec() noexcept {
    return &BOUND_SPEC;
}

}  // namespace corvane::package
