"""CorvaneCache against a dict.

The model does not predict which entry the policy pushes out: on_evict says
so, during the write that did it, and the model drops exactly what was
reported. Entries may carry a time to live on a fake clock that the machine
moves forward: the model hides an expired entry from every read, and drops it
at the next write (which removes every expired entry first) or expire(), each
reported with reason "expired". After every step the cache must hold the model's entries, in the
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
from package_checks import Collider, FakeClock, check_consistent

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
# A write's ttl: the cache's default, a few seconds, or none.
TTLS = st.sampled_from([None, 1.0, 3.0, math.inf])
DEFAULT = object()


class RecentMissesModel:
    """The core's ring of recently missed hashes, as documented: 64 places,
    a write takes the first place holding its key's hash."""

    SIZE = 64

    def __init__(self):
        self.hashes = [None] * self.SIZE
        self.next = 0

    def note(self, key):
        self.hashes[self.next] = hash(key)
        self.next = (self.next + 1) % self.SIZE

    def take(self, key):
        if hash(key) in self.hashes:
            self.hashes[self.hashes.index(hash(key))] = None
            return True
        return False


def same_key(a, b):
    """Key equality that holds for a NaN and its pickled copy."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) is type(b) and a == b


class CacheMachine(RuleBasedStateMachine):
    @initialize(
        maxsize=st.sampled_from([16, 17, 32]),
        prefill=st.integers(0, len(POOL)),
        default_ttl=st.sampled_from([None, 2.0]),
    )
    def create(self, maxsize, prefill, default_ttl):
        self.reports = []
        self.clock = FakeClock()
        self.default_ttl = math.inf if default_ttl is None else default_ttl
        self.cache = CorvaneCache(
            maxsize,
            on_evict=lambda k, v, why: self.reports.append((k, v, why)),
            ttl=default_ttl,
            timer=self.clock,
        )
        # key -> (value, cost, deadline), in insertion order; expired entries
        # stay until the cache removes them.
        self.model = {}
        self.fate = {}  # key -> "stored" | "evicted" | "refused" | "removed" | "cleared" | "expired"
        self.counts = dict.fromkeys(
            ["hits", "misses", "created", "evicted", "refused", "removed", "cleared", "expired"], 0
        )
        self.missed = RecentMissesModel()
        self.miss_cost = 0.0
        self.serial = 0
        # Most runs should start full.
        for k in POOL[:prefill]:
            self.write(k, 1.0)

    # --- writes --------------------------------------------------------------

    def live(self):
        """The model's entries that have not expired, in order."""
        return {k: e for k, e in self.model.items() if e[2] > self.clock.now}

    def drop_expired(self, reports):
        """Takes the expired entries out of the model; reports must name
        exactly those, earliest deadline first."""
        expired = [(k, e) for k, e in self.model.items() if e[2] <= self.clock.now]
        got = [r for r in reports if r[2] == "expired"]
        assert len(got) == len(expired)
        assert [r[0] for r in got] == [r[0] for r in sorted(got, key=lambda r: self.model[r[0]][2])]
        for k, v, _ in got:
            assert self.model[k][0] is v, "on_evict reports the stored value"
            del self.model[k]
            self.counts["expired"] += 1
            self.fate[k] = "expired"
            event("an entry expired")
        return [r for r in reports if r[2] != "expired"]

    def write(self, key, cost, ttl=None):
        """set() when cost is given, cache[key] = value otherwise."""
        self.serial += 1
        value = [self.serial]
        self.reports.clear()
        if cost is None and ttl is None:
            self.cache[key] = value
            cost = 1.0
        else:
            cost = 1.0 if cost is None else cost
            self.cache.set(key, value, cost, ttl=ttl)
        ttl = self.default_ttl if ttl is None else ttl
        deadline = self.clock.now + ttl
        reports = self.drop_expired(self.reports)
        if self.missed.take(key):
            self.miss_cost += float(cost)
        if key in self.model:
            assert reports == [], "an overwrite pushes nothing out"
            self.model[key] = (value, float(cost), deadline)
            return
        self.counts["created"] += 1
        refused = False
        for k, v, why in reports:
            if v is value and k is key:
                assert why == "refused"
                refused = True
                self.counts["refused"] += 1
                self.fate[key] = "refused"
                event("new key refused")
            else:
                assert why == "evicted"
                assert self.model[k][0] is v, "on_evict reports the stored value"
                del self.model[k]
                self.counts["evicted"] += 1
                self.fate[k] = "evicted"
                event("write evicted an entry")
        assert len(reports) <= 1
        if not refused:
            self.model[key] = (value, float(cost), deadline)
            self.fate[key] = "stored"

    @rule(key=keys, cost=costs | st.none(), ttl=TTLS)
    def write_one(self, key, cost, ttl):
        self.write(key, cost, ttl)

    @rule(seconds=st.sampled_from([0.5, 1.0, 2.0, 3.0]))
    def time_passes(self, seconds):
        self.clock.now += seconds

    @rule()
    def expire(self):
        self.reports.clear()
        expected = len(self.model) - len(self.live())
        assert self.cache.expire() == expected
        assert self.drop_expired(self.reports) == []

    @rule(new=st.lists(keys, min_size=1, max_size=12), cost=costs)
    def write_many(self, new, cost):
        for k in new:
            self.write(k, cost)

    def pick_stored(self, i):
        # What is stored depends on the wall clock (the LRU block ranks by
        # access time), so the choice is an index drawn independently of it.
        live = list(self.live())
        return live[i % len(live)] if live else None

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
        stored = self.live().get(key)
        self.counts["hits" if stored else "misses"] += 1
        if not stored:
            self.missed.note(key)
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
        live = self.live()
        assert (key in self.cache) is (key in live)
        if key in live:
            assert self.cache.cost_of(key) == live[key][1]
        else:
            with pytest.raises(KeyError):
                self.cache.cost_of(key)

    # --- removal -------------------------------------------------------------

    @rule(key=keys, how=st.sampled_from(["del", "pop", "pop-default"]))
    def remove(self, key, how):
        stored = self.live().get(key)
        if stored:
            del self.model[key]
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
        live = self.live()
        if not live:
            with pytest.raises(KeyError):
                self.cache.popitem()
            return
        oldest = next(iter(live))
        value = self.model.pop(oldest)[0]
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
        clone = copy.copy(self.cache) if how == "copy" else pickle.loads(pickle.dumps(self.cache))
        assert clone.on_evict is None
        assert (clone.maxsize, clone.ttl, clone.stats()) == (
            self.cache.maxsize,
            self.cache.ttl,
            self.cache.stats(),
        )
        got = [(k, v, c, ttl) for k, v, c, ttl in clone._entries_with_ttl()]
        want = [(k, v, c, d - self.clock.now) for k, (v, c, d) in self.live().items()]
        assert len(got) == len(want)
        for (k1, v1, c1, t1), (k2, v2, c2, t2) in zip(got, want):
            assert same_key(k1, k2) and v1 == v2 and c1 == c2
            assert (t1 is None) if t2 == math.inf else t1 == pytest.approx(t2)
            assert (v1 is v2) is (how == "copy")
        check_consistent(clone)

    # --- invariants ----------------------------------------------------------

    @invariant()
    def cache_matches_model(self):
        stored = list(self.cache.items())
        live = self.live()
        assert len(stored) == len(self.cache) == len(live)
        for (k, v), (mk, (mv, mc, _)) in zip(stored, live.items()):
            assert k is mk and v is mv
            assert self.cache.cost_of(k) == mc
        check_consistent(self.cache)

        s, c = self.cache.stats(), self.counts
        assert (s.hits, s.misses, s.evictions, s.rejections, s.currsize) == (
            c["hits"],
            c["misses"],
            c["evicted"],
            c["refused"],
            len(live),
        )
        assert s.expirations == c["expired"]
        assert s.miss_cost == self.miss_cost

        # Nothing leaked, nothing lost.
        assert c["created"] == (
            len(self.model) + c["evicted"] + c["refused"] + c["removed"] + c["cleared"] + c["expired"]
        )
        for k, fate in self.fate.items():
            assert (fate == "stored" and k in live) is (k in self.cache)


TestCacheMachine = CacheMachine.TestCase
TestCacheMachine.settings = settings(stateful_step_count=25)
