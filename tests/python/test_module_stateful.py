"""CorvaneCacheImpl against a model that knows what is stored and what is
waiting in the eviction queue.

The model does not predict which entry the pipeline pushes out; it reads that
off keys() after each write of a new key into a full cache and then holds the
cache to it: the entry that left must come out of popitem, in order, with the
pair it was last written with. Every written key must at all times be stored,
queued, popped, deleted, cleared, or refused by the blocks (neither stored nor
queued right after its own write).
"""

import collections
import math
import re

import pytest
from hypothesis import event, settings
from hypothesis import strategies as st
from hypothesis.stateful import Bundle, RuleBasedStateMachine, initialize, invariant, multiple, rule

# Built for CPython 3.12 only.
CorvaneCacheImpl = pytest.importorskip("_corvane_cache_impl").CorvaneCacheImpl

NO_EVICTED = "popitem(): no evicted entries"
ALLOCATION = re.compile(r"FIFO: (\d+), ALRU: (\d+), CA-LFU: (\d+)\n")

# A pool larger than the caches under test, so writes keep evicting, and a few
# keys near the top of the 64-bit range.
POOL = range(40)
HUGE = [2**32, 2**63 - 1, 2**63, 2**64 - 2, 2**64 - 1]

keys = st.sampled_from(POOL) | st.sampled_from(HUGE)
costs = st.floats(width=64) | st.integers(-(2**53), 2**53).map(float)
values = st.integers(0, 2**64 - 1) | st.integers(0, 100)
pairs = st.tuples(costs, values)


def same_pair(a, b):
    """Pair equality that treats a NaN cost as equal to itself."""
    (ca, va), (cb, vb) = a, b
    same_cost = (math.isnan(ca) and math.isnan(cb)) or ca == cb
    return same_cost and va == vb


# Calls that must fail with the given exception before touching the cache.
# `k` is a key drawn from the bundle: stored or not.
BAD_CALLS = {
    "pair-too-short": (lambda c, k: c.__setitem__(k, (1.5,)), TypeError),
    "pair-too-long": (lambda c, k: c.__setitem__(k, (1.5, 1, 2)), TypeError),
    "negative-value": (lambda c, k: c.__setitem__(k, (1.5, -1)), TypeError),
    "float-value": (lambda c, k: c.__setitem__(k, (1.5, 2.0)), TypeError),
    "value-2**64": (lambda c, k: c.__setitem__(k, (1.5, 2**64)), TypeError),
    "str-cost": (lambda c, k: c.__setitem__(k, ("x", 1)), TypeError),
    "non-sequence": (lambda c, k: c.__setitem__(k, 1.5), TypeError),
    "key-negative": (lambda c, k: c.__setitem__(-1 - k, (1.5, 1)), TypeError),
    "key-float": (lambda c, k: c.__setitem__(float(k), (1.5, 1)), TypeError),
    "key-2**64": (lambda c, k: c.__setitem__(2**64 + k, (1.5, 1)), TypeError),
    "read-key-float": (lambda c, k: c[float(k)], TypeError),
    "get-bad-default": (lambda c, k: c.get(k, (1.5,)), TypeError),
    "get-extra-arg": (lambda c, k: c.get(k, (1.5, 1), 3), TypeError),
    "del-key-negative": (lambda c, k: c.__delitem__(-1 - k), TypeError),
    "popitem-extra-arg": (lambda c, k: c.popitem(k), TypeError),
    "size-zero": (lambda c, k: CorvaneCacheImpl(0), ValueError),
    "size-too-large": (lambda c, k: CorvaneCacheImpl(2**24 + 1 + k % 1000), ValueError),
}


