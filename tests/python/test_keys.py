"""corvane_cache.keys builds the keys cachetools' helpers build, hashes each
key once, and leaves unhashable arguments to fail where cachetools' do."""

import copy
import os
import pickle
import subprocess
import sys

import pytest

from corvane_cache import CorvaneCache, keys

HELPERS = ["hashkey", "methodkey", "typedkey", "typedmethodkey"]
METHOD_HELPERS = {"methodkey", "typedmethodkey"}


class CountedHash:
    """A hashable argument that counts calls of its __hash__."""

    def __init__(self, value):
        self.value = value
        self.hashed = 0

    def __hash__(self):
        self.hashed += 1
        return hash(self.value)

    def __eq__(self, other):
        return isinstance(other, CountedHash) and other.value == self.value


# (positional arguments, keyword arguments) as a call would pass them.
SHAPES = {
    "no-arguments": ((), {}),
    "positional": ((1, "a", None), {}),
    "keyword": ((), {"b": 2, "a": 1}),
    "keyword-other-order": ((), {"a": 1, "b": 2}),
    "mixed": ((1, 2.5), {"z": "x", "m": (1, 2)}),
    "int": ((1,), {"n": 2}),
    "float": ((1.0,), {"n": 2.0}),
    "bool": ((True,), {"n": False}),
    "nested-tuples": (((1, (2, 3)), ()), {"t": ((4,), 5)}),
    "frozenset-and-bytes": ((frozenset({1, 2}), b"x"), {}),
    "tuple-like-the-keywords": ((("a", 1),), {}),
}


def build(module, name, args, kwargs):
    func = getattr(module, name)
    if name in METHOD_HELPERS:
        return func(object(), *args, **kwargs)
    return func(*args, **kwargs)


@pytest.fixture(scope="module")
def cachetools_keys():
    # Not installed on CPython 3.10, which cachetools 8 does not support;
    # earlier versions lay keyword arguments out otherwise.
    pytest.importorskip("cachetools", minversion="8")
    import cachetools.keys

    return cachetools.keys


@pytest.mark.parametrize("name", HELPERS)
@pytest.mark.parametrize("args, kwargs", SHAPES.values(), ids=SHAPES.keys())
def test_key_equals_and_hashes_like_cachetools(cachetools_keys, name, args, kwargs):
    # cachetools 8 builds the argument tuple, then a separator and the sorted
    # (name, value) pairs; the typed helpers append the types.
    # Keys with keyword arguments carry our own separator in its place.
    ours, theirs = build(keys, name, args, kwargs), build(cachetools_keys, name, args, kwargs)
    assert isinstance(ours, tuple)
    if kwargs:
        assert len(ours) == len(theirs)
        at = ours.index(keys._KwargsMark)
        assert ours[:at] == theirs[:at] and ours[at + 1 :] == theirs[at + 1 :]
        assert ours != theirs
        return
    assert ours == theirs and theirs == ours
    assert hash(ours) == hash(theirs)
    # Interchangeable in a mapping, either way round.
    assert {theirs: "found"}[ours] == "found"
    assert {ours: "found"}[theirs] == "found"


# Pairs of calls that must give equal keys, or different ones, per helper.
SAME = {
    "keyword-order": (((), {"a": 1, "b": 2}), ((), {"b": 2, "a": 1})),
    "keyword-order-after-positional": (((0,), {"a": 1, "b": 2}), ((0,), {"b": 2, "a": 1})),
}
DIFFERENT = {
    "positional-or-keyword": (((1,), {}), ((), {"x": 1})),
    "keyword-names": (((), {"x": 1}), ((), {"y": 1})),
    "pair-or-keyword": (((("x", 1),), {}), ((), {"x": 1})),
    "argument-order": (((1, 2), {}), ((2, 1), {})),
}
TYPED_DIFFERENT = {
    "int-or-float": (((1,), {}), ((1.0,), {})),
    "int-or-float-keyword": (((), {"n": 1}), ((), {"n": 1.0})),
    "int-or-bool": (((1,), {}), ((True,), {})),
}


@pytest.mark.parametrize("name", HELPERS)
@pytest.mark.parametrize("first, second", SAME.values(), ids=SAME.keys())
def test_equal_keys(name, first, second):
    a, b = build(keys, name, *first), build(keys, name, *second)
    assert a == b and hash(a) == hash(b)


@pytest.mark.parametrize("name", HELPERS)
@pytest.mark.parametrize("first, second", DIFFERENT.values(), ids=DIFFERENT.keys())
def test_different_calls_give_different_keys(name, first, second):
    assert build(keys, name, *first) != build(keys, name, *second)


