"""corvane_cache.redis's wire formats without a server: the canonical key
bytes (equal keys alike, every key back to an equal one, hostile bytes
refused) and the sealed values (every kind of tampering refused, and
refused before the payload is loaded)."""

import math
import struct

import pytest

from corvane_cache.redis import JSON, PICKLE, Serializer
from corvane_cache.redis._codec import MAX_KEY_DEPTH, Refused, Sealer, decode_key, encode_key

KEYS = {
    "none": None,
    "int": 42,
    "negative": -7,
    "big-int": 2**100,
    "float": 1.5,
    "tiny-float": 5e-324,
    "infinity": -math.inf,
    "str": "user:42",
    "non-ascii": "clé ü 鍵",
    "lone-surrogate": "\ud800",
    "bytes": b"\x00\xff:;",
    "empty-tuple": (),
    "nested": ("user", (1, (2.5, None)), b"x", ""),
}


@pytest.mark.parametrize("key", KEYS.values(), ids=KEYS.keys())
def test_key_round_trips_to_an_equal_key(key):
    back = decode_key(encode_key(key))
    assert back == key and hash(back) == hash(key) and type(back) is type(key)


# Keys a dict treats as one must name one entry everywhere.
EQUAL_KEYS = {
    "one": (1, 1.0, True),
    "zero": (0, 0.0, -0.0, False),
    "tuple": ((1, "a"), (1.0, "a"), (True, "a")),
}


@pytest.mark.parametrize("keys", EQUAL_KEYS.values(), ids=EQUAL_KEYS.keys())
def test_equal_keys_encode_alike(keys):
    assert len({encode_key(k) for k in keys}) == 1


def test_distinct_keys_encode_apart():
    keys = [None, 0, 1, "1", b"1", (1,), ((1,),), ("a", "b"), ("ab",), "", b"", (), 1.5, "i1;"]
    assert len({encode_key(k) for k in keys}) == len(keys)


def nested(depth):
    key = ()
    for _ in range(depth):
        key = (key,)
    return key


REFUSED_KEYS = {
    "nan": (float("nan"), ValueError),
    "list": ([1], TypeError),
    "object": (object(), TypeError),
    "frozenset": (frozenset({1}), TypeError),
    "list-inside-tuple": ((1, [2]), TypeError),
    "too-deep": (nested(MAX_KEY_DEPTH), ValueError),
}


@pytest.mark.parametrize("key, error", REFUSED_KEYS.values(), ids=REFUSED_KEYS.keys())
def test_key_without_a_shared_form_is_refused(key, error):
    with pytest.raises(error):
        encode_key(key)


def test_deepest_allowed_key_round_trips():
    assert decode_key(encode_key(nested(MAX_KEY_DEPTH - 1))) == nested(MAX_KEY_DEPTH - 1)


BAD_KEY_BYTES = {
    "empty": b"",
    "unknown-tag": b"x",
    "unterminated-int": b"i12",
    "leading-zero": b"i012;",
    "integral-float": b"f1.0;",
    "nan-float": b"fnan;",
    "underscore-float": b"f1_0.5;",
    "short-str": b"s5:ab",
    "bad-utf8": b"s1:\xff",
    "short-tuple": b"t2:n",
    "trailing": b"nn",
    "negative-length": b"s-1:",
    "too-deep": b"t1:" * MAX_KEY_DEPTH + b"t0:",
}


@pytest.mark.parametrize("data", BAD_KEY_BYTES.values(), ids=BAD_KEY_BYTES.keys())
def test_bytes_that_no_key_encodes_to_are_refused(data):
    with pytest.raises(ValueError):
        decode_key(data)


# -- sealed values ---------------------------------------------------------------


class Recording:
    """A serializer that notes every payload it is asked to load."""

    def __init__(self):
        self.loaded = []

    def serializer(self, name="recording"):
        def loads(data):
            self.loaded.append(data)
            return PICKLE.loads(data)

        return Serializer(name, PICKLE.dumps, loads)


def sealer(namespace=b"ns", serializer=PICKLE, secret=None):
    return Sealer(namespace, serializer, secret)


