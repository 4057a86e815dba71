"""bench/python_ops.py: the workload it generates, the hit counts and miss
costs it reports, and a smoke run of the whole harness on the subjects that
need nothing beyond the standard library and this package."""

import collections
import importlib.util
import math
import random
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def _load_harness():
    found = importlib.util.spec_from_file_location("python_ops", ROOT / "bench" / "python_ops.py")
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module  # dataclasses resolve the module by name
    found.loader.exec_module(module)
    return module


harness = _load_harness()


@pytest.fixture(scope="module")
def smoke():
    return harness.run(harness.SMOKE, harness.SMOKE_SUBJECTS, log=lambda line: None)


def test_key_cost_is_a_fixed_heavy_tailed_function_of_the_key():
    costs = sorted(harness.key_cost(k) for k in range(20_000))
    assert [harness.key_cost(k) for k in (0, 7, 12345)] == [harness.key_cost(k) for k in (0, 7, 12345)]
    assert costs[0] >= 1.0 and costs[-1] <= harness.COST_CAP
    # Shape 1.2: the median is about 2**(1/1.2) = 1.78 and the top 1% of keys
    # hold about a third of the total.
    assert 1.6 < costs[len(costs) // 2] < 2.0
    assert 0.2 < sum(costs[-200:]) / sum(costs) < 0.45


def test_zipf_stream_is_seeded_and_skewed():
    n, length = 1000, 20_000
    stream = harness.zipf_stream(n, length, seed=3)
    assert stream == harness.zipf_stream(n, length, seed=3)
    assert stream != harness.zipf_stream(n, length, seed=4)
    assert all(0 <= k < n for k in stream)
    counts = collections.Counter(stream).most_common()
    # Rank 1 has weight 1 / H where H = sum of 1 / r**0.99; rank 10 about a tenth of it.
    top = 1 / sum(1 / r**0.99 for r in range(1, n + 1))
    assert counts[0][1] / length == pytest.approx(top, abs=0.015)
    assert counts[9][1] / counts[0][1] == pytest.approx(10**-0.99, abs=0.04)


# Stream 1 2 1 3 1 2: an LRU of two entries hits the second and third 1 and
# misses 1, 2, 3 and the last 2 (evicted by 3); with room for all three keys
# only the first access of each key misses.
HAND_STREAM = [1, 2, 1, 3, 1, 2]
HAND_COSTS = {1: 1.0, 2: 10.0, 3: 100.0}


@pytest.mark.parametrize(
    ("name", "maxsize", "hits", "miss_cost"),
    [
        ("functools.lru_cache", 2, 2, 121.0),
        ("dict", 2, 3, 111.0),
        # CorvaneCache rounds maxsize up to 16: room for all three keys.
        ("CorvaneCache get/set", 2, 3, 111.0),
        ("CorvaneCache []", 2, 3, 111.0),
        ("corvane_cache.cached", 2, 3, 111.0),
    ],
    ids=lambda v: str(v),
)
def test_quality_on_a_hand_checked_stream(name, maxsize, hits, miss_cost):
    q = harness.quality_of(harness.subject_by_name(name), maxsize, HAND_STREAM, HAND_COSTS.__getitem__)
    assert (q["lookups"], q["hits"], q["miss_cost"]) == (6, hits, miss_cost)
    assert q["hit_ratio"] == hits / 6


def test_decorator_quality_matches_a_reference_lru():
    rng = random.Random(5)
    stream = [rng.randrange(40) for _ in range(3000)]
    cost = lambda k: float(k + 1)  # noqa: E731
    held: collections.OrderedDict[int, None] = collections.OrderedDict()
    hits, miss_cost = 0, 0.0
    for k in stream:
        if k in held:
            hits += 1
            held.move_to_end(k)
        else:
            miss_cost += cost(k)
            held[k] = None
            if len(held) > 8:
                held.popitem(last=False)
    q = harness.quality_of(harness.subject_by_name("functools.lru_cache"), 8, stream, cost)
    assert (q["hits"], q["miss_cost"]) == (hits, miss_cost)


@pytest.mark.parametrize(
    ("name", "stored_cost"),
    [("CorvaneCache get/set", 2.5), ("CorvaneCache []", 1.0)],
    ids=["told the cost", "ignores it"],
)
def test_cost_reaches_the_cost_aware_mapping_only(name, stored_cost):
    subject = harness.subject_by_name(name)
    cache = subject.make(16, harness._plus_one, None)
    access = subject.accessor(cache)
    assert access(5, 2.5) is False
    assert access(5, 2.5) is True
    assert cache.cost_of(5) == stored_cost


def test_cost_reaches_the_decorator():
    f = harness.subject_by_name("corvane_cache.cached").make(16, lambda k: k, lambda k: 3.0 * k)
    f(7)
    assert f.cache.stats().miss_cost == 21.0


def test_smoke_run_structure(smoke):
    sizes = harness.SMOKE.sizes
    assert smoke["config"]["sizes"] == list(sizes)
    assert [s["name"] for s in smoke["subjects"]] == list(harness.SMOKE_SUBJECTS)
    assert all(s["error"] is None for s in smoke["subjects"])
    for field in ("date", "commit", "cpu", "python", "versions"):
        assert smoke["machine"][field]
    for maxsize in sizes:
        speed = smoke["speed"][str(maxsize)]
        for name in harness.SMOKE_SUBJECTS:
            subject = harness.subject_by_name(name)
            assert set(speed[name]) == set(subject.ops), name
            for op, cell in speed[name].items():
                assert len(cell["rounds_ns"]) == harness.SMOKE.rounds
                assert math.isfinite(cell["median_ns"])
                # A dict hit is a few ns above the empty loop: noise may sink
                # its median to zero, where a relative spread means nothing.
                assert cell["median_ns"] <= 0 or cell["spread"] >= 0
                if op == "hit":
                    assert cell["hit_check"] == 1.0, name
        # The package does far more than a dict lookup on every access.
        for op in ("hit", "miss", "set"):
            assert speed["CorvaneCache get/set"][op]["median_ns"] > 0


def test_smoke_run_quality(smoke):
    for maxsize in harness.SMOKE.sizes:
        quality = smoke["quality"][str(maxsize)]
        assert set(quality) == set(harness.SMOKE_SUBJECTS)
        length = harness.SMOKE.quality_length_for(maxsize)
        stream = harness.zipf_stream(harness.KEY_SPACE_FACTOR * maxsize, length, harness.SEED + maxsize)
        distinct = set(stream)
        for name, q in quality.items():
            assert q["lookups"] == length
            assert 0.0 <= q["hit_ratio"] <= 1.0
            assert q["hit_ratio"] == q["hits"] / length
            # Every key's first access misses: no cache beats the unbounded dict.
            assert q["hits"] <= length - len(distinct), name
            assert q["miss_cost"] >= sum(map(harness.key_cost, distinct)) - 1e-6, name
        assert quality["dict"]["hits"] == length - len(distinct)
        assert quality["dict"]["miss_cost"] == pytest.approx(sum(map(harness.key_cost, distinct)))
        # A bounded cache smaller than the key space must miss more.
        assert quality["functools.lru_cache"]["hits"] < quality["dict"]["hits"]


def test_report_names_an_unavailable_peer(monkeypatch):
    ghost = harness.Subject(
        "ghost.Cache",
        "mapping",
        "ghost_cache_not_installed",
        "ghost-cache",
        harness._make_dict,
        "get = c.get",
        harness._GET_OPS,
        harness._contains,
        accessor=harness._aside_get_setitem,
    )
    monkeypatch.setattr(harness, "SUBJECTS", (*harness.SUBJECTS, ghost))
    config = harness.Config(sizes=(16,), rounds=2, batch=50, quality_length={}, default_quality_length=200)
    result = harness.run(
        config,
        ["dict", "ghost.Cache"],
        {"ghost-cache": "ERROR: No matching distribution"},
        log=lambda line: None,
    )
    (entry,) = [s for s in result["subjects"] if s["name"] == "ghost.Cache"]
    assert "No matching distribution" in entry["error"] and "ModuleNotFoundError" in entry["error"]
    assert "ghost.Cache" not in result["speed"]["16"]
    text = harness.text_report(result)
    markdown = harness.markdown_report(result, chart="benchmarks/ops.png")
    for report in (text, markdown):
        assert "ghost.Cache" in report and "No matching distribution" in report
    assert "![ns per operation](benchmarks/ops.png)" in markdown
    assert result["machine"]["commit"] in markdown


def test_memory_is_measured_in_a_process_per_subject():
    subjects = [harness.subject_by_name(name) for name in ("dict", "CorvaneCache get/set")]
    maxsize = 8192
    memory = harness.measure_memory(subjects, maxsize, log=lambda line: None)
    assert set(memory) == {"dict", "CorvaneCache get/set"}
    for name, cell in memory.items():
        assert "error" not in cell, cell
        assert cell["build_ns"] > 0
        # Filled cache-aside, every entry holds two new int objects (32 B
        # each): at least half of that must show in the resident set.
        assert cell["full_bytes"] - cell["empty_bytes"] >= 32 * maxsize, name
    result = {
        "subjects": [{"name": s.name, "kind": s.kind, "error": None} for s in subjects],
        "memory": {str(maxsize): memory},
    }
    header, rows = harness._memory_rows(result, maxsize)
    assert [row[0] for row in rows] == ["dict", "CorvaneCache get/set"]
    assert rows[0][3] == f"{memory['dict']['full_bytes'] / maxsize:,.0f} B"


def test_memory_probe_failure_is_reported_not_raised():
    ghost = harness.Subject(
        "no.such.Cache",
        "mapping",
        "builtins",
        None,
        harness._make_dict,
        "get = c.get",
        harness._GET_OPS,
        harness._contains,
        accessor=harness._aside_get_setitem,
    )
    memory = harness.measure_memory([ghost], 16, log=lambda line: None, fill=False)
    assert "KeyError" in memory["no.such.Cache"]["error"]
    result = {
        "subjects": [{"name": ghost.name, "kind": "mapping", "error": None}],
        "memory": {"16": memory},
        "largest": {"maxsize": 16, "memory": {}},
    }
    _, rows = harness._memory_rows(result, 16)
    assert rows[0][1].startswith("failed: ")
    assert harness._largest_line(result) is None


def test_subjects_without_an_operation_leave_it_out():
    # Decorators have no plain miss: a run of decorators alone measures none.
    run = harness.run(harness.SMOKE, ["functools.lru_cache"], log=lambda line: None)
    for maxsize in harness.SMOKE.sizes:
        speed = run["speed"][str(maxsize)]["functools.lru_cache"]
        assert "miss" not in speed and speed["hit"]["hit_check"] == 1.0
