"""Properties of the cross-process key bytes: any supported key comes back
equal, and arbitrary bytes either decode to a key that encodes back to them
or raise ValueError, never anything else."""

from hypothesis import given
from hypothesis import strategies as st

from corvane_cache.redis._codec import decode_key, encode_key

scalars = st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text() | st.binary()
keys = st.recursive(scalars, lambda inner: st.lists(inner, max_size=4).map(tuple), max_leaves=20)


@given(keys)
def test_every_key_comes_back_equal(key):
    back = decode_key(encode_key(key))
    assert back == key and hash(back) == hash(key)


@given(st.binary(max_size=64) | keys.map(encode_key).map(lambda b: b[: len(b) // 2 + 1]))
def test_arbitrary_bytes_decode_canonically_or_raise_value_error(data):
    try:
        key = decode_key(data)
    except ValueError:
        return
    assert encode_key(key) == data
