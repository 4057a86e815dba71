"""Speed and hit quality of corvane_cache against the Python caches people use.

Speed: ns per operation for a get that hits, a get that misses, a write of a
new key into a full cache (so every write evicts or is refused) and a Zipf
cache-aside loop (get; on a miss compute k + 1 and store it), each at two
sizes. Quality: hit ratio and total miss cost of every subject on one fixed
Zipf stream per size whose keys carry heavy-tailed costs; the cost-aware
subjects are told the cost, the others ignore it.

How it times: ``timeit.Timer`` runs ``for k in keys: <operation>`` over a
precomputed key list (setup, untimed, builds the list and binds the bound
methods to locals; garbage collection is off while timing, timeit's default).
An empty ``for k in keys: pass`` over a list of the same length is timed in
the same rounds and its median is subtracted. Each subject gets one untimed
warm-up batch, then every round times one batch of every subject in rotating
order, so a burst of load on the machine lands on all subjects alike rather
than on whichever ran its repetitions at that moment. The report gives the
median per operation and the spread as half the interquartile range relative
to that median. pyperf is not used: it times each benchmark in its own worker
processes, back to back, which rules out interleaving subjects within a round,
and its default of 20 processes per benchmark would not fit a few minutes.

Every subject is driven through its public API only, as its documentation
shows. Keys are ints below 2**30 (the raw extension takes only integer keys),
values small ints.

    python bench/python_ops.py                      # full run, table on stdout
    python bench/python_ops.py --install-extra --report docs/benchmarks.md
    python bench/python_ops.py --smoke              # seconds; stdlib and corvane_cache only
"""

from __future__ import annotations

import argparse
import datetime
import functools
import gc
import importlib
import importlib.metadata
import itertools
import json
import os
import platform
import random
import re
import statistics
import subprocess
import sys
import textwrap
import time
import timeit
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import tomllib

ROOT = Path(__file__).resolve().parents[1]

OPS = ("hit", "miss", "set", "zipf")
ZIPF_EXPONENT = 0.99
KEY_SPACE_FACTOR = 10  # the Zipf streams draw from 10 x maxsize keys
# Keys never stored (misses) and fresh keys for writes live far above the
# Zipf key space, still below 2**30 so that every key hashes alike.
MISS_KEY_BASE = 100_000_000
NEW_KEY_BASE = 200_000_000
# Per-key miss costs: a Pareto law of shape 1.2 (heavy tail: the top 1% of
# keys carry about a third of the total cost), truncated at 1000 so that no
# single key dominates a whole run.
PARETO_SHAPE = 1.2
COST_CAP = 1000.0
REFERENCE = "cachetools.LRUCache"
REFERENCE_DECORATOR = "cachetools.cached(LRUCache)"
SEED = 20240607


@dataclass(frozen=True)
class Config:
    sizes: tuple[int, ...] = (256, 65_536, 1_048_576)
    rounds: int = 11  # timed batches per subject and operation
    batch: int = 15_000  # operations per timed batch
    # Quality stream length per maxsize: the large cache fills after about
    # 210,000 accesses, so most of the stream runs on a full cache.
    # cachey's scores overflow to inf after about a million accesses with its
    # default half-life (every score grows by 1 + ln 2 / 1000 per access), so
    # the stream stays below that. 0: no quality run at that size (a stream
    # long enough to fill 2^20 entries would take most of the run).
    quality_length: dict[int, int] = field(
        default_factory=lambda: {256: 400_000, 65_536: 800_000, 1_048_576: 0}
    )
    default_quality_length: int = 400_000
    # Sizes whose memory is measured (empty and full, each subject in a
    # process of its own), and the largest size, at which only an empty
    # CorvaneCache is built.
    memory: bool = True
    largest_size: int = 1 << 24

    def quality_length_for(self, maxsize: int) -> int:
        return self.quality_length.get(maxsize, self.default_quality_length)


SMOKE = Config(
    sizes=(32, 64), rounds=3, batch=300, quality_length={}, default_quality_length=2_000, memory=False
)


# -- workload ------------------------------------------------------------------


def key_cost(key: int) -> float:
    """The miss cost of a key: a fixed function of the key, heavy-tailed.

    A 64-bit mix of the key (splitmix64's finalizer) gives a uniform u in
    [0, 1); the cost is (1 - u) ** (-1 / shape), at least 1, capped.
    """
    mask = (1 << 64) - 1
    x = (key + 0x9E3779B97F4A7C15) & mask
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & mask
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & mask
    x ^= x >> 31
    u = (x >> 11) / float(1 << 53)
    return min(COST_CAP, (1.0 - u) ** (-1.0 / PARETO_SHAPE))


def zipf_stream(n_keys: int, length: int, seed: int, exponent: float = ZIPF_EXPONENT) -> list[int]:
    """length draws from keys 0..n_keys-1, rank r drawn with weight 1 / r**exponent.

    Ranks map to keys through a seeded permutation, so popularity is unrelated
    to the key's value (and so to its cost).
    """
    rng = random.Random(seed)
    cum = list(itertools.accumulate(1.0 / r**exponent for r in range(1, n_keys + 1)))
    ranks = rng.choices(range(n_keys), cum_weights=cum, k=length)
    keys = list(range(n_keys))
    rng.shuffle(keys)
    return [keys[r] for r in ranks]


# -- subjects ------------------------------------------------------------------

Access = Callable[[int, float], bool]


@dataclass(frozen=True)
class Subject:
    """One cache driven through its public API.

    ``setup`` runs (untimed) before each timed loop with the cache bound to
    ``c``; ``ops`` maps an operation to the loop body over key ``k`` (a
    missing operation does not apply). A mapping subject gives ``accessor``,
    one cache-aside access that returns True on a hit; a decorator subject
    wraps ``compute`` instead and counts misses by the calls that reach it.
    """

    name: str
    kind: str  # "mapping" or "decorator"
    module: str  # imported to tell whether the subject is available
    dist: str | None  # distribution for the version line; None for the stdlib
    make: Callable[[int, Callable[[int], Any], Callable[[Any], float] | None], Any]
    setup: str
    ops: dict[str, str]
    present: Callable[[Any, int], bool]
    accessor: Callable[[Any], Access] | None = None
    bounded: bool = True
    cost_aware: bool = False
    exact_lru: bool = False
    in_mapping_table: bool = False  # a decorator also shown among the mappings
    note: str = ""
    max_size: int | None = None  # not run above this maxsize

    def runs_at(self, maxsize: int) -> bool:
        return self.max_size is None or maxsize <= self.max_size


