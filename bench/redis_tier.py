"""The shared tier against Redis alone, on one workload.

Subjects: ``TieredCache`` (a CorvaneCache in front of Redis) and Redis alone
(the same redis-py client, GET and SET of the same pickled values; what a
cache-aside function would do with no local tier). Operations, each on
string keys of 20 bytes and values of 100 bytes:

- local-tier hit: ``get`` of a key the local tier holds (Redis alone: GET);
- remote-tier hit: ``get`` of a key only Redis holds; keys cycle through 20
  times the local tier's size, so each is fetched and stored locally, which
  evicts (Redis alone: GET);
- miss: ``get`` of a key stored nowhere (Redis alone: GET of nil);
- Zipf cache-aside: get, and on a miss set; Zipf 0.99 over 10,000 keys with
  a local tier of 1,024 entries (Redis alone: GET, and on nil SET).

Each round times one batch of every subject and operation in rotating order
(subjects interleaved, as in python_ops.py); cells are the median ns per
operation and ± half the interquartile range. The tier's counters are read
around every batch, so each operation is reported with what it really was
(a local-tier hit batch that went to Redis would show).

The server is a redis-server of the benchmark's own on a loopback port, over
TCP, started from tools/redis_server.py and stopped at the end; without
redis-server, the report says the section was skipped.

    python bench/redis_tier.py            # full run, table on stdout
    python bench/redis_tier.py --smoke    # seconds
"""

from __future__ import annotations

import argparse
import pickle
import random
import shutil
import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))

OPS = {
    "local": "local-tier hit",
    "remote": "remote-tier hit (evicts locally)",
    "miss": "miss",
    "zipf": "Zipf cache-aside",
}
VALUE = b"v" * 100
ZIPF_KEYS = 10_000
ZIPF_EXPONENT = 0.99
LOCAL_SIZE = 1024


@dataclass(frozen=True)
class Config:
    rounds: int = 9
    batch: int = 2_000  # operations per timed batch (one round trip each at most)
    # Keys the remote-tier hits cycle through: 20 x the local tier, so that
    # none is still local when its turn comes again.
    remote_keys: int = 20 * LOCAL_SIZE


SMOKE = Config(rounds=3, batch=100)


def key_of(i: int) -> str:
    return f"key:{i:016d}"


def zipf_stream(n: int, length: int, seed: int) -> list[int]:
    weights = [1 / (rank**ZIPF_EXPONENT) for rank in range(1, n + 1)]
    return random.Random(seed).choices(range(n), weights=weights, k=length)


def _median_spread(per_op: list[float]) -> tuple[float, float]:
    median = statistics.median(per_op)
    q = statistics.quantiles(per_op, n=4) if len(per_op) >= 2 else [median, median, median]
    return median, (q[2] - q[0]) / 2 / median if median else 0.0


