"""AsyncTieredCache: the same tier for asyncio, on redis.asyncio."""

from __future__ import annotations

import asyncio
import collections
import itertools
import os
import time
from collections.abc import Awaitable, Callable
from typing import TYPE_CHECKING, Any, TypeVar

import redis
import redis.asyncio

from corvane_cache._cache import _MISSING, CorvaneCache
from corvane_cache.redis._codec import encode_key
from corvane_cache.redis._sync import (
    ERRORS,
    MAX_POLL,
    MAX_UNANSWERED_PINGS,
    RELEASE_LOCK,
    RENEW_LOCK,
    WRITE,
    is_wrong_type,
)
from corvane_cache.redis._tier import CLEAR_ALL, TierBase, TierOptions

if TYPE_CHECKING:
    from typing_extensions import Unpack  # typing.Unpack only from 3.11; never imported at run time

K = TypeVar("K")
V = TypeVar("V")


class AsyncTieredCache(TierBase[K, V]):
    """TieredCache for asyncio: the same tiers, keys, values, messages and
    guarantees, with coroutine methods. The subscription runs as a task of
    the loop that first uses the tier; ``aclose()`` (or ``async with``)
    ends it. One tier serves one event loop, as its client does."""

    def __init__(
        self,
        local: CorvaneCache[K, V],
        client: redis.asyncio.Redis,
        *,
        namespace: str,
        ttl: float | None = None,
        **options: Unpack[TierOptions],
    ) -> None:
        if not isinstance(client, redis.asyncio.Redis):
            raise TypeError(f"client must be a redis.asyncio.Redis, not {type(client).__name__}")
        super().__init__(local, namespace=namespace, ttl=ttl, **options)
        self._check_client(client)
        self._client = client
        self._release_lock = client.register_script(RELEASE_LOCK)
        self._renew_lock = client.register_script(RENEW_LOCK)
        self._write = client.register_script(WRITE)
        self._listener: asyncio.Task[None] | None = None
        self._closed = False
        self._ever_subscribed = False
        self._watchers: dict[bytes, asyncio.Event] = {}

    # -- lifecycle -------------------------------------------------------------

    def _start(self) -> None:
        if self._listener is None and not self._closed:
            self._listener = asyncio.get_running_loop().create_task(
                self._listen(), name=f"corvane-redis-{self.namespace}"
            )

    async def wait_connected(self, timeout: float) -> bool:
        """Waits until the local tier serves (subscribed and leased); False on timeout."""
        self._start()
        deadline = time.monotonic() + timeout
        while self._fresh_until <= time.monotonic():
            if time.monotonic() >= deadline or self._closed:
                return False
            await asyncio.sleep(0.005)
        return True

    def close(self) -> None:
        """Cancels the subscription task (it ends at the loop's next pass); the
        local tier stops serving. The client stays open."""
        self._closed = True
        self._fresh_until = 0.0
        if self._listener is not None:
            self._listener.cancel()

    async def aclose(self) -> None:
        """close(), then waits for the subscription task to end."""
        self.close()
        if self._listener is not None:
            try:
                await self._listener
            except asyncio.CancelledError:
                pass

    async def __aenter__(self) -> AsyncTieredCache[K, V]:
        self._start()
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()

    def __repr__(self) -> str:
        return f"{type(self).__name__}(namespace={self.namespace!r}, local={self._local!r})"

    # -- the subscription ------------------------------------------------------

    async def _listen(self) -> None:
        while not self._closed:
            pubsub = self._client.pubsub()
            try:
                await pubsub.subscribe(self.channel)
                await self._serve_subscription(pubsub)
            except ERRORS as error:
                self._unsubscribed()
                self._failed(error, propagate=False)
                await asyncio.sleep(self._retry_interval)
            finally:
                self._unsubscribed()
                try:
                    await asyncio.shield(pubsub.aclose())
                except ERRORS:
                    pass

    async def _serve_subscription(self, pubsub: redis.asyncio.client.PubSub) -> None:
        pending: collections.deque[float] = collections.deque()
        next_ping = 0.0
        while not self._closed:
            now = time.monotonic()
            if now >= next_ping:
                if len(pending) >= MAX_UNANSWERED_PINGS:
                    raise redis.TimeoutError("the subscription stopped answering pings")
                pending.append(now)
                await pubsub.ping()
                next_ping = now + self._max_stale / MAX_UNANSWERED_PINGS
            message = await pubsub.get_message(timeout=max(0.0, next_ping - time.monotonic()))
            if message is None:
                continue
            kind = message["type"]
            if kind == "message":
                named = self._apply_message(message["data"])
                watcher = self._watchers.get(named) if named is not None else None
                if watcher is not None:
                    watcher.set()
            elif kind == "pong":
                if pending:
                    self._pong(pending.popleft())
            elif kind == "subscribe":
                pending.clear()
                self._subscribed(first=not self._ever_subscribed)
                self._ever_subscribed = True
                await self._after_answer()

    # -- exchanges with the server ---------------------------------------------

    async def _after_answer(self) -> None:
        if not self._failing:
            return
        repair = self._answered()
        if repair is None:
            return
        unsent, overflow = repair
        try:
            if overflow:
                await self._clear_remote()
            elif unsent:
                pipe = self._client.pipeline(transaction=False)
                for enc in unsent:
                    pipe.delete(self._value_key(enc))
                    pipe.publish(self.channel, self._message(enc))
                await pipe.execute()
        except ERRORS as error:
            self._requeue(unsent, overflow)
            self._failed(error, propagate=False)

    async def _read(self, key: K, *, count: bool = True) -> Any:
        enc = encode_key(key)
        self._start()
        if self._remote_usable():
            token = self._fill_token()
            try:
                if self._ttl is None:
                    blob, pttl = await self._client.get(self._value_key(enc)), None
                else:
                    pipe = self._client.pipeline(transaction=False)
                    pipe.get(self._value_key(enc))
                    pipe.pttl(self._value_key(enc))
                    blob, pttl = await pipe.execute()
            except ERRORS as error:
                if not is_wrong_type(error):
                    self._failed(error)
                    return self._serve_local(key, leased=False, count=count)
                self._count("refused")
                blob, pttl = None, None
            await self._after_answer()
            return self._accept(key, enc, blob if isinstance(blob, bytes) else None, pttl, token, count)
        return self._serve_local(key, leased=False, count=count)

    async def _send(self, enc: bytes, blob: bytes | None) -> int:
        self._start()
        if not self._remote_usable():
            self._remember_unsent(enc)
            return 0
        try:
            deleted = await self._write(keys=[self._value_key(enc)], args=self._write_args(enc, blob))
        except ERRORS as error:
            self._remember_unsent(enc)
            self._failed(error)
            return 0
        await self._after_answer()
        return int(deleted)

    async def _clear_remote(self) -> None:
        batch: list[bytes] = []
        async for value_key in self._client.scan_iter(match=self._scan_pattern(), count=1000):
            batch.append(value_key)
            if len(batch) == 500:
                await self._client.delete(*batch)
                batch.clear()
        if batch:
            await self._client.delete(*batch)
        await self._client.publish(self.channel, self._message(CLEAR_ALL))

    # -- the cache -------------------------------------------------------------

    def get_local(self, key: K, default: Any = None) -> Any:
        """The value if the local tier may serve it, else default; no I/O."""
        value = self._serve_local(key)
        return default if value is _MISSING else value

    async def get(self, key: K, default: Any = None) -> Any:
        """The value: local, else from Redis, else default."""
        value = self._serve_local(key)
        if value is _MISSING:
            value = await self._read(key)
        return default if value is _MISSING else value

    async def set(self, key: K, value: V, cost: float = 1.0) -> None:
        """Stores value in both tiers with the cost of getting it again."""
        enc, blob = self._store_local(key, value, cost)
        await self._send(enc, blob)

    async def delete(self, key: K) -> bool:
        """Removes the key from both tiers; True if either held it."""
        enc, found = self._drop_local(key)
        return await self._send(enc, None) > 0 or found

    async def clear(self) -> None:
        """Empties the namespace in this process, the server and every other process."""
        self._drop_all_local()
        try:
            await self._clear_remote()
        except ERRORS as error:
            with self._fill_lock:
                self._unsent_overflow = True
            self._failed(error)

    # -- one computation across processes ----------------------------------------

    async def compute(
        self, key: K, func: Callable[[], Awaitable[V]], cost_of: Callable[[V, float], float]
    ) -> V:
        """TieredCache.compute for a coroutine: one await of func() at a time
        across processes, the lock renewed by a task while it runs."""
        enc = encode_key(key)
        value = await self._read(key)
        if value is not _MISSING:
            return value  # type: ignore[no-any-return]
        if not self._remote_usable():
            return await self._compute_and_store(key, func, cost_of)
        lock_key = self._lock_key(enc)
        token = os.urandom(16)
        deadline = time.monotonic() + self._lock_wait
        watcher = self._watchers[enc] = asyncio.Event()
        try:
            for delay in itertools.chain((0.001, 0.002, 0.005, 0.01, 0.02), itertools.repeat(MAX_POLL)):
                try:
                    if await self._client.set(lock_key, token, nx=True, px=self._lock_ttl_ms):
                        break
                except ERRORS as error:
                    self._failed(error)
                    return await self._compute_and_store(key, func, cost_of)
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    self._count("lock_timeouts")
                    return await self._compute_and_store(key, func, cost_of)
                try:
                    await asyncio.wait_for(watcher.wait(), min(delay, remaining))
                except asyncio.TimeoutError:  # not yet the builtin TimeoutError on 3.10
                    pass
                watcher.clear()
                value = await self._read(key, count=False)
                if value is not _MISSING:
                    return value  # type: ignore[no-any-return]
        finally:
            if self._watchers.get(enc) is watcher:
                del self._watchers[enc]
        renewer = asyncio.get_running_loop().create_task(self._renew(lock_key, token))
        try:
            value = await self._read(key, count=False)
            if value is not _MISSING:
                return value  # type: ignore[no-any-return]
            return await self._compute_and_store(key, func, cost_of)
        finally:
            renewer.cancel()
            try:
                # Shielded: a cancelled computation still hands the lock back.
                await asyncio.shield(self._release_lock(keys=[lock_key], args=[token]))
            except ERRORS as error:
                self._failed(error, propagate=False)

    async def _compute_and_store(
        self, key: K, func: Callable[[], Awaitable[V]], cost_of: Callable[[V, float], float]
    ) -> V:
        started = time.perf_counter()
        result = await func()
        await self.set(key, result, cost_of(result, time.perf_counter() - started))
        return result

    async def _renew(self, lock_key: bytes, token: bytes) -> None:
        while True:
            await asyncio.sleep(self._lock_ttl_ms / 3000)
            try:
                await self._renew_lock(keys=[lock_key], args=[token, self._lock_ttl_ms])
            except ERRORS as error:
                self._failed(error, propagate=False)
