"""corvane_cache.cached on plain functions and methods, whose calls run in C
(corvane_cache._core.CachedFunction): one hash per call, keys as
functools.lru_cache builds them, its statistics and parameters, methods
that keep no instance alive, and the wrapper behaving as a function.

The behaviour shared with coroutine functions (counts, costs, one
computation per key) is in test_decorator.py.
"""

import functools
import gc
import inspect
import pickle
import weakref

import pytest

from corvane_cache import CacheInfo, cached


class Counted:
    """A key that counts calls of its __hash__ (all instances together)."""

    hashes = 0

    def __init__(self, tag):
        self.tag = tag

    def __hash__(self):
        Counted.hashes += 1
        return hash(self.tag)

    def __eq__(self, other):
        return isinstance(other, Counted) and other.tag == self.tag


class Owner:
    def __init__(self):
        self.runs = 0

    @cached
    def method(self, x, y=0):
        self.runs += 1
        return (x, y)


def hashes_per_call(call):
    """Hashes of a Counted key over a miss, then over a hit."""
    counts = []
    for _ in range(2):
        before = Counted.hashes
        call()
        counts.append(Counted.hashes - before)
    return counts


HASH_ONCE = {
    "alone": lambda f, k: f(k),
    "positional": lambda f, k: f(1, k),
    "keyword": lambda f, k: f(1, y=k),
}


@pytest.mark.parametrize("shape", HASH_ONCE.values(), ids=HASH_ONCE.keys())
@pytest.mark.parametrize(
    "options",
    [{}, {"typed": True}, {"key": lambda x, y=None: (x, y)}],
    ids=["default", "typed", "key-function"],
)
def test_a_key_is_hashed_once_per_call_hit_or_miss(shape, options):
    @cached(**options)
    def f(x, y=None):
        return x

    @functools.lru_cache(**{k: v for k, v in options.items() if k != "key"})
    def reference(x, y=None):
        return x

    assert hashes_per_call(lambda: shape(f, Counted("a"))) == [1, 1]
    assert f.cache_info()[:2] == (1, 1)
    if "key" not in options:
        assert hashes_per_call(lambda: shape(reference, Counted("a"))) == [1, 1]


def test_a_method_key_is_hashed_once_per_call():
    owner = Owner()
    assert hashes_per_call(lambda: owner.method(Counted("a"))) == [1, 1]
    assert owner.runs == 1


def test_a_key_function_returning_an_object_is_hashed_once_and_stored_as_itself():
    @cached(key=lambda x: Counted(x))
    def f(x):
        return x

    assert hashes_per_call(lambda: f("a")) == [1, 1]
    # The stored key stands for the key function's result.
    assert f.cache.get(Counted("a")) == "a"


# Call sequences on which cached and lru_cache must count the same hits and
# misses: the two build keys alike.
KEY_SHAPES = {
    "no-arguments": [((), {}), ((), {})],
    "int-alone": [((1,), {}), ((1,), {}), ((2,), {})],
    "str-alone": [(("a",), {}), (("a",), {}), (("b",), {})],
    "int-float-bool": [((1,), {}), ((1.0,), {}), ((True,), {})],
    "positional-vs-keyword": [((1, 2), {}), ((1,), {"y": 2}), ((), {"x": 1, "y": 2})],
    "keyword-order": [((), {"x": 1, "y": 2}), ((), {"y": 2, "x": 1}), ((), {"x": 1, "y": 2})],
    "tuple-argument": [(((1, 2),), {}), ((1, 2), {}), (((1, 2),), {})],
    "none-and-defaults": [((1, None), {}), ((1,), {}), ((1,), {"y": None})],
}


