#!/usr/bin/env bash
# The demo over days of virtual time: its peak memory for a one-hour scenario and for a long one
# (72 hours of standing, walking, running and lying by default), and the growth between them.
# A demo runs as long as its scenario, with flat memory; the run fails when the long scenario
# does not end with its summary, or when the peak grows by more than LIMIT_KB (8192 by default).
# Usage: bench/demo_soak.sh [ZQECG] [SCENARIO]
set -euo pipefail
zq=${1:-build/release/tools/zqecg/zqecg}
long=${2:-stand:86400,walk:86400@105,run:43200@170,lie:43200}
limit=${LIMIT_KB:-8192}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
peak() {  # scenario -> peak resident KB; the summary line in $dir/last.json
  /usr/bin/time -f "%M" -o "$dir/rss" "$zq" --home "$dir/h$RANDOM" demo --json --speed 0 --scenario "$1" \
    | tail -1 >"$dir/last.json"
  grep -q '"event":"summary"' "$dir/last.json" || { echo "demo_soak: $1 did not end with its summary" >&2; exit 1; }
  cat "$dir/rss"
}
short=$(peak stand:3600)
start=$(date +%s)
big=$(peak "$long")
end=$(date +%s)
seconds=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["recordFileSeconds"])' "$dir/last.json")
printf "scenario\tpeak KB\n1 h\t%d\n%s\t%d\n" "$short" "$long" "$big"
printf "recorded %s s of virtual time in %d s; growth %d KB\n" "$seconds" "$((end - start))" "$((big - short))"
[ "$((big - short))" -le "$limit" ] || { echo "demo_soak: memory grew by $((big - short)) KB" >&2; exit 1; }
