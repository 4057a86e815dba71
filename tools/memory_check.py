"""Memory stays flat under long mixed workloads and comes back when caches go.

Steady state: a million mixed operations each on CorvaneCacheImpl, on the
CorvaneCache mapping and through the ``cached`` decorator. After a warm-up
that fills every cache, pushes entries out and lets the split adapt, memory is
sampled, the measured operations run, and memory is sampled again. A sample
is taken after a full collection and malloc_trim(), so that it counts live
memory only: tracemalloc's current size (Python objects) and the resident set
(which also holds the engine's C++ heap, invisible to tracemalloc).

The bounds (1 MiB traced, 4 MiB resident, for the whole run) are far below
any real leak: between an eighth and a quarter of the operations push an entry
out, so even one float (24 bytes) kept per eviction adds 3 MB or more, and one
object kept per operation 20 MB or more.

Churn: 2000 caches of 256 entries are created, filled past capacity and
dropped, for the mapping, the engine and the decorator; a warm-up round, then
two judged rounds. Weak references show every cache is collected (the
mappings sit in reference cycles through their on_evict callbacks, so only the
collector frees them); of the Python memory blocks a round allocated at most
1% may remain, and of the resident memory at most 20% (pymalloc keeps arenas
that a few survivors pin). A leaked engine is most of a filled cache.
tests/python/test_memory_check.py shows both checks catching leaks.

Exit status 1 when a bound is broken. ``python tools/memory_check.py
--scale 0.1`` runs a tenth of every workload.
"""

from __future__ import annotations

import argparse
import asyncio
import copy
import ctypes
import gc
import math
import os
import random
import sys
import time
import tracemalloc
import weakref
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from _corvane_cache_impl import CorvaneCacheImpl
from corvane_cache import CorvaneCache, cached

MIB = 1024 * 1024
# Steady-state bounds, for the whole measured run.
TRACED_BOUND = 1 * MIB
RSS_BOUND = 4 * MIB
# Churn: what a round may leave behind, as a share of what it allocated. Python
# objects are counted exactly; RSS also keeps pymalloc arenas that a few
# survivors (interned strings, code caches) hold, so its share is looser. The
# engine is three quarters of a filled mapping's memory.
CHURN_BLOCKS_SHARE = 0.01
CHURN_BLOCKS_SLACK = 100  # the interpreter's own caches, whatever the count
CHURN_RSS_SHARE = 0.20

MAXSIZE = 256
KEY_SPACE = 4 * MAXSIZE  # three lookups in four miss once the cache is full

_PAGE = os.sysconf("SC_PAGE_SIZE")
try:
    _malloc_trim: Callable[[int], int] | None = ctypes.CDLL(None).malloc_trim
except AttributeError:  # not glibc
    _malloc_trim = None


def rss_bytes() -> int:
    with open("/proc/self/statm", encoding="ascii") as statm:
        return int(statm.read().split()[1]) * _PAGE


@dataclass(frozen=True)
class Sample:
    traced: int
    rss: int


def sample() -> Sample:
    """Live memory: after a full collection, with free heap pages returned."""
    gc.collect()
    if _malloc_trim is not None:
        _malloc_trim(0)
    return Sample(tracemalloc.get_traced_memory()[0], rss_bytes())


@dataclass(frozen=True)
class Steady:
    name: str
    ops: int
    seconds: float
    traced_growth: int
    rss_growth: int
    traced_bound: int
    rss_bound: int

    @property
    def ok(self) -> bool:
        return self.traced_growth <= self.traced_bound and self.rss_growth <= self.rss_bound

    def report(self) -> str:
        verdict = "ok" if self.ok else "LEAK"
        return (
            f"{self.name:<10} {self.ops:>9,} ops in {self.seconds:5.1f} s: "
            f"traced {self.traced_growth / 1024:+9.1f} KiB (bound {self.traced_bound / 1024:.0f}), "
            f"rss {self.rss_growth / 1024:+9.1f} KiB (bound {self.rss_bound / 1024:.0f})  {verdict}"
        )


