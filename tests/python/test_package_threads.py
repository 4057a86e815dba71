"""Several threads on one CorvaneCache: no exception escapes, every state a
thread can observe is a state between two whole operations, and the counts
add up afterwards.

Each worker runs a fixed number of mixed operations. Fresh keys are written
exactly once, by the thread that owns them, so each must end in exactly one
place: still stored, reported evicted, removed by a thread, or cleared.
Shared keys are written by every thread; their values name the key, so a
value read under the wrong key shows. Every write costs 1, so the miss cost
counts the entries created.
"""

import copy
import random
import sys
import threading

import pytest

from corvane_cache import CorvaneCache
from package_checks import check_consistent

THREADS = 4
ITERATIONS = 1500
MAXSIZE = 16
SHARED = [("shared", i) for i in range(24)]
MISS = object()
DELETED = object()  # removed by del: the value is not returned


@pytest.fixture
def busy_switching():
    """Switch threads every few microseconds instead of every 5 ms, so that
    operations interleave finely."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(before)


class Worker:
    def __init__(self, idx, cache, start):
        self.idx = idx
        self.cache = cache
        self.start = start
        self.rng = random.Random(idx)
        self.values = {}  # fresh key -> the value written
        self.hits = self.misses = 0
        self.shared_writes = 0
        self.removed = []  # (key, value) taken out by del, pop or popitem
        self.cleared = []  # keys dropped by this thread's clear() calls
        self.errors = []

    def check(self, condition, what):
        if not condition:
            self.errors.append(what)

    def pick_key(self):
        roll = self.rng.random()
        if roll < 0.4 and self.values:
            return self.rng.choice(list(self.values))
        if roll < 0.8:
            return self.rng.choice(SHARED)
        return ("absent", self.idx, self.rng.randrange(100))

    def step(self, n):
        c, rng = self.cache, self.rng
        roll = rng.random()
        if roll < 0.30:
            key = ("fresh", self.idx, n)
            self.values[key] = value = (key, n)
            if n % 2:
                c[key] = value
            else:
                c.set(key, value, 1.0)
        elif roll < 0.45:
            key = rng.choice(SHARED)
            c[key] = (key, self.idx, n)
            self.shared_writes += 1
        elif roll < 0.70:
            key = self.pick_key()
            got = c.get(key, MISS) if n % 2 else self._getitem(key)
            if got is MISS:
                self.misses += 1
            else:
                self.hits += 1
                self.check(got[0] == key, f"{key} read {got}")
                if key in self.values:
                    self.check(got is self.values[key], f"{key} read {got}")
        elif roll < 0.80:
            self.remove(self.pick_key(), n % 3)
        elif roll < 0.93:
            self.observe()
        elif roll < 0.99:
            self.refusals(n)
        elif self.idx == 0 and roll < 0.995:
            # Taken in one step, so the cleared keys are known exactly.
            self.cleared.extend(key for key, _ in c._take_all())
        else:
            clone = copy.copy(c)
            self.check(len(clone) <= MAXSIZE, "copy over capacity")

    def _getitem(self, key):
        try:
            return self.cache[key]
        except KeyError:
            return MISS

    def remove(self, key, how):
        c = self.cache
        if how == 0:
            value = c.pop(key, MISS)
        elif how == 1:
            try:
                key, value = c.popitem()
            except KeyError:
                value = MISS
        else:
            try:
                del c[key]
            except KeyError:
                value = MISS
            else:
                value = DELETED
        if value is not MISS:
            self.check(value is DELETED or value[0] == key, f"removed {key} with {value}")
            self.removed.append((key, value))

    def observe(self):
        c = self.cache
        n = len(c)
        self.check(n <= MAXSIZE, f"len {n} over capacity")
        items = list(c.items())
        self.check(len(items) <= MAXSIZE, f"{len(items)} items over capacity")
        for key, value in items:
            self.check(value[0] == key, f"{key} holds {value}")
        self.check(c.stats().currsize <= MAXSIZE, "currsize over capacity")
        key = self.rng.choice(SHARED)
        if key in c:
            try:
                self.check(c.cost_of(key) == 1.0, "cost changed")
            except KeyError:
                pass  # removed in between by another thread

    def refusals(self, n):
        c = self.cache
        key = self.rng.choice(SHARED)
        try:
            c.set(key, (key, "bad"), -1.0)
        except ValueError:
            pass
        else:
            self.errors.append("negative cost accepted")
        try:
            c[[n]] = (None, "bad")
        except TypeError:
            pass
        else:
            self.errors.append("unhashable key accepted")

    def run(self):
        try:
            self.start.wait()
            for n in range(ITERATIONS):
                self.step(n)
        except BaseException as error:  # reported by the main thread
            self.errors.append(repr(error))


def test_threads_share_one_cache(busy_switching):
    evicted = []
    evicted_lock = threading.Lock()
    callback_errors = []

    def on_evict(key, value):
        with evicted_lock:
            evicted.append((key, value))
        if value[0] != key:
            callback_errors.append(f"evicted {key} with {value}")
        # A fresh key is written once: once pushed out it never comes back.
        if key[0] == "fresh" and key in cache:
            callback_errors.append(f"evicted {key} still stored")

    cache = CorvaneCache(MAXSIZE, on_evict=on_evict)
    start = threading.Barrier(THREADS + 1)
    workers = [Worker(i, cache, start) for i in range(THREADS)]
    threads = [threading.Thread(target=w.run) for w in workers]
    done = threading.Event()
    oversized = []

    def watch_size():
        # A write and the evictions it causes are one step: no reader may
        # see the cache over capacity in between.
        start.wait()
        while not done.is_set():
            n = len(cache)
            if n > MAXSIZE:
                oversized.append(n)

    watcher = threading.Thread(target=watch_size)
    watcher.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    watcher.join()

    assert [e for w in workers for e in w.errors] == []
    assert callback_errors == []
    assert oversized == []
    check_consistent(cache)

    s = cache.stats()
    assert s.hits == sum(w.hits for w in workers)
    assert s.misses == sum(w.misses for w in workers)
    assert s.evictions + s.rejections == len(evicted) > 0

    removed = [r for w in workers for r in w.removed]
    cleared = [k for w in workers for k in w.cleared]
    created = len(cache) + len(evicted) + len(removed) + len(cleared)
    fresh_writes = sum(len(w.values) for w in workers)
    shared_writes = sum(w.shared_writes for w in workers)
    assert fresh_writes <= created <= fresh_writes + shared_writes
    # Every cost is 1 and a write takes at most one earlier miss of its key
    # (which threads' misses a write takes depends on the interleaving).
    assert 0 <= s.miss_cost <= min(s.misses, fresh_writes + shared_writes)

    # Every fresh key is in exactly one place.
    values = {k: v for w in workers for k, v in w.values.items()}
    places = {k: [] for k in values}
    for k, v in cache.items():
        if k in places:
            places[k].append("stored")
            assert v is values[k]
    for k, v in evicted:
        if k in places:
            places[k].append("evicted")
            assert v is values[k]
    for k, v in removed:
        if k in places:
            places[k].append("removed")
            assert v is DELETED or v is values[k]
    for k in cleared:
        if k in places:
            places[k].append("cleared")
    assert {k: p for k, p in places.items() if len(p) != 1} == {}
    for k, v in cache.items():
        assert v[0] == k


class Probe:
    """A key that, while armed, has another thread look at the cache whenever
    it is compared. Every Probe hashes alike, so the write of a new Probe
    compares it with the stored ones, inside the write."""

    armed = False
    seen = []  # (len, number of keys listed, new key in cache) per reader
    readers = []

    def __init__(self, cache, tag):
        self.cache = cache
        self.tag = tag

    def __hash__(self):
        return 7

    def __eq__(self, other):
        if Probe.armed:
            Probe.armed = False
            c = self.cache

            def look():
                keys = list(c)
                Probe.seen.append((len(c), len(keys), any(k.tag == "new" for k in keys)))

            reader = threading.Thread(target=look)
            reader.start()
            # A reader that waited for the write could not finish before it:
            # stop waiting and let the write go on.
            reader.join(timeout=0.05)
            Probe.readers.append(reader)
        return isinstance(other, Probe) and self.tag == other.tag


def test_readers_never_see_a_write_half_done():
    cache = CorvaneCache(MAXSIZE)
    for i in range(MAXSIZE):
        cache[Probe(cache, i)] = i
    Probe.seen, Probe.readers = [], []
    new = Probe(cache, "new")
    Probe.armed = True
    cache[new] = "v"
    assert not Probe.armed, "no stored key was compared during the write"
    for reader in Probe.readers:
        reader.join()
    # The reader saw the cache as it was before the write, whole; after it,
    # the new key took the place of one entry.
    ((n, listed, new_in),) = Probe.seen
    assert (n, listed, new_in) == (MAXSIZE, MAXSIZE, False)
    assert len(cache) == len(list(cache)) == MAXSIZE
    check_consistent(cache)
