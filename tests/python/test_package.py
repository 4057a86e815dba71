"""The corvane_cache.CorvaneCache mapping: construction, the mapping protocol,
costs, key identity, on_evict, statistics and copies.

Every test that changes a cache ends with check_consistent(), which holds the
package's key table, its entries and the engine to one and the same set of
entries.
"""

import collections.abc
import copy
import dataclasses
import functools
import math
import pickle
import threading
import typing
from decimal import Decimal
from fractions import Fraction

import pytest

from corvane_cache import Allocation, CacheInfo, CacheStats, CorvaneCache
from package_checks import Collider, Recorder, check_consistent

NAN = float("nan")
INITIAL_SPLIT = Allocation(fifo=2, lru=6, lfu=8)


@pytest.fixture
def recorder():
    return Recorder()


@pytest.fixture
def full(recorder):
    """A 16-entry cache holding keys 0..15 with values [k] and costs k + 0.5;
    nothing evicted yet."""
    c = CorvaneCache(16, on_evict=recorder)
    for k in range(16):
        c.set(k, [k], k + 0.5)
    assert recorder.calls == [] and len(c) == 16
    return c


def snapshot(c):
    """Everything a refused call must leave as it was, read without lookups."""
    return (
        [(k, id(v), v, c.cost_of(k)) for k, v in c.items()],
        c.stats(),
        c._entries(),
        c.allocation,
    )


def scripted(c):
    """c, if its core was built with the test hooks (make py-install builds
    it so; a wheel is not): else the test skips."""
    if not hasattr(c, "_script_next_write"):
        pytest.skip("the core was built without CORVANE_TEST_HOOKS")
    return c


def refuse_next(c):
    """Scripts the next new key's write to be refused, as the engine refuses a
    newcomer only when every block turns it down (a split of 0, 0, 16)."""
    scripted(c)._script_next_write(True, [])


def evict_with_next(c, keys):
    """Scripts the next new key's write to also push out keys: the real
    pipeline pushes out at most one entry per write. The entries really leave
    the engine."""
    scripted(c)._script_next_write(False, keys)


# --- construction ------------------------------------------------------------


@pytest.mark.parametrize(
    "maxsize, error",
    [
        pytest.param(0, ValueError, id="zero"),
        pytest.param(-1, ValueError, id="negative"),
        pytest.param(2**24 + 1, ValueError, id="2**24+1"),
        pytest.param(2**64, ValueError, id="2**64"),
        pytest.param(True, TypeError, id="true"),
        pytest.param(False, TypeError, id="false"),
        pytest.param(16.0, TypeError, id="integral-float"),
        pytest.param("16", TypeError, id="str"),
        pytest.param(None, TypeError, id="none"),
    ],
)
def test_bad_maxsize_raises(maxsize, error):
    with pytest.raises(error, match="^maxsize must be"):
        CorvaneCache(maxsize)


@pytest.mark.parametrize(
    "requested, capacity",
    [(1, 16), (16, 16), (17, 32), (100, 112)],
    ids=["1", "16", "17", "100"],
)
def test_maxsize_is_the_capacity_rounded_up_to_16(recorder, requested, capacity):
    c = CorvaneCache(requested, on_evict=recorder)
    assert c.maxsize == capacity
    for k in range(capacity):
        c[k] = k
    assert len(c) == capacity and recorder.calls == []
    c[capacity] = capacity
    assert len(c) == capacity and len(recorder.calls) == 1
    check_consistent(c)


def test_is_a_generic_mutable_mapping():
    assert issubclass(CorvaneCache, collections.abc.MutableMapping)
    alias = CorvaneCache[str, int]
    assert typing.get_origin(alias) is CorvaneCache and typing.get_args(alias) == (str, int)
    c = alias(16)
    assert type(c) is CorvaneCache
    c["x"] = 1
    assert c == {"x": 1}


def test_on_evict_is_keyword_only():
    with pytest.raises(TypeError):
        CorvaneCache(16, print)