def measure_steady(
    name: str,
    run: Callable[[int, int], object],
    ops: int,
    warmup: int,
    traced_bound: int = TRACED_BOUND,
    rss_bound: int = RSS_BOUND,
) -> Steady:
    """Runs operations [0, warmup) then [warmup, warmup + ops) and returns how
    much live memory the second phase added. run(start, stop) performs the
    operations numbered start to stop - 1. Needs tracemalloc started."""
    run(0, warmup)
    before = sample()
    started = time.perf_counter()
    run(warmup, warmup + ops)
    seconds = time.perf_counter() - started
    after = sample()
    return Steady(
        name, ops, seconds, after.traced - before.traced, after.rss - before.rss, traced_bound, rss_bound
    )


@dataclass(frozen=True)
class Round:
    allocated: int  # RSS growth while the round's caches were alive
    left: int  # RSS above the round's start once they were dropped
    blocks_allocated: int  # Python memory blocks (sys.getallocatedblocks)
    blocks_left: int
    survivors: int  # caches still reachable through their weak references

    @property
    def ok(self) -> bool:
        return (
            self.survivors == 0
            and self.left <= CHURN_RSS_SHARE * self.allocated
            and self.blocks_left <= CHURN_BLOCKS_SHARE * self.blocks_allocated + CHURN_BLOCKS_SLACK
        )


@dataclass(frozen=True)
class Churn:
    name: str
    per_round: int
    rounds: list[Round]  # the first one warms up the allocator and is not judged

    @property
    def ok(self) -> bool:
        return all(r.ok for r in self.rounds[1:])

    def report(self) -> str:
        verdict = "ok" if self.ok else "LEAK"
        lines = [f"{self.name:<10} {self.per_round} caches per round, dropped and collected:"]
        for n, r in enumerate(self.rounds):
            label = "warm-up" if n == 0 else f"round {n}"
            lines.append(
                f"  {label:<8} +{r.allocated / MIB:6.1f} MiB alive ({r.allocated / self.per_round / 1024:.0f} KiB "
                f"each), {r.left / 1024:+7.0f} KiB left; {r.blocks_allocated:+,} Python blocks alive, "
                f"{r.blocks_left:+,} left; {r.survivors} caches alive"
            )
        lines[-1] += f"  {verdict}"
        return "\n".join(lines)


def _churn_sample() -> tuple[int, int]:
    gc.collect()
    if _malloc_trim is not None:
        _malloc_trim(0)
    return rss_bytes(), sys.getallocatedblocks()


def measure_churn(name: str, make: Callable[[int], Any], count: int, rounds: int = 3) -> Churn:
    """Makes `count` objects with make(i) (each a filled cache or something
    holding one), drops them, and measures what stays, round after round.

    Without tracemalloc, which would triple the time of the fills: Python
    objects are counted by sys.getallocatedblocks(), the rest by RSS."""
    done = []
    for _ in range(rounds):
        rss0, blocks0 = _churn_sample()
        alive = [make(i) for i in range(count)]
        rss1, blocks1 = _churn_sample()
        # The weak references live only between the samples, or their own
        # blocks would count as left behind.
        refs = [weakref.ref(obj) for obj in alive]
        del alive
        gc.collect()
        survivors = sum(ref() is not None for ref in refs)
        del refs
        rss2, blocks2 = _churn_sample()
        done.append(Round(rss1 - rss0, rss2 - rss0, blocks1 - blocks0, blocks2 - blocks0, survivors))
    return Churn(name, count, done)


# --- workloads ----------------------------------------------------------------

# Costs the engine must take without growing: ordinary, zero, extreme, NaN.
ENGINE_COSTS = [1.0, 2.5, 0.0, 1e-300, 1e300, math.inf, -1.0, math.nan, 1048576.0]


