import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings

# CI gets more examples than a developer's quick run; both are deterministic
# enough to reproduce through hypothesis' printed seeds.
settings.register_profile("ci", max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("dev", max_examples=100, deadline=None)
settings.load_profile("ci" if os.environ.get("CI") else "dev")


ROOT = Path(__file__).resolve().parents[2]
# The redis-server helper, shared with the benchmark.
sys.path.insert(0, str(ROOT / "tools"))
STUB = ROOT / "stubs" / "_corvane_cache_impl-stubs" / "__init__.pyi"


def checkout_path(base):
    """base / "path", holding the checkout's package and the extension's stub,
    for a type checker to find before what the environment has installed."""
    path = base / "path"
    path.mkdir()
    shutil.copy(STUB, path / "_corvane_cache_impl.pyi")
    (path / "corvane_cache").symlink_to(ROOT / "corvane_cache", target_is_directory=True)
    return path


@pytest.fixture(scope="session")
def run_mypy(tmp_path_factory):
    """Runs `mypy --strict` on the given files against this checkout: the
    package and the extension's stub come from the source tree, not from
    whatever is installed in the environment. Skips where mypy is not
    installed (the venvs of the other CPython versions)."""
    pytest.importorskip("mypy")
    base = tmp_path_factory.mktemp("mypy")
    env = {**os.environ, "MYPYPATH": str(checkout_path(base))}

    def run(*files):
        return subprocess.run(
            [
                sys.executable,
                "-m",
                "mypy",
                "--strict",
                "--cache-dir",
                str(base / "cache"),
                "--show-error-codes",
                "--no-color-output",
                *map(str, files),
            ],
            cwd=base,
            env=env,
            capture_output=True,
            text=True,
            timeout=300,
        )

    return run


@pytest.fixture(scope="session")
def run_pyright(tmp_path_factory):
    """Runs pyright, in its standard mode, on the given files against this
    checkout, as run_mypy runs mypy; returns (the completed process, the
    diagnostics reported for the files). Skips where pyright is not installed."""
    pytest.importorskip("pyright")
    base = tmp_path_factory.mktemp("pyright")
    config = base / "pyrightconfig.json"
    config.write_text(json.dumps({"typeCheckingMode": "standard", "extraPaths": [str(checkout_path(base))]}))
    # No check for a newer pyright on PyPI.
    env = {**os.environ, "PYRIGHT_PYTHON_IGNORE_WARNINGS": "1"}

    def run(*files):
        result = subprocess.run(
            [
                sys.executable,
                "-m",
                "pyright",
                "--outputjson",
                "--project",
                str(config),
                "--pythonpath",
                sys.executable,
                *map(str, files),
            ],
            cwd=base,
            env=env,
            capture_output=True,
            text=True,
            timeout=300,
        )
        try:
            diagnostics = json.loads(result.stdout)["generalDiagnostics"]
        except (ValueError, KeyError):
            pytest.fail(f"pyright reported no diagnostics:\n{result.stdout}{result.stderr}")
        return result, diagnostics

    return run


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    """One redis-server for the session's shared-tier tests."""
    from redis_server import RedisServer

    server = RedisServer(tmp_path_factory.mktemp("redis"))
    yield server
    server.stop()
