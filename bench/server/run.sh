#!/usr/bin/env bash
# What a copy costs its update server, from one run against nginx over HTTPS on loopback, each figure with its
# target: (a) the bytes of HTTP response (status line, headers and body, nginx's $bytes_sent; TLS not counted)
# and the manifest requests of a start when nothing is new, the first start and the later ones, with and
# without installOnQuit (targets: at most 250 bytes after the first start, one request a start); (b) the
# requests of a day of starts against an endpoint answering 503 with Retry-After: 7200 and one answering 503
# without it (target: none to the endpoint for two hours after its Retry-After); (c) a download cut at 90 % by a
# kill and taken up by the next start: the body bytes the server sent over both against the archive (target:
# at most 1.15); (d) the peak resident size of an update with an "ED" signature above the size while the
# question is shown (target: at most 64 MiB). Every start is a process of its own through the update bench's
# driver (the real updater on the real bridge); a copy's starts share its data folder.
#   BUILD=build dir (default build/bench-server)  WORK=results (default /tmp/quorbel-server-bench)
#   FIXTURES=the update bench's fixtures, made there when missing (default /tmp/quorbel-update-bench)
#   PORT (default: one free now)  STARTS=starts of (a) per case (default 5)
#   DAY_STARTS=starts of (b) over 24 hours (default 50)  CUT_SIZE=bundle of (c) in MiB (default 256)
#   MEMORY_SIZES=bundles of (d) in MiB (default "256 1024")
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
baseline=${BASELINE:-$root/../shared/bench/update-baseline}
build=${BUILD:-$root/build/bench-server}
work=${WORK:-/tmp/quorbel-server-bench}
fixtures=${FIXTURES:-/tmp/quorbel-update-bench}
port=${PORT:-$(python3 "$root/tests/fixtures/free-port.py")}
starts=${STARTS:-5}
day_starts=${DAY_STARTS:-50}
cut_size=${CUT_SIZE:-256}
memory_sizes=${MEMORY_SIZES:-256 1024}
began=$SECONDS
# shellcheck disable=SC2086 # the sizes are a list
sizes=$(printf '%s\n' "$cut_size" $memory_sizes | sort -nu)

mkdir -p "$fixtures" "$work"
for size in $sizes; do
    [ -f "$fixtures/fx$size/fixtures.env" ] || "$baseline/make-fixtures.sh" "$fixtures/fx$size" "$size" >/dev/null
done
# The driver is built trusting the key of the first fixtures, so that tools/release takes it as a program whose
# next release that key signs.
python3 - "$root/config/quorbel.json" "$fixtures/fx$cut_size/pubkey.b64" >"$work/config.new" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
config["plugins"]["updater"]["pubkey"] = open(sys.argv[2]).read().strip()
print(json.dumps(config, indent=2))
PY
# Rewritten only when it changes, so that a second run links nothing again.
cmp -s "$work/config.new" "$work/config.json" || mv "$work/config.new" "$work/config.json"
rm -f "$work/config.new"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORBEL_BUILD_BENCH=ON -DQUORBEL_BUILD_TESTS=ON \
    -DQUORBEL_CONFIG="$work/config.json" >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target update_bench_driver >/dev/null
driver="$build/bench/update/update_bench_driver"
tls="$fixtures/fx$cut_size/tls"
ca="$tls/ca.crt"
run="$work/run-$(date +%Y%m%d-%H%M%S)"
site="$run/site"
ngx="$run/nginx"
mkdir -p "$site" "$ngx/tmp"
log="$ngx/access.log"

# A release as a publisher makes it, for the manifest of the starts that find nothing new: its version is the
# one the copies run.
SOURCE_DATE_EPOCH=1767225600 "$root/tools/release" --version 0.1.10 --binary "$driver" \
    --secret-key "$fixtures/fx$cut_size/minisign.key" --base-url "https://127.0.0.1:$port/release/" \
    --out "$run/release" --identifier "$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["identifier"])' \
        "$root/config/quorbel.json")" --pub-date 2026-01-01T00:00:00Z \
    --notes "Faster start-up, a clearer update question and fixes for the network settings." >"$run/release.log"
for case in plain quit; do
    mkdir -p "$site/a-$case"
    cp -p "$run/release/latest.json" "$site/a-$case/latest.json"
