#!/usr/bin/env bash
# The bridge's unit tests (dispatch, channels, resources, the worker pool) under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${QUORBEL_TSAN_BUILD:-$root/build/tsan}
cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=Debug -DQUORBEL_TSAN=ON -DQUORBEL_WERROR=ON
cmake --build "$out" -j"$(nproc)" --target bridge_tests services_tests
cd "$out"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -R '^(Dispatch|Channel|Resource|Concurrency|DialogService)'