def test_new_cache_is_empty():
    c = CorvaneCache(17)
    assert len(c) == 0 and list(c) == [] and not c
    assert c.allocation == INITIAL_SPLIT
    assert c.stats() == CacheStats(
        hits=0,
        misses=0,
        hit_ratio=0.0,
        miss_cost=0.0,
        evictions=0,
        rejections=0,
        adaptations=0,
        expirations=0,
        currsize=0,
        maxsize=32,
    )
    assert repr(c) == "CorvaneCache(maxsize=32, currsize=0)"
    with pytest.raises(KeyError):
        c.popitem()


# --- lookups and peeks -------------------------------------------------------

MISS = object()

# name: (call, what an absent key gives: an exception type or a value)
LOOKUPS = {
    "getitem": (lambda c, k: c[k], KeyError),
    "get": (lambda c, k: c.get(k), None),
    "get-default": (lambda c, k: c.get(k, MISS), MISS),
}


@pytest.mark.parametrize("how", sorted(LOOKUPS))
def test_lookup_of_stored_key_is_a_hit(full, how):
    call, _ = LOOKUPS[how]
    stored = dict(full.items())[5]
    assert call(full, 5) is stored
    s = full.stats()
    assert (s.hits, s.misses, s.hit_ratio) == (1, 0, 1.0)


@pytest.mark.parametrize("key", [99, "5", (5,)], ids=["int", "str", "tuple"])
@pytest.mark.parametrize("how", sorted(LOOKUPS))
def test_lookup_of_absent_key_is_a_miss(full, how, key):
    call, absent = LOOKUPS[how]
    contents = snapshot(full)[0]
    if isinstance(absent, type):
        with pytest.raises(absent) as info:
            call(full, key)
        assert info.value.args == (key,)
    else:
        assert call(full, key) is absent
    s = full.stats()
    assert (s.hits, s.misses, s.hit_ratio) == (0, 1, 0.0)
    assert snapshot(full)[0] == contents


# Reads that are not lookups: they count neither a hit nor a miss.
PEEKS = {
    "contains": lambda c: 5 in c,
    "contains-absent": lambda c: 99 in c,
    "len": len,
    "iter": list,
    "keys": lambda c: list(c.keys()),
    "keys-contains": lambda c: 5 in c.keys(),
    "values": lambda c: list(c.values()),
    "values-contains": lambda c: [5] in c.values(),
    "items": lambda c: list(c.items()),
    "items-contains": lambda c: (5, [5]) in c.items(),
    "cost_of": lambda c: c.cost_of(5),
    "eq": lambda c: c == {},
    "repr": repr,
    "stats": lambda c: c.stats(),
    "cache_info": lambda c: c.cache_info(),
    "allocation": lambda c: c.allocation,
    "copy": copy.copy,
    "pickle": pickle.dumps,
}


@pytest.mark.parametrize("peek", sorted(PEEKS))
def test_peeks_are_not_lookups(full, peek):
    before = snapshot(full)
    PEEKS[peek](full)
    assert snapshot(full) == before


def test_views_show_contents_in_insertion_order():
    c = CorvaneCache(16)
    a, b, d = [1], {"two": 2}, [3]
    c["a"] = a
    c.set("b", b, 0.5)
    c["d"] = d
    c["a"] = a2 = [10]  # an overwrite keeps its place
    assert list(c) == list(c.keys()) == ["a", "b", "d"]
    assert [v for v in c.values()] == [a2, b, d]
    assert all(x is y for x, y in zip(c.values(), [a2, b, d]))
    assert list(c.items()) == [("a", a2), ("b", b), ("d", d)]
    assert len(c.keys()) == len(c.values()) == len(c.items()) == 3
    assert "b" in c.keys() and "z" not in c.keys()
    assert {"two": 2} in c.values() and [1] not in c.values()
    assert ("b", {"two": 2}) in c.items()
    assert ("b", a2) not in c.items() and ("z", a2) not in c.items() and "b" not in c.items()
    assert c == {"a": [10], "b": {"two": 2}, "d": [3]}
    assert c != {"a": [10], "b": {"two": 2}}


def test_iteration_is_a_snapshot(full):
    # Removing while iterating must not fail: other threads do it all the time.
    for k in full:
        del full[k]
    assert len(full) == 0
    check_consistent(full)


def test_cost_of_absent_key_raises_key_error(full):
    with pytest.raises(KeyError):
        full.cost_of(99)