def _plus_one(k: int) -> int:
    return k + 1


def _aside_get_setitem(c: Any) -> Access:
    get = c.get

    def access(k: int, cost: float) -> bool:
        if get(k) is None:
            c[k] = k + 1
            return False
        return True

    return access


def _aside_getitem(c: Any) -> Access:
    def access(k: int, cost: float) -> bool:
        try:
            c[k]
            return True
        except KeyError:
            c[k] = k + 1
            return False

    return access


def _aside_corvane_set(c: Any) -> Access:
    get, put = c.get, c.set

    def access(k: int, cost: float) -> bool:
        if get(k) is None:
            put(k, k + 1, cost)
            return False
        return True

    return access


def _aside_impl(c: Any) -> Access:
    # The raw engine stores (cost, value) pairs of a float and an int; values
    # here are k + 1 >= 1, so a value of 0 is get()'s default: a miss.
    get, write = c.get, c.set_and_drain

    def access(k: int, cost: float) -> bool:
        if get(k)[1]:
            return True
        write(k, (cost, k + 1))
        return False

    return access


def _aside_get_set(c: Any) -> Access:
    get, put = c.get, c.set

    def access(k: int, cost: float) -> bool:
        if get(k) is None:
            put(k, k + 1)
            return False
        return True

    return access


def _aside_theine(c: Any) -> Access:
    get, put = c.get, c.set

    def access(k: int, cost: float) -> bool:
        if get(k)[1]:
            return True
        put(k, k + 1)
        return False

    return access


def _aside_cachey(c: Any) -> Access:
    get, put = c.get, c.put

    def access(k: int, cost: float) -> bool:
        if get(k) is None:
            put(k, k + 1, cost)
            return False
        return True

    return access


def _contains(c: Any, k: int) -> bool:
    return k in c


def _present_by_hits(f: Any, k: int) -> bool:
    # A call on a stored argument is a hit and changes nothing but recency.
    before = f.cache_info().hits
    f(k)
    return bool(f.cache_info().hits > before)


_GET_OPS = {
    "hit": "get(k)",
    "miss": "get(k)",
    "set": "c[k] = k",
    "zipf": "if get(k) is None:\n    c[k] = k + 1",
}
_CALL_OPS = {"hit": "f(k)", "set": "f(k)", "zipf": "f(k)"}


def _make_dict(maxsize: int, compute: Any, cost_of: Any) -> Any:
    return {}


def _make_lru_cache(maxsize: int, compute: Any, cost_of: Any) -> Any:
    return functools.lru_cache(maxsize=maxsize)(compute)


def _make_impl(maxsize: int, compute: Any, cost_of: Any) -> Any:
    from _corvane_cache_impl import CorvaneCacheImpl

    return CorvaneCacheImpl(maxsize)


def _make_corvane(maxsize: int, compute: Any, cost_of: Any) -> Any:
    from corvane_cache import CorvaneCache

    return CorvaneCache(maxsize)


def _make_corvane_cached(maxsize: int, compute: Any, cost_of: Any) -> Any:
    from corvane_cache import cached

    # Without cost=, a miss costs the time the call took: the decorator's
    # normal use, timed on the speed rows.
    if cost_of is None:
        return cached(maxsize)(compute)
    return cached(maxsize, cost=cost_of)(compute)


def _make_cachetools_lru(maxsize: int, compute: Any, cost_of: Any) -> Any:
    import cachetools

    return cachetools.LRUCache(maxsize=maxsize)


def _make_cachetools_lfu(maxsize: int, compute: Any, cost_of: Any) -> Any:
    import cachetools

    return cachetools.LFUCache(maxsize=maxsize)


def _make_cachetools_cached(maxsize: int, compute: Any, cost_of: Any) -> Any:
    import cachetools

    return cachetools.cached(cachetools.LRUCache(maxsize=maxsize))(compute)


def _make_cachebox_lru(maxsize: int, compute: Any, cost_of: Any) -> Any:
    import cachebox

    return cachebox.LRUCache(maxsize)


def _make_cachebox_lfu(maxsize: int, compute: Any, cost_of: Any) -> Any:
    import cachebox

    return cachebox.LFUCache(maxsize)


def _make_cachebox_cached(maxsize: int, compute: Any, cost_of: Any) -> Any:
    import cachebox

    return cachebox.cached(cachebox.LRUCache(maxsize))(compute)


def _make_lru_dict(maxsize: int, compute: Any, cost_of: Any) -> Any:
    import lru

    return lru.LRU(maxsize)


def _make_theine(maxsize: int, compute: Any, cost_of: Any) -> Any:
    import theine

    return theine.Cache(maxsize)


def _make_cacheout(maxsize: int, compute: Any, cost_of: Any) -> Any:
    import cacheout

    return cacheout.LRUCache(maxsize=maxsize)


def _make_cachey(maxsize: int, compute: Any, cost_of: Any) -> Any:
    import cachey

    # cachey bounds the bytes it holds; counting every value as one byte
    # bounds the number of entries instead, like every other subject here.
    return cachey.Cache(maxsize, nbytes=lambda value: 1)


def _cachetools_cached_present(f: Any, k: int) -> bool:
    import cachetools.keys

    return cachetools.keys.hashkey(k) in f.cache


def _theine_present(c: Any, k: int) -> bool:
    return bool(c.get(k)[1])


def _impl_present(c: Any, k: int) -> bool:
    return k in c


