"""Bad input at every public entry point of _corvane_cache_impl and of
corvane_cache: each call raises its documented error and leaves the cache
exactly as it was, read through the public API only.

The extension refuses what it cannot convert with TypeError: pybind11 tries
the one signature, and any failure to convert an argument, an __index__ or
__float__ that raises included, as well as a pair's __len__ or __getitem__,
ends as "incompatible function arguments". Sizes it can convert but does not
allow are ValueError. Any double is a cost and any unsigned 64-bit integer a
value there. An object whose __init__ never ran refuses every member with
TypeError, and nothing iterates over the engine. The package refuses what is
not a non-negative real (TypeError for the type, ValueError for the value)
and, as dict does, lets the errors of a key's own __hash__ and __eq__ through.

test_module.py and test_package.py hold the plain wrong-type cases; the
tables here add the hostile objects, the extremes and the entry points those
do not reach.
"""

import collections.abc
import decimal
import math
import numbers
from fractions import Fraction

import pytest

from _corvane_cache_impl import CorvaneCacheImpl
from corvane_cache import CorvaneCache, cached
from package_checks import Recorder

U64_MAX = 2**64 - 1


class Boom(Exception):
    """What the hostile objects below raise."""


class BadIndex:
    def __index__(self):
        raise Boom("__index__")


class IndexNotInt:
    def __index__(self):
        return "5"


class BadFloat:
    """Has __float__, raising; not a numbers.Real."""

    def __float__(self):
        raise Boom("__float__")


class BadReal:
    """A registered numbers.Real whose conversion to float raises."""

    def __float__(self):
        raise Boom("__float__")


numbers.Real.register(BadReal)


class NanFloat(float):
    pass


class BadHash:
    def __hash__(self):
        raise Boom("__hash__")


class BadEq:
    """Hashes like the stored key 3, so a lookup must compare it with 3."""

    def __hash__(self):
        return hash(3)

    def __eq__(self, other):
        raise Boom("__eq__")


class LenRaises:
    """Passes the sequence check; its length cannot be read."""

    def __len__(self):
        raise Boom("__len__")

    def __getitem__(self, i):
        return (1.0, 1)[i]


class LenNotInt:
    def __len__(self):
        return "2"

    def __getitem__(self, i):
        return (1.0, 1)[i]


class ItemRaises:
    """Two items long, neither readable."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise Boom("__getitem__")


class SecondItemMissing:
    """Says two items, has one."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        return (1.0,)[i]


class Recording(CorvaneCacheImpl):
    """An engine that records every key read through __getitem__, which is
    also what the sequence protocol calls."""

    def __init__(self, size):
        super().__init__(size)
        self.reads = []

    def __getitem__(self, key):
        self.reads.append(key)
        return super().__getitem__(key)


# --- the extension -----------------------------------------------------------

INCOMPATIBLE = "incompatible (function|constructor) arguments"


def engine_snapshot(c):
    """Everything observable without a counted operation; values by repr so
    that a NaN cost compares equal to itself."""
    return (len(c), c.currsize, c.empty(), c.maxsize, repr(c), c.adaptations,
            sorted(zip(c.keys(), map(repr, c.values()))))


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
    bound = {name for name, member in vars(CorvaneCacheImpl).items()
             if (callable(member) or isinstance(member, property))
             and name != "__init__" and not name.startswith("_pybind11")}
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
    assert sorted(zip(c.keys(), map(repr, c.values()))) == sorted(
        (k, repr(p)) for k, p in stored.items())
    assert pushed_out, "the stream never filled the cache"
    assert_nothing_queued(c)


# --- the package -------------------------------------------------------------


def package_snapshot(c):
    """Contents (values by identity), costs, counters and split."""
    return (
        [(k, id(v), c.cost_of(k)) for k, v in c.items()],
        len(c),
        c.stats(),
        c.allocation,
    )


@pytest.fixture
def recorder():
    return Recorder()


@pytest.fixture
def full(recorder):
    """A 16-entry mapping holding keys 0..15: an accepted new key would push
    one out and show in the recorder."""
    c = CorvaneCache(16, on_evict=recorder)
    for k in range(16):
        c.set(k, [k], k + 0.5)
    c.get(3)
    c.get(99)
    return c


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        pytest.param((), {}, TypeError, id="no-maxsize"),
        pytest.param((BadIndex(),), {}, TypeError, id="maxsize-index-only"),
        pytest.param((math.nan,), {}, TypeError, id="maxsize-nan"),
        pytest.param((10**30,), {}, ValueError, id="maxsize-10**30"),
        pytest.param((-(10**30),), {}, ValueError, id="maxsize--10**30"),
        pytest.param((16,), {"on_evict": 5}, TypeError, id="on_evict-not-callable"),
        pytest.param((16,), {"on_evict": "print"}, TypeError, id="on_evict-str"),
        pytest.param((16,), {"size": 16}, TypeError, id="unknown-keyword"),
        pytest.param((16, None), {}, TypeError, id="on_evict-positional"),
    ],
)
def test_mapping_constructor_refuses(args, kwargs, error):
    with pytest.raises(error):
        CorvaneCache(*args, **kwargs)


