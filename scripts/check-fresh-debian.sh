#!/usr/bin/env bash
# Runs CI (.ci/run) in a minimal Debian 12, as a new user would: a `debootstrap --variant=minbase bookworm` root
# with this machine's package sources and certificate authorities, `git` and `ca-certificates` installed, and a
# clone of the committed HEAD. Everything else must come from the project's own setup. Needs root; takes about
# 15 minutes or more. Not part of CI.
#
#   scripts/check-fresh-debian.sh
#
# Environment:
#   QUORBEL_FRESH_CACHE  where the pristine root, the package cache and the logs live
#                        (default ~/.cache/quorbel-fresh-debian, outside the repository)
#   KEEP=1               leave the used root in place afterwards (CACHE/root) to look into
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${QUORBEL_FRESH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorbel-fresh-debian}
base=$cache/bookworm-minbase # made once, never changed afterwards
target=$cache/root           # a copy of the base for one run
debs=$cache/debs             # downloaded packages, kept between runs to spare the mirror
logs=$cache/logs

[ "$(id -u)" -eq 0 ] || { echo "check-fresh-debian.sh needs root (debootstrap, chroot, mounts)" >&2; exit 2; }
if ! git -C "$root" diff --quiet HEAD --; then
    echo "note: uncommitted changes are not checked; the clone is of HEAD $(git -C "$root" rev-parse --short HEAD)" >&2
fi
command -v debootstrap >/dev/null || { apt-get update -q && apt-get install -y -q --no-install-recommends debootstrap; }
mkdir -p "$cache" "$debs" "$logs"

# The Debian mirror this machine uses for bookworm, from its own sources (one-line or deb822 form).
mirror() {
    local file uri
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        uri=$(awk '$1 == "deb" && $0 ~ / bookworm / { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' "$file")
        [ -n "$uri" ] && { echo "$uri"; return; }
    done
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        uri=$(awk 'BEGIN { RS = ""; FS = "\n" }
            /(^|\n)Suites:[^\n]*[ \t]bookworm([ \t]|\n|$)/ {
                for (i = 1; i <= NF; i++) if ($i ~ /^URIs:/) { split($i, u, /[ \t]+/); print u[2]; exit } }' "$file")
        [ -n "$uri" ] && { echo "$uri"; return; }
    done
    echo http://deb.debian.org/debian
}

if [ ! -e "$base/.complete" ]; then
    rm -rf "$base.new"
    echo "== debootstrap --variant=minbase bookworm from $(mirror)"
    debootstrap --variant=minbase --cache-dir="$debs" bookworm "$base.new" "$(mirror)"
    touch "$base.new/.complete"
    rm -rf "$base"
    mv "$base.new" "$base"
fi

# Leaves nothing behind but the logs: the mounts live in a mount namespace of the run's own (below).
cleanup() {
    if [ "${KEEP:-0}" != 1 ] && [ -d "$target" ]; then
        rm -rf --one-file-system "$target"
    fi
}
trap cleanup EXIT

rm -rf "$target"
cp -a "$base" "$target"

# This machine's package sources and the keyrings they name, its extra certificate authorities (before
# ca-certificates is installed, so that they join the system store), and how it resolves names.
rm -f "$target/etc/apt/sources.list"
[ -f /etc/apt/sources.list ] && cp -a /etc/apt/sources.list "$target/etc/apt/"
for file in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] && cp -a "$file" "$target/etc/apt/sources.list.d/"
done
for keyring in $(sed -n 's/.*[Ss]igned-[Bb]y[:=] *\([^] ]*\).*/\1/p' /etc/apt/sources.list /etc/apt/sources.list.d/* 2>/dev/null | sort -u); do
    [ -f "$keyring" ] && [ ! -e "$target$keyring" ] && install -D -m 644 "$keyring" "$target$keyring"
done
[ -d /usr/local/share/ca-certificates ] && cp -a /usr/local/share/ca-certificates/. "$target/usr/local/share/ca-certificates/"
# npm keeps its own certificate store unless told to use the system's; a machine that needs its extra
# authorities for the npm registry says so in /etc/npmrc.
[ -f /etc/npmrc ] && cp /etc/npmrc "$target/etc/npmrc"
cp /etc/resolv.conf /etc/hosts "$target/etc/"

# CI's layout: the clone, with the shared folder beside it, read-only.
clone=$target/ci/quorbel
git clone -q "$root" "$clone"
git -C "$clone" checkout -q --detach "$(git -C "$root" rev-parse HEAD)"
if [ -d "$root/../shared" ]; then
    cp -a "$root/../shared" "$target/ci/shared"
    chmod -R a-w "$target/ci/shared"
fi

# The environment variables that point at certificate stores and proxies, if this machine sets them.
passed=()
for name in NODE_EXTRA_CA_CERTS SSL_CERT_FILE SSL_CERT_DIR http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY \
    NO_PROXY; do
    [ -n "${!name:-}" ] && passed+=("$name=${!name}")
done

log=$logs/run-$(date +%Y%m%d-%H%M%S).log
echo "== log: $log"
start=$(date +%s)
status=0
# Private mount and pid namespaces: the mounts and whatever the run leaves running end with it. unshare itself
# ignores SIGINT and SIGTERM; SIGKILL to it ends the run (--kill-child), and with it everything in it.
unshare --mount --pid --fork --kill-child --mount-proc="$target/proc" /bin/bash -euo pipefail -c '
    target=$1 debs=$2
    shift 2
    mount -t sysfs -o ro sysfs "$target/sys"
    mount --bind /dev "$target/dev"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$target/dev/pts"
    mount -t tmpfs -o mode=1777 tmpfs "$target/dev/shm"
    mount --bind "$debs" "$target/var/cache/apt/archives"
    # A background job of a script starts with SIGINT ignored; the run gets the signals as a new machine would.
    exec env --default-signal chroot "$target" "$@"
' mount-and-enter "$target" "$debs" /usr/bin/env -i HOME=/root \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 CI=true "${passed[@]}" \
    /bin/bash -euo pipefail -c '
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -q
        apt-get install -y -q --no-install-recommends git ca-certificates
        dpkg-query -W -f="\${Package}\n" | sort >/tmp/packages-before
        cd /ci/quorbel
        bash .ci/run
        dpkg-query -W -f="\${Package}\n" | sort >/tmp/packages-after
        echo "== packages the project installed ($(comm -13 /tmp/packages-before /tmp/packages-after | wc -l)):"
        comm -13 /tmp/packages-before /tmp/packages-after | tr "\n" " "
        echo
    ' </dev/null >"$log" 2>&1 &
run=$!
trap 'kill -KILL "$run" 2>/dev/null' INT TERM HUP
tail -n +1 -f --pid="$run" "$log" &
shown=$!
while true; do
    wait "$run" && status=0 || status=$?
    # wait returns early when a trapped signal arrives; the run is over only when it can no longer be signalled.
    kill -0 "$run" 2>/dev/null || break
done
wait "$shown" || true
trap - INT TERM HUP
elapsed=$(($(date +%s) - start))

# An engine the page tools do not support is a warning, not an error; here it fails the check.
if grep -E "EBADENGINE|requires Node\.js version" "$log" >/dev/null; then
    echo "== the page tools warned about the Node.js version:"
    grep -E "EBADENGINE|requires Node\.js version" "$log"
    [ "$status" -ne 0 ] || status=1
fi
printf '== %s after %d min %d s (log: %s)\n' "$([ "$status" -eq 0 ] && echo passed || echo FAILED)" \
    $((elapsed / 60)) $((elapsed % 60)) "$log"
exit "$status"
