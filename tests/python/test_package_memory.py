"""Memory of the C core: its arrays follow the entries held, and running out
of memory is an ordinary MemoryError that leaves the cache as it was."""

import os
import subprocess
import sys

import pytest

from corvane_cache import CorvaneCache
from package_checks import check_consistent


@pytest.mark.parametrize("maxsize", [16, 1_000, 2**16], ids=["16", "1000", "2**16"])
def test_the_core_arrays_grow_with_the_entries_and_clear_releases_them(maxsize):
    c = CorvaneCache(maxsize)
    assert c._footprint() == (0, 0, 0)
    held = min(c.maxsize, 3_000)
    for k in range(held):
        c[k] = k
    slots, buckets, _ = c._footprint()
    assert held <= slots <= min(max(16, 2 * held), c.maxsize + 1)
    assert held <= buckets * 3 // 4 and buckets <= max(16, 4 * (held + 1))
    check_consistent(c)
    c.clear()
    assert c._footprint() == (0, 0, 0)
    c[1] = "again"
    assert c[1] == "again"
    check_consistent(c)


# Run in a child whose glibc fills what malloc returns with nonzero bytes,
# so that a table the core or the engine forgets to zero or to copy whole
# reads as garbage. From 4 MiB on (primitives/huge_pages.h) the slots grow by
# a copy into a new array rather than by realloc: 2**18 entries take them
# there, and the key index and the engine's tables past that size too.
LARGE_TABLES = r"""
from corvane_cache import CorvaneCache
from package_checks import check_consistent

n = 2**18
c = CorvaneCache(n)
for k in range(n):
    c[k] = -k
slots, buckets, _ = c._footprint()
assert slots * 40 >= 4 << 20 and buckets * 8 >= 4 << 20, (slots, buckets)
assert list(c) == list(range(n))
assert all(c[k] == -k for k in range(n))
check_consistent(c)
for k in range(n, n + 2_000):  # evicting writes into the full cache
    c[k] = -k
assert len(c) == n
check_consistent(c)
"""


def test_tables_grown_past_the_huge_page_size_keep_every_entry():
    env = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.perturb=165")
    child = subprocess.run(
        [sys.executable, "-c", LARGE_TABLES],
        capture_output=True,
        text=True,
        timeout=300,
        env=env,
        cwd=os.path.dirname(os.path.abspath(__file__)),
    )
    assert child.returncode == 0, child.stderr


def test_slots_stop_at_capacity_plus_one_under_churn():
    c = CorvaneCache(48)
    for k in range(1_000):
        c[k] = k
    assert c._footprint()[0] == c.maxsize + 1
    assert len(c) == c.maxsize
    check_consistent(c)


def test_pop_and_del_free_slots_that_new_keys_take_again():
    c = CorvaneCache(64)
    for k in range(32):
        c[k] = k
    before = c._footprint()
    for k in range(0, 32, 2):
        del c[k]
    for k in range(100, 116):
        c[k] = k
    assert c._footprint() == before
    assert list(c) == [k for k in range(1, 32, 2)] + list(range(100, 116))
    check_consistent(c)


# Run in a child: the address space is limited to what the process uses
# after the cache and its keys exist, plus HEADROOM, so that the core's next
# array growth fails. Every operation then either completes or raises
# MemoryError with the cache as it was; once the limit is lifted, everything
# works again.
OUT_OF_MEMORY = r"""
import pickle, resource, sys
from corvane_cache import CorvaneCache

MAXSIZE, HEADROOM = 2**16, 1 << 20
case = sys.argv[1]

def address_space():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()

c = CorvaneCache(MAXSIZE)
keys = list(range(MAXSIZE))
extra = list(range(MAXSIZE, MAXSIZE + 64))
failures = {"fill": 0, case: 0}
_, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + HEADROOM, hard))
try:
    for k in keys:
        try:
            c[k] = k
        except MemoryError:
            failures["fill"] += 1
            break
    stored = filled = len(c)
    if case == "new-key":
        for k in extra:
            try:
                c[k] = k
            except MemoryError:
                failures[case] += 1
        stored = len(c)
    elif case == "rewrite":
        for k in keys[:stored]:
            try:
                c.set(k, k, 2.0)
            except MemoryError:
                failures[case] += 1
    elif case == "read":
        for k in keys[:stored]:
            try:
                assert c[k] == k
            except MemoryError:
                failures[case] += 1
    elif case == "clear":
        try:
            c.clear()
        except MemoryError:
            failures[case] += 1
        stored = len(c)
finally:
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))

c._check()
assert len(c) == stored and list(c) == keys[:stored], (len(c), stored)
for k in keys[:stored]:
    assert c[k] == k and c.get(k) == k
c[-1] = "after"
assert c.pop(-1) == "after"
if stored:
    del c[keys[0]]
copy = pickle.loads(pickle.dumps(c))
assert list(copy) == list(c) and copy._check() is None
c.clear()
for k in keys:
    c[k] = k
c._check()
assert len(c) == c.maxsize
print(failures["fill"], filled, failures[case], stored)
"""


