"""The CorvaneCache mapping over the engine's integer-keyed cache."""

from __future__ import annotations

import decimal
import inspect
import math
import numbers
import time
from collections.abc import Callable, ItemsView, Iterator, KeysView, MutableMapping, ValuesView
from dataclasses import dataclass
from typing import Any, Literal, NamedTuple, TypeVar

from corvane_cache import _core
from corvane_cache._core import MappingCore

K = TypeVar("K")
V = TypeVar("V")
T = TypeVar("T")

# The engine ranks entries by an integer score, trunc(cost x value x
# frequency); the core scales every cost by 2**20, which keeps costs down to
# about 1e-6 apart (0.001 and 0.002 score 1048 and 2097 per access) while a
# cost x frequency up to about 1.7e13 stays below the score's ceiling of 2**64.
COST_SCALE = float(_core.COST_SCALE)
MAX_SIZE = 2**24

_MISSING: Any = object()

# "corvane": the package's policy; "reference": the engine's reference design,
# as _corvane_cache_impl runs it, for comparison (docs/guide.md, "The policy").
Policy = Literal["corvane", "reference"]

#: Why an entry left the cache, as a three-parameter ``on_evict`` hears it:
#: the policy pushed it out to make room, refused to admit it, or its time to
#: live ran out.
EvictionReason = Literal["evicted", "refused", "expired"]

#: ``on_evict(key, value)``, or ``on_evict(key, value, reason)`` for a
#: callback that takes three positional parameters.
OnEvict = Callable[[K, V], object] | Callable[[K, V, EvictionReason], object]


class Allocation(NamedTuple):
    """How the cache's 16 quanta are split between its three blocks; the
    three always add up to 16."""

    #: Quanta of the FIFO block that every new entry enters first.
    fifo: int
    #: Quanta of the sampled approximate-LRU block.
    lru: int
    #: Quanta of the cost-aware LFU block.
    lfu: int


class CacheInfo(NamedTuple):
    """``functools.lru_cache``'s statistics tuple: it unpacks and compares
    as that one does; :meth:`CorvaneCache.stats` has the other counters."""

    #: Lookups that found their key.
    hits: int
    #: Lookups that found nothing.
    misses: int
    #: The capacity in entries, after rounding up to a multiple of 16.
    maxsize: int
    #: Entries held now.
    currsize: int


@dataclass(frozen=True)
class CacheStats:
    """A snapshot of a cache's counters, each counted since the cache was
    made or ``reset_stats()`` last ran.

    - ``hits``: lookups (``cache[key]``, ``get``) that found their key.
    - ``misses``: lookups that found nothing, an expired entry included.
    - ``hit_ratio``: ``hits / (hits + misses)``, 0.0 before the first lookup.
    - ``miss_cost``: the costs the caller paid after a miss: the cost of each
      ``set`` (or ``cache[key] = value``) of a key whose lookup had just
      missed; a ``set`` that follows no miss adds nothing.
    - ``evictions``: entries the policy pushed out to make room.
    - ``rejections``: new entries the policy refused to admit.
    - ``adaptations``: moves of a quantum of capacity between the blocks.
    - ``expirations``: entries removed because their time to live ran out.
    - ``currsize``: unexpired entries held when the snapshot was taken.
    - ``maxsize``: the capacity, maxsize rounded up to a multiple of 16.
    """

    #: Lookups (``cache[key]``, ``get``) that found their key.
    hits: int
    #: Lookups that found nothing, an expired entry included.
    misses: int
    #: ``hits / (hits + misses)``, 0.0 before the first lookup.
    hit_ratio: float
    #: The summed costs of the ``set`` calls that followed a missed lookup
    #: of the same key.
    miss_cost: float
    #: Entries the policy pushed out to make room.
    evictions: int
    #: New entries the policy refused to admit, judged worth less than the
    #: entry they would have pushed out.
    rejections: int
    #: Moves of a quantum of capacity between the three blocks.
    adaptations: int
    #: Entries removed because their time to live ran out.
    expirations: int
    #: Unexpired entries held when the snapshot was taken.
    currsize: int
    #: The capacity in entries, after rounding up to a multiple of 16.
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


def _check_ttl(ttl: object) -> float:
    """The default ttl in seconds, math.inf for None."""
    if ttl is None:
        return math.inf
    if isinstance(ttl, bool) or not isinstance(ttl, (numbers.Real, decimal.Decimal)):
        raise TypeError(f"ttl must be a real number of seconds or None, not {type(ttl).__name__}")
    try:
        value = float(ttl)
    except OverflowError:
        raise ValueError("ttl must be representable as a float; this one is too large") from None
    if not 0 < value < math.inf:
        raise ValueError(f"ttl must be a positive, finite number of seconds or None, got {ttl!r}")
    return value


def _takes_reason(on_evict: Callable[..., object]) -> bool:
    """Whether on_evict takes (key, value, reason): three positional
    parameters. A callback with only *args, or without a signature (some
    builtins), gets (key, value) as it always did."""
    try:
        parameters = inspect.signature(on_evict).parameters.values()
    except (TypeError, ValueError):
        return False
    positional = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
    return sum(p.kind in positional for p in parameters) >= 3


