#!/usr/bin/env bash
# Set up, build and run every test (CTest) of one preset (default: "default"; CI uses "ci"). Tests that need the PhysioNet records find them in
# $ZQ_DATA_DIR (else ../shared/data beside the checkout) and are skipped without them, unless
# ZQ_REQUIRE_DATA=1 (then they fail). See the README's "Reference data".
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -n ${ZQ_DATA_DIR:-} ]]; then
  # Tests run in their own build directories: pass the data directory as an absolute path.
  ZQ_DATA_DIR=$(realpath -m -- "$ZQ_DATA_DIR")
  export ZQ_DATA_DIR
fi
preset=${1:-default}
scripts/setup.sh
scripts/build.sh "$preset"
# Many tests spend much of their time waiting (timers, sockets, child processes, a browser), so
# twice as many run at once as there are build jobs (ZQ_TEST_JOBS overrides).
jobs=${ZQ_JOBS:-$(nproc)}
ctest --preset "$preset" -j "${ZQ_TEST_JOBS:-$((2 * jobs))}"
