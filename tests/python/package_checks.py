"""Checks and key types shared by the tests of the corvane_cache package."""

import threading

from corvane_cache._cache import COST_SCALE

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


def check_consistent(cache):
    """The package's key table, its entries and the engine hold one and the
    same set of entries, with the costs the package reports."""
    ids, entries = cache._ids, cache._entries
    engine = dict(zip(cache._impl.keys(), cache._impl.values()))
    assert len(cache) == len(ids) == len(entries) == len(cache._impl) == len(engine)
    assert set(ids.values()) == set(entries) == set(engine)
    for key, eid in ids.items():
        entry = entries[eid]
        # Evictions delete through entry.key: it must be the very key object
        # the table holds.
        assert entry.key is key
        assert engine[eid] == (entry.cost * COST_SCALE, 1)
    assert len(cache) <= cache.maxsize
    assert cache.maxsize % NUM_QUANTA == 0
    assert sum(cache.allocation) == NUM_QUANTA
    assert cache.stats().currsize == len(cache)
