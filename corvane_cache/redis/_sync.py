"""TieredCache: the local cache in front of a Redis server, for threads."""

from __future__ import annotations

import collections
import itertools
import os
import threading
import time
from collections.abc import Callable, Iterator, MutableMapping
from time import monotonic
from typing import TYPE_CHECKING, Any, TypeVar

import redis
import redis.asyncio

from corvane_cache._cache import _MISSING, CorvaneCache
from corvane_cache.redis._codec import encode_key
from corvane_cache.redis._tier import CLEAR_ALL, TierBase, TierOptions

if TYPE_CHECKING:
    from typing_extensions import Unpack  # typing.Unpack only from 3.11; never imported at run time

K = TypeVar("K")
V = TypeVar("V")

# Exchanges that fail this way are counted and survived; anything else is a bug.
ERRORS = (redis.RedisError, OSError)
# Release and renew a computation lock only while it is still ours: an
# expired lock may have passed to another process.
RELEASE_LOCK = "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) end return 0"
RENEW_LOCK = (
    "if redis.call('get', KEYS[1]) == ARGV[1] then "
    "return redis.call('pexpire', KEYS[1], ARGV[2]) end return 0"
)
# A write or delete and its invalidation in one command: about 40 us here
# against 49 for the same two commands in a pipeline (redis-py's pipeline
# costs more in Python than the second round trip it saves). ARGV: blob (empty
# to delete), px (empty for no expiry), channel, message. Returns how many
# entries a delete removed.
WRITE = """
local n = 0
if ARGV[1] == '' then n = redis.call('del', KEYS[1])
elseif ARGV[2] == '' then redis.call('set', KEYS[1], ARGV[1])
else redis.call('set', KEYS[1], ARGV[1], 'PX', ARGV[2]) end
redis.call('publish', ARGV[3], ARGV[4])
return n
"""
# Pings the subscription may leave unanswered before it is taken for dead.
MAX_UNANSWERED_PINGS = 4
# A waiter for another process's computation polls at most this far apart;
# the invalidation that the computing process publishes wakes it sooner.
MAX_POLL = 0.05


def is_wrong_type(error: BaseException) -> bool:
    return isinstance(error, redis.ResponseError) and str(error).startswith("WRONGTYPE")


