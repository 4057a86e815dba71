"""Worker processes for test_redis_processes.py (spawned: each imports this
module afresh, with its own tiers, clients and subscriptions)."""

import time

import redis
from redis.backoff import NoBackoff
from redis.retry import Retry

from corvane_cache import CorvaneCache, cached
from corvane_cache.redis import Remote, TieredCache, tier_of

WAIT = 10.0


def client(port):
    return redis.Redis(
        host="127.0.0.1",
        port=port,
        socket_timeout=1.0,
        socket_connect_timeout=1.0,
        retry=Retry(NoBackoff(), 0),
    )


def compute_once(port, barrier, computed, keys, results):
    """Calls one shared function for every key at the same moment as the
    other workers; computed[k] counts the computations of key k."""
    c = client(port)

    @cached(remote=Remote(c), namespace="mp-compute", cost=1.5)
    def slow(k):
        with computed.get_lock():
            computed[k] += 1
        time.sleep(0.1)
        return k * k

    try:
        barrier.wait(WAIT)
        results.put([slow(k) for k in keys])
    finally:
        tier_of(slow).close()
        c.close()


def write_versions(port, max_stale, barrier, versions, writes):
    """Writes 1..versions to "k", reporting when each write returned."""
    c = client(port)
    with TieredCache(CorvaneCache(64), c, namespace="mp-coherence", max_stale=max_stale) as tier:
        assert tier.wait_connected(WAIT)
        barrier.wait(WAIT)
        for version in range(1, versions + 1):
            tier.set("k", version)
            writes.put((version, time.monotonic()))
            time.sleep(0.02)
    c.close()


def read_versions(port, max_stale, barrier, stop, reads):
    """Reads "k" until told to stop, reporting (start of the read, value) and
    the tier's statistics."""
    c = client(port)
    seen = []
    with TieredCache(CorvaneCache(64), c, namespace="mp-coherence", max_stale=max_stale) as tier:
        assert tier.wait_connected(WAIT)
        barrier.wait(WAIT)
        while not stop.is_set():
            started = time.monotonic()
            seen.append((started, tier.get("k", 0)))
            time.sleep(0.001)
        reads.put((seen, tier.stats()))
    c.close()
