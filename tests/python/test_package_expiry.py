"""CorvaneCache's expiry, eviction reasons, counters and copies, on a fake clock."""

import copy
import decimal
import functools
import math
import pickle
import time
from fractions import Fraction

import pytest

from corvane_cache import CorvaneCache
from package_checks import FakeClock, check_consistent

NAN = float("nan")


class ReasonRecorder:
    """An on_evict that takes the reason: keeps (key, value, reason)."""

    def __init__(self):
        self.calls = []

    def __call__(self, key, value, reason):
        self.calls.append((key, value, reason))


@pytest.fixture
def clock():
    return FakeClock()


@pytest.fixture
def reasons():
    return ReasonRecorder()


@pytest.fixture
def timed(clock, reasons):
    """At time 0: "short" lives 5 s, "plain" has no expiry, "long" 50 s."""
    c = CorvaneCache(16, on_evict=reasons, timer=clock)
    c.set("short", ["s"], 2.0, ttl=5)
    c["plain"] = ["p"]
    c.set("long", ["l"], 3.0, ttl=50)
    return c


def scripted(c):
    if not hasattr(c, "_script_next_write"):
        pytest.skip("the core was built without CORVANE_TEST_HOOKS")
    return c


# --- reads -------------------------------------------------------------------

# How each read path sees "short": present (True) or absent (False).
READS = {
    "in": lambda c: "short" in c,
    "get": lambda c: c.get("short") is not None,
    "getitem": lambda c: _raises_key_error(lambda: c["short"]),
    "len": lambda c: len(c) == 3,
    "iter": lambda c: "short" in list(c),
    "keys": lambda c: "short" in c.keys(),
    "values": lambda c: ["s"] in list(c.values()),
    "items": lambda c: ("short", ["s"]) in list(c.items()),
    "items-contains": lambda c: ("short", ["s"]) in c.items(),
    "cost_of": lambda c: _raises_key_error(lambda: c.cost_of("short")),
    "peek": lambda c: c._peek("short", None) is not None,
    "pop": lambda c: c.pop("short", None) is not None,
    "del": lambda c: _raises_key_error(lambda: c.__delitem__("short")),
    "popitem": lambda c: c.popitem()[0] == "short",
    "currsize": lambda c: c.stats().currsize == 3,
    "entries": lambda c: "short" in [k for k, _, _ in c._entries()],
    "copy": lambda c: "short" in copy.copy(c),
    "deepcopy": lambda c: "short" in copy.deepcopy(c),
    "pickle": lambda c: "short" in pickle.loads(pickle.dumps(c)),
    "take_all": lambda c: "short" in dict(c._take_all()),
    "equality": lambda c: c == {"short": ["s"], "plain": ["p"], "long": ["l"]},
}


def _raises_key_error(call):
    try:
        call()
    except KeyError:
        return False
    return True


@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
@pytest.mark.parametrize(
    "now, present", [(4.99, True), (5.0, False), (49.0, False)], ids=["before", "at", "after"]
)
def test_every_read_path_sees_an_expired_entry_as_absent(timed, clock, reasons, read, now, present):
    # pickle needs a picklable timer: FakeClock is one, and the copy gets its own at the same time.
    clock.now = now
    assert read(timed) is present
    assert reasons.calls == []  # reads remove nothing
    check_consistent(timed)


def test_an_expired_lookup_counts_a_miss(timed, clock):
    clock.now = 5.0
    assert timed.get("short", "gone") == "gone"
    with pytest.raises(KeyError):
        timed["short"]
    assert timed["long"] == ["l"] and timed["plain"] == ["p"]
    s = timed.stats()
    assert (s.hits, s.misses, s.expirations) == (2, 2, 0)


