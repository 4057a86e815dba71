"""The CorvaneCache mapping over the engine's integer-keyed cache."""

from __future__ import annotations

import decimal
import math
import numbers
import threading
from collections.abc import Callable, ItemsView, Iterator, KeysView, MutableMapping, ValuesView
from dataclasses import dataclass
from typing import Any, NamedTuple, TypeVar, overload

from _corvane_cache_impl import CorvaneCacheImpl

K = TypeVar("K")
V = TypeVar("V")
T = TypeVar("T")

# The engine ranks entries by an integer score, trunc(cost x value x
# frequency); scaling every cost by 2**20 keeps costs down to about 1e-6 apart
# (0.001 and 0.002 score 1048 and 2097 per access) while a cost x frequency
# up to about 1.7e13 stays below the score's ceiling of 2**64.
COST_SCALE = float(2**20)
MAX_SIZE = 2**24

_MISSING: Any = object()


class Allocation(NamedTuple):
    """How the cache's 16 quanta are split between its three blocks."""

    fifo: int
    lru: int
    lfu: int


class CacheInfo(NamedTuple):
    """``functools``-style statistics; the first four fields match ``lru_cache``."""

    hits: int
    misses: int
    maxsize: int
    currsize: int
    miss_cost: float
    evictions: int
    rejections: int
    adaptations: int


@dataclass(frozen=True)
class CacheStats:
    """A snapshot of a cache's counters.

    ``misses`` counts lookups that found nothing; ``miss_cost`` sums the costs
    of the entries stored for keys that were absent (the price paid to get
    them back); ``evictions`` counts entries the policy pushed out and
    ``rejections`` new entries it refused to admit.
    """

    hits: int
    misses: int
    hit_ratio: float
    miss_cost: float
    evictions: int
    rejections: int
    adaptations: int
    currsize: int
    maxsize: int


def _check_maxsize(maxsize: object) -> int:
    if isinstance(maxsize, bool) or not isinstance(maxsize, int):
        raise TypeError(f"maxsize must be an int, not {type(maxsize).__name__}")
    if not 1 <= maxsize <= MAX_SIZE:
        raise ValueError(f"maxsize must be between 1 and {MAX_SIZE}, got {maxsize}")
    return maxsize


def _check_cost(cost: object) -> float:
    # Any real number (int, float, Fraction, Decimal, numpy scalars); bool and
    # complex are refused. Plain floats skip the ABC check, which alone cost
    # about 0.5 us per write.
    if type(cost) is float:
        if cost >= 0:  # also false for NaN
            return cost
        raise ValueError(f"cost must be a non-negative number, got {cost!r}")
    if isinstance(cost, bool) or not isinstance(cost, (numbers.Real, decimal.Decimal)):
        raise TypeError(f"cost must be a real number, not {type(cost).__name__}")
    try:
        value = float(cost)
    except OverflowError:
        raise ValueError("cost must be representable as a float; this one is too large") from None
    if math.isnan(value) or value < 0:
        raise ValueError(f"cost must be a non-negative number, got {cost!r}")
    return value


class _Entry:
    __slots__ = ("cost", "key", "value")

    def __init__(self, key: Any, value: Any, cost: float) -> None:
        self.key = key
        self.value = value
        self.cost = cost


