"""The split between the FIFO, ALRU and CA-LFU blocks, seen through repr().

Two kinds of test. The exact ones steer the comparison between the main cache
and the ghosts through which keys the ghosts see: a key is replayed on the
ghosts when XXH3-64 of its 8 little-endian bytes is 0 mod 4. Making the
sampled keys cheap and the others expensive makes every ghost cheaper than the
main cache, so the first adaptation always moves, and with all sampled keys
fitting in the ghosts every ghost costs the same and ghost 0 (FIFO -> ALRU)
wins: the split becomes 1, 7, 8. The workload tests drive real traffic and
assert only the direction in which the split moves.
"""

import itertools
import random
import re

import pytest

# Built for CPython 3.12 only.
CorvaneCacheImpl = pytest.importorskip("_corvane_cache_impl").CorvaneCacheImpl

INITIAL_SPLIT = (2, 6, 8)
AFTER_FIRST_MOVE = "FIFO: 1, ALRU: 7, CA-LFU: 8\n"
PERIOD_PER_ENTRY = 8
CHEAP, EXPENSIVE = (1.0, 1), (1000.0, 1)

_M64 = 2**64 - 1


def _xxh3_64_of_u64(key):
    """XXH3_64bits (seed 0, default secret) of the key's 8 little-endian
    bytes: the 4-to-8-byte path of the algorithm."""

    def rotl(v, r):
        return ((v << r) | (v >> (64 - r))) & _M64

    # Words of the default secret at offsets 8 and 16.
    bitflip = 0x1CAD21F72C81017C ^ 0xDB979083E96DD4DE
    h = (((key & 0xFFFFFFFF) << 32) | (key >> 32)) ^ bitflip
    h ^= rotl(h, 49) ^ rotl(h, 24)
    h = (h * 0x9FB21C651E98DF25) & _M64
    h ^= (h >> 35) + 8
    h = (h * 0x9FB21C651E98DF25) & _M64
    return h ^ (h >> 28)


def is_sampled(key):
    return _xxh3_64_of_u64(key) & 3 == 0


@pytest.mark.parametrize(
    "key, digest",
    [
        (0, 0xC77B3ABB6F87ACD9),
        (1, 0x2FBC593564DB792E),
        (0x0123456789ABCDEF, 0xB78DF414284277A6),
        (2**64 - 1, 0x5111C7E47D784413),
    ],
    ids=["0", "1", "mixed-bytes", "2**64-1"],
)
def test_hash_matches_the_c_library(key, digest):
    # Digests printed by XXH3_64bits of xxHash 0.8 for the same 8 bytes.
    assert _xxh3_64_of_u64(key) == digest


def split(c):
    match = re.fullmatch(r"FIFO: (\d+), ALRU: (\d+), CA-LFU: (\d+)\n", repr(c))
    assert match is not None, repr(c)
    quanta = tuple(int(g) for g in match.groups())
    assert sum(quanta) == 16
    return quanta


