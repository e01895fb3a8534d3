#!/usr/bin/env bash
# The main job: set up, build, run a whole session through the kit against simulated recorders,
# then simulate a record file and run the file-based commands on it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default
zq=build/default/tools/zqecg/zqecg
mkdir -p out
echo "== a session through the kit (zqecg demo; records and settings under out/home)"
"$zq" --home out/home demo
"$zq" simulate --scenario stand:60,walk:180@105,sit:60,run:60@185,walk:60@95,lie:120 --turn-every 20 \
  --seed 1 -o out/demo.bin --truth out/demo.truth.json
echo "== first processing blocks (block, lowest, highest converter value, battery; all in out/demo.frames.tsv)"
"$zq" frames out/demo.bin > out/demo.frames.tsv
head -n 5 out/demo.frames.tsv
echo "== results (out/demo.jsonl) and summary against the truth"
"$zq" analyze out/demo.bin --truth out/demo.truth.json -o out/demo.jsonl
echo "== EDF+ export (out/demo.edf)"
"$zq" export out/demo.bin --edf out/demo.edf