SUBJECTS: tuple[Subject, ...] = (
    Subject(
        "dict",
        "mapping",
        "builtins",
        None,
        _make_dict,
        "get = c.get",
        _GET_OPS,
        _contains,
        accessor=_aside_get_setitem,
        bounded=False,
        note="no bound and no eviction: the floor for speed, the ceiling for hits",
    ),
    Subject(
        "functools.lru_cache",
        "decorator",
        "functools",
        None,
        _make_lru_cache,
        "f = c",
        _CALL_OPS,
        _present_by_hits,
        exact_lru=True,
        in_mapping_table=True,
        note="decorator only; among the mappings through its cache-aside wrapper",
    ),
    Subject(
        "CorvaneCacheImpl",
        "mapping",
        "_corvane_cache_impl",
        "corvane-cache",
        _make_impl,
        "get = c.get\nwrite = c.set_and_drain",
        {
            "hit": "get(k)",
            "miss": "get(k)",
            "set": "write(k, (1.0, k))",
            "zipf": "if not get(k)[1]:\n    write(k, (1.0, k + 1))",
        },
        _impl_present,
        accessor=_aside_impl,
        cost_aware=True,
        note="raw extension: get and set_and_drain, int keys, (cost, int) values",
    ),
    Subject(
        "CorvaneCache get/set",
        "mapping",
        "corvane_cache",
        "corvane-cache",
        _make_corvane,
        "get = c.get\nput = c.set",
        {
            "hit": "get(k)",
            "miss": "get(k)",
            "set": "put(k, k, 1.0)",
            "zipf": "if get(k) is None:\n    put(k, k + 1, 1.0)",
        },
        _contains,
        accessor=_aside_corvane_set,
        cost_aware=True,
    ),
    Subject(
        "CorvaneCache []",
        "mapping",
        "corvane_cache",
        "corvane-cache",
        _make_corvane,
        "",
        {
            "hit": "c[k]",
            "miss": "try:\n    c[k]\nexcept KeyError:\n    pass",
            "set": "c[k] = k",
            "zipf": "try:\n    c[k]\nexcept KeyError:\n    c[k] = k + 1",
        },
        _contains,
        accessor=_aside_getitem,
        note="c[k] and c[k] = v: every entry costs 1",
    ),
    Subject(
        "corvane_cache.cached",
        "decorator",
        "corvane_cache",
        "corvane-cache",
        _make_corvane_cached,
        "f = c",
        _CALL_OPS,
        _present_by_hits,
        cost_aware=True,
    ),
    Subject(
        REFERENCE,
        "mapping",
        "cachetools",
        "cachetools",
        _make_cachetools_lru,
        "get = c.get",
        _GET_OPS,
        _contains,
        accessor=_aside_get_setitem,
        exact_lru=True,
    ),
    Subject(
        "cachetools.LFUCache",
        "mapping",
        "cachetools",
        "cachetools",
        _make_cachetools_lfu,
        "get = c.get",
        _GET_OPS,
        _contains,
        accessor=_aside_get_setitem,
    ),
    Subject(
        REFERENCE_DECORATOR,
        "decorator",
        "cachetools",
        "cachetools",
        _make_cachetools_cached,
        "f = c",
        _CALL_OPS,
        _cachetools_cached_present,
        exact_lru=True,
    ),
    Subject(
        "cachebox.LRUCache",
        "mapping",
        "cachebox",
        "cachebox",
        _make_cachebox_lru,
        "get = c.get",
        _GET_OPS,
        _contains,
        accessor=_aside_get_setitem,
        exact_lru=True,
    ),
    Subject(
        "cachebox.LFUCache",
        "mapping",
        "cachebox",
        "cachebox",
        _make_cachebox_lfu,
        "get = c.get",
        _GET_OPS,
        _contains,
        accessor=_aside_get_setitem,
    ),
    Subject(
        "cachebox.cached(LRUCache)",
        "decorator",
        "cachebox",
        "cachebox",
        _make_cachebox_cached,
        "f = c",
        _CALL_OPS,
        _present_by_hits,
        exact_lru=True,
    ),
    Subject(
        "lru-dict LRU",
        "mapping",
        "lru",
        "lru-dict",
        _make_lru_dict,
        "get = c.get",
        _GET_OPS,
        _contains,
        accessor=_aside_get_setitem,
        exact_lru=True,
    ),
    Subject(
        "theine.Cache",
        "mapping",
        "theine",
        "theine",
        _make_theine,
        "get = c.get\nput = c.set",
        {
            "hit": "get(k)",
            "miss": "get(k)",
            "set": "put(k, k)",
            "zipf": "if not get(k)[1]:\n    put(k, k + 1)",
        },
        _theine_present,
        accessor=_aside_theine,
    ),
    Subject(
        "cacheout.LRUCache",
        "mapping",
        "cacheout",
        "cacheout",
        _make_cacheout,
        "get = c.get\nput = c.set",
        {
            "hit": "get(k)",
            "miss": "get(k)",
            "set": "put(k, k)",
            "zipf": "if get(k) is None:\n    put(k, k + 1)",
        },
        _contains,
        accessor=_aside_get_set,
        exact_lru=True,
    ),
    Subject(
        "cachey.Cache",
        "mapping",
        "cachey",
        "cachey",
        _make_cachey,
        "get = c.get\nput = c.put",
        {
            "hit": "get(k)",
            "miss": "get(k)",
            "set": "put(k, k, 1.0)",
            "zipf": "if get(k) is None:\n    put(k, k + 1, 1.0)",
        },
        _contains,
        accessor=_aside_cachey,
        cost_aware=True,
        note="bound on entries: every value counted as one byte; default half-life of 1000 "
        "touches, so recency dominates its scores at 65,536 entries; not run at larger sizes, "
        "whose warm-up alone passes the million accesses after which its scores overflow",
        max_size=65_536,
    ),
)

SMOKE_SUBJECTS = (
    "dict",
    "functools.lru_cache",
    "CorvaneCache get/set",
    "CorvaneCache []",
    "corvane_cache.cached",
)


def subject_by_name(name: str) -> Subject:
    for subject in SUBJECTS:
        if subject.name == name:
            return subject
    raise KeyError(name)


# -- installing and importing the peers -----------------------------------------


def bench_requirements(pyproject: Path = ROOT / "pyproject.toml") -> list[str]:
    with pyproject.open("rb") as f:
        return list(tomllib.load(f)["project"]["optional-dependencies"]["bench"])


def _dist_name(requirement: str) -> str:
    match = re.match(r"[A-Za-z0-9._-]+", requirement)
    assert match is not None, requirement
    return re.sub(r"[-_.]+", "-", match.group(0)).lower()


