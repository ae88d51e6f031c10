#!/usr/bin/env bash
# Check + download + verify + install of a 64 MiB and a 256 MiB bundle (about 56 and 222 MiB of .tar.gz) over
# loopback HTTPS, against the by-hand pipeline (curl, minisign -V, tar -xzf) measured in the same run by
# ../shared/bench/update-baseline. Targets: ratio to by-hand at most 0.5; peak RSS at most the archive's size
# plus 32 MB. Then the same update as the real window makes it (the page's calls through the bridge, every event
# delivered to the page, the progress window shown), against the driver in the same loop (target: at most 1.1).
#   BUILD=build dir (default build/bench)  WORK=fixtures and results (default /tmp/quorbel-update-bench)
#   PORT (default: one free now)  SIZES (default "64 256")  RUNS (default 5)
#   STAGES (default "pipeline"; "transport hash extract pipeline" adds the physical limits)
#   WINDOW_RUNS (default RUNS; 0 leaves the window out)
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

window_runs=${WINDOW_RUNS:-$RUNS}
((window_runs > 0)) || exit 0
# The window build trusts the fixtures' CA and knows their key and manifest: both come in through files whose
# paths are compiled in and whose contents change with the size.
window_build="$build-window"
window_config="$work/window-config.json"
window_ca="$work/window-ca.pem"
configure_window() { # fixture folder
    python3 - "$root/config/quorbel.json" "$1/pubkey.b64" "https://127.0.0.1:$port/latest.json" >"$window_config" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
config["plugins"]["updater"]["endpoints"] = [sys.argv[3]]
config["plugins"]["updater"]["pubkey"] = open(sys.argv[2]).read().strip()
print(json.dumps(config, indent=2))
PY
    cp "$1/tls/ca.crt" "$window_ca"
}
configure_window "$work/fx${SIZES%% *}"
cmake -S "$root" -B "$window_build" -DCMAKE_BUILD_TYPE=Release -DQUORBEL_AUTOMATION=ON -DQUORBEL_BUILD_TESTS=OFF \
    -DQUORBEL_CONFIG="$window_config" -DQUORBEL_TEST_CA="$window_ca" >/dev/null
. "$root/bench/display.sh"
start_private_display
server=""
trap '[ -z "$xvfb_pid" ] || kill "$xvfb_pid"; [ -z "$server" ] || "$baseline/stop.sh" "$server" >/dev/null' EXIT
export XDG_DATA_HOME="$work/window-data" XDG_CACHE_HOME="$work/window-cache"

# An installed bundle of the Contents/MacOS layout in $1, holding the program $2.
install_bundle() {
    rm -rf "$1"
    mkdir -p "$1/QuorBel.app/Contents/MacOS"
    cp "$2" "$1/QuorBel.app/Contents/MacOS/quorbel"
    printf '<?xml version="1.0"?><plist version="1.0"><dict><key>CFBundleIdentifier</key><string>%s</string></dict></plist>' \
        "$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["identifier"])' "$window_config")" \
        >"$1/QuorBel.app/Contents/Info.plist"
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

echo "the update in the real window against the driver, $window_runs runs each, alternating"
for size in $SIZES; do
    fixtures="$work/fx$size"
    configure_window "$fixtures"
    cmake --build "$window_build" -j"$(nproc)" --target quorbel >/dev/null
    "$baseline/serve.sh" "$fixtures" "$port" >/dev/null
    server=$fixtures
    window_ms=() driver_ms=() events=""
    for _ in $(seq "$window_runs"); do
        install_bundle "$work/window-dest" "$window_build/src/quorbel"
        line=$(QUORBEL_BENCH=update "$work/window-dest/QuorBel.app/Contents/MacOS/quorbel" 2>/dev/null |
            sed -n 's/^BENCH update //p')
        [[ $line == ms=* ]] || { echo "window run failed: ${line:-no report}"; exit 1; }
        [ -e "$work/window-dest/QuorBel.app/Contents/Frameworks" ] || { echo "window run installed nothing"; exit 1; }
        window_ms+=("$(sed 's/^ms=\([0-9.]*\).*/\1/' <<<"$line")")
        events=$(sed -n 's/.*events=\([0-9]*\).*/\1/p' <<<"$line")
        echo "    window: $line"

        rm -rf "$work/driver-dest" && mkdir -p "$work/driver-dest"
        start=$(now_ms)
        "$driver" --manifest "https://127.0.0.1:$port/latest.json" --ca "$fixtures/tls/ca.crt" \
            --pubkey-b64 "$(cat "$fixtures/pubkey.b64")" --dest "$work/driver-dest" >/dev/null
        driver_ms+=("$(($(now_ms) - start))")
    done
    "$baseline/stop.sh" "$fixtures" >/dev/null
    server=""
    python3 - "$size" "$events" "${window_ms[*]}" "${driver_ms[*]}" <<'PY'
import statistics, sys
size, events = sys.argv[1], sys.argv[2]
window = [float(v) for v in sys.argv[3].split()]
driver = [float(v) for v in sys.argv[4].split()]
w, d = statistics.median(window), statistics.median(driver)
print(f"{size:>4s} MiB bundle in the window: {w / 1000:.3f} s ({events} events to the page), driver {d / 1000:.3f} s, "
      f"ratio {w / d:.2f} (target <= 1.10)")
print(f"                 runs: window {window}, driver {driver}")
PY
done