# --- writes and costs --------------------------------------------------------


@pytest.mark.parametrize(
    "write, cost",
    [
        pytest.param(lambda c, k, v: c.__setitem__(k, v), 1.0, id="setitem"),
        pytest.param(lambda c, k, v: c.set(k, v), 1.0, id="set-default-cost"),
        pytest.param(lambda c, k, v: c.set(k, v, 0), 0.0, id="zero"),
        pytest.param(lambda c, k, v: c.set(k, v, -0.0), 0.0, id="negative-zero"),
        pytest.param(lambda c, k, v: c.set(k, v, 1e-9), 1e-9, id="1e-9"),
        pytest.param(lambda c, k, v: c.set(k, v, 0.001), 0.001, id="0.001"),
        pytest.param(lambda c, k, v: c.set(k, v, 3), 3.0, id="int"),
        pytest.param(lambda c, k, v: c.set(k, v, 2.5), 2.5, id="float"),
        pytest.param(lambda c, k, v: c.set(k, v, cost=1e300), 1e300, id="1e300-keyword"),
        pytest.param(lambda c, k, v: c.set(k, v, math.inf), math.inf, id="inf"),
        pytest.param(lambda c, k, v: c.set(k, v, Fraction(1, 4)), 0.25, id="fraction"),
        pytest.param(lambda c, k, v: c.set(k, v, Decimal("0.5")), 0.5, id="decimal"),
    ],
)
@pytest.mark.parametrize("key", [3, 99], ids=["stored", "absent"])
def test_write_stores_value_and_cost(full, recorder, write, cost, key):
    keys_before = list(full)
    miss_cost_before = full.stats().miss_cost
    assert full.get(key) is None or key in keys_before  # a miss first, for the absent key
    value = ["new"]
    write(full, key, value)
    assert dict(full.items())[key] is value
    assert full.cost_of(key) == cost and type(full.cost_of(key)) is float
    if key in keys_before:
        # In place: same position, nothing pushed out, no miss cost (the
        # lookup hit).
        assert list(full) == keys_before
        assert recorder.calls == []
        assert full.stats().miss_cost == miss_cost_before
    else:
        # The write after the miss is what the miss cost.
        assert list(full)[-1] == key and len(recorder.calls) == 1
        assert full.stats().miss_cost == miss_cost_before + cost
    check_consistent(full)


def test_overwrite_through_an_equal_key_keeps_the_first_key_object(full):
    full.set(3.0, "new", 2.0)
    assert type(list(full)[3]) is int
    assert full[3] == "new" and full.cost_of(3) == 2.0
    check_consistent(full)


@pytest.mark.parametrize(
    "cost, error",
    [
        pytest.param(-1, ValueError, id="negative-int"),
        pytest.param(-1e-300, ValueError, id="tiny-negative"),
        pytest.param(-math.inf, ValueError, id="minus-inf"),
        pytest.param(math.nan, ValueError, id="nan"),
        pytest.param(-math.nan, ValueError, id="minus-nan"),
        pytest.param(10**400, ValueError, id="int-beyond-float"),
        pytest.param(Decimal("NaN"), ValueError, id="decimal-nan"),
        pytest.param("1", TypeError, id="str"),
        pytest.param(None, TypeError, id="none"),
        pytest.param(True, TypeError, id="bool"),
        pytest.param(1j, TypeError, id="complex"),
        pytest.param([1.0], TypeError, id="list"),
    ],
)
@pytest.mark.parametrize("key", [3, 99], ids=["stored", "absent"])
def test_bad_cost_is_refused_and_changes_nothing(full, recorder, cost, error, key):
    before = snapshot(full)
    with pytest.raises(error, match="^cost must be"):
        full.set(key, "new", cost)
    assert snapshot(full) == before
    assert recorder.calls == []
    check_consistent(full)


UNHASHABLE_CALLS = {
    "set": lambda c, k: c.set(k, "v", 2.0),
    "setitem": lambda c, k: c.__setitem__(k, "v"),
    "getitem": lambda c, k: c[k],
    "get": lambda c, k: c.get(k),
    "get-default": lambda c, k: c.get(k, "d"),
    "contains": lambda c, k: k in c,
    "delitem": lambda c, k: c.__delitem__(k),
    "pop": lambda c, k: c.pop(k),
    "pop-default": lambda c, k: c.pop(k, "d"),
    "cost_of": lambda c, k: c.cost_of(k),
    "setdefault": lambda c, k: c.setdefault(k, "d"),
}


