"""The distributions: an sdist that holds what a build needs and nothing
else, a wheel built from that sdist alone, unpacked in a directory of its own,
with the extension, the package, its py.typed marker and the extension's
stub, all at the version written once in corvane_cache/__init__.py, which
CHANGELOG.md's latest release names too.

One build serves the whole module; it compiles the engine from scratch, about
20 s on two cores, in a temporary directory (the checkout's build/ is not
touched). The wheel per CPython version is tested in test_wheels.py.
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


# What a build needs; the sdist carries these and nothing else.
SDIST_FILES = ("CMakeLists.txt", "pyproject.toml", "README.md", "LICENSE")
SDIST_DIRS = ("src/", "corvane_cache/", "stubs/")


def build(*args, cwd):
    result = subprocess.run(
        [sys.executable, "-m", "build", "--no-isolation", *map(str, args)],
        env={**os.environ, "CMAKE_BUILD_PARALLEL_LEVEL": "2"},
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-4000:]


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist")
    build("--sdist", "--outdir", out, ROOT, cwd=out)
    (sdist,) = out.glob("*.tar.gz")
    # The wheel comes from the unpacked sdist alone, away from the checkout.
    source = tmp_path_factory.mktemp("unpacked")
    with tarfile.open(sdist) as archive:
        archive.extractall(source, filter="data")
    build("--wheel", "--outdir", out, source / f"corvane_cache-{VERSION}", cwd=source)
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


def test_sdist_carries_what_a_build_needs_and_nothing_else(dist):
    sdist, _ = dist
    files = sdist_files(sdist)
    expected = {
        name: data
        for name, data in source_files().items()
        if name in SDIST_FILES or name.startswith(SDIST_DIRS)
    }
    for name in (
        "src/module/python_module.cpp",
        "src/package/mapping_core.cpp",
        "corvane_cache/py.typed",
        "stubs/_corvane_cache_impl-stubs/__init__.pyi",
        "LICENSE",
    ):
        assert name in expected
    assert sorted(expected.keys() - files.keys()) == []
    assert sorted(files.keys() - expected.keys()) == ["PKG-INFO"]
    assert [n for n in expected if files[n] != expected[n]] == []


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


def test_metadata_names_the_licence_authors_and_versions(dist):
    _, wheel = dist
    files = wheel_files(wheel)
    metadata = files[f"corvane_cache-{VERSION}.dist-info/METADATA"].decode()
    assert "\nLicense-Expression: MIT\n" in metadata
    assert files[f"corvane_cache-{VERSION}.dist-info/licenses/LICENSE"] == (ROOT / "LICENSE").read_bytes()
    assert "\nAuthor: Corvane Cache developers\n" in metadata
    for minor in (10, 11, 12, 13):
        assert f"\nClassifier: Programming Language :: Python :: 3.{minor}\n" in metadata


def test_changelog_latest_release_is_the_package_version():
    changelog = (ROOT / "CHANGELOG.md").read_text(encoding="utf-8")
    releases = re.findall(r"^## \[(\d+\.\d+\.\d+)\] - \d{4}-\d{2}-\d{2}$", changelog, re.MULTILINE)
    assert releases, "CHANGELOG.md lists no release"
    assert releases[0] == VERSION
    assert re.search(rf"^\[{re.escape(VERSION)}\]: \S+$", changelog, re.MULTILINE)


def test_no_other_file_repeats_the_version():
    # CHANGELOG.md names its releases; docs/benchmarks.md records the version
    # a benchmark run measured.
    allowed = {"corvane_cache/__init__.py", "CHANGELOG.md", "docs/benchmarks.md"}
    pattern = re.compile(rb"(?<![\d.])" + re.escape(VERSION.encode()) + rb"(?![\d.])")
    repeats = [
        name
        for name, data in source_files().items()
        if name not in allowed and b"\0" not in data and pattern.search(data)
    ]
    assert repeats == []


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
