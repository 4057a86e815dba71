"""The C core under CorvaneCache: its lifecycle, its signatures and errors,
its writer lock, and keys whose __eq__ runs Python code in the middle of a
write."""

import gc
import importlib.util
import inspect
import os
import pydoc
import subprocess
import sys
import threading
import weakref

import pytest

from corvane_cache import CorvaneCache, _core
from package_checks import check_consistent


class SameHash:
    """A key that hashes like every other SameHash, so each table operation
    on one compares it with the others; on_compare runs on every comparison."""

    on_compare = None

    def __init__(self, tag):
        self.tag = tag

    def __hash__(self):
        return 11

    def __eq__(self, other):
        if SameHash.on_compare is not None:
            SameHash.on_compare(self)
        return isinstance(other, SameHash) and self.tag == other.tag

    def __repr__(self):
        return f"SameHash({self.tag!r})"


@pytest.fixture(autouse=True)
def quiet_keys():
    yield
    SameHash.on_compare = None


# --- lifecycle ---------------------------------------------------------------


@pytest.mark.parametrize(
    "use",
    [
        pytest.param(len, id="len"),
        pytest.param(lambda c: c.get(1), id="get"),
        pytest.param(lambda c: c.set(1, 1), id="set"),
        pytest.param(lambda c: 1 in c, id="contains"),
        pytest.param(lambda c: c.stats(), id="stats"),
        pytest.param(list, id="iter"),
    ],
)
def test_a_cache_whose_init_never_ran_raises_instead_of_crashing(use):
    c = CorvaneCache.__new__(CorvaneCache)
    with pytest.raises(RuntimeError, match="not initialised"):
        use(c)


def test_init_cannot_run_twice():
    c = CorvaneCache(16)
    c[1] = "kept"
    with pytest.raises(RuntimeError, match="already initialised"):
        CorvaneCache.__init__(c, 32)
    assert c.maxsize == 16 and c[1] == "kept"


def test_a_cycle_through_a_value_is_collected():
    class Value:
        pass

    c = CorvaneCache(16)
    v = Value()
    v.cache = c
    c["self"] = v
    alive = weakref.ref(v)
    cache_alive = weakref.ref(c)
    del c, v
    gc.collect()
    assert alive() is None and cache_alive() is None


def test_dropping_a_cache_releases_keys_and_values():
    class Obj:
        pass

    key, value = Obj(), Obj()
    refs = [weakref.ref(key), weakref.ref(value)]
    c = CorvaneCache(16)
    c[key] = value
    del key, value, c
    assert [r() for r in refs] == [None, None]


def test_evicted_and_removed_entries_release_their_objects():
    class Obj:
        pass

    c = CorvaneCache(16)
    refs = []
    for i in range(40):
        value = Obj()
        refs.append(weakref.ref(value))
        c[i] = value
    del value
    alive = sum(r() is not None for r in refs)
    assert alive == len(c) == 16
    c.pop(next(iter(c)))
    del c[next(iter(c))]
    assert sum(r() is not None for r in refs) == 14
    c.clear()
    assert all(r() is None for r in refs)


def test_the_core_module_loads_again_with_a_type_of_its_own():
    # Module state rather than globals: a second copy of the module is
    # independent of the first.
    found = importlib.util.find_spec("corvane_cache._core")
    second = importlib.util.module_from_spec(found)
    found.loader.exec_module(second)
    assert second.MappingCore is not _core.MappingCore
    assert second.COST_SCALE == _core.COST_SCALE
    core = second.MappingCore(16, None, None)
    core["k"] = 1
    assert core["k"] == 1 and not isinstance(core, _core.MappingCore)


# --- signatures and argument errors ------------------------------------------


def help_text(obj):
    return pydoc.render_doc(obj, renderer=pydoc.plaintext)


SIGNATURES = {
    "get": "(key, default=None, /)",
    "set": "(key, value, /, cost=1.0, *, ttl=None)",
    "cost_of": "(key, /)",
    "clear": "()",
    "reset_stats": "()",
}


