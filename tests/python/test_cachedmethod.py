"""cachedmethod: methods memoized in a cache each instance keeps, a
CorvaneCache (miss cost: the call's wall time) or any mutable mapping."""

import asyncio
import inspect
import threading
import time

import pytest

from corvane_cache import CorvaneCache, cachedmethod, keys


class RecordingLock:
    """A context manager that records whether it is held, and how often it was taken."""

    def __init__(self):
        self.held = False
        self.taken = 0

    def __enter__(self):
        assert not self.held, "taken twice"
        self.held = True
        self.taken += 1

    def __exit__(self, *exc):
        self.held = False


class Service:
    """Squares numbers, recording each call that reaches the method."""

    def __init__(self, cache, lock=None):
        self.cache = cache
        self.lock = lock
        self.calls = []

    @cachedmethod(lambda self: self.cache, lock=lambda self: self.lock)
    def locked_square(self, x, *, scale=1):
        assert self.lock.held is False, "the lock is held during the call"
        self.calls.append((x, scale))
        return x * x * scale

    @cachedmethod(lambda self: self.cache)
    def square(self, x, *, scale=1):
        self.calls.append((x, scale))
        return x * x * scale

    @cachedmethod(lambda self: self.cache, key=keys.typedmethodkey)
    def typed_square(self, x):
        self.calls.append((x, 1))
        return x * x

    @cachedmethod(lambda self: self.cache)
    async def async_square(self, x, *, scale=1):
        await asyncio.sleep(0)
        self.calls.append((x, scale))
        return x * x * scale


def lru_cache():
    cachetools = pytest.importorskip("cachetools")
    return cachetools.LRUCache(maxsize=64)


MAPPINGS = {
    "corvane": lambda: CorvaneCache(64),
    "dict": dict,
    "cachetools-lru": lru_cache,
}

# Each call as (args, kwargs) and the calls that reach the method.
CALLS = [((2,), {}), ((2,), {}), ((3,), {}), ((2,), {"scale": 2}), ((3,), {}), ((2,), {"scale": 2})]
COMPUTED = [(2, 1), (3, 1), (2, 2)]


@pytest.mark.parametrize("make", MAPPINGS.values(), ids=MAPPINGS.keys())
@pytest.mark.parametrize("method", ["square", "locked_square"])
def test_each_key_is_computed_once(make, method):
    service = Service(make(), RecordingLock())
    results = [getattr(service, method)(*args, **kwargs) for args, kwargs in CALLS]
    assert results == [4, 4, 9, 8, 9, 8]
    assert service.calls == COMPUTED
    assert len(service.cache) == 3
    if method == "locked_square":
        # Once per lookup, and once more per store.
        assert service.lock.taken == len(CALLS) + len(COMPUTED)
    if isinstance(service.cache, CorvaneCache):
        stats = service.cache.stats()
        assert (stats.hits, stats.misses) == (3, 3)


@pytest.mark.parametrize("method", ["square", "locked_square"])
def test_a_none_cache_calls_through(method):
    service = Service(None, RecordingLock())
    results = [getattr(service, method)(*args, **kwargs) for args, kwargs in CALLS]
    assert results == [4, 4, 9, 8, 9, 8]
    assert service.calls == [(args[0], kwargs.get("scale", 1)) for args, kwargs in CALLS]
    assert service.lock.taken == 0


@pytest.mark.parametrize("make", MAPPINGS.values(), ids=MAPPINGS.keys())
def test_instances_keep_separate_caches(make):
    a, b = Service(make()), Service(make())
    assert a.square(2) == b.square(2) == 4
    assert a.calls == b.calls == [(2, 1)]
    assert len(a.cache) == len(b.cache) == 1


def test_instances_may_share_a_cache():
    shared = CorvaneCache(64)
    a, b = Service(shared), Service(shared)
    a.square(2)
    b.square(2)
    assert (a.calls, b.calls) == ([(2, 1)], [])


def test_miss_cost_is_the_calls_wall_time():
    class Slow:
        def __init__(self):
            self.cache = CorvaneCache(16)

        @cachedmethod(lambda self: self.cache)
        def load(self, seconds):
            time.sleep(seconds)
            return seconds

    slow = Slow()
    started = time.perf_counter()
    slow.load(0.05)
    elapsed = time.perf_counter() - started
    cost = slow.cache.cost_of(keys.methodkey(slow, 0.05))
    assert 0.05 <= cost <= elapsed
    assert slow.cache.stats().miss_cost == pytest.approx(cost)


