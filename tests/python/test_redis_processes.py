"""Several processes on one redis-server: one computation per key across
all of them, and a write in one seen by the others within the bound.

Workers are spawned, not forked: the parent runs threads (pytest's, the
tiers'), which a fork would copy in whatever state they were in. Monotonic
clocks are system-wide on Linux, so the parent can compare times taken in
different workers.
"""

import multiprocessing
import queue
import time

import pytest

import redis_workers

WAIT = 30.0  # seconds; spawning imports the package anew in each worker
MAX_STALE = 0.3

ctx = multiprocessing.get_context("spawn")


def run(workers):
    for w in workers:
        w.start()
    return workers


def join(workers):
    for w in workers:
        w.join(WAIT)
        assert w.exitcode == 0, f"{w.name} exited with {w.exitcode}"


def take(q, n):
    try:
        return [q.get(timeout=WAIT) for _ in range(n)]
    except queue.Empty:
        pytest.fail("a worker did not report")


def test_one_computation_per_key_across_processes(redis_server):
    redis_server.client().flushall()
    n, keys = 3, list(range(4))
    barrier, computed, results = ctx.Barrier(n), ctx.Array("i", len(keys)), ctx.Queue()
    workers = run(
        [
            ctx.Process(
                target=redis_workers.compute_once, args=(redis_server.port, barrier, computed, keys, results)
            )
            for _ in range(n)
        ]
    )
    reported = take(results, n)
    join(workers)
    assert reported == [[k * k for k in keys]] * n
    assert list(computed) == [1] * len(keys)


def test_write_seen_by_other_processes_within_the_bound(redis_server):
    redis_server.client().flushall()
    readers, versions = 2, 20
    barrier, stop, writes, reads = ctx.Barrier(readers + 1), ctx.Event(), ctx.Queue(), ctx.Queue()
    workers = run(
        [
            ctx.Process(
                target=redis_workers.write_versions,
                args=(redis_server.port, MAX_STALE, barrier, versions, writes),
            )
        ]
        + [
            ctx.Process(
                target=redis_workers.read_versions, args=(redis_server.port, MAX_STALE, barrier, stop, reads)
            )
            for _ in range(readers)
        ]
    )
    written = dict(take(writes, versions))
    # Reads go on until the last write is due everywhere.
    time.sleep(max(0.0, written[versions] + MAX_STALE + 0.05 - time.monotonic()))
    stop.set()
    observed = take(reads, readers)
    join(workers)
    for seen, stats in observed:
        # Every read that started max_stale after a write returned sees that
        # write or a later one.
        for started, value in seen:
            due = max((v for v, t in written.items() if t + MAX_STALE <= started), default=0)
            assert value >= due, f"read at {started:.3f} saw {value}, version {due} was due"
        assert seen[-1][0] >= written[versions] + MAX_STALE and seen[-1][1] == versions
        # The bound held while the local tier served, not only by asking Redis.
        assert stats.local_hits > stats.remote_hits > 0
