"""The ``cachedmethod`` decorator: methods memoized in a cache each instance keeps."""

from __future__ import annotations

import functools
import inspect
import time
from collections.abc import Awaitable, Callable, Hashable, MutableMapping
from contextlib import AbstractContextManager
from typing import Any, Concatenate, ParamSpec, TypeVar, cast

from corvane_cache._cache import _MISSING, CorvaneCache
from corvane_cache.keys import methodkey

P = ParamSpec("P")
R = TypeVar("R")
S = TypeVar("S")

CacheGetter = Callable[[Any], MutableMapping[Any, Any] | None]
LockGetter = Callable[[Any], AbstractContextManager[Any]]


def _lookup(cache: MutableMapping[Any, Any], key: Hashable) -> Any:
    """The value stored for key, or _MISSING; a CorvaneCache counts the lookup."""
    if isinstance(cache, CorvaneCache):
        return cache.get(key, _MISSING)
    try:
        return cache[key]
    except KeyError:
        return _MISSING


def _store(cache: MutableMapping[Any, Any], key: Hashable, value: Any, elapsed: float) -> None:
    if isinstance(cache, CorvaneCache):
        cache.set(key, value, elapsed)
        return
    try:
        cache[key] = value
    except ValueError:
        # A cachetools cache refuses a value larger than its whole capacity
        # this way; the result is returned uncached, as cachetools does.
        pass


def _find(mapping: MutableMapping[Any, Any], key: Hashable, lock: AbstractContextManager[Any] | None) -> Any:
    if lock is None:
        return _lookup(mapping, key)
    with lock:
        return _lookup(mapping, key)


def _keep(
    mapping: MutableMapping[Any, Any],
    key: Hashable,
    value: Any,
    elapsed: float,
    lock: AbstractContextManager[Any] | None,
) -> Any:
    """Stores value and returns it; under a lock, unless a concurrent call
    stored one first, which it returns instead, so that racing callers all
    return the same object."""
    if lock is None:
        _store(mapping, key, value, elapsed)
        return value
    with lock:
        if isinstance(mapping, CorvaneCache):
            stored = mapping._peek(key, _MISSING)
        else:
            stored = mapping.get(key, _MISSING)
        if stored is not _MISSING:
            return stored
        _store(mapping, key, value, elapsed)
    return value


def cachedmethod(
    cache: CacheGetter,
    key: Callable[..., Hashable] = methodkey,
    lock: LockGetter | None = None,
) -> Callable[[Callable[Concatenate[S, P], R]], Callable[Concatenate[S, P], R]]:
    """Memoizes a method in a cache that the instance provides.

    ``cache(self)`` returns the mapping to use: a ``CorvaneCache``, which
    stores each result with the wall time of the call as its miss cost, or
    any other mutable mapping (a cachetools cache, a dict), which stores it
    with ``cache[key] = value``; if it returns None, the method is called
    uncached. ``key(self, *args, **kwargs)`` builds the key (``methodkey``,
    the default, leaves ``self`` out: instances with separate caches need no
    part of it). With ``lock``, ``lock(self)`` returns a context manager held
    around each lookup and store, never during the call itself; two calls
    that miss the same key together both compute it and return the value
    stored first. Exceptions are not cached.

    The parameters are cachetools' ``cachedmethod``'s; ``async def`` methods
    are memoized too (their lock, if any, is an ordinary one: it is never held
    across an ``await``).
    """
    if not callable(cache):
        raise TypeError(f"cache must be a callable returning a mapping, not {type(cache).__name__}")
    if not callable(key):
        raise TypeError(f"key must be callable, not {type(key).__name__}")
    if lock is not None and not callable(lock):
        raise TypeError(f"lock must be a callable returning a context manager, not {type(lock).__name__}")

    def decorator(method: Callable[Concatenate[S, P], R]) -> Callable[Concatenate[S, P], R]:
        if inspect.iscoroutinefunction(method):
            return cast(Callable[Concatenate[S, P], R], _async_wrapper(method, cache, key, lock))

        @functools.wraps(method)
        def wrapper(self: S, /, *args: P.args, **kwargs: P.kwargs) -> R:
            mapping = cache(self)
            if mapping is None:
                return method(self, *args, **kwargs)
            k = key(self, *args, **kwargs)
            value = _find(mapping, k, None if lock is None else lock(self))
            if value is not _MISSING:
                return cast(R, value)
            started = time.perf_counter()
            result = method(self, *args, **kwargs)
            elapsed = time.perf_counter() - started
            return cast(R, _keep(mapping, k, result, elapsed, None if lock is None else lock(self)))

        return wrapper

    return decorator


def _async_wrapper(
    method: Callable[..., Awaitable[Any]],
    cache: CacheGetter,
    key: Callable[..., Hashable],
    lock: LockGetter | None,
) -> Callable[..., Awaitable[Any]]:
    @functools.wraps(method)
    async def wrapper(self: Any, /, *args: Any, **kwargs: Any) -> Any:
        mapping = cache(self)
        if mapping is None:
            return await method(self, *args, **kwargs)
        k = key(self, *args, **kwargs)
        value = _find(mapping, k, None if lock is None else lock(self))
        if value is not _MISSING:
            return value
        started = time.perf_counter()
        result = await method(self, *args, **kwargs)
        elapsed = time.perf_counter() - started
        return _keep(mapping, k, result, elapsed, None if lock is None else lock(self))

    return wrapper
