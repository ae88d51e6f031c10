#!/usr/bin/env bash
# Check + download + verify + install of a 64 MiB and a 256 MiB bundle (about 56 and 222 MiB of .tar.gz) over
# loopback HTTPS, against the by-hand pipeline (curl, minisign -V, tar -xzf) measured in the same run by
# ../shared/bench/update-baseline. Targets: ratio to by-hand at most 0.5; peak RSS at most the archive's size
# plus 32 MB.
#   BUILD=build dir (default build/bench)  WORK=fixtures and results (default /tmp/quorbel-update-bench)
#   PORT (default: one free now)  SIZES (default "64 256")  RUNS (default 5)
#   STAGES (default "pipeline"; "transport hash extract pipeline" adds the physical limits)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
baseline=${BASELINE:-$root/../shared/bench/update-baseline}
build=${BUILD:-$root/build/bench}
work=${WORK:-/tmp/quorbel-update-bench}
port=${PORT:-$(python3 "$root/tests/fixtures/free-port.py")}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORBEL_BUILD_BENCH=ON -DQUORBEL_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target update_bench_driver >/dev/null
driver="$build/bench/update/update_bench_driver"

mkdir -p "$work"
results="$work/results-$(date +%Y%m%d-%H%M%S)"
export RESULTS="$results" STAGES="${STAGES:-pipeline}" SIZES="${SIZES:-64 256}" RUNS="${RUNS:-5}"
export APP_CMD="'$driver' --manifest \"\$MANIFEST_URL\" --ca \"\$CA\" --pubkey-b64 \"\$PUBKEY_B64\" --dest \"\$XDIR\""
"$baseline/run-all.sh" "$work" "$port" >"$results.log" 2>&1 || { cat "$results.log"; exit 1; }

echo "update pipeline: check + download + verify + install (median of $RUNS runs, same session as the reference)"
for size in $SIZES; do
    tgz=$(sed -n 's/^TGZ_BYTES=//p' "$work/fx$size/fixtures.env")
    awk -F'\t' -v s="$size" -v tgz="$tgz" '
        $1 == s { median[$3] = $4; rss[$3] = $11 }
        END {
            app = median["app"]; hand = median["by-hand"]
            limit_kb = tgz / 1024 + 32 * 1000
            printf "%4s MiB bundle (%.0f MiB tar.gz): app %.3f s, by-hand %.3f s, ratio %.2f (target <= 0.50)\n",
                   s, tgz / 1048576, app, hand, app / hand
            printf "                 app peak RSS %.1f MiB, archive + 32 MB = %.1f MiB, ratio %.2f (target <= 1.00)\n",
                   rss["app"] / 1024, limit_kb / 1024, rss["app"] / limit_kb
            if (median["limit-sequential"] > 0)
                printf "                 limits: sequential %.3f s (ratio %.2f), overlapped %.3f s (ratio %.2f)\n",
                       median["limit-sequential"], app / median["limit-sequential"],
                       median["limit-overlapped"], app / median["limit-overlapped"]
        }' "$results/results.tsv"
done
echo "all rows: $results/results.tsv"