@pytest.mark.parametrize("key", [[], ([],)], ids=["list", "tuple-of-list"])
@pytest.mark.parametrize("call", sorted(UNHASHABLE_CALLS))
@pytest.mark.parametrize("stored", [16, 0], ids=["full", "empty"])
def test_unhashable_key_raises_type_error_and_changes_nothing(recorder, stored, call, key):
    c = CorvaneCache(16, on_evict=recorder)
    for k in range(stored):
        c.set(k, [k], k + 0.5)
    before = snapshot(c)
    with pytest.raises(TypeError, match="unhashable"):
        UNHASHABLE_CALLS[call](c, key)
    assert snapshot(c) == before
    assert recorder.calls == []
    check_consistent(c)


def test_mixin_methods_write_with_cost_1():
    c = CorvaneCache(16)
    c.update({"a": 1}, b=2)
    assert c.setdefault("a", 5) == 1
    assert c.setdefault("z", 5) == 5
    assert c == {"a": 1, "b": 2, "z": 5}
    assert [c.cost_of(k) for k in c] == [1.0, 1.0, 1.0]
    check_consistent(c)


# --- key identity ------------------------------------------------------------


@pytest.mark.parametrize(
    "a, b, distinct, same_hash",
    [
        pytest.param(-1, -2, True, True, id="ints-with-one-hash"),
        pytest.param(Collider(1), Collider(2), True, True, id="constant-hash"),
        pytest.param("1", 1, True, False, id="str-vs-int"),
        pytest.param((1,), 1, True, False, id="tuple-vs-int"),
        pytest.param(float("nan"), float("nan"), True, False, id="two-nans"),
        pytest.param(1, 1.0, False, True, id="int-and-equal-float"),
        pytest.param(1, True, False, True, id="int-and-true"),
        pytest.param(Collider(1), Collider(1), False, True, id="equal-colliders"),
        pytest.param(NAN, NAN, False, True, id="one-nan"),
    ],
)
def test_keys_are_told_apart_by_equality_not_by_hash(a, b, distinct, same_hash):
    assert (hash(a) == hash(b)) is same_hash
    c = CorvaneCache(16)
    c[a] = "first"
    c[b] = "second"
    check_consistent(c)
    if distinct:
        assert len(c) == 2
        assert c[a] == "first" and c[b] == "second"
        del c[a]
        assert a not in c and c[b] == "second"
    else:
        assert len(c) == 1
        assert c[a] == c[b] == "second"
        assert next(iter(c)) is a
        del c[b]
        assert a not in c
    check_consistent(c)


def test_colliding_keys_survive_evictions(recorder):
    c = CorvaneCache(16, on_evict=recorder)
    keys = [Collider(i) for i in range(40)] + [-1, -2]
    for i, k in enumerate(keys):
        c.set(k, i, float(i % 5))
        check_consistent(c)
    assert len(c) + len(recorder.calls) == len(keys)
    assert set(c) | set(recorder.keys()) == set(keys)
    for k, v in list(c.items()) + recorder.calls:
        assert keys[v] == k


# --- removal -----------------------------------------------------------------

REMOVALS = {
    "del": lambda c, k: c.__delitem__(k),
    "pop": lambda c, k: c.pop(k),
    "pop-default": lambda c, k: c.pop(k, "dflt"),
}


@pytest.mark.parametrize("how", sorted(REMOVALS))
def test_removing_a_stored_key(full, recorder, how):
    stored = dict(full.items())[4]
    before = full.stats()
    result = REMOVALS[how](full, 4)
    assert result is (None if how == "del" else stored)
    assert 4 not in full and len(full) == 15
    assert recorder.calls == []
    s = full.stats()
    assert (s.hits, s.misses, s.evictions, s.rejections) == (before.hits, before.misses, 0, 0)
    check_consistent(full)
    # The key can come back as a new entry.
    full.set(4, "again", 7.0)
    assert full.cost_of(4) == 7.0 and list(full)[-1] == 4
    check_consistent(full)


