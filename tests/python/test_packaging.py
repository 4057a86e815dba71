"""The distributions: an sdist that holds the sources, a wheel built from that
sdist alone (so a clean checkout is enough), with the extension, the package,
its py.typed marker and the extension's stub, all at the version written once
in corvane_cache/__init__.py.

One build serves the whole module; it compiles the engine from scratch, about
20 s on two cores, in a temporary directory (the checkout's build/ is not
touched).
"""

import os
import re
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest
import tomllib

ROOT = Path(__file__).resolve().parents[2]
VERSION = re.search(
    r'^__version__ = "([^"]+)"$',
    (ROOT / "corvane_cache" / "__init__.py").read_text(encoding="utf-8"),
    re.MULTILINE,
).group(1)
EXTENSIONS = [
    re.compile(r"_corvane_cache_impl\.cpython-312-[^/]*\.so"),
    re.compile(r"corvane_cache/_core\.cpython-312-[^/]*\.so"),
]


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist")
    # Without --sdist/--wheel, build makes the sdist and then the wheel from it.
    result = subprocess.run(
        [sys.executable, "-m", "build", "--no-isolation", "--outdir", str(out), str(ROOT)],
        env={**os.environ, "CMAKE_BUILD_PARALLEL_LEVEL": "2"},
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-4000:]
    (sdist,) = out.glob("*.tar.gz")
    (wheel,) = out.glob("*.whl")
    return sdist, wheel


def wheel_files(wheel):
    with zipfile.ZipFile(wheel) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


def sdist_files(sdist):
    with tarfile.open(sdist) as archive:
        prefix = f"corvane_cache-{VERSION}/"
        names = archive.getnames()
        assert all(name.startswith(prefix) for name in names)
        return {
            name[len(prefix) :]: archive.extractfile(name).read()
            for name in names
            if archive.getmember(name).isfile()
        }


def source_files():
    """The checkout's files that git does not ignore, as the sdist must carry
    them (scikit-build-core selects them through .gitignore too)."""
    listed = subprocess.run(
        ["git", "ls-files", "--cached", "--others", "--exclude-standard", "-z"],
        cwd=ROOT,
        check=True,
        capture_output=True,
        text=True,
        timeout=60,
    ).stdout.split("\0")
    return {name: (ROOT / name).read_bytes() for name in listed if name and (ROOT / name).is_file()}


def test_wheel_carries_the_extension_the_package_and_the_stub(dist):
    _, wheel = dist
    files = wheel_files(wheel)
    for extension in EXTENSIONS:
        assert [name for name in files if extension.fullmatch(name)], sorted(files)
    shipped = {
        "corvane_cache/__init__.py",
        "corvane_cache/_cache.py",
        "corvane_cache/_decorator.py",
        "corvane_cache/_core.pyi",
        "corvane_cache/py.typed",
        "_corvane_cache_impl-stubs/__init__.pyi",
    }
    assert shipped <= files.keys()
    for name in shipped:
        source = ROOT / ("stubs/" + name if name.startswith("_corvane") else name)
        assert files[name] == source.read_bytes(), f"{name} differs from the checkout"
    # Nothing of the sources, tests or build tree leaks into the wheel.
    assert not [name for name in files if name.startswith(("src/", "tests/", "build/"))]


def test_sdist_carries_the_sources(dist):
    sdist, _ = dist
    files = sdist_files(sdist)
    expected = source_files()
    for name in (
        "CMakeLists.txt",
        "pyproject.toml",
        "src/module/python_module.cpp",
        "src/package/mapping_core.cpp",
        "corvane_cache/py.typed",
        "stubs/_corvane_cache_impl-stubs/__init__.pyi",
    ):
        assert name in expected
    missing = sorted(expected.keys() - files.keys())
    assert missing == []
    assert [n for n in expected if files[n] != expected[n]] == []
    assert not [name for name in files if name.startswith((".venv/", "build/", ".git/"))]


def test_version_is_written_once(dist):
    sdist, wheel = dist
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    assert "version" not in project and "version" in project["dynamic"]
    assert wheel.name.startswith(f"corvane_cache-{VERSION}-cp312-cp312-")
    assert sdist.name == f"corvane_cache-{VERSION}.tar.gz"
    metadata = wheel_files(wheel)[f"corvane_cache-{VERSION}.dist-info/METADATA"].decode()
    pkg_info = sdist_files(sdist)["PKG-INFO"].decode()
    for text in (metadata, pkg_info):
        assert f"\nVersion: {VERSION}\n" in text
        assert "\nName: corvane-cache\n" in text


def test_installed_wheel_works(dist, tmp_path):
    _, wheel = dist
    target = tmp_path / "site"
    subprocess.run(
        [
            sys.executable,
            "-m",
            "pip",
            "install",
            "--quiet",
            "--disable-pip-version-check",
            "--no-deps",
            "--no-index",
            "--target",
            str(target),
            str(wheel),
        ],
        check=True,
        capture_output=True,
        timeout=300,
    )
    probe = (
        "import corvane_cache, _corvane_cache_impl\n"
        "from corvane_cache import cached\n"
        "@cached\n"
        "def double(x):\n"
        "    return 2 * x\n"
        "assert (double(2), double(2)) == (4, 4)\n"
        "assert double.cache_info().hits == 1\n"
        "print(corvane_cache.__version__, corvane_cache.__file__, _corvane_cache_impl.__file__)\n"
    )
    # PYTHONPATH comes before the environment's site-packages, where the
    # checkout may also be installed.
    result = subprocess.run(
        [sys.executable, "-c", probe],
        env={**os.environ, "PYTHONPATH": str(target)},
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    version, package, extension = result.stdout.split()
    assert version == VERSION
    assert Path(package).is_relative_to(target)
    assert Path(extension).is_relative_to(target)
