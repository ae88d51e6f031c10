#!/usr/bin/env bash
# Runs each bridge fuzz target for SECONDS (default 10) on its seed corpus; prints the executions of each run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-10}
out=$("$here/build.sh" "${2:-}")
for target in call_request posted_call channel_value; do
    work=$(mktemp -d)
    cp -r "$here/corpus/$target/." "$work/"
    "$out/$target" -max_total_time="$seconds" -max_len=65536 -print_final_stats=1 "$work" 2>&1 |
        grep -E "stat::number_of_executed_units|ERROR|SUMMARY" | sed "s/^/$target: /"
    rm -rf "$work"
done
