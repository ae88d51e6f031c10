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

# configure DIR OPTIONS...: Ninja schedules the two cores better than make; a folder that an earlier run
# configured for make is configured afresh rather than failing on the generator.
configure() {
    local dir=$1
    shift
    if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
        rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
    fi
    cmake -G Ninja -S . -B "$dir" "$@"
}

# Test-only material: a CA and server certificate, minisign key pairs and a configuration that points the
# updater at a local HTTPS server. Made fresh for every run; nothing secret is committed. The server's port is
# compiled into the test programs; each run takes one that is free at its start (QUORBEL_TEST_PORT fixes it), so
# that whatever may still hold an earlier run's port cannot fail this one.
fixtures=$out/fixtures
rm -rf "$fixtures"
stage "fixtures" tests/fixtures/make-test-fixtures.sh "$fixtures" ${QUORBEL_TEST_PORT:+"$QUORBEL_TEST_PORT"}

# The releases after this one for the end-to-end self-update, as a key rotation makes them: the next, 0.2.0,
# trusts the test key A, the key B it moves to and the backup key C; the one after, 0.3.0, trusts B and C only.
# And this release with the installation at quit turned on.
python3 - "$fixtures" <<'PY'
import json, os, sys
fixtures = sys.argv[1]
def key(name):
    with open(os.path.join(fixtures, name)) as f:
        return f.read().strip()
a, b, c = key("pubkey.b64"), key("pubkey-b.b64"), key("pubkey-backup.b64")
for name, version, pubkey, more, on_quit in (("config-next.json", "0.2.0", a, [b, c], False),
                                            ("config-later.json", "0.3.0", b, [c], False),
                                            ("config-on-quit.json", "0.1.10", a, [c], True)):
    with open(os.path.join(fixtures, "config.json")) as f:
        config = json.load(f)
    config["appVersion"] = version
    config["plugins"]["updater"].update(pubkey=pubkey, additionalPubkeys=more)
    if on_quit:
        config["plugins"]["updater"]["installOnQuit"] = True
    with open(os.path.join(fixtures, name), "w") as f:
        json.dump(config, f, indent=2)
PY
test_options=(-DQUORBEL_WERROR=ON -DQUORBEL_AUTOMATION=ON -DQUORBEL_TEST_CA="$fixtures/tls/ca.crt"
    -DQUORBEL_ELEVATE="sudo -n")
# Optimised as shipped but without debug information, which took a third of the build's time.
# The next releases (quorbel_next, quorbel_later) and this one installing at quit (quorbel_on_quit) are linked
# from the same objects with their configurations compiled in.
build_test() {
    configure "$out/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" "${test_options[@]}" \
        -DQUORBEL_CONFIG="$fixtures/config.json" -DQUORBEL_NEXT_CONFIG="$fixtures/config-next.json" \
        -DQUORBEL_LATER_CONFIG="$fixtures/config-later.json" -DQUORBEL_ON_QUIT_CONFIG="$fixtures/config-on-quit.json"
    cmake --build "$out/test" -j"$jobs"
}
stage "build: tests and the next releases" build_test
# Unit tests share nothing and run side by side; the end-to-end tests share a display and a port, one at a time.
run_tests() (
    cd "$out/test"
    ctest --output-on-failure --timeout 900 -L unit -j"$jobs"
    ctest --output-on-failure --timeout 900 -LE unit -j1
)
stage "tests" run_tests

# One clang build under AddressSanitizer and UndefinedBehaviorSanitizer serves both the unit tests and the fuzz
# targets (everything carries libFuzzer's coverage, which the unit tests ignore); it builds only what runs here.
# Assertions stay on; line tables are all the sanitizers' reports need.
build_checked() {
    configure "$out/checked" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
        -DQUORBEL_WERROR=ON -DQUORBEL_FUZZ=ON
    cmake --build "$out/checked" -j"$jobs" --target unit_tests fuzz_targets
}
stage "build: sanitizers and fuzz targets" build_checked
stage "unit tests under sanitizers" bash -c \
    "cd '$out/checked' && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -L unit -j$jobs"

# The fuzz targets hold for a few seconds each; long runs are fuzz/run.sh with more seconds.
stage "fuzz: 3 s a target" env QUORBEL_FUZZ_BUILD="$out/checked" fuzz/run.sh 3
echo "All tests passed."