@pytest.mark.parametrize("make", MAPPINGS.values(), ids=MAPPINGS.keys())
@pytest.mark.parametrize("locked", [False, True], ids=["unlocked", "locked"])
def test_exceptions_are_not_cached(make, locked):
    class Flaky:
        def __init__(self):
            self.cache = make()
            self.lock = RecordingLock()
            self.failures = 1

        @cachedmethod(lambda self: self.cache, lock=(lambda self: self.lock) if locked else None)
        def value(self, x):
            if self.failures:
                self.failures -= 1
                raise ValueError("transient")
            return x

    flaky = Flaky()
    with pytest.raises(ValueError, match="transient"):
        flaky.value(1)
    assert len(flaky.cache) == 0
    assert not flaky.lock.held
    assert flaky.value(1) == 1
    assert len(flaky.cache) == 1
    assert flaky.lock.taken == (3 if locked else 0)  # two lookups, one store


def test_typed_key_tells_int_from_float():
    service = Service(CorvaneCache(64))
    assert service.typed_square(2) == 4
    assert service.typed_square(2.0) == 4.0
    assert service.square(2) == 4
    assert service.square(2.0) == 4
    assert service.calls == [(2, 1), (2.0, 1), (2, 1)]


def test_custom_key_receives_self_and_the_arguments():
    seen = []

    def key(self, *args, **kwargs):
        seen.append((self, args, kwargs))
        return args[0] % 10

    class Digits:
        cache = CorvaneCache(16)

        @cachedmethod(lambda self: self.cache, key=key)
        def name(self, n, *, lang="en"):
            return f"{n}:{lang}"

    digits = Digits()
    assert digits.name(3, lang="fr") == "3:fr"
    assert digits.name(13) == "3:fr"  # same key, the stored result
    assert seen == [(digits, (3,), {"lang": "fr"}), (digits, (13,), {})]


@pytest.mark.parametrize("make", MAPPINGS.values(), ids=MAPPINGS.keys())
def test_async_methods_are_memoized(make):
    service = Service(make())

    async def main():
        return [await service.async_square(*args, **kwargs) for args, kwargs in CALLS]

    assert asyncio.run(main()) == [4, 4, 9, 8, 9, 8]
    assert service.calls == COMPUTED


def test_async_method_with_a_none_cache_calls_through():
    service = Service(None)
    assert asyncio.run(service.async_square(3)) == 9
    assert asyncio.run(service.async_square(3)) == 9
    assert service.calls == [(3, 1), (3, 1)]


@pytest.mark.parametrize("make", [lambda: CorvaneCache(64), dict], ids=["corvane", "dict"])
def test_racing_misses_under_a_lock_return_the_value_stored_first(make):
    # Both threads miss and compute; the second to store finds the first's
    # value and returns it, so both callers hold the same object.
    barrier = threading.Barrier(2)

    class Racer:
        def __init__(self):
            self.cache = make()
            self.lock = threading.Lock()

        @cachedmethod(lambda self: self.cache, lock=lambda self: self.lock)
        def fresh(self, x):
            barrier.wait(timeout=10)
            return [x]

    racer = Racer()
    results = [None, None]

    def run(i):
        results[i] = racer.fresh(1)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert results[0] is results[1] is racer.cache[keys.methodkey(racer, 1)]


def test_value_refused_by_a_cachetools_cache_is_returned_uncached():
    cachetools = pytest.importorskip("cachetools")

    class Sized:
        def __init__(self):
            self.cache = cachetools.LRUCache(maxsize=2, getsizeof=len)

        @cachedmethod(lambda self: self.cache)
        def text(self, n):
            return "x" * n

    sized = Sized()
    assert sized.text(5) == "xxxxx"
    assert len(sized.cache) == 0
    assert sized.text(1) == "x"
    assert len(sized.cache) == 1


BAD_ARGUMENTS = {
    "cache-not-callable": ({"cache": CorvaneCache(16)}, "cache must be a callable"),
    "key-not-callable": ({"cache": lambda self: None, "key": "x"}, "key must be callable"),
    "lock-not-callable": ({"cache": lambda self: None, "lock": threading.Lock()}, "lock must be a callable"),
}


@pytest.mark.parametrize("kwargs, message", BAD_ARGUMENTS.values(), ids=BAD_ARGUMENTS.keys())
def test_bad_arguments_raise_type_error(kwargs, message):
    with pytest.raises(TypeError, match=message):
        cachedmethod(**kwargs)


@pytest.mark.parametrize("make", MAPPINGS.values(), ids=MAPPINGS.keys())
def test_unhashable_argument_raises_and_leaves_the_cache_alone(make):
    service = Service(make(), RecordingLock())
    service.square(2)
    for method in (service.square, service.locked_square):
        with pytest.raises(TypeError, match="unhashable"):
            method([2])
    assert not service.lock.held
    assert service.calls == [(2, 1)]
    assert service.square(2) == 4 and len(service.cache) == 1


def test_wrapper_keeps_the_methods_name_and_doc():
    assert Service.square.__name__ == "square"
    assert Service.square.__wrapped__.__qualname__ == "Service.square"
    assert inspect.iscoroutinefunction(Service.async_square)
