#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while (default 60 s in all,
# shared between the targets running in parallel). Skipped when clang/libFuzzer is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
probe='extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }'
if ! command -v clang++ >/dev/null || ! echo "$probe" | clang++ -x c++ -fsanitize=fuzzer -o /dev/null - 2>/dev/null; then
  echo "fuzz: clang with libFuzzer not available, skipped"
  exit 0
fi
scripts/build.sh fuzz
mkdir -p build/fuzz/corpus
pids=()
for f in build/fuzz/fuzz/*_fuzz; do
  [[ -x $f ]] || continue
  name=$(basename "$f")
  mkdir -p "build/fuzz/corpus/$name"
  ( "$f" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
      "build/fuzz/corpus/$name" >"build/fuzz/$name.log" 2>&1 && echo "fuzz: $name ok" ) &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
if ((status)); then
  for l in build/fuzz/*.log; do grep -q -E "ERROR|crash-|leak-|timeout-" "$l" && { echo "== $l"; tail -n 40 "$l"; }; done
  exit 1
fi
