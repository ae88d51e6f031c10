#!/usr/bin/env bash
# Builds the bridge's libFuzzer targets with clang (fuzzer, address and undefined-behaviour sanitizers) into
# build/fuzz-bridge below the repository root, or into $1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-$root/build/fuzz-bridge}
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root/src")
sources=("$root/src/bridge/Call.cpp" "$root/src/bridge/Json.cpp" "$root/src/base/Text.cpp")
for target in call_request posted_call channel_value; do
    clang++ "${flags[@]}" "$here/$target.cpp" "${sources[@]}" -o "$out/$target"
done
echo "$out"
