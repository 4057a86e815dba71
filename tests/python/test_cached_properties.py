"""corvane_cache.cached against functools.lru_cache as the model of its keys.

Random runs of calls mixing positional and keyword arguments of values that
are equal across types (1, 1.0, True), equal to each other's tuples, or
share a hash (the colliders): with room for every result, the cached
function must return what an unbounded lru_cache returns and count the same
hits and misses, typed or not, and so must a method called on a few
instances.
"""

import functools

from hypothesis import given, settings
from hypothesis import strategies as st

from corvane_cache import cached
from package_checks import Collider

VALUES = [0, 1, 1.0, True, -1, -2, "a", "", ("a",), (1,), (1.0, "a"), None, *(Collider(i) for i in range(3))]
values = st.sampled_from(VALUES)
calls = st.lists(
    st.tuples(
        st.lists(values, max_size=3).map(tuple),
        st.dictionaries(st.sampled_from("xyz"), values, max_size=2),
    ),
    max_size=40,
)


def echo(*args, **kwargs):
    return (args, kwargs)


@settings(max_examples=300, deadline=None)
@given(calls, st.booleans())
def test_results_and_counts_follow_lru_cache(run, typed):
    f = cached(maxsize=1024, typed=typed)(echo)
    model = functools.lru_cache(maxsize=None, typed=typed)(echo)
    for args, kwargs in run:
        assert f(*args, **kwargs) == model(*args, **kwargs)
    assert f.cache_info()[:2] == model.cache_info()[:2]
    assert f.cache_info().currsize == model.cache_info().currsize


class Holder:
    def __init__(self, tag):
        self.tag = tag

    @cached(maxsize=1024)
    def method(self, *args, **kwargs):
        return (self.tag, args, kwargs)


@settings(max_examples=100, deadline=None)
@given(st.lists(st.tuples(st.integers(0, 2), st.lists(values, max_size=2).map(tuple)), max_size=30))
def test_methods_keep_each_instance_apart(run):
    # The model keys on (instance number, arguments), as a method keyed by
    # identity must.
    holders = [Holder(i) for i in range(3)]
    Holder.method.cache_clear()
    model = functools.lru_cache(maxsize=None)(lambda i, *args: (i, args, {}))
    for i, args in run:
        assert holders[i].method(*args) == model(i, *args)
    assert Holder.method.cache_info()[:2] == model.cache_info()[:2]