def ghost_capacity(maxsize):
    main_quantum = maxsize // 16
    return 16 * -(-main_quantum // 4)


def unsampled_keys(start=0):
    return (k for k in itertools.count(start) if not is_sampled(k))


def steered_keys(maxsize, count):
    """count keys, as many sampled ones as the ghosts hold without evicting
    (at most a quarter), first; costs make every ghost look cheaper."""
    n_sampled = min(ghost_capacity(maxsize), maxsize // 4)
    sampled = (k for k in itertools.count() if is_sampled(k))
    keys = list(itertools.islice(sampled, n_sampled))
    keys += itertools.islice(unsampled_keys(), count - n_sampled)
    return keys[:count]


class Steered:
    """A cache with the operation count mirrored on the Python side."""

    def __init__(self, size, count=None, sampled_cost=CHEAP, unsampled_cost=EXPENSIVE):
        self.c = CorvaneCacheImpl(size)
        self.period = PERIOD_PER_ENTRY * self.c.maxsize
        self.keys = steered_keys(self.c.maxsize, self.c.maxsize if count is None else count)
        self.pairs = {k: sampled_cost if is_sampled(k) else unsampled_cost for k in self.keys}
        self.ops = 0
        for k in self.keys:
            self.c[k] = self.pairs[k]
            self.ops += 1
        self._next = itertools.cycle(self.keys)

    def counted(self, n, how="read"):
        for _ in range(n):
            k = next(self._next)
            if how == "read":
                self.c[k]
            elif how == "get":
                self.c.get(k)
            else:  # a rewrite that changes nothing but counts as a write
                self.c[k] = self.pairs[k]
            self.ops += 1

    def counted_until(self, total, how="read"):
        while self.ops < total:
            self.counted(1, how)
        assert self.ops == total

    def write(self):
        """Rewrites the first key, a sampled one."""
        self.c[self.keys[0]] = self.pairs[self.keys[0]]
        self.ops += 1


# --- when adaptation runs ----------------------------------------------------


@pytest.mark.parametrize(
    "size, how",
    [(16, "read"), (16, "get"), (16, "rewrite"), (256, "read"), (1000, "read")],
    ids=["16-read", "16-get", "16-rewrite", "256-read", "1000-read"],
)
def test_first_write_at_the_period_adapts(size, how):
    s = Steered(size)
    s.counted_until(s.period - 2, how)
    s.write()  # operation period - 1
    assert split(s.c) == INITIAL_SPLIT
    s.write()  # operation period
    assert repr(s.c) == AFTER_FIRST_MOVE


@pytest.mark.parametrize("size", [16, 256])
def test_reads_past_the_period_wait_for_the_next_write(size):
    s = Steered(size)
    s.counted_until(s.period + 5)
    assert split(s.c) == INITIAL_SPLIT
    s.write()
    assert repr(s.c) == AFTER_FIRST_MOVE


@pytest.mark.parametrize("size", [16, 256])
def test_next_period_starts_at_the_adapting_write(size):
    s = Steered(size)
    s.counted_until(s.period - 1)
    s.write()
    assert repr(s.c) == AFTER_FIRST_MOVE
    # New period, new statistics, ghosts rebuilt around 1, 7, 8. One costly
    # miss the ghosts never see, then free hits on a sampled key: every ghost
    # costs 0 against a main cache that paid, and ghost 0 moves again.
    s.c[next(unsampled_keys(10**6))] = EXPENSIVE
    s.ops = 1
    while s.ops < s.period - 1:
        s.write()
    assert repr(s.c) == AFTER_FIRST_MOVE
    s.write()
    assert repr(s.c) == "FIFO: 0, ALRU: 8, CA-LFU: 8\n"


def raises(error, call, *args):
    try:
        call(*args)
    except error:
        return
    pytest.fail(f"{call.__name__}{args} did not raise {error.__name__}")


UNCOUNTED = {
    "absent-getitem": lambda c: raises(KeyError, c.__getitem__, 2**64 - 1),
    "absent-get": lambda c: c.get(2**64 - 1),
    "absent-get-default": lambda c: c.get(2**64 - 1, (5.0, 5)),
    "contains": lambda c: 2**64 - 1 in c,
    "len": len,
    "currsize": lambda c: c.currsize,
    "keys-values": lambda c: (c.keys(), c.values()),
    "repr": repr,
    "empty-popitem": lambda c: raises(KeyError, c.popitem),
    "absent-del": lambda c: raises(KeyError, c.__delitem__, 2**64 - 1),
    "refused-write": lambda c: raises(TypeError, c.__setitem__, 0, (1.0,)),
    "refused-read": lambda c: raises(TypeError, c.__getitem__, 0.0),
    "refused-get-default": lambda c: raises(TypeError, c.get, 0, (1.0,)),
}


@pytest.mark.parametrize("name", sorted(UNCOUNTED))
def test_uncounted_operation_does_not_advance_the_period(name):
    s = Steered(16)
    for _ in range(2 * s.period):
        UNCOUNTED[name](s.c)
    s.write()
    assert split(s.c) == INITIAL_SPLIT, f"{name} counted as an operation"
    # The count is exactly where the counted operations put it.
    s.counted_until(s.period - 1)
    s.write()
    assert repr(s.c) == AFTER_FIRST_MOVE


@pytest.mark.parametrize("size", [16, 256])
def test_cache_that_never_fills_never_adapts(size):
    s = Steered(size, count=CorvaneCacheImpl(size).maxsize - 1)
    for _ in range(4):
        s.counted(s.period, "read")
        s.counted(s.period // 4, "rewrite")
        assert split(s.c) == INITIAL_SPLIT
    # The count went on growing: the write that fills the cache adapts at once.
    s.c[next(unsampled_keys(10**6))] = EXPENSIVE
    assert len(s.c) == s.c.maxsize
    assert repr(s.c) == AFTER_FIRST_MOVE


@pytest.mark.parametrize(
    "sampled_cost, unsampled_cost, moves",
    [(CHEAP, EXPENSIVE, True), (EXPENSIVE, CHEAP, False)],
    ids=["sampled-cheap", "sampled-expensive"],
)
def test_ghosts_see_only_sampled_keys(sampled_cost, unsampled_cost, moves):
    s = Steered(256, sampled_cost=sampled_cost, unsampled_cost=unsampled_cost)
    for _ in range(4):
        s.counted_until(s.ops + s.period - 1)
        s.write()
    assert (split(s.c) != INITIAL_SPLIT) is moves


def test_clear_keeps_the_count_and_the_timeframe():
    s = Steered(16)
    s.counted_until(s.period)
    s.c.clear()
    *first, last = s.keys
    for k in first:
        s.c[k] = s.pairs[k]
    assert split(s.c) == INITIAL_SPLIT, "no adaptation while the cache is not full"
    s.c[last] = s.pairs[last]
    assert repr(s.c) == AFTER_FIRST_MOVE


# --- workloads ---------------------------------------------------------------

HOT_KEYS = 1000
# Zipf(0.8) over the hot keys; key k costs 10 + 30 * (k % 7).
HOT_CUM_WEIGHTS = list(itertools.accumulate(1 / (k + 1) ** 0.8 for k in range(HOT_KEYS)))


def access(c, key, cost):
    if key in c:
        c[key]
    else:
        c[key] = (cost, 1)


def costly_hot_set(c, rng, n, cold_base):
    """Half the accesses go to a skewed, costly hot set, half to one-off cheap
    keys. Keeping the frequent costly keys is what pays: the cost-aware block
    grows."""
    hot = iter(rng.choices(range(HOT_KEYS), cum_weights=HOT_CUM_WEIGHTS, k=n))
    for _ in range(n):
        if rng.random() < 0.5:
            access(c, rng.randrange(cold_base, cold_base + 10**8), 1.0)
        else:
            k = next(hot)
            access(c, k, 10.0 + 30.0 * (k % 7))


def sliding_window(c, rng, n, start):
    """Uniform accesses to 200 cheap keys in a window that moves one key every
    8 accesses: only recency predicts the next access; what the cost-aware
    block holds from before is dead weight, and it shrinks."""
    for i in range(n):
        access(c, start + i // 8 + rng.randrange(200), 1.0)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_split_follows_the_workload(seed):
    # Measured over 100 runs per phase length, with wall-clock timing noise:
    # the cost-aware block ends phase 1 at 11 quanta or more, phase 2 at
    # least 7 below that, and phase 3 at least 4 above phase 2.
    c = CorvaneCacheImpl(256)
    period = PERIOD_PER_ENTRY * c.maxsize
    rng = random.Random(seed)

    costly_hot_set(c, rng, 12 * period, cold_base=10**6)
    after_hot = split(c)
    assert after_hot[2] > INITIAL_SPLIT[2], after_hot

    sliding_window(c, rng, 10 * period, start=10**9)
    after_window = split(c)
    assert after_window[2] < after_hot[2], (after_hot, after_window)

    costly_hot_set(c, rng, 12 * period, cold_base=2 * 10**9)
    after_hot_again = split(c)
    assert after_hot_again[2] > after_window[2], (after_window, after_hot_again)


def test_split_holds_while_the_cache_never_fills():
    # The costly hot-set traffic that moves a full cache, on fewer keys than
    # the capacity: nothing is ever evicted and the split never changes.
    c = CorvaneCacheImpl(256)
    rng = random.Random(7)
    keys = rng.choices(range(255), cum_weights=HOT_CUM_WEIGHTS[:255], k=20 * 2048)
    for k in keys:
        access(c, k, 10.0 + 30.0 * (k % 7))
    assert len(c) <= 255
    assert split(c) == INITIAL_SPLIT
