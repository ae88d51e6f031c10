#!/usr/bin/env bash
# Check + download + verify + install of a 64 MiB and a 256 MiB bundle (about 56 and 222 MiB of .tar.gz) over
# loopback HTTPS, against the by-hand pipeline (curl, minisign -V, tar -xzf) measured in the same run by
# ../shared/bench/update-baseline. Targets: ratio to by-hand at most 0.5; peak RSS at most the archive's size
# plus 32 MB. Then the same update as the real window makes it (the page's calls through the bridge, every event
# delivered to the page, the progress window shown), against the driver in the same loop (target: at most 1.1).
# And the update by delta: two builds of the program (0.1.10 and 0.2.0) with the bundle's assets, 1 % of whose
# bytes change, released by tools/release with --delta-from; the delta's size against the full archive (target at
# 64 MiB: at most 3 %) and the whole update (check to swap) by delta against by the full archive, alternating in
# the same run, on loopback and on a link that the server holds to 50 Mbit/s (targets: at most 1.0, never
# slower even where bytes cost nothing, and 0.1).
#   BUILD=build dir (default build/bench)  WORK=fixtures and results (default /tmp/quorbel-update-bench)
#   PORT (default: one free now)  SIZES (default "64 256")  RUNS (default 5)
#   STAGES (default "pipeline"; "transport hash extract pipeline" adds the physical limits)
#   PIPELINE_RUNS, DELTA_RUNS, WINDOW_RUNS (default RUNS; 0 leaves that case out)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
baseline=${BASELINE:-$root/../shared/bench/update-baseline}
build=${BUILD:-$root/build/bench}
work=${WORK:-/tmp/quorbel-update-bench}
port=${PORT:-$(python3 "$root/tests/fixtures/free-port.py")}
mkdir -p "$work"

# The delta case's two releases are the program linked twice from the same objects, as 0.1.10 and as 0.2.0, both
# trusting a key of the benchmark's own.
delta_key="$work/delta-key"
if [ ! -f "$delta_key/minisign.key" ]; then
    mkdir -p "$delta_key"
    minisign -G -W -p "$delta_key/minisign.pub" -s "$delta_key/minisign.key" </dev/null >/dev/null
fi
for version in 0.1.10 0.2.0; do
    python3 - "$root/config/quorbel.json" "$delta_key/minisign.pub" "$version" >"$work/delta-config.new" <<'PY'
import base64, json, sys
config = json.load(open(sys.argv[1]))
config["appVersion"] = sys.argv[3]
config["plugins"]["updater"]["pubkey"] = base64.b64encode(open(sys.argv[2], "rb").read()).decode()
# The driver's direct check has no core to verify the manifest's own signature with; the archive's and the
# delta's signatures are verified as always.
config["plugins"]["updater"]["manifestSignature"] = "off"
print(json.dumps(config, indent=2))
PY
    # Rewritten only when it changes, so that a second run links nothing again.
    cmp -s "$work/delta-config.new" "$work/delta-config-$version.json" ||
        mv "$work/delta-config.new" "$work/delta-config-$version.json"
done
rm -f "$work/delta-config.new"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORBEL_BUILD_BENCH=ON -DQUORBEL_BUILD_TESTS=ON \
    -DQUORBEL_CONFIG="$work/delta-config-0.1.10.json" -DQUORBEL_NEXT_CONFIG="$work/delta-config-0.2.0.json" >/dev/null
cmake --build "$build" -j"$(nproc)" --target update_bench_driver quorbel quorbel_next >/dev/null
driver="$build/bench/update/update_bench_driver"

results="$work/results-$(date +%Y%m%d-%H%M%S)"
export RESULTS="$results" STAGES="${STAGES:-pipeline}" SIZES="${SIZES:-64 256}" RUNS="${RUNS:-5}"
# The download goes to a part file in a cache folder, as the program's does (an installed update removes it).
mkdir -p "$work/cache"
export APP_CMD="'$driver' --manifest \"\$MANIFEST_URL\" --ca \"\$CA\" --pubkey-b64 \"\$PUBKEY_B64\" --dest \"\$XDIR\" --cache '$work/cache'"
pipeline_runs=${PIPELINE_RUNS:-$RUNS}
if ((pipeline_runs > 0)); then
    RUNS=$pipeline_runs "$baseline/run-all.sh" "$work" "$port" >"$results.log" 2>&1 || { cat "$results.log"; exit 1; }

    echo "update pipeline: check + download + verify + install (median of $pipeline_runs runs, same session as the reference)"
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
fi

