"""What the sync and asyncio tiers share: the local tier, the lease that lets
it serve, the fill guard, the error episodes and the counters. No I/O here."""

from __future__ import annotations

import itertools
import logging
import math
import os
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Generic, TypedDict, TypeVar

from corvane_cache._cache import _MISSING, CorvaneCache, _check_cost
from corvane_cache.redis._codec import JSON, PICKLE, Refused, Sealer, Serializer, decode_key, encode_key

K = TypeVar("K")
V = TypeVar("V")

log = logging.getLogger("corvane_cache.redis")

ORIGIN_SIZE = 16
# An invalidation that drops every local entry of the namespace. Encoded keys
# start with a letter, so it never names a key.
CLEAR_ALL = b"*"
# Keys written while the server could not be reached are deleted from it when
# it answers again; past this many the whole namespace is cleared instead.
MAX_UNSENT = 10_000

SerializerSpec = Serializer | str | tuple[Callable[[Any], bytes], Callable[[bytes], Any]]


class TierOptions(TypedDict, total=False):
    """The keyword options of TieredCache, AsyncTieredCache and Remote."""

    serializer: SerializerSpec
    secret: bytes | str | None
    max_value_bytes: int
    strict: bool
    max_stale: float
    retry_interval: float
    lock_ttl: float
    lock_wait: float


@dataclass(frozen=True)
class TierStats:
    """A snapshot of a tier's counters since it was made.

    Every lookup ends as exactly one of ``local_hits``, ``remote_hits`` or
    ``misses``. ``signature_failures`` and ``refused`` count entries read
    from the server and not used (each such lookup is also a miss);
    ``remote_errors`` counts failed exchanges with the server, the
    subscription's included; ``invalidations`` counts messages from other
    processes applied to the local tier; ``local_only`` counts writes whose
    value stayed local (too large, or not serializable); ``resyncs`` counts
    the local tier's clearings after the subscription came back; and
    ``lock_timeouts`` counts computations started after waiting ``lock_wait``
    for another process's.
    """

    local_hits: int
    remote_hits: int
    misses: int
    remote_errors: int
    invalidations: int
    signature_failures: int
    refused: int
    local_only: int
    resyncs: int
    lock_timeouts: int


_COUNTERS = tuple(TierStats.__dataclass_fields__)


def _count_of(counter: itertools.count[int]) -> int:
    # next() on a count is a single C call, so increments from several
    # threads are never lost; its repr is the only way to read it unchanged.
    return int(repr(counter)[6:-1])


def _positive(name: str, value: object, *, zero: bool = False) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    if not math.isfinite(value) or value < 0 or (value == 0 and not zero):
        raise ValueError(
            f"{name} must be a {'non-negative' if zero else 'positive'} finite number, got {value!r}"
        )
    return float(value)


def _serializer(choice: object) -> Serializer:
    if isinstance(choice, Serializer):
        return choice
    if choice == "pickle":
        return PICKLE
    if choice == "json":
        return JSON
    if isinstance(choice, tuple) and len(choice) == 2:
        return Serializer("custom", choice[0], choice[1])
    raise TypeError("serializer must be a Serializer, 'pickle', 'json' or a (dumps, loads) pair")


