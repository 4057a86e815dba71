"""Bad input at every public entry point of _corvane_cache_impl: each call
raises its documented error and leaves the engine exactly as it was, read
through the public API only.

The extension refuses what it cannot convert with TypeError: pybind11 tries
the one signature, and any failure to convert an argument, an __index__ or
__float__ that raises included, as well as a pair's __len__ or __getitem__,
ends as "incompatible function arguments". Sizes it can convert but does not
allow are ValueError. Any double is a cost and any unsigned 64-bit integer a
value there. An object whose __init__ never ran refuses every member with
TypeError, and nothing iterates over the engine.

test_module.py holds the plain wrong-type cases; the tables here add the
hostile objects (hostile_objects.py), the extremes and the entry points those
do not reach. test_package_bad_input.py does the same for the package.
"""

import collections.abc
import math

import pytest

from hostile_objects import (
    BadFloat,
    BadIndex,
    IndexNotInt,
    ItemRaises,
    LenNotInt,
    LenRaises,
    SecondItemMissing,
)

# Built for CPython 3.12 only.
CorvaneCacheImpl = pytest.importorskip("_corvane_cache_impl").CorvaneCacheImpl

U64_MAX = 2**64 - 1


class Recording(CorvaneCacheImpl):
    """An engine that records every key read through __getitem__, which is
    also what the sequence protocol calls."""

    def __init__(self, size):
        super().__init__(size)
        self.reads = []

    def __getitem__(self, key):
        self.reads.append(key)
        return super().__getitem__(key)


INCOMPATIBLE = "incompatible (function|constructor) arguments"


def engine_snapshot(c):
    """Everything observable without a counted operation; values by repr so
    that a NaN cost compares equal to itself."""
    return (
        len(c),
        c.currsize,
        c.empty(),
        c.maxsize,
        repr(c),
        c.adaptations,
        sorted(zip(c.keys(), map(repr, c.values()))),
    )


def assert_nothing_queued(c):
    with pytest.raises(KeyError, match="no evicted entries"):
        c.popitem()


@pytest.fixture
def engine():
    """A 16-entry engine holding keys 0..7; a refused write would have room."""
    c = CorvaneCacheImpl(16)
    for k in range(8):
        c[k] = (k + 0.5, k)
    return c


@pytest.mark.parametrize(
    "size, error",
    [
        pytest.param(BadIndex(), TypeError, id="index-raises"),
        pytest.param(IndexNotInt(), TypeError, id="index-not-int"),
        pytest.param(math.nan, TypeError, id="nan"),
        pytest.param(-(10**30), TypeError, id="-10**30"),
        pytest.param(10**30, TypeError, id="10**30"),
        pytest.param(b"\x10", TypeError, id="bytes"),
        pytest.param(2**63, ValueError, id="2**63"),
    ],
)
def test_engine_constructor_refuses(size, error):
    with pytest.raises(error, match=INCOMPATIBLE if error is TypeError else "^maxsize must be"):
        CorvaneCacheImpl(size)


def test_engine_constructor_takes_no_keyword():
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        CorvaneCacheImpl(size=16)


# Each entry point that takes a key, with k standing for the key.
KEY_CALLS = {
    "getitem": lambda c, k: c[k],
    "setitem": lambda c, k: c.__setitem__(k, (1.0, 1)),
    "delitem": lambda c, k: c.__delitem__(k),
    "contains": lambda c, k: k in c,
    "get": lambda c, k: c.get(k),
    "get-keyword": lambda c, k: c.get(key=k, default=(1.0, 1)),
    "set_and_drain": lambda c, k: c.set_and_drain(k, (1.0, 1)),
}

BAD_KEYS = {
    "index-raises": BadIndex(),
    "index-not-int": IndexNotInt(),
    "-2**63": -(2**63),
    "10**30": 10**30,
    "nan": math.nan,
    "complex": 5 + 0j,
    "bytes": b"\x05",
    "tuple": (5,),
}


@pytest.mark.parametrize("key", BAD_KEYS.values(), ids=BAD_KEYS.keys())
@pytest.mark.parametrize("call", KEY_CALLS.values(), ids=KEY_CALLS.keys())
def test_engine_refuses_bad_key(engine, call, key):
    before = engine_snapshot(engine)
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        call(engine, key)
    assert engine_snapshot(engine) == before
    assert_nothing_queued(engine)


# Each entry point that takes a (cost, value) pair, on a stored key (5) and on
# an absent one (9).
PAIR_CALLS = {
    "setitem-stored": lambda c, p: c.__setitem__(5, p),
    "setitem-absent": lambda c, p: c.__setitem__(9, p),
    "set_and_drain-stored": lambda c, p: c.set_and_drain(5, p),
    "set_and_drain-absent": lambda c, p: c.set_and_drain(9, p),
    "get-default-stored": lambda c, p: c.get(5, p),
    "get-default-absent": lambda c, p: c.get(9, p),
}