delta_runs=${DELTA_RUNS:-$RUNS}
if ((delta_runs > 0)); then
    server=""
    trap '[ -z "$server" ] || "$baseline/stop.sh" "$server" >/dev/null' EXIT
    # 50 Mbit/s in nginx's units (k = 1024 bytes a second).
    slow_rate=$((50000000 / 8 / 1024))k
    # rate name, then "swap:end" seconds of each update by delta, then those by the full archive.
    summarise() {
        python3 - "$@" <<'PY'
import statistics, sys
name, delta, full = sys.argv[1], sys.argv[2].split(), sys.argv[3].split()
target = 0.10 if name != "loopback" else 1.00
for index, what in ((0, "check to swap"), (1, "check to the old bundle's removal")):
    by_delta = [float(run.split(":")[index]) for run in delta]
    by_full = [float(run.split(":")[index]) for run in full]
    d, f = statistics.median(by_delta), statistics.median(by_full)
    aim = f" (target <= {target:.2f})" if index == 0 else ""
    print(f"{name + ':' if index == 0 else '':>10s} {what}: by delta {d:.3f} s, by full archive {f:.3f} s, ratio "
          f"{d / f:.2f}{aim}; runs: delta {by_delta}, full {by_full}")
PY
    }
    echo "update by delta: 0.1.10 to 0.2.0, two builds of the program and the assets of the benchmark's bundle with 1 %"
    echo "of their bytes changed; by delta against by the full archive, alternating ($delta_runs runs each, median)"
    for size in $SIZES; do
        fixtures="$work/fx$size"
        [ -f "$fixtures/fixtures.env" ] || "$baseline/make-fixtures.sh" "$fixtures" "$size" "$port" >/dev/null
        releases="$fixtures/delta" # served by the fixtures' server under /delta/
        rm -rf "$releases"
        mkdir -p "$releases"
        # The assets: the fixture bundle's files; 0.2.0's with 1 % of their bytes rewritten, half in runs across
        # the largest file and half as whole small files.
        python3 - "$fixtures/tree/QuorBel.app/Contents" "$releases/assets-0.1.10/assets" \
            "$releases/assets-0.2.0/assets" >"$releases/assets.log" <<'PY'
import os, random, shutil, sys
source, old, new = sys.argv[1:]
shutil.copytree(source, old, symlinks=True)
shutil.copytree(source, new, symlinks=True)
files = []
for folder, _, names in os.walk(new):
    for name in names:
        path = os.path.join(folder, name)
        if not os.path.islink(path):
            files.append((os.path.getsize(path), path))