def test_a_cache_default_applies_to_setitem_and_set_and_inf_means_none(clock):
    c = CorvaneCache(16, ttl=10, timer=clock)
    c["item"] = 1
    c.set("set", 2, 1.0)
    c.set("own", 3, 1.0, ttl=20)
    c.set("never", 4, 1.0, ttl=math.inf)
    assert c.ttl == 10.0 and c.timer is clock
    clock.now = 10
    assert list(c) == ["own", "never"]
    clock.now = 1e12
    assert list(c) == ["never"]


def test_a_rewrite_renews_or_removes_the_deadline(clock):
    c = CorvaneCache(16, timer=clock)
    c.set("renewed", 1, ttl=5)
    c.set("cleared", 1, ttl=5)
    clock.now = 4
    c.set("renewed", 2, ttl=5)
    c.set("cleared", 2)  # the cache's default: none
    clock.now = 8
    assert dict(c.items()) == {"renewed": 2, "cleared": 2}
    clock.now = 9
    assert dict(c.items()) == {"cleared": 2}
    check_consistent(c)


# --- removal of expired entries ----------------------------------------------


def test_expire_removes_every_expired_entry_and_reports_it(timed, clock, reasons):
    timed.set("shorter", ["x"], 1.0, ttl=1)
    assert timed.expire() == 0
    clock.now = 10
    assert timed.expire() == 2
    # Earliest deadline first.
    assert reasons.calls == [("shorter", ["x"], "expired"), ("short", ["s"], "expired")]
    assert timed.expire() == 0
    assert list(timed) == ["plain", "long"]
    assert timed.stats().expirations == 2
    check_consistent(timed)


def test_a_write_removes_expired_entries_before_pushing_out_live_ones(clock, reasons):
    c = CorvaneCache(16, on_evict=reasons, timer=clock)
    for k in range(8):
        c.set(("old", k), k, 100.0, ttl=1)
        c.set(("live", k), k, 0.001)
    assert len(c) == 16
    clock.now = 2
    for k in range(8):
        c.set(("new", k), k, 0.001)
    assert sorted(reasons.calls) == sorted((("old", k), k, "expired") for k in range(8))
    assert all(("live", k) in c and ("new", k) in c for k in range(8))
    assert c.stats().expirations == 8 and c.stats().evictions == 0
    check_consistent(c)


def test_rewriting_an_expired_key_stores_it_anew(timed, clock, reasons):
    clock.now = 6
    timed.set("short", ["again"], 1.0, ttl=5)
    assert reasons.calls == [("short", ["s"], "expired")]
    assert timed["short"] == ["again"] and list(timed)[-1] == "short"
    check_consistent(timed)


def test_many_rewrites_keep_the_deadline_heap_small(clock):
    # Each rewrite with a new deadline leaves a stale entry behind; the heap
    # is compacted before it grows past twice the live deadlines (+ 64).
    c = CorvaneCache(16, timer=clock)
    for i in range(5000):
        clock.now = i
        c.set(i % 4, i, ttl=10)
        c.pop(99, None)
    c._check()
    assert len(c) == 4
    assert c._footprint()[2] <= 2 * 4 + 64
    c.clear()
    assert c._footprint() == (0, 0, 0)


# (entries, how many of them expire, keys rewritten with a later deadline,
# keys removed and stored again under the same deadline): few due entries
# are counted from the deadline heap, many by a pass over the slots; stale
# heap entries must not count, and a key filed twice must count once.
LEN_CASES = {
    "none due": (1000, 0, 0, 0),
    "a few due": (1000, 3, 0, 0),
    "a few due, rewritten keys": (1000, 3, 40, 0),
    "a few due, keys filed twice": (1000, 3, 0, 3),
    "most due": (1000, 900, 20, 5),
    "all due": (1000, 1000, 0, 10),
}