# AddressSanitizer maps terabytes of shadow memory and its allocator stalls
# once an address-space limit binds, so the limit cannot be set under it.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(SANITIZED, reason="an address-space limit breaks AddressSanitizer")
@pytest.mark.parametrize("case", ["new-key", "rewrite", "read", "clear"])
def test_running_out_of_memory_raises_memory_error_and_keeps_the_cache(case):
    child = subprocess.run(
        [sys.executable, "-c", OUT_OF_MEMORY, case],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert child.returncode == 0, child.stderr
    fill_failed, filled, failed, stored = map(int, child.stdout.split())
    # The fill stopped at a MemoryError short of a full cache.
    assert fill_failed == 1 and 0 < filled < 2**16
    if case == "new-key":
        assert failed == 64 and stored == filled  # the growth that failed fails again
    elif case == "clear":
        assert failed == 0 and stored == 0  # clear only releases memory
    else:
        assert stored == filled


# Run in a child: fails the n-th allocation the interpreter or the core makes
# during one operation, for every n up to SWEEP, on a fresh cache each time.
# An operation that raised MemoryError left the cache exactly as it was; one
# that completed did what it should. Allocations inside the engine are not
# reached this way (it allocates with operator new).
ALLOCATION_SWEEP = r"""
import copy, pickle, sys
import _testcapi
from corvane_cache import CorvaneCache

SWEEP = 200

def make(n):
    c = CorvaneCache(32)
    for k in range(n):
        c.set(k, f"v{k}", 1.0 + k)
    return c

def snapshot(c):
    return c._entries(), c.stats(), c._footprint()

def out_of_memory(error):
    # pickle reports an import that ran out of memory as a PicklingError.
    return isinstance(error, (MemoryError, pickle.PicklingError))

OPS = {
    # name: (entries before, operation, check after it completed)
    "grow": (16, lambda c: c.set(100, "new"), lambda c, r: c[100] == "new"),
    "evict": (32, lambda c: c.set(100, "new", 1e9), lambda c, r: len(c) == 32),
    "rewrite": (20, lambda c: c.set(5, "again"), lambda c, r: c._peek(5, None) == "again"),
    "read": (20, lambda c: c[5], lambda c, r: r == "v5"),
    "miss": (20, lambda c: c.get(99), lambda c, r: r is None),
    "pop": (20, lambda c: c.pop(5), lambda c, r: r == "v5" and 5 not in c),
    "popitem": (20, lambda c: c.popitem(), lambda c, r: r == (0, "v0") and 0 not in c),
    "clear": (20, lambda c: c.clear(), lambda c, r: len(c) == 0 and c._footprint() == (0, 0, 0)),
    "take_all": (20, lambda c: c._take_all(), lambda c, r: len(r) == 20 and len(c) == 0),
    "items": (20, lambda c: list(c.items()), lambda c, r: r == [(k, f"v{k}") for k in range(20)]),
    "entries": (20, lambda c: c._entries(), lambda c, r: [e[0] for e in r] == list(range(20))),
    "pickle": (20, lambda c: pickle.loads(pickle.dumps(c)), lambda c, r: r._entries() == c._entries()),
    "copy": (20, lambda c: copy.copy(c), lambda c, r: r._entries() == c._entries()),
}

op_names = sys.argv[1:] or list(OPS)
for name in op_names:
    held, op, completed_well = OPS[name]
    failed = 0
    for n in range(SWEEP):
        c = make(held)
        before = snapshot(c)
        _testcapi.set_nomemory(n, n + 1)
        try:
            result = op(c)
        except Exception as error:
            if not out_of_memory(error):
                raise
            result = MemoryError
        finally:
            _testcapi.remove_mem_hooks()
        c._check()
        if result is MemoryError:
            failed += 1
            assert snapshot(c) == before, (name, n)
        else:
            assert completed_well(c, result), (name, n)
        c.set(-1, "later")
        assert c.pop(-1) == "later" and c._check() is None
    print(name, failed)
"""


def test_every_allocation_failure_in_an_operation_leaves_the_cache_as_it_was():
    pytest.importorskip("_testcapi")
    child = subprocess.run(
        [sys.executable, "-c", ALLOCATION_SWEEP],
        env=os.environ,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert child.returncode == 0, child.stderr
    failures = {name: int(n) for name, n in (line.split() for line in child.stdout.splitlines())}
    assert len(failures) == 13
    # Those that allocate were made to fail: the sweep reached them. Reads,
    # rewrites, removals and clear() allocate nothing outside the engine.
    allocating = ["grow", "evict", "take_all", "items", "entries", "pickle", "copy"]
    assert {name: failures[name] for name in allocating if failures[name] == 0} == {}
