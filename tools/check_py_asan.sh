#!/usr/bin/env bash
# Runs the Python test suite against an extension built with AddressSanitizer
# and UBSan (CMake option CORVANE_SANITIZE), in the project's .venv without
# installing anything into it: the sanitized module and a staged copy of the
# package (the checkout's sources beside the sanitized corvane_cache._core)
# are found first on PYTHONPATH, ahead of the installed ones. CPython itself
# is not instrumented, so the gcc runtimes are preloaded into the interpreter.
#
# usage: tools/check_py_asan.sh BUILD_DIR PYTHON JOBS WERROR
set -eu -o pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=$(realpath -m "$1")
python=$2
jobs=$3
werror=$4
started=$SECONDS

# The runtimes must be the ones of the compiler that instruments the module.
cxx=g++
asan_rt=$("$cxx" -print-file-name=libasan.so)
ubsan_rt=$("$cxx" -print-file-name=libubsan.so)
for rt in "$asan_rt" "$ubsan_rt"; do
    [ -f "$rt" ] || { echo "check-py-asan: $cxx has no runtime $rt" >&2; exit 1; }
done

# RelWithDebInfo: reports get line numbers, and pybind11 strips only Release.
cmake -S . -B "$build_dir" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVANE_SANITIZE=ON -DCORVANE_TEST_HOOKS=ON -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF \
    -DCORVANE_WERROR="$werror" -DPython_EXECUTABLE="$python" >/dev/null
# Run from make, the build's own make would announce every directory it enters.
env -u MAKELEVEL -u MAKEFLAGS -u MFLAGS cmake --build "$build_dir" -j "$jobs" --target _corvane_cache_impl _core
module=$(ls "$build_dir"/_corvane_cache_impl.cpython-312-*.so)
core=$(ls "$build_dir"/_core.cpython-312-*.so)
echo "check-py-asan: built in $((SECONDS - started)) s: $module $core"

# The modules must carry the instrumentation, or the run below proves nothing.
# (nm's output is read whole: grep -q would stop reading early, and under
# pipefail the broken pipe would fail the test.)
for so in "$module" "$core"; do
    symbols=$(nm -D --undefined-only "$so")
    if ! grep -q '__asan_report_' <<<"$symbols"; then
        echo "check-py-asan: $so is not instrumented by AddressSanitizer" >&2
        exit 1
    fi
    if ! grep -q '__ubsan_handle_' <<<"$symbols"; then
        echo "check-py-asan: $so is not instrumented by UBSan" >&2
        exit 1
    fi
done

# The package as installed, but with the sanitized core: links to the
# checkout's sources, so a test sees the same files.
stage="$build_dir/stage/corvane_cache"
rm -rf "$build_dir/stage"
mkdir -p "$stage"
for f in "$root"/corvane_cache/*.py "$root"/corvane_cache/*.pyi "$root"/corvane_cache/py.typed; do
    ln -s "$f" "$stage/"
done
# Its subpackages (corvane_cache.redis) are pure Python: linked whole.
for d in "$root"/corvane_cache/*/; do
    if [ -f "$d/__init__.py" ]; then ln -s "${d%/}" "$stage/"; fi
done
ln -s "$core" "$stage/"

export LD_PRELOAD="$asan_rt $ubsan_rt"
# CPython "leaks" by design at exit; everything else stops at the first report.
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=0:strict_init_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Python objects from malloc, not from pymalloc's pools, so that ASan also
# sees the extension overrun or reuse one of them.
export PYTHONMALLOC=malloc
export PYTHONPATH="$build_dir:$build_dir/stage"

# The runtime must be live in this interpreter: a double free has to stop it.
if "$python" -c 'import ctypes; libc = ctypes.CDLL(None); p = libc.malloc(16); libc.free(p); libc.free(p)' \
        >/dev/null 2>&1; then
    echo "check-py-asan: a double free went unnoticed; the sanitizer runtime is not active" >&2
    exit 1
fi
# From the build dir: run from the checkout, -c would find its corvane_cache.
loaded=$(cd "$build_dir" && "$python" -c 'import _corvane_cache_impl, corvane_cache._core as c; print(_corvane_cache_impl.__file__, c.__file__)')
case "$loaded" in
    "$module $stage/$(basename "$core")") ;;
    *) echo "check-py-asan: imported $loaded instead of the sanitized build" >&2; exit 1 ;;
esac

# test_packaging builds and installs wheels with `python -m build`, a second
# full compile without the sanitizer whose product it tests: not run here.
echo "check-py-asan: skipping tests/python/test_packaging.py (wheel builds, not the sanitized module)"
log="$build_dir/pytest.log"
tests_started=$SECONDS
status=0
(cd tests/python && "$python" -m pytest -q -p no:cacheprovider --rootdir=../.. -c ../../pyproject.toml \
    -k "not test_packaging") 2>&1 | tee "$log" || status=$?
# A report from a subprocess (mypy, an example run by a test) may reach the log
# without failing the run it came from.
if grep -Eq 'ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer' "$log"; then
    echo "check-py-asan: sanitizer report in $log" >&2
    status=1
fi
echo "check-py-asan: tests took $((SECONDS - tests_started)) s, $((SECONDS - started)) s in all"
exit "$status"
