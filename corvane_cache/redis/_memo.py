"""cached(remote=...): the decorator's memo with a shared tier behind its cache."""

from __future__ import annotations

from collections.abc import Awaitable, Callable, Hashable
from typing import TYPE_CHECKING, Any, TypeVar, cast

import redis
import redis.asyncio

from corvane_cache._cache import _MISSING, Policy
from corvane_cache._decorator import CostSpec, _Memo
from corvane_cache.redis._async import AsyncTieredCache
from corvane_cache.redis._sync import TieredCache
from corvane_cache.redis._tier import TierOptions

if TYPE_CHECKING:
    from typing_extensions import Unpack  # typing.Unpack only from 3.11; never imported at run time

R = TypeVar("R")


class Remote:
    """A client with the tier's options, for ``cached(remote=Remote(client, ...))``
    when the defaults of TieredCache do not fit; the options are TieredCache's."""

    def __init__(self, client: redis.Redis | redis.asyncio.Redis, **options: Unpack[TierOptions]) -> None:
        self.client = client
        self.options = options

    def __repr__(self) -> str:
        return f"Remote({self.client!r}, **{self.options!r})"


class RemoteMemo(_Memo[R]):
    """Looks keys up in the local tier only (the wrappers' flights then let
    one caller per process go further) and fills them through the tier's
    compute: Redis, else one computation across processes."""

    def __init__(
        self,
        maxsize: int,
        cost: CostSpec,
        key: Callable[..., Hashable] | None,
        typed: bool,
        remote: object,
        namespace: object,
        ttl: float | None,
        coroutine: bool,
        policy: Policy = "corvane",
    ) -> None:
        super().__init__(maxsize, cost, key, typed, policy=policy)
        target = remote if isinstance(remote, Remote) else Remote(remote)  # type: ignore[arg-type]
        if namespace is None:
            raise TypeError(
                "cached(remote=...) needs a namespace, shared by every process that calls the function"
            )
        options = target.options
        self.tier: TieredCache[Hashable, Any] | AsyncTieredCache[Hashable, Any]
        if coroutine:
            if not isinstance(target.client, redis.asyncio.Redis):
                raise TypeError("an async def function needs a redis.asyncio client as remote")
            self.tier = AsyncTieredCache(
                self.cache,
                target.client,
                namespace=namespace,  # type: ignore[arg-type]
                ttl=ttl,
                **options,
            )
        else:
            if isinstance(target.client, redis.asyncio.Redis):
                raise TypeError(
                    "a plain function needs a redis.Redis client as remote, not a redis.asyncio one"
                )
            self.tier = TieredCache(
                self.cache,
                target.client,
                namespace=namespace,  # type: ignore[arg-type]
                ttl=ttl,
                **options,
            )
        tier = self.tier

        def get(key: Hashable, default: Any) -> Any:
            value = tier._serve_local(key)
            return default if value is _MISSING else value

        self.get = get
        self.peek = lambda key, default: default if (value := tier._peek_local(key)) is _MISSING else value

    def make_key(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Hashable:
        # Only values that read alike in every process: the positional and the
        # keyword arguments apart, types by name.
        if self.key is not None:
            return self.key(*args, **kwargs)
        key: tuple[Any, ...] = (args, tuple(kwargs.items()))
        if self.typed:
            key += (
                tuple(type(v).__qualname__ for v in args),
                tuple(type(v).__qualname__ for v in kwargs.values()),
            )
        return key

    def clear(self) -> None:
        """Forgets this process's local copies and zeroes the statistics; the
        shared entries stay (the tier's clear() removes them)."""
        self.tier._drop_all_local()
        self.cache.reset_stats()

    def compute(
        self, key: Hashable, func: Callable[..., R], args: tuple[Any, ...], kwargs: dict[str, Any]
    ) -> R:
        assert isinstance(self.tier, TieredCache)
        return cast(R, self.tier.compute(key, lambda: func(*args, **kwargs), self.cost_of))

    async def acompute(
        self, key: Hashable, func: Callable[..., Awaitable[R]], args: tuple[Any, ...], kwargs: dict[str, Any]
    ) -> R:
        assert isinstance(self.tier, AsyncTieredCache)
        return cast(R, await self.tier.compute(key, lambda: func(*args, **kwargs), self.cost_of))


def tier_of(func: object) -> TieredCache[Hashable, Any] | AsyncTieredCache[Hashable, Any]:
    """The tier behind a function memoized with ``cached(remote=...)``."""
    tier = getattr(func, "tier", None)
    if not isinstance(tier, (TieredCache, AsyncTieredCache)):
        raise TypeError("not a function memoized with cached(remote=...)")
    return tier