files.sort()
total = sum(size for size, _ in files)
budget = total // 100
chance = random.Random(20260101)
largest_size, largest = files.pop()
runs, run_bytes = 8, budget // 2 // 8
with open(largest, "r+b") as f:
    for i in range(runs):
        f.seek(largest_size * (2 * i + 1) // (2 * runs) - run_bytes // 2)
        f.write(chance.randbytes(run_bytes))
changed, rewritten = runs * run_bytes, 0
chance.shuffle(files)
for size, path in files:
    if changed >= budget:
        break
    with open(path, "r+b") as f:
        f.write(chance.randbytes(size))
    changed += size
    rewritten += 1
print(f"assets: {total} bytes in {len(files) + 1} files, {changed} bytes changed ({100 * changed / total:.2f} %): "
      f"{runs} runs in {os.path.relpath(largest, new)}, {rewritten} small files rewritten")
PY
        for version in 0.1.10 0.2.0; do
            program="$build/src/quorbel"
            extra=()
            if [ "$version" = 0.2.0 ]; then
                program="$build/src/next/quorbel"
                extra=(--delta-from "$releases/0.1.10")
            fi
            SOURCE_DATE_EPOCH=1767225600 "$root/tools/release" --version "$version" --binary "$program" \
                --secret-key "$delta_key/minisign.key" --base-url "https://127.0.0.1:$port/delta/$version/" \
                --out "$releases/$version" --include "$releases/assets-$version/assets" "${extra[@]}" \
                >"$releases/release-$version.log"
        done
        # The same release without its delta: what a copy takes when the manifest has none for it.
        python3 - "$releases/0.2.0/latest.json" >"$releases/0.2.0/latest-full.json" <<'PY'
import json, sys
manifest = json.load(open(sys.argv[1]))
for entry in manifest["platforms"].values():
    entry.pop("deltas", None)
print(json.dumps(manifest, indent=2))
PY
        archive=$(ls "$releases/0.2.0/"*.tar.gz)
        delta=$(ls "$releases/0.2.0/"*.delta)
        archive_bytes=$(stat -c %s "$archive")
        delta_bytes=$(stat -c %s "$delta")
        mkdir -p "$releases/new" && tar -xzf "$archive" -C "$releases/new"

        rates=("loopback=" "50 Mbit/s=$slow_rate")
        lines=()
        for rate in "${rates[@]}"; do
            RATE=${rate#*=} "$baseline/serve.sh" "$fixtures" "$port" >/dev/null
            server=$fixtures
            by_delta=() by_full=()
            for run in $(seq "$delta_runs"); do
                for how in delta full; do
                    manifest=latest.json expect=$delta_bytes
                    [ "$how" = delta ] || manifest=latest-full.json expect=$archive_bytes
                    dest="$work/delta-dest"
                    rm -rf "$dest" && mkdir -p "$dest"
                    tar -xzf "$releases/0.1.10/"*.tar.gz -C "$dest"
                    # On the disk before the clock starts: the update's flush must not write this too.
                    sync -f "$dest"
                    # Through the updater's functions, which time the check's start to the swap and to the end
                    # (the old bundle removed), and fail rather than fall back from a delta to the archive.
                    "$driver" --manifest "https://127.0.0.1:$port/delta/0.2.0/$manifest" --ca "$fixtures/tls/ca.crt" \
                        --pubkey-b64 "$(base64 -w0 "$delta_key/minisign.pub")" --dest "$dest" --bundle QuorBel \
                        --installed yes --program quorbel --running-version 0.1.10 --expect-bytes "$expect" \
                        --direct yes --cache "$work/cache" >/dev/null 2>"$work/delta-driver.log" || { cat "$work/delta-driver.log"; exit 1; }
                    times=$(sed -n "s/^$how swap \([0-9.]*\) end \([0-9.]*\)$/\1:\2/p" "$work/delta-driver.log")
                    [ -n "$times" ] || { echo "no times from the update by $how:"; cat "$work/delta-driver.log"; exit 1; }
                    if [ "$how" = delta ]; then by_delta+=("$times"); else by_full+=("$times"); fi
                    # The first update of each kind: what it installed is 0.2.0's bundle, byte for byte.
                    if ((run == 1)) && [ "$rate" = "${rates[0]}" ]; then
                        diff -r --no-dereference "$releases/new/QuorBel" "$dest/QuorBel" >/dev/null ||
                            { echo "the update by $how did not install 0.2.0's bundle"; exit 1; }
                        [ "$(cd "$releases/new/QuorBel" && find . -printf '%p %m\n' | sort)" = \
                            "$(cd "$dest/QuorBel" && find . -printf '%p %m\n' | sort)" ] ||
                            { echo "the update by $how installed other modes than 0.2.0's"; exit 1; }
                    fi
                done
            done
            "$baseline/stop.sh" "$fixtures" >/dev/null
            server=""
            lines+=("$(summarise "${rate%%=*}" "${by_delta[*]}" "${by_full[*]}")")
        done
        awk -v s="$size" -v d="$delta_bytes" -v a="$archive_bytes" 'BEGIN {
            printf "%4s MiB bundle: delta %d bytes = %.2f %% of the full archive (%d bytes, %.1f MiB) (target <= 3 %%)\n",
                   s, d, 100 * d / a, a, a / 1048576 }'
        printf '%s\n' "${lines[@]}" | sed 's/^/                /'
        sed 's/^/                 /' "$releases/assets.log"
    done
    trap - EXIT
fi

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
            --pubkey-b64 "$(cat "$fixtures/pubkey.b64")" --dest "$work/driver-dest" --cache "$work/cache" >/dev/null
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
