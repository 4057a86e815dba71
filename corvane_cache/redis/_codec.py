"""What crosses the wire: cross-process keys, serializers and sealed values.

A key is written as a canonical byte string that any process derives alike
(Python's hash() is salted per process, so it never enters a shared key) and
that decodes back to an equal key, which is how an invalidation message names
the local entry it drops. A value travels sealed: a header with the
serializer's name and the cost, a digest over namespace, key, header and
payload (HMAC-SHA256 with a secret, plain SHA-256 without), then the payload.
"""

from __future__ import annotations

import hashlib
import hmac
import json
import math
import pickle
import struct
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

KEY_TYPES = "None, bool, int, float (not NaN), str, bytes and tuples of these"
# Nesting beyond this is refused both ways: a hostile message or key must not
# exhaust the decoder's stack.
MAX_KEY_DEPTH = 32


def encode_key(key: object) -> bytes:
    """The canonical bytes of a key; TypeError or ValueError if it has none.

    Equal keys give equal bytes: True, 1 and 1.0 are one key, as in a dict.
    """
    out = bytearray()
    _encode(key, out, 0)
    return bytes(out)


def _encode(key: object, out: bytearray, depth: int) -> None:
    if key is None:
        out += b"n"
    elif isinstance(key, (bool, int)):
        out += b"i%d;" % int(key)
    elif isinstance(key, float):
        if math.isnan(key):
            # A NaN key only ever matches itself by identity, which no other
            # process can share.
            raise ValueError("a NaN key cannot be shared across processes")
        if key.is_integer():
            out += b"i%d;" % int(key)
        else:
            out += b"f" + repr(key).encode("ascii") + b";"
    elif isinstance(key, str):
        data = key.encode("utf-8", "surrogatepass")
        out += b"s%d:" % len(data) + data
    elif isinstance(key, bytes):
        out += b"b%d:" % len(key) + key
    elif isinstance(key, tuple):
        if depth >= MAX_KEY_DEPTH:
            raise ValueError(f"key nested deeper than {MAX_KEY_DEPTH} tuples")
        out += b"t%d:" % len(key)
        for item in key:
            _encode(item, out, depth + 1)
    else:
        raise TypeError(
            f"a key of type {type(key).__name__} cannot be shared across processes; "
            f"shared keys are {KEY_TYPES}"
        )


def decode_key(data: bytes) -> object:
    """The key that encode_key wrote as data; ValueError for anything else."""
    try:
        key, end = _decode(data, 0, 0)
    except (IndexError, UnicodeDecodeError, OverflowError) as error:
        raise ValueError(f"not an encoded key: {error}") from None
    if end != len(data):
        raise ValueError("not an encoded key: trailing bytes")
    return key


def _number(data: bytes, start: int, stop: bytes) -> tuple[bytes, int]:
    end = data.index(stop, start)  # ValueError when absent
    return data[start:end], end + 1


def _decode(data: bytes, pos: int, depth: int) -> tuple[object, int]:
    tag = data[pos : pos + 1]
    pos += 1
    if tag == b"n":
        return None, pos
    if tag == b"i":
        digits, pos = _number(data, pos, b";")
        if not digits.lstrip(b"-").isdigit() or b"%d" % int(digits) != digits:
            raise ValueError("not an encoded key: bad integer")
        return int(digits), pos
    if tag == b"f":
        text, pos = _number(data, pos, b";")
        value = float(text)
        if math.isnan(value) or value.is_integer() or repr(value).encode("ascii") != text:
            raise ValueError("not an encoded key: non-canonical float")
        return value, pos
    if tag in (b"s", b"b", b"t"):
        digits, pos = _number(data, pos, b":")
        if not digits.isdigit():
            raise ValueError("not an encoded key: bad length")
        length = int(digits)
        if tag == b"t":
            if depth >= MAX_KEY_DEPTH:
                raise ValueError("not an encoded key: nested too deep")
            items = []
            for _ in range(length):
                item, pos = _decode(data, pos, depth + 1)
                items.append(item)
            return tuple(items), pos
        if pos + length > len(data):
            raise ValueError("not an encoded key: truncated")
        raw = data[pos : pos + length]
        return (raw.decode("utf-8", "surrogatepass") if tag == b"s" else raw), pos + length
    raise ValueError(f"not an encoded key: unknown tag {tag!r}")


# -- serializers -----------------------------------------------------------------


