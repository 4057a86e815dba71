"""Key functions for memoizing decorators, interchangeable with cachetools'.

A key is laid out as the one ``cachetools.keys`` builds for the same
arguments: the positional arguments, then, if there are keyword arguments, a
separator and the ``(name, value)`` pairs sorted by name; the typed variants
append the types of the keyword values, then of the positional ones. Keys of
positional arguments alone equal cachetools' and hash alike; keys with keyword
arguments carry a separator of this module's own, so that building a key
never depends on whether another library is installed.

Arguments are not hashed when the key is built: an unhashable one raises
``TypeError`` when the key is first hashed, as cachetools' keys do. The hash
is computed once per key object, however often a cache hashes it.
"""

from __future__ import annotations

from collections.abc import Hashable
from typing import Any


class _HashedKey(tuple[Hashable, ...]):
    """A tuple that hashes its items once and keeps the hash.

    Compares and hashes exactly as the plain tuple of its items does. The
    hash lives in the instance's dict (a tuple subclass cannot have slots)
    and is never pickled: str hashes differ between processes.
    """

    _hash: int | None = None

    def __hash__(self) -> int:
        h = self._hash
        if h is None:
            # Nothing is stored if hashing raises: the next call raises again.
            h = tuple.__hash__(self)
            # A dict of its own rather than an attribute store, which makes a
            # larger one: 339 bytes per hashed key against 492 (tracemalloc,
            # keys of two items).
            self.__dict__ = {"_hash": h}
        return h

    def __reduce__(self) -> tuple[Any, ...]:
        return (_HashedKey, (tuple(self),))


class _KwargsMark:
    """Separates positional from keyword arguments in a key. The class itself
    is the marker, so that it keeps its identity through pickling."""


_KWARGS_MARK: tuple[Any, ...] = (_KwargsMark,)


def hashkey(*args: Hashable, **kwargs: Hashable) -> tuple[Hashable, ...]:
    """A cache key for the given arguments, keyword order ignored."""
    if kwargs:
        return _HashedKey(args + _KWARGS_MARK + tuple(sorted(kwargs.items())))
    return _HashedKey(args)


def methodkey(self: object, /, *args: Hashable, **kwargs: Hashable) -> tuple[Hashable, ...]:
    """A cache key for a method's call: ``hashkey`` of the arguments after ``self``."""
    if kwargs:
        return _HashedKey(args + _KWARGS_MARK + tuple(sorted(kwargs.items())))
    return _HashedKey(args)


def _typed(args: tuple[Hashable, ...], kwargs: dict[str, Hashable]) -> tuple[Hashable, ...]:
    if kwargs:
        items = tuple(sorted(kwargs.items()))
        key = args + _KWARGS_MARK + items + tuple([type(v) for _, v in items])
    else:
        key = args
    return _HashedKey(key + tuple([type(v) for v in args]))


def typedkey(*args: Hashable, **kwargs: Hashable) -> tuple[Hashable, ...]:
    """Like ``hashkey``, with the arguments' types: ``f(1)`` and ``f(1.0)`` differ."""
    return _typed(args, kwargs)


def typedmethodkey(self: object, /, *args: Hashable, **kwargs: Hashable) -> tuple[Hashable, ...]:
    """Like ``methodkey``, with the arguments' types."""
    return _typed(args, kwargs)


__all__ = ["hashkey", "methodkey", "typedkey", "typedmethodkey"]