BAD_PAIRS = {
    "cost-float-raises": (BadFloat(), 1),
    "cost-index-raises": (BadIndex(), 1),
    "cost-int-beyond-double": (10**400, 1),
    "cost-none": (None, 1),
    "value-index-raises": (1.0, BadIndex()),
    "value-index-not-int": (1.0, IndexNotInt()),
    "value-2**64": (1.0, 2**64),
    "value-negative": (1.0, -1),
    "value-float": (1.0, 2.0),
    "three-items": (1.0, 1, 1),
    "dict": {1.0: 1},
    "generator": (x for x in (1.0, 1)),
    "len-raises": LenRaises(),
    "len-not-int": LenNotInt(),
    "item-raises": ItemRaises(),
    "second-item-missing": SecondItemMissing(),
}


@pytest.mark.parametrize("pair", BAD_PAIRS.values(), ids=BAD_PAIRS.keys())
@pytest.mark.parametrize("call", PAIR_CALLS.values(), ids=PAIR_CALLS.keys())
def test_engine_refuses_bad_pair(engine, call, pair):
    before = engine_snapshot(engine)
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        call(engine, pair)
    assert engine_snapshot(engine) == before
    assert_nothing_queued(engine)


def test_engine_lets_an_interrupt_while_reading_a_pair_through(engine):
    # A conversion failure is a TypeError, but Ctrl-C during a sequence's
    # __getitem__ is not one.
    class Interrupting(ItemRaises):
        def __getitem__(self, i):
            raise KeyboardInterrupt

    before = engine_snapshot(engine)
    with pytest.raises(KeyboardInterrupt):
        engine[9] = Interrupting()
    assert engine_snapshot(engine) == before
    assert_nothing_queued(engine)


# An engine passes the sequence check (it has __len__ and __getitem__), so
# with two entries it would pass for a pair whose items are its reads of keys
# 0 and 1. Keys 5 and 9 make those reads miss, keys 0 and 1 make them hit.
CACHE_PAIR_CALLS = {
    "setitem-stored": lambda c, p: c.__setitem__(c.keys()[0], p),
    "setitem-absent": lambda c, p: c.__setitem__(7, p),
    "set_and_drain-absent": lambda c, p: c.set_and_drain(7, p),
    "get-default-stored": lambda c, p: c.get(c.keys()[0], p),
    "get-default-absent": lambda c, p: c.get(7, p),
}

CACHES_AS_PAIRS = {
    "itself": lambda c: c,
    "another-engine": lambda c: two_entry_engine(sorted(c.keys())),
    "uninitialised-engine": lambda c: Recording.__new__(Recording),
}


def two_entry_engine(keys):
    c = Recording(16)
    for k in keys:
        c[k] = (k + 0.5, k)
    c.reads.clear()
    return c


@pytest.mark.parametrize("make_pair", CACHES_AS_PAIRS.values(), ids=CACHES_AS_PAIRS.keys())
@pytest.mark.parametrize("keys", [(5, 9), (0, 1)], ids=["keys-5-9", "keys-0-1"])
@pytest.mark.parametrize("call", CACHE_PAIR_CALLS.values(), ids=CACHE_PAIR_CALLS.keys())
def test_engine_refuses_an_engine_as_pair_without_reading_it(call, keys, make_pair):
    c = two_entry_engine(keys)
    pair = make_pair(c)
    before = engine_snapshot(c)
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        call(c, pair)
    assert c.reads == []
    assert getattr(pair, "reads", []) == []
    assert engine_snapshot(c) == before
    assert_nothing_queued(c)


# Every member bound on the class, called as an ordinary caller would.
MEMBER_CALLS = {
    "__getitem__": lambda c: c[1],
    "__setitem__": lambda c: c.__setitem__(1, (1.0, 1)),
    "__delitem__": lambda c: c.__delitem__(1),
    "__contains__": lambda c: 1 in c,
    "__len__": len,
    "__repr__": repr,
    "popitem": lambda c: c.popitem(),
    "get": lambda c: c.get(1),
    "keys": lambda c: c.keys(),
    "values": lambda c: c.values(),
    "clear": lambda c: c.clear(),
    "maxsize": lambda c: c.maxsize,
    "currsize": lambda c: c.currsize,
    "empty": lambda c: c.empty(),
    "set_and_drain": lambda c: c.set_and_drain(1, (1.0, 1)),
    "adaptations": lambda c: c.adaptations,
}


