"""corvane_cache.cached: keys, counts, costs, methods, coroutines, one
computation per missing key however many callers wait for it, and calls for
a key from inside its own computation.

Most cases run twice, on a plain function and on an ``async def`` one: the
two share the cache logic but not the wrapper. The concurrency tests hold the
computation open until every caller has made its lookup, so a wrapper without
per-key protection would run the function once per caller, every time.
"""

import asyncio
import gc
import inspect
import math
import random
import signal
import sys
import threading
import time

import pytest

from corvane_cache import CorvaneCache, cached

WAIT = 10.0  # seconds; only reached when a test is already failing


class Calls:
    """A thread-safe count of executions per key."""

    def __init__(self):
        self._lock = threading.Lock()
        self.per_key = {}

    def record(self, key):
        with self._lock:
            self.per_key[key] = self.per_key.get(key, 0) + 1
            return self.per_key[key]

    @property
    def total(self):
        return sum(self.per_key.values())


def memoize(flavor, body, **options):
    """Decorates body as a plain or a coroutine function.

    Returns (decorated, call): call(*args) runs one call to completion and
    returns its result, so a test reads the same for both flavors.
    """
    if flavor == "sync":

        @cached(**options)
        def plain(*args, **kwargs):
            return body(*args, **kwargs)

        return plain, plain

    @cached(**options)
    async def coroutine(*args, **kwargs):
        await asyncio.sleep(0)
        return body(*args, **kwargs)

    return coroutine, lambda *args, **kwargs: asyncio.run(coroutine(*args, **kwargs))


FLAVORS = pytest.mark.parametrize("flavor", ["sync", "async"])


def counts(f):
    info = f.cache_info()
    return info.hits, info.misses, info.currsize


def run_async(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, WAIT))


def wait_for(condition):
    deadline = time.monotonic() + WAIT
    while not condition():
        assert time.monotonic() < deadline, "callers never reached the cache"
        time.sleep(0.001)


# -- decoration ------------------------------------------------------------


def add(a, b=0):
    """Adds."""
    return a + b


@pytest.mark.parametrize(
    "decorate, maxsize",
    [
        (cached, 1024),
        (cached(), 1024),
        (cached(64), 64),
        (cached(maxsize=64), 64),
    ],
    ids=["bare", "empty-call", "positional-maxsize", "keyword-maxsize"],
)
def test_decorator_forms(decorate, maxsize):
    f = decorate(add)
    assert f(1, 2) == 3
    assert f.cache_info().maxsize == maxsize
    assert isinstance(f.cache, CorvaneCache)
    assert (f.__name__, f.__doc__, f.__wrapped__) == ("add", "Adds.", add)


def test_options_given_with_the_function_are_used():
    f = cached(add, cost=2.5, key=lambda a, b=0: a, typed=True)
    assert (f(1, 2), f(1, 5)) == (3, 3)
    assert f.cache.stats().miss_cost == 2.5
    assert f.cache_info().maxsize == 1024


@pytest.mark.parametrize("policy", ["corvane", "reference"])
@pytest.mark.parametrize("form", ["call", "with-the-function", "coroutine", "classmethod"])
def test_policy_chooses_the_engine_design_of_the_cache(form, policy):
    async def fetch(x):
        return x + 1

    class Holder:
        @cached(policy=policy)
        @classmethod
        def add_one(cls, x):
            return x + 1

    if form == "call":
        f = cached(maxsize=64, policy=policy)(add)
    elif form == "with-the-function":
        f = cached(add, policy=policy)
    elif form == "coroutine":
        f = cached(policy=policy)(fetch)
    else:
        f = Holder.add_one
    args = (1, 1) if form in ("call", "with-the-function") else (1,)
    for _ in range(2):
        result = f(*args)
        assert (asyncio.run(result) if form == "coroutine" else result) == 2
    assert f.cache.policy == policy
    assert counts(f) == (1, 1, 1)


def test_policy_defaults_to_the_package_policy():
    assert cached(add).cache.policy == "corvane"


def test_coroutine_function_stays_a_coroutine_function():
    async def fetch(x):
        return x

    f = cached(fetch)
    assert inspect.iscoroutinefunction(f)
    assert asyncio.run(f(5)) == 5


