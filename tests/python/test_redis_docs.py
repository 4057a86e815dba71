"""docs/redis.md's examples work as printed: every ```python block runs
against the tests' redis-server and passes mypy --strict."""

from pathlib import Path

import pytest

from test_readme import check_mypy_strict, python_blocks

PAGE = Path(__file__).resolve().parents[2] / "docs" / "redis.md"
BLOCKS = python_blocks(PAGE.read_text(encoding="utf-8"))


def test_page_has_examples():
    assert len(BLOCKS) >= 2


@pytest.mark.parametrize("line, source", BLOCKS, ids=[f"redis.md:{line}" for line, _ in BLOCKS])
def test_example_runs(line, source, redis_server, monkeypatch):
    monkeypatch.setenv("REDIS_URL", redis_server.url)
    redis_server.client().flushall()
    exec(compile(source, f"redis.md:{line}", "exec"), {"__name__": "__main__"})


def test_examples_pass_mypy_strict(tmp_path, run_mypy):
    check_mypy_strict(BLOCKS, "redis.md", tmp_path, run_mypy)
