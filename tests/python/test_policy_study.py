"""tools/policy_study.py reuses a kept run only for the simulator build that made it."""

import argparse
import importlib.util
import os
import stat
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def load_tool():
    found = importlib.util.spec_from_file_location("policy_study", ROOT / "tools" / "policy_study.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def fake_sim(path: Path, build: str) -> None:
    # Writes its build tag into the --json file and counts its runs.
    path.write_text(
        f"#!{sys.executable}\n"
        "import sys\n"
        "args = sys.argv\n"
        f"open(args[args.index('--json') + 1], 'w').write('{build}')\n"
        f"open({str(path) + '.runs'!r}, 'a').write('x')\n"
    )
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


def test_kept_runs_are_reused_only_by_the_build_that_made_them(tmp_path):
    tool = load_tool()
    sim = tmp_path / "sim"
    args = argparse.Namespace(
        sim=sim,
        trace_dir=str(tmp_path),
        workloads="zipf:s=0.8",
        requests=10,
        threads=1,
        sizes="1%",
        runs_dir=tmp_path / "runs",
    )
    args.runs_dir.mkdir()
    runs = Path(str(sim) + ".runs")

    fake_sim(sim, "first")
    first = tool.run(args, "all-salt-0", [])
    again = tool.run(args, "all-salt-0", [])
    assert again == first and first.read_text() == "first"
    assert runs.read_text() == "x"

    tool.binary_digest.cache_clear()
    fake_sim(sim, "second")
    rebuilt = tool.run(args, "all-salt-0", [])
    assert rebuilt != first and rebuilt.read_text() == "second"
    assert runs.read_text() == "xx"
    assert first.read_text() == "first"
    assert os.listdir(args.runs_dir) and not list(args.runs_dir.glob("*.part"))