@pytest.mark.parametrize("name, signature", SIGNATURES.items(), ids=SIGNATURES.keys())
def test_methods_show_their_parameters(name, signature):
    method = getattr(CorvaneCache(16), name)
    assert str(inspect.signature(method)) == signature
    assert f"{name}{signature} method of" in help_text(method)


def test_pop_shows_its_signature_as_dict_pop_does():
    # An optional argument without a default value has no signature that
    # inspect can parse; the docstring says it in words instead.
    assert CorvaneCache.pop.__text_signature__ == dict.pop.__text_signature__
    assert "pop(key[, default]): removes key" in help_text(CorvaneCache.pop)


def test_constructor_of_the_core_shows_its_parameters():
    assert str(inspect.signature(_core.MappingCore)) == (
        "(maxsize, on_evict, cost_check, reference=False, timer=None, ttl=inf, monotonic=False,"
        " with_reason=False)"
    )


def test_cost_may_be_passed_by_keyword():
    c = CorvaneCache(16)
    c.set("k", "v", cost=2.5)
    assert c.cost_of("k") == 2.5


BAD_CALLS = {
    "get-keyword-default": (lambda c: c.get("k", default=0), "get() takes no keyword arguments"),
    "get-no-key": (lambda c: c.get(), r"get\(\) takes at least 1 argument \(0 given\)"),
    "get-three": (lambda c: c.get(1, 2, 3), r"get\(\) takes at most 2 arguments \(3 given\)"),
    "pop-keyword": (lambda c: c.pop(key="k"), "pop() takes no keyword arguments"),
    "cost_of-keyword": (lambda c: c.cost_of(key="k"), "cost_of() takes no keyword arguments"),
    "cost_of-two": (lambda c: c.cost_of(1, 2), r"cost_of\(\) takes exactly 1 argument \(2 given\)"),
    "clear-argument": (lambda c: c.clear(1), r"clear\(\) takes no arguments \(1 given\)"),
    "reset_stats-keyword": (lambda c: c.reset_stats(all=True), "reset_stats() takes no keyword"),
    "set-unknown-keyword": (
        lambda c: c.set("k", 1, weight=2),
        "set() got an unexpected keyword argument 'weight'",
    ),
    "set-value-by-keyword": (lambda c: c.set("k", value=1), r"set\(\) takes key and value by position"),
    "set-cost-twice": (
        lambda c: c.set("k", 1, 2.0, cost=3.0),
        r"set\(\) got multiple values for argument 'cost'",
    ),
    "set-one": (lambda c: c.set("k"), r"set\(\) takes at least 2 arguments \(1 given\)"),
}


@pytest.mark.parametrize("call, message", BAD_CALLS.values(), ids=BAD_CALLS.keys())
def test_argument_errors_name_the_public_class(call, message):
    c = CorvaneCache(16)
    c["k"] = 1
    with pytest.raises(TypeError) as error:
        call(c)
    assert str(error.value).startswith("CorvaneCache.")
    assert error.match(message if "\\" in message else message.replace("(", r"\(").replace(")", r"\)"))
    assert c["k"] == 1 and c.cost_of("k") == 1.0 and len(c) == 1


# --- Python code inside a write ---------------------------------------------


def test_a_key_that_writes_to_its_own_cache_mid_write_gets_runtime_error():
    c = CorvaneCache(16)
    for i in range(4):
        c[SameHash(i)] = i
    errors = []

    def write_back(key):
        try:
            c["inner"] = 1
        except RuntimeError as error:
            errors.append(str(error))

    SameHash.on_compare = write_back
    c[SameHash(99)] = 99
    SameHash.on_compare = None
    assert errors and "__eq__" in errors[0]
    assert "inner" not in c and c[SameHash(99)] == 99
    check_consistent(c)


def test_a_key_may_read_its_own_cache_mid_write():
    c = CorvaneCache(16)
    for i in range(4):
        c[SameHash(i)] = i
    reads = []
    SameHash.on_compare = lambda key: reads.append(c.get("absent", "miss"))
    c[SameHash(99)] = 99
    SameHash.on_compare = None
    assert reads and set(reads) == {"miss"}
    check_consistent(c)


