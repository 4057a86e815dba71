"""The README's examples work as printed: every ```python block runs on its
own and passes mypy --strict and pyright."""

import re
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"
PYTHON_BLOCK = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def python_blocks(text):
    """(line of the opening fence, source) for each ```python block."""
    return [(text.count("\n", 0, m.start()) + 1, m.group(1)) for m in PYTHON_BLOCK.finditer(text)]


def write_blocks(blocks, page, tmp_path):
    """Each block as a module of its own; their paths."""
    files = []
    for line, source in blocks:
        files.append(tmp_path / f"{page.replace('.', '_')}_line_{line}.py")
        files[-1].write_text(source, encoding="utf-8")
    return files


def check_mypy_strict(blocks, page, tmp_path, run_mypy):
    """Fails unless every block, each as a module of its own, passes mypy --strict."""
    result = run_mypy(*write_blocks(blocks, page, tmp_path))
    assert result.returncode == 0, result.stdout + result.stderr


def check_pyright(blocks, page, tmp_path, run_pyright):
    """Fails unless every block, each as a module of its own, passes pyright
    with no error or warning."""
    result, diagnostics = run_pyright(*write_blocks(blocks, page, tmp_path))
    assert [d for d in diagnostics if d["severity"] != "information"] == [], result.stdout
    assert result.returncode == 0, result.stdout + result.stderr


BLOCKS = python_blocks(README.read_text(encoding="utf-8"))


def test_quick_start_shows_the_main_uses():
    text = README.read_text(encoding="utf-8")
    start, end = text.index("\n## Quick start\n"), text.index("\n## The two commands\n")
    assert start < end, "Quick start comes before the two commands"
    code = "".join(source for _, source in python_blocks(text[start:end]))
    for use in ("CorvaneCache(", ".set(", "@cached", ".cache_info()", ".allocation"):
        assert use in code, f"no example uses {use}"


@pytest.mark.parametrize("line, source", BLOCKS, ids=[f"README.md:{line}" for line, _ in BLOCKS])
def test_example_runs(line, source):
    # A fresh namespace per block: each must do its own imports.
    exec(compile(source, f"README.md:{line}", "exec"), {"__name__": "__main__"})


def test_examples_pass_mypy_strict(tmp_path, run_mypy):
    check_mypy_strict(BLOCKS, "README.md", tmp_path, run_mypy)


def test_examples_pass_pyright(tmp_path, run_pyright):
    check_pyright(BLOCKS, "README.md", tmp_path, run_pyright)


def test_pyright_check_notices_an_error(tmp_path, run_pyright):
    with pytest.raises(AssertionError, match="reportAssignmentType"):
        check_pyright([(1, 'count: int = "one"\n')], "bad.md", tmp_path, run_pyright)
