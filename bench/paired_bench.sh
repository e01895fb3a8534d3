#!/usr/bin/env bash
# A/B comparison of one benchmark program built in two trees, in alternating runs on the same
# core (old, new, new, old, ...), so that both see the same machine at the same moment.
# Prints, per benchmark, the median CPU time of each build and new / old.
# Usage: bench/paired_bench.sh OLD_BUILD_DIR NEW_BUILD_DIR BENCH [ROUNDS] [CPU] [-- benchmark options]
#   e.g. bench/paired_bench.sh ../old/build/release build/release ecg_bench 7 3 -- --benchmark_min_time=1
set -euo pipefail
old=$1 new=$2 bench=$3
rounds=${4:-7}
cpu=${5:-0}
shift $(( $# < 5 ? $# : 5 ))
[ "${1:-}" = "--" ] && shift
py=/usr/bin/python3
[ -x "$py" ] || py=python3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for r in $(seq "$rounds"); do
  # Alternate which build goes first, so that a drift in the machine's load favours neither.
  if [ $((r % 2)) = 1 ]; then order="old new"; else order="new old"; fi
  for side in $order; do
    dir=$old
    [ "$side" = new ] && dir=$new
    taskset -c "$cpu" "$dir/bench/$bench" --benchmark_format=json "$@" >"$out/$side.$r.json" 2>/dev/null
  done
done
"$py" - "$out" "$rounds" <<'EOF'
import json, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
times = {"old": {}, "new": {}}
for side in times:
    for r in range(1, rounds + 1):
        for b in json.load(open(f"{out}/{side}.{r}.json"))["benchmarks"]:
            if b.get("run_type") == "aggregate":
                continue
            times[side].setdefault(b["name"], []).append(b["cpu_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]])
print(f"{'benchmark':<52} {'old ms':>10} {'new ms':>10} {'new/old':>8}  runs")
for name, old in times["old"].items():
    new = times["new"].get(name)
    if not new:
        continue
    o, n = statistics.median(old), statistics.median(new)
    print(f"{name:<52} {o * 1e3:10.2f} {n * 1e3:10.2f} {n / o:8.3f}  {len(old)}+{len(new)}")
EOF
