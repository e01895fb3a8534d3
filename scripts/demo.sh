#!/usr/bin/env bash
# The main job: set up, build, simulate a recorder and decode its stream through the kit.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default
zq=build/default/tools/zqecg/zqecg
mkdir -p out
"$zq" simulate --seconds 60 --seed 1 -o out/demo.bin
echo "== processing blocks (block, lowest, highest converter value, battery) =="
"$zq" frames out/demo.bin | head -n 20
echo "... $("$zq" frames out/demo.bin | wc -l) blocks in all"