def test_each_decorated_function_has_its_own_cache():
    decorate = cached(maxsize=64)
    f, g = decorate(lambda x: x + 1), decorate(lambda x: x + 2)
    assert (f(1), g(1)) == (2, 3)
    assert f.cache is not g.cache
    assert counts(f) == counts(g) == (0, 1, 1)


@pytest.mark.parametrize(
    "options, error",
    [
        ({"maxsize": 0}, ValueError),
        ({"maxsize": 2**24 + 1}, ValueError),
        ({"maxsize": 2.5}, TypeError),
        ({"maxsize": None}, TypeError),
        ({"cost": -1}, ValueError),
        ({"cost": math.nan}, ValueError),
        ({"cost": "1"}, TypeError),
        ({"cost": True}, TypeError),
        ({"ttl": -1.0}, ValueError),
        ({"ttl": 0}, ValueError),
        ({"ttl": math.nan}, ValueError),
        ({"ttl": math.inf}, ValueError),
        ({"ttl": "5"}, TypeError),
        ({"timer": 5}, TypeError),
        ({"policy": "lru"}, ValueError),
        ({"namespace": "ns"}, TypeError),
        ({"remote": object(), "namespace": "ns", "timer": lambda: 0.0}, TypeError),
    ],
    ids=lambda v: repr(v) if not isinstance(v, type) else v.__name__,
)
def test_bad_options_refused_before_any_call(options, error):
    with pytest.raises(error):
        cached(**options)(add)


class Clock:
    """A timer the test moves by hand."""

    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


@FLAVORS
def test_results_expire_after_ttl(flavor):
    calls = Calls()
    clock = Clock()
    f, call = memoize(flavor, lambda x: (calls.record(x), x * calls.per_key[x])[1], ttl=10, timer=clock)
    assert call(3) == 3
    clock.now = 9.5
    assert call(3) == 3  # still fresh: a hit
    clock.now = 10.0
    assert call(3) == 6  # expired at its deadline: computed again
    clock.now = 19.0
    assert call(3) == 6  # the new result's own ttl runs from 10.0
    assert calls.per_key == {3: 2}
    assert counts(f) == (2, 2, 1)
    assert f.cache.stats().expirations == 1


# -- hits, misses and keys -------------------------------------------------


@FLAVORS
def test_hits_and_misses_counted(flavor):
    calls = Calls()
    f, call = memoize(flavor, lambda x: (calls.record(x), x * 10)[1])
    results = [call(x) for x in (1, 2, 1, 1, 3, 2)]
    assert results == [10, 20, 10, 10, 30, 20]
    assert calls.per_key == {1: 1, 2: 1, 3: 1}
    assert counts(f) == (3, 3, 3)


@FLAVORS
def test_keyword_arguments_are_part_of_the_key(flavor):
    f, call = memoize(flavor, lambda *args, **kwargs: (args, kwargs))
    assert call(1, b=2) == ((1,), {"b": 2})
    assert call(1, b=2) == ((1,), {"b": 2})
    assert call(1, b=3) == ((1,), {"b": 3})
    # The same values passed by position and by keyword must not collide.
    assert call("b", 2) == (("b", 2), {})
    assert call(b=2) == ((), {"b": 2})
    assert f.cache_info().hits == 1


@FLAVORS
@pytest.mark.parametrize(
    "typed, calls, misses",
    [
        # As with functools.lru_cache, an int alone is its own key; 1.0 and
        # True are keyed as argument tuples, which are equal.
        (False, [((1,), {}), ((1.0,), {}), ((True,), {})], 2),
        (True, [((1,), {}), ((1.0,), {}), ((True,), {})], 3),
        (False, [((), {"x": 1}), ((), {"x": 1.0})], 1),
        (True, [((), {"x": 1}), ((), {"x": 1.0})], 2),
        (True, [((1,), {"x": 1.0}), ((1.0,), {"x": 1})], 2),
    ],
    ids=["untyped-positional", "typed-positional", "untyped-keyword", "typed-keyword", "typed-swapped-types"],
)
def test_typed_separates_equal_values_of_different_types(flavor, typed, calls, misses):
    f, call = memoize(flavor, lambda *args, **kwargs: (args, kwargs), typed=typed)
    results = [call(*args, **kwargs) for args, kwargs in calls]
    assert f.cache_info().misses == misses
    assert f.cache_info().hits == len(calls) - misses
    if typed:
        # Each call got the result of its own arguments, types included.
        for result, (args, kwargs) in zip(results, calls):
            assert [type(v) for v in result[0]] == [type(v) for v in args]
            assert [type(v) for v in result[1].values()] == [type(v) for v in kwargs.values()]


