#!/usr/bin/env bash
# Runs the Python test suite against an extension built with AddressSanitizer
# and UBSan (CMake option CORVANE_SANITIZE), in the project's .venv without
# installing anything into it: the sanitized module is found first on
# PYTHONPATH, ahead of the installed one, and the package comes from the
# checkout. CPython itself is not instrumented, so the gcc runtimes are
# preloaded into the interpreter.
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
    -DCORVANE_SANITIZE=ON -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF \
    -DCORVANE_WERROR="$werror" -DPython_EXECUTABLE="$python" >/dev/null
# Run from make, the build's own make would announce every directory it enters.
env -u MAKELEVEL -u MAKEFLAGS -u MFLAGS cmake --build "$build_dir" -j "$jobs" --target _corvane_cache_impl
module=$(ls "$build_dir"/_corvane_cache_impl.cpython-312-*.so)
echo "check-py-asan: built in $((SECONDS - started)) s: $module"

# The module must carry the instrumentation, or the run below proves nothing.
if ! nm -D --undefined-only "$module" | grep -q '__asan_report_'; then
    echo "check-py-asan: $module is not instrumented by AddressSanitizer" >&2
    exit 1
fi
if ! nm -D --undefined-only "$module" | grep -q '__ubsan_handle_'; then
    echo "check-py-asan: $module is not instrumented by UBSan" >&2
    exit 1
fi

export LD_PRELOAD="$asan_rt $ubsan_rt"
# CPython "leaks" by design at exit; everything else stops at the first report.
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=0:strict_init_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Python objects from malloc, not from pymalloc's pools, so that ASan also
# sees the extension overrun or reuse one of them.
export PYTHONMALLOC=malloc
export PYTHONPATH="$build_dir:$root"

# The runtime must be live in this interpreter: a double free has to stop it.
if "$python" -c 'import ctypes; libc = ctypes.CDLL(None); p = libc.malloc(16); libc.free(p); libc.free(p)' \
        >/dev/null 2>&1; then
    echo "check-py-asan: a double free went unnoticed; the sanitizer runtime is not active" >&2
    exit 1
fi
loaded=$("$python" -c 'import _corvane_cache_impl, corvane_cache; print(_corvane_cache_impl.__file__, corvane_cache.__file__)')
case "$loaded" in
    "$module $root/corvane_cache/__init__.py") ;;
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
