#!/usr/bin/env bash
# The window against a bare GTK + WebKitGTK program (../shared/bench/webkit-bare), both measured in this run,
# alternately, under one private Xvfb:
#   - cold start, exec -> the page's DOMContentLoaded seen by native code (target: ratio <= 1.05), and where the
#     start's time goes: exec -> each phase (configuration and context, the toolkit, the services, the web
#     context and view, the page served, DOMContentLoaded, the page's first call, the start's update check begun
#     and answered), for both programs where they have it. The start's check asks a private nginx on loopback
#     over HTTPS, which answers with a manifest of an older release (no update: no question opens)
#   - memory over that start, with its update check answered: the sum of the PSS of our processes (the UI
#     process and any helper of ours, not WebKit's web and network processes; target: ratio <= 1.05), and,
#     reported, the UI process's peak RSS without and with the check and the PSS of the whole process tree
#   - sequential awaited "greet" calls per second from the page, against the bare program's fetch transport
#     carrying the call scheme's three request headers and its reply headers (target: ratio >= 0.95), and
#     against its plain fetch (reported beside it); extend-bare.py adds that second transport to the copy here
#   - a channel streaming 10,000 small JSON objects and 100 messages of 1 MiB to the page, against the bare
#     program's awaited fetch of the same bytes, one per message (messages/s and MB/s; target: ratio >= 0.9)
#   - the stripped size of the product's executables: the program (target: under 1,000,000 bytes) and the
#     installation helper quorbel-install beside it in every bundle (target: under 300,000 bytes)
# Env: COLD_RUNS (default 11), CALL_RUNS (default 11), N (calls per run, default 2000), CHANNEL_RUNS (default 3),
#      ROUNDS (the whole measurement this many times, default 1; the budget is checked with 3), BUILD (build
#      folder root), ONLY=memory (the cold starts for their memory figures alone: no round trips, no channels,
#      no sizes, and no time printed, so that it may run on a loaded machine, where PSS holds and times do not),
#      APP (another build of the program to measure in place of this one's, e.g. a profiling variant), APP_ENV
#      (assignments "NAME=VALUE ..." in the program's environment alone, not the bare program's),
#      APP_B (a second build of the program, started beside this one's in each cold run of the same rounds, the
#      two taking turns at going first, with its ratio to this one: an A/B of two trees whose difference is smaller than the spread between runs),
#      PRIVATE_LIBS=1 (both programs' cold starts load their libraries, libcurl's and Mesa's renderer's too,
#      from copies in the build folder: no other program on the machine maps those files, so none lowers their
#      PSS by sharing pages, as the bench's own nginx does libcrypto's and other programs of WebKit do WebKit's
#      and LLVM's; what they open by path, such as GIO's modules, stays the system's).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build-window/bench-window}
COLD_RUNS=${COLD_RUNS:-11}
ONLY=${ONLY:-}
case "$ONLY" in "" | memory) ;; *) echo "run.sh: ONLY is empty or memory, not $ONLY" >&2; exit 2 ;; esac
ROUNDS=${ROUNDS:-1}
CALL_RUNS=${CALL_RUNS:-11}
CHANNEL_RUNS=${CHANNEL_RUNS:-3}
N=${N:-2000}
mkdir -p "$build"

# The start's check asks this run's server: a test CA, its certificate and a configuration that points the
# updater at it, made once (the port is compiled in; keeping them keeps the build).
fixtures=$build/fixtures
if [ ! -f "$fixtures/config.json" ]; then
    "$root/tests/fixtures/make-test-fixtures.sh" "$fixtures" >/dev/null