def _check_on_evict(on_evict: object) -> bool:
    # Refused here rather than at the first eviction, where the error would
    # come out of an unrelated write.
    if on_evict is None:
        return False
    if not callable(on_evict):
        raise TypeError(f"on_evict must be callable or None, not {type(on_evict).__name__}")
    return _takes_reason(on_evict)


# What a copy carries of the counters: hits, misses, miss_cost, evictions,
# rejections, adaptations, expirations.
_Counters = tuple[int, int, float, int, int, int, int]


class CorvaneCache(MappingCore[K, V], MutableMapping[K, V]):
    """A bounded, thread-safe mapping that keeps what is costly to recompute.

    Keys are any hashable objects and values any objects. ``set(key, value,
    cost)`` stores a value with the cost of getting it again (seconds, bytes,
    money: any non-negative unit, used consistently); ``cache[key] = value``
    stores it with cost 1. When the cache is full, the engine decides what to
    push out: new entries pass a FIFO, then a sampled approximate LRU, then a
    cost-aware LFU that keeps the entries with the highest cost x frequency,
    and the split of capacity between the three adapts to the workload.

    ``ttl`` gives entries a default time to live in seconds, measured on
    ``timer`` (``time.monotonic`` unless given); ``set(key, value, cost,
    ttl=...)`` gives one entry its own, and ``ttl=math.inf`` stores one
    without expiry. An expired entry reads as absent everywhere; it leaves
    the cache at the latest when a write needs its room, or on ``expire()``.

    ``on_evict(key, value)`` is called for every entry the policy pushes out,
    every new entry it refuses to admit and every expired entry removed,
    after the call that removed it has completed and outside the cache's
    writer lock; not for ``del``, ``pop``, overwrites or ``clear()``. A
    callback that takes three positional parameters is called with
    ``(key, value, reason)``, reason being ``"evicted"``, ``"refused"`` or
    ``"expired"``. If callbacks raise, every callback still runs, the cache
    stays consistent, and the first exception propagates.

    Lookups (``cache[key]``, ``get``) count as hits or misses and feed the
    policy; ``in``, ``len``, iteration and the views do not. ``maxsize`` is
    rounded up to a multiple of 16 (the engine's 16 quanta); the ``maxsize``
    property reports the capacity actually used.

    ``policy="reference"`` runs the engine's reference design (the one
    ``_corvane_cache_impl`` runs, which stamps recency with the millisecond
    clock) instead of the package's tuned policy, for comparison; the
    ``policy`` property says which one a cache runs.

    ``copy.copy``, ``copy.deepcopy`` and pickle make the same copy: the
    unexpired entries, each with the time it has left to live (counted again
    from the timer when the copy is made or unpickled), and ``maxsize``,
    ``policy``, ``ttl``, ``timer`` and the statistics; never ``on_evict``,
    which can be set again with ``copy.on_evict = callback``.

    The mapping operations run in C (``corvane_cache._core``): lookups take
    no lock, writes exclude each other, and a reader never sees a write half
    done. A key whose ``__hash__`` or ``__eq__`` writes to the cache that is
    storing it gets a RuntimeError instead of a deadlock.
    """

    def __init__(
        self,
        maxsize: int,
        *,
        on_evict: OnEvict[K, V] | None = None,
        policy: Policy = "corvane",
        ttl: float | None = None,
        timer: Callable[[], float] = time.monotonic,
    ) -> None:
        with_reason = _check_on_evict(on_evict)
        if policy not in ("corvane", "reference"):
            raise ValueError(f"policy must be 'corvane' or 'reference', not {policy!r}")
        default_ttl = _check_ttl(ttl)
        if not callable(timer):
            raise TypeError(f"timer must be callable, not {type(timer).__name__}")
        super().__init__(
            _check_maxsize(maxsize),
            on_evict,
            _check_cost,
            policy == "reference",
            timer=timer,
            ttl=default_ttl,
            # Read in C, with the same values, without a call into Python.
            monotonic=timer is time.monotonic,
            with_reason=with_reason,
        )

    # Implemented by the C base (typed in _core.pyi): __getitem__, get, set,
    # __setitem__, __delitem__, pop, clear, expire, __contains__, __len__,
    # __iter__, cost_of, reset_stats, maxsize, policy, ttl and timer.

    @property
    def on_evict(self) -> OnEvict[K, V] | None:
        """The eviction callback, or None; assignable, checked as in
        ``__init__`` (a copy has none until one is assigned)."""
        return super().on_evict

    @on_evict.setter
    def on_evict(self, on_evict: OnEvict[K, V] | None) -> None:
        self._set_on_evict(on_evict, _check_on_evict(on_evict))

    def keys(self) -> KeysView[K]:
        """A view of the keys; iterating it counts no lookups and feeds no policy."""
        return KeysView(self)

    def values(self) -> ValuesView[V]:
        """A view of the values; iterating it counts no lookups and feeds no policy."""
        return _ValuesView(self)

    def items(self) -> ItemsView[K, V]:
        """A view of the (key, value) pairs; iterating it, or asking whether a
        pair is in it, counts no lookups and feeds no policy."""
        return _ItemsView(self)

    def popitem(self) -> tuple[K, V]:
        """Removes and returns the oldest inserted (key, value); KeyError if empty."""
        while True:
            key = self._oldest(_MISSING)
            if key is _MISSING:
                raise KeyError("popitem(): cache is empty")
            value = self.pop(key, _MISSING)
            if value is not _MISSING:  # else another thread removed it first
                return key, value

    # -- introspection ------------------------------------------------------

    @property
    def allocation(self) -> Allocation:
        """The current split of the 16 quanta: (fifo, lru, lfu)."""
        return Allocation(*self._allocation())

    def stats(self) -> CacheStats:
        """A snapshot of the counters since the cache was made or
        :meth:`reset_stats` last ran (``currsize`` and ``maxsize`` are the
        present ones)."""
        hits, misses, miss_cost, evictions, rejections, adaptations, expirations, currsize, maxsize = (
            self._counters()
        )
        lookups = hits + misses
        return CacheStats(
            hits=hits,
            misses=misses,
            hit_ratio=hits / lookups if lookups else 0.0,
            miss_cost=miss_cost,
            evictions=evictions,
            rejections=rejections,
            adaptations=adaptations,
            expirations=expirations,
            currsize=currsize,
            maxsize=maxsize,
        )

    def cache_info(self) -> CacheInfo:
        """``hits, misses, maxsize, currsize`` as a ``functools.lru_cache``-style
        named tuple."""
        s = self.stats()
        return CacheInfo(s.hits, s.misses, s.maxsize, s.currsize)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(maxsize={self.maxsize}, currsize={len(self)})"

    # -- copying ------------------------------------------------------------
    # One rule for copy.copy, copy.deepcopy and pickle (the class docstring):
    # everything but on_evict, each entry with the time it has left.

    def _state(self) -> tuple[list[tuple[K, V, float, float | None]], dict[str, Any] | None, _Counters]:
        hits, misses, miss_cost, evictions, rejections, adaptations, expirations, _, _ = self._counters()
        counters = (hits, misses, miss_cost, evictions, rejections, adaptations, expirations)
        return self._entries_with_ttl(), self.__dict__ or None, counters

    def __copy__(self) -> CorvaneCache[K, V]:
        clone = _restore(type(self), self.maxsize, None, self.policy, self.ttl, self.timer)
        clone.__setstate__(self._state())
        return clone

    def __reduce__(self) -> tuple[Any, ...]:
        # The contents travel as state, not as constructor arguments: pickle
        # and deepcopy record the new cache before they copy its contents, so
        # a cache that holds itself comes back holding its copy. The callback
        # does not travel: it is often a lambda or a bound method of something
        # that should not travel with the data.
        return (_restore, (type(self), self.maxsize, None, self.policy, self.ttl, self.timer), self._state())

    def __setstate__(self, state: tuple[Any, ...]) -> None:
        # (entries, attributes[, counters]): pickles made before the counters
        # travelled hold (key, value, cost) triples and no counters.
        entries, attributes, *counters = state
        if attributes:
            self.__dict__.update(attributes)
        for key, value, cost, *left in entries:
            ttl = left[0] if left else None
            self.set(key, value, cost, ttl=math.inf if ttl is None else ttl)
        if counters:
            self._restore_counters(*counters[0])


