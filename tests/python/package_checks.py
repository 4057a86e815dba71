"""Checks and key types shared by the tests of the corvane_cache package."""

import threading

NUM_QUANTA = 16


class Collider:
    """Equal by tag, and every instance hashes alike: only an exact key table
    tells two of them apart."""

    __slots__ = ("tag",)

    def __init__(self, tag):
        self.tag = tag

    def __hash__(self):
        return 7

    def __eq__(self, other):
        return isinstance(other, Collider) and self.tag == other.tag

    def __repr__(self):
        return f"Collider({self.tag!r})"


class Recorder:
    """An on_evict callback that keeps every (key, value) it is given."""

    def __init__(self):
        self.calls = []
        self._lock = threading.Lock()

    def __call__(self, key, value):
        with self._lock:
            self.calls.append((key, value))

    def keys(self):
        return [k for k, _ in self.calls]


class FakeClock:
    """A timer for caches with expiry that the test moves by hand; picklable,
    so a pickled cache's copy gets a clock of its own at the same time."""

    def __init__(self, now=0.0):
        self.now = now

    def __call__(self):
        return self.now


def check_consistent(cache):
    """The package's key table, its entries and the engine hold one and the
    same set of entries, with the costs the package reports."""
    cache._check()
    entries = cache._entries()
    assert len(cache) == len(entries) == len(list(cache)) == cache.stats().currsize
    assert [k for k, _, _ in entries] == list(cache)
    for key, value, cost in entries:
        assert cache._peek(key, None) is value
        assert cache.cost_of(key) == cost
    assert len(cache) <= cache.maxsize
    assert cache.maxsize % NUM_QUANTA == 0
    assert sum(cache.allocation) == NUM_QUANTA