done
# The update bench's manifests, pointing at the archives where this server has them.
for size in $sizes; do
    mkdir -p "$site/m$size"
    sed "s|https://127.0.0.1:__PORT__/|https://127.0.0.1:$port/fx$size/|" "$fixtures/fx$size/latest.json.tmpl" \
        >"$site/m$size/latest.json"
done
mkdir -p "$site/mcut"
sed "s|https://127.0.0.1:__PORT__/|https://127.0.0.1:$port/cut/|" "$fixtures/fx$cut_size/latest.json.tmpl" \
    >"$site/mcut/latest.json"

user_line=""
[ "$(id -u)" -ne 0 ] || user_line="user $(id -un) $(id -gn);"
fixture_locations=""
for size in $sizes; do
    fixture_locations+="        location /fx$size/ { alias $fixtures/fx$size/; }"$'\n'
done
# A publisher's server as the publishing guide has it: static files with ETag and Last-Modified (nginx's own),
# the manifest compressed for a client that accepts it, ranges of the archive. /busy/ is a server under load
# that says when to come back, /down/ one that does not; /mark/ separates the starts in the log.
cat >"$ngx/nginx.conf" <<EOF
$user_line
worker_processes 1;
daemon on;
pid $ngx/nginx.pid;
error_log $ngx/error.log warn;
events { worker_connections 256; }
http {
    default_type application/octet-stream;
    types { application/json json; application/gzip gz; }
    log_format bench '\$uri\t\$status\t\$bytes_sent\t\$body_bytes_sent\t\$http_range\t\$sent_http_content_encoding\t\$http_if_none_match';
    access_log $log bench;
    client_body_temp_path $ngx/tmp/body;
    proxy_temp_path $ngx/tmp/proxy;
    fastcgi_temp_path $ngx/tmp/fastcgi;
    uwsgi_temp_path $ngx/tmp/uwsgi;
    scgi_temp_path $ngx/tmp/scgi;
    sendfile on;
    keepalive_timeout 30;
    gzip on;
    gzip_types application/json;
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $tls/server.crt;
        ssl_certificate_key $tls/server.key;
        ssl_protocols TLSv1.2 TLSv1.3;
        root $site;
        location ~ \\.key\$ { return 403; }
        location /tls/ { return 403; }
$fixture_locations
        # The archive of (c) at 50 MB/s, a fast link but not loopback's: the kill comes when 90 % has arrived
        # rather than once the kernel's buffers hold the rest.
        location /cut/ { alias $fixtures/fx$cut_size/; limit_rate 50m; }
        location = /busy/latest.json { add_header Retry-After 7200 always; return 503; }
        location = /down/latest.json { return 503; }
        location /mark/ { return 204; }
    }
}
EOF
nginx -t -q -p "$ngx/" -e "$ngx/error.log" -c "$ngx/nginx.conf"
nginx -p "$ngx/" -e "$ngx/error.log" -c "$ngx/nginx.conf"
stop_server() {
    [ -f "$ngx/nginx.pid" ] || return 0
    local pid
    pid=$(cat "$ngx/nginx.pid")
    kill -QUIT "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    rm -f "$ngx/nginx.pid"
}
trap stop_server EXIT
base="https://127.0.0.1:$port"
for _ in $(seq 50); do curl -s -o /dev/null --cacert "$ca" "$base/mark/up" && break; sleep 0.1; done

# The log's lines up to a mark belong to the start before it: nginx writes a request's line before it reads
# the next one, and the mark is asked once the start has ended.
mark() { curl -sS -o /dev/null --cacert "$ca" "$base/mark/$1"; }

# One start of a copy: the data folder, the endpoint, the settings, the running version, more options.
start() {
    local data=$1 endpoint=$2 settings=$3 running=$4 fixture=$5
    shift 5
    mkdir -p "$run/dest"
    "$driver" --manifest "$endpoint" --ca "$ca" --pubkey-b64 "$(cat "$fixtures/fx$fixture/pubkey.b64")" \
        --dest "$run/dest" --data "$data" --settings "$settings" --running-version "$running" "$@"
}

echo "server bench: nginx on $base, HTTPS; the update bench's driver, one process a start"

