"""Shows the cache adapting to a workload that changes character.

Each phase replays a stream of requests through a CorvaneCacheImpl and, beside
it, a plain LRU of the same size. A request that misses "recomputes" the value
at its cost and stores it; the phase prints the hit ratio and the total cost
of the misses for both caches, and the Corvane cache's split of its 16 quanta
between the FIFO, approximate-LRU and cost-aware LFU blocks as it adapts.
"""

from __future__ import annotations

import random
import sys
import time
from collections import OrderedDict
from collections.abc import Callable, Iterator

import _corvane_cache_impl

CACHE_SIZE = 512
KEY_SPACE = 40_000
PHASE_LENGTH = 120_000


def key_cost(key: int) -> float:
    """A fixed heavy-tailed cost per key: most keys are cheap, a few are dear."""
    rng = random.Random(key * 7919 + 13)
    return round(min(1000.0, rng.paretovariate(1.2)), 2)


class PlainLRU:
    def __init__(self, maxsize: int) -> None:
        self.maxsize = maxsize
        self.data: OrderedDict[int, float] = OrderedDict()

    def access(self, key: int, cost: float) -> bool:
        if key in self.data:
            self.data.move_to_end(key)
            return True
        self.data[key] = cost
        if len(self.data) > self.maxsize:
            self.data.popitem(last=False)
        return False


def corvane_access(cache: _corvane_cache_impl.CorvaneCacheImpl, key: int, cost: float) -> bool:
    if key in cache:
        cache[key]
        return True
    cache[key] = (cost, 1)
    try:
        while True:
            cache.popitem()  # the evicted payload would be dropped here
    except KeyError:
        pass
    return False


def zipf_stream(rng: random.Random, skew: float, n: int) -> Iterator[int]:
    weights = [1.0 / (rank**skew) for rank in range(1, KEY_SPACE + 1)]
    # A fixed shuffle so popular keys are not simply the small numbers.
    keys = list(range(KEY_SPACE))
    random.Random(5).shuffle(keys)
    yield from rng.choices(keys, weights=weights, k=n)


def loop_stream(rng: random.Random, n: int) -> Iterator[int]:
    """A loop a little larger than the cache, mixed with a little Zipf noise."""
    loop = list(range(KEY_SPACE, KEY_SPACE + CACHE_SIZE * 5 // 4))
    noise = zipf_stream(rng, 1.0, n)
    for i in range(n):
        yield next(noise) if i % 10 == 0 else loop[i % len(loop)]


def scan_polluted_stream(rng: random.Random, n: int) -> Iterator[int]:
    """A Zipf core interrupted by long scans of never-repeated keys."""
    core = zipf_stream(rng, 1.1, n)
    scan_key = 10 * KEY_SPACE
    for i in range(n):
        if (i // 4000) % 3 == 2:
            scan_key += 1
            yield scan_key
        else:
            yield next(core)


PHASES: list[tuple[str, Callable[[random.Random, int], Iterator[int]]]] = [
    ("Zipf 1.0, heavy-tailed costs", lambda rng, n: zipf_stream(rng, 1.0, n)),
    ("loop slightly larger than the cache", loop_stream),
    ("Zipf core polluted by scans", scan_polluted_stream),
    ("Zipf 1.0 again", lambda rng, n: zipf_stream(rng, 1.0, n)),
]


def main() -> int:
    rng = random.Random(42)
    corvane = _corvane_cache_impl.CorvaneCacheImpl(CACHE_SIZE)
    lru = PlainLRU(corvane.maxsize)
    print(f"Cache size {corvane.maxsize} entries; {PHASE_LENGTH:,} requests per phase.")
    print(f"Start: {repr(corvane).strip()}\n")
    header = f"{'phase':<38} {'cache':<8} {'hit ratio':>9} {'miss cost':>12}  split (quanta)"
    print(header)
    print("-" * len(header))
    started = time.perf_counter()
    for name, make_stream in PHASES:
        stats = {"corvane": [0, 0.0], "lru": [0, 0.0]}
        for key in make_stream(rng, PHASE_LENGTH):
            cost = key_cost(key)
            if corvane_access(corvane, key, cost):
                stats["corvane"][0] += 1
            else:
                stats["corvane"][1] += cost
            if lru.access(key, cost):
                stats["lru"][0] += 1
            else:
                stats["lru"][1] += cost
        for label, (hits, miss_cost) in stats.items():
            split = repr(corvane).strip() if label == "corvane" else ""
            shown = name if label == "corvane" else ""
            print(f"{shown:<38} {label:<8} {hits / PHASE_LENGTH:>9.3f} {miss_cost:>12,.0f}  {split}")
    print(f"\nDone in {time.perf_counter() - started:.1f} s.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