@pytest.mark.parametrize("typed", [False, True], ids=["untyped", "typed"])
@pytest.mark.parametrize("calls", KEY_SHAPES.values(), ids=KEY_SHAPES.keys())
def test_keys_are_built_as_lru_cache_builds_them(calls, typed):
    @cached(typed=typed)
    def f(x=0, y=None):
        return (x, y)

    @functools.lru_cache(typed=typed)
    def reference(x=0, y=None):
        return (x, y)

    for args, kwargs in calls:
        assert f(*args, **kwargs) == reference(*args, **kwargs)
    assert f.cache_info()[:2] == reference.cache_info()[:2]


BAD_KEYS = {
    "unhashable-positional": (lambda f: f([1]), TypeError),
    "unhashable-keyword": (lambda f: f(1, y={}), TypeError),
    "unhashable-typed": (lambda f: cached(typed=True)(f.__wrapped__)([1]), TypeError),
    "key-function-raises": (lambda f: cached(key=lambda *a, **k: 1 / 0)(f.__wrapped__)(1), ZeroDivisionError),
    "key-function-unhashable": (lambda f: cached(key=lambda *a, **k: [a])(f.__wrapped__)(1), TypeError),
}


@pytest.mark.parametrize("bad", BAD_KEYS.values(), ids=BAD_KEYS.keys())
def test_a_call_whose_key_fails_stores_nothing_and_counts_nothing(bad):
    runs = []

    @cached
    def f(x, y=None):
        runs.append(x)
        return x

    call, error = bad
    with pytest.raises(error):
        call(f)
    assert runs == []
    assert f.cache_info() == (0, 0, 1024, 0)


# -- functools.lru_cache compatibility ---------------------------------------


def test_cache_info_is_lru_cache_info_in_shape_and_equality():
    @cached(maxsize=16)
    def f(x):
        return x

    reference = functools.lru_cache(maxsize=16)(f.__wrapped__)
    assert f.cache_info() == reference.cache_info() == (0, 0, 16, 0)
    for x in (1, 2, 1):
        f(x), reference(x)
    assert f.cache_info() == reference.cache_info() == (1, 2, 16, 2)
    hits, misses, maxsize, currsize = f.cache_info()
    assert (hits, misses, maxsize, currsize) == (1, 2, 16, 2)
    assert isinstance(f.cache_info(), CacheInfo)
    assert CacheInfo._fields == type(reference.cache_info())._fields
    f.cache_clear()
    assert f.cache_info() == (0, 0, 16, 0)


@pytest.mark.parametrize(
    "options, parameters",
    [
        ({}, {"maxsize": 1024, "typed": False}),
        ({"maxsize": 64, "typed": True}, {"maxsize": 64, "typed": True}),
        ({"maxsize": 10}, {"maxsize": 16, "typed": False}),
    ],
    ids=["default", "given", "rounded-up"],
)
def test_cache_parameters_are_lru_cache_parameters(options, parameters):
    f = cached(**options)(lambda x: x)
    assert f.cache_parameters() == parameters
    f.cache_parameters()["maxsize"] = 0  # a copy each time, as lru_cache's
    assert f.cache_parameters() == parameters
    assert f.cache_info().maxsize == parameters["maxsize"]


# -- methods ------------------------------------------------------------------


def test_an_instance_is_not_kept_alive_and_its_entries_go_with_it():
    a, b = Owner(), Owner()
    assert (a.method(1), a.method(2), b.method(1)) == ((1, 0), (2, 0), (1, 0))
    assert len(Owner.method.cache) == 3
    gone = weakref.ref(a)
    del a
    gc.collect()
    assert gone() is None
    assert len(Owner.method.cache) == 1  # b's entry stays
    assert b.method(1) == (1, 0) and b.runs == 1


def test_calls_through_the_class_pass_the_instance_as_an_argument():
    # Keyed by the instance itself, apart from the calls bound to it.
    owner = Owner()
    assert Owner.method(owner, 5) == Owner.method(owner, 5) == owner.method(5) == (5, 0)
    assert owner.runs == 2