@pytest.mark.parametrize("how", sorted(REMOVALS))
def test_removing_an_absent_key(full, how):
    before = snapshot(full)
    if how == "pop-default":
        assert REMOVALS[how](full, 99) == "dflt"
    else:
        with pytest.raises(KeyError) as info:
            REMOVALS[how](full, 99)
        assert info.value.args == (99,)
    assert snapshot(full) == before


def test_popitem_removes_the_oldest_inserted(recorder):
    c = CorvaneCache(16, on_evict=recorder)
    c["a"] = 1
    c["b"] = 2
    c["c"] = 3
    c["a"] = 10  # an overwrite keeps its place
    assert [c.popitem() for _ in range(3)] == [("a", 10), ("b", 2), ("c", 3)]
    with pytest.raises(KeyError):
        c.popitem()
    assert recorder.calls == []
    assert (c.stats().hits, c.stats().misses) == (0, 0)
    check_consistent(c)


def test_clear_empties_the_cache_and_keeps_the_counters(full, recorder):
    full[0]
    full.get(99)
    for k in range(16, 20):
        full[k] = k
    before = full.stats()
    evicted = list(recorder.calls)
    assert len(evicted) == 4
    full.clear()
    assert len(full) == 0 and list(full) == []
    assert recorder.calls == evicted
    assert full.stats() == dataclasses.replace(before, currsize=0)
    # The whole capacity is free again.
    for k in range(16):
        full[("again", k)] = k
    assert len(full) == 16 and len(recorder.calls) == 4
    check_consistent(full)


# --- on_evict ----------------------------------------------------------------


def test_on_evict_reports_each_entry_pushed_out_during_its_write(recorder):
    c = CorvaneCache(16, on_evict=recorder)
    values = {}
    for k in range(100):
        values[k] = [k]
        before = set(c)
        reported = len(recorder.calls)
        c.set(k, values[k], float(k % 7) / 1000)
        during = recorder.calls[reported:]
        assert {key for key, _ in during} == before - set(c)
        assert len(during) == (1 if len(before) == 16 else 0)
        for key, value in during:
            assert value is values[key]
    s = c.stats()
    assert s.evictions == len(recorder.calls) == 84 and s.rejections == 0
    assert set(c).isdisjoint(recorder.keys())
    assert set(c) | set(recorder.keys()) == set(range(100))
    check_consistent(c)


NOT_EVICTIONS = {
    "del": lambda c: c.__delitem__(3),
    "pop": lambda c: c.pop(3),
    "popitem": lambda c: c.popitem(),
    "overwrite-set": lambda c: c.set(3, "new", 100.0),
    "overwrite-setitem": lambda c: c.__setitem__(3, "new"),
    "clear": lambda c: c.clear(),
    "lookups": lambda c: (c[3], c.get(99)),
}


@pytest.mark.parametrize("op", sorted(NOT_EVICTIONS))
def test_on_evict_is_not_called_for(full, recorder, op):
    NOT_EVICTIONS[op](full)
    assert recorder.calls == []
    assert full.stats().evictions == 0
    check_consistent(full)


def test_on_evict_runs_after_the_write_and_outside_the_lock():
    seen = []

    def on_evict(key, value):
        # The write is complete and its lock free: another thread can write.
        t = threading.Thread(target=c.set, args=("from-thread", 1))
        t.start()
        t.join()
        seen.append((key in c, "new" in c, c._writing, "from-thread" in c))

    c = CorvaneCache(16, on_evict=on_evict)
    for k in range(16):
        c[k] = k
    c["new"] = "v"
    # The thread's write evicted one more entry, reported after seen[0].
    assert seen[0] == (False, True, False, True)
    assert len(c) == 16
    check_consistent(c)


class Boom(Exception):
    pass