@dataclass(frozen=True)
class Serializer:
    """A named pair of functions between values and bytes.

    The name is stored with every value: a process reading with another
    serializer refuses the entry instead of misreading it. ``loads`` meets
    bytes that passed the digest check, but without a secret anyone who can
    write to the server can choose them.
    """

    name: str
    dumps: Callable[[Any], bytes]
    loads: Callable[[bytes], Any]

    def __post_init__(self) -> None:
        if not isinstance(self.name, str) or not 0 < len(self.name.encode("utf-8")) < 256:
            raise ValueError("a serializer's name must be a non-empty str of at most 255 bytes")
        if not callable(self.dumps) or not callable(self.loads):
            raise TypeError("dumps and loads must be callable")


def _json_dumps(value: Any) -> bytes:
    return json.dumps(value, separators=(",", ":"), allow_nan=False).encode("utf-8")


def _json_loads(data: bytes) -> Any:
    return json.loads(data)


def _pickle_dumps(value: Any) -> bytes:
    return pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)


PICKLE = Serializer("pickle", _pickle_dumps, pickle.loads)
JSON = Serializer("json", _json_dumps, _json_loads)


# -- sealed values ---------------------------------------------------------------

MAGIC = b"CVT1"
FLAG_SIGNED = 1
# magic, flags, cost, name length; then the name, the digest and the payload.
_HEAD = struct.Struct(">4sBdB")
DIGEST_SIZE = 32


class Refused(Exception):
    """A stored entry that must not be used; ``reason`` names the counter."""

    def __init__(self, reason: str, detail: str) -> None:
        super().__init__(detail)
        self.reason = reason


@dataclass(frozen=True)
class Sealer:
    """Seals and opens the values of one namespace."""

    namespace: bytes
    serializer: Serializer
    secret: bytes | None

    def _digest(self, key: bytes, head: bytes, payload: bytes) -> bytes:
        # Lengths first, so that no two (namespace, key) pairs feed the same bytes.
        prefix = struct.pack(">II", len(self.namespace), len(key)) + self.namespace + key
        if self.secret is None:
            return hashlib.sha256(prefix + head + payload).digest()
        return hmac.new(self.secret, prefix + head + payload, hashlib.sha256).digest()

    def seal(self, key: bytes, value: Any, cost: float) -> bytes:
        """The stored form of value; the serializer's exceptions propagate."""
        payload = self.serializer.dumps(value)
        if not isinstance(payload, (bytes, bytearray, memoryview)):
            raise TypeError(
                f"serializer {self.serializer.name!r} returned {type(payload).__name__}, not bytes"
            )
        payload = bytes(payload)
        name = self.serializer.name.encode("utf-8")
        flags = FLAG_SIGNED if self.secret is not None else 0
        head = _HEAD.pack(MAGIC, flags, cost, len(name)) + name
        return head + self._digest(key, head, payload) + payload

    def open(self, key: bytes, blob: bytes) -> tuple[Any, float]:
        """(value, cost) from a stored form; Refused when it is not sound."""
        if len(blob) < _HEAD.size:
            raise Refused("refused", "truncated entry")
        magic, flags, cost, name_length = _HEAD.unpack_from(blob)
        if magic != MAGIC:
            raise Refused("refused", "not an entry of this cache")
        digest_at = _HEAD.size + name_length
        payload_at = digest_at + DIGEST_SIZE
        if len(blob) < payload_at:
            raise Refused("refused", "truncated entry")
        signed = bool(flags & FLAG_SIGNED)
        if signed != (self.secret is not None):
            raise Refused(
                "signature_failures" if self.secret is not None else "refused",
                "signed entry without a secret" if signed else "unsigned entry",
            )
        head, digest, payload = blob[:digest_at], blob[digest_at:payload_at], blob[payload_at:]
        if not hmac.compare_digest(digest, self._digest(key, head, payload)):
            # Also what a truncated payload, or an entry copied from another
            # key or namespace, looks like.
            raise Refused("signature_failures" if signed else "refused", "digest does not match")
        if blob[_HEAD.size : digest_at] != self.serializer.name.encode("utf-8"):
            raise Refused("refused", "written with another serializer")
        if not (math.isfinite(cost) and cost >= 0):
            raise Refused("refused", "cost out of range")
        try:
            value = self.serializer.loads(payload)
        except Exception as error:  # whatever a foreign payload makes loads raise
            raise Refused("refused", f"payload does not load: {error!r}") from None
        return value, cost