class TieredCache(TierBase[K, V], MutableMapping[K, V]):
    """A CorvaneCache in front of a Redis server shared by many processes.

    Reads go local -> Redis -> miss; writes and deletes go to both, and each
    publishes an invalidation on the namespace's channel so that the other
    processes drop their local copies. See docs/redis.md for the guarantees.
    The local cache belongs to the tier from now on: write it only through
    the tier. ``close()`` (or ``with``) stops the tier's threads; the client
    stays open.
    """

    def __init__(
        self,
        local: CorvaneCache[K, V],
        client: redis.Redis,
        *,
        namespace: str,
        ttl: float | None = None,
        **options: Unpack[TierOptions],
    ) -> None:
        if isinstance(client, redis.asyncio.Redis):
            raise TypeError("client is a redis.asyncio client: use AsyncTieredCache")
        if not isinstance(client, redis.Redis):
            raise TypeError(f"client must be a redis.Redis, not {type(client).__name__}")
        super().__init__(local, namespace=namespace, ttl=ttl, **options)
        self._check_client(client)
        self._client = client
        self._release_lock = client.register_script(RELEASE_LOCK)
        self._renew_lock = client.register_script(RENEW_LOCK)
        self._write = client.register_script(WRITE)
        self._stop = threading.Event()
        self._leased = threading.Event()  # set by the first pong
        self._ever_subscribed = False
        # Key bytes -> the event of the thread waiting for another process to
        # store that key.
        self._watchers: dict[bytes, threading.Event] = {}
        # Lock key -> token of every computation lock held, renewed by _renewer.
        self._held: dict[bytes, bytes] = {}
        self._held_lock = threading.Lock()
        self._renewer: threading.Thread | None = None
        self._listener = threading.Thread(target=self._listen, name=f"corvane-redis-{namespace}", daemon=True)
        self._listener.start()

    # -- lifecycle -------------------------------------------------------------

    def wait_connected(self, timeout: float) -> bool:
        """Waits until the local tier serves (subscribed and leased); False on timeout."""
        deadline = time.monotonic() + timeout
        while self._fresh_until <= time.monotonic():
            remaining = deadline - time.monotonic()
            if remaining <= 0 or self._stop.is_set():
                return False
            self._leased.wait(min(remaining, 0.01))
        return True

    def close(self) -> None:
        """Stops the subscription and lock renewal; the local tier stops serving."""
        self._stop.set()
        for thread in (self._listener, self._renewer):
            if thread is not None and thread is not threading.current_thread():
                thread.join()
        self._fresh_until = 0.0  # after the listener, whose last pong could renew the lease

    def __enter__(self) -> TieredCache[K, V]:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"{type(self).__name__}(namespace={self.namespace!r}, local={self._local!r})"

    # -- the subscription ------------------------------------------------------

    def _listen(self) -> None:
        while not self._stop.is_set():
            pubsub = self._client.pubsub()
            try:
                pubsub.subscribe(self.channel)
                self._serve_subscription(pubsub)
            except ERRORS as error:
                self._unsubscribed()
                self._failed(error, propagate=False)
                self._stop.wait(self._retry_interval)
            finally:
                self._unsubscribed()
                try:
                    pubsub.close()
                except ERRORS:
                    pass

    def _serve_subscription(self, pubsub: redis.client.PubSub) -> None:
        # Send times of the pings not yet answered, oldest first.
        pending: collections.deque[float] = collections.deque()
        next_ping = 0.0
        while not self._stop.is_set():
            now = time.monotonic()
            if now >= next_ping:
                if len(pending) >= MAX_UNANSWERED_PINGS:
                    raise redis.TimeoutError("the subscription stopped answering pings")
                pending.append(now)
                pubsub.ping()
                next_ping = now + self._max_stale / MAX_UNANSWERED_PINGS
            message = pubsub.get_message(timeout=max(0.0, next_ping - time.monotonic()))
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
                    self._leased.set()
            elif kind == "subscribe":
                # The first, or the client reconnected by itself and joined
                # again: pings sent before are lost with what was published.
                pending.clear()
                self._subscribed(first=not self._ever_subscribed)
                self._ever_subscribed = True
                self._after_answer()

    # -- exchanges with the server ---------------------------------------------

    def _after_answer(self) -> None:
        if not self._failing:
            return
        repair = self._answered()
        if repair is None:
            return
        unsent, overflow = repair
        try:
            if overflow:
                self._clear_remote()
            elif unsent:
                pipe = self._client.pipeline(transaction=False)
                for enc in unsent:
                    pipe.delete(self._value_key(enc))
                    pipe.publish(self.channel, self._message(enc))
                pipe.execute()
        except ERRORS as error:
            self._requeue(unsent, overflow)
            self._failed(error, propagate=False)

    def _read(self, key: K, *, count: bool = True) -> Any:
        """The key's value from the server (stored locally too), or _MISSING;
        the local tier answers instead when the server cannot. With count,
        the lookup is counted as a hit or a miss."""
        enc = encode_key(key)
        if self._remote_usable():
            token = self._fill_token()
            try:
                if self._ttl is None:
                    blob, pttl = self._client.get(self._value_key(enc)), None
                else:
                    pipe = self._client.pipeline(transaction=False)
                    pipe.get(self._value_key(enc))
                    pipe.pttl(self._value_key(enc))
                    blob, pttl = pipe.execute()
            except ERRORS as error:
                if not is_wrong_type(error):
                    self._failed(error)
                    return self._serve_local(key, leased=False, count=count)
                self._count("refused")
                blob, pttl = None, None
            self._after_answer()
            return self._accept(key, enc, blob if isinstance(blob, bytes) else None, pttl, token, count)
        return self._serve_local(key, leased=False, count=count)

    def _send(self, enc: bytes, blob: bytes | None) -> int:
        """Writes (or, for None, deletes) the key's entry and publishes the
        invalidation; returns how many entries the server deleted."""
        if not self._remote_usable():
            self._remember_unsent(enc)
            return 0
        try:
            deleted = self._write(keys=[self._value_key(enc)], args=self._write_args(enc, blob))
        except ERRORS as error:
            self._remember_unsent(enc)
            self._failed(error)
            return 0
        self._after_answer()
        return int(deleted)

    def _clear_remote(self) -> None:
        batch: list[bytes] = []
        for value_key in self._client.scan_iter(match=self._scan_pattern(), count=1000):
            batch.append(value_key)
            if len(batch) == 500:
                self._client.delete(*batch)
                batch.clear()
        if batch:
            self._client.delete(*batch)
        self._client.publish(self.channel, self._message(CLEAR_ALL))

    # -- the mapping -----------------------------------------------------------

    def get(self, key: K, default: Any = None) -> Any:
        """The value: local, else from Redis, else default."""
        # A leased local hit without ttl, inline: _serve_local's call and its
        # counter lookup took a local hit from about 570 to 380 ns (timeit).
        if self._ttl is None and self._fresh_until > monotonic():
            value = self._local.get(key, _MISSING)
            if value is not _MISSING:
                next(self._local_hits)
                return value
        else:
            value = self._serve_local(key)
        if value is _MISSING:
            value = self._read(key)
        return default if value is _MISSING else value

    def __getitem__(self, key: K) -> V:
        value = self.get(key, _MISSING)
        if value is _MISSING:
            raise KeyError(key)
        return value  # type: ignore[no-any-return]

    def set(self, key: K, value: V, cost: float = 1.0) -> None:
        """Stores value in both tiers with the cost of getting it again."""
        enc, blob = self._store_local(key, value, cost)
        self._send(enc, blob)

    def __setitem__(self, key: K, value: V) -> None:
        self.set(key, value)

    def delete(self, key: K) -> bool:
        """Removes the key from both tiers; True if either held it."""
        enc, found = self._drop_local(key)
        return self._send(enc, None) > 0 or found

    def __delitem__(self, key: K) -> None:
        if not self.delete(key):
            raise KeyError(key)

    def clear(self) -> None:
        """Empties the namespace: this local tier, the server's entries, and
        (through the channel) every other process's local tier."""
        self._drop_all_local()
        try:
            self._clear_remote()
        except ERRORS as error:
            with self._fill_lock:
                self._unsent_overflow = True  # cleared again when it answers
            self._failed(error)

    def __iter__(self) -> Iterator[K]:
        """The keys stored in Redis (a scan: each key at least once while no
        one writes), or the local tier's when Redis cannot be reached."""
        try:
            keys = [self._key_of(k) for k in self._client.scan_iter(match=self._scan_pattern(), count=1000)]
        except ERRORS as error:
            self._failed(error)
            return iter(self._local._keys())
        return iter(dict.fromkeys(keys))  # type: ignore[arg-type]

    def __len__(self) -> int:
        return sum(1 for _ in self)

    # -- one computation across processes ----------------------------------------

    def compute(self, key: K, func: Callable[[], V], cost_of: Callable[[V, float], float]) -> V:
        """The key's value from Redis, or func()'s, computed by one process
        at a time: the first takes a lock with an expiry that it renews while
        it computes; the others wait for its value, up to lock_wait, and take
        the lock themselves if it is released or expires without one.
        cost_of(result, seconds) gives the cost stored with a result."""
        enc = encode_key(key)
        value = self._read(key)
        if value is not _MISSING:
            return value  # type: ignore[no-any-return]
        if not self._remote_usable():
            return self._compute_and_store(key, func, cost_of)
        lock_key = self._lock_key(enc)
        token = os.urandom(16)
        deadline = time.monotonic() + self._lock_wait
        watcher = self._watchers[enc] = threading.Event()
        try:
            for delay in itertools.chain((0.001, 0.002, 0.005, 0.01, 0.02), itertools.repeat(MAX_POLL)):
                try:
                    if self._client.set(lock_key, token, nx=True, px=self._lock_ttl_ms):
                        break
                except ERRORS as error:
                    self._failed(error)
                    return self._compute_and_store(key, func, cost_of)
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    self._count("lock_timeouts")
                    return self._compute_and_store(key, func, cost_of)
                watcher.wait(min(delay, remaining))
                watcher.clear()
                value = self._read(key, count=False)
                if value is not _MISSING:
                    return value  # type: ignore[no-any-return]
        finally:
            if self._watchers.get(enc) is watcher:
                del self._watchers[enc]
        self._hold(lock_key, token)
        try:
            # Another process may have stored it between our read and the lock.
            value = self._read(key, count=False)
            if value is not _MISSING:
                return value  # type: ignore[no-any-return]
            return self._compute_and_store(key, func, cost_of)
        finally:
            self._unhold(lock_key)
            try:
                self._release_lock(keys=[lock_key], args=[token])
            except ERRORS as error:
                self._failed(error, propagate=False)  # it expires by itself

    def _compute_and_store(self, key: K, func: Callable[[], V], cost_of: Callable[[V, float], float]) -> V:
        started = time.perf_counter()
        result = func()
        self.set(key, result, cost_of(result, time.perf_counter() - started))
        return result

    def _hold(self, lock_key: bytes, token: bytes) -> None:
        with self._held_lock:
            self._held[lock_key] = token
            if self._renewer is None:
                self._renewer = threading.Thread(
                    target=self._renew, name=f"corvane-redis-lock-{self.namespace}", daemon=True
                )
                self._renewer.start()

    def _unhold(self, lock_key: bytes) -> None:
        with self._held_lock:
            self._held.pop(lock_key, None)

    def _renew(self) -> None:
        interval = self._lock_ttl_ms / 3000
        while not self._stop.wait(interval):
            with self._held_lock:
                held = list(self._held.items())
            for lock_key, token in held:
                try:
                    self._renew_lock(keys=[lock_key], args=[token, self._lock_ttl_ms])
                except ERRORS as error:
                    self._failed(error, propagate=False)
