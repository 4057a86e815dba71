"""CorvaneCache against a dict.

The model does not predict which entry the policy pushes out: on_evict says
so, during the write that did it, and the model drops exactly what was
reported. After every step the cache must hold the model's entries, in the
model's order, with the same key and value objects and the same costs; the
package's tables and the engine must agree; the counters must match the
model's; and every key ever stored must be accounted for: still stored,
reported evicted or refused, deleted, popped or cleared.
"""

import copy
import math
import pickle

import pytest
from hypothesis import event, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule

from corvane_cache import CorvaneCache
from package_checks import Collider, check_consistent

NAN = float("nan")
# More distinct keys than the largest cache holds, so that writes evict; among
# them keys sharing a hash (-1 and -2, the colliders) and keys equal to one
# another (1, 1.0 and True are one key).
POOL = [*range(40), -1, -2, *(Collider(i) for i in range(6)), "a", ("a",), 1.0, True, NAN, frozenset({1, 2})]
keys = st.sampled_from(POOL)
costs = st.sampled_from([0, 0.0, -0.0, 1e-6, 0.001, 0.002, 1, 2.5, 1e3, 1e12, math.inf]) | st.floats(0, 1e6)
BAD_COSTS = [
    (-1, ValueError),
    (-1e-9, ValueError),
    (-math.inf, ValueError),
    (NAN, ValueError),
    ("1", TypeError),
    (None, TypeError),
    (False, TypeError),
    (1j, TypeError),
]
UNHASHABLE = {
    "set": lambda c: c.set([1], "v", 2.0),
    "setitem": lambda c: c.__setitem__({}, "v"),
    "getitem": lambda c: c[[1]],
    "get": lambda c: c.get({1}),
    "contains": lambda c: [] in c,
    "delitem": lambda c: c.__delitem__([1]),
    "pop": lambda c: c.pop([1], None),
    "cost_of": lambda c: c.cost_of([1]),
}
MISS = object()