# (a) Starts that find nothing new.
for case in plain quit; do
    on_quit=false
    [ "$case" = plain ] || on_quit=true
    for i in $(seq "$starts"); do
        answer=$(start "$run/data-a-$case" "$base/a-$case/latest.json" "{\"installOnQuit\": $on_quit}" 0.1.10 \
            "$cut_size" --start-only yes 2>>"$run/driver.log") || true
        [ "$answer" = "answer null" ] || { echo "(a) start $i of $case: $answer"; exit 1; }
        mark "a-$case-$i"
    done
done

# (b) A day of starts against a server under load. Each start's clock is the day's start plus its share.
clock_note=""
day_start=$(($(date +%s) / 3600 * 3600))
# busy-menu: each start's person also chooses "Check for Updates…" once the page's check has answered.
for case in busy down busy-menu; do
    endpoint=${case%-menu}
    menu=()
    [ "$case" = "$endpoint" ] || menu=(--menu yes)
    rm -f "$run/answers-$case"
    for i in $(seq 0 $((day_starts - 1))); do
        at=$((day_start + i * 86400 / day_starts))
        answer=$(start "$run/data-b-$case" "$base/$endpoint/latest.json" '{}' 0.2.0 "$cut_size" --start-only yes \
            --now "$at" "${menu[@]}" 2>>"$run/driver.log") || true
        if [[ $answer == "clock not set"* ]]; then
            clock_note=${answer%%$'\n'*}
            answer=${answer#*$'\n'}
        fi
        # One line a start: the page's answer, then the menu's message.
        printf '%s\t%s\n' "$at" "${answer//$'\n'/ | }" >>"$run/answers-$case"
        mark "b-$case-$i"
    done
done

# (c) A download killed at 90 % of the archive, and the next start's, with the same data and cache folders.
tgz=$(sed -n 's/^TGZ_BYTES=//p' "$fixtures/fx$cut_size/fixtures.env")
rm -rf "$run/dest"
status=0
start "$run/data-c" "$base/mcut/latest.json" '{}' 0.1.10 "$cut_size" --cache "$run/cache-c" \
    --kill-at-bytes $((tgz * 9 / 10)) >/dev/null 2>>"$run/driver.log" || status=$?
((status == 137)) || { echo "(c) the first attempt was not killed (status $status); see $run/driver.log"; exit 1; }
mark c-1
start "$run/data-c" "$base/mcut/latest.json" '{}' 0.1.10 "$cut_size" --cache "$run/cache-c" \
    >/dev/null 2>>"$run/driver.log" || { echo "(c) the second attempt failed; see $run/driver.log"; exit 1; }
mark c-2

# (d) Whole updates, each into a bundle of its own, the peak from the question on.
for size in $memory_sizes; do
    rm -rf "$run/dest"
    start "$run/data-d$size" "$base/m$size/latest.json" '{}' 0.1.10 "$size" --cache "$run/cache-d$size" \
        --memory yes >"$run/memory-$size" 2>>"$run/driver.log" ||
        { echo "(d) the update of $size MiB failed; see $run/driver.log"; exit 1; }
    mark "d-$size"
done
rm -rf "$run/dest"
stop_server
trap - EXIT

python3 - "$log" "$run" "$starts" "$day_starts" "$cut_size" "$tgz" "$memory_sizes" "$clock_note" \
    "$fixtures" "$((SECONDS - began))" <<'PY'
import os, re, sys
log, run, starts, day_starts, cut_size, tgz, memory_sizes, clock_note, fixtures, seconds = sys.argv[1:]
starts, day_starts, tgz = int(starts), int(day_starts), int(tgz)

# The requests of each start, by the mark that follows it.
segments, current = {}, []
for line in open(log):
    uri, status, sent, body, range_, encoding, if_none_match = (line.rstrip("\n").split("\t") + [""] * 7)[:7]
    if uri.startswith("/mark/"):
        segments[uri[len("/mark/"):]] = current
        current = []
    else:
        current.append(dict(uri=uri, status=int(status), sent=int(sent), body=int(body), range=range_,
                            encoding=encoding, conditional=if_none_match not in ("", "-")))

def manifest_requests(name):
    return [r for r in segments[name] if r["uri"].endswith("/latest.json")]

manifest = os.path.getsize(os.path.join(run, "release", "latest.json"))
print(f"(a) starts that find nothing new, {starts} each; the manifest by tools/release is {manifest} bytes")
for case, label in (("plain", "without installOnQuit"), ("quit", "with installOnQuit")):
    rows = [manifest_requests(f"a-{case}-{i}") for i in range(1, starts + 1)]
    def said(requests):
        return "+".join(f"{r['status']}{' ' + r['encoding'] if r['encoding'] not in ('', '-') else ''}"
                        for r in requests) or "none"
    first, later = rows[0], rows[1:]
    later_bytes = [sum(r["sent"] for r in requests) for requests in later]
    later_counts = [len(requests) for requests in later]
    ok = max(later_bytes, default=0) <= 250 and all(len(requests) == 1 for requests in rows)
    counts = sorted(set(later_counts))
    print(f"    {label}: first start {len(first)} request(s), {sum(r['sent'] for r in first)} bytes ({said(first)}); "
          f"later starts {' or '.join(map(str, counts))} request(s) each, "
          f"at most {max(later_bytes, default=0)} bytes ({said(later[0]) if later else 'none'})")
    print(f"        target: at most 250 bytes after the first start, one manifest request a start: "
          f"{'met' if ok else 'NOT MET'}")

print(f"(b) a day of starts ({day_starts}, every {24 * 60 / day_starts:.1f} minutes by the updater's clock) "
      "against one endpoint answering 503")
if clock_note:
    print(f"    ({clock_note}; the starts ran within seconds of each other)")
for case, label in (("busy", "with Retry-After: 7200"), ("down", "without Retry-After"),
                    ("busy-menu", "with Retry-After: 7200, each start's person also choosing Check for Updates")):
    answers = [line.rstrip("\n").split("\t", 1) for line in open(os.path.join(run, f"answers-{case}"))]
    asked, holds, waits = [], True, []
    day_start = int(answers[0][0])
    for i, (at, _) in enumerate(answers):
        requests = manifest_requests(f"b-{case}-{i}")
        hours = (int(at) - day_start) / 3600
        if requests:
            # A second request of the same start, or one within two hours of the last one that was told 2 hours.
            if case != "down" and (len(requests) > 1 or (asked and hours - asked[-1] < 2)):
                holds = False
            asked.extend([hours] * len(requests))
    print(f"    {label}: {len(asked)} request(s), at hours " + ", ".join(f"{h:.1f}" for h in asked))
    if case != "down":
        print(f"        target: no request within two hours of a Retry-After: {'met' if holds else 'NOT MET'}")
    # The texts without their figures, each with how many checks said it, in the order they first came.
    told = {}
    for _, answer in answers:
        text = re.sub(r"\(in about [^)]*\)", "(in about ...)", answer)
        told[text] = told.get(text, 0) + 1
    for text, count in told.items():
        print(f"        {count:3d} x {text}")

cut = [r for name in ("c-1", "c-2") for r in segments[name] if r["uri"].endswith(".tar.gz")]
sent = sum(r["body"] for r in cut)
print(f"(c) a {cut_size} MiB bundle's archive ({tgz} bytes) killed at 90 % and taken up by the next start: "
      f"{sent} body bytes over {len(cut)} request(s) = {sent / tgz:.2f} x the archive (target: at most 1.15: "
      f"{'met' if sent <= 1.15 * tgz else 'NOT MET'})")
for name in ("c-1", "c-2"):
    for r in segments[name]:
        if r["uri"].endswith(".tar.gz"):
            print(f"    attempt {name[-1]}: status {r['status']}, {r['body']} body bytes ({r['body'] / tgz:.1%}), "
                  f"Range {r['range'] if r['range'] not in ('', '-') else 'none'}")
if not any(r["range"] not in ("", "-") for r in cut):
    print("    (no attempt asked for a range: this build starts a cut download again from zero)")

print("(d) peak resident size of a whole update (\"ED\" signature) above the size while the question is shown")
for size in memory_sizes.split():
    values = open(os.path.join(run, f"memory-{size}")).read().split()
    question, peak = int(values[values.index("question-kb") + 1]), int(values[values.index("peak-kb") + 1])
    archive = int(re.search(r"TGZ_BYTES=(\d+)", open(os.path.join(fixtures, f"fx{size}", "fixtures.env")).read())[1])
    above = (peak - question) / 1024
    print(f"    {size} MiB bundle ({archive / 1048576:.0f} MiB archive): {question / 1024:.1f} MiB at the question, "
          f"peak {peak / 1024:.1f} MiB, {above:.1f} MiB above (target: at most 64: {'met' if above <= 64 else 'NOT MET'})")
print(f"run time {seconds} s; the log and the answers in {run}")
PY