def module_workload(seed: int = 1) -> Callable[[int, int], None]:
    cache = CorvaneCacheImpl(MAXSIZE)
    rng = random.Random(seed)
    costs = ENGINE_COSTS

    def run(start: int, stop: int) -> None:
        c, rnd, randrange = cache, rng.random, rng.randrange
        for i in range(start, stop):
            key = randrange(KEY_SPACE)
            roll = rnd()
            if roll < 0.25:
                c[key] = (costs[i % len(costs)], i)
                while True:  # the queue of pushed-out entries is drained
                    try:
                        c.popitem()
                    except KeyError:
                        break
            elif roll < 0.40:
                c.set_and_drain(key, (costs[i % len(costs)], i & 0xFFFF))
            elif roll < 0.60:
                try:
                    c[key]
                except KeyError:
                    pass
            elif roll < 0.75:
                c.get(key, (0.0, 0))
            elif roll < 0.85:
                key in c  # noqa: B015
            elif roll < 0.93:
                try:
                    del c[key]
                except KeyError:
                    pass
            elif roll < 0.995:
                len(c), c.currsize, c.adaptations, repr(c)
            elif roll < 0.999:
                c.keys(), c.values()
            else:
                c.clear()

    return run


class _Value:
    """A payload with a reference, so a leaked value shows in tracemalloc."""

    __slots__ = ("key", "data")

    def __init__(self, key: object, n: int) -> None:
        self.key = key
        self.data = [n]


def _package_key(rng: random.Random) -> object:
    n = rng.randrange(KEY_SPACE)
    kind = n % 3
    if kind == 0:
        return n
    if kind == 1:
        return f"k{n}"
    return ("k", n)


def package_workload(seed: int = 2) -> Callable[[int, int], None]:
    evicted = [0]

    def on_evict(key: object, value: object, reason: str) -> None:
        evicted[0] += 1

    # Time is the operation's number: a third of the sets expire within a
    # few hundred operations, so expired entries leave by writes and expire().
    clock = [0.0]
    cache: CorvaneCache[object, _Value] = CorvaneCache(MAXSIZE, on_evict=on_evict, timer=lambda: clock[0])
    rng = random.Random(seed)

    def run(start: int, stop: int) -> None:
        c, rnd = cache, rng.random
        for i in range(start, stop):
            clock[0] = i
            key = _package_key(rng)
            roll = rnd()
            if roll < 0.25:
                c.set(key, _Value(key, i), (i % 97) / 8, ttl=1 + i % 500 if i % 3 == 0 else None)
            elif roll < 0.35:
                c[key] = _Value(key, i)
            elif roll < 0.55:
                c.get(key)
            elif roll < 0.65:
                try:
                    c[key]
                except KeyError:
                    pass
            elif roll < 0.72:
                key in c  # noqa: B015
            elif roll < 0.78:
                c.pop(key, None)
            elif roll < 0.81:
                try:
                    del c[key]
                except KeyError:
                    pass
            elif roll < 0.84:
                c.setdefault(key, _Value(key, i))
            elif roll < 0.86:
                c.update({key: _Value(key, i)})
            elif roll < 0.88:
                if c:
                    c.popitem()
            elif roll < 0.90:
                try:
                    c.set(key, None, -1.0)
                except ValueError:
                    pass
            elif roll < 0.92:
                try:
                    c[[key]] = None  # type: ignore[index]
                except TypeError:
                    pass
            elif roll < 0.99:
                c.stats(), c.cache_info(), c.allocation, len(c)
            elif roll < 0.995:
                c.expire()
            elif roll < 0.999:
                list(c.items()), list(c.values())
            elif roll < 0.9997:
                copy.copy(c)
            else:
                c.clear()
                c.reset_stats()

    return run


class _Boom(Exception):
    pass