fi
port=$(python3 -c 'import json, sys, urllib.parse
print(urllib.parse.urlsplit(json.load(open(sys.argv[1]))["plugins"]["updater"]["endpoints"][0]).port)' \
    "$fixtures/config.json")

# The measured build: Release, with the test-build hooks that report DOMContentLoaded and run the call loop.
cmake -S "$root" -B "$build/measured" -DCMAKE_BUILD_TYPE=Release -DQUORBEL_AUTOMATION=ON \
    -DQUORBEL_BUILD_TESTS=OFF -DQUORBEL_CONFIG="$fixtures/config.json" -DQUORBEL_TEST_CA="$fixtures/tls/ca.crt" \
    >/dev/null
cmake --build "$build/measured" -j"${JOBS:-$(nproc)}" --target quorbel >/dev/null
# The product build, for its sizes: no automation, no hooks.
if [ -z "$ONLY" ]; then
    cmake -S "$root" -B "$build/product" -DCMAKE_BUILD_TYPE=Release -DQUORBEL_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build/product" -j"${JOBS:-$(nproc)}" --target quorbel quorbel_install >/dev/null
fi
app=${APP:-$build/measured/src/quorbel}
read -r -a app_env <<<"${APP_ENV:-}"
app_b=${APP_B:-}
private=()
libs=$build/private-libs
# copy_libs FILE...: the libraries that the files need, as the loader finds them, into $libs (once).
copy_libs() {
    ldd "$@" | awk '$2 == "=>" && $3 ~ /^\// {print $1, $3}' | sort -u | while read -r name path; do
        [ -f "$libs/$name" ] || cp -L "$path" "$libs/$name"
    done
}
found() { ldconfig -p | awk -v name="$1" '$1 == name && $NF ~ /^\// {print $NF; exit}'; }
if [ -n "${PRIVATE_LIBS:-}" ]; then
    mkdir -p "$libs/dri"
    # Loaded by name: libcurl, and the GL drivers' entry points; Mesa's software renderer, which the web views
    # draw with under Xvfb, is opened by path from its driver folder and brings LLVM (some 35 MB of pages).
    for name in libcurl.so.4 libGLX_mesa.so.0 libEGL_mesa.so.0; do
        [ -f "$libs/$name" ] || cp -L "$(found "$name")" "$libs/$name"
    done
    [ -f "$libs/dri/swrast_dri.so" ] || cp -L "$(dirname "$(found libGLX_mesa.so.0)")/dri/swrast_dri.so" "$libs/dri/"
    copy_libs "$app" "$libs/libcurl.so.4" "$libs/libGLX_mesa.so.0" "$libs/libEGL_mesa.so.0" "$libs/dri/swrast_dri.so"
    private=(env LD_LIBRARY_PATH="$libs" LIBGL_DRIVERS_PATH="$libs/dri")
fi

# The reference program, built from its own folder's sources into ours.
bare_src=$root/../shared/bench/webkit-bare
rm -rf "$build/webkit-bare"
cp -r "$bare_src" "$build/webkit-bare"
chmod -R u+w "$build/webkit-bare"
python3 "$root/bench/window/extend-bare.py" "$build/webkit-bare/webkit-bare.cpp"
"$build/webkit-bare/build.sh" >/dev/null
bare=$build/webkit-bare/webkit-bare
[ -z "${PRIVATE_LIBS:-}" ] || copy_libs "$bare"

# The update server: an older release than the program's, so the start's check answers that there is none.
served=$build/served
rm -rf "$served" && mkdir -p "$served/tmp"
python3 "$root/bench/window/served.py" "$served" "$port" "$(id -u)" "$fixtures/tls"
# Signed with the test build's key as a published manifest is: the program's configuration requires it.
"$root/tools/release" refresh "$served/latest.json" --secret-key "$fixtures/minisign.key" >/dev/null
nginx -p "$served/" -e "$served/error.log" -c "$served/nginx.conf" &
nginx_pid=$!

. "$root/bench/display.sh"
start_private_display
trap '[ -z "$xvfb_pid" ] || kill "$xvfb_pid"; kill "$nginx_pid" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
    curl -sf --cacert "$fixtures/tls/ca.crt" "https://127.0.0.1:$port/latest.json" >/dev/null && break
    sleep 0.1
done
# The app's web view data lives in the bench folder, not in the developer's own; the warm-up run creates it, as
# an earlier start of the app would have.
export XDG_DATA_HOME=$build/data XDG_CACHE_HOME=$build/cache

# One cold start: its figures as "WHO WHAT VALUE" lines.
# The next start waits for every process of the last one to be gone: WebKit's processes outlive the program by
# a little, and while they map the same files, they lower the PSS of the next start's pages that they share.
# Each start's processes carry BENCH_RUN in their environment (up to 5 s).
run_id=0
cold() { # name, command...
    local name=$1
    shift
    run_id=$((run_id + 1))
    BENCH_RUN=$$-$run_id sh -c 'BENCH_T0_NS=$(date +%s%N) exec /usr/bin/time -f "TIME maxrss_kb=%M" "$@"' sh "$@" \
        2>&1 | python3 "$root/bench/window/start-figures.py" "$name" >>"$results"
    for _ in $(seq 100); do
        grep -qsxz "BENCH_RUN=$$-$run_id" /proc/[0-9]*/environ || break
        sleep 0.05
    done
}

# Each round measures everything once; with ROUNDS > 1 the figures are the medians of the rounds' medians,
# printed with their spread.
rounds=()
"${private[@]}" "$bare" --mode=cold >/dev/null
"${private[@]}" env QUORBEL_BENCH=cold "${app_env[@]}" "$app" >/dev/null
[ -z "$app_b" ] || "${private[@]}" env QUORBEL_BENCH=cold "${app_env[@]}" "$app_b" >/dev/null
for round in $(seq "$ROUNDS"); do
    results=$build/results-$round.txt
    rounds+=("$results")
    : >"$results"
    echo "round $round of $ROUNDS"
    echo "cold start: $COLD_RUNS runs each, alternating (one warm-up each before the first round)"
    for run in $(seq "$COLD_RUNS"); do
        cold bare "${private[@]}" "$bare" --mode=cold
        # With APP_B the two builds take turns at going first.
        if [ -n "$app_b" ] && [ $((run % 2)) = 0 ]; then
            cold quorbel_b "${private[@]}" env QUORBEL_BENCH=cold "${app_env[@]}" "$app_b"
        fi
        cold quorbel "${private[@]}" env QUORBEL_BENCH=cold "${app_env[@]}" "$app"
        if [ -n "$app_b" ] && [ $((run % 2)) = 1 ]; then
            cold quorbel_b "${private[@]}" env QUORBEL_BENCH=cold "${app_env[@]}" "$app_b"
        fi
    done
    [ -z "$ONLY" ] || continue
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
done

if [ "$ONLY" = memory ]; then
    python3 "$root/bench/window/summary.py" --memory-only "${rounds[@]}"
    exit
fi
sizes=()
for program in quorbel quorbel-install; do
    strip -o "$build/$program.stripped" "$build/product/src/$program"
    sizes+=("$(stat -c %s "$build/$program.stripped")")
done

python3 "$root/bench/window/summary.py" --size "quorbel=${sizes[0]}" --size "quorbel-install=${sizes[1]}" "${rounds[@]}"
