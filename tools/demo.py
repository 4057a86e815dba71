"""Shows the cache adapting to a workload that changes character.

Each phase replays a stream of requests through a CorvaneCache and, beside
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

from corvane_cache import CorvaneCache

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


_MISSING = object()


def corvane_access(cache: CorvaneCache[int, str], key: int, cost: float) -> bool:
    if cache.get(key, _MISSING) is not _MISSING:
        return True
    cache.set(key, f"value of {key}", cost)
    return False


def format_split(cache: CorvaneCache[int, str]) -> str:
    fifo, lru, lfu = cache.allocation
    return f"FIFO {fifo:2}, ALRU {lru:2}, CA-LFU {lfu:2}"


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
    corvane: CorvaneCache[int, str] = CorvaneCache(CACHE_SIZE)
    lru = PlainLRU(corvane.maxsize)
    print(f"Cache size {corvane.maxsize} entries; {PHASE_LENGTH:,} requests per phase.")
    print(f"Start: {format_split(corvane)}\n")
    header = f"{'phase':<38} {'cache':<8} {'hit ratio':>9} {'miss cost':>12}  split (quanta)"
    print(header)
    print("-" * len(header))
    started = time.perf_counter()
    for name, make_stream in PHASES:
        tally = {"corvane": [0, 0.0], "lru": [0, 0.0]}
        for key in make_stream(rng, PHASE_LENGTH):
            cost = key_cost(key)
            if corvane_access(corvane, key, cost):
                tally["corvane"][0] += 1
            else:
                tally["corvane"][1] += cost
            if lru.access(key, cost):
                tally["lru"][0] += 1
            else:
                tally["lru"][1] += cost
        for label, (hits, miss_cost) in tally.items():
            split = format_split(corvane) if label == "corvane" else ""
            shown = name if label == "corvane" else ""
            print(f"{shown:<38} {label:<8} {hits / PHASE_LENGTH:>9.3f} {miss_cost:>12,.0f}  {split}")
    stats = corvane.stats()
    print(
        f"\nCorvane: {stats.adaptations} adaptations, {stats.evictions:,} evictions, "
        f"{stats.rejections:,} refused admissions. Done in {time.perf_counter() - started:.1f} s."
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