def same_key(a, b):
    """Key equality that holds for a NaN and its pickled copy."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) is type(b) and a == b


class CacheMachine(RuleBasedStateMachine):
    @initialize(maxsize=st.sampled_from([16, 17, 32]), prefill=st.integers(0, len(POOL)))
    def create(self, maxsize, prefill):
        self.reports = []
        self.cache = CorvaneCache(maxsize, on_evict=lambda k, v: self.reports.append((k, v)))
        self.model = {}  # key -> (value, cost), in insertion order
        self.fate = {}  # key -> "stored" | "evicted" | "refused" | "removed" | "cleared"
        self.counts = dict.fromkeys(
            ["hits", "misses", "created", "evicted", "refused", "removed", "cleared"], 0
        )
        self.miss_cost = 0.0
        self.serial = 0
        # Most runs should start full.
        for k in POOL[:prefill]:
            self.write(k, 1.0)

    # --- writes --------------------------------------------------------------

    def write(self, key, cost):
        """set() when cost is given, cache[key] = value otherwise."""
        self.serial += 1
        value = [self.serial]
        self.reports.clear()
        if cost is None:
            self.cache[key] = value
            cost = 1.0
        else:
            self.cache.set(key, value, cost)
        if key in self.model:
            assert self.reports == [], "an overwrite pushes nothing out"
            self.model[key] = (value, float(cost))
            return
        self.counts["created"] += 1
        self.miss_cost += float(cost)
        refused = False
        for k, v in self.reports:
            if v is value and k is key:
                refused = True
                self.counts["refused"] += 1
                self.fate[key] = "refused"
                event("new key refused")
            else:
                assert self.model[k][0] is v, "on_evict reports the stored value"
                del self.model[k]
                self.counts["evicted"] += 1
                self.fate[k] = "evicted"
                event("write evicted an entry")
        assert len(self.reports) <= 1
        if not refused:
            self.model[key] = (value, float(cost))
            self.fate[key] = "stored"

    @rule(key=keys, cost=costs | st.none())
    def write_one(self, key, cost):
        self.write(key, cost)

    @rule(new=st.lists(keys, min_size=1, max_size=12), cost=costs)
    def write_many(self, new, cost):
        for k in new:
            self.write(k, cost)

    def pick_stored(self, i):
        # What is stored depends on the wall clock (the LRU block ranks by
        # access time), so the choice is an index drawn independently of it.
        return list(self.model)[i % len(self.model)] if self.model else None

    @rule(i=st.integers(0, 63), cost=costs | st.none())
    def rewrite_stored(self, i, cost):
        key = self.pick_stored(i)
        if key is not None:
            self.write(key, cost)

    @rule(key=keys, bad=st.sampled_from(BAD_COSTS))
    def refused_cost(self, key, bad):
        cost, error = bad
        with pytest.raises(error):
            self.cache.set(key, ["never"], cost)

    @rule(call=st.sampled_from(sorted(UNHASHABLE)))
    def unhashable_key(self, call):
        with pytest.raises(TypeError):
            UNHASHABLE[call](self.cache)

    # --- reads ---------------------------------------------------------------

    @rule(key=keys, how=st.sampled_from(["getitem", "get", "get-default"]))
    def lookup(self, key, how):
        stored = self.model.get(key)
        self.counts["hits" if stored else "misses"] += 1
        if how == "getitem":
            if stored:
                assert self.cache[key] is stored[0]
            else:
                with pytest.raises(KeyError):
                    self.cache[key]
        elif how == "get":
            assert self.cache.get(key) is (stored[0] if stored else None)
        else:
            assert self.cache.get(key, MISS) is (stored[0] if stored else MISS)

    @rule(i=st.integers(0, 63))
    def lookup_stored(self, i):
        key = self.pick_stored(i)
        if key is not None:
            self.counts["hits"] += 1
            assert self.cache[key] is self.model[key][0]

    @rule(key=keys)
    def peek(self, key):
        assert (key in self.cache) is (key in self.model)
        if key in self.model:
            assert self.cache.cost_of(key) == self.model[key][1]
        else:
            with pytest.raises(KeyError):
                self.cache.cost_of(key)

    # --- removal -------------------------------------------------------------

    @rule(key=keys, how=st.sampled_from(["del", "pop", "pop-default"]))
    def remove(self, key, how):
        stored = self.model.pop(key, None)
        if stored:
            self.counts["removed"] += 1
            self.fate[key] = "removed"
        if how == "pop-default":
            assert self.cache.pop(key, MISS) is (stored[0] if stored else MISS)
        elif stored:
            result = self.cache.pop(key) if how == "pop" else self.cache.__delitem__(key)
            assert result is (stored[0] if how == "pop" else None)
        else:
            with pytest.raises(KeyError):
                self.cache.pop(key) if how == "pop" else self.cache.__delitem__(key)

    @rule()
    def popitem(self):
        if not self.model:
            with pytest.raises(KeyError):
                self.cache.popitem()
            return
        oldest = next(iter(self.model))
        value, _ = self.model.pop(oldest)
        key, got = self.cache.popitem()
        assert key is oldest and got is value
        self.counts["removed"] += 1
        self.fate[key] = "removed"

    @rule()
    def clear(self):
        self.cache.clear()
        for k in self.model:
            self.fate[k] = "cleared"
        self.counts["cleared"] += len(self.model)
        self.model.clear()

    # --- copies --------------------------------------------------------------

    @rule(how=st.sampled_from(["copy", "pickle"]))
    def copies_match(self, how):
        if how == "copy":
            clone = copy.copy(self.cache)
            assert clone.on_evict is self.cache.on_evict
        else:
            clone = pickle.loads(pickle.dumps(self.cache))
            assert clone.on_evict is None
        assert clone.maxsize == self.cache.maxsize
        got = [(k, v, clone.cost_of(k)) for k, v in clone.items()]
        want = [(k, v, c) for k, (v, c) in self.model.items()]
        assert len(got) == len(want)
        for (k1, v1, c1), (k2, v2, c2) in zip(got, want):
            assert same_key(k1, k2) and v1 == v2 and c1 == c2
            assert (v1 is v2) is (how == "copy")
        check_consistent(clone)

    # --- invariants ----------------------------------------------------------

    @invariant()
    def cache_matches_model(self):
        stored = list(self.cache.items())
        assert len(stored) == len(self.cache) == len(self.model)
        for (k, v), (mk, (mv, mc)) in zip(stored, self.model.items()):
            assert k is mk and v is mv
            assert self.cache.cost_of(k) == mc
        check_consistent(self.cache)

        s, c = self.cache.stats(), self.counts
        assert (s.hits, s.misses, s.evictions, s.rejections, s.currsize) == (
            c["hits"],
            c["misses"],
            c["evicted"],
            c["refused"],
            len(self.model),
        )
        assert s.miss_cost == self.miss_cost

        # Nothing leaked, nothing lost.
        assert c["created"] == (len(self.model) + c["evicted"] + c["refused"] + c["removed"] + c["cleared"])
        for k, fate in self.fate.items():
            assert (fate == "stored") is (k in self.cache)


TestCacheMachine = CacheMachine.TestCase
TestCacheMachine.settings = settings(stateful_step_count=25)