# Run in a child whose allocator poisons freed memory, so that a lookup that
# reads tables a clear() freed or a growth moved under it crashes instead of
# passing. The key's __eq__ runs the change once, in the middle of the probe.
CHANGE_MID_READ = """
import sys
from corvane_cache import CorvaneCache

class SameHash:
    change = None
    def __init__(self, tag):
        self.tag = tag
    def __hash__(self):
        return 11
    def __eq__(self, other):
        if SameHash.change is not None:
            change, SameHash.change = SameHash.change, None
            change()
        return isinstance(other, SameHash) and self.tag == other.tag

c = CorvaneCache(4096)
for i in range(8):
    c[SameHash(i)] = i
def grow():
    for k in range(2000):
        c[k] = k
SameHash.change = {"clear": c.clear, "grow": grow}[sys.argv[2]]
probe = SameHash(5)
def cost_of():
    try:
        return c.cost_of(probe)
    except KeyError:
        return "absent"

read = {"get": lambda: c.get(probe, "absent"), "in": lambda: probe in c,
        "peek": lambda: c._peek(probe, "absent"), "cost_of": cost_of}[sys.argv[1]]
print(read(), len(c), c._check() is None)
c[probe] = "again"
print(c[probe], len(c))
"""


@pytest.mark.parametrize("change", ["clear", "grow"])
@pytest.mark.parametrize("read", ["get", "in", "peek", "cost_of"])
def test_a_key_that_changes_its_cache_mid_read_reads_what_is_there_after(read, change):
    child = subprocess.run(
        [sys.executable, "-c", CHANGE_MID_READ, read, change],
        env={**os.environ, "PYTHONMALLOC": "debug"},
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert child.returncode == 0, child.stderr
    if change == "clear":
        absent = "False" if read == "in" else "absent"
        expected = [f"{absent} 0 True", "again 1"]
    else:
        found = {"get": "5", "in": "True", "peek": "5", "cost_of": "1.0"}[read]
        expected = [f"{found} 2008 True", "again 2008"]
    assert child.stdout.split("\n")[:2] == expected


def test_a_second_writer_waits_for_the_first_and_both_land():
    c = CorvaneCache(16)
    for i in range(16):
        c[SameHash(i)] = i
    other_done = threading.Event()
    state = {}

    def second_writer():
        c.set("second", 2)
        other_done.set()

    def first_compare(key):
        SameHash.on_compare = None
        t = threading.Thread(target=second_writer)
        t.start()
        # The second write needs the writer lock, held by this write.
        state["waited"] = not other_done.wait(timeout=0.2)
        state["thread"] = t

    SameHash.on_compare = first_compare
    c[SameHash("first")] = 1
    state["thread"].join(timeout=10)
    assert state["waited"] and other_done.is_set()
    assert c[SameHash("first")] == 1 and c["second"] == 2
    check_consistent(c)


def test_many_writers_queue_on_one_slow_write():
    c = CorvaneCache(64)
    for i in range(8):
        c[SameHash(i)] = i
    threads = []

    def first_compare(key):
        SameHash.on_compare = None
        for n in range(6):
            t = threading.Thread(target=lambda n=n: [c.set(("w", n, j), j) for j in range(50)])
            t.start()
            threads.append(t)
        threading.Event().wait(0.05)

    SameHash.on_compare = first_compare
    c[SameHash("slow")] = 0
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads)
    check_consistent(c)
    assert len(c) == 64


def test_a_raising_eq_during_a_write_leaves_the_cache_unchanged():
    c = CorvaneCache(16)
    for i in range(4):
        c[SameHash(i)] = [i]
    before = c._entries()

    def boom(key):
        raise ValueError("compare failed")

    SameHash.on_compare = boom
    with pytest.raises(ValueError, match="compare failed"):
        c[SameHash(7)] = "new"
    with pytest.raises(ValueError, match="compare failed"):
        del c[SameHash(1)]
    SameHash.on_compare = None
    assert c._entries() == before
    check_consistent(c)
