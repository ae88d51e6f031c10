#!/usr/bin/env bash
# Native cost of one bridge call. Target: under 10 µs each, so that the native side stays under 2 % of the web
# view's round trip; the reference is that round trip, measured by the bare WebKitGTK program in this same run
# when a display (or Xvfb) is at hand.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build/bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORBEL_BUILD_BENCH=ON -DQUORBEL_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j2 --target bridge_bench >/dev/null
"$build/bench/bridge/bridge_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=json >"$build/bridge_bench.json"
# The reference: one awaited fetch round trip through a bare WebKitGTK web view, in this run.
reference_us=""
bare=$root/../shared/bench/webkit-bare
if [ -x "$bare/run.sh" ] && [ "${SKIP_REFERENCE:-0}" != 1 ]; then
    reference_us=$(N=${N:-1000} RUNS=1 "$bare/run.sh" bench 2>/dev/null | sed -n 's/^fetchJson.*(~\([0-9]*\) us\/call).*/\1/p' | head -1)
fi
python3 - "$build/bridge_bench.json" "${reference_us:-}" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
ref = float(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] else None
print("web view fetch round trip (reference):", f"{ref:.0f} us" if ref else "not measured (no reference run)")
for r in runs:
    if r.get("aggregate_name") != "median":
        continue
    us = r["real_time"] / 1000 if r["time_unit"] == "ns" else r["real_time"]
    share = f"; ratio to the round trip {us/ref:.4f} ({us/ref*100:.2f} %)" if ref else ""
    print(f"{r['run_name']:34s} {us:8.3f} us per call (target 10 us){share}")
PY