@pytest.mark.parametrize("entries, due, rewritten, refiled", LEN_CASES.values(), ids=LEN_CASES.keys())
def test_len_counts_each_live_unexpired_entry_once(clock, entries, due, rewritten, refiled):
    c = CorvaneCache(2 * entries, timer=clock)
    for i in range(entries):
        c.set(i, i, ttl=5 if i < due + rewritten else 100)
    for i in range(due, due + rewritten):
        c.set(i, i, ttl=200)  # its old deadline, due by then, stays in the heap
    for i in range(refiled):
        del c[i]
        c.set(i, i, ttl=5 if i < due else 100)  # the same deadline, filed again
    c._check()
    clock.now = 10
    assert len(c) == entries - due
    assert len(list(c)) == entries - due
    assert c.expire() == due and len(c) == entries - due
    c._check()


def test_an_expiry_callback_that_raises_propagates_and_the_cache_stays_consistent(clock):
    calls = []

    def on_evict(key, value, reason):
        calls.append(key)
        raise RuntimeError(f"callback for {key}")

    c = CorvaneCache(16, on_evict=on_evict, timer=clock)
    c.set("a", 1, ttl=1)
    c.set("b", 2, ttl=2)
    clock.now = 3
    with pytest.raises(RuntimeError, match="callback for a"):
        c.expire()
    assert calls == ["a", "b"] and len(c) == 0
    check_consistent(c)


# --- the clock ---------------------------------------------------------------


def test_a_timer_going_back_never_revives_an_entry(timed, clock):
    clock.now = 6
    assert "short" not in timed
    clock.now = 1
    assert "short" not in timed and timed.get("short") is None and len(timed) == 2
    # A deadline set now counts from the latest time seen, 6.
    timed.set("later", 1, ttl=2)
    clock.now = 7.9
    assert "later" in timed
    clock.now = 8
    assert "later" not in timed


class BadClock(FakeClock):
    """A timer that gives `bad` (or raises it) once armed."""

    def __init__(self, bad):
        super().__init__()
        self.bad = bad
        self.armed = False

    def __call__(self):
        if not self.armed:
            return self.now
        if isinstance(self.bad, Exception):
            raise self.bad
        return self.bad


BAD_TIMES = [
    pytest.param(ZeroDivisionError("clock broke"), ZeroDivisionError, id="raises"),
    pytest.param("12", TypeError, id="str"),
    pytest.param(None, TypeError, id="none"),
    pytest.param(True, TypeError, id="bool"),
    pytest.param(decimal.Decimal(1), TypeError, id="decimal"),
    pytest.param(NAN, ValueError, id="nan"),
    pytest.param(math.inf, ValueError, id="inf"),
    pytest.param(10**400, ValueError, id="huge-int"),
]
# Each operation that reads the clock when an entry has a deadline.
CLOCKED = {
    "set-ttl": lambda c: c.set("new", 1, ttl=1),
    "set": lambda c: c.set("new", 1),
    "setitem": lambda c: c.__setitem__("new", 1),
    "get": lambda c: c.get("timed"),
    "getitem": lambda c: c["timed"],
    "in": lambda c: "timed" in c,
    "len": len,
    "iter": list,
    "pop": lambda c: c.pop("timed"),
    "expire": lambda c: c.expire(),
    "stats": lambda c: c.stats(),
    "copy": copy.copy,
}


@pytest.mark.parametrize("operation", CLOCKED.values(), ids=CLOCKED.keys())
@pytest.mark.parametrize("bad, error", BAD_TIMES)
def test_a_failing_timer_fails_the_operation_and_changes_nothing(bad, error, operation):
    clock = BadClock(bad)
    c = CorvaneCache(16, timer=clock)
    c.set("timed", 1, ttl=5)
    c["plain"] = 2
    clock.armed = True
    with pytest.raises(error):
        operation(c)
    clock.armed = False
    assert dict(c.items()) == {"timed": 1, "plain": 2}
    assert c.stats().hits == c.stats().misses == 0
    check_consistent(c)