@pytest.mark.parametrize("secret", [None, b"k"], ids=["digest", "hmac"])
@pytest.mark.parametrize("serializer", [PICKLE, JSON], ids=["pickle", "json"])
def test_value_and_cost_travel_together(secret, serializer):
    s = sealer(serializer=serializer, secret=secret)
    value = {"a": [1, 2.5, "x"]}
    assert s.open(b"k1", s.seal(b"k1", value, 2.25)) == (value, 2.25)


def flip_last_byte(blob):
    return blob[:-1] + bytes([blob[-1] ^ 1])


def with_cost(blob, cost):
    return blob[:5] + struct.pack(">d", cost) + blob[13:]


# (writer, reader, key read, change to the stored bytes, counter)
TAMPERING = {
    "payload-byte-flipped": (sealer(), sealer(), b"k", flip_last_byte, "refused"),
    "truncated-payload": (sealer(), sealer(), b"k", lambda b: b[:-1], "refused"),
    "truncated-header": (sealer(), sealer(), b"k", lambda b: b[:10], "refused"),
    "not-an-entry": (sealer(), sealer(), b"k", lambda b: b"hello world" * 10, "refused"),
    "other-key": (sealer(), sealer(), b"k2", None, "refused"),
    "other-namespace": (sealer(b"other"), sealer(), b"k", None, "refused"),
    "other-serializer": (sealer(serializer=JSON), sealer(), b"k", None, "refused"),
    "cost-changed": (sealer(), sealer(), b"k", lambda b: with_cost(b, 99.0), "refused"),
    "signed-payload-flipped": (
        sealer(secret=b"s"),
        sealer(secret=b"s"),
        b"k",
        flip_last_byte,
        "signature_failures",
    ),
    "signed-other-key": (sealer(secret=b"s"), sealer(secret=b"s"), b"k2", None, "signature_failures"),
    "signed-other-namespace": (
        sealer(b"o", secret=b"s"),
        sealer(secret=b"s"),
        b"k",
        None,
        "signature_failures",
    ),
    "other-secret": (sealer(secret=b"t"), sealer(secret=b"s"), b"k", None, "signature_failures"),
    "unsigned-for-a-secret": (sealer(), sealer(secret=b"s"), b"k", None, "signature_failures"),
    "signed-without-a-secret": (sealer(secret=b"s"), sealer(), b"k", None, "refused"),
}


@pytest.mark.parametrize("writer, reader, key, change, reason", TAMPERING.values(), ids=TAMPERING.keys())
def test_tampered_entry_is_refused_before_it_is_loaded(writer, reader, key, change, reason):
    recording = Recording()
    writer = Sealer(writer.namespace, recording.serializer(writer.serializer.name), writer.secret)
    reader = Sealer(reader.namespace, recording.serializer(reader.serializer.name), reader.secret)
    blob = writer.seal(b"k", ["value"], 1.0)
    if change is not None:
        blob = change(blob)
    with pytest.raises(Refused) as refusal:
        reader.open(key, blob)
    assert refusal.value.reason == reason
    assert recording.loaded == []


def test_payload_that_does_not_load_is_refused():
    def loads(data):
        raise EOFError("cut short")

    s = sealer(serializer=Serializer("pickle", PICKLE.dumps, loads))
    with pytest.raises(Refused, match="does not load") as refusal:
        s.open(b"k", s.seal(b"k", 1, 1.0))
    assert refusal.value.reason == "refused"


def test_serializer_must_return_bytes():
    s = sealer(serializer=Serializer("text", lambda v: str(v), lambda b: b))
    with pytest.raises(TypeError, match="not bytes"):
        s.seal(b"k", 1, 1.0)


@pytest.mark.parametrize(
    "name, dumps, loads, error",
    [
        ("", PICKLE.dumps, PICKLE.loads, ValueError),
        ("x" * 256, PICKLE.dumps, PICKLE.loads, ValueError),
        ("ok", None, PICKLE.loads, TypeError),
    ],
    ids=["empty-name", "long-name", "not-callable"],
)
def test_serializer_is_checked(name, dumps, loads, error):
    with pytest.raises(error):
        Serializer(name, dumps, loads)
