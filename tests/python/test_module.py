"""The Python surface of _corvane_cache_impl: conversions, refusals, the
mapping protocol and the eviction queue seen through popitem."""

import collections
import os
import subprocess
import sys

import pytest

# Built for CPython 3.12 only.
_corvane_cache_impl = pytest.importorskip("_corvane_cache_impl")
CorvaneCacheImpl = _corvane_cache_impl.CorvaneCacheImpl

INITIAL_REPR = "FIFO: 2, ALRU: 6, CA-LFU: 8\n"
NO_EVICTED = "popitem(): no evicted entries"
U64_MAX = 2**64 - 1


class Index:
    """An int-like object that is not an int: only __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def snapshot(c):
    """Everything observable that no counted operation is needed to read."""
    return (
        len(c),
        c.currsize,
        c.empty(),
        c.maxsize,
        repr(c),
        sorted(zip(c.keys(), c.values())),
    )


def pair_of(key):
    return (key * 1.5 + 0.25, key + 1)


def fill(c, keys):
    for k in keys:
        c[k] = pair_of(k)


def write_observing_eviction(c, key, pair):
    """Writes a new key into a full cache and returns the key that left."""
    before = set(c.keys())
    c[key] = pair
    after = set(c.keys())
    assert key in after, "a FIFO block with quanta never refuses a newcomer"
    (gone,) = before - after
    assert after == (before - {gone}) | {key}
    return gone


def drain(c):
    out = []
    while True:
        try:
            out.append(c.popitem())
        except KeyError:
            return out


@pytest.fixture
def small():
    """A 16-entry cache holding keys 0..7; room for 8 more."""
    c = CorvaneCacheImpl(16)
    fill(c, range(8))
    return c


@pytest.fixture
def full():
    """A 16-entry cache holding keys 0..15, nothing queued."""
    c = CorvaneCacheImpl(16)
    fill(c, range(16))
    return c


# --- module ------------------------------------------------------------------


@pytest.mark.parametrize(
    "obj, expected",
    [
        pytest.param(_corvane_cache_impl, "Internal C++ implementation of The Corvane Cache", id="module"),
        pytest.param(CorvaneCacheImpl, None, id="class"),
    ],
)
def test_docstring(obj, expected):
    assert obj.__doc__ == expected


def test_init_docstring_follows_signature():
    signature, blank, first_line = CorvaneCacheImpl.__init__.__doc__.splitlines()[:3]
    assert signature == (
        "__init__(self: _corvane_cache_impl.CorvaneCacheImpl, "
        "arg0: typing.SupportsInt | typing.SupportsIndex) -> None"
    )
    assert blank == ""
    assert first_line.startswith("Initialize Pipeline cache with maximum size")


def test_get_signature_names_key_and_default():
    signature = CorvaneCacheImpl.get.__doc__.splitlines()[0]
    assert "key: typing.SupportsInt | typing.SupportsIndex" in signature
    assert signature.endswith("= (0.0, 0)) -> tuple[float, int]")


def test_isolated_subinterpreter_refuses_import():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create(isolated=True)
    try:
        with pytest.raises(interpreters.RunFailedError, match="does not support loading in subinterpreters"):
            interpreters.run_string(interp, "import _corvane_cache_impl")
    finally:
        interpreters.destroy(interp)


# --- construction ------------------------------------------------------------


@pytest.mark.parametrize(
    "size, maxsize",
    [(1, 16), (16, 16), (17, 32), (256, 256), (1000, 1008)],
    ids=["1", "16", "17", "256", "1000"],
)
def test_maxsize_rounds_up_to_multiple_of_16(size, maxsize):
    assert CorvaneCacheImpl(size).maxsize == maxsize


@pytest.mark.parametrize("size", [1, 17, 1000], ids=["1", "17", "1000"])
def test_maxsize_entries_fit_and_one_more_evicts(size):
    c = CorvaneCacheImpl(size)
    fill(c, range(c.maxsize))
    assert len(c) == c.maxsize
    with pytest.raises(KeyError):
        c.popitem()
    write_observing_eviction(c, c.maxsize, (1.0, 1))
    assert len(c) == c.maxsize
    assert len(drain(c)) == 1


@pytest.mark.parametrize(
    "args, error, match",
    [
        pytest.param((), TypeError, "incompatible constructor arguments", id="no-arg"),
        pytest.param((-1,), TypeError, "incompatible constructor arguments", id="negative"),
        pytest.param((2.5,), TypeError, "incompatible constructor arguments", id="float"),
        pytest.param((16.0,), TypeError, "incompatible constructor arguments", id="integral-float"),
        pytest.param(("16",), TypeError, "incompatible constructor arguments", id="str"),
        pytest.param((2**64,), TypeError, "incompatible constructor arguments", id="2**64"),
        pytest.param((16, 16), TypeError, "incompatible constructor arguments", id="two-args"),
        pytest.param((0,), ValueError, "^maxsize must be at least 1$", id="zero"),
        pytest.param(
            (2**24 + 1,), ValueError, "^maxsize must be at most 16777216, got 16777217$", id="2**24+1"
        ),
        pytest.param(
            (U64_MAX,),
            ValueError,
            "^maxsize must be at most 16777216, got 18446744073709551615$",
            id="2**64-1",
        ),
    ],
)
def test_constructor_errors(args, error, match):
    with pytest.raises(error, match=match):
        CorvaneCacheImpl(*args)


@pytest.mark.parametrize("size", [1, 256, 1000], ids=["1", "256", "1000"])
def test_new_object_is_empty_with_initial_split(size):
    c = CorvaneCacheImpl(size)
    assert len(c) == 0
    assert c.currsize == 0
    assert c.empty() is True
    assert c.keys() == []
    assert c.values() == []
    assert repr(c) == INITIAL_REPR
    with pytest.raises(KeyError) as info:
        c.popitem()
    assert info.value.args == (NO_EVICTED,)


@pytest.mark.parametrize("name", ["maxsize", "currsize"])
def test_properties_are_read_only(small, name):
    before = getattr(small, name)
    with pytest.raises(AttributeError, match="has no setter"):
        setattr(small, name, 3)
    with pytest.raises(AttributeError):
        delattr(small, name)
    assert getattr(small, name) == before


# --- conversions -------------------------------------------------------------


@pytest.mark.parametrize(
    "key, pair, stored_key, stored_pair",
    [
        pytest.param(5, [1.5, 7], 5, (1.5, 7), id="list-pair"),
        pytest.param(5, range(2, 4), 5, (2.0, 3), id="range-pair"),
        pytest.param(5, b"\x02\x03", 5, (2.0, 3), id="bytes-pair"),
        pytest.param(5, collections.UserList([1.5, 7]), 5, (1.5, 7), id="user-sequence-pair"),
        pytest.param(5, (2, 3), 5, (2.0, 3), id="int-cost"),
        pytest.param(5, (Index(2), Index(3)), 5, (2.0, 3), id="index-items"),
        pytest.param(5, (1.5, True), 5, (1.5, 1), id="bool-value"),
        pytest.param(5, (-2.5, U64_MAX), 5, (-2.5, U64_MAX), id="negative-cost-max-value"),
        pytest.param(5, (1.5, 0), 5, (1.5, 0), id="zero-value"),
        pytest.param(U64_MAX, (1.0, 1), U64_MAX, (1.0, 1), id="key-2**64-1"),
        pytest.param(0, (1.0, 1), 0, (1.0, 1), id="key-0"),
        pytest.param(True, (1.0, 1), 1, (1.0, 1), id="key-True"),
        pytest.param(False, (1.0, 1), 0, (1.0, 1), id="key-False"),
        pytest.param(Index(9), (1.0, 1), 9, (1.0, 1), id="key-index"),
    ],
)
def test_write_converts_key_and_pair(key, pair, stored_key, stored_pair):
    c = CorvaneCacheImpl(16)
    c[key] = pair
    assert c.keys() == [stored_key]
    assert stored_key in c
    assert key in c
    got = c[stored_key]
    assert got == stored_pair
    assert type(got) is tuple
    assert type(got[0]) is float and type(got[1]) is int
    assert c[key] == stored_pair
    assert c.get(key) == stored_pair
    assert c.values() == [stored_pair]


def test_true_asks_for_key_1():
    c = CorvaneCacheImpl(16)
    assert True not in c
    c[1] = (1.0, 1)
    assert True in c
    assert False not in c
    assert c[True] == (1.0, 1)


# Each row is a call that must raise TypeError before reaching the cache. The
# fixture `small` stores keys 0..7; key 5 is stored, key 9 is not.
REFUSED_CALLS = [
    pytest.param(lambda c: c.__setitem__(5, (1.5,)), id="pair-too-short"),
    pytest.param(lambda c: c.__setitem__(5, (1.5, 1, 2)), id="pair-too-long"),
    pytest.param(lambda c: c.__setitem__(5, (1.5, -1)), id="negative-value"),
    pytest.param(lambda c: c.__setitem__(5, (1.5, 2.0)), id="float-value"),
    pytest.param(lambda c: c.__setitem__(5, (1.5, 2**64)), id="value-2**64"),
    pytest.param(lambda c: c.__setitem__(5, ("x", 1)), id="str-cost"),
    pytest.param(lambda c: c.__setitem__(5, 1.5), id="non-sequence"),
    pytest.param(lambda c: c.__setitem__(5, {1.5, 2}), id="set-pair"),
    pytest.param(lambda c: c.__setitem__(9, (1.5,)), id="absent-pair-too-short"),
    pytest.param(lambda c: c.__setitem__(9, ("x", 1)), id="absent-str-cost"),
    pytest.param(lambda c: c.__setitem__(-1, (1.5, 1)), id="key-negative"),
    pytest.param(lambda c: c.__setitem__(1.0, (1.5, 1)), id="key-float"),
    pytest.param(lambda c: c.__setitem__(5.0, (1.5, 1)), id="stored-key-as-float"),
    pytest.param(lambda c: c.__setitem__(2**64, (1.5, 1)), id="key-2**64"),
    pytest.param(lambda c: c.__setitem__("5", (1.5, 1)), id="key-str"),
    pytest.param(lambda c: c.__setitem__(None, (1.5, 1)), id="key-None"),
    pytest.param(lambda c: c[-1], id="read-key-negative"),
    pytest.param(lambda c: c[5.0], id="read-key-float"),
    pytest.param(lambda c: c[2**64], id="read-key-2**64"),
    pytest.param(lambda c: -1 in c, id="contains-negative"),
    pytest.param(lambda c: 5.0 in c, id="contains-float"),
    pytest.param(lambda c: c.__delitem__(-1), id="del-negative"),
    pytest.param(lambda c: c.__delitem__(5.0), id="del-stored-key-as-float"),
    pytest.param(lambda c: c.get(-1), id="get-key-negative"),
    pytest.param(lambda c: c.get(5, (1.5,)), id="get-present-bad-default"),
    pytest.param(lambda c: c.get(5, (1.5, -1)), id="get-present-negative-default"),
    pytest.param(lambda c: c.get(9, "ab"), id="get-absent-str-default"),
    pytest.param(lambda c: c.get(9, None), id="get-absent-None-default"),
    pytest.param(lambda c: c.get(), id="get-no-args"),
    pytest.param(lambda c: c.get(5, (1.5, 1), 3), id="get-extra-arg"),
    pytest.param(lambda c: c.get(5, dflt=(1.5, 1)), id="get-unknown-keyword"),
    pytest.param(lambda c: c.__setitem__(5), id="setitem-missing-pair"),
    pytest.param(lambda c: c.__getitem__(), id="getitem-missing-key"),
    pytest.param(lambda c: c.__getitem__(5, 6), id="getitem-extra-arg"),
    pytest.param(lambda c: c.__delitem__(5, 6), id="delitem-extra-arg"),
    pytest.param(lambda c: c.popitem(1), id="popitem-extra-arg"),
    pytest.param(lambda c: c.keys(1), id="keys-extra-arg"),
    pytest.param(lambda c: c.values(1), id="values-extra-arg"),
    pytest.param(lambda c: c.clear(1), id="clear-extra-arg"),
    pytest.param(lambda c: c.empty(1), id="empty-extra-arg"),
]


@pytest.mark.parametrize("call", REFUSED_CALLS)
def test_refused_call_raises_type_error_and_changes_nothing(small, call):
    before = snapshot(small)
    with pytest.raises(TypeError, match="incompatible function arguments|argument"):
        call(small)
    assert snapshot(small) == before
    assert small[5] == pair_of(5)
    assert 9 not in small


# --- reads -------------------------------------------------------------------


def test_get_of_present_key_matches_getitem(small):
    expected = small[5]
    assert expected == pair_of(5)
    assert small.get(5) == expected
    assert small.get(5, (99.0, 99)) == expected
    assert small.get(key=5, default=[99, 99]) == expected


@pytest.mark.parametrize("key", [16, 0x7FFF_FFFF_FFFF_FFFF, U64_MAX], ids=["small", "2**63-1", "2**64-1"])
def test_absent_key_read_raises_key_error_with_the_key(full, key):
    before = snapshot(full)
    with pytest.raises(KeyError) as info:
        full[key]
    assert info.value.args == (key,)
    assert type(info.value.args[0]) is int
    assert snapshot(full) == before


@pytest.mark.parametrize(
    "default_args, expected",
    [
        pytest.param((), (0.0, 0), id="omitted"),
        pytest.param(((2.5, 3),), (2.5, 3), id="tuple"),
        pytest.param(([2, 3],), (2.0, 3), id="list-converted"),
        pytest.param(((Index(4), True),), (4.0, 1), id="index-and-bool"),
    ],
)
def test_absent_key_get_returns_default(full, default_args, expected):
    before = snapshot(full)
    got = full.get(99, *default_args)
    assert got == expected
    assert type(got) is tuple and type(got[0]) is float and type(got[1]) is int
    assert snapshot(full) == before


def test_absent_key_reads_queue_nothing(full):
    for key in range(100, 400):
        with pytest.raises(KeyError):
            full[key]
        assert full.get(key) == (0.0, 0)
    assert full.keys() and sorted(full.keys()) == list(range(16))
    with pytest.raises(KeyError) as info:
        full.popitem()
    assert info.value.args == (NO_EVICTED,)
    assert repr(full) == INITIAL_REPR


def test_keys_and_values_agree_pairwise():
    c = CorvaneCacheImpl(16)
    fill(c, range(40))  # evictions and refills
    rewritten = c.keys()[::3]
    for k in rewritten:
        c[k] = (k * -2.0, k * 7)
    expected = {k: pair_of(k) for k in c.keys()}
    expected.update({k: (k * -2.0, k * 7) for k in rewritten})
    keys, values = c.keys(), c.values()
    assert len(keys) == len(values) == len(set(keys)) == len(c) == 16
    assert dict(zip(keys, values)) == expected
    assert all(c[k] == v for k, v in zip(keys, values))


# --- writes ------------------------------------------------------------------


@pytest.mark.parametrize("cache", ["small", "full"])
def test_rewrite_replaces_pair_in_place(cache, request):
    c = request.getfixturevalue(cache)
    keys_before = sorted(c.keys())
    c[5] = (123.5, 77)
    c[0] = [0, 0]
    assert sorted(c.keys()) == keys_before
    assert len(c) == len(keys_before)
    assert c[5] == (123.5, 77)
    assert c[0] == (0.0, 0)
    assert dict(zip(c.keys(), c.values()))[5] == (123.5, 77)
    with pytest.raises(KeyError) as info:
        c.popitem()
    assert info.value.args == (NO_EVICTED,)


def test_popitem_returns_evictions_oldest_first_with_their_pairs(full):
    written = {k: pair_of(k) for k in range(16)}
    # A rewrite before eviction: the queued pair is the last one written.
    for k in range(16):
        written[k] = (k + 0.5, 1000 + k)
        full[k] = written[k]
    evicted = []
    for k in range(16, 40):
        written[k] = pair_of(k)
        gone = write_observing_eviction(full, k, written[k])
        evicted.append((gone, written[gone]))
        assert len(full) == 16
    popped = [full.popitem() for _ in evicted]
    assert popped == evicted
    for key, pair in popped:
        assert type(key) is int and type(pair) is tuple
        assert type(pair[0]) is float and type(pair[1]) is int
    with pytest.raises(KeyError) as info:
        full.popitem()
    assert info.value.args == (NO_EVICTED,)


def test_popitem_interleaved_with_writes_keeps_order(full):
    gone_a = write_observing_eviction(full, 100, (1.0, 1))
    gone_b = write_observing_eviction(full, 101, (1.0, 1))
    assert full.popitem()[0] == gone_a
    gone_c = write_observing_eviction(full, 102, (1.0, 1))
    assert [full.popitem()[0], full.popitem()[0]] == [gone_b, gone_c]
    with pytest.raises(KeyError):
        full.popitem()


def test_evicted_key_can_be_written_again(full):
    gone = write_observing_eviction(full, 100, (1.0, 1))
    assert gone not in full
    with pytest.raises(KeyError):
        full[gone]
    again = write_observing_eviction(full, gone, (5.5, 5))
    assert full[gone] == (5.5, 5)
    assert full.popitem() == (gone, pair_of(gone))
    assert full.popitem() == (again, (1.0, 1) if again == 100 else pair_of(again))


# --- del and clear -----------------------------------------------------------


def test_del_removes_stored_key_without_queueing(full):
    assert full.__delitem__(5) is None
    assert 5 not in full
    assert len(full) == 15
    assert 5 not in full.keys()
    with pytest.raises(KeyError) as info:
        full[5]
    assert info.value.args == (5,)
    with pytest.raises(KeyError) as info:
        full.popitem()
    assert info.value.args == (NO_EVICTED,)
    # The freed place takes the next new key without evicting anything.
    full[100] = (1.0, 1)
    assert len(full) == 16
    with pytest.raises(KeyError):
        full.popitem()


def test_deleted_key_never_comes_out_of_popitem(full):
    del full[3]
    fill(full, range(16, 60))
    popped = [k for k, _ in drain(full)]
    assert 3 not in popped
    assert sorted(popped + full.keys() + [3]) == list(range(60))


@pytest.mark.parametrize("key", [8, 100, U64_MAX], ids=["8", "100", "2**64-1"])
def test_del_absent_key_raises_key_error_and_changes_nothing(small, key):
    before = snapshot(small)
    with pytest.raises(KeyError) as info:
        del small[key]
    assert info.value.args == (key,)
    assert snapshot(small) == before


def test_del_twice_raises_the_second_time(small):
    del small[5]
    with pytest.raises(KeyError) as info:
        del small[5]
    assert info.value.args == (5,)
    assert len(small) == 7


def test_del_of_queued_key_leaves_queue_alone(full):
    gone = write_observing_eviction(full, 100, (1.0, 1))
    with pytest.raises(KeyError) as info:
        del full[gone]
    assert info.value.args == (gone,)
    assert full.popitem() == (gone, pair_of(gone))


def test_clear_empties_but_keeps_queue_split_and_capacity(full):
    first = write_observing_eviction(full, 100, (1.0, 1))
    second = write_observing_eviction(full, 101, (2.0, 2))
    stored = full.keys()
    assert full.clear() is None
    assert len(full) == 0
    assert full.currsize == 0
    assert full.empty() is True
    assert full.keys() == [] and full.values() == []
    assert not any(k in full for k in stored)
    assert full.maxsize == 16
    assert repr(full) == INITIAL_REPR
    assert full.popitem() == (first, pair_of(first))
    assert full.popitem() == (second, pair_of(second))
    with pytest.raises(KeyError):
        full.popitem()
    # Every place is free again.
    fill(full, range(200, 216))
    assert len(full) == 16
    with pytest.raises(KeyError):
        full.popitem()
    assert full[200] == pair_of(200)


def test_clear_of_new_object_is_harmless():
    c = CorvaneCacheImpl(16)
    c.clear()
    assert snapshot(c) == snapshot(CorvaneCacheImpl(16))


# Under AddressSanitizer the process maps terabytes of shadow memory, so an
# address-space limit cannot be set.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

OUT_OF_MEMORY_SCRIPT = """
import resource
from _corvane_cache_impl import CorvaneCacheImpl

cache = CorvaneCacheImpl(2**20)
with open("/proc/self/status") as status:
    mapped = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
# The engine's tables double as the cache fills; 64 MiB more than is mapped
# now runs out well before 2^20 entries.
_, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (mapped + (64 << 20), hard))
stored = 0
try:
    for key in range(2**20):
        cache[key] = (1.5, key)
        stored += 1
except MemoryError:
    pass
resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
assert 0 < stored < 2**20, stored
assert len(cache) == stored and stored not in cache, (len(cache), stored)
assert all(cache[key] == (1.5, key) for key in range(stored))
cache[stored] = (2.5, 7)
assert cache[stored] == (2.5, 7) and len(cache) == stored + 1
cache.clear()
assert len(cache) == 0
print("ok", stored)
"""


@pytest.mark.skipif(SANITIZED, reason="an address-space limit breaks AddressSanitizer")
def test_running_out_of_memory_raises_memory_error_and_keeps_the_cache_usable():
    # A process of its own, so that the limit binds nothing else.
    done = subprocess.run(
        [sys.executable, "-c", OUT_OF_MEMORY_SCRIPT], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ok ")
