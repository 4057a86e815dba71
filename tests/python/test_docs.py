"""The documentation builds with Sphinx, warnings as errors, from the
installed package's docstrings; the user guide's examples run as printed and
pass mypy --strict and pyright."""

import subprocess
import sys
from pathlib import Path

import pytest

from test_readme import check_mypy_strict, check_pyright, python_blocks

DOCS = Path(__file__).resolve().parents[2] / "docs"
GUIDE = DOCS / "guide.md"
BLOCKS = python_blocks(GUIDE.read_text(encoding="utf-8"))


def test_docs_build_without_warnings(tmp_path):
    # -P: the package comes from the environment, not from the checkout,
    # whose corvane_cache/ lacks the compiled core.
    result = subprocess.run(
        [
            sys.executable,
            "-P",
            "-m",
            "sphinx",
            "-W",
            "--keep-going",
            "-q",
            "-b",
            "html",
            "-d",
            str(tmp_path / "doctrees"),
            str(DOCS),
            str(tmp_path / "html"),
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    api = (tmp_path / "html" / "api.html").read_text(encoding="utf-8")
    # The reference shows the compiled core's methods and the Python ones.
    for name in (
        "corvane_cache.CorvaneCache.set",
        "corvane_cache.CorvaneCache.cost_of",
        "corvane_cache.CorvaneCache.stats",
        "corvane_cache.cached",
        "corvane_cache.cachedmethod",
        "corvane_cache.keys.hashkey",
        "corvane_cache.CacheStats.miss_cost",
        "corvane_cache.CorvaneCache.expire",
        "corvane_cache.CacheStats.expirations",
        "corvane_cache.redis.TieredCache",
    ):
        assert f'id="{name}"' in api, name


def test_guide_has_examples():
    assert len(BLOCKS) >= 5


@pytest.mark.parametrize("line, source", BLOCKS, ids=[f"guide.md:{line}" for line, _ in BLOCKS])
def test_guide_example_runs(line, source):
    exec(compile(source, f"guide.md:{line}", "exec"), {"__name__": "__main__"})


def test_guide_examples_pass_mypy_strict(tmp_path, run_mypy):
    check_mypy_strict(BLOCKS, "guide.md", tmp_path, run_mypy)


def test_guide_examples_pass_pyright(tmp_path, run_pyright):
    check_pyright(BLOCKS, "guide.md", tmp_path, run_pyright)
