#!/usr/bin/env bash
# Sets up, builds and runs the application; without a display it runs under Xvfb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUORBEL_BUILD_TESTS=OFF
cmake --build build/release -j"$(nproc)" --target quorbel
if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" build/release/src/quorbel "$@"
fi
exec build/release/src/quorbel "$@"
