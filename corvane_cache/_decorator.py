"""The ``cached`` memoizing decorator."""

from __future__ import annotations

import asyncio
import functools
import inspect
import threading
import time
import weakref
from collections.abc import Awaitable, Callable, Hashable
from typing import TYPE_CHECKING, Any, Generic, ParamSpec, Protocol, TypedDict, TypeVar, cast, overload

from corvane_cache._cache import _MISSING, CacheInfo, CorvaneCache, Policy, _check_cost
from corvane_cache._core import CachedFunction as _CachedFunction
from corvane_cache._core import CallKey

if TYPE_CHECKING:
    from typing_extensions import Self  # typing.Self only from 3.11; never imported at run time

P = ParamSpec("P")
R = TypeVar("R")
R_co = TypeVar("R_co", covariant=True)

CostSpec = float | int | Callable[[Any], float] | None

_KWARGS_MARK = object()


class CacheParameters(TypedDict):
    """What ``cache_parameters()`` returns, as ``functools.lru_cache``'s."""

    maxsize: int
    typed: bool


class CachedMethod(Protocol[R_co]):
    """A memoized method bound to an instance; the cache is the function's.

    Calls are not checked against the method's parameters: a type cannot drop
    ``self`` from the function's parameter list.
    """

    cache: CorvaneCache[Hashable, Any]

    def __call__(self, *args: Any, **kwargs: Any) -> R_co: ...
    def cache_info(self) -> CacheInfo: ...
    def cache_clear(self) -> None: ...
    def cache_parameters(self) -> CacheParameters: ...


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
    def cache_parameters(self) -> CacheParameters: ...

    # Annotations only: assigned in a class body, these names would be the
    # Protocol's own.
    __name__: str
    __qualname__: str

    @property
    def __wrapped__(self) -> Callable[P, R_co]: ...


def _make_key(args: tuple[Any, ...], kwargs: dict[str, Any], typed: bool) -> Hashable:
    """A hashable key for a call, like functools.lru_cache's (and the C
    wrapper's): one positional int or str is its own key."""
    if not kwargs and not typed and len(args) == 1 and type(args[0]) in (int, str):
        return args[0]  # type: ignore[no-any-return]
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
        self,
        maxsize: int,
        cost: CostSpec,
        key: Callable[..., Hashable] | None,
        typed: bool,
        ttl: float | None = None,
        timer: Callable[[], float] = time.monotonic,
        policy: Policy = "corvane",
    ) -> None:
        self.cache: CorvaneCache[Hashable, Any] = CorvaneCache(maxsize, policy=policy, ttl=ttl, timer=timer)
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


def _sync_miss(
    func: Callable[..., R], memo: _Memo[R]
) -> Callable[[Hashable, tuple[Any, ...], dict[str, Any]], R]:
    """What a plain function's call does when its lookup of key missed."""
    flights: dict[Hashable, _Flight] = {}
    guard = threading.Lock()
    peek = memo.peek

    def miss(key: Hashable, args: tuple[Any, ...], kwargs: dict[str, Any]) -> R:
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

    return miss


def _sync_wrapper(func: Callable[P, R], memo: _Memo[R]) -> Callable[P, R]:
    """The wrapper in Python, for a memo whose lookups are not the cache's own
    (a shared tier's); the others get the C one, _CachedFunction."""
    get = memo.get
    miss = _sync_miss(func, memo)

    def wrapper(*args: P.args, **kwargs: P.kwargs) -> R:
        key = memo.make_key(args, kwargs)
        value = get(key, _MISSING)
        if value is not _MISSING:
            return cast(R, value)
        return miss(key, args, kwargs)

    return wrapper


class _Token:
    """Stands for an instance in the keys of its memoized method's calls; its
    weak reference's callback drops those entries when the instance goes."""

    __slots__ = ("ref",)

    ref: weakref.ref[Any]


