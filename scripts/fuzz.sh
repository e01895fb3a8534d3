#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 60), as many at once
# as there are jobs (ZQ_JOBS, else the number of cores), so every target gets a core for its
# whole time. Each starts from its committed seeds (fuzz/corpus/<target>/, copied into the
# build's working corpus) and its dictionary (fuzz/<name>.dict for <name>_fuzz) when there is one.
# ZQ_FUZZ_PRESET picks the build tree: "fuzz" (the default: -O1, only the fuzzed layers) or any
# preset configured with ZQ_FUZZ=ON (the asan preset is: CI fuzzes there, with no second build).
# Fails on a crash, a time-out, running out of memory, a leak, or any sanitizer report in a
# target's log; undefined behaviour is fatal in both builds. Skipped when clang/libFuzzer is
# missing. Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
preset=${ZQ_FUZZ_PRESET:-fuzz}
jobs=${ZQ_JOBS:-$(nproc)}
probe='extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }'
if ! command -v clang++ >/dev/null || ! echo "$probe" | clang++ -x c++ -fsanitize=fuzzer -o /dev/null - 2>/dev/null; then
  echo "fuzz: clang with libFuzzer not available, skipped"
  exit 0
fi
scripts/build.sh "$preset" zq_fuzzers

# What a sanitizer or libFuzzer prints when something went wrong.
reports='runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer|ERROR: libFuzzer|WARNING: AddressSanitizer|SUMMARY: [A-Za-z]*Sanitizer|UndefinedBehaviorSanitizer|==[0-9]+==ERROR|deadly signal'
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

tree=build/$preset
run=$tree/run
rm -rf "$run"
mkdir -p "$run/scratch"
export ZQ_FUZZ_SCRATCH=$PWD/$run/scratch  # where targets that write files write them
targets=()
if (($#)); then
  for t in "$@"; do targets+=("$tree/fuzz/$t"); done
else
  targets=("$tree"/fuzz/*_fuzz)
fi
for f in "${targets[@]}"; do
  [[ -x $f ]] || { echo "fuzz: no target $f"; exit 1; }
done

echo "fuzz: ${#targets[@]} targets, ${seconds} s each, $jobs at a time ($tree)"
names=()
running=0
for f in "${targets[@]}"; do
  name=$(basename "$f")
  corpus=$tree/corpus/$name
  mkdir -p "$corpus" "$run/$name-artifacts"
  if [[ -d fuzz/corpus/$name ]]; then cp -p fuzz/corpus/"$name"/* "$corpus"/; fi
  extra=()
  dict=fuzz/${name%_fuzz}.dict
  [[ -f $dict ]] && extra+=("-dict=$dict")
  if ((running >= jobs)); then
    wait -n || true  # a slot is free; every target's exit code is in its .rc file
    running=$((running - 1))
  fi
  {
    rc=0
    "$f" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$run/$name-artifacts/" "${extra[@]}" "$corpus" >"$run/$name.log" 2>&1 || rc=$?
    echo "$rc" >"$run/$name.rc"
  } &
  running=$((running + 1))
  names+=("$name")
done
wait

status=0
for name in "${names[@]}"; do
  log=$run/$name.log
  rc=$(cat "$run/$name.rc" 2>/dev/null || echo "none")
  why=()
  [[ $rc == 0 ]] || why+=("exit code $rc")
  grep -qE "$reports" "$log" && why+=(" sanitizer/fuzzer report in the log")
  [[ -n $(ls -A "$run/$name-artifacts") ]] && why+=(" inputs kept: $(ls "$run/$name-artifacts" | tr '\n' ' ')")
  runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || echo "?")
  if ((${#why[@]})); then
    status=1
    echo "fuzz: $name FAILED ($(IFS=';'; echo "${why[*]}")); log $log"
    grep -nE "$reports" "$log" | head -n 5 || true
    tail -n 30 "$log"
  else
    echo "fuzz: $name ok ($runs runs, corpus $(ls "$tree/corpus/$name" | wc -l) inputs)"
  fi
done
exit $status
