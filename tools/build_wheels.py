"""Builds the sdist, then from it a manylinux wheel per CPython version.

Each version's wheel is built by `python -m build` in a venv of that
interpreter (isolated build, as pip does it), from the sdist unpacked alone in
the work directory, and then retagged by `auditwheel repair`. A version that
cannot be found or built is reported with its log and makes the exit status
non-zero; the other versions are built all the same. `--summary` writes what
happened per version as JSON (the wheel tests read it).

    python tools/build_wheels.py --out dist --work build/wheels --python 3.12
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
VERSIONS = ("3.10", "3.11", "3.12", "3.13")


def find_python(version: str) -> str | None:
    """An interpreter of exactly this minor version: $PYTHON3xx, pyenv's, or PATH's."""
    candidates = [os.environ.get("PYTHON" + version.replace(".", ""), "")]
    roots = [os.environ.get("PYENV_ROOT", ""), str(Path.home() / ".pyenv"), "/root/.pyenv"]
    for root in filter(None, roots):
        candidates += sorted(glob.glob(f"{root}/versions/{version}.*/bin/python{version}"), reverse=True)
    candidates.append(shutil.which(f"python{version}") or "")
    for path in filter(None, candidates):
        probe = subprocess.run(
            [path, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
            capture_output=True,
            text=True,
            check=False,
        )
        if probe.returncode == 0 and probe.stdout.strip() == version:
            return path
    return None


class StepFailed(Exception):
    pass


def run(command: list[str], log: Path, **kwargs: object) -> None:
    """Runs a step, appending its output to the log; StepFailed if it fails."""
    with log.open("a", encoding="utf-8") as out:
        out.write(f"$ {' '.join(map(str, command))}\n")
        out.flush()
        status = subprocess.run(
            command, stdout=out, stderr=subprocess.STDOUT, check=False, **kwargs
        ).returncode  # type: ignore[call-overload]
    if status != 0:
        step = " ".join([Path(command[0]).name, *command[1:3]])
        raise StepFailed(f"'{step} ...' exited with status {status}")


def build_sdist(work: Path, out: Path) -> Path:
    for old in out.glob("corvane_cache-*.tar.gz"):
        old.unlink()
    run([sys.executable, "-m", "build", "--sdist", "--outdir", str(out), str(ROOT)], work / "sdist.log")
    (sdist,) = out.glob("corvane_cache-*.tar.gz")
    return sdist


def unpack(sdist: Path, work: Path) -> Path:
    target = work / "source"
    shutil.rmtree(target, ignore_errors=True)
    target.mkdir()
    with tarfile.open(sdist) as archive:
        archive.extractall(target, filter="data")
    (source,) = target.iterdir()
    return source


def build_wheel(version: str, source: Path, work: Path, out: Path, log: Path) -> Path:
    python = find_python(version)
    if python is None:
        variable = "PYTHON" + version.replace(".", "")
        raise LookupError(f"no CPython {version} found (pyenv versions, PATH, or {variable})")
    venv = work / f"venv-{version}"
    if not (venv / "bin" / "python").exists():
        run([python, "-m", "venv", str(venv)], log)
        run(
            [
                str(venv / "bin" / "python"),
                "-m",
                "pip",
                "install",
                "-q",
                "--disable-pip-version-check",
                "build>=1.0",
            ],
            log,
        )
    raw = work / f"raw-{version}"
    shutil.rmtree(raw, ignore_errors=True)
    # The CMake tree is kept per version, outside the unpacked sdist, so that a
    # rebuild is incremental.
    run(
        [
            str(venv / "bin" / "python"),
            "-m",
            "build",
            "--wheel",
            "--outdir",
            str(raw),
            f"--config-setting=build-dir={work / f'cmake-{version}'}",
            str(source),
        ],
        log,
        env={**os.environ, "CMAKE_BUILD_PARALLEL_LEVEL": os.environ.get("JOBS", "2")},
    )
    (wheel,) = raw.glob("*.whl")
    tag = "cp" + version.replace(".", "")
    for old in out.glob(f"corvane_cache-*-{tag}-{tag}-*.whl"):
        old.unlink()
    # auditwheel finds patchelf on PATH, beside this interpreter in .venv.
    bindir = str(Path(sys.executable).parent)
    run(
        [sys.executable, "-m", "auditwheel", "repair", "--wheel-dir", str(out), str(wheel)],
        log,
        env={**os.environ, "PATH": bindir + os.pathsep + os.environ.get("PATH", "")},
    )
    (repaired,) = out.glob(f"corvane_cache-*-{tag}-{tag}-*manylinux*.whl")
    return repaired


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, required=True, help="where the sdist and the wheels go")
    parser.add_argument("--work", type=Path, required=True, help="venvs, CMake trees and logs")
    parser.add_argument("--python", action="append", choices=VERSIONS, help="a version (default: all)")
    parser.add_argument("--summary", type=Path, help="write the outcome per version as JSON")
    args = parser.parse_args()
    out, work = args.out.resolve(), args.work.resolve()
    out.mkdir(parents=True, exist_ok=True)
    work.mkdir(parents=True, exist_ok=True)

    summary: dict[str, object] = {}
    try:
        sdist = build_sdist(work, out)
    except StepFailed:
        print(f"sdist: FAILED, see {work / 'sdist.log'}", file=sys.stderr)
        return 1
    summary["sdist"] = str(sdist)
    print(f"sdist: {sdist}")
    source = unpack(sdist, work)
    wheels: dict[str, dict[str, str]] = {}
    for version in args.python or VERSIONS:
        log = work / f"build-{version}.log"
        log.unlink(missing_ok=True)
        try:
            wheel = build_wheel(version, source, work, out, log)
        except (LookupError, StepFailed, ValueError) as error:
            # ValueError: a step made no wheel, or more than one.
            wheels[version] = {"error": str(error) or type(error).__name__, "log": str(log)}
            print(f"{version}: FAILED ({error}), see {log}", file=sys.stderr)
        else:
            wheels[version] = {"wheel": str(wheel), "log": str(log)}
            print(f"{version}: {wheel}")
    summary["wheels"] = wheels
    if args.summary:
        args.summary.write_text(json.dumps(summary, indent=2), encoding="utf-8")
    return 1 if any("error" in result for result in wheels.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