@FLAVORS
def test_key_function_replaces_the_key(flavor):
    seen = []

    def key(query, *, tenant, trace_id=None):
        seen.append((query, tenant, trace_id))
        return (query, tenant)

    f, call = memoize(flavor, lambda query, tenant, trace_id=None: (query, tenant, trace_id), key=key)
    assert call("q", tenant="a", trace_id=1) == ("q", "a", 1)
    assert call("q", tenant="a", trace_id=2) == ("q", "a", 1)  # trace_id not in the key
    assert call("q", tenant="b", trace_id=3) == ("q", "b", 3)
    assert seen == [("q", "a", 1), ("q", "a", 2), ("q", "b", 3)]
    assert counts(f) == (1, 2, 2)
    assert ("q", "a") in f.cache


@FLAVORS
@pytest.mark.parametrize(
    "args, kwargs",
    [(([1, 2],), {}), ((), {"x": {"a": 1}}), (({1},), {})],
    ids=["list-positional", "dict-keyword", "set-positional"],
)
def test_unhashable_arguments_raise_type_error(flavor, args, kwargs):
    calls = Calls()
    f, call = memoize(flavor, lambda *a, **k: calls.record("any"))
    call(0)
    with pytest.raises(TypeError, match="unhashable"):
        call(*args, **kwargs)
    assert calls.total == 1
    assert counts(f) == (0, 1, 1)  # no lookup counted for the refused call


@FLAVORS
def test_unhashable_key_from_key_function_raises_type_error(flavor):
    f, call = memoize(flavor, lambda x: x, key=lambda x: [x])
    with pytest.raises(TypeError):
        call(1)
    assert counts(f) == (0, 0, 0)


def test_results_stay_right_while_entries_are_evicted():
    calls = Calls()

    @cached(maxsize=16, cost=1)
    def square(x):
        calls.record(x)
        return x * x

    keys = list(range(100)) * 3
    assert [square(x) for x in keys] == [x * x for x in keys]
    info = square.cache.stats()
    assert info.currsize <= info.maxsize == 16
    assert info.evictions + info.rejections > 0
    assert info.hits + info.misses == len(keys)
    assert info.misses == calls.total  # every miss ran the function once


# -- costs ------------------------------------------------------------------


@FLAVORS
@pytest.mark.parametrize(
    "cost, results, expected",
    [
        (2.5, ["a", "bb"], [2.5, 2.5]),
        (3, ["a", "bb"], [3.0, 3.0]),
        (0, ["a"], [0.0]),
        (len, ["a", "bbbb"], [1.0, 4.0]),
        (lambda r: r.count("x") * 0.5, ["xx", "x"], [1.0, 0.5]),
    ],
    ids=["float", "int", "zero", "len", "lambda"],
)
def test_given_cost_is_stored_with_each_result(flavor, cost, results, expected):
    f, call = memoize(flavor, lambda i: results[i], cost=cost, key=lambda i: i)
    for i in range(len(results)):
        assert call(i) == results[i]
        assert call(i) == results[i]  # a hit adds no cost
    assert [f.cache.cost_of(i) for i in range(len(results))] == expected
    assert f.cache.stats().miss_cost == pytest.approx(sum(expected))


SLEEP = 0.02


def test_measured_cost_is_the_wall_time_of_the_call():
    @cached
    def slow(x):
        time.sleep(SLEEP * x)
        return x

    slow(1)
    first = slow.cache.stats().miss_cost
    assert SLEEP <= first < 2.0  # seconds, not milliseconds
    slow(1)
    assert slow.cache.stats().miss_cost == first
    slow(2)
    assert slow.cache.stats().miss_cost >= first + 2 * SLEEP


