"""tools/memory_check.py can fail: its measuring functions, with the bounds
that `make check-py-memory` applies, catch a cache that keeps one object per
eviction, one that leaks native memory per eviction, and caches that are never
freed, while the same caches without the leak pass."""

import ctypes
import importlib.util
import os
import sys
import tracemalloc
from collections import OrderedDict
from pathlib import Path

import pytest

# Built for CPython 3.12 only.
CorvaneCacheImpl = pytest.importorskip("_corvane_cache_impl").CorvaneCacheImpl

ROOT = Path(__file__).resolve().parents[2]
_found = importlib.util.spec_from_file_location("memory_check", ROOT / "tools" / "memory_check.py")
memory_check = importlib.util.module_from_spec(_found)
sys.modules[_found.name] = memory_check  # dataclasses look their module up there
_found.loader.exec_module(memory_check)

OPS = 100_000
WARMUP = 10_000
# Under AddressSanitizer freed memory sits in a quarantine, so the resident
# set grows without a leak; only tracemalloc's count means anything there.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

_libc = ctypes.CDLL(None)
_libc.malloc.restype = ctypes.c_void_p


class FakeCache:
    """A bounded LRU whose evictions may leak: `python` keeps each evicted
    value alive, `native` allocates 64 bytes per eviction and never frees them."""

    def __init__(self, leak=None, maxsize=256):
        self.leak = leak
        self.maxsize = maxsize
        self.entries = OrderedDict()
        self.kept = []

    def set(self, key, value):
        self.entries[key] = value
        self.entries.move_to_end(key)
        if len(self.entries) > self.maxsize:
            _, gone = self.entries.popitem(last=False)
            if self.leak == "python":
                self.kept.append(gone)
            elif self.leak == "native":
                _libc.malloc(64)


def workload(cache):
    def run(start, stop):
        for i in range(start, stop):
            cache.set(i % 1024, float(i))

    return run


@pytest.fixture
def traced():
    tracemalloc.start()
    yield
    tracemalloc.stop()


@pytest.mark.parametrize("leak, detected_by", [("python", "traced"), ("native", "rss")])
def test_steady_state_check_catches_a_leak_per_eviction(traced, leak, detected_by):
    if SANITIZED and detected_by == "rss":
        pytest.skip("resident set size is not comparable under AddressSanitizer")
    result = memory_check.measure_steady("leaky", workload(FakeCache(leak)), OPS, WARMUP)
    assert not result.ok
    growth = result.traced_growth if detected_by == "traced" else result.rss_growth
    bound = result.traced_bound if detected_by == "traced" else result.rss_bound
    assert growth > bound
    assert "LEAK" in result.report()


def test_steady_state_check_passes_the_same_cache_without_the_leak(traced):
    result = memory_check.measure_steady("sound", workload(FakeCache()), OPS, WARMUP)
    assert result.traced_growth <= result.traced_bound
    if not SANITIZED:
        assert result.ok, result.report()


def test_churn_check_catches_caches_that_are_never_freed():
    kept = []

    def make(i):
        c = CorvaneCacheImpl(256)
        kept.append(c)
        return c

    result = memory_check.measure_churn("kept", make, 50, rounds=2)
    assert not result.ok
    assert [r.survivors for r in result.rounds] == [50, 50]
    assert "LEAK" in result.report()


def test_churn_check_passes_caches_that_are_freed():
    def make(i):
        c = CorvaneCacheImpl(256)
        for k in range(300):
            c.set_and_drain(k, (1.0, i))
        return c

    result = memory_check.measure_churn("freed", make, 50, rounds=2)
    assert [r.survivors for r in result.rounds] == [0, 0]
    if not SANITIZED:
        assert result.ok, result.report()