# Each entry point that takes a key.
PACKAGE_KEY_CALLS = {
    "getitem": lambda c, k: c[k],
    "get": lambda c, k: c.get(k),
    "get-default": lambda c, k: c.get(k, "d"),
    "contains": lambda c, k: k in c,
    "keys-contains": lambda c, k: k in c.keys(),
    "items-contains": lambda c, k: (k, [3]) in c.items(),
    "setitem": lambda c, k: c.__setitem__(k, "v"),
    "set": lambda c, k: c.set(k, "v", 2.0),
    "setdefault": lambda c, k: c.setdefault(k, "v"),
    "update": lambda c, k: c.update([(k, "v")]),
    "delitem": lambda c, k: c.__delitem__(k),
    "pop": lambda c, k: c.pop(k),
    "pop-default": lambda c, k: c.pop(k, "d"),
    "cost_of": lambda c, k: c.cost_of(k),
}

PACKAGE_BAD_KEYS = {
    "unhashable": ([3], TypeError),
    "hash-raises": (BadHash(), Boom),
    "eq-raises-on-collision": (BadEq(), Boom),
}


@pytest.mark.parametrize("bad", PACKAGE_BAD_KEYS.values(), ids=PACKAGE_BAD_KEYS.keys())
@pytest.mark.parametrize("call", PACKAGE_KEY_CALLS.values(), ids=PACKAGE_KEY_CALLS.keys())
def test_mapping_refuses_bad_key(full, recorder, call, bad):
    key, error = bad
    before = package_snapshot(full)
    with pytest.raises(error):
        call(full, key)
    assert package_snapshot(full) == before
    assert recorder.calls == []


# (cost, the error) for costs refused everywhere a cost is given.
REFUSED_COSTS = {
    "nan": (math.nan, ValueError),
    "float-subclass-nan": (NanFloat("nan"), ValueError),
    "-inf": (-math.inf, ValueError),
    "-1": (-1, ValueError),
    "tiny-negative": (-5e-324, ValueError),
    "int-beyond-double": (10**400, ValueError),
    "fraction-beyond-double": (Fraction(10**400, 3), ValueError),
    "decimal-nan": (decimal.Decimal("NaN"), ValueError),
    "decimal-snan": (decimal.Decimal("sNaN"), ValueError),
    "decimal-minus-infinity": (decimal.Decimal("-Infinity"), ValueError),
    "real-float-raises": (BadReal(), Boom),
    "float-raises-not-real": (BadFloat(), TypeError),
    "str": ("1", TypeError),
    "none": (None, TypeError),
    "bool": (True, TypeError),
    "complex": (1j, TypeError),
}


@pytest.mark.parametrize("bad", REFUSED_COSTS.values(), ids=REFUSED_COSTS.keys())
@pytest.mark.parametrize("key", [3, 99], ids=["stored", "absent"])
def test_mapping_refuses_bad_cost(full, recorder, key, bad):
    cost, error = bad
    before = package_snapshot(full)
    with pytest.raises(error):
        full.set(key, "v", cost)
    with pytest.raises(error):
        full.set(key, "v", cost=cost)
    assert package_snapshot(full) == before
    assert recorder.calls == []


# cost=None asks the decorator to measure the time of each call.
FIXED_COSTS = {name: bad for name, bad in REFUSED_COSTS.items() if bad[0] is not None}


@pytest.mark.parametrize("bad", FIXED_COSTS.values(), ids=FIXED_COSTS.keys())
def test_decorator_refuses_bad_fixed_cost(bad):
    cost, error = bad
    with pytest.raises(error):
        cached(cost=cost)(lambda x: x)


@pytest.mark.parametrize("bad", REFUSED_COSTS.values(), ids=REFUSED_COSTS.keys())
def test_decorator_stores_nothing_for_a_bad_cost_of_a_result(bad):
    cost, error = bad
    runs = []

    @cached(maxsize=16, cost=lambda result: cost if result == "bad" else 1.0)
    def f(x):
        runs.append(x)
        return x

    f("good")
    before = (f.cache_info(), list(f.cache.items()))
    with pytest.raises(error):
        f("bad")
    info = f.cache_info()
    # The call was a miss and ran; nothing of it was stored.
    assert info._replace(misses=info.misses - 1) == before[0]
    assert list(f.cache.items()) == before[1]
    assert runs == ["good", "bad"]


