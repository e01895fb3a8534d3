#!/usr/bin/env bash
# Configures and builds one preset (default: "default"). Used by demo.sh, test.sh and CI.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
jobs=${ZQ_JOBS:-$(nproc)}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
