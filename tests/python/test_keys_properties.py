"""corvane_cache.keys against cachetools' helpers over generated calls: the
same keys, but for the separator of keyword arguments."""

import pytest
from hypothesis import given
from hypothesis import strategies as st

from corvane_cache import keys

# cachetools before 8 lays keyword arguments out otherwise.
pytest.importorskip("cachetools", minversion="8")
cachetools_keys = pytest.importorskip("cachetools.keys")

atoms = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.floats(allow_nan=False),
    st.text(max_size=4),
    st.binary(max_size=4),
)
values = st.recursive(
    atoms, lambda inner: st.tuples(inner, inner) | st.frozensets(inner, max_size=3), max_leaves=6
)
calls = st.tuples(
    st.lists(values, max_size=4).map(tuple),
    st.dictionaries(st.text(st.characters(categories=["Ll"]), min_size=1, max_size=3), values, max_size=4),
)


@given(call=calls, name=st.sampled_from(["hashkey", "methodkey", "typedkey", "typedmethodkey"]))
def test_keys_equal_cachetools_keys(call, name):
    args, kwargs = call
    if "method" in name:
        args = (object(), *args)
    ours, theirs = getattr(keys, name)(*args, **kwargs), getattr(cachetools_keys, name)(*args, **kwargs)
    if not kwargs:
        assert ours == theirs and hash(ours) == hash(theirs)
        return
    # The same layout, with our own separator of keyword arguments.
    at = ours.index(keys._KwargsMark)
    assert len(ours) == len(theirs) and ours[:at] == theirs[:at] and ours[at + 1 :] == theirs[at + 1 :]