@pytest.mark.parametrize(
    "cost, stored",
    [
        pytest.param(math.inf, math.inf, id="inf"),
        pytest.param(decimal.Decimal("Infinity"), math.inf, id="decimal-infinity"),
        pytest.param(1e308, 1e308, id="1e308"),
        pytest.param(5e-324, 5e-324, id="min-subnormal"),
        pytest.param(Fraction(-1, 10**400), 0.0, id="negative-fraction-rounding-to-zero"),
    ],
)
def test_extreme_but_valid_costs_are_stored(cost, stored):
    c = CorvaneCache(16)
    c.set("k", "v", cost)

    @cached(cost=cost)
    def f(x):
        return x

    f(1)
    assert c.cost_of("k") == stored == f.cache.cost_of((1,))
    assert c.stats().miss_cost == stored == f.cache_info().miss_cost


PACKAGE_ARITY = {
    "set-no-args": lambda c: c.set(),
    "set-no-value": lambda c: c.set(99),
    "set-extra-arg": lambda c: c.set(99, "v", 1.0, 2),
    "set-unknown-keyword": lambda c: c.set(99, "v", weight=2),
    "get-no-args": lambda c: c.get(),
    "get-extra-arg": lambda c: c.get(3, None, 1),
    "getitem-no-key": lambda c: c.__getitem__(),
    "contains-no-key": lambda c: c.__contains__(),
    "delitem-no-key": lambda c: c.__delitem__(),
    "pop-no-key": lambda c: c.pop(),
    "pop-extra-arg": lambda c: c.pop(3, None, 1),
    "popitem-extra-arg": lambda c: c.popitem(1),
    "cost_of-no-key": lambda c: c.cost_of(),
    "setdefault-no-key": lambda c: c.setdefault(),
    "update-not-iterable": lambda c: c.update(5),
    "update-two-positional": lambda c: c.update({}, {}),
    "clear-extra-arg": lambda c: c.clear(1),
    "stats-extra-arg": lambda c: c.stats(1),
    "reset_stats-extra-arg": lambda c: c.reset_stats(1),
    "cache_info-extra-arg": lambda c: c.cache_info(1),
    "keys-extra-arg": lambda c: c.keys(1),
    "values-extra-arg": lambda c: c.values(1),
    "items-extra-arg": lambda c: c.items(1),
}


@pytest.mark.parametrize("call", PACKAGE_ARITY.values(), ids=PACKAGE_ARITY.keys())
def test_mapping_refuses_wrong_arguments(full, recorder, call):
    before = package_snapshot(full)
    with pytest.raises(TypeError):
        call(full)
    assert package_snapshot(full) == before
    assert recorder.calls == []


def test_update_stops_at_a_malformed_item_like_dict(full, recorder):
    # Items before the bad one are written, as dict.update writes them.
    with pytest.raises(ValueError):
        full.update([(99, "v"), (100,)])
    with pytest.raises(ValueError):
        {}.update([(99, "v"), (100,)])
    assert full[99] == "v" and 100 not in full
    assert len(recorder.calls) == 1  # the write of 99 pushed one entry out


@pytest.mark.parametrize(
    "options, error",
    [
        pytest.param({"maxsize": BadIndex()}, TypeError, id="maxsize-index-only"),
        pytest.param({"maxsize": 10**30}, ValueError, id="maxsize-10**30"),
        pytest.param({"key": 5}, TypeError, id="key-not-callable"),
        pytest.param({"key": "name"}, TypeError, id="key-str"),
    ],
)
def test_decorator_refuses_bad_options(options, error):
    with pytest.raises(error):
        cached(**options)(lambda x: x)


def test_decorator_refuses_unknown_and_positional_options():
    with pytest.raises(TypeError):
        cached(maxsize=16, size=16)
    with pytest.raises(TypeError):
        cached(16, 1.0)


DECORATED_BAD_CALLS = {
    "argument-hash-raises": (lambda f: f(BadHash()), Boom),
    "argument-eq-raises-on-collision": (lambda f: f(BadEq()), Boom),
    "keyword-hash-raises": (lambda f: f(3, extra=BadHash()), Boom),
    "unhashable-keyword": (lambda f: f(3, extra=[1]), TypeError),
}


@pytest.mark.parametrize("bad", DECORATED_BAD_CALLS.values(), ids=DECORATED_BAD_CALLS.keys())
def test_decorated_call_with_a_bad_key_changes_nothing(bad):
    call, error = bad
    runs = []

    @cached(maxsize=16)
    def f(x, **kwargs):
        runs.append(x)
        return [x]

    for x in range(5):
        f(x)
    before = (f.cache_info(), list(f.cache.items()))
    with pytest.raises(error):
        call(f)
    assert (f.cache_info(), list(f.cache.items())) == before
    assert runs == list(range(5))


def test_decorated_call_with_a_raising_key_function_changes_nothing():
    runs = []

    def key(x):
        if x == "bad":
            raise Boom(x)
        return x

    @cached(maxsize=16, key=key)
    def f(x):
        runs.append(x)
        return x

    f("good")
    before = (f.cache_info(), list(f.cache.items()))
    with pytest.raises(Boom):
        f("bad")
    assert (f.cache_info(), list(f.cache.items())) == before
    assert runs == ["good"]
