#!/usr/bin/env bash
# `zqecg eval-qrs --jobs 1` over the MIT-BIH records of RECORDS, two builds in alternating runs
# (old, new, new, old, ...) on one core: wall, user and system seconds and page faults of each
# run (from /usr/bin/time), then the best and the median of each build and new / old. Also says
# whether the two builds print the same figures.
# Usage: bench/eval_qrs_paired.sh OLD_ZQECG NEW_ZQECG [PAIRS] [MITDB_DIR] [CPU]
# Environment: REPEAT=K gives each run the record list K times (longer runs, finer ratios);
# NEW_ARGS="..." adds options to the new build's runs (e.g. "--resampler hq").
set -euo pipefail
old=$1 new=$2
pairs=${3:-7}
db=${4:-$(cd "$(dirname "$0")/.." && pwd)/../shared/data/mitdb}
cpu=${5:-0}
py=/usr/bin/python3
[ -x "$py" ] || py=python3
records=$(sed "s|^|$db/|" "$db/RECORDS")
records=$(for _ in $(seq "${REPEAT:-1}"); do echo "$records"; done)
read -r -a new_args <<<"${NEW_ARGS:-}"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# shellcheck disable=SC2086
"$old" eval-qrs --jobs 1 $records >"$out/old.txt"
# shellcheck disable=SC2086
"$new" eval-qrs --jobs 1 "${new_args[@]}" $records >"$out/new.txt"
if cmp -s "$out/old.txt" "$out/new.txt"; then echo "figures: the same"; else echo "figures: DIFFERENT"; diff "$out/old.txt" "$out/new.txt" || true; fi
printf "run\tbuild\twall_s\tuser_s\tsys_s\tminor_faults\tmax_rss_kb\n"
for r in $(seq "$pairs"); do
  if [ $((r % 2)) = 1 ]; then order="old new"; else order="new old"; fi
  for side in $order; do
    bin=$old
    extra=()
    if [ "$side" = new ]; then bin=$new; extra=("${new_args[@]}"); fi
    # shellcheck disable=SC2086
    /usr/bin/time -f "%e %U %S %R %M" -o "$out/t" taskset -c "$cpu" "$bin" eval-qrs --jobs 1 "${extra[@]}" $records >/dev/null
    read -r wall user sys faults rss <"$out/t"
    printf "%d\t%s\t%s\t%s\t%s\t%s\t%s\n" "$r" "$side" "$wall" "$user" "$sys" "$faults" "$rss" | tee -a "$out/runs"
  done
done
"$py" - "$out/runs" <<'EOF'
import statistics, sys
runs = {"old": [], "new": []}
for line in open(sys.argv[1]):
    f = line.split("\t")
    runs[f[1]].append([float(x) for x in f[2:]])
cols = ["wall_s", "user_s", "sys_s", "minor_faults", "max_rss_kb"]
print()
print(f"{'':<14}" + "".join(f"{c:>14}" for c in cols))
for stat, fn in (("best", min), ("median", statistics.median)):
    vals = {s: [fn(r[i] for r in runs[s]) for i in range(len(cols))] for s in runs}
    for s in ("old", "new"):
        print(f"{s + ' ' + stat:<14}" + "".join(f"{v:>14.3f}" if i < 3 else f"{v:>14.0f}" for i, v in enumerate(vals[s])))
    print(f"{'new/old ' + stat:<14}" + "".join(f"{n / o:>14.3f}" if o else f"{'-':>14}" for n, o in zip(vals["new"], vals["old"])))
EOF