def run(config: Config, url_port: int, log: Callable[[str], None] = lambda line: None) -> dict[str, Any]:
    import redis

    from corvane_cache import CorvaneCache
    from corvane_cache.redis import TieredCache

    client = redis.Redis(host="127.0.0.1", port=url_port)
    client.flushall()
    # A tier per operation, so that one operation's keys do not evict another's.
    tiers: dict[str, TieredCache[str, bytes]] = {
        op: TieredCache(CorvaneCache(LOCAL_SIZE), client, namespace=f"bench-{op}") for op in OPS
    }
    if not all(tier.wait_connected(10.0) for tier in tiers.values()):
        raise RuntimeError("a tier did not connect")
    payload = pickle.dumps(VALUE, protocol=pickle.HIGHEST_PROTOCOL)
    n = config.batch
    remote_span = config.remote_keys

    # Keys for each operation; the local-tier keys are stored last, so the
    # tier holds them locally.
    local_keys = [key_of(i) for i in range(LOCAL_SIZE // 2)]
    remote_keys = [key_of(1_000_000 + i) for i in range(remote_span)]
    # The remote-tier keys come from another process's tier, so this one
    # holds none of them locally.
    with TieredCache(CorvaneCache(16), client, namespace="bench-remote") as writer:
        for op, keys in (("remote", remote_keys), ("local", local_keys)):
            for k in keys:
                (writer if op == "remote" else tiers[op]).set(k, VALUE)
                client.set(b"alone:" + k.encode(), payload)
    zipf = [key_of(2_000_000 + k) for k in zipf_stream(ZIPF_KEYS, (config.rounds + 1) * n, seed=7)]
    position = {"remote": 0, "zipf": 0, "miss": 0}

    def batch_keys(op: str) -> list[str]:
        if op == "local":
            return [local_keys[i % len(local_keys)] for i in range(n)]
        if op == "remote":
            start = position["remote"]
            position["remote"] = (start + n) % remote_span
            return [remote_keys[(start + i) % remote_span] for i in range(n)]
        if op == "miss":
            start = position["miss"]
            position["miss"] += n
            return [key_of(9_000_000 + start + i) for i in range(n)]
        start = position["zipf"]
        position["zipf"] += n
        return zipf[start : start + n]

    def tiered(op: str, keys: list[str]) -> None:
        get, set_ = tiers[op].get, tiers[op].set
        if op == "zipf":
            for k in keys:
                if get(k) is None:
                    set_(k, VALUE)
        else:
            for k in keys:
                get(k)

    def alone(op: str, keys: list[str]) -> None:
        get, set_, loads = client.get, client.set, pickle.loads
        if op == "zipf":
            for k in keys:
                raw = get(b"alone:" + k.encode())
                if raw is None:
                    set_(b"alone:" + k.encode(), pickle.dumps(VALUE, protocol=pickle.HIGHEST_PROTOCOL))
                else:
                    loads(raw)
        else:
            for k in keys:
                raw = get(b"alone:" + k.encode())
                if raw is not None:
                    loads(raw)

    subjects = {"TieredCache": tiered, "Redis alone": alone}
    times: dict[str, dict[str, list[float]]] = {s: {op: [] for op in OPS} for s in subjects}
    kinds: dict[str, dict[str, int]] = {op: {"local_hits": 0, "remote_hits": 0, "misses": 0} for op in OPS}
    try:
        for round_ in range(config.rounds + 1):  # the first round warms up, untimed
            order = list(subjects.items())
            if round_ % 2:
                order.reverse()
            for op in OPS:
                keys = batch_keys(op)  # the same keys for both subjects
                for name, body in order:
                    before = tiers[op].stats()
                    started = time.perf_counter_ns()
                    body(op, keys)
                    elapsed = time.perf_counter_ns() - started
                    if round_ == 0:
                        continue
                    times[name][op].append(elapsed / len(keys))
                    if name == "TieredCache":
                        after = tiers[op].stats()
                        for field in kinds[op]:
                            kinds[op][field] += getattr(after, field) - getattr(before, field)
            log(f"  round {round_} of {config.rounds}")
        errors = sum(tier.stats().remote_errors for tier in tiers.values())
    finally:
        for tier in tiers.values():
            tier.close()
        client.close()
    cells = {
        name: {
            op: dict(zip(("median_ns", "spread"), _median_spread(per_op), strict=True))
            for op, per_op in ops.items()
        }
        for name, ops in times.items()
    }
    return {
        "config": {
            "rounds": config.rounds,
            "batch": config.batch,
            "local_size": LOCAL_SIZE,
            "remote_keys": config.remote_keys,
            "zipf_keys": ZIPF_KEYS,
        },
        "cells": cells,
        "kinds": kinds,
        "remote_errors": errors,
    }


def _fmt_ns(ns: float) -> str:
    return f"{ns / 1000:.2f} µs" if ns >= 1000 else f"{ns:.0f} ns"


def _kind(counts: dict[str, int]) -> str:
    total = sum(counts.values())
    if not total:
        return ""
    parts = [
        f"{counts[f] / total:.0%} {label}"
        for f, label in (("local_hits", "local"), ("remote_hits", "remote"), ("misses", "miss"))
        if counts[f]
    ]
    return ", ".join(parts)


def table(result: dict[str, Any]) -> list[list[str]]:
    rows = [["operation", "TieredCache (±)", "Redis alone (±)", "×", "what the tier's lookups were"]]
    for op, title in OPS.items():
        ours, theirs = result["cells"]["TieredCache"][op], result["cells"]["Redis alone"][op]
        rows.append(
            [
                title,
                f"{_fmt_ns(ours['median_ns'])} ±{ours['spread']:.0%}",
                f"{_fmt_ns(theirs['median_ns'])} ±{theirs['spread']:.0%}",
                f"{ours['median_ns'] / theirs['median_ns']:.2f}x",
                _kind(result["kinds"][op]),
            ]
        )
    return rows


def markdown(result: dict[str, Any] | None, skipped: str | None = None) -> str:
    """The report's section on the shared tier."""
    out = ["## Shared Redis tier", ""]
    if result is None:
        return "\n".join(out + [f"Skipped: {skipped}", ""])
    cfg = result["config"]
    out += [
        "`bench/redis_tier.py`: `corvane_cache.redis.TieredCache` against the same redis-py client "
        "used alone (GET and SET of the same pickled values), on a redis-server of the run's own "
        "over loopback TCP. Keys of 20 bytes, values of 100 bytes; a local tier of "
        f"{cfg['local_size']:,} entries. {cfg['rounds']} timed batches of {cfg['batch']:,} "
        "operations per cell, subjects interleaved; median ns per operation, ± half the "
        "interquartile range; × is TieredCache over Redis alone. The remote-tier hits cycle "
        f"through {cfg['remote_keys']:,} keys, so each is also stored locally and evicts; "
        f"the Zipf {ZIPF_EXPONENT} workload draws from {cfg['zipf_keys']:,} keys. The last column "
        "is what the tier's own counters say its lookups were.",
        "",
    ]
    rows = table(result)
    out.append("| " + " | ".join(rows[0]) + " |")
    out.append("|" + "---|" * len(rows[0]))
    out += ["| " + " | ".join(r) + " |" for r in rows[1:]]
    out.append("")
    if result["remote_errors"]:
        out += [f"The tier counted {result['remote_errors']} remote errors during the run.", ""]
    return "\n".join(out)


def section(smoke: bool = False, log: Callable[[str], None] = lambda line: None) -> str:
    """Runs the benchmark on a server of its own and returns its report
    section; says why when it cannot run."""
    if shutil.which("redis-server") is None:
        return markdown(None, "redis-server is not installed (tools/install_system_deps.sh installs it).")
    try:
        import redis  # noqa: F401
    except ImportError:
        return markdown(None, "the redis client is not installed (the `redis` extra).")
    from redis_server import RedisServer

    with tempfile.TemporaryDirectory() as directory:
        server = RedisServer(Path(directory))
        try:
            return markdown(run(SMOKE if smoke else Config(), server.port, log))
        finally:
            server.stop()


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true", help="a few seconds: tiny batches")
    args = parser.parse_args(argv)
    print(section(args.smoke, log=lambda line: print(line, file=sys.stderr)))


if __name__ == "__main__":
    main()