def test_entries_without_deadline_never_read_the_clock():
    clock = BadClock(ZeroDivisionError("read"))
    clock.armed = True
    c = CorvaneCache(16, timer=clock)
    c["a"] = 1
    assert c["a"] == 1 and "a" in c and len(c) == 1 and list(c) == ["a"] and c.expire() == 0
    assert copy.copy(c) == {"a": 1}


def test_time_monotonic_is_read_in_c_with_the_same_values():
    c = CorvaneCache(16)
    assert c.timer is time.monotonic
    for _ in range(1000):
        before = time.monotonic()
        now = c._now()
        assert before <= now <= time.monotonic()


def test_a_timer_may_return_ints(clock):
    c = CorvaneCache(16, timer=lambda: 7)
    c.set("k", 1, ttl=1)
    assert c._entries_with_ttl() == [("k", 1, 1.0, 1.0)]


# --- bad arguments -----------------------------------------------------------

BAD_DEFAULT_TTLS = [
    pytest.param(0, ValueError, id="zero"),
    pytest.param(-1, ValueError, id="negative"),
    pytest.param(NAN, ValueError, id="nan"),
    pytest.param(math.inf, ValueError, id="inf"),
    pytest.param(10**400, ValueError, id="too-large"),
    pytest.param("5", TypeError, id="str"),
    pytest.param(True, TypeError, id="bool"),
    pytest.param(1j, TypeError, id="complex"),
]


@pytest.mark.parametrize("ttl, error", BAD_DEFAULT_TTLS)
def test_bad_default_ttl_is_refused(ttl, error):
    with pytest.raises(error, match="ttl must be"):
        CorvaneCache(16, ttl=ttl)


@pytest.mark.parametrize("timer", [None, 5, "time.monotonic"])
def test_a_timer_that_is_not_callable_is_refused(timer):
    with pytest.raises(TypeError, match="timer must be callable"):
        CorvaneCache(16, timer=timer)


BAD_ENTRY_TTLS = [
    pytest.param(0, ValueError, id="zero"),
    pytest.param(-0.0, ValueError, id="negative-zero"),
    pytest.param(-5, ValueError, id="negative"),
    pytest.param(NAN, ValueError, id="nan"),
    pytest.param(-math.inf, ValueError, id="minus-inf"),
    pytest.param(10**400, ValueError, id="too-large"),
    pytest.param("5", TypeError, id="str"),
    pytest.param(b"5", TypeError, id="bytes"),
    pytest.param(True, TypeError, id="bool"),
    pytest.param([5], TypeError, id="list"),
    pytest.param(1j, TypeError, id="complex"),
]


@pytest.mark.parametrize("stored", [False, True], ids=["new", "rewrite"])
@pytest.mark.parametrize("ttl, error", BAD_ENTRY_TTLS)
def test_bad_entry_ttl_is_refused_and_changes_nothing(clock, ttl, error, stored):
    c = CorvaneCache(16, timer=clock)
    if stored:
        c.set("k", "old", 2.0, ttl=5)
    with pytest.raises(error, match="ttl must be"):
        c.set("k", "new", 1.0, ttl=ttl)
    assert dict(c.items()) == ({"k": "old"} if stored else {})
    assert c._entries_with_ttl() == ([("k", "old", 2.0, 5.0)] if stored else [])
    check_consistent(c)


@pytest.mark.parametrize(
    "ttl, left",
    [(Fraction(1, 2), 0.5), (decimal.Decimal("2.5"), 2.5), (3, 3.0), (1e-9, 1e-9), (math.inf, None)],
    ids=["fraction", "decimal", "int", "tiny", "inf"],
)
def test_any_positive_real_is_a_ttl(clock, ttl, left):
    c = CorvaneCache(16, timer=clock)
    c.set("k", 1, ttl=ttl)
    assert c._entries_with_ttl() == [("k", 1, 1.0, left)]


# --- eviction reasons ---------------------------------------------------------


def two(k, v):
    pass


def three_with_default(k, v, reason=None):
    pass