def test_measured_cost_of_a_coroutine_includes_its_waits():
    @cached
    async def slow(x):
        await asyncio.sleep(SLEEP)
        return x

    asyncio.run(slow(1))
    # The loop may wake a timer up to its clock resolution early.
    assert SLEEP * 0.9 <= slow.cache.stats().miss_cost < 2.0


@FLAVORS
@pytest.mark.parametrize(
    "cost, error",
    [
        (lambda r: -1.0, ValueError),
        (lambda r: math.nan, ValueError),
        (lambda r: "1", TypeError),
        (lambda r: 1 / 0, ZeroDivisionError),
    ],
    ids=["negative", "nan", "str", "raises"],
)
def test_bad_cost_from_the_result_stores_nothing(flavor, cost, error):
    calls = Calls()
    f, call = memoize(flavor, lambda x: calls.record(x), cost=cost)
    with pytest.raises(error):
        call(1)
    with pytest.raises(error):
        call(1)
    assert calls.total == 2
    assert counts(f) == (0, 2, 0)
    assert f.cache.stats().miss_cost == 0


# -- clearing and exceptions -------------------------------------------------


@FLAVORS
def test_cache_clear_forgets_every_result(flavor):
    calls = Calls()
    f, call = memoize(flavor, lambda x: calls.record(x))
    call(1), call(2), call(1)
    f.cache_clear()
    assert f.cache_info().currsize == 0
    assert len(f.cache) == 0
    # Like functools.lru_cache, clearing also zeroes the statistics.
    assert f.cache_info() == (0, 0, 1024, 0)
    stats = f.cache.stats()
    assert (stats.miss_cost, stats.evictions) == (0.0, 0)
    assert call(1) == 2  # computed again
    assert calls.per_key == {1: 2, 2: 1}


class Boom(Exception):
    pass


@FLAVORS
def test_exceptions_are_not_cached(flavor):
    calls = Calls()

    def body(x):
        if calls.record(x) < 3:
            raise Boom(x)
        return x

    f, call = memoize(flavor, body)
    for _ in range(2):
        with pytest.raises(Boom):
            call(7)
        assert counts(f) == (0, calls.total, 0)
    assert call(7) == 7
    assert call(7) == 7
    assert calls.total == 3
    assert counts(f) == (1, 3, 1)


# -- methods ------------------------------------------------------------------


class Scaler:
    def __init__(self, factor):
        self.factor = factor
        self.calls = 0

    @cached
    def scale(self, x, *, offset=0):
        self.calls += 1
        return self.factor * x + offset

    @cached(cost=1)
    async def ascale(self, x):
        self.calls += 1
        return self.factor * x


class Unhashable:
    __hash__ = None

    @cached
    def method(self):
        return 1


def test_methods_keep_each_instance_separate():
    a, b = Scaler(2), Scaler(3)
    assert (a.scale(5), b.scale(5), a.scale(5), b.scale(5)) == (10, 15, 10, 15)
    assert a.scale(5, offset=1) == 11
    assert (a.calls, b.calls) == (2, 1)
    # One cache for the method, reachable from the class and from an instance.
    assert a.scale.cache is b.scale.cache is Scaler.scale.cache
    assert a.scale.cache_info() == Scaler.scale.cache_info()
    assert counts(Scaler.scale) == (2, 3, 3)
    assert Scaler.scale(a, 5) == 10  # called through the class, self passed


def test_async_methods_keep_each_instance_separate():
    a, b = Scaler(2), Scaler(3)

    async def run():
        return [await a.ascale(1), await b.ascale(1), await a.ascale(1)]

    assert run_async(run()) == [2, 3, 2]
    assert (a.calls, b.calls) == (1, 1)


def test_method_of_an_unhashable_instance_is_keyed_by_its_identity():
    a, b = Unhashable(), Unhashable()
    assert (a.method(), b.method(), a.method()) == (1, 1, 1)
    assert counts(Unhashable.method) == (1, 2, 2)


# -- one computation per missing key: threads --------------------------------


