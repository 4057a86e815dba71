"""Faults in the middle of an operation: a key whose hash fails (MemoryError
stands in for any failure) at one point of a write or a memoized call, and an
on_evict callback that writes to the cache it is called from.

The cache must stay consistent, judged through the public API only: its
views, counters and lookups agree, later writes go through, and every entry
stored ends in exactly one place. test_package.py covers callbacks that raise;
test_decorator.py covers functions and cost functions that raise.
"""

import asyncio
import threading
import time

import pytest

from corvane_cache import CorvaneCache, cached
from package_checks import Recorder

WAIT = 10.0  # seconds; only reached when a test is already failing
MISSING = object()


class Flaky:
    """A key whose hash raises MemoryError on chosen calls: the n-th from now
    (arm(n)), or never (disarm())."""

    def __init__(self, tag):
        self.tag = tag
        self._countdown = 0

    def arm(self, n=1):
        self._countdown = n

    def disarm(self):
        self._countdown = 0

    @property
    def armed(self):
        return self._countdown > 0

    def __hash__(self):
        if self._countdown:
            self._countdown -= 1
            if not self._countdown:
                raise MemoryError(f"hash of {self.tag}")
        return hash(self.tag)

    def __eq__(self, other):
        return isinstance(other, Flaky) and self.tag == other.tag

    def __repr__(self):
        return f"Flaky({self.tag!r})"


def wait_for(condition):
    deadline = time.monotonic() + WAIT
    while not condition():
        assert time.monotonic() < deadline, "the callers never got there"
        time.sleep(0.001)


def assert_consistent(c):
    """Views, counters and lookups agree."""
    items = list(c.items())
    assert len(c) == len(items) == len(list(c)) == c.stats().currsize <= c.maxsize
    for key, value in items:
        assert key in c
        assert c.get(key, MISSING) is value
        assert c.cost_of(key) >= 0


def assert_flushes(c, recorder):
    """Writes three times the capacity in new, costly keys: every write goes
    through, the cache ends full, and each key stored before is either still
    stored or was reported pushed out, exactly once."""
    stored_before = list(c)
    reported = len(recorder.calls)
    for n in range(3 * c.maxsize):
        c.set(("flush", n), n, 1e6)
    assert_consistent(c)
    assert len(c) == c.maxsize
    gone = [k for k, _ in recorder.calls[reported:]]
    for key in stored_before:
        assert (key in c) + gone.count(key) == 1, key


@pytest.fixture
def recorder():
    return Recorder()


@pytest.fixture
def cache(recorder):
    """A 16-entry cache holding 0..7 with room for eight more."""
    c = CorvaneCache(16, on_evict=recorder)
    for k in range(8):
        c.set(k, [k], k + 0.5)
    return c


@pytest.mark.parametrize("fail_at", [1, 2, 3], ids=["1st-hash", "2nd-hash", "3rd-hash"])
@pytest.mark.parametrize("full", [False, True], ids=["room", "full"])
def test_new_key_whose_hash_fails_during_the_write(cache, recorder, full, fail_at):
    if full:
        for k in range(8, 16):
            cache.set(k, [k], k + 0.5)
    key = Flaky("new")
    contents = list(cache.items())
    key.arm(fail_at)
    try:
        cache.set(key, ["new"], 2.0)
    except MemoryError:
        # Refused as a whole: nothing stored, nothing pushed out.
        assert list(cache.items()) == contents
        assert recorder.calls == []
    key.disarm()
    assert_consistent(cache)
    assert_flushes(cache, recorder)


