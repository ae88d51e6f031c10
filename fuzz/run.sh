#!/usr/bin/env bash
# fuzz/run.sh SECONDS [TARGET...]
#   Builds the libFuzzer targets with clang in build/fuzz (QUORBEL_FUZZ_BUILD overrides) and runs each for SECONDS,
#   seeded from fuzz/corpus/<target>/; new inputs collect in build/fuzz/corpus/<target>/, crashes in
#   build/fuzz/crashes/<target>/. FUZZ_RUNS=N runs N inputs per target instead of a time limit, FUZZ_JOBS=N runs
#   the targets N at a time. Prints the executions of each target and fails if any crashed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:?usage: fuzz/run.sh SECONDS [TARGET...]}
shift
build=${QUORBEL_FUZZ_BUILD:-$root/build/fuzz}

# A folder already configured for fuzzing (the test command's checked build) keeps its options.
if ! grep -qs '^QUORBEL_FUZZ:BOOL=ON$' "$build/CMakeCache.txt"; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ -DQUORBEL_FUZZ=ON -DQUORBEL_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target fuzz_targets >/dev/null
targets=("$@")
((${#targets[@]})) || mapfile -t targets < <(grep . "$build/targets.txt")

run_target() {
    local target=$1
    local corpus=$build/corpus/$target crashes=$build/crashes/$target log=$build/$target.log
    mkdir -p "$corpus" "$crashes"
    local limit=(-max_total_time="$seconds")
    [ -n "${FUZZ_RUNS:-}" ] && limit=(-runs="$FUZZ_RUNS")
    local seeds=()
    [ -d "$root/fuzz/corpus/$target" ] && seeds=("$root/fuzz/corpus/$target")
    local status=0
    "$build/$target" "${limit[@]}" -max_len=65536 -timeout=30 -rss_limit_mb=2560 -print_final_stats=1 \
        -artifact_prefix="$crashes/" "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    local found
    found=$(find "$crashes" -type f | wc -l)
    echo "$target: ${runs:-0} executions, $found crash files, status $status (log: $log)"
    return $((status != 0 || found != 0))
}

failed=0
jobs=${FUZZ_JOBS:-1}
running=0
for target in "${targets[@]}"; do
    if ((jobs > 1)); then
        run_target "$target" &
        running=$((running + 1))
        if ((running >= jobs)); then
            wait -n || failed=1
            running=$((running - 1))
        fi
    else
        run_target "$target" || failed=1
    fi
done
while ((running > 0)); do
    wait -n || failed=1
    running=$((running - 1))
done
exit $failed
