#!/usr/bin/env bash
# The unit tests of the code that runs on more than one thread under ThreadSanitizer: the bridge's (dispatch,
# channels, resources, the worker pool), the dialog service's, and the updater's flows (the page's commands, the
# menu's check, the check while the application runs and its timer, the installation at quit, the starts of a
# release on trial, the trial state that processes and threads share, the kept manifest and the endpoints' waits
# that a start's checks share, the highest manifest sequence that concurrent checks raise, a download written
# to its part file while a second thread hashes it) and the delta's building of a new tree (files made on two
# threads, a large source read in slices side by side).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${QUORBEL_TSAN_BUILD:-$root/build/tsan}
cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=Debug -DQUORBEL_TSAN=ON -DQUORBEL_WERROR=ON
cmake --build "$out" -j"$(nproc)" --target bridge_tests services_tests updater_tests
cd "$out"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -R '^(Dispatch|Channel|Resource|Concurrency|DialogService|UserFlows|UpdaterPlugin|Delta|TrialStartFlows|TrialState|ConditionalCheck|ServerWordTest|PeriodicTimer|PeriodicCheckFlows|ResumedDownload|PartFile|ManifestTrustFile|SignedCheck)\.'