class Gate:
    """A function body that records each execution and then blocks until
    released, so that every caller can make its lookup while the first
    computation is still running."""

    def __init__(self, fail=None):
        self.calls = Calls()
        self.release = threading.Event()
        self.fail = fail  # fail(key, n) -> the exception the n-th run raises, or None

    def __call__(self, key):
        n = self.calls.record(key)
        assert self.release.wait(WAIT)
        if self.fail is not None and (error := self.fail(key, n)) is not None:
            raise error
        return ("value", key)


THREADS = 8


def run_threads(f, gate, keys):
    """Calls f(key) for each key, one thread each, started together; opens the
    gate once every call has made its lookup. Returns what each call returned
    or raised, in the order of keys."""
    outcomes = [None] * len(keys)
    barrier = threading.Barrier(len(keys))

    def worker(i):
        barrier.wait()
        try:
            outcomes[i] = ("ok", f(keys[i]))
        except BaseException as error:  # a test thread must not die with it
            outcomes[i] = ("raised", error)

    threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(len(keys))]
    for t in threads:
        t.start()
    wait_for(lambda: f.cache_info().misses >= len(keys))
    gate.release.set()
    for t in threads:
        t.join(WAIT)
        assert not t.is_alive(), "a caller is still waiting"
    return outcomes


@pytest.mark.parametrize("nkeys", [1, 3])
def test_threads_missing_a_key_compute_it_once(nkeys):
    gate = Gate()
    f = cached(gate)
    keys = [i % nkeys for i in range(THREADS)]
    outcomes = run_threads(f, gate, keys)
    assert outcomes == [("ok", ("value", k)) for k in keys]
    assert gate.calls.per_key == {k: 1 for k in range(nkeys)}
    assert counts(f) == (0, THREADS, nkeys)
    f(0)
    assert counts(f) == (1, THREADS, nkeys)


def test_threads_share_the_exception_and_the_next_call_retries():
    gate = Gate(fail=lambda key, n: Boom(n) if n == 1 else None)
    f = cached(gate)
    outcomes = run_threads(f, gate, [0] * THREADS)
    assert {kind for kind, _ in outcomes} == {"raised"}
    assert isinstance(outcomes[0][1], Boom)
    assert len({id(error) for _, error in outcomes}) == 1  # one exception, shared
    assert gate.calls.total == 1
    assert counts(f) == (0, THREADS, 0)
    assert f(0) == ("value", 0)
    assert gate.calls.total == 2


class Interrupted(BaseException):
    """Stands in for KeyboardInterrupt, which a test thread cannot raise safely."""


def test_waiters_compute_themselves_when_the_computing_thread_is_interrupted():
    gate = Gate(fail=lambda key, n: Interrupted() if n == 1 else None)
    f = cached(gate)
    outcomes = run_threads(f, gate, [0] * THREADS)
    interrupted = [error for kind, error in outcomes if kind == "raised"]
    assert len(interrupted) == 1 and isinstance(interrupted[0], Interrupted)
    assert outcomes.count(("ok", ("value", 0))) == THREADS - 1
    assert gate.calls.total == 2  # the interrupted run and one retry
    assert counts(f) == (0, THREADS, 1)


def test_a_computation_in_progress_does_not_hold_up_other_keys():
    gate = Gate()
    f = cached(gate)
    threads = [threading.Thread(target=f, args=(key,), daemon=True) for key in ("slow", "fast")]
    threads[0].start()
    try:
        wait_for(lambda: gate.calls.total == 1)
        threads[1].start()
        # The second key's computation starts while the first one's runs.
        wait_for(lambda: gate.calls.per_key.get("fast") == 1)
    finally:
        gate.release.set()
        for t in threads:
            if t.ident is not None:
                t.join(WAIT)
    assert not any(t.is_alive() for t in threads)
    assert counts(f) == (0, 2, 2)


