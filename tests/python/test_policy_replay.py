"""The package runs the policy that the simulator publishes.

A trace replayed cache-aside through CorvaneCache (get; on a miss, set with
the request's cost) gets exactly the hits of corvane-sim's `corvane` policy on
the same trace, so docs/results.md describes what users run. The simulator
renumbers keys 0, 1, ... by first appearance and the replay uses those ints:
an int key below 2^32 is its own engine key in the package.
"""

from __future__ import annotations

import json
import os
import random
import subprocess
from pathlib import Path

import pytest

from corvane_cache import CorvaneCache

ROOT = Path(__file__).resolve().parents[2]
SIM = Path(os.environ.get("CORVANE_SIM", ROOT / "build" / "corvane-sim"))

pytestmark = pytest.mark.skipif(
    not SIM.exists(), reason=f"needs the simulator ({SIM}); `make test` builds it first"
)


def make_trace(seed: int, requests: int) -> list[tuple[int, float]]:
    """A hot set that shifts, a loop, one-off keys and heavy-tailed costs:
    every block of the pipeline and the adaptation get work."""
    rng = random.Random(seed)
    trace = []
    for i in range(requests):
        phase = i // 6000
        r = rng.random()
        if r < 0.5:
            key = 10_000 * phase + int(rng.paretovariate(1.1)) % 400
        elif r < 0.8:
            key = 1_000_000 + i % 700
        else:
            key = 2_000_000 + rng.randrange(50_000)
        trace.append((key, round(rng.paretovariate(1.2), 3)))
    return trace


def renumber(trace: list[tuple[int, float]]) -> list[tuple[int, float]]:
    ids: dict[int, int] = {}
    return [(ids.setdefault(key, len(ids)), cost) for key, cost in trace]


def replay(maxsize: int, trace: list[tuple[int, float]], **options: object) -> int:
    cache: CorvaneCache[int, int] = CorvaneCache(maxsize, **options)  # type: ignore[arg-type]
    missing = object()
    hits = 0
    for key, cost in trace:
        if cache.get(key, missing) is missing:
            cache.set(key, key, cost=cost)
        else:
            hits += 1
    return hits


def simulate(tmp_path: Path, trace: list[tuple[int, float]], sizes: list[int]) -> dict[int, int]:
    csv = tmp_path / "trace.csv"
    csv.write_text("".join(f"{key},{cost}\n" for key, cost in trace))
    out = tmp_path / "sim.json"
    subprocess.run(
        [
            str(SIM),
            "--trace",
            str(csv),
            "--costs",
            "trace",
            "--sizes",
            ",".join(map(str, sizes)),
            "--policies",
            "corvane",
            "--no-bound",
            "--quiet",
            "--json",
            str(out),
        ],
        check=True,
        timeout=300,
    )
    (run,) = json.loads(out.read_text())["runs"]
    return {size["requested"]: size["policies"][0]["hits"] for size in run["sizes"]}


@pytest.mark.parametrize("seed", [1, 2])
def test_package_hits_equal_the_simulators(tmp_path, seed):
    trace = make_trace(seed, 60_000)
    sizes = [16, 200, 1000, 6000]
    simulated = simulate(tmp_path, trace, sizes)
    dense = renumber(trace)
    for size in sizes:
        assert replay(size, dense) == simulated[size], f"maxsize {size}"
