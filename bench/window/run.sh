#!/usr/bin/env bash
# The window against a bare GTK + WebKitGTK program (../shared/bench/webkit-bare), both measured in this run,
# alternately, under one private Xvfb:
#   - cold start, exec -> the page's DOMContentLoaded seen by native code (target: ratio <= 1.05)
#   - peak RSS of the UI process over that start (target: ratio <= 1.05)
#   - sequential awaited "greet" calls per second from the page, against the bare program's fetch transport
#     carrying the call scheme's three request headers and its reply headers (target: ratio >= 0.95), and
#     against its plain fetch (reported beside it); extend-bare.py adds that second transport to the copy here
#   - a channel streaming 10,000 small JSON objects and 100 messages of 1 MiB to the page, against the bare
#     program's awaited fetch of the same bytes, one per message (messages/s and MB/s; target: ratio >= 0.9)
#   - the stripped size of the product's executables: the program (target: under 1,000,000 bytes) and the
#     installation helper quorbel-install beside it in every bundle (target: under 300,000 bytes)
# Env: COLD_RUNS (default 11), CALL_RUNS (default 7), N (calls per run, default 2000), CHANNEL_RUNS (default 3),
#      BUILD (build folder root).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build-window/bench-window}
COLD_RUNS=${COLD_RUNS:-11}
CALL_RUNS=${CALL_RUNS:-7}
CHANNEL_RUNS=${CHANNEL_RUNS:-3}
N=${N:-2000}
mkdir -p "$build"

# The measured build: Release, with the test-build hooks that report DOMContentLoaded and run the call loop.
cmake -S "$root" -B "$build/measured" -DCMAKE_BUILD_TYPE=Release -DQUORBEL_AUTOMATION=ON \
    -DQUORBEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build/measured" -j2 --target quorbel >/dev/null
# The product build, for its sizes: no automation, no hooks.
cmake -S "$root" -B "$build/product" -DCMAKE_BUILD_TYPE=Release -DQUORBEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build/product" -j2 --target quorbel quorbel_install >/dev/null
app=$build/measured/src/quorbel

# The reference program, built from its own folder's sources into ours.
bare_src=$root/../shared/bench/webkit-bare
rm -rf "$build/webkit-bare"
cp -r "$bare_src" "$build/webkit-bare"
chmod -R u+w "$build/webkit-bare"
python3 "$root/bench/window/extend-bare.py" "$build/webkit-bare/webkit-bare.cpp"
"$build/webkit-bare/build.sh" >/dev/null
bare=$build/webkit-bare/webkit-bare

. "$root/bench/display.sh"
start_private_display
trap '[ -z "$xvfb_pid" ] || kill "$xvfb_pid"' EXIT
# The app's web view data lives in the bench folder, not in the developer's own; the warm-up run creates it, as
# an earlier start of the app would have.
export XDG_DATA_HOME=$build/data XDG_CACHE_HOME=$build/cache

results=$build/results.txt
: >"$results"
cold() { # name, command...
    local name=$1
    shift
    sh -c 'BENCH_T0_NS=$(date +%s%N) exec /usr/bin/time -f "TIME maxrss_kb=%M" "$@"' sh "$@" 2>&1 |
        sed -n -e "s/^COLD exec_to_dcl_ms=\([0-9.]*\).*/$name cold_ms \1/p" \
            -e "s/^BENCH cold exec_to_dcl_ms=\([0-9.]*\).*/$name cold_ms \1/p" \
            -e "s/^TIME maxrss_kb=\([0-9]*\).*/$name rss_kb \1/p" >>"$results"
}

echo "cold start: $COLD_RUNS runs each, alternating (one warm-up each first)"
"$bare" --mode=cold >/dev/null
QUORBEL_BENCH=cold "$app" >/dev/null
for _ in $(seq "$COLD_RUNS"); do
    cold bare "$bare" --mode=cold
    QUORBEL_BENCH=cold cold quorbel "$app"
done

echo "round trips: $CALL_RUNS runs of $N sequential awaited calls each, alternating"
for _ in $(seq "$CALL_RUNS"); do
    "$bare" --mode=bench --n="$N" | python3 -c '