ROUNDS = 2000


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs signal.setitimer")
def test_a_keyboard_interrupt_anywhere_in_a_miss_leaves_no_key_blocked():
    # A one-shot timer interrupts a run of misses at a random point, once per
    # round. Wherever the KeyboardInterrupt lands (while the key is claimed,
    # computed, or released), the key must end up free: another thread
    # calling it gets its value instead of waiting for a computation nobody
    # runs any more.
    @cached(maxsize=64)
    def f(key):
        return key

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    rng = random.Random(7)
    attempted = []
    interrupted = 0
    # The interrupt must land in this code, not in a weakref callback run by
    # a garbage collection, where it would be ignored with a warning.
    collecting = gc.isenabled()
    gc.collect()
    gc.disable()
    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        for round_ in range(ROUNDS):
            try:
                signal.setitimer(signal.ITIMER_REAL, rng.uniform(1e-6, 6e-5))
                for i in range(200):
                    attempted.append((round_, i))
                    f((round_, i))
                signal.setitimer(signal.ITIMER_REAL, 0)
            except KeyboardInterrupt:
                interrupted += 1
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        if collecting:
            gc.enable()
    assert interrupted > ROUNDS // 2  # otherwise the rounds tested little

    results = []
    other = threading.Thread(target=lambda: results.extend(map(f, attempted)), daemon=True)
    other.start()
    other.join(WAIT)
    assert not other.is_alive(), f"blocked on a key after {len(results)} of {len(attempted)} calls"
    assert results == attempted


# -- one computation per missing key: tasks ----------------------------------


TASKS = 10


class AsyncGate:
    """Gate for coroutines; release is the running loop's event."""

    def __init__(self, fail=None):
        self.calls = Calls()
        self.fail = fail
        self.release = None

    async def body(self, key):
        n = self.calls.record(key)
        await self.release.wait()
        if self.fail is not None and (error := self.fail(key, n)) is not None:
            raise error
        return ("value", key)

    async def open_when(self, f, misses):
        while f.cache_info().misses < misses:
            await asyncio.sleep(0)
        self.release.set()


@pytest.mark.parametrize("nkeys", [1, 3])
def test_tasks_missing_a_key_compute_it_once(nkeys):
    gate = AsyncGate()
    f = cached(gate.body)
    keys = [i % nkeys for i in range(TASKS)]

    async def run():
        gate.release = asyncio.Event()
        *results, _ = await asyncio.gather(*(f(k) for k in keys), gate.open_when(f, TASKS))
        return results

    assert run_async(run()) == [("value", k) for k in keys]
    assert gate.calls.per_key == {k: 1 for k in range(nkeys)}
    assert counts(f) == (0, TASKS, nkeys)


def test_tasks_share_the_exception_and_the_next_call_retries():
    gate = AsyncGate(fail=lambda key, n: Boom(n) if n == 1 else None)
    f = cached(gate.body)

    async def run():
        gate.release = asyncio.Event()
        *results, _ = await asyncio.gather(
            *(f(0) for _ in range(TASKS)), gate.open_when(f, TASKS), return_exceptions=True
        )
        return results

    errors = run_async(run())
    assert all(isinstance(error, Boom) for error in errors)
    assert len({id(error) for error in errors}) == 1
    assert gate.calls.total == 1
    assert counts(f) == (0, TASKS, 0)

    async def again():
        gate.release = asyncio.Event()
        gate.release.set()
        return await f(0)

    assert run_async(again()) == ("value", 0)
    assert gate.calls.total == 2


def test_tasks_share_a_stop_iteration_from_the_cost_function():
    # A future cannot hold StopIteration; the waiters must still be woken.
    gate = AsyncGate()
    f = cached(cost=lambda result: next(iter(())))(gate.body)

    async def run():
        gate.release = asyncio.Event()
        *results, _ = await asyncio.gather(
            *(f(0) for _ in range(TASKS)), gate.open_when(f, TASKS), return_exceptions=True
        )
        return results

    errors = run_async(run())
    assert all(isinstance(error, RuntimeError) for error in errors), errors
    assert isinstance(errors[0].__cause__, StopIteration)
    assert gate.calls.total == 1
    assert counts(f) == (0, TASKS, 0)


def test_waiting_tasks_compute_themselves_when_the_computing_task_is_cancelled():
    gate = AsyncGate()
    f = cached(gate.body)

    async def run():
        gate.release = asyncio.Event()
        leader = asyncio.create_task(f(0))
        while gate.calls.total == 0:
            await asyncio.sleep(0)
        waiters = [asyncio.create_task(f(0)) for _ in range(3)]
        while f.cache_info().misses < 4:
            await asyncio.sleep(0)
        leader.cancel()
        with pytest.raises(asyncio.CancelledError):
            await leader
        gate.release.set()
        return await asyncio.gather(*waiters)

    assert run_async(run()) == [("value", 0)] * 3
    assert gate.calls.total == 2  # the cancelled run and one retry
    assert counts(f) == (0, 4, 1)


