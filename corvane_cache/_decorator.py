"""The ``cached`` memoizing decorator."""

from __future__ import annotations

import asyncio
import functools
import inspect
import threading
import time
from collections.abc import Awaitable, Callable, Hashable
from typing import TYPE_CHECKING, Any, Generic, ParamSpec, Protocol, TypeVar, cast, overload

from corvane_cache._cache import _MISSING, CacheInfo, CorvaneCache, _check_cost

if TYPE_CHECKING:
    from typing_extensions import Self  # typing.Self only from 3.11; never imported at run time

P = ParamSpec("P")
R = TypeVar("R")
R_co = TypeVar("R_co", covariant=True)

CostSpec = float | int | Callable[[Any], float] | None

_KWARGS_MARK = object()


class CachedMethod(Protocol[R_co]):
    """A memoized method bound to an instance; the cache is the function's.

    Calls are not checked against the method's parameters: a type cannot drop
    ``self`` from the function's parameter list.
    """

    cache: CorvaneCache[Hashable, Any]

    def __call__(self, *args: Any, **kwargs: Any) -> R_co: ...
    def cache_info(self) -> CacheInfo: ...
    def cache_clear(self) -> None: ...


class CachedFunction(Protocol[P, R_co]):
    """A function memoized by ``cached``, with its cache attached."""

    cache: CorvaneCache[Hashable, Any]

    def __call__(self, *args: P.args, **kwargs: P.kwargs) -> R_co: ...
    # Read from the class, a memoized method is the function itself; read from
    # an instance, a bound method whose attribute reads reach the function's.
    @overload
    def __get__(self, instance: None, owner: type | None = None) -> Self: ...
    @overload
    def __get__(self, instance: object, owner: type | None = None) -> CachedMethod[R_co]: ...
    def cache_info(self) -> CacheInfo: ...
    def cache_clear(self) -> None: ...


def _make_key(args: tuple[Any, ...], kwargs: dict[str, Any], typed: bool) -> Hashable:
    """A hashable key for a call, like functools.lru_cache's."""
    key: tuple[Any, ...] = args
    if kwargs:
        key += (_KWARGS_MARK,)
        for item in kwargs.items():
            key += item
    if typed:
        key += tuple(type(v) for v in args)
        if kwargs:
            key += tuple(type(v) for v in kwargs.values())
    return key


class _Flight:
    """One computation of a missing key that other callers may wait for.

    A KeyboardInterrupt from a signal handler may land between any two calls
    of the computing thread, so finishing a flight is one C call: releasing
    ``running``. Finishing through an Event could stop half-way (inside
    Event.set) and leave the waiters asleep for good.
    """

    __slots__ = ("error", "owner", "result", "retry", "running")

    def __init__(self) -> None:
        # Held from creation until the computation ends, then released once
        # and never taken for longer than a waiter's pass through it.
        self.running = threading.Lock()
        self.running.acquire()
        # The thread computing the key: a call for the key from inside its own
        # computation must not wait for itself.
        self.owner = threading.get_ident()
        self.result: Any = None
        self.error: Exception | None = None
        # Set when the computing caller was interrupted (KeyboardInterrupt,
        # SystemExit): waiters compute for themselves instead.
        self.retry = False

    def wait(self) -> None:
        # Waiters pass through one at a time. In a with statement CPython
        # runs no signal handler between acquiring and releasing, so an
        # interrupted waiter never keeps the lock from the others.
        with self.running:
            pass

    def done(self) -> bool:
        return not self.running.locked()


