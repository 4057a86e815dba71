"""Bad input at every public entry point of corvane_cache: each call raises
its documented error and leaves the cache exactly as it was, read through the
public API only.

The package refuses what is not a non-negative real (TypeError for the type,
ValueError for the value) and, as dict does, lets the errors of a key's own
__hash__ and __eq__ through.

test_package.py holds the plain wrong-type cases; the tables here add the
hostile objects (hostile_objects.py), the extremes and the entry points those
do not reach.
"""

import decimal
import math
from fractions import Fraction

import pytest

from corvane_cache import CorvaneCache, cached
from hostile_objects import BadEq, BadFloat, BadHash, BadIndex, BadReal, Boom, NanFloat
from package_checks import Recorder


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
    assert c.get("k") is None
    c.set("k", "v", cost)

    @cached(cost=cost)
    def f(x):
        return x

    f(1)
    assert c.cost_of("k") == stored == f.cache.cost_of(1)
    assert c.stats().miss_cost == stored == f.cache.stats().miss_cost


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

    # Floats: keyed as argument tuples, like BadEq's call (an int alone is
    # its own key), so BadEq's key collides with the stored 3.0's.
    for x in range(5):
        f(float(x))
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