class TierBase(Generic[K, V]):
    """The local tier and everything about the remote one but its I/O."""

    def __init__(
        self,
        local: CorvaneCache[K, V],
        *,
        namespace: str,
        ttl: float | None,
        serializer: SerializerSpec = "pickle",
        secret: bytes | str | None = None,
        max_value_bytes: int = 1 << 20,
        strict: bool = False,
        max_stale: float = 1.0,
        retry_interval: float = 1.0,
        lock_ttl: float = 10.0,
        lock_wait: float = 60.0,
    ) -> None:
        if not isinstance(local, CorvaneCache):
            raise TypeError(f"local must be a CorvaneCache, not {type(local).__name__}")
        if not isinstance(namespace, str):
            raise TypeError(f"namespace must be a str, not {type(namespace).__name__}")
        if not namespace:
            raise ValueError("namespace must not be empty")
        if isinstance(secret, str):
            secret = secret.encode("utf-8")
        if secret is not None and not isinstance(secret, bytes):
            raise TypeError(f"secret must be bytes, str or None, not {type(secret).__name__}")
        if secret is not None and not secret:
            raise ValueError("secret must not be empty")
        if isinstance(max_value_bytes, bool) or not isinstance(max_value_bytes, int):
            raise TypeError(f"max_value_bytes must be an int, not {type(max_value_bytes).__name__}")
        if max_value_bytes < 0:
            raise ValueError(f"max_value_bytes must be non-negative, got {max_value_bytes}")
        self._local = local
        self.namespace = namespace
        self._ttl = None if ttl is None else _positive("ttl", ttl)
        # Redis takes whole milliseconds; a ttl below one still expires.
        self._ttl_ms = None if self._ttl is None else max(1, round(self._ttl * 1000))
        self._sealer = Sealer(namespace.encode("utf-8", "surrogatepass"), _serializer(serializer), secret)
        self._max_value_bytes = max_value_bytes
        self._strict = bool(strict)
        self._max_stale = _positive("max_stale", max_stale)
        self._retry_interval = _positive("retry_interval", retry_interval)
        self._lock_ttl_ms = max(1, round(_positive("lock_ttl", lock_ttl) * 1000))
        self._lock_wait = _positive("lock_wait", lock_wait, zero=True)

        ns = self._sealer.namespace
        # Length-prefixed, so that no namespace's keys fall inside another's.
        self._prefix = b"cv:%d:" % len(ns) + ns + b":"
        self.channel = self._prefix + b"inv"
        self._origin = os.urandom(ORIGIN_SIZE)

        # The local tier serves while monotonic() is below this: the end of a
        # lease that each pong of the subscription extends (see _pong).
        self._fresh_until = 0.0
        # Remote calls are skipped until this monotonic time after a failure.
        self._down_until = 0.0
        self._failing = False  # inside an error episode (logged once)
        self._episode_errors = 0
        # _epoch changes whenever the local tier may have lost or gained an
        # entry that a fill in flight did not see; a fill stores its value
        # only if the epoch it read before asking the server is still current.
        # Guarded by _fill_lock, as are _unsent and _unsent_overflow.
        self._fill_lock = threading.Lock()
        self._epoch = 0
        self._unsent: dict[bytes, None] = {}
        self._unsent_overflow = False
        self._counters = {name: itertools.count() for name in _COUNTERS}
        self._local_hits = self._counters["local_hits"]  # for the hot path
        self._warned: set[str] = set()

    # -- keys and counters ---------------------------------------------------

    @staticmethod
    def _check_client(client: Any) -> None:
        if client.connection_pool.connection_kwargs.get("decode_responses"):
            raise ValueError(
                "the client decodes responses to str: the tier needs a client made "
                "with decode_responses=False"
            )

    def _value_key(self, enc: bytes) -> bytes:
        return self._prefix + b"v:" + enc

    def _lock_key(self, enc: bytes) -> bytes:
        return self._prefix + b"l:" + enc

    def _key_of(self, value_key: bytes) -> object:
        return decode_key(value_key[len(self._prefix) + 2 :])

    def _scan_pattern(self) -> bytes:
        escaped = bytearray()
        for byte in self._prefix + b"v:":
            if byte in b"*?[]\\":
                escaped += b"\\"
            escaped.append(byte)
        return bytes(escaped) + b"*"

    def _count(self, name: str) -> None:
        next(self._counters[name])

    def stats(self) -> TierStats:
        return TierStats(**{name: _count_of(c) for name, c in self._counters.items()})

    def _warn_once(self, topic: str, message: str, *args: object) -> None:
        if topic not in self._warned:
            self._warned.add(topic)
            log.warning(message, *args)

    # -- the local tier --------------------------------------------------------

    def _wrap(self, value: Any, ttl: float | None) -> Any:
        return value if ttl is None else (value, time.monotonic() + ttl)

    def _serve_local(self, key: K, *, leased: bool = True, count: bool = True) -> Any:
        """The local entry for key, or _MISSING; with leased, only while the
        lease holds. With count, a lookup that finds nothing counts as a miss
        unless leased (the server is asked next)."""
        if leased and self._fresh_until <= time.monotonic():
            return _MISSING
        value: Any = self._local.get(key, _MISSING)
        if value is not _MISSING and self._ttl is not None:
            value, deadline = value
            if deadline <= time.monotonic():
                with self._fill_lock:
                    self._epoch += 1
                    self._local.pop(key, None)
                value = _MISSING
        if count:
            if value is not _MISSING:
                self._count("local_hits")
            elif not leased:
                self._count("misses")
        return value

    def _peek_local(self, key: K) -> Any:
        """The local entry without counting a lookup, for the decorator's re-check."""
        if self._fresh_until <= time.monotonic():
            return _MISSING
        value = self._local._peek(key, _MISSING)
        if value is _MISSING or self._ttl is None:
            return value
        value, deadline = value
        return value if deadline > time.monotonic() else _MISSING

    def _fill_token(self) -> int:
        return self._epoch

    def _accept(
        self, key: K, enc: bytes, blob: bytes | None, pttl_ms: int | None, token: int, count: bool = True
    ) -> Any:
        """The value of a stored form read after token was taken, or _MISSING.
        A sound value also goes to the local tier unless something changed
        that tier meanwhile. Refusals are always counted; the hit or miss
        only with count."""
        value: Any = _MISSING
        if blob is not None:
            try:
                value, cost = self._sealer.open(enc, blob)
            except Refused as refusal:
                self._count(refusal.reason)
                log.debug("namespace %r: entry refused: %s", self.namespace, refusal)
        if value is _MISSING:
            if count:
                self._count("misses")
            return _MISSING
        if count:
            self._count("remote_hits")
        ttl = self._ttl
        if ttl is not None and pttl_ms is not None and pttl_ms >= 0:
            ttl = pttl_ms / 1000
        stored = self._wrap(value, ttl)
        with self._fill_lock:
            if self._epoch == token:
                self._local.set(key, stored, cost)
        return value

    def _store_local(self, key: K, value: Any, cost: float) -> tuple[bytes, bytes | None]:
        """Stores locally; returns the key's bytes and the stored form for the
        server, None when the value stays local."""
        enc = encode_key(key)
        cost = _check_cost(cost)
        blob: bytes | None
        try:
            blob = self._sealer.seal(enc, value, cost)
        except Exception as error:  # whatever the serializer refuses
            self._warn_once(
                f"serialize:{type(value).__name__}",
                "namespace %r: a %s value stays local: %r",
                self.namespace,
                type(value).__name__,
                error,
            )
            blob = None
        if blob is not None and len(blob) > self._max_value_bytes:
            blob = None
        if blob is None:
            self._count("local_only")
        with self._fill_lock:
            self._epoch += 1
            self._local.set(key, self._wrap(value, self._ttl), cost)
        return enc, blob

    def _drop_local(self, key: K) -> tuple[bytes, bool]:
        enc = encode_key(key)
        with self._fill_lock:
            self._epoch += 1
            found = self._local.pop(key, _MISSING) is not _MISSING
        return enc, found

    def _drop_all_local(self) -> None:
        with self._fill_lock:
            self._epoch += 1
            self._local.clear()

    # -- coherence -------------------------------------------------------------

    def _message(self, enc: bytes) -> bytes:
        return self._origin + enc

    def _write_args(self, enc: bytes, blob: bytes | None) -> list[bytes | int]:
        """The write script's arguments: store blob, or delete for None."""
        return [blob or b"", self._ttl_ms or b"", self.channel, self._message(enc)]

    def _apply_message(self, data: bytes) -> bytes | None:
        """Applies an invalidation; returns the key bytes it names, if any."""
        if data[:ORIGIN_SIZE] == self._origin:
            return None  # our own write: the local tier has it already
        body = data[ORIGIN_SIZE:]
        key: object = _MISSING
        if len(data) > ORIGIN_SIZE and body != CLEAR_ALL:
            try:
                key = decode_key(body)
            except ValueError:
                pass  # unreadable: drop everything rather than keep a stale copy
        with self._fill_lock:
            self._epoch += 1
            if key is _MISSING:
                self._local.clear()
            else:
                self._local.pop(key, None)  # type: ignore[arg-type]
        self._count("invalidations")
        return body

    def _pong(self, sent_at: float) -> None:
        # The server answers a PING on the subscription after pushing every
        # message published before it: once the pong is read, every write
        # that returned before sent_at has dropped its stale local copy.
        self._fresh_until = max(self._fresh_until, sent_at + self._max_stale)

    def _unsubscribed(self) -> None:
        self._fresh_until = 0.0

    def _subscribed(self, first: bool) -> None:
        # Whatever was published while the subscription was down is lost:
        # the local tier starts afresh before the lease lets it serve again.
        self._drop_all_local()
        if not first:
            self._count("resyncs")

    # -- failures --------------------------------------------------------------

    def _remote_usable(self) -> bool:
        return self._strict or self._down_until <= time.monotonic()

    def _remember_unsent(self, enc: bytes) -> None:
        """Notes a written key that the server did not get."""
        with self._fill_lock:
            if len(self._unsent) < MAX_UNSENT:
                self._unsent[enc] = None
            else:
                self._unsent_overflow = True

    def _failed(self, error: BaseException, *, propagate: bool = True) -> None:
        """Counts a failed exchange, logs the first of an episode, and raises
        the error again when strict (and propagate)."""
        self._count("remote_errors")
        self._down_until = time.monotonic() + self._retry_interval
        with self._fill_lock:
            self._episode_errors += 1
            first = not self._failing
            self._failing = True
        if first:
            log.warning(
                "namespace %r: Redis failed (%s: %s); serving from the local tier and by "
                "computing until it answers",
                self.namespace,
                type(error).__name__,
                error,
            )
        if self._strict and propagate:
            raise error

    def _answered(self) -> tuple[list[bytes], bool] | None:
        """Ends an error episode; returns the unsent keys and whether more were
        lost than kept, or None if there is nothing to repair."""
        with self._fill_lock:
            if not self._failing:
                return None
            self._failing = False
            errors, self._episode_errors = self._episode_errors, 0
            unsent, overflow = list(self._unsent), self._unsent_overflow
            self._unsent.clear()
            self._unsent_overflow = False
        log.info("namespace %r: Redis answers again after %d failed exchanges", self.namespace, errors)
        return (unsent, overflow) if unsent or overflow else None

    def _requeue(self, unsent: list[bytes], overflow: bool) -> None:
        with self._fill_lock:
            for enc in unsent[: MAX_UNSENT - len(self._unsent)]:
                self._unsent[enc] = None
            self._unsent_overflow |= overflow or len(self._unsent) >= MAX_UNSENT