def test_a_cancelled_waiter_leaves_the_computation_and_other_waiters_alone():
    gate = AsyncGate()
    f = cached(gate.body)

    async def run():
        gate.release = asyncio.Event()
        tasks = [asyncio.create_task(f(0)) for _ in range(4)]
        while f.cache_info().misses < 4:
            await asyncio.sleep(0)
        tasks[1].cancel()
        await asyncio.sleep(0)
        gate.release.set()
        return await asyncio.gather(*tasks, return_exceptions=True)

    results = run_async(run())
    assert isinstance(results[1], asyncio.CancelledError)
    assert [results[i] for i in (0, 2, 3)] == [("value", 0)] * 3
    assert gate.calls.total == 1
    assert counts(f) == (0, 4, 1)


def cancel_in_order(*indices):
    def cancel(tasks):
        for i in indices:
            tasks[i].cancel()

    return cancel


def cancel_through_gather(tasks):
    group = asyncio.gather(*tasks)
    group.cancel()
    return group


CANCELLED = "cancelled"


@pytest.mark.parametrize(
    "cancel, outcomes, runs",
    [
        (cancel_in_order(0, 1, 2), [CANCELLED] * 3, 1),
        (cancel_in_order(2, 1, 0), [CANCELLED] * 3, 1),
        (cancel_through_gather, [CANCELLED] * 3, 1),
        # The waiter left alone takes over the cancelled computation.
        (cancel_in_order(0, 1), [CANCELLED, CANCELLED, ("value", 0)], 2),
    ],
    ids=["computing-task-first", "waiters-first", "gather", "all-but-one-waiter"],
)
def test_tasks_cancelled_together_with_the_computing_task_stay_cancelled(cancel, outcomes, runs):
    # Task 0 computes the key, tasks 1 and 2 wait for it; the cancellations
    # are requested in one go, before any of the tasks runs again.
    gate = AsyncGate()
    f = cached(gate.body)

    async def run():
        gate.release = asyncio.Event()
        tasks = [asyncio.create_task(f(0))]
        while gate.calls.total == 0:
            await asyncio.sleep(0)
        tasks += [asyncio.create_task(f(0)) for _ in range(2)]
        while f.cache_info().misses < 3:
            await asyncio.sleep(0)
        group = cancel(tasks)
        gate.release.set()  # a task that wrongly computes again still finishes
        await asyncio.gather(*tasks, return_exceptions=True)
        if group is not None:
            with pytest.raises(asyncio.CancelledError):
                await group
        return tasks

    tasks = run_async(run())
    assert [CANCELLED if t.cancelled() else t.result() for t in tasks] == outcomes
    # Each cancellation request is still pending: none was taken back or added
    # (Task.cancelling() counts them from 3.11 on).
    if sys.version_info >= (3, 11):
        assert [t.cancelling() for t in tasks] == [int(o == CANCELLED) for o in outcomes]
    assert gate.calls.total == runs


@pytest.mark.skipif(sys.version_info < (3, 11), reason="asyncio.timeout and TaskGroup came in 3.11")
def test_a_timeout_around_a_task_group_cancels_every_task_of_the_key():
    # A group cancels its tasks in no fixed order: over the rounds, the task
    # computing the key is cancelled before its waiters in some rounds and
    # after them in others.
    calls = Calls()
    rounds = 20

    @cached
    async def f(key):
        if calls.record(key) == 1:
            await asyncio.Event().wait()  # only a cancellation ends the first run
        return key

    async def run():
        tasks = []
        for key in range(rounds):
            with pytest.raises(TimeoutError):
                async with asyncio.timeout(None) as deadline:
                    async with asyncio.TaskGroup() as group:
                        tasks += [group.create_task(f(key)) for _ in range(3)]
                        while f.cache_info().misses < len(tasks):
                            await asyncio.sleep(0)
                        deadline.reschedule(asyncio.get_running_loop().time())
        return tasks

    tasks = run_async(run())
    assert [t.cancelled() for t in tasks] == [True] * len(tasks)
    assert calls.per_key == {key: 1 for key in range(rounds)}
    assert len(f.cache) == 0