class CorvaneCache(MutableMapping[K, V]):
    """A bounded, thread-safe mapping that keeps what is costly to recompute.

    Keys are any hashable objects and values any objects. ``set(key, value,
    cost)`` stores a value with the cost of getting it again (seconds, bytes,
    money: any non-negative unit, used consistently); ``cache[key] = value``
    stores it with cost 1. When the cache is full, the engine decides what to
    push out: new entries pass a FIFO, then a sampled approximate LRU, then a
    cost-aware LFU that keeps the entries with the highest cost x frequency,
    and the split of capacity between the three adapts to the workload.

    ``on_evict(key, value)`` is called for every entry the policy pushes out
    and for every new entry it refuses to admit, after the write that caused
    it has completed and outside the cache's lock; not for ``del``, ``pop``,
    overwrites or ``clear()``. If callbacks raise, every callback still runs,
    the cache stays consistent, and the first exception propagates from the
    write.

    Lookups (``cache[key]``, ``get``) count as hits or misses and feed the
    policy; ``in``, ``len``, iteration and the views do not. ``maxsize`` is
    rounded up to a multiple of 16 (the engine's 16 quanta); the ``maxsize``
    property reports the capacity actually used.
    """

    def __init__(self, maxsize: int, *, on_evict: Callable[[K, V], object] | None = None) -> None:
        self._impl = CorvaneCacheImpl(_check_maxsize(maxsize))
        # Refused here rather than at the first eviction, where the error
        # would come out of an unrelated write.
        if on_evict is not None and not callable(on_evict):
            raise TypeError(f"on_evict must be callable or None, not {type(on_evict).__name__}")
        self._on_evict = on_evict
        self._lock = threading.RLock()
        # key -> engine key; engine keys are never reused, so a stale one can
        # never name another entry.
        self._ids: dict[K, int] = {}
        self._entries: dict[int, _Entry] = {}
        self._next_id = 0
        self._hits = 0
        self._misses = 0
        self._miss_cost = 0.0
        self._evictions = 0
        self._rejections = 0
        # The engine counts adaptations over its lifetime; stats report them
        # since the last reset_stats().
        self._adaptations_before = 0

    # -- reads --------------------------------------------------------------

    def __getitem__(self, key: K) -> V:
        with self._lock:
            eid = self._ids.get(key)
            if eid is None:
                self._misses += 1
                raise KeyError(key)
            self._impl[eid]
            self._hits += 1
            value: V = self._entries[eid].value
            return value

    @overload
    def get(self, key: K, default: None = None) -> V | None: ...
    @overload
    def get(self, key: K, default: V) -> V: ...
    @overload
    def get(self, key: K, default: T) -> V | T: ...

    def get(self, key: K, default: Any = None) -> Any:
        with self._lock:
            eid = self._ids.get(key)
            if eid is None:
                self._misses += 1
                return default
            self._impl[eid]
            self._hits += 1
            return self._entries[eid].value

    # Under the lock like everything else: a write adds its key before it
    # drops the keys it evicted, and no reader may see that in between.
    def __contains__(self, key: object) -> bool:
        with self._lock:
            return key in self._ids

    def __len__(self) -> int:
        with self._lock:
            return len(self._ids)

    def __iter__(self) -> Iterator[K]:
        with self._lock:
            keys = list(self._ids)
        return iter(keys)

    def keys(self) -> KeysView[K]:
        return KeysView(self)

    def values(self) -> ValuesView[V]:
        return _ValuesView(self)

    def items(self) -> ItemsView[K, V]:
        return _ItemsView(self)

    def _snapshot(self) -> list[_Entry]:
        with self._lock:
            return [self._entries[eid] for eid in self._ids.values()]

    def _peek(self, key: K) -> Any:
        """The stored value, or _MISSING, without counting a lookup."""
        with self._lock:
            eid = self._ids.get(key)
            return _MISSING if eid is None else self._entries[eid].value

    def cost_of(self, key: K) -> float:
        """The cost stored with key; KeyError if absent. Not a lookup."""
        with self._lock:
            return self._entries[self._ids[key]].cost

    # -- writes -------------------------------------------------------------

    def __setitem__(self, key: K, value: V) -> None:
        self.set(key, value)

    def set(self, key: K, value: V, cost: float = 1.0) -> None:
        """Stores value under key with the cost of getting it again.

        Writing a stored key replaces its value and cost in place.
        """
        cost = _check_cost(cost)
        engine_pair = (cost * COST_SCALE, 1)
        notify: list[tuple[K, V]] = []
        with self._lock:
            # The key is hashed once per write: setdefault both finds a stored
            # key and reserves the place of a new one. A second hash after the
            # engine has stored the entry could raise (MemoryError, a flaky
            # __hash__) and leave the engine holding an id the table lacks.
            new_eid = self._next_id
            eid = self._ids.setdefault(key, new_eid)
            if eid != new_eid:
                self._impl.set_and_drain(eid, engine_pair)
                entry = self._entries[eid]
                entry.value = value
                entry.cost = cost
                return
            self._next_id += 1
            # The reserved key is the table's newest item: popitem() takes it
            # back without hashing it again.
            try:
                stored, evicted = self._impl.set_and_drain(eid, engine_pair)
            except BaseException:
                self._ids.popitem()
                raise
            self._miss_cost += cost
            if stored:
                self._entries[eid] = _Entry(key, value, cost)
            else:
                self._ids.popitem()
                self._rejections += 1
                notify.append((key, value))
            for gone in evicted:
                entry = self._entries.pop(gone)
                del self._ids[entry.key]
                self._evictions += 1
                notify.append((entry.key, entry.value))
        if notify and self._on_evict is not None:
            self._notify(notify)

    def _notify(self, evicted: list[tuple[K, V]]) -> None:
        assert self._on_evict is not None
        first_error: BaseException | None = None
        for key, value in evicted:
            try:
                self._on_evict(key, value)
            except Exception as error:  # every callback runs; the first error is re-raised
                if first_error is None:
                    first_error = error
        if first_error is not None:
            raise first_error

    def __delitem__(self, key: K) -> None:
        hash(key)  # an unhashable key is a TypeError even when the cache is empty
        with self._lock:
            eid = self._ids.pop(key)
            del self._entries[eid]
            del self._impl[eid]

    @overload
    def pop(self, key: K) -> V: ...
    @overload
    def pop(self, key: K, default: V) -> V: ...
    @overload
    def pop(self, key: K, default: T) -> V | T: ...

    def pop(self, key: K, default: Any = _MISSING) -> Any:
        """Removes key and returns its value (default, or KeyError, if absent).

        Not a lookup: counts neither a hit nor a miss.
        """
        hash(key)  # an unhashable key is a TypeError even when the cache is empty
        with self._lock:
            eid = self._ids.pop(key, None)
            if eid is None:
                if default is _MISSING:
                    raise KeyError(key)
                return default
            entry = self._entries.pop(eid)
            del self._impl[eid]
            return entry.value

    def popitem(self) -> tuple[K, V]:
        """Removes and returns the oldest inserted (key, value); KeyError if empty."""
        with self._lock:
            for key in self._ids:
                value = self.pop(key)
                return key, value
        raise KeyError("popitem(): cache is empty")

    def clear(self) -> None:
        with self._lock:
            self._impl.clear()
            self._ids.clear()
            self._entries.clear()

    # -- introspection ------------------------------------------------------

    @property
    def maxsize(self) -> int:
        return int(self._impl.maxsize)

    @property
    def allocation(self) -> Allocation:
        """The current split of the 16 quanta: (fifo, lru, lfu)."""
        # repr is "FIFO: a, ALRU: b, CA-LFU: c\n".
        parts = [int(part.split(":")[1]) for part in repr(self._impl).split(",")]
        return Allocation(*parts)

    def stats(self) -> CacheStats:
        with self._lock:
            lookups = self._hits + self._misses
            return CacheStats(
                hits=self._hits,
                misses=self._misses,
                hit_ratio=self._hits / lookups if lookups else 0.0,
                miss_cost=self._miss_cost,
                evictions=self._evictions,
                rejections=self._rejections,
                adaptations=int(self._impl.adaptations) - self._adaptations_before,
                currsize=len(self._ids),
                maxsize=self.maxsize,
            )

    def reset_stats(self) -> None:
        """Zeroes the counters of stats() and cache_info(); contents stay."""
        with self._lock:
            self._hits = 0
            self._misses = 0
            self._miss_cost = 0.0
            self._evictions = 0
            self._rejections = 0
            self._adaptations_before = int(self._impl.adaptations)

    def cache_info(self) -> CacheInfo:
        s = self.stats()
        return CacheInfo(
            s.hits, s.misses, s.maxsize, s.currsize, s.miss_cost, s.evictions, s.rejections, s.adaptations
        )

    def __repr__(self) -> str:
        return f"{type(self).__name__}(maxsize={self.maxsize}, currsize={len(self)})"

    # -- copying ------------------------------------------------------------

    def _contents(self) -> list[tuple[K, V, float]]:
        return [(e.key, e.value, e.cost) for e in self._snapshot()]

    def __copy__(self) -> CorvaneCache[K, V]:
        clone = type(self)(self.maxsize, on_evict=self._on_evict)
        for key, value, cost in self._contents():
            clone.set(key, value, cost)
        return clone

    def __reduce__(self) -> tuple[Any, ...]:
        # The callback is not pickled: it is often a lambda or a bound method
        # of something that should not travel with the data.
        return (_restore, (type(self), self.maxsize, self._contents()))


