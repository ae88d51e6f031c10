#!/usr/bin/env bash
# Sets up, builds and runs every test: the test build (automation, test update server and keys), the unit
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and a short run of each fuzz target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Each stage's time, printed at the end (and when a stage fails) so that a slow stage shows itself.
stage_times=()
started=$SECONDS
stage() {
    local name=$1 start=$SECONDS
    shift
    "$@"
    stage_times+=("$(printf '%-34s %5d s' "$name" $((SECONDS - start)))")
}
print_stage_times() {
    printf '\nStage times:\n'
    printf '  %s\n' "${stage_times[@]}"
    printf '  %-34s %5d s\n' "total" $((SECONDS - started))
}
trap print_stage_times EXIT

stage "setup" scripts/setup.sh
stage "format check" scripts/check-format.sh

jobs=$(nproc)
out=${QUORBEL_TEST_BUILD:-$root/build}

# Test-only material: a CA and server certificate, a minisign key pair and a configuration that points the
# updater at a local HTTPS server. Made fresh for every run; nothing secret is committed. The server's port is
# compiled into the test programs; each run takes one that is free at its start (QUORBEL_TEST_PORT fixes it), so
# that whatever may still hold an earlier run's port cannot fail this one.
fixtures=$out/fixtures
rm -rf "$fixtures"
stage "fixtures" tests/fixtures/make-test-fixtures.sh "$fixtures" ${QUORBEL_TEST_PORT:+"$QUORBEL_TEST_PORT"}

# The next release, 0.2.0, for the end-to-end self-update: the same test configuration with another version.
python3 - "$fixtures/config.json" "$fixtures/config-next.json" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
config["appVersion"] = "0.2.0"
json.dump(config, open(sys.argv[2], "w"), indent=2)
PY
test_options=(-DQUORBEL_WERROR=ON -DQUORBEL_AUTOMATION=ON -DQUORBEL_TEST_CA="$fixtures/tls/ca.crt"
    -DQUORBEL_ELEVATE="sudo -n")
# The next release (quorbel_next) is linked from the same objects with the next configuration compiled in.
build_test() {
    cmake -S . -B "$out/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${test_options[@]}" \
        -DQUORBEL_CONFIG="$fixtures/config.json" -DQUORBEL_NEXT_CONFIG="$fixtures/config-next.json"
    cmake --build "$out/test" -j"$jobs"
}
stage "build: tests and the next release" build_test
stage "tests" bash -c "cd '$out/test' && ctest --output-on-failure --timeout 900 -j1"

# The sanitizers run the unit tests only, so only those are built.
build_sanitize() {
    cmake -S . -B "$out/sanitize" -DCMAKE_BUILD_TYPE=Debug -DQUORBEL_WERROR=ON -DQUORBEL_SANITIZE=ON
    cmake --build "$out/sanitize" -j"$jobs" --target unit_tests
}
stage "build: sanitizers" build_sanitize
stage "unit tests under sanitizers" bash -c \
    "cd '$out/sanitize' && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -L unit -j$jobs"

# The fuzz targets keep building and hold for a few seconds each; long runs are fuzz/run.sh with more seconds.
stage "fuzz: build and 3 s a target" env QUORBEL_FUZZ_BUILD="$out/fuzz" fuzz/run.sh 3
echo "All tests passed."
