#!/usr/bin/env bash
# Configures and builds one preset (default: "default"), or only the targets named after it.
# Used by demo.sh, test.sh, fuzz.sh and CI.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
shift || true
jobs=${ZQ_JOBS:-$(nproc)}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs" ${1:+--target "$@"}
