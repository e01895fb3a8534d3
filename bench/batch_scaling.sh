#!/usr/bin/env bash
# Batch analysis throughput against the number of workers: 16 simulated one-hour records
# analysed by `zqecg analyze --jobs N` for N = 1, 2, 4, 8, 16 (each the best of REPEAT runs).
# Usage: bench/batch_scaling.sh [ZQECG] [SCRATCH_DIR]   (REPEAT=3 by default)
set -euo pipefail
zq=${1:-build/release/tools/zqecg/zqecg}
dir=${2:-${TMPDIR:-/tmp}/zqecg-batch-scaling}
repeat=${REPEAT:-3}
mkdir -p "$dir/in"
for i in $(seq -w 1 16); do
  f="$dir/in/r$i.bin"
  [ -s "$f" ] || "$zq" simulate --scenario "stand:600,walk:1200@105,run:600@150,sit:600,lie:600" --turn-every 20 \
    --seed "$((10#$i))" -o "$f" 2>/dev/null
done
base=""
printf "jobs\tseconds\tfiles_per_s\tspeedup\tefficiency\n"
for jobs in 1 2 4 8 16; do
  best=""
  for _ in $(seq "$repeat"); do
    rm -rf "$dir/out"
    start=$(date +%s.%N)
    "$zq" analyze "$dir/in" -o "$dir/out" --jobs "$jobs" >/dev/null 2>&1
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  [ -n "$base" ] || base=$best
  printf "%d\t%.3f\t%.2f\t%.2f\t%.2f\n" "$jobs" "$best" "$(echo "16 / $best" | bc -l)" \
    "$(echo "$base / $best" | bc -l)" "$(echo "$base / $best / $jobs" | bc -l)"
done