class _Memo(Generic[R]):
    """What the sync and async wrappers share: the cache, keys and costs.

    The wrappers look keys up through ``get`` and ``peek`` and fill them
    through ``compute``, which a memo with a shared tier behind the cache
    replaces (corvane_cache.redis._memo).
    """

    def __init__(
        self, maxsize: int, cost: CostSpec, key: Callable[..., Hashable] | None, typed: bool
    ) -> None:
        self.cache: CorvaneCache[Hashable, Any] = CorvaneCache(maxsize)
        # get(key, default) counts a lookup; peek(key, default) does not.
        self.get: Callable[[Hashable, Any], Any] = self.cache.get
        self.peek: Callable[[Hashable, Any], Any] = self.cache._peek
        if key is not None and not callable(key):
            raise TypeError(f"key must be callable or None, not {type(key).__name__}")
        self.key = key
        self.typed = typed
        if cost is not None and not callable(cost):
            _check_cost(cost)
        self.cost = cost

    def clear(self) -> None:
        """Forgets every result and zeroes the statistics, like lru_cache's."""
        self.cache.clear()
        self.cache.reset_stats()

    def make_key(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Hashable:
        if self.key is not None:
            return self.key(*args, **kwargs)
        return _make_key(args, kwargs, self.typed)

    def cost_of(self, result: Any, elapsed: float) -> float:
        if self.cost is None:
            return elapsed
        if callable(self.cost):
            return self.cost(result)
        return float(self.cost)

    def compute(
        self, key: Hashable, func: Callable[..., R], args: tuple[Any, ...], kwargs: dict[str, Any]
    ) -> R:
        """Runs a missing key's call and stores its result."""
        started = time.perf_counter()
        result = func(*args, **kwargs)
        self.cache.set(key, result, self.cost_of(result, time.perf_counter() - started))
        return result

    async def acompute(
        self, key: Hashable, func: Callable[..., Awaitable[R]], args: tuple[Any, ...], kwargs: dict[str, Any]
    ) -> R:
        started = time.perf_counter()
        result = await func(*args, **kwargs)
        self.cache.set(key, result, self.cost_of(result, time.perf_counter() - started))
        return result


def _sync_wrapper(func: Callable[P, R], memo: _Memo[R]) -> Callable[P, R]:
    flights: dict[Hashable, _Flight] = {}
    guard = threading.Lock()
    get, peek = memo.get, memo.peek

    def wrapper(*args: P.args, **kwargs: P.kwargs) -> R:
        key = memo.make_key(args, kwargs)
        value = get(key, _MISSING)
        if value is not _MISSING:
            return cast(R, value)
        # The flight this call lists, once it does. The try covers every
        # point after the listing, so that however the call ends (an
        # exception from a signal handler included) the flight is finished.
        mine: _Flight | None = None
        try:
            while True:
                with guard:
                    flight = flights.get(key)
                    if flight is not None and flight.done():
                        # Finished, yet still listed: its caller could not
                        # remove it (the key's hash raised). Never wait on it
                        # again.
                        flight = None
                    if flight is None:
                        # A leader that finished between our lookup and here
                        # has stored the value; take it without counting a
                        # lookup.
                        stored = peek(key, _MISSING)
                        if stored is not _MISSING:
                            return cast(R, stored)
                        # Bound before it is listed: if listing fails, the
                        # finally sees the key's entry is not ours.
                        mine = flights[key] = _Flight()
                        break
                    nested = flight.owner == threading.get_ident()
                if nested:
                    # Called for the key from inside this thread's own
                    # computation of it. It computes and returns without
                    # storing: the outermost computation stores its result,
                    # so the cache ends up holding what the outermost call
                    # returns, and what the key's waiters receive. Endless
                    # recursion on one key thus ends in RecursionError, as
                    # without the cache.
                    return func(*args, **kwargs)
                flight.wait()
                if flight.retry:
                    continue
                if flight.error is not None:
                    raise flight.error
                return cast(R, flight.result)
            result = memo.compute(key, func, args, kwargs)
            mine.result = result
            return result
        except Exception as error:
            if mine is not None:
                mine.error = error
            raise
        except BaseException:
            if mine is not None:
                mine.retry = True
            raise
        finally:
            if mine is not None:
                # Waiters are woken even when removing the flight fails (the
                # key's hash may raise, or an interrupt land here): a flight
                # left behind is done, and the next caller replaces it.
                try:
                    with guard:
                        if flights.get(key) is mine:
                            del flights[key]
                finally:
                    # Released directly, not through a method: a Python-level
                    # call could be interrupted on entry, before releasing.
                    mine.running.release()

    return wrapper


def _wake(waiter: asyncio.Future[None], flight: asyncio.Future[Any]) -> None:
    if not waiter.done():
        waiter.set_result(None)


def _async_wrapper(func: Callable[P, Awaitable[R]], memo: _Memo[R]) -> Callable[P, Awaitable[R]]:
    # Futures belong to one event loop, so computations in flight are keyed by
    # (loop, key); different loops (in different threads) each compute once.
    # Each flight is listed with the task computing it.
    flights: dict[
        tuple[asyncio.AbstractEventLoop, Hashable], tuple[asyncio.Future[Any], asyncio.Task[Any] | None]
    ] = {}
    get, peek = memo.get, memo.peek

    async def wrapper(*args: P.args, **kwargs: P.kwargs) -> R:
        key = memo.make_key(args, kwargs)
        value = get(key, _MISSING)
        if value is not _MISSING:
            return cast(R, value)
        loop = asyncio.get_running_loop()
        flight_key = (loop, key)
        task = asyncio.current_task()
        # A flight is removed as soon as it is resolved, with no await in
        # between; a resolved one still listed was left behind because the
        # key's hash raised on removal, and answers nobody.
        while (listed := flights.get(flight_key)) is not None and not listed[0].done():
            flight, owner = listed
            if owner is task and task is not None:
                # Awaited for the key from inside this task's own computation
                # of it: computed and returned without storing, as in the
                # sync wrapper, so the outermost computation's result is the
                # one stored and shared.
                return await func(*args, **kwargs)
            # The waiter awaits a future of its own, which the flight's end
            # resolves whatever that end is. A CancelledError from it can thus
            # only be this task's own cancellation, even when the computing
            # task was cancelled in the same loop pass; and cancelling a
            # waiter cancels neither the flight nor the other waiters.
            woken = loop.create_future()
            wake = functools.partial(_wake, woken)
            flight.add_done_callback(wake)
            try:
                await woken
            finally:
                flight.remove_done_callback(wake)
            if not flight.cancelled():
                return cast(R, flight.result())
            # The computing task was cancelled; compute here instead.
        stored = peek(key, _MISSING)
        if stored is not _MISSING:
            return cast(R, stored)
        flight = loop.create_future()
        flights[flight_key] = (flight, task)
        try:
            result = await memo.acompute(key, func, args, kwargs)
            flight.set_result(result)
            return result
        except Exception as error:
            shared = error
            if isinstance(error, StopIteration):
                # A future refuses StopIteration, and a coroutine cannot let one
                # out (PEP 479 turns it into RuntimeError): share a RuntimeError.
                shared = RuntimeError("coroutine raised StopIteration")
                shared.__cause__ = error
            flight.set_exception(shared)
            flight.exception()  # retrieved: no "never retrieved" log when nobody waits
            raise shared  # noqa: B904 -- its cause, if any, is set above; shared may be error itself
        except BaseException:
            flight.cancel()
            raise
        finally:
            del flights[flight_key]

    return wrapper


@overload
def cached(
    maxsize: Callable[P, R],
    /,
    *,
    cost: CostSpec = None,
    key: Callable[..., Hashable] | None = None,
    typed: bool = False,
    remote: object = None,
    namespace: str | None = None,
    ttl: float | None = None,
) -> CachedFunction[P, R]: ...
@overload
def cached(
    maxsize: int = 1024,
    *,
    cost: CostSpec = None,
    key: Callable[..., Hashable] | None = None,
    typed: bool = False,
    remote: object = None,
    namespace: str | None = None,
    ttl: float | None = None,
) -> Callable[[Callable[P, R]], CachedFunction[P, R]]: ...


def cached(
    maxsize: int | Callable[..., Any] = 1024,
    *,
    cost: CostSpec = None,
    key: Callable[..., Hashable] | None = None,
    typed: bool = False,
    remote: object = None,
    namespace: str | None = None,
    ttl: float | None = None,
) -> Any:
    """Memoizes a function, method or ``async def`` function in a CorvaneCache.

    The miss cost of a call is, with ``cost=None``, the wall time it took;
    ``cost`` may also be a number (every result costs the same) or a function
    of the result. ``key(*args, **kwargs)`` replaces the default key, which,
    as in ``functools.lru_cache``, is built from the positional and keyword
    arguments (and their types when ``typed``). Concurrent callers of one
    missing key compute it once: the others wait and share its result or its
    exception. A call for the key made from inside its own computation (by
    the same thread, or the same task for a coroutine) does not wait: it
    computes, and the outermost call's result is the one stored. The wrapper
    has ``cache``, ``cache_info()`` and ``cache_clear()``. ``@cached``
    without arguments uses maxsize 1024, and so does ``cached(func,
    cost=..., key=..., typed=...)``.

    With ``remote`` (a ``redis.Redis`` client, a ``redis.asyncio.Redis`` one
    for an ``async def`` function, or a ``corvane_cache.redis.Remote``), the
    cache is the local tier of a ``corvane_cache.redis`` tier shared by every
    process that uses ``namespace``, whose entries expire after ``ttl``
    seconds (None: never): see docs/redis.md.
    """
    if callable(maxsize):
        return cached(cost=cost, key=key, typed=typed, remote=remote, namespace=namespace, ttl=ttl)(maxsize)
    if remote is None and (namespace is not None or ttl is not None):
        raise TypeError("namespace and ttl apply to a shared tier: give remote= too")

    def decorator(func: Callable[P, R]) -> CachedFunction[P, R]:
        memo: _Memo[R]
        if remote is None:
            memo = _Memo(maxsize, cost, key, typed)
        else:
            from corvane_cache.redis._memo import RemoteMemo  # the optional extra

            memo = RemoteMemo(
                maxsize, cost, key, typed, remote, namespace, ttl, inspect.iscoroutinefunction(func)
            )
        wrapper: Callable[..., Any]
        if inspect.iscoroutinefunction(func):
            wrapper = _async_wrapper(cast(Callable[P, Awaitable[R]], func), memo)
        else:
            wrapper = _sync_wrapper(func, memo)
        wrapper = functools.wraps(func)(wrapper)
        wrapper.cache = memo.cache  # type: ignore[attr-defined]
        wrapper.cache_info = memo.cache.cache_info  # type: ignore[attr-defined]
        wrapper.cache_clear = memo.clear  # type: ignore[attr-defined]
        if remote is not None:
            wrapper.tier = memo.tier  # type: ignore[attr-defined]
        return cast(CachedFunction[P, R], wrapper)

    return decorator