def test_raising_callback_leaves_the_cache_consistent():
    calls = []

    def on_evict(key, value):
        calls.append((key, value))
        raise Boom(key)

    c = CorvaneCache(16, on_evict=on_evict)
    for k in range(16):
        c[k] = [k]
    for k in range(16, 40):
        with pytest.raises(Boom) as info:
            c.set(k, [k], 2.0)
        assert info.value.args == (calls[-1][0],)
        assert dict(c.items())[k] == [k] and calls[-1][0] not in c
        check_consistent(c)
    assert c.stats().evictions == len(calls) == 24


def test_refused_new_entry_is_reported_and_not_stored(full, recorder):
    assert full.get("new") is None
    before = full.stats()
    keys_before = list(full)
    refuse_next(full)
    value = ["refused"]
    full.set("new", value, 4.0)
    assert recorder.calls == [("new", value)]
    assert recorder.calls[0][1] is value
    assert "new" not in full and list(full) == keys_before
    s = full.stats()
    assert (s.rejections, s.evictions, s.misses) == (1, 0, before.misses)
    # The caller paid the cost after its miss, admitted or not.
    assert s.miss_cost == before.miss_cost + 4.0
    check_consistent(full)
    # The key is not remembered: writing it again stores it.
    full.set("new", value, 4.0)
    assert "new" in full and len(recorder.calls) == 2
    check_consistent(full)


@pytest.mark.parametrize(
    "raising, propagated",
    [
        pytest.param({0}, 0, id="first-raises"),
        pytest.param({1}, 1, id="second-raises"),
        pytest.param({0, 1}, 0, id="both-raise-first-wins"),
    ],
)
def test_every_callback_runs_and_the_first_error_propagates(raising, propagated):
    calls = []

    def on_evict(key, value):
        calls.append(key)
        if len(calls) - 1 in raising:
            raise Boom(len(calls) - 1)

    c = CorvaneCache(16, on_evict=on_evict)
    for k in range(8):
        c[k] = k
    evict_with_next(c, [2, 5])
    with pytest.raises(Boom) as info:
        c["new"] = "v"
    assert info.value.args == (propagated,)
    assert calls == [2, 5]
    assert list(c) == [0, 1, 3, 4, 6, 7, "new"]
    assert c.stats().evictions == 2
    check_consistent(c)


def test_raising_callback_on_a_refused_entry():
    calls = []

    def on_evict(key, value):
        calls.append(key)
        raise Boom(key)

    c = CorvaneCache(16, on_evict=on_evict)
    for k in range(16):
        c[k] = k
    refuse_next(c)
    with pytest.raises(Boom):
        c["new"] = "v"
    assert calls == ["new"] and list(c) == list(range(16))
    assert c.stats().rejections == 1
    check_consistent(c)


# --- statistics --------------------------------------------------------------


def test_stats_count_lookups_miss_costs_and_evictions(recorder):
    c = CorvaneCache(16, on_evict=recorder)
    assert c.get("a") is None
    c.set("a", 1, 2.5)  # after a miss: pays 2.5
    c["b"] = 2  # after no miss: pays nothing
    c.set("a", 3, 7.0)  # an overwrite after no miss pays nothing
    c["a"]
    c.get("b")
    c.get("zz")
    with pytest.raises(KeyError):
        c["zz"]
    c["zz"] = 0  # two misses of zz (as from two threads), two writes: each pays
    c["zz"] = 0
    c["zz"] = 0  # a third write follows no miss
    c.pop("b")
    c.pop("zz")
    assert c.stats() == CacheStats(
        hits=2,
        misses=3,
        hit_ratio=0.4,
        miss_cost=4.5,
        evictions=0,
        rejections=0,
        adaptations=0,
        expirations=0,
        currsize=1,
        maxsize=16,
    )
    assert c.cache_info() == CacheInfo(2, 3, 16, 1) == (2, 3, 16, 1)
    for k in range(40):
        assert c.get(("n", k)) is None
        c.set(("n", k), k, 0.25)
    s = c.stats()
    assert (s.evictions, s.currsize, s.miss_cost) == (25, 16, 14.5)
    assert s.evictions == len(recorder.calls)


def test_cache_info_is_shaped_like_lru_cache_info():
    info = CorvaneCache(16).cache_info()
    assert info._fields == functools.lru_cache(lambda: None).cache_info()._fields
    hits, misses, maxsize, currsize = info
    assert (hits, misses, maxsize, currsize) == info == (0, 0, 16, 0)