def test_event_loops_in_different_threads_do_not_await_each_others_computations():
    calls = Calls()
    release = threading.Event()

    @cached
    async def fetch(key):
        calls.record(key)
        while not release.is_set():
            await asyncio.sleep(0.001)
        return ("value", key)

    outcomes = []

    def in_own_loop():
        try:
            outcomes.append(("ok", run_async(fetch(0))))
        except BaseException as error:  # a test thread must not die with it
            outcomes.append(("raised", error))

    threads = [threading.Thread(target=in_own_loop, daemon=True) for _ in range(2)]
    for t in threads:
        t.start()
    wait_for(lambda: fetch.cache_info().misses == 2)
    release.set()
    for t in threads:
        t.join(WAIT)
        assert not t.is_alive(), "a caller is still waiting"
    assert outcomes == [("ok", ("value", 0))] * 2
    assert calls.total == 2  # one computation per loop
    assert counts(fetch) == (0, 2, 1)


# -- a call for the key being computed, from inside its computation ----------


def self_calling(flavor, nests):
    """A memoized f(x) whose computation calls f(x) again, `nests` calls deep
    (without end if None). The innermost call returns 10 and each one around
    it adds 1. Returns (f, calls): calls lists every execution's argument."""
    calls = []

    def nests_again():
        calls.append(1)
        return nests is None or len(calls) <= nests

    if flavor == "sync":

        @cached
        def f(x):
            return f(x) + 1 if nests_again() else 10

        return f, calls

    @cached
    async def g(x):
        return await g(x) + 1 if nests_again() else 10

    return g, calls


def finish(flavor, f, x):
    """f(x) run to completion; a call that waits for itself fails the test
    after WAIT seconds instead of hanging it."""
    if flavor == "async":
        return run_async(f(x))
    outcome = []

    def call():
        try:
            outcome.append(("ok", f(x)))
        except BaseException as error:  # a test thread must not die with it
            outcome.append(("raised", error))

    thread = threading.Thread(target=call, daemon=True)
    thread.start()
    thread.join(WAIT)
    assert not thread.is_alive(), "the call is waiting for itself"
    kind, value = outcome[0]
    if kind == "raised":
        raise value
    return value


@FLAVORS
@pytest.mark.parametrize("nests", [1, 3])
def test_a_call_nested_in_its_own_computation_computes_directly(flavor, nests):
    f, calls = self_calling(flavor, nests)
    assert finish(flavor, f, 1) == 10 + nests
    assert len(calls) == nests + 1
    # The outermost result is the one stored.
    assert finish(flavor, f, 1) == 10 + nests
    assert len(calls) == nests + 1
    assert counts(f) == (1, nests + 1, 1)


@FLAVORS
def test_endless_recursion_on_one_key_raises_recursion_error(flavor):
    f, _ = self_calling(flavor, None)
    for _ in range(2):  # the failed computation leaves nothing to wait for
        with pytest.raises(RecursionError):
            finish(flavor, f, 1)
        assert len(f.cache) == 0


def test_other_threads_wait_while_the_computing_thread_calls_itself():
    gate = Gate()

    @cached
    def f(key):
        gate(key)  # the first run waits here until every thread has looked up the key
        return f(key) + 1 if gate.calls.total == 1 else 10

    outcomes = run_threads(f, gate, [0] * THREADS)
    assert outcomes == [("ok", 11)] * THREADS
    assert gate.calls.total == 2  # the computing thread's two runs
    assert counts(f) == (0, THREADS + 1, 1)


def test_other_tasks_wait_while_the_computing_task_awaits_itself():
    gate = AsyncGate()

    @cached
    async def f(key):
        await gate.body(key)
        return await f(key) + 1 if gate.calls.total == 1 else 10

    async def run():
        gate.release = asyncio.Event()
        *results, _ = await asyncio.gather(*(f(0) for _ in range(TASKS)), gate.open_when(f, TASKS))
        return results

    assert run_async(run()) == [11] * TASKS
    assert gate.calls.total == 2
    assert counts(f) == (0, TASKS + 1, 1)