import json, sys
text = sys.stdin.read()
report = json.JSONDecoder().raw_decode(text[text.index("REPORT ") + 7:])[0]
print("bare calls_per_s", report["fetchJson"]["callsPerSec"])
print("bare_headers calls_per_s", report["fetchJsonQuorBelHeaders"]["callsPerSec"])' >>"$results"
    QUORBEL_BENCH=calls:$N "$app" | sed -n 's/^BENCH calls .*calls_per_s=\([0-9]*\).*/quorbel calls_per_s \1/p' >>"$results"
done

echo "channels: $CHANNEL_RUNS runs of 10,000 small and 100 x 1 MiB messages each, alternating"
for _ in $(seq "$CHANNEL_RUNS"); do
    BARE_STREAM=1 "$bare" --mode=bench | python3 -c '
import json, sys
text = sys.stdin.read()
report = json.JSONDecoder().raw_decode(text[text.index("REPORT ") + 7:])[0]
print("bare small_per_s", report["streamSmall"]["messagesPerSec"])
print("bare big_per_s", report["streamBig"]["messagesPerSec"])' >>"$results"
    QUORBEL_BENCH=channel:10000:0 "$app" |
        sed -n 's/^BENCH channel .*messages_per_s=\([0-9]*\).*/quorbel small_per_s \1/p' >>"$results"
    QUORBEL_BENCH=channel:100:1048576 "$app" |
        sed -n 's/^BENCH channel .*messages_per_s=\([0-9]*\).*/quorbel big_per_s \1/p' >>"$results"
done

sizes=()
for program in quorbel quorbel-install; do
    strip -o "$build/$program.stripped" "$build/product/src/$program"
    sizes+=("$(stat -c %s "$build/$program.stripped")")
done

python3 - "$results" "${sizes[@]}" <<'PY'
import statistics, sys
values = {}
for line in open(sys.argv[1]):
    who, what, value = line.split()
    values.setdefault((who, what), []).append(float(value))
def median(who, what):
    v = values.get((who, what), [])
    return statistics.median(v) if v else float("nan")
rows = [
    ("cold start exec -> DOMContentLoaded", "cold_ms", "ms", "bare", "<= 1.05"),
    ("peak RSS of the UI process", "rss_kb", "kB", "bare", "<= 1.05"),
    ("sequential awaited calls", "calls_per_s", "calls/s", "bare_headers", ">= 0.95"),
    ("  the same against a plain fetch", "calls_per_s", "calls/s", "bare", "reported"),
]
for title, key, unit, reference, target in rows:
    ours, ref = median("quorbel", key), median(reference, key)
    print(f"{title:38s} quorbel {ours:9.1f} {unit:8s} {reference:12s} {ref:9.1f} {unit:8s} ratio {ours / ref:.3f} (target {target})")
    print(f"{'':38s} runs: quorbel {values.get(('quorbel', key))}")
    print(f"{'':38s}       {reference:12s} {values.get((reference, key))}")
# Bytes per message: the small ones are {"i":K,"msg":"hello world"} for K from 0 to 9,999.
small_bytes = sum(len('{"i":%d,"msg":"hello world"}' % k) for k in range(10000)) / 10000
for title, key, message_bytes in [("channel: 10,000 small messages", "small_per_s", small_bytes),
                                  ("channel: 100 messages of 1 MiB", "big_per_s", 1 << 20)]:
    ours, ref = median("quorbel", key), median("bare", key)
    print(f"{title:38s} quorbel {ours:9.1f} msg/s ({ours * message_bytes / 1e6:7.1f} MB/s) "
          f"bare fetch {ref:9.1f} msg/s ({ref * message_bytes / 1e6:7.1f} MB/s) ratio {ours / ref:.3f} (target >= 0.9)")
    print(f"{'':38s} runs: quorbel {values.get(('quorbel', key))}")
    print(f"{'':38s}       bare    {values.get(('bare', key))}")
for title, size, target in [("stripped program quorbel", int(sys.argv[2]), 1_000_000),
                            ("stripped helper quorbel-install", int(sys.argv[3]), 300_000)]:
    print(f"{title:38s} {size:9,d} bytes (target under {target:,d} bytes)")
PY