def test_member_table_lists_every_bound_member():
    bound = {
        name
        for name, member in vars(CorvaneCacheImpl).items()
        if (callable(member) or isinstance(member, property))
        and name != "__init__"
        and not name.startswith("_pybind11")
    }
    assert bound == MEMBER_CALLS.keys()


class Subclass(CorvaneCacheImpl):
    pass


@pytest.mark.parametrize("cls", [CorvaneCacheImpl, Subclass], ids=["class", "subclass"])
@pytest.mark.parametrize("call", MEMBER_CALLS.values(), ids=MEMBER_CALLS.keys())
def test_instance_without_init_refuses_every_member(cls, call):
    # __new__ alone leaves no engine behind the object.
    bare = cls.__new__(cls)
    with pytest.raises(TypeError, match=r"__init__\(\) was not called"):
        call(bare)
    bare.__init__(16)
    bare[1] = (2.5, 3)
    assert (bare.keys(), bare[1], repr(bare)) == ([1], (2.5, 3), "FIFO: 2, ALRU: 6, CA-LFU: 8\n")


# Every way Python walks over an object; none may fall back to reading keys
# 0, 1, 2... through __getitem__.
ITERATIONS = {
    "iter": iter,
    "list": list,
    "for": lambda c: [k for k in c],
    "unpack": lambda c: [*c],
    "sorted": sorted,
    "reversed": lambda c: list(reversed(c)),
}


@pytest.mark.parametrize("keys", [(), (0, 1, 2)], ids=["empty", "keys-0-1-2"])
@pytest.mark.parametrize("walk", ITERATIONS.values(), ids=ITERATIONS.keys())
def test_engine_is_not_iterable(walk, keys):
    c = Recording(16)
    for k in keys:
        c[k] = (k + 0.5, k)
    c.reads.clear()
    before = engine_snapshot(c)
    with pytest.raises(TypeError, match="is not (iterable|reversible)"):
        walk(c)
    assert c.reads == []
    assert engine_snapshot(c) == before
    assert not isinstance(c, collections.abc.Iterable)


ARITY_CALLS = {
    "set_and_drain-no-args": lambda c: c.set_and_drain(),
    "set_and_drain-key-only": lambda c: c.set_and_drain(9),
    "set_and_drain-extra-arg": lambda c: c.set_and_drain(9, (1.0, 1), 1),
    "set_and_drain-unknown-keyword": lambda c: c.set_and_drain(9, pair=(1.0, 1)),
    "contains-no-key": lambda c: c.__contains__(),
    "len-extra-arg": lambda c: c.__len__(1),
    "repr-extra-arg": lambda c: c.__repr__(1),
    "setitem-extra-arg": lambda c: c.__setitem__(9, (1.0, 1), 1),
}


@pytest.mark.parametrize("call", ARITY_CALLS.values(), ids=ARITY_CALLS.keys())
def test_engine_refuses_wrong_argument_count(engine, call):
    before = engine_snapshot(engine)
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        call(engine)
    assert engine_snapshot(engine) == before
    assert_nothing_queued(engine)


EXTREME_COSTS = {
    "nan": math.nan,
    "inf": math.inf,
    "-inf": -math.inf,
    "-1e308": -1e308,
    "1e308": 1e308,
    "min-subnormal": 5e-324,
    "-0.0": -0.0,
}


@pytest.mark.parametrize("value", [0, 1, U64_MAX], ids=["value-0", "value-1", "value-2**64-1"])
@pytest.mark.parametrize("cost", EXTREME_COSTS.values(), ids=EXTREME_COSTS.keys())
def test_engine_takes_any_double_and_any_u64(cost, value):
    # Costs and values are multiplied into scores and summed into the
    # adaptation's averages: NaN, infinities and overflow must neither reach
    # a contract check nor corrupt the pipeline. The stream runs many
    # adaptation periods (8 x 16 operations each) through a full cache.
    c = CorvaneCacheImpl(16)
    c[7] = (cost, value)
    assert repr(c[7]) == repr((cost, value))
    stored = {7: (cost, value)}
    pushed_out = set()
    for n in range(3000):
        key = n % 53
        pair = (cost, value) if n % 3 else (float(n % 5), n)
        if n % 4 == 0 and key in c:
            assert repr(c[key]) == repr(stored[key])
            continue
        was_stored, evicted = c.set_and_drain(key, pair)
        if was_stored:
            stored[key] = pair
        for gone in evicted:
            pushed_out.add(gone)
            del stored[gone]
        assert len(c) <= 16
    assert sorted(c.keys()) == sorted(stored)
    assert sorted(zip(c.keys(), map(repr, c.values()))) == sorted((k, repr(p)) for k, p in stored.items())
    assert pushed_out, "the stream never filled the cache"
    assert_nothing_queued(c)