class CacheMachine(RuleBasedStateMachine):
    key_bundle = Bundle("keys")

    @initialize(
        target=key_bundle,
        size=st.sampled_from([1, 16, 17, 32]),
        prefill=st.integers(0, len(POOL)),
        pair=pairs,
        initial=st.lists(keys, min_size=1, max_size=8),
    )
    def create(self, size, prefill, pair, initial):
        self.c = CorvaneCacheImpl(size)
        self.capacity = self.c.maxsize
        assert self.capacity == (16 if size <= 16 else 32)
        self.stored = {}  # key -> last written pair
        self.queue = collections.deque()  # (key, pair) oldest eviction first
        # key -> "stored" | "queued" | "popped" | "deleted" | "cleared" | "refused"
        self.fate = {}
        self.queued_count = collections.Counter()
        # Most runs should start full, or with entries already queued.
        for k in POOL[:prefill]:
            self.write(k, pair)
        return multiple(*initial)

    @rule(target=key_bundle, k=keys)
    def add_key(self, k):
        return k

    # --- writes --------------------------------------------------------------

    def write(self, k, pair):
        if k in self.stored:
            keys_before = sorted(self.c.keys())
            self.c[k] = pair
            assert sorted(self.c.keys()) == keys_before, "a rewrite moves nothing"
            self.stored[k] = pair
            return
        before = set(self.stored)
        was_full = len(before) == self.capacity
        self.c[k] = pair
        after = set(self.c.keys())
        if not was_full:
            assert after == before | {k}, "a cache with room takes a new key and evicts nothing"
        elif k not in after:
            # Refused by every block it reached: neither stored nor queued.
            assert after == before
            event("new key refused")
            self.fate[k] = "refused"
            return
        else:
            gone = before - after
            assert len(gone) == 1, f"one write into a full cache queued {len(gone)} entries"
            (x,) = gone
            assert after == (before - gone) | {k}
            self.queue.append((x, self.stored.pop(x)))
            self.queued_count[x] += 1
            event("write evicted an entry")
            self.fate[x] = "queued"
        self.stored[k] = pair
        self.fate[k] = "stored"

    @rule(k=key_bundle, pair=pairs)
    def write_one(self, k, pair):
        self.write(k, pair)

    @rule(new=st.lists(st.sampled_from(POOL), min_size=1, max_size=24), pair=pairs)
    def write_many(self, new, pair):
        # Fills the cache in few steps, so that most runs reach evictions.
        for k in new:
            self.write(k, pair)

    def pick_stored(self, i):
        # What is stored depends on the wall clock (the approximate-LRU block
        # ranks by access time), so the choice is an index drawn
        # independently of it, not a draw from the stored keys.
        return sorted(self.stored)[i % len(self.stored)] if self.stored else None

    @rule(i=st.integers(0, 63), pair=pairs)
    def rewrite_stored(self, i, pair):
        k = self.pick_stored(i)
        if k is not None:
            self.write(k, pair)

    # --- reads ---------------------------------------------------------------

    @rule(k=key_bundle, default=pairs)
    def read(self, k, default):
        if k in self.stored:
            expected = self.stored[k]
            assert same_pair(self.c[k], expected)
            assert same_pair(self.c.get(k), expected)
            assert same_pair(self.c.get(k, default), expected)
        else:
            with pytest.raises(KeyError) as info:
                self.c[k]
            assert info.value.args == (k,)
            assert self.c.get(k) == (0.0, 0)
            assert same_pair(self.c.get(k, default), default)

    @rule(i=st.integers(0, 63))
    def read_stored(self, i):
        k = self.pick_stored(i)
        if k is None:
            return
        got = self.c[k]
        assert type(got) is tuple and type(got[0]) is float and type(got[1]) is int
        assert same_pair(got, self.stored[k])

    # --- removal -------------------------------------------------------------

    @rule(k=key_bundle)
    def delete(self, k):
        if k in self.stored:
            del self.c[k]
            del self.stored[k]
            self.fate[k] = "deleted"
        else:
            with pytest.raises(KeyError) as info:
                del self.c[k]
            assert info.value.args == (k,)

    @rule()
    def clear(self):
        self.c.clear()
        for k in self.stored:
            self.fate[k] = "cleared"
        self.stored.clear()

    @rule()
    def popitem(self):
        if not self.queue:
            with pytest.raises(KeyError) as info:
                self.c.popitem()
            assert info.value.args == (NO_EVICTED,)
            return
        expected_key, expected_pair = self.queue.popleft()
        key, pair = self.c.popitem()
        event("popitem returned an entry")
        assert key == expected_key
        assert same_pair(pair, expected_pair), "popitem returns the last pair written"
        self.queued_count[key] -= 1
        if self.fate[key] == "queued" and not self.queued_count[key]:
            self.fate[key] = "popped"

    # --- refusals ------------------------------------------------------------

    @rule(k=key_bundle, name=st.sampled_from(sorted(BAD_CALLS)))
    def bad_call(self, k, name):
        call, error = BAD_CALLS[name]
        before = (sorted(self.c.keys()), repr(self.c))
        with pytest.raises(error):
            call(self.c, k)
        assert (sorted(self.c.keys()), repr(self.c)) == before

    # --- invariants ----------------------------------------------------------

    @invariant()
    def sizes_agree(self):
        n = len(self.stored)
        assert len(self.c) == self.c.currsize == n <= self.capacity
        assert self.c.maxsize == self.capacity
        assert self.c.empty() is (n == 0)

    @invariant()
    def keys_and_values_match_model(self):
        keys_now, values_now = self.c.keys(), self.c.values()
        assert len(keys_now) == len(values_now) == len(set(keys_now))
        assert set(keys_now) == set(self.stored)
        for k, v in zip(keys_now, values_now):
            assert same_pair(v, self.stored[k])

    @invariant()
    def membership_matches_model(self):
        for k in list(POOL) + HUGE:
            assert (k in self.c) is (k in self.stored)

    @invariant()
    def every_written_key_is_accounted_for(self):
        queued = {k for k, _ in self.queue}
        for k, fate in self.fate.items():
            assert (fate == "stored") is (k in self.stored)
            if fate == "queued":
                assert k in queued
        assert set(self.queued_count.elements()) == queued

    @invariant()
    def allocation_text_is_well_formed(self):
        match = ALLOCATION.fullmatch(repr(self.c))
        assert match is not None
        assert sum(int(g) for g in match.groups()) == 16


TestCacheMachine = CacheMachine.TestCase
TestCacheMachine.settings = settings(stateful_step_count=60)