def _restore(
    cls: type[CorvaneCache[Any, Any]],
    maxsize: int,
    on_evict: OnEvict[Any, Any] | None = None,
    policy: Policy = "corvane",
    ttl: float | None = None,
    timer: Callable[[], float] = time.monotonic,
) -> CorvaneCache[Any, Any]:
    """An empty cache of class cls. A subclass's __init__ is not called (it
    may take other arguments): its attributes come back with the state."""
    cache = cls.__new__(cls)
    CorvaneCache.__init__(cache, maxsize, on_evict=on_evict, policy=policy, ttl=ttl, timer=timer)
    return cache


class _ValuesView(ValuesView[V]):
    """Values without lookups: iterating does not count hits or feed the policy."""

    _mapping: CorvaneCache[Any, V]

    def __iter__(self) -> Iterator[V]:
        return iter([value for _, value, _ in self._mapping._entries()])

    def __contains__(self, value: object) -> bool:
        return any(v is value or v == value for v in self)


class _ItemsView(ItemsView[K, V]):
    """Items without lookups: iterating does not count hits or feed the policy."""

    _mapping: CorvaneCache[K, V]

    def __iter__(self) -> Iterator[tuple[K, V]]:
        return iter([(key, value) for key, value, _ in self._mapping._entries()])

    def __contains__(self, item: object) -> bool:
        if not isinstance(item, tuple) or len(item) != 2:
            return False
        key, value = item
        stored = self._mapping._peek(key, _MISSING)
        if stored is _MISSING:
            return False
        return stored is value or stored == value
