#!/usr/bin/env bash
# Runs every C++ test binary of a build under valgrind memcheck; fails on any
# memory error or definite leak.
#
#   tools/check_valgrind.sh BUILD_DIR [JOBS]
#
# Death tests are left out: each forks a child that aborts on purpose, which
# memcheck would report as leaks of a process that never exits normally. The
# sanitizer run (make check-cpp-asan) covers them. Prints each binary's test
# summary and valgrind's ERROR SUMMARY and LEAK SUMMARY lines; a failing
# binary's whole valgrind log follows.
set -eu -o pipefail

build_dir=${1:?usage: check_valgrind.sh BUILD_DIR [JOBS]}
jobs=${2:-2}
# allocation_failure_test is left out too: it reruns a long script once per
# allocation it sweeps (about half a minute natively), far too long under
# memcheck; the sanitizer run covers it.
mapfile -t binaries < <(find "$build_dir/tests/cpp" -maxdepth 1 -type f -executable -name '*_test' \
                         ! -name allocation_failure_test -printf '%f\n' | sort)
[ ${#binaries[@]} -gt 0 ] || { echo "error: no test binaries in $build_dir/tests/cpp" >&2; exit 1; }
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

run_one() {
    local name=$1 build_dir=$2 logs=$3
    local rc=0
    valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
        --errors-for-leak-kinds=definite --show-leak-kinds=definite,possible \
        --num-callers=30 --log-file="$logs/$name.valgrind" \
        "$build_dir/tests/cpp/$name" --gtest_filter='-*Death*' --gtest_brief=1 \
        >"$logs/$name.out" 2>&1 || rc=$?
    echo "$rc" >"$logs/$name.rc"
}
export -f run_one

start=$SECONDS
printf '%s\n' "${binaries[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$build_dir" "$logs"

failed=0
for name in "${binaries[@]}"; do
    rc=$(cat "$logs/$name.rc")
    echo "--- $name (exit $rc)"
    grep -E '^\[  (PASSED|FAILED)  \]' "$logs/$name.out" || true
    # No LEAK SUMMARY when nothing was left allocated: valgrind says so instead.
    grep -E 'ERROR SUMMARY|LEAK SUMMARY|definitely lost|indirectly lost|possibly lost|still reachable|All heap blocks were freed' \
        "$logs/$name.valgrind" | sed 's/^==[0-9]*== */    /'
    if [ "$rc" -ne 0 ]; then
        failed=1
        echo "--- $name: test output"
        cat "$logs/$name.out"
        echo "--- $name: valgrind log"
        cat "$logs/$name.valgrind"
    fi
done
echo "valgrind: ${#binaries[@]} binaries in $((SECONDS - start)) s"
exit "$failed"