def decorator_workload(seed: int = 3) -> Callable[[int, int], None]:
    rng = random.Random(seed)

    @cached(maxsize=MAXSIZE)
    def timed(n: int, *, scale: int = 1) -> list[int]:
        if n % 53 == 0:
            raise _Boom(n)
        return [n * scale]

    @cached(maxsize=MAXSIZE, cost=len, typed=True)
    def sized(text: str) -> str:
        return text * 3

    @cached(maxsize=MAXSIZE)
    async def fetched(n: int) -> tuple[int, ...]:
        await asyncio.sleep(0)
        return (n,) * 4

    async def gather(keys: list[int]) -> None:
        await asyncio.gather(*(fetched(k) for k in keys))

    def run(start: int, stop: int) -> None:
        randrange, rnd = rng.randrange, rng.random
        i = start
        while i < stop:
            roll = rnd()
            if roll < 0.0005:
                # A burst of coroutine calls in one event loop; repeated keys
                # share one computation.
                batch = min(200, stop - i)
                asyncio.run(gather([randrange(KEY_SPACE) for _ in range(batch)]))
                i += batch
                continue
            n = randrange(KEY_SPACE)
            if roll < 0.55:
                try:
                    timed(n)
                except _Boom:
                    pass
            elif roll < 0.75:
                try:
                    timed(n, scale=2)
                except _Boom:
                    pass
            elif roll < 0.9999:
                sized(str(n))
            else:
                timed.cache_clear()
            i += 1

    return run


def _filled_mapping(i: int) -> CorvaneCache[int, _Value]:
    # on_evict is a bound method of an object that holds the cache: a cycle.
    class Owner:
        def __init__(self) -> None:
            self.cache: CorvaneCache[int, _Value] = CorvaneCache(MAXSIZE, on_evict=self.evicted)
            self.count = 0

        def evicted(self, key: int, value: _Value) -> None:
            self.count += 1

    owner = Owner()
    for k in range(MAXSIZE + MAXSIZE // 4):
        owner.cache.set(k, _Value(k, i), float(k % 7))
    return owner.cache


def _filled_engine(i: int) -> CorvaneCacheImpl:
    c = CorvaneCacheImpl(MAXSIZE)
    for k in range(MAXSIZE + MAXSIZE // 4):
        c.set_and_drain(k, (float(k % 7), i))
    return c


def _filled_function(i: int) -> Callable[[int], list[int]]:
    @cached(maxsize=MAXSIZE)
    def f(n: int) -> list[int]:
        return [n, i]

    for k in range(MAXSIZE + MAXSIZE // 4):
        f(k)
    return f


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--scale", type=float, default=1.0, help="fraction of the full workload to run (default 1)"
    )
    args = parser.parse_args(argv)
    ops = int(1_000_000 * args.scale)
    warmup = int(100_000 * args.scale)
    caches = max(1, int(2000 * args.scale))

    started = time.perf_counter()
    tracemalloc.start()
    print(
        f"memory check: {ops:,} measured operations after {warmup:,} of warm-up; "
        f"maxsize {MAXSIZE}, {KEY_SPACE} keys",
        flush=True,
    )
    results: list[Steady | Churn] = []
    for name, workload in [
        ("module", module_workload()),
        ("package", package_workload()),
        ("decorator", decorator_workload()),
    ]:
        results.append(measure_steady(name, workload, ops, warmup))
        print(results[-1].report(), flush=True)
    tracemalloc.stop()
    for name, make in [
        ("mapping", _filled_mapping),
        ("engine", _filled_engine),
        ("functions", _filled_function),
    ]:
        results.append(measure_churn(name, make, caches))
        print(results[-1].report(), flush=True)

    failed = [r.name for r in results if not r.ok]
    print(
        f"memory check: {time.perf_counter() - started:.0f} s, "
        + (f"FAILED: {', '.join(failed)}" if failed else "memory stays flat")
    )
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