class CallableWithReason:
    def __call__(self, key, value, reason):
        pass


# (callback, whether it is given the reason)
ARITIES = [
    pytest.param(two, False, id="def-two"),
    pytest.param(lambda k, v: None, False, id="lambda-two"),
    pytest.param(lambda *a: None, False, id="lambda-star-args"),
    pytest.param(lambda k, *a: None, False, id="lambda-one-and-star-args"),
    pytest.param(lambda k, v, r: None, True, id="lambda-three"),
    pytest.param(three_with_default, True, id="def-three-with-default"),
    pytest.param(CallableWithReason(), True, id="callable-object"),
    pytest.param(functools.partial(lambda tag, k, v: None, "tag"), False, id="partial-two"),
    pytest.param(functools.partial(lambda tag, k, v, r: None, "tag"), True, id="partial-three"),
    pytest.param(max, False, id="builtin-without-signature"),
]


@pytest.mark.parametrize("callback, with_reason", ARITIES)
def test_the_callback_arity_is_decided_once(clock, callback, with_reason):
    calls = []

    def spy(*args):
        calls.append(args)

    # The decision reads the callback's signature; the calls go to a spy
    # wrapped to look the same.
    wrapped = functools.wraps(callback)(spy)
    c = CorvaneCache(16, on_evict=wrapped, timer=clock)
    c.set("k", "v", ttl=1)
    clock.now = 1
    c.expire()
    assert calls == [("k", "v", "expired") if with_reason else ("k", "v")]
    assert c.on_evict is wrapped


def test_reasons_for_evicted_refused_and_expired(clock, reasons):
    c = scripted(CorvaneCache(16, on_evict=reasons, timer=clock))
    c.set("expiring", 0, ttl=1)
    for k in range(14):  # one place left: the real policy pushes nothing out
        c[k] = [k]
    c._script_next_write(True, [])
    c["refused"] = "r"
    c._script_next_write(False, [0])
    c["new"] = "n"
    clock.now = 1
    c.expire()
    assert reasons.calls == [("refused", "r", "refused"), (0, [0], "evicted"), ("expiring", 0, "expired")]
    s = c.stats()
    assert (s.rejections, s.evictions, s.expirations) == (1, 1, 1)


def test_pairs_for_a_two_parameter_callback(clock):
    calls = []
    c = scripted(CorvaneCache(16, on_evict=lambda *a: calls.append(a), timer=clock))
    c.set("expiring", 0, ttl=1)
    c._script_next_write(True, [])
    c["refused"] = "r"
    clock.now = 1
    c.expire()
    assert calls == [("refused", "r"), ("expiring", 0)]


def test_on_evict_can_be_assigned_and_is_checked(clock, reasons):
    c = CorvaneCache(16, timer=clock)
    c.set("a", 1, ttl=1)
    with pytest.raises(TypeError, match="on_evict must be callable or None"):
        c.on_evict = 5
    assert c.on_evict is None
    c.on_evict = reasons
    assert c.on_evict is reasons
    clock.now = 1
    c.expire()
    assert reasons.calls == [("a", 1, "expired")]
    c.on_evict = None
    c.set("b", 1, ttl=1)
    clock.now = 2
    assert c.expire() == 1


def test_a_callback_that_replaces_on_evict_finishes_its_round_first(clock):
    seen = []

    def pairs(key, value):
        seen.append(("pairs", key))

    def first(key, value, reason):
        seen.append(("first", key, reason))
        c.on_evict = pairs

    c = CorvaneCache(16, on_evict=first, timer=clock)
    c.set("a", 1, ttl=1)
    c.set("b", 2, ttl=2)
    clock.now = 3
    assert c.expire() == 2
    assert seen == [("first", "a", "expired"), ("first", "b", "expired")]
    c.set("c", 3, ttl=1)
    clock.now = 5
    c.expire()
    assert seen[-1] == ("pairs", "c")


