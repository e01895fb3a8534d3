#!/usr/bin/env bash
# Set up, build and run every test (CTest).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default
jobs=${ZQ_JOBS:-$(nproc)}
ctest --preset default -j "$jobs"