class Slotted:
    """Instances without a __weakref__ slot: keyed by the instance itself."""

    __slots__ = ("runs",)

    def __init__(self):
        self.runs = 0

    def __hash__(self):
        return 1

    def __eq__(self, other):
        return self is other

    @cached
    def method(self, x):
        self.runs += 1
        return x


def test_an_instance_that_cannot_be_weakly_referenced_is_keyed_strongly():
    a, b = Slotted(), Slotted()
    assert (a.method(1), a.method(1), b.method(1)) == (1, 1, 1)
    assert (a.runs, b.runs) == (1, 1)
    assert len([k for k in Slotted.method.cache if k[0] is a]) == 1


class Wrapped:
    calls = 0

    @cached
    @classmethod
    def of_class(cls, x):
        Wrapped.calls += 1
        return (cls.__name__, x)

    @cached(maxsize=32)
    @staticmethod
    def static(x):
        Wrapped.calls += 1
        return -x

    @classmethod
    @cached
    def inside_class(cls, x):
        Wrapped.calls += 1
        return (cls.__name__, x)


@pytest.mark.parametrize(
    "call, result",
    [
        (lambda: Wrapped.of_class(1), ("Wrapped", 1)),
        (lambda: Wrapped().of_class(1), ("Wrapped", 1)),
        (lambda: Wrapped.static(2), -2),
        (lambda: Wrapped().static(2), -2),
        (lambda: Wrapped.inside_class(3), ("Wrapped", 3)),
    ],
    ids=[
        "classmethod",
        "classmethod-from-instance",
        "staticmethod",
        "staticmethod-from-instance",
        "cached-inside",
    ],
)
def test_classmethods_and_staticmethods_are_memoized(call, result):
    assert call() == result
    before = Wrapped.calls
    assert call() == result
    assert Wrapped.calls == before


def test_a_staticmethod_keeps_its_options():
    assert Wrapped.static.cache_info().maxsize == 32


# -- the wrapper as a function ----------------------------------------------


def module_function(x, *, scale=1):
    """Scales x."""
    return x * scale


module_function.marker = "kept"
memoized = cached(module_function)


def test_the_wrapper_reads_as_the_function_it_wraps():
    assert memoized.__wrapped__ is module_function
    assert (memoized.__name__, memoized.__qualname__, memoized.__doc__, memoized.__module__) == (
        "module_function",
        "module_function",
        "Scales x.",
        __name__,
    )
    assert memoized.marker == "kept"  # update_wrapper copied the function's __dict__
    assert inspect.signature(memoized) == inspect.signature(module_function)
    assert "module_function" in repr(memoized)
    memoized.note = 1
    assert memoized.__dict__["note"] == 1


@cached
def pickled(x):
    return x


def test_the_wrapper_pickles_by_name_like_a_function():
    assert pickle.loads(pickle.dumps(pickled)) is pickled
    # Under another name it is not found, as a function would not be.
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(memoized)


def test_a_bound_method_reads_as_one():
    owner = Owner()
    bound = owner.method
    assert bound.__self__ is owner and bound.__func__ is Owner.__dict__["method"]
    assert (bound.__name__, bound.__doc__) == ("method", None)
    assert bound.cache is Owner.method.cache
    assert "Owner.method" in repr(bound)
    assert str(inspect.signature(bound)) == "(x, y=0)"
    assert bound == owner.method and hash(bound) == hash(owner.method)
    assert bound != Owner().method


def test_a_bound_method_pickles_with_its_instance():
    owner = Picklable()
    owner.method(1)
    copied = pickle.loads(pickle.dumps(owner.method))
    assert type(copied.__self__) is Picklable and copied.__self__ is not owner
    assert copied(1) == (1, 0)


class Picklable(Owner):
    pass


def test_a_cycle_through_the_cache_is_collected():
    def make_cycle():
        holder = []

        @cached
        def f(x):
            return holder  # the cache holds the wrapper that holds the cache

        holder.append(f)
        f(1)
        return weakref.ref(f)

    gone = make_cycle()
    gc.collect()
    assert gone() is None
