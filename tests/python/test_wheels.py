"""The wheels users install: one per supported CPython, built from the sdist
by tools/build_wheels.py (as `make wheel` does), retagged manylinux by
auditwheel, installed into a fresh venv of that version and used there.

Marked `wheels` and left out of the default run (`make test-wheels` selects
it): the builds take minutes. A version that cannot be found or built fails
its test with the build's log; it is never skipped.
"""

import json
import re
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from build_wheels import find_python  # tools/, on the path through conftest.py

pytestmark = pytest.mark.wheels

ROOT = Path(__file__).resolve().parents[2]
VERSIONS = ["3.10", "3.11", "3.12", "3.13"]
VERSION = re.search(
    r'^__version__ = "([^"]+)"$',
    (ROOT / "corvane_cache" / "__init__.py").read_text(encoding="utf-8"),
    re.MULTILINE,
).group(1)

# Run in the wheel's own venv, from a directory outside the checkout.
SMOKE = """
import copy, pickle, sys
import corvane_cache
from corvane_cache import CorvaneCache, cached

assert corvane_cache.__version__ == sys.argv[1], corvane_cache.__version__
assert corvane_cache.__file__.startswith(sys.prefix), corvane_cache.__file__
cache = CorvaneCache(10)
assert cache.maxsize == 16
for i in range(100):
    cache.set(i, str(i), cost=i)
assert len(cache) == 16 and cache.stats().evictions + cache.stats().rejections == 84
hit = next(iter(cache))
assert cache[hit] == str(hit) and cache.get(-1) is None
assert cache.cache_info().hits == 1 and cache.cache_info().misses == 1
clone = pickle.loads(pickle.dumps(cache))
assert dict(clone.items()) == dict(cache.items()) == dict(copy.deepcopy(cache).items())

@cached(maxsize=4)
def square(x):
    return x * x

assert [square(3), square(3)] == [9, 9] and square.cache_info().hits == 1
print(sys.version_info[0], sys.version_info[1])
"""


@pytest.fixture(scope="session")
def built(tmp_path_factory):
    """Builds every version once per session: {version: result} where a
    result has "wheel" or "error", and "log"."""
    base = tmp_path_factory.mktemp("wheels")
    summary = base / "summary.json"
    result = subprocess.run(
        [
            sys.executable,
            str(ROOT / "tools" / "build_wheels.py"),
            "--out",
            str(base / "dist"),
            "--work",
            str(base / "work"),
            "--summary",
            str(summary),
        ]
        + [arg for version in VERSIONS for arg in ("--python", version)],
        capture_output=True,
        text=True,
        timeout=3000,
    )
    assert summary.exists(), result.stdout + result.stderr
    return json.loads(summary.read_text(encoding="utf-8"))["wheels"]


def wheel_of(built, version):
    outcome = built[version]
    if "error" in outcome:
        log = Path(outcome["log"])
        tail = "\n".join(log.read_text(encoding="utf-8").splitlines()[-40:]) if log.exists() else ""
        pytest.fail(
            f"no wheel for CPython {version}: {outcome['error']}\n--- {log} (end) ---\n{tail}", pytrace=False
        )
    return Path(outcome["wheel"])


@pytest.mark.parametrize("version", VERSIONS)
def test_repaired_wheel_is_manylinux_and_self_contained(built, version):
    wheel = wheel_of(built, version)
    tag = "cp" + version.replace(".", "")
    assert re.fullmatch(
        rf"corvane_cache-{re.escape(VERSION)}-{tag}-{tag}-manylinux_2_\d+_x86_64"
        r"(\.manylinux_2_\d+_x86_64)*\.whl",
        wheel.name,
    ), wheel.name
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
    abi = version.replace(".", "")
    assert [n for n in names if re.fullmatch(rf"corvane_cache/_core\.cpython-{abi}-[^/]*\.so", n)], names
    # The reference extension and its stub ship for 3.12 alone.
    impl = [n for n in names if n.startswith(("_corvane_cache_impl.", "_corvane_cache_impl-stubs/"))]
    assert bool(impl) == (version == "3.12"), impl
    # xxHash is compiled in (header-only), so auditwheel has nothing to vendor.
    assert not [n for n in names if ".libs/" in n], names
    assert f"corvane_cache-{VERSION}.dist-info/licenses/LICENSE" in names


@pytest.mark.parametrize("version", VERSIONS)
def test_wheel_installs_and_works_in_a_fresh_venv(built, version, tmp_path):
    wheel = wheel_of(built, version)
    python = find_python(version)
    assert python is not None
    venv = tmp_path / "venv"
    subprocess.run([python, "-m", "venv", str(venv)], check=True, timeout=300)
    install = subprocess.run(
        [
            str(venv / "bin" / "python"),
            "-m",
            "pip",
            "install",
            "--quiet",
            "--disable-pip-version-check",
            "--no-index",
            "--no-deps",
            str(wheel),
        ],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert install.returncode == 0, install.stdout + install.stderr
    smoke = subprocess.run(
        [str(venv / "bin" / "python"), "-I", "-c", SMOKE, VERSION],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert smoke.returncode == 0, smoke.stderr
    assert smoke.stdout.split() == version.split(".")
