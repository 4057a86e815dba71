"""Which of two keys the policy pushes out first: the one worth less to keep,
cost x frequency, however small the costs; and only lookups raise the
frequency.

The race is set up so that its outcome depends on the two keys' scores only.
In a 16-entry cache the FIFO holds 2 entries, the approximate LRU 6 and the
cost-aware LFU 8. Keys a and b are written first, then read; after a pause
every other key is an expensive filler. Fillers 1 and 2 push a and b from the
FIFO into the LRU block, which ranks by wall-clock milliseconds: the pause
makes a and b strictly older than every filler there, so fillers 7 and 8 push
exactly a and b on into the cost-aware block. Filler 14 fills the cache;
filler 15 makes the cost-aware block drop its lowest-scoring entry. That block
holds 8 entries and samples 16 positions, so it sees all of them, and every
entry but a and b is a filler worth far more.

The race runs on the reference design (policy="reference"), whose pipeline
is the one laid out above; the package's policy adds a door in front of the
LRU block and stamps recency by operation count, and is checked against the
simulator instead (test_policy_replay.py).

Each case also runs with the two keys written in the other order: if the two
scores tied, the block's tie-break by position would push out the same
position both times, and one of the two orders would fail.
"""

import time

import pytest

from corvane_cache import CorvaneCache
from package_checks import Recorder, check_consistent

FILLER_COST = 1e6
# Filler 15 is the first write that finds the cache full.
FILLERS_UNTIL_FULL = 14


def first_pushed_out(costs, reads, order, touch=None, touches=0):
    """Runs the race of the module docstring; returns the key pushed out."""
    recorder = Recorder()
    c = CorvaneCache(16, on_evict=recorder, policy="reference")
    for k in order:
        c.set(k, k, costs[k])
    for round_ in range(max(reads.values())):
        for k in order:
            if round_ < reads[k]:
                assert c[k] == k
    for _ in range(touches):
        touch(c, "b")
    time.sleep(0.003)
    for i in range(FILLERS_UNTIL_FULL):
        c.set(i, i, FILLER_COST)
    assert recorder.calls == [] and len(c) == 16
    c.set(FILLERS_UNTIL_FULL, FILLERS_UNTIL_FULL, FILLER_COST)
    assert len(recorder.calls) == 1
    # The split never moved: the race ran on the layout described above.
    assert c.stats().adaptations == 0
    check_consistent(c)
    ((key, value),) = recorder.calls
    assert key in ("a", "b") and value == key
    return key


ORDERS = [pytest.param(("a", "b"), id="a-first"), pytest.param(("b", "a"), id="b-first")]


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize(
    "cheap, dear",
    [
        pytest.param(0.001, 0.002, id="0.001-0.002"),
        pytest.param(1e-6, 2e-6, id="1e-6-2e-6"),
        pytest.param(0.0, 1e-6, id="0-1e-6"),
        pytest.param(0.25, 0.3, id="0.25-0.3"),
        pytest.param(1.0, 2.0, id="1-2"),
        pytest.param(100.0, 101.0, id="100-101"),
    ],
)
def test_expensive_key_outlives_cheap_one_with_equal_reads(order, cheap, dear):
    costs = {"a": dear, "b": cheap}
    assert first_pushed_out(costs, {"a": 5, "b": 5}, order) == "b"


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize(
    "reads, loser",
    [
        # Scores (cost x 2**20 x frequency, the write counting once):
        # a 2097 x 2 < b 1048 x 6.
        pytest.param({"a": 1, "b": 5}, "a", id="frequency-outweighs-cost"),
        # a 2097 x 4 > b 1048 x 6.
        pytest.param({"a": 3, "b": 5}, "b", id="cost-outweighs-frequency"),
        pytest.param({"a": 0, "b": 0}, "b", id="no-reads"),
    ],
)
def test_cost_times_frequency_decides(order, reads, loser):
    costs = {"a": 0.002, "b": 0.001}
    assert first_pushed_out(costs, reads, order) == loser


# Five touches of b after one read of each key: a lookup raises b's score from
# 1048 x 2 to 1048 x 7, above a's 2097 x 2; a peek leaves it below.
TOUCHES = {
    "getitem": (lambda c, k: c[k], "a"),
    "get": (lambda c, k: c.get(k), "a"),
    "contains": (lambda c, k: k in c, "b"),
    "cost_of": (lambda c, k: c.cost_of(k), "b"),
    "iter": (lambda c, k: list(c), "b"),
    "keys": (lambda c, k: k in c.keys(), "b"),
    "values": (lambda c, k: list(c.values()), "b"),
    "items": (lambda c, k: list(c.items()), "b"),
    "items-contains": (lambda c, k: (k, k) in c.items(), "b"),
    "stats": (lambda c, k: c.stats(), "b"),
}


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("touch", sorted(TOUCHES))
def test_only_lookups_raise_the_frequency(order, touch):
    call, loser = TOUCHES[touch]
    costs = {"a": 0.002, "b": 0.001}
    assert first_pushed_out(costs, {"a": 1, "b": 1}, order, call, touches=5) == loser