# --- counters ------------------------------------------------------------------


def test_miss_cost_counts_the_write_after_a_miss(clock):
    c = CorvaneCache(16, timer=clock)
    c.set("no-miss", 1, 5.0)
    assert c.stats().miss_cost == 0.0
    c.get("a")
    c.set("a", 1, 2.0)
    assert c.stats().miss_cost == 2.0
    c.set("a", 1, 7.0)  # no new miss
    assert c.stats().miss_cost == 2.0
    # An expired entry's lookup is a miss, and its rewrite pays.
    c.set("t", 1, 1.0, ttl=1)
    clock.now = 1
    assert c.get("t") is None
    c.set("t", 1, 3.0)
    s = c.stats()
    assert (s.misses, s.miss_cost) == (2, 5.0)


def test_interleaved_misses_and_writes_still_count():
    c = CorvaneCache(16)
    for k in range(10):
        c.get(k)
    for k in reversed(range(10)):
        c.set(k, k, float(k))
    assert c.stats().miss_cost == 45.0


def test_reset_stats_forgets_the_misses_before_it():
    c = CorvaneCache(16)
    c.get("a")
    c.reset_stats()
    c.set("a", 1, 2.0)
    assert c.stats().miss_cost == 0.0


# --- copies ------------------------------------------------------------------

OTHER_PROCESS = [0.0]


def other_process_clock():
    """A timer that pickles by name, so an unpickled copy reads it again:
    another process's clock, as far as the copy can tell."""
    return OTHER_PROCESS[0]


COPIES = [
    pytest.param(copy.copy, id="copy"),
    pytest.param(copy.deepcopy, id="deepcopy"),
    pytest.param(lambda c: pickle.loads(pickle.dumps(c)), id="pickle"),
]


@pytest.mark.parametrize("make_copy", COPIES)
def test_every_copy_follows_one_rule(make_copy, reasons):
    OTHER_PROCESS[0] = 100.0
    c = CorvaneCache(17, on_evict=reasons, policy="reference", ttl=10, timer=other_process_clock)
    c.set("default", 1, 2.0)
    c.set("own", 2, 3.0, ttl=4)
    c.set("never", 3, 4.0, ttl=math.inf)
    c.set("expired", 4, 5.0, ttl=1)
    c.get("default")
    c.get("absent")
    OTHER_PROCESS[0] = 103.0
    counters = c.stats()

    clone = make_copy(c)
    assert (clone.maxsize, clone.policy, clone.ttl, clone.timer) == (
        32,
        "reference",
        10.0,
        other_process_clock,
    )
    assert clone.on_evict is None and c.on_evict is reasons
    assert clone.stats() == counters
    # Each entry with the time it had left when copied.
    assert clone._entries_with_ttl() == [
        ("default", 1, 2.0, 7.0),
        ("own", 2, 3.0, 1.0),
        ("never", 3, 4.0, None),
    ]
    check_consistent(clone)


def test_a_pickle_keeps_the_time_left_on_another_clock():
    OTHER_PROCESS[0] = 100.0
    c = CorvaneCache(16, timer=other_process_clock)
    c.set("k", 1, ttl=5)
    OTHER_PROCESS[0] = 103.0
    data = pickle.dumps(c)
    OTHER_PROCESS[0] = 5000.0  # the other process's clock
    clone = pickle.loads(data)
    OTHER_PROCESS[0] = 5001.9
    assert clone["k"] == 1
    OTHER_PROCESS[0] = 5002.0
    assert "k" not in clone


def test_an_old_pickle_without_counters_or_ttl_still_loads():
    c = CorvaneCache(16)
    c.set("k", 1, 2.0)
    restore, args, _ = c.__reduce__()
    old = restore(*args[:4])
    old.__setstate__(([("k", 1, 2.0)], None))
    assert old._entries_with_ttl() == [("k", 1, 2.0, None)]