class _Instances:
    """The tokens of the instances a memoized method was called on, by id.

    An instance that cannot be weakly referenced is its own token: its calls
    are keyed by the instance itself, which its entries keep alive.
    """

    def __init__(self, cache: CorvaneCache[Hashable, Any]) -> None:
        self.cache = cache
        # Listed until the instance dies, so an id is never another's here.
        self.tokens: dict[int, _Token] = {}
        # Tokens whose entries could not be dropped yet: the cache was
        # writing when the collector ran the callback.
        self.pending: list[_Token] = []

    def token_for(self, instance: object) -> object:
        ident = id(instance)
        listed = self.tokens.get(ident)
        if listed is not None:  # listed by another thread meanwhile
            return listed
        token = _Token()
        try:
            token.ref = weakref.ref(instance, lambda _: self.forget(ident, token))
        except TypeError:
            return instance
        self.tokens[ident] = token
        return token

    def forget(self, ident: int, token: _Token) -> None:
        if self.tokens.get(ident) is token:
            del self.tokens[ident]
        self.pending.append(token)
        if self.cache._writing:
            return
        # Held while their ids are compared, so no id is reused meanwhile.
        dropped, self.pending = self.pending, []
        gone = {id(t) for t in dropped}
        # One pass over the keys per collected instance: entries are not
        # listed per instance, as evictions would leave such lists stale.
        for key in self.cache._keys():
            if isinstance(key, CallKey) and len(key) and id(key[0]) in gone:
                self.cache.pop(key, None)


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
    timer: Callable[[], float] = time.monotonic,
    policy: Policy = "corvane",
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
    timer: Callable[[], float] = time.monotonic,
    policy: Policy = "corvane",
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
    timer: Callable[[], float] = time.monotonic,
    policy: Policy = "corvane",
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
    has ``cache``, and ``cache_info()``, ``cache_parameters()`` and
    ``cache_clear()`` as ``functools.lru_cache``'s. ``@cached`` without
    arguments uses maxsize 1024, and so does ``cached(func, cost=...,
    key=..., typed=...)``.

    A method's calls through an instance are keyed by a token for the
    instance, not by the instance: the cache keeps no instance alive, and an
    instance's entries go when it is collected (docs/guide.md, "Memoizing
    functions"). ``@cached`` may sit above ``@classmethod`` or
    ``@staticmethod``.

    ``policy="reference"`` runs the engine's reference design instead of
    the package's policy, as ``CorvaneCache(policy=...)`` does, for
    comparison; ``cache.policy`` says which one the cache runs.

    ``ttl`` (seconds; None: never) makes every result expire that long after
    it was stored, on the clock ``timer`` reads (``time.monotonic`` unless a
    test clock is given): an expired result is computed again.

    With ``remote`` (a ``redis.Redis`` client, a ``redis.asyncio.Redis`` one
    for an ``async def`` function, or a ``corvane_cache.redis.Remote``), the
    cache is the local tier of a ``corvane_cache.redis`` tier shared by every
    process that uses ``namespace``, whose entries expire after ``ttl``
    seconds (None: never): see docs/redis.md.
    """
    if callable(maxsize) or isinstance(maxsize, (classmethod, staticmethod)):
        return cached(
            cost=cost,
            key=key,
            typed=typed,
            remote=remote,
            namespace=namespace,
            ttl=ttl,
            timer=timer,
            policy=policy,
        )(maxsize)
    if remote is None and namespace is not None:
        raise TypeError("namespace applies to a shared tier: give remote= too")
    if remote is not None and timer is not time.monotonic:
        # The shared tier's expiry runs on Redis's clock, not on a timer here.
        raise TypeError("timer applies to a cache without remote=; a shared tier expires on Redis's clock")

    def decorator(func: Callable[P, R]) -> CachedFunction[P, R]:
        if isinstance(func, (classmethod, staticmethod)):
            # The function inside is memoized, and wrapped again.
            return cast(CachedFunction[P, R], type(func)(decorator(func.__func__)))
        memo: _Memo[R]
        if remote is None:
            memo = _Memo(maxsize, cost, key, typed, ttl, timer, policy)
        else:
            from corvane_cache.redis._memo import RemoteMemo  # the optional extra

            memo = RemoteMemo(
                maxsize,
                cost,
                key,
                typed,
                remote,
                namespace,
                ttl,
                inspect.iscoroutinefunction(func),
                policy,
            )
        wrapper: Any
        if inspect.iscoroutinefunction(func):
            wrapper = _async_wrapper(cast(Callable[P, Awaitable[R]], func), memo)
        elif remote is None:
            instances = _Instances(memo.cache)
            wrapper = _CachedFunction(
                func, memo.cache, _sync_miss(func, memo), key, typed, instances.tokens, instances.token_for
            )
        else:
            wrapper = _sync_wrapper(func, memo)
        functools.update_wrapper(wrapper, func)
        wrapper.cache = memo.cache
        wrapper.cache_info = memo.cache.cache_info
        wrapper.cache_clear = memo.clear
        parameters = {"maxsize": memo.cache.maxsize, "typed": typed}
        wrapper.cache_parameters = lambda: dict(parameters)
        if remote is not None:
            wrapper.tier = memo.tier  # type: ignore[attr-defined]
        return cast(CachedFunction[P, R], wrapper)

    return decorator
