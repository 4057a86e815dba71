"""Threads on one cache for a fixed time, through the public API only.

test_package_threads.py writes each fresh key once, at cost 1, and reads the
cleared keys under the cache's lock. Here every thread owns keys that it
rewrites again and again with new payloads at costs from 0 to infinity (so
the cost-aware block ranks, refuses and pushes out by score), an on_evict
callback raises for some payloads, clear() is placed in time rather than
observed under the lock, and memoized functions, plain and async, run on a
small cache that other threads prune.

A payload is one write. It must end in exactly one place: still stored,
reported once to on_evict, taken out by pop, popitem or del, or gone silently
because its key was overwritten or cleared. Of these only overwriting cannot
be observed; the latest payload of each key is never overwritten, so it must
be accounted for exactly, or have been written before a clear() ended.
"""

import asyncio
import math
import random
import sys
import threading
import time

import pytest

from corvane_cache import CorvaneCache, cached

DURATION = 1.25  # seconds per test
THREADS = 4
MAXSIZE = 16
KEYS_PER_THREAD = 24
COSTS = [0.0, 1e-6, 0.5, 1.0, 3.0, 1000.0, math.inf]


@pytest.fixture
def busy_switching():
    """Switch threads every few microseconds instead of every 5 ms."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(before)


class Boom(Exception):
    pass


class Payload:
    """One write: which key, by which thread, which of its writes."""

    __slots__ = ("key", "seq", "started")

    def __init__(self, key, seq):
        self.key = key
        self.seq = seq
        self.started = time.monotonic_ns()

    def raises_on_evict(self):
        return self.seq % 13 == 0

    def __repr__(self):
        return f"Payload({self.key!r}, {self.seq})"


class Worker:
    def __init__(self, idx, cache, deadline):
        self.idx = idx
        self.cache = cache
        self.deadline = deadline
        self.rng = random.Random(idx)
        self.keys = [("own", idx, n) for n in range(KEYS_PER_THREAD)]
        self.written = {k: [] for k in self.keys}  # key -> its payloads, in order
        self.taken = []  # payloads returned by pop or popitem, or removed by del
        self.clears = []  # (started, ended) of this thread's clear() calls
        self.lookups = 0
        self.callback_errors = 0  # on_evict errors that reached this thread's writes
        self.errors = []

    def check(self, condition, what):
        if not condition:
            self.errors.append(what)

    def write(self, how):
        key = self.rng.choice(self.keys)
        payload = Payload(key, len(self.written[key]))
        cost = self.rng.choice(COSTS)
        self.written[key].append(payload)
        try:
            if how == 0:
                self.cache.set(key, payload, cost)
            elif how == 1:
                self.cache[key] = payload
            elif how == 2:
                self.cache.update({key: payload})
            else:
                # Stores only if absent; a stored payload stays the latest.
                self.lookups += 1
                got = self.cache.setdefault(key, payload)
                if got is not payload:
                    self.written[key].pop()
                    self.check(got is self.written[key][-1], f"setdefault of {key} gave {got}")
        except Boom:
            self.callback_errors += 1

    def read(self):
        c = self.cache
        mine = self.rng.random() < 0.5
        key = (
            self.rng.choice(self.keys)
            if mine
            else ("own", self.rng.randrange(THREADS), self.rng.randrange(KEYS_PER_THREAD))
        )
        self.lookups += 1
        got = c.get(key)
        if got is None:
            return
        self.check(got.key == key, f"{key} holds {got}")
        if mine:
            # Only this thread writes its keys: a hit is the latest payload.
            self.check(got is self.written[key][-1], f"{key} read stale {got}")

    def remove(self, how):
        c = self.cache
        key = self.rng.choice(self.keys)
        if how == 0:
            got = c.pop(key, None)
            if got is not None:
                self.check(got is self.written[key][-1], f"pop of {key} gave {got}")
                self.taken.append(got)
        elif how == 1:
            try:
                del c[key]
            except KeyError:
                return
            # Nobody else writes the key: what was deleted is its latest.
            self.taken.append(self.written[key][-1])
        else:
            try:
                key, got = c.popitem()
            except KeyError:
                return
            self.check(got.key == key, f"popitem gave {key}, {got}")
            self.taken.append(got)

    def observe(self):
        c = self.cache
        self.check(len(c) <= MAXSIZE, f"len {len(c)}")
        items = list(c.items())
        self.check(len(items) <= MAXSIZE, f"{len(items)} items")
        self.check(all(v.key == k for k, v in items), "an item under the wrong key")
        stats = c.stats()
        self.check(stats.currsize <= MAXSIZE, f"currsize {stats.currsize}")

    def run(self):
        try:
            while time.monotonic() < self.deadline:
                roll = self.rng.random()
                if roll < 0.45:
                    self.write(self.rng.randrange(4))
                elif roll < 0.75:
                    self.read()
                elif roll < 0.80:
                    self.remove(self.rng.randrange(3))
                elif roll < 0.999:
                    self.observe()
                else:
                    started = time.monotonic_ns()
                    self.cache.clear()
                    self.clears.append((started, time.monotonic_ns()))
        except BaseException as error:  # reported by the main thread
            self.errors.append(repr(error))


def run_threads(targets, watch):
    """Runs the targets together with a watcher calling watch() until they end."""
    done = threading.Event()

    def watcher():
        while not done.is_set():
            watch()

    threads = [threading.Thread(target=t) for t in targets]
    w = threading.Thread(target=watcher)
    w.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    w.join()


def test_payloads_are_never_lost_or_duplicated(busy_switching):
    evicted = []
    evicted_lock = threading.Lock()

    def on_evict(key, payload):
        with evicted_lock:
            evicted.append(payload)
        if payload.raises_on_evict():
            raise Boom(payload)

    cache = CorvaneCache(MAXSIZE, on_evict=on_evict)
    deadline = time.monotonic() + DURATION
    workers = [Worker(i, cache, deadline) for i in range(THREADS)]
    oversized = []

    def watch():
        n = len(cache)
        if n > MAXSIZE:
            oversized.append(n)

    run_threads([w.run for w in workers], watch)

    assert [e for w in workers for e in w.errors] == []
    assert oversized == []
    stored = dict(cache.items())
    assert len(stored) == len(cache) <= MAXSIZE

    # Where each payload went; a payload in two places is a duplicate.
    places = {}
    for what, payloads in [
        ("stored", stored.values()),
        ("evicted", evicted),
        ("taken", [p for w in workers for p in w.taken]),
    ]:
        for p in payloads:
            places.setdefault(id(p), []).append(what)
    assert {i: where for i, where in places.items() if len(where) > 1} == {}

    written = {k: ps for w in workers for k, ps in w.written.items()}
    all_payloads = {id(p) for ps in written.values() for p in ps}
    assert set(places) <= all_payloads, "a payload nobody wrote"
    clears = [c for w in workers for c in w.clears]
    for key, payloads in written.items():
        if key in stored:
            # What is stored is the latest write of its key.
            assert stored[key] is payloads[-1]
        if payloads and id(payloads[-1]) not in places:
            latest = payloads[-1]
            assert any(ended >= latest.started for _, ended in clears), f"{latest} lost"

    s = cache.stats()
    assert s.evictions + s.rejections == len(evicted) > 0
    assert s.hits + s.misses == sum(w.lookups for w in workers)
    raised = sum(p.raises_on_evict() for p in evicted)
    assert sum(w.callback_errors for w in workers) == raised > 0


class Result:
    __slots__ = ("arg", "run")

    def __init__(self, arg, run):
        self.arg = arg
        self.run = run


def test_memoized_functions_under_eviction_and_pruning(busy_switching):
    runs = []
    runs_lock = threading.Lock()

    def compute(x):
        if x % 9 == 0:
            raise Boom(x)
        with runs_lock:
            runs.append(x)
            return Result(x, len(runs))

    @cached(maxsize=MAXSIZE, cost=lambda r: float(r.arg % 4))
    def f(x):
        return compute(x)

    @cached(maxsize=MAXSIZE)
    async def g(x):
        await asyncio.sleep(0)
        return compute(x)

    deadline = time.monotonic() + DURATION
    calls = {f: 0, g: 0}
    errors = []
    calls_lock = threading.Lock()

    def check_result(x, got):
        if got.arg != x:
            errors.append(f"call with {x} returned the result of {got.arg}")

    def caller(seed):
        rng = random.Random(seed)
        n = 0
        try:
            while time.monotonic() < deadline:
                x = rng.randrange(48)
                n += 1
                try:
                    check_result(x, f(x))
                except Boom:
                    if x % 9:
                        errors.append(f"{x} raised")
                else:
                    if x % 9 == 0:
                        errors.append(f"{x} did not raise")
        except BaseException as error:
            errors.append(repr(error))
        with calls_lock:
            calls[f] += n

    def async_caller(seed):
        rng = random.Random(seed)

        async def batch(xs):
            got = await asyncio.gather(*(g(x) for x in xs), return_exceptions=True)
            for x, r in zip(xs, got):
                if isinstance(r, Boom) != (x % 9 == 0):
                    errors.append(f"g({x}) gave {r!r}")
                elif not isinstance(r, BaseException):
                    check_result(x, r)

        n = 0
        try:
            while time.monotonic() < deadline:
                xs = [rng.randrange(48) for _ in range(20)]
                n += len(xs)
                asyncio.run(batch(xs))
        except BaseException as error:
            errors.append(repr(error))
        with calls_lock:
            calls[g] += n

    def pruner(seed):
        rng = random.Random(seed)
        try:
            while time.monotonic() < deadline:
                target = rng.choice([f, g])
                roll = rng.random()
                # An int argument alone is its own key.
                if roll < 0.6:
                    target.cache.pop(rng.randrange(48), None)
                elif roll < 0.99:
                    for x, r in list(target.cache.items()):
                        check_result(x, r)
                else:
                    target.cache.clear()  # unlike cache_clear(), keeps the counts
                time.sleep(0.0005)
        except BaseException as error:
            errors.append(repr(error))

    oversized = []

    def watch():
        for target in (f, g):
            if len(target.cache) > MAXSIZE:
                oversized.append(len(target.cache))

    run_threads([lambda: caller(1), lambda: caller(2), lambda: async_caller(3), lambda: pruner(4)], watch)

    assert errors == []
    assert oversized == []
    for target in (f, g):
        info = target.cache.stats()
        # One lookup per call, whether it computed, waited or hit.
        assert info.hits + info.misses == calls[target] > 0
        assert info.evictions > 0
        assert info.currsize <= MAXSIZE
        stored = list(target.cache.items())
        # Exceptions are never stored, and each result is stored once.
        assert all(x % 9 for x, _ in stored)
        assert len({id(r) for _, r in stored}) == len(stored)
        assert len({r.run for _, r in stored}) == len(stored)
    # Misses compute at most once each; waiters share the computation.
    assert len(runs) <= f.cache_info().misses + g.cache_info().misses