def test_adaptations_and_allocation_follow_the_engine():
    # Expensive hot keys read often among a stream of cheap one-offs: the
    # split moves away from its start. On the reference design, which moves
    # on any difference between the main cache and a ghost; the package's
    # policy moves only on savings that stand out from sampling noise, and
    # here every split keeps the twelve hot keys alike. Int keys below 2**32
    # are their own engine keys, so the run does not depend on the hash seed
    # (with str or tuple keys some seeds happen to never adapt).
    c = CorvaneCache(16, policy="reference")
    hot = list(range(12))
    splits = set()
    lookups = 0
    for step in range(3000):
        if step % 2:
            k = hot[step * 7 % len(hot)]
            lookups += 1
            if c.get(k) is None:
                c.set(k, k, 1000.0)
        else:
            c.set(1000 + step, step, 0.001)
        splits.add(c.allocation)
    s = c.stats()
    assert s.adaptations > 0
    assert s.hits + s.misses == lookups
    assert len(splits) > 1
    check_consistent(c)


# --- copies ------------------------------------------------------------------


def pickle_round_trip(c):
    return pickle.loads(pickle.dumps(c))


@pytest.mark.parametrize(
    "make_copy, shares_values",
    [
        pytest.param(copy.copy, True, id="copy"),
        pytest.param(pickle_round_trip, False, id="pickle"),
        pytest.param(copy.deepcopy, False, id="deepcopy"),
    ],
)
@pytest.mark.parametrize("requested", [16, 17])
def test_copies_keep_contents_costs_maxsize_and_counters(make_copy, shares_values, requested):
    recorder = Recorder()
    c = CorvaneCache(requested, on_evict=recorder)
    for k in range(3 * c.maxsize):
        c.set(k, [k], (k % 5) / 1000)
    c.set(list(c)[0], ["rewritten"], 9.0)
    c.pop(list(c)[1])
    reported = len(recorder.calls)
    assert reported > 0

    c.get("absent")
    clone = make_copy(c)
    assert type(clone) is CorvaneCache and clone is not c
    assert clone.maxsize == c.maxsize
    # The counters come back as they were, not recounted by the restore.
    assert clone.stats() == c.stats()
    assert clone.stats().misses == 1 and clone.stats().evictions == reported
    assert list(clone.items()) == list(c.items())
    assert [clone.cost_of(k) for k in clone] == [c.cost_of(k) for k in c]
    assert all((x is y) is shares_values for x, y in zip(clone.values(), c.values()))
    check_consistent(clone)

    # Independent of the original.
    first = next(iter(clone))
    del clone[first]
    assert first in c
    # Fill the clone until it pushes entries out.
    for k in range(clone.maxsize + 1):
        clone[("clone", k)] = k
    assert clone.stats().evictions > reported
    # No copy carries the callback; it can be attached again.
    assert clone.on_evict is None
    assert recorder.calls[reported:] == []
    clone.on_evict = recorder
    clone[("clone", "more")] = 0
    assert len(recorder.calls) == reported + 1
    check_consistent(c)
    check_consistent(clone)


def test_pickle_drops_an_unpicklable_callback():
    c = CorvaneCache(16, on_evict=lambda k, v: None)
    c.set(Collider("x"), {"v": 1}, 0.5)
    clone = pickle_round_trip(c)
    assert clone[Collider("x")] == {"v": 1} and clone.cost_of(Collider("x")) == 0.5
    assert clone.on_evict is None


# (make_copy, shallow): a shallow copy shares the values, the others copy them.
COPIES = [
    pytest.param(copy.copy, True, id="copy"),
    pytest.param(pickle_round_trip, False, id="pickle"),
    pytest.param(copy.deepcopy, False, id="deepcopy"),
]


@pytest.mark.parametrize("make_copy, shallow", COPIES)
def test_copies_of_a_cache_that_holds_itself(make_copy, shallow):
    c = CorvaneCache(16)
    c.set("me", c, 2.5)
    c.set("inside", [c, "x"], 0.5)
    clone = make_copy(c)
    # Like a dict that holds itself: a deep copy holds its own copy, a shallow
    # one the original.
    held = c if shallow else clone
    assert clone is not c
    assert clone._peek("me", None) is held
    assert clone._peek("inside", None)[0] is held
    assert [(k, clone.cost_of(k)) for k in clone] == [("me", 2.5), ("inside", 0.5)]
    check_consistent(clone)


