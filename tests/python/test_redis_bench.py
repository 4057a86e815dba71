"""bench/redis_tier.py measures what its report says: each operation's
lookups are of the kind its row names (by the tier's own counters), and the
section says so when it cannot run."""

import importlib.util
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def _load():
    found = importlib.util.spec_from_file_location("redis_tier_bench", ROOT / "bench" / "redis_tier.py")
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module  # dataclasses resolve the module by name
    found.loader.exec_module(module)
    return module


bench = _load()


def test_each_operation_is_what_its_row_says(redis_server):
    # 150 remote lookups (a warm-up batch and two timed) over 200 keys: none comes twice.
    config = bench.Config(rounds=2, batch=50, remote_keys=200)
    result = bench.run(config, redis_server.port)
    lookups = config.rounds * config.batch
    kinds = result["kinds"]
    assert kinds["local"] == {"local_hits": lookups, "remote_hits": 0, "misses": 0}
    assert kinds["remote"] == {"local_hits": 0, "remote_hits": lookups, "misses": 0}
    assert kinds["miss"] == {"local_hits": 0, "remote_hits": 0, "misses": lookups}
    assert sum(kinds["zipf"].values()) == lookups and kinds["zipf"]["local_hits"] > 0
    assert result["remote_errors"] == 0
    for subject in ("TieredCache", "Redis alone"):
        assert all(cell["median_ns"] > 0 for cell in result["cells"][subject].values())
    report = bench.markdown(result)
    assert report.count("\n| ") == 1 + len(bench.OPS) and "100% local" in report


def test_section_is_skipped_without_a_server(monkeypatch):
    monkeypatch.setattr(bench.shutil, "which", lambda name: None)
    assert "Skipped: redis-server is not installed" in bench.section(smoke=True)