@pytest.mark.parametrize("name", ["typedkey", "typedmethodkey"])
@pytest.mark.parametrize("first, second", TYPED_DIFFERENT.values(), ids=TYPED_DIFFERENT.keys())
def test_typed_keys_tell_types_apart(name, first, second):
    assert build(keys, name, *first) != build(keys, name, *second)
    untyped = "methodkey" if "method" in name else "hashkey"
    assert build(keys, untyped, *first) == build(keys, untyped, *second)


@pytest.mark.parametrize("name", ["methodkey", "typedmethodkey"])
def test_method_keys_leave_self_out(name):
    func = getattr(keys, name)
    plain = keys.typedkey if name.startswith("typed") else keys.hashkey
    assert func(object(), 1, x=2) == func(object(), 1, x=2) == plain(1, x=2)


UNHASHABLE = {
    "positional-list": (([1],), {}),
    "keyword-dict": ((), {"d": {}}),
    "nested-in-tuple": (((1, [2]),), {}),
}


@pytest.mark.parametrize("name", HELPERS)
@pytest.mark.parametrize("args, kwargs", UNHASHABLE.values(), ids=UNHASHABLE.keys())
def test_unhashable_argument_raises_when_the_key_is_hashed(cachetools_keys, name, args, kwargs):
    # Building succeeds for both libraries; hashing raises TypeError, each
    # time it is tried: a failed hash is not remembered.
    ours, theirs = build(keys, name, args, kwargs), build(cachetools_keys, name, args, kwargs)
    for key in (ours, theirs, ours):
        with pytest.raises(TypeError, match="unhashable"):
            hash(key)
    cache = CorvaneCache(16)
    with pytest.raises(TypeError, match="unhashable"):
        cache[ours] = 1
    assert len(cache) == 0


@pytest.mark.parametrize("name", HELPERS)
def test_hash_is_computed_once_per_key(name):
    arg, kwarg = CountedHash(1), CountedHash(2)
    key = build(keys, name, (arg,), {"k": kwarg})
    assert (arg.hashed, kwarg.hashed) == (0, 0), "hashed while building"
    cache = CorvaneCache(16)
    cache[key] = "v"
    for _ in range(3):
        assert cache[key] == "v"
        hash(key)
    assert (arg.hashed, kwarg.hashed) == (1, 1)
    # A new key for the same call hashes its arguments again.
    hash(build(keys, name, (arg,), {"k": kwarg}))
    assert (arg.hashed, kwarg.hashed) == (2, 2)


def test_remembered_hash_is_not_pickled(tmp_path):
    # str hashes differ between processes: a key hashed here and unpickled
    # in another process must hash there as that process's tuple does.
    key = keys.hashkey("text", n="other")
    hash(key)
    (tmp_path / "key.pickle").write_bytes(pickle.dumps(key))
    check = (
        "import pickle, sys\n"
        "key = pickle.loads(open(sys.argv[1], 'rb').read())\n"
        "assert hash(key) == hash(tuple(key)), 'the hash came from the pickling process'\n"
        "from corvane_cache import keys\n"
        "assert key == keys.hashkey('text', n='other')\n"
    )
    for seed in ("1", "2"):
        result = subprocess.run(
            [sys.executable, "-c", check, str(tmp_path / "key.pickle")],
            cwd=tmp_path,  # the installed package, not the checkout's
            env={**os.environ, "PYTHONHASHSEED": seed},
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert result.returncode == 0, result.stderr


def test_keys_pickle_and_copy_as_equal_keys():
    key = keys.typedkey(1, (2, "x"), n=3.0)
    for clone in (pickle.loads(pickle.dumps(key)), copy.copy(key), copy.deepcopy(key)):
        assert clone == key and hash(clone) == hash(key)
        assert type(clone) is type(key)


def test_keyword_keys_use_a_separator_of_their_own():
    key = keys.hashkey(1, b=2, a=1)
    assert key == keys.hashkey(1, a=1, b=2) == (1, keys._KwargsMark, ("a", 1), ("b", 2))
    # The separator keeps its identity through pickling, so pickled keys
    # with keyword arguments still equal fresh ones.
    assert pickle.loads(pickle.dumps(key)) == key
    assert key != keys.hashkey(1, ("a", 1), ("b", 2))


def test_importing_the_package_does_not_import_cachetools():
    code = "import sys, corvane_cache, corvane_cache.keys; print('cachetools' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "False"