def _restore(
    cls: type[CorvaneCache[Any, Any]], maxsize: int, contents: list[tuple[Any, Any, float]]
) -> CorvaneCache[Any, Any]:
    cache = cls(maxsize)
    for key, value, cost in contents:
        cache.set(key, value, cost)
    return cache


class _ValuesView(ValuesView[V]):
    """Values without lookups: iterating does not count hits or feed the policy."""

    _mapping: CorvaneCache[Any, V]

    def __iter__(self) -> Iterator[V]:
        return iter([entry.value for entry in self._mapping._snapshot()])

    def __contains__(self, value: object) -> bool:
        return any(v is value or v == value for v in self)


class _ItemsView(ItemsView[K, V]):
    """Items without lookups: iterating does not count hits or feed the policy."""

    _mapping: CorvaneCache[K, V]

    def __iter__(self) -> Iterator[tuple[K, V]]:
        return iter([(entry.key, entry.value) for entry in self._mapping._snapshot()])

    def __contains__(self, item: object) -> bool:
        if not isinstance(item, tuple) or len(item) != 2:
            return False
        key, value = item
        with self._mapping._lock:
            eid = self._mapping._ids.get(key)
            if eid is None:
                return False
            stored = self._mapping._entries[eid].value
        return stored is value or stored == value
