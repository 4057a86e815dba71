#!/usr/bin/env bash
# Runs each libFuzzer target of a fuzz build for a fixed time, side by side,
# starting from a temporary copy of its committed seed corpus (new corpus
# entries never land in the repository).
#
#   tools/check_fuzz.sh BUILD_DIR SECONDS
#
# Prints each target's run count, speed and time. A crash, leak, timeout or
# failed check fails the run; the reproducing input is kept in
# BUILD_DIR/fuzz-artifacts/ and printed as hex. Reproduce with
# BUILD_DIR/fuzz/TARGET FILE.
set -eu -o pipefail

build_dir=${1:?usage: check_fuzz.sh BUILD_DIR SECONDS}
seconds=${2:?usage: check_fuzz.sh BUILD_DIR SECONDS}
root=$(cd "$(dirname "$0")/.." && pwd)
targets=(controller_fuzz engine_fuzz)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts="$build_dir/fuzz-artifacts"
mkdir -p "$artifacts"

pids=()
for target in "${targets[@]}"; do
    mkdir -p "$work/$target"
    rm -f "$artifacts/$target-"*
    cp "$root/fuzz/corpus/$target/"* "$work/$target/"
    echo "$target: $(ls "$work/$target" | wc -l) seed inputs, ${seconds} s"
    "$build_dir/fuzz/$target" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
        -artifact_prefix="$artifacts/$target-" "$work/$target" >"$work/$target.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    rc=0
    wait "${pids[$i]}" || rc=$?
    echo "--- $target (exit $rc)"
    grep -E '^Done [0-9]+ runs in|^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' \
        "$work/$target.log" || true
    grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$work/$target.log" | sed 's/^/    /' || true
    if [ "$rc" -ne 0 ]; then
        failed=1
        echo "--- $target: last 80 lines of its log"
        tail -n 80 "$work/$target.log"
        for crash in "$artifacts/$target-"*; do
            [ -e "$crash" ] || continue
            echo "--- input $crash"
            od -A d -t x1 "$crash" | head -n 64
        done
    fi
done
exit "$failed"