class Labelled(CorvaneCache):
    """A subclass with attributes of its own and a constructor whose
    arguments differ from CorvaneCache's."""

    def __init__(self, label, *, on_evict=None):
        super().__init__(16, on_evict=on_evict)
        self.label = label


@pytest.mark.parametrize("make_copy, shallow", COPIES)
def test_copies_of_a_subclass_keep_its_class_and_attributes(make_copy, shallow):
    recorder = Recorder()
    c = Labelled(["north"], on_evict=recorder)
    c.notes = {"added": "after construction"}
    c.set("a", [1], 3.0)
    clone = make_copy(c)
    assert type(clone) is Labelled
    assert vars(clone) == vars(c) == {"label": ["north"], "notes": {"added": "after construction"}}
    assert (clone.label is c.label) is shallow
    assert list(clone.items()) == [("a", [1])] and clone.cost_of("a") == 3.0
    # No copy carries the callback, as for CorvaneCache itself.
    assert clone.on_evict is None and c.on_evict is recorder
    check_consistent(clone)


def test_reset_stats_zeroes_the_counters_and_keeps_the_contents():
    evicted = []
    cache = CorvaneCache(16, on_evict=lambda k, v: evicted.append(k))
    for i in range(40):
        cache.set(i, str(i), cost=2.0)
    for i in range(40):
        cache.get(i)
    contents = dict(cache.items())
    before = cache.stats()
    assert before.hits > 0 and before.misses > 0 and before.evictions == len(evicted) > 0
    cache.reset_stats()
    after = cache.stats()
    assert (after.hits, after.misses, after.miss_cost, after.evictions, after.rejections) == (0, 0, 0.0, 0, 0)
    assert after.adaptations == 0 and after.hit_ratio == 0.0
    assert (after.currsize, after.maxsize) == (before.currsize, before.maxsize)
    assert dict(cache.items()) == contents
    cache.get(next(iter(contents)))
    assert cache.stats().hits == 1


# --- the policy and engine keys --------------------------------------------


class SameHash:
    """Keys that all hash alike, so that they share one engine-key fold."""

    def __init__(self, n: int) -> None:
        self.n = n

    def __hash__(self) -> int:
        return 7

    def __eq__(self, other: object) -> bool:
        return isinstance(other, SameHash) and other.n == self.n


@pytest.mark.parametrize("policy", ["corvane", "reference"])
def test_keys_that_share_a_hash_keep_entries_of_their_own(policy):
    # Live keys of one fold get engine keys of their own; one that leaves
    # frees its engine key for the next. hash(-1) == hash(-2) in CPython.
    c = CorvaneCache(32, policy=policy)
    keys = [SameHash(i) for i in range(60)] + [-1, -2, 2**32 + 5, 5]
    for round_ in range(3):
        for i, key in enumerate(keys):
            if c.get(key) is None:
                c.set(key, (round_, i), cost=1.0 + i % 5)
            if i % 7 == 0:
                c.pop(keys[(i * 3) % len(keys)], None)
        check_consistent(c)
    for i, key in enumerate(keys):
        value = c.get(key)
        assert value is None or value[1] == i
    assert c.policy == policy


@pytest.mark.parametrize(
    "make_copy",
    [copy.copy, copy.deepcopy, lambda c: pickle.loads(pickle.dumps(c))],
    ids=["copy", "deepcopy", "pickle"],
)
def test_copies_keep_the_policy(make_copy):
    for policy in ("corvane", "reference"):
        c: CorvaneCache[int, int] = CorvaneCache(16, policy=policy)
        c[1] = 1
        copied = make_copy(c)
        assert copied.policy == policy and copied[1] == 1


@pytest.mark.parametrize("policy", ["", "Reference", "lru", None, 1])
def test_unknown_policy_is_refused(policy):
    with pytest.raises(ValueError, match="policy must be 'corvane' or 'reference'"):
        CorvaneCache(16, policy=policy)