def install_extra(requirements: Sequence[str]) -> dict[str, str]:
    """pip-installs each requirement on its own, so one failure blocks no
    other; returns the failures, distribution name -> pip's error."""
    failures: dict[str, str] = {}
    for requirement in requirements:
        print(f"installing {requirement}", file=sys.stderr)
        result = subprocess.run(
            [sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", requirement],
            capture_output=True,
            text=True,
            check=False,
        )
        if result.returncode != 0:
            lines = [line for line in result.stderr.splitlines() if "ERROR" in line]
            failures[_dist_name(requirement)] = " / ".join(lines[-3:]) or result.stderr.strip()[-300:]
            print(f"  failed: {failures[_dist_name(requirement)]}", file=sys.stderr)
    importlib.invalidate_caches()
    return failures


def availability(subjects: Sequence[Subject], install_failures: dict[str, str]) -> dict[str, str | None]:
    """subject name -> None if it imports, else the error (pip's first)."""
    errors: dict[str, str | None] = {}
    for subject in subjects:
        try:
            importlib.import_module(subject.module)
            errors[subject.name] = None
        except Exception as error:  # an import can fail in any way; report it
            message = f"{type(error).__name__}: {error}"
            failure = install_failures.get(_dist_name(subject.dist)) if subject.dist else None
            errors[subject.name] = f"install failed: {failure}; {message}" if failure else message
    return errors


# -- speed ---------------------------------------------------------------------


@dataclass
class _Cell:
    """One subject's instance and timer for one operation at one size."""

    subject: Subject
    cache: Any
    timer: timeit.Timer
    times: list[float] = field(default_factory=list)
    hit_keys: list[int] = field(default_factory=list)


def _batches(keys_for: Callable[[int], list[int]]) -> Callable[[], list[int]]:
    counter = itertools.count()
    return lambda: keys_for(next(counter))


def _timer(body: str, setup: str, cache: Any, next_keys: Callable[[], list[int]]) -> timeit.Timer:
    stmt = "for k in keys:\n" + textwrap.indent(body, "    ")
    return timeit.Timer(
        stmt,
        "keys = _next_keys()\n" + setup,
        timer=time.perf_counter,
        globals={"c": cache, "_next_keys": next_keys},
    )


def _fill(subject: Subject, cache: Any, keys: Sequence[int]) -> None:
    if subject.kind == "decorator":
        for k in keys:
            cache(k)
    else:
        access = subject.accessor(cache) if subject.accessor else None
        assert access is not None
        for k in keys:
            access(k, 1.0)


def zipf_warmup(maxsize: int, batch: int, stream: Sequence[int]) -> int | None:
    """Accesses of stream before the timed Zipf batches: at least a batch and
    2 x maxsize, and past the access that brings the (maxsize + 1)-th distinct
    key, which finds a cache of maxsize full, so that every timed batch runs
    on full caches. None if stream never gets there."""
    seen: set[int] = set()
    for i, k in enumerate(stream):
        seen.add(k)
        if len(seen) > maxsize:
            return max(batch, 2 * maxsize, i + 1)
    return None


def _prepare(subject: Subject, op: str, maxsize: int, config: Config, zipf: list[int]) -> _Cell:
    cache = subject.make(maxsize, _plus_one, None)
    batch = config.batch
    body = subject.ops[op]
    if op == "zipf":
        # Past the warm-up, each batch (the untimed first one included) takes
        # the next segment of the stream.
        warm = zipf_warmup(maxsize, batch, zipf)
        assert warm is not None
        _timer(body, subject.setup, cache, lambda: zipf[:warm]).timeit(1)

        def zipf_keys(i: int) -> list[int]:
            return zipf[warm + i * batch : warm + (i + 1) * batch]

        return _Cell(subject, cache, _timer(body, subject.setup, cache, _batches(zipf_keys)))
    _fill(subject, cache, range(maxsize))
    if op == "hit":
        stored = [k for k in range(maxsize) if subject.present(cache, k)]
        if not stored:
            raise RuntimeError(f"{subject.name}: nothing stored after filling")
        rng = random.Random(SEED)
        hit_keys = [stored[rng.randrange(len(stored))] for _ in range(batch)]
        cell = _Cell(subject, cache, _timer(body, subject.setup, cache, lambda: hit_keys))
        cell.hit_keys = hit_keys
        return cell
    if op == "miss":
        miss_keys = list(range(MISS_KEY_BASE, MISS_KEY_BASE + batch))
        return _Cell(subject, cache, _timer(body, subject.setup, cache, lambda: miss_keys))
    # "set": every batch brings keys the cache has never seen.
    start = NEW_KEY_BASE

    def new_keys(i: int) -> list[int]:
        return list(range(start + i * batch, start + (i + 1) * batch))

    return _Cell(subject, cache, _timer(body, subject.setup, cache, _batches(new_keys)))


def _summary(per_op: list[float], floor: float) -> dict[str, Any]:
    q1, _, q3 = statistics.quantiles(per_op, n=4, method="inclusive")
    median = statistics.median(per_op) - floor
    return {
        "median_ns": median,
        "spread": (q3 - q1) / 2 / median if median > 0 else float("nan"),
        "rounds_ns": [t - floor for t in per_op],
    }


def measure_speed(
    subjects: Sequence[Subject], maxsize: int, config: Config, zipf: list[int], log: Callable[[str], None]
) -> tuple[dict[str, dict[str, Any]], list[str]]:
    """subject name -> op -> summary, and notes on anything suspicious."""
    results: dict[str, dict[str, Any]] = {s.name: {} for s in subjects}
    notes: list[str] = []
    for op in OPS:
        started = time.perf_counter()
        cells = [_prepare(s, op, maxsize, config, zipf) for s in subjects if op in s.ops]
        if not cells:  # --subjects chose none that has this operation
            continue
        loop_keys = list(range(config.batch))
        loop = timeit.Timer(
            "for k in keys:\n    pass",
            "keys = _next_keys()",
            timer=time.perf_counter,
            globals={"_next_keys": lambda keys=loop_keys: keys},
        )
        loop_times: list[float] = []
        for cell in cells:  # warm-up batch, untimed
            cell.timer.timeit(1)
        for round_ in range(config.rounds):
            # Rotate the order each round: no subject always runs first or last.
            order = cells[round_ % len(cells) :] + cells[: round_ % len(cells)]
            loop_times.append(loop.timeit(1))
            for cell in order:
                cell.times.append(cell.timer.timeit(1))
        floor = statistics.median(loop_times) / config.batch * 1e9
        for cell in cells:
            results[cell.subject.name][op] = _summary([t / config.batch * 1e9 for t in cell.times], floor)
            if op == "hit":
                still = sum(cell.subject.present(cell.cache, k) for k in cell.hit_keys[:2000])
                fraction = still / min(len(cell.hit_keys), 2000)
                results[cell.subject.name][op]["hit_check"] = fraction
                if fraction < 0.99:
                    notes.append(
                        f"{cell.subject.name} at {maxsize}: only {fraction:.0%} of the "
                        "hit keys were still stored after timing"
                    )
        log(
            f"  {maxsize:>6} {op:<4} {len(cells)} subjects, loop {floor:.1f} ns, "
            f"{time.perf_counter() - started:.1f} s"
        )
        del cells
        gc.collect()
    return results, notes


# -- quality -------------------------------------------------------------------


def quality_of(
    subject: Subject, maxsize: int, stream: Sequence[int], cost: Callable[[int], float]
) -> dict[str, Any]:
    """Runs the stream cache-aside through a fresh cache of the subject."""
    total = len(stream)
    if subject.kind == "decorator":
        missed: list[int] = []

        def compute(k: int) -> int:
            missed.append(k)
            return k

        f = subject.make(maxsize, compute, cost if subject.cost_aware else None)
        for k in stream:
            f(k)
        misses = len(missed)
        miss_cost = sum(cost(k) for k in missed)
    else:
        assert subject.accessor is not None
        access = subject.accessor(subject.make(maxsize, _plus_one, None))
        misses = 0
        miss_cost = 0.0
        for k in stream:
            c = cost(k)
            if not access(k, c):
                misses += 1
                miss_cost += c
    hits = total - misses
    return {
        "lookups": total,
        "hits": hits,
        "hit_ratio": hits / total if total else 0.0,
        "miss_cost": miss_cost,
    }


def measure_quality(
    subjects: Sequence[Subject], maxsize: int, stream: list[int], log: Callable[[str], None]
) -> tuple[dict[str, dict[str, Any]], list[str]]:
    costs = [key_cost(k) for k in range(KEY_SPACE_FACTOR * maxsize)]
    cost = costs.__getitem__
    results: dict[str, dict[str, Any]] = {}
    notes: list[str] = []
    for subject in subjects:
        started = time.perf_counter()
        results[subject.name] = quality_of(subject, maxsize, stream, cost)
        results[subject.name]["seconds"] = time.perf_counter() - started
        gc.collect()
    log(
        f"  {maxsize:>6} quality: {len(stream):,} accesses x {len(subjects)} subjects, "
        f"{sum(r['seconds'] for r in results.values()):.1f} s"
    )
    # Every exact LRU of one capacity sees the same hits on the same stream:
    # a disagreement is a fault in the harness (or in that library).
    lru_hits = {s.name: results[s.name]["hits"] for s in subjects if s.exact_lru}
    if len(set(lru_hits.values())) > 1:
        notes.append(f"exact LRUs disagree at {maxsize}: {lru_hits}")
    return results, notes


# -- memory --------------------------------------------------------------------


def _rss() -> int:
    with open("/proc/self/statm", encoding="ascii") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_probe(name: str, maxsize: int, fill: bool) -> dict[str, Any]:
    """Run in a process of its own: the resident memory that one new cache of
    the subject adds (empty, and filled cache-aside with maxsize int keys whose
    values are other ints), and the median time to build one."""
    subject = subject_by_name(name)
    # Imports, and whatever a first instance sets up once per process, are
    # not the cache's: a small throwaway instance takes them out of the count.
    importlib.import_module(subject.module)
    subject.make(16, _plus_one, None)
    gc.collect()
    base = _rss()
    started = time.perf_counter_ns()
    cache = subject.make(maxsize, _plus_one, None)
    first_ns = time.perf_counter_ns() - started
    empty = _rss() - base
    full = None
    if fill:
        _fill(subject, cache, range(maxsize))
        gc.collect()
        full = _rss() - base
    del cache
    gc.collect()
    # More builds for a steadier time, within about half a second.
    builds = [first_ns]
    deadline = time.perf_counter() + 0.5
    while len(builds) < 25 and first_ns < 50_000_000 and time.perf_counter() < deadline:
        started = time.perf_counter_ns()
        cache = subject.make(maxsize, _plus_one, None)
        builds.append(time.perf_counter_ns() - started)
        del cache
    return {"empty_bytes": empty, "full_bytes": full, "build_ns": statistics.median(builds)}


def measure_memory(
    subjects: Sequence[Subject], maxsize: int, log: Callable[[str], None], fill: bool = True
) -> dict[str, dict[str, Any]]:
    """subject name -> memory_probe's result (or {"error": ...}), each
    subject in a fresh interpreter so that no other cache shares its heap."""
    results: dict[str, dict[str, Any]] = {}
    started = time.perf_counter()
    for subject in subjects:
        command = [
            sys.executable,
            str(Path(__file__).resolve()),
            "--memory-probe",
            subject.name,
            str(maxsize),
        ] + ([] if fill else ["--empty-only"])
        try:
            done = subprocess.run(command, capture_output=True, text=True, timeout=900, check=False)
        except subprocess.TimeoutExpired:
            results[subject.name] = {"error": "took over 900 s"}
            continue
        if done.returncode != 0:
            results[subject.name] = {"error": (done.stderr.strip().splitlines() or ["failed"])[-1]}
            continue
        results[subject.name] = json.loads(done.stdout)
    log(f"  {maxsize:>6} memory: {len(subjects)} subjects, {time.perf_counter() - started:.1f} s")
    return results


# -- the run -------------------------------------------------------------------


def run(
    config: Config,
    names: Sequence[str] | None = None,
    install_failures: dict[str, str] | None = None,
    log: Callable[[str], None] = lambda line: print(line, file=sys.stderr),
) -> dict[str, Any]:
    chosen = [s for s in SUBJECTS if names is None or s.name in names]
    errors = availability(chosen, install_failures or {})
    subjects = [s for s in chosen if errors[s.name] is None]
    for name, error in errors.items():
        if error is not None:
            log(f"  unavailable: {name}: {error}")
    result: dict[str, Any] = {
        "machine": machine_facts(chosen),
        "config": {
            "sizes": list(config.sizes),
            "rounds": config.rounds,
            "batch": config.batch,
            "quality_length": {str(n): config.quality_length_for(n) for n in config.sizes},
            "zipf_exponent": ZIPF_EXPONENT,
            "key_space_factor": KEY_SPACE_FACTOR,
        },
        "subjects": [
            {
                "name": s.name,
                "kind": s.kind,
                "bounded": s.bounded,
                "cost_aware": s.cost_aware,
                "in_mapping_table": s.in_mapping_table,
                "note": s.note,
                "error": errors[s.name],
            }
            for s in chosen
        ],
        "speed": {},
        "quality": {},
        "notes": [],
    }
    for maxsize in config.sizes:
        here = [s for s in subjects if s.runs_at(maxsize)]
        length = config.quality_length_for(maxsize)
        stream = zipf_stream(KEY_SPACE_FACTOR * maxsize, length, SEED + maxsize)
        speed_stream = (
            stream if length else zipf_stream(KEY_SPACE_FACTOR * maxsize, 2 * maxsize, SEED + maxsize)
        )
        while True:
            warm = zipf_warmup(maxsize, config.batch, speed_stream)
            if warm is not None and len(speed_stream) >= warm + (config.rounds + 1) * config.batch:
                break
            speed_stream = zipf_stream(KEY_SPACE_FACTOR * maxsize, 2 * len(speed_stream), SEED + maxsize)
        speed, notes = measure_speed(here, maxsize, config, speed_stream, log)
        del speed_stream
        gc.collect()
        result["speed"][str(maxsize)] = speed
        result["notes"] += notes
        quality: dict[str, dict[str, Any]] = {}
        if length:
            quality, notes = measure_quality(here, maxsize, stream, log)
            result["notes"] += notes
        result["quality"][str(maxsize)] = quality
        if config.memory:
            result.setdefault("memory", {})[str(maxsize)] = measure_memory(here, maxsize, log)
    if config.memory:
        package = [s for s in subjects if s.name == "CorvaneCache get/set"]
        result["largest"] = {
            "maxsize": config.largest_size,
            "memory": measure_memory(package, config.largest_size, log, fill=False),
        }
    return result


def _git(*args: str) -> str:
    try:
        out = subprocess.run(["git", *args], cwd=ROOT, capture_output=True, text=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        return ""
    return out.stdout.strip()


def _load_average() -> str:
    try:
        return " ".join(f"{x:.1f}" for x in os.getloadavg())
    except OSError:
        return "unknown"


def machine_facts(subjects: Sequence[Subject]) -> dict[str, Any]:
    cpu = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text(encoding="utf-8").splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    versions: dict[str, str] = {}
    for dist in sorted({s.dist for s in subjects if s.dist} | {"matplotlib"}):
        try:
            versions[dist] = importlib.metadata.version(dist)
        except importlib.metadata.PackageNotFoundError:
            versions[dist] = "not installed"
    commit = _git("rev-parse", "--short=12", "HEAD")
    dirty = bool(_git("status", "--porcelain", "--untracked-files=no"))
    return {
        "date": datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC"),
        "commit": (commit or "unknown") + (" (with uncommitted changes)" if dirty else ""),
        "cpu": cpu,
        "cores": os.cpu_count(),
        "load": _load_average(),
        "python": f"{platform.python_implementation()} {platform.python_version()}",
        "platform": platform.platform(),
        "versions": versions,
    }


# -- output --------------------------------------------------------------------

OP_TITLES = {
    "mapping": {
        "hit": "get, hit",
        "miss": "get, miss",
        "set": "set, new key (evicts)",
        "zipf": "Zipf cache-aside",
    },
    "decorator": {"hit": "call, stored argument", "set": "call, new argument (evicts)", "zipf": "Zipf calls"},
}


def _fmt_ns(ns: float) -> str:
    if ns >= 1e9:
        return f"{ns / 1e9:.1f} s"
    if ns >= 1e6:
        return f"{ns / 1e6:.1f} ms"
    if ns >= 10_000:
        return f"{ns / 1000:.1f} µs"
    if ns >= 1000:
        return f"{ns / 1000:.2f} µs"
    if ns >= 100:
        return f"{ns:.0f} ns"
    return f"{ns:.1f} ns"


def _fmt_ratio(value: float, reference: float | None) -> str:
    if reference is None or reference <= 0:
        return ""
    return f"{value / reference:.2f}x"


def _fmt_cost(cost: float) -> str:
    return f"{cost:,.0f}"


def _table_rows(result: dict[str, Any], maxsize: int, kind: str) -> tuple[list[str], list[list[str]]]:
    speed = result["speed"][str(maxsize)]
    quality = result["quality"][str(maxsize)]
    reference = REFERENCE if kind == "mapping" else REFERENCE_DECORATOR
    ops = [op for op in OPS if op in OP_TITLES[kind]]
    header = ["subject"]
    for op in ops:
        header += [f"{OP_TITLES[kind][op]} (±)", "×"]
    header += ["hit ratio", "miss cost", "×"]
    rows: list[list[str]] = []
    for info in result["subjects"]:
        name = info["name"]
        if info["kind"] != kind and not (kind == "mapping" and info["in_mapping_table"]):
            continue
        if info["error"] is not None:
            rows.append([name, f"unavailable: {info['error']}"] + [""] * (len(header) - 2))
            continue
        row = [name + (" †" if info["cost_aware"] else "")]
        for op in ops:
            cell = speed.get(name, {}).get(op)
            ref = speed.get(reference, {}).get(op)
            if cell is None:
                row += ["—", ""]
                continue
            row += [
                f"{_fmt_ns(cell['median_ns'])} ±{cell['spread']:.0%}",
                _fmt_ratio(cell["median_ns"], ref["median_ns"] if ref else None),
            ]
        q = quality.get(name)
        ref_q = quality.get(reference)
        if q is None:
            row += ["—", "—", ""]
        else:
            unbounded = " (no bound)" if not info["bounded"] else ""
            row += [
                f"{q['hit_ratio']:.3f}{unbounded}",
                _fmt_cost(q["miss_cost"]),
                _fmt_ratio(q["miss_cost"], ref_q["miss_cost"] if ref_q else None),
            ]
        rows.append(row)
    return header, rows


def _fmt_kib(n: float) -> str:
    return f"{n / 1024:,.0f} KiB"


def _memory_rows(result: dict[str, Any], maxsize: int) -> tuple[list[str], list[list[str]]]:
    memory = result.get("memory", {}).get(str(maxsize), {})
    header = ["subject", "empty", "×", "full, per entry", "×", "build"]
    rows: list[list[str]] = []
    for info in result["subjects"]:
        name = info["name"]
        cell = memory.get(name)
        if info["error"] is not None or cell is None:
            continue
        if "error" in cell:
            rows.append([name, f"failed: {cell['error']}", "", "", "", ""])
            continue
        reference = REFERENCE if info["kind"] == "mapping" else REFERENCE_DECORATOR
        ref = memory.get(reference, {})
        per_entry = cell["full_bytes"] / maxsize
        ref_per_entry = ref["full_bytes"] / maxsize if ref.get("full_bytes") else None
        rows.append(
            [
                name,
                _fmt_kib(cell["empty_bytes"]),
                _fmt_ratio(cell["empty_bytes"], ref.get("empty_bytes") or None),
                f"{per_entry:,.0f} B",
                _fmt_ratio(per_entry, ref_per_entry),
                _fmt_ns(cell["build_ns"]),
            ]
        )
    return header, rows


def _largest_line(result: dict[str, Any]) -> str | None:
    largest = result.get("largest")
    if not largest:
        return None
    cell = largest["memory"].get("CorvaneCache get/set")
    if cell is None:
        return None
    if "error" in cell:
        return f"CorvaneCache({largest['maxsize']:,}), empty: failed: {cell['error']}"
    return (
        f"CorvaneCache({largest['maxsize']:,}), the largest size accepted, empty: "
        f"{_fmt_kib(cell['empty_bytes'])}, built in {_fmt_ns(cell['build_ns'])}"
    )


def _markdown_table(header: list[str], rows: list[list[str]]) -> str:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for row in rows:
        if row[1].startswith("unavailable"):
            lines.append(f"| {row[0]} | {row[1]} |" + " |" * (len(header) - 2))
        else:
            lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines)


def _text_table(header: list[str], rows: list[list[str]]) -> str:
    widths = [
        max(len(r[i]) for r in [header] + [r for r in rows if not r[1].startswith("unavail")])
        for i in range(len(header))
    ]
    lines = ["  ".join(h.ljust(w) for h, w in zip(header, widths, strict=True))]
    for row in rows:
        if row[1].startswith("unavailable"):
            lines.append(row[0].ljust(widths[0]) + "  " + row[1])
        else:
            lines.append("  ".join(c.ljust(w) for c, w in zip(row, widths, strict=True)))
    return "\n".join(lines)


def text_report(result: dict[str, Any]) -> str:
    m = result["machine"]
    parts = [f"{m['date']}, commit {m['commit']}, {m['python']}, {m['cpu']}, load {m['load']}", ""]
    for maxsize in result["config"]["sizes"]:
        for kind, title in (("mapping", "mappings"), ("decorator", "decorators")):
            header, rows = _table_rows(result, maxsize, kind)
            parts.append(
                f"maxsize {maxsize:,}, {title} (ns/op, median; ± half the IQR; "
                f"× = ratio to {REFERENCE if kind == 'mapping' else REFERENCE_DECORATOR})"
            )
            parts.append(_text_table(header, rows))
            parts.append("")
        header, rows = _memory_rows(result, maxsize)
        if rows:
            parts.append(
                f"maxsize {maxsize:,}, memory (RSS a new cache adds, each subject in its own "
                f"process; × = ratio to {REFERENCE} or {REFERENCE_DECORATOR})"
            )
            parts.append(_text_table(header, rows))
            parts.append("")
    largest = _largest_line(result)
    if largest:
        parts += [largest, ""]
    parts += [f"note: {n}" for n in result["notes"]]
    return "\n".join(parts)


def markdown_report(result: dict[str, Any], chart: str | None) -> str:
    m = result["machine"]
    cfg = result["config"]
    lengths = ", ".join(
        f"{length:,} accesses at maxsize {int(n):,}" for n, length in cfg["quality_length"].items() if length
    )
    unrated = [int(n) for n, length in cfg["quality_length"].items() if not length]
    if unrated:
        lengths += (
            "; none at maxsize "
            + ", ".join(f"{n:,}" for n in unrated)
            + ", where a stream long enough to fill the cache would take most of the run"
        )
    versions = ", ".join(f"{d} {v}" for d, v in m["versions"].items())
    out = [
        "# Python-level benchmarks",
        "",
        "Generated by `make bench-python` (`bench/python_ops.py`); do not edit by hand.",
        "",
        f"- Run: {m['date']}, commit `{m['commit']}`",
        f"- CPU: {m['cpu']}, {m['cores']} cores; load average (1, 5, 15 min) {m['load']} at the "
        f"start, {m.get('load_after', 'unknown')} at the end of the {m.get('seconds', 0):.0f} s run",
        f"- Python: {m['python']} on {m['platform']}",
        f"- Packages: {versions}",
        "",
        "## Method",
        "",
        f"Speed: `timeit` over a precomputed list of {cfg['batch']:,} int keys per timed batch; "
        f"{cfg['rounds']} timed batches per subject and operation after one untimed warm-up batch. "
        "Each round times one batch of every subject in rotating order, so load on the "
        "machine spreads over all subjects alike. The time of an empty loop over a list of "
        "the same length is subtracted. Cells give the median ns per operation and ± half the "
        "interquartile range relative to it; × is the ratio to "
        f"`{REFERENCE}` (to `{REFERENCE_DECORATOR}` for decorators). pyperf was not used: it "
        "runs each benchmark in its own processes back to back, so subjects could not be "
        "interleaved, and its 20 processes per benchmark would not fit the few minutes the run has.",
        "",
        "- get, hit: a full cache, keys drawn at random among the stored ones. At 65,536 "
        "entries the keys spread over several MB, so each hit pays cache misses: compare "
        "`dict`'s hit with its miss, which touches only the hash index.",
        "- get, miss: keys never stored.",
        "- set, new key: a full cache fed keys it has never seen, so each write evicts (or is "
        "refused by an admission policy); `dict` just grows.",
        f"- Zipf cache-aside: get; on a miss compute `k + 1` and set it. Zipf {cfg['zipf_exponent']} "
        f"over {cfg['key_space_factor']} x maxsize keys, after a warm-up of at least a batch and "
        "2 x maxsize accesses that runs past the first access to find the cache full, so every "
        "timed batch runs on a full cache.",
        "- Decorators: a hit is a call with a stored argument, a miss a call with a new one "
        "(the call computes, stores and evicts); `functools.lru_cache` appears among the "
        "mappings through this wrapper.",
        "- Subjects that do not run at a size show — there (see Subjects).",
        "",
        "Memory: each subject in a fresh interpreter of its own: the resident set (RSS, "
        "/proc/self/statm) that one new cache adds when built (*empty*), and once filled "
        "cache-aside with maxsize int keys, each stored with another int (*full*, given per "
        "entry and including those int objects: 64 bytes per entry of the total are the keys "
        "and values themselves); *build* is the median time to construct one. RSS counts whole "
        "4 KiB pages, so a few KiB of *empty* are noise. × is the ratio to "
        f"`{REFERENCE}` (to `{REFERENCE_DECORATOR}` for decorators).",
        "",
        f"Quality: one fixed Zipf {cfg['zipf_exponent']} stream per size ({lengths}), run "
        "cache-aside through a fresh cache from cold. Each key has a miss cost, a fixed "
        f"heavy-tailed function of the key (Pareto, shape {PARETO_SHAPE}, at least 1, capped at "
        f"{COST_CAP:.0f}); miss cost is the sum over all misses. Subjects marked † are told "
        "the cost (`set(key, value, cost)`, `cost=` for the decorator, `put(key, value, cost)` for "
        "cachey, the (cost, value) pair for the raw extension); the others ignore it. `dict` has "
        "no bound: its row is the ceiling any cache could reach on that stream. "
        "CorvaneCacheImpl (the reference design) stamps entries with the wall clock, whose ties "
        "steer its sampled recency choices, so its hit ratio and miss cost differ from run to run; "
        "the package's subjects stamp recency by operation count, and with int keys (whose hashes "
        "are their values) they, like the other subjects, give the same figures every run.",
        "",
    ]
    unavailable = [s for s in result["subjects"] if s["error"] is not None]
    if unavailable:
        out += ["Unavailable on this machine:", ""]
        out += [f"- {s['name']}: `{s['error']}`" for s in unavailable]
        out.append("")
    for maxsize in cfg["sizes"]:
        out += [f"## maxsize {maxsize:,}", ""]
        for kind, title in (("mapping", "Mappings"), ("decorator", "Decorators")):
            header, rows = _table_rows(result, maxsize, kind)
            out += [f"{title}:", "", _markdown_table(header, rows), ""]
        header, rows = _memory_rows(result, maxsize)
        if rows:
            out += ["Memory:", "", _markdown_table(header, rows), ""]
    largest = _largest_line(result)
    if largest:
        out += ["## The largest size", "", largest + ".", ""]
    notes = [f"- {s['name']}: {s['note']}" for s in result["subjects"] if s["note"]]
    if notes:
        out += ["## Subjects", ""] + notes + [""]
    if result["notes"]:
        out += ["## Warnings from the run", ""] + [f"- {n}" for n in result["notes"]] + [""]
    if chart:
        out += ["## Chart", "", f"![ns per operation]({chart})", ""]
    if result.get("redis_tier"):
        out.append(result["redis_tier"])
    return "\n".join(out)


def write_chart(result: dict[str, Any], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import NullFormatter

    sizes = result["config"]["sizes"]
    names = [s["name"] for s in result["subjects"] if s["error"] is None]
    op_titles = {
        "hit": "get hit / call hit",
        "miss": "get miss",
        "set": "set evicting / call miss",
        "zipf": "Zipf cache-aside / calls",
    }
    fig, axes = plt.subplots(
        len(OPS), len(sizes), figsize=(7 * len(sizes), 3.2 * len(OPS)), squeeze=False, sharey=True
    )
    for col, maxsize in enumerate(sizes):
        speed = result["speed"][str(maxsize)]
        for row, op in enumerate(OPS):
            ax = axes[row][col]
            values = [speed.get(n, {}).get(op, {}).get("median_ns", 0.0) for n in names]
            colors = [
                "tab:red"
                if n.startswith(("Corvane", "corvane"))
                else "tab:gray"
                if n in (REFERENCE, REFERENCE_DECORATOR)
                else "tab:blue"
                for n in names
            ]
            positions = range(len(names))
            ax.barh(positions, [max(v, 0.0) for v in values], color=colors)
            for y, v in zip(positions, values, strict=True):
                if v > 0:
                    ax.text(v, y, f" {_fmt_ns(v)}", va="center", fontsize=7)
                else:
                    ax.text(
                        0.01,
                        y,
                        "n/a",
                        va="center",
                        fontsize=7,
                        color="gray",
                        transform=ax.get_yaxis_transform(),
                    )
            ax.set_xscale("log")
            ax.xaxis.set_minor_formatter(NullFormatter())
            ax.set_yticks(list(positions), names, fontsize=8)
            ax.set_title(f"{op_titles[op]}, maxsize {maxsize:,}", fontsize=9)
            ax.set_xlabel("ns per operation (log)", fontsize=8)
            ax.grid(axis="x", which="both", alpha=0.3)
    axes[0][0].invert_yaxis()  # once: the axes share y, and listing order reads top down
    fig.suptitle(
        f"ns per operation, median of {result['config']['rounds']} batches "
        f"({result['machine']['date']}, {result['machine']['commit']})",
        fontsize=10,
    )
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=90)
    plt.close(fig)


def main(argv: Sequence[str] | None = None) -> dict[str, Any]:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--smoke",
        action="store_true",
        help="a few seconds: tiny sizes and batches, stdlib and corvane_cache only",
    )
    parser.add_argument("--subjects", nargs="+", metavar="NAME", help="only these subjects")
    parser.add_argument(
        "--install-extra",
        action="store_true",
        help="pip-install the bench extra of pyproject.toml first, one package at a time",
    )
    parser.add_argument("--report", type=Path, help="write the Markdown report here")
    parser.add_argument("--chart", type=Path, help="write the bar chart PNG here (needs matplotlib)")
    parser.add_argument("--json", type=Path, help="write the raw results here")
    parser.add_argument(
        "--memory-probe", nargs=2, metavar=("SUBJECT", "MAXSIZE"), help=argparse.SUPPRESS
    )  # the child process of measure_memory
    parser.add_argument("--empty-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.memory_probe:
        name, maxsize = args.memory_probe
        print(json.dumps(memory_probe(name, int(maxsize), fill=not args.empty_only)))
        return {}
    config = SMOKE if args.smoke else Config()
    names = args.subjects or (SMOKE_SUBJECTS if args.smoke else None)
    failures = install_extra(bench_requirements()) if args.install_extra else {}
    started = time.perf_counter()
    result = run(config, names, failures)
    result["machine"]["seconds"] = time.perf_counter() - started
    result["machine"]["load_after"] = _load_average()
    # The shared tier's section comes from its own benchmark, on a server it starts.
    import redis_tier

    result["redis_tier"] = redis_tier.section(args.smoke)
    print(result["redis_tier"])
    print(text_report(result))
    if args.json:
        args.json.write_text(json.dumps(result, indent=1) + "\n", encoding="utf-8")
    chart_link = None
    if args.chart:
        write_chart(result, args.chart)
        if args.report:
            chart_link = os.path.relpath(args.chart, args.report.parent)
    if args.report:
        args.report.parent.mkdir(parents=True, exist_ok=True)
        args.report.write_text(markdown_report(result, chart_link), encoding="utf-8")
    print(f"done in {result['machine']['seconds']:.0f} s", file=sys.stderr)
    return result


if __name__ == "__main__":
    main()