def test_a_pushed_out_key_is_not_hashed_again(recorder):
    # The hash is kept with the entry: dropping a pushed-out key from the
    # table cannot fail on a hash that now raises.
    c = CorvaneCache(16, on_evict=recorder)
    key = Flaky("old")
    c.set(key, ["old"], 0.0)  # the cheapest entry: the first to go
    for k in range(15):
        c.set(k, [k], 1.0)
    key.arm()
    for n in range(200):
        c.set(("new", n), n, 1.0)
        if key in [k for k, _ in recorder.calls]:
            break
    assert key.armed, "the stored key was hashed again"
    key.disarm()
    assert [v for k, v in recorder.calls if k is key] == [["old"]]
    assert_consistent(c)
    assert key not in c
    assert_flushes(c, recorder)


def test_on_evict_may_write_to_its_own_cache():
    # The callback runs after the write, outside the lock: it may write, and
    # its writes push out further entries and call it again.
    calls = []

    def on_evict(key, value):
        calls.append(key)
        if key[0] == "orig":
            c.set(("echo", key[1]), value, 0.5)

    c = CorvaneCache(16, on_evict=on_evict)
    for n in range(64):
        c.set(("orig", n), n, 1.0)
        assert_consistent(c)
    assert len(calls) == len(set(calls))  # nothing reported twice
    # Each original is stored or was reported; each echo of a reported
    # original likewise, since its write cannot fail.
    for n in range(64):
        orig, echo = ("orig", n), ("echo", n)
        assert (orig in c) + calls.count(orig) == 1
        if orig in calls:
            assert (echo in c) + calls.count(echo) == 1
            if echo in c:
                assert c[echo] == n


# --- the decorator -----------------------------------------------------------


class Boom(Exception):
    pass


def test_failed_call_whose_key_fails_to_hash_afterwards_blocks_no_one():
    # The function raises and arms the key, so the key's next hash fails. A
    # call hashes its key once, so that is the next caller's, not the removal
    # of the computation from the table callers wait on: a caller waiting on
    # that computation is woken with its exception, the next caller gets the
    # hash's error, and the one after computes afresh instead of waiting for
    # the old computation or reusing its outcome.
    key = Flaky("arg")
    waiting = threading.Event()
    runs = []

    @cached(maxsize=16)
    def f(x):
        runs.append(x)
        if len(runs) == 1:
            assert waiting.wait(WAIT)
            x.arm()
            raise Boom("first run")
        return "computed"

    outcomes = {}

    def call(name):
        try:
            outcomes[name] = f(key)
        except BaseException as error:  # reported below
            outcomes[name] = error

    leader = threading.Thread(target=call, args=("leader",), daemon=True)
    leader.start()
    wait_for(lambda: runs)
    waiter = threading.Thread(target=call, args=("waiter",), daemon=True)
    waiter.start()
    wait_for(lambda: f.cache_info().misses == 2)
    waiting.set()
    for t in (leader, waiter):
        t.join(WAIT)
        assert not t.is_alive(), "a caller hangs"
    assert isinstance(outcomes["leader"], Boom)
    assert isinstance(outcomes["waiter"], Boom)

    for name in ("next", "later"):
        later = threading.Thread(target=call, args=(name,), daemon=True)
        later.start()
        later.join(WAIT)
        assert not later.is_alive(), "a later caller hangs on the old computation"
    assert isinstance(outcomes["next"], MemoryError)
    assert outcomes["later"] == "computed"
    assert runs == [key, key]
    assert f(key) == "computed" and f.cache_info().hits == 1


def test_failed_coroutine_whose_key_fails_to_hash_on_cleanup_is_not_reused():
    key = Flaky("arg")
    runs = []

    @cached(maxsize=16)
    async def f(x):
        runs.append(x)
        await asyncio.sleep(0)
        if len(runs) == 1:
            x.arm()
            raise Boom("first run")
        return "computed"

    async def main():
        with pytest.raises((MemoryError, Boom)):
            await f(key)
        assert not key.armed
        # A fresh computation, not the first one's exception.
        assert await asyncio.wait_for(f(key), WAIT) == "computed"
        assert await f(key) == "computed"

    asyncio.run(main())
    assert runs == [key, key]
    assert f.cache_info().hits == 1
