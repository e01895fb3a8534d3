#!/usr/bin/env bash
# What the zqecg commands read: a file that is not a record file gets one message and exit 1 from
# every command that reads record files; foreign bytes after a record are not analysed; a
# directory's FIFO or link to a device is never opened; no command writes over one of its inputs.
set -euo pipefail
ZQ=$1
WORK=$2
rm -rf "$WORK"
mkdir -p "$WORK"
fail() { echo "input_cli_test: $*" >&2; exit 1; }

"$ZQ" simulate --scenario stand:60 --seed 3 -o "$WORK/good.bin" 2>/dev/null
head -c 5000 /dev/urandom >"$WORK/bad.bin"

# Every command that reads a record file, on a file that is not one.
commands=(
  "analyze BAD"
  "analyze BAD -o $WORK/out.jsonl"
  "live BAD -o $WORK/live"
  "render BAD -o $WORK/r.png"
  "export BAD --edf $WORK/x.edf"
  "frames BAD"
  "motion BAD"
  "ecg-trace BAD --format record"
)
for c in "${commands[@]}"; do
  set +e
  # shellcheck disable=SC2086
  timeout 60 "$ZQ" ${c//BAD/$WORK/bad.bin} >/dev/null 2>"$WORK/err"
  rc=$?
  set -e
  [ "$rc" -eq 1 ] || fail "$c: exit $rc ($(cat "$WORK/err"))"
  grep -qx "zqecg: $WORK/bad.bin: not a record file: no whole frame in 5000 bytes" "$WORK/err" ||
    fail "$c: $(cat "$WORK/err")"
done
[ ! -e "$WORK/out.jsonl" ] && [ ! -e "$WORK/r.png" ] && [ ! -e "$WORK/x.edf" ] || fail "an output of a failed command"

# 70,000 foreign bytes after a 60-s record: 60 s are analysed, the rest is reported skipped.
cat "$WORK/good.bin" <(head -c 70000 /dev/urandom) >"$WORK/tail.bin"
"$ZQ" analyze "$WORK/tail.bin" -o "$WORK/tail.jsonl" >"$WORK/tail.txt" 2>"$WORK/tail.err"
grep -q $'duration\t60.00 s' "$WORK/tail.txt" "$WORK/tail.err" || fail "record with a foreign tail: $(cat "$WORK/tail.txt" "$WORK/tail.err")"
grep -q "skipped 70000 bytes" "$WORK/tail.err" || fail "the foreign tail is not reported: $(cat "$WORK/tail.err")"

# analyze DIR reads regular files only: a FIFO and a link to /dev/zero are not opened.
mkdir "$WORK/dir"
cp "$WORK/good.bin" "$WORK/dir/a.bin"
mkfifo "$WORK/dir/fifo.bin"
ln -s /dev/zero "$WORK/dir/zero.bin"
set +e
timeout 60 "$ZQ" analyze "$WORK/dir" -o "$WORK/dirout" >"$WORK/dir.txt" 2>"$WORK/dir.err"
rc=$?
set -e
[ "$rc" -eq 0 ] || fail "analyze DIR: exit $rc ($(cat "$WORK/dir.err"))"
grep -q "^total	1 files" "$WORK/dir.txt" || fail "analyze DIR: $(cat "$WORK/dir.txt")"
set +e
timeout 20 "$ZQ" analyze "$WORK/dir/fifo.bin" >/dev/null 2>"$WORK/err"
rc=$?
set -e
[ "$rc" -eq 1 ] && grep -q "not a regular file" "$WORK/err" || fail "a FIFO given by name: exit $rc ($(cat "$WORK/err"))"

# A small WFDB record (10 s at 360 Hz, format 16) with ten reference beats.
mkdir "$WORK/r"
python3 - "$WORK/r" <<'EOF'
import math, struct, sys
d = sys.argv[1]
open(f"{d}/rec.hea", "w").write("rec 1 360 3600\nrec.dat 16 200 12 0\n")
samples = [int(200 * math.exp(-((i % 360) - 40) ** 2 / 20.0)) for i in range(3600)]
open(f"{d}/rec.dat", "wb").write(struct.pack("<3600h", *samples))
words = [(1 << 10) | 40] + [(1 << 10) | 360] * 9 + [0]
open(f"{d}/rec.atr", "wb").write(struct.pack(f"<{len(words)}H", *words))
EOF
cp "$WORK/r/rec.atr" "$WORK/r/rec.zqrs"
before=$(cat "$WORK"/r/rec.* | md5sum)
refused=(
  "import-wfdb $WORK/r/rec -o $WORK/r/rec.dat"
  "import-wfdb $WORK/r/rec --values $WORK/r/rec.hea"
  "import-wfdb $WORK/r/rec -o $WORK/out.bin --values $WORK/r/rec.dat"
  "eval-qrs $WORK/r/rec --skip 0 --annotator zqrs --annotations-dir $WORK/r"
)
ln "$WORK/r/rec.dat" "$WORK/hardlink.bin"
refused+=("import-wfdb $WORK/r/rec -o $WORK/hardlink.bin")
for c in "${refused[@]}"; do
  set +e
  # shellcheck disable=SC2086
  "$ZQ" $c >/dev/null 2>"$WORK/err"
  rc=$?
  set -e
  [ "$rc" -eq 1 ] && grep -q "is an input of this command: refusing to write over it" "$WORK/err" ||
    fail "$c: exit $rc ($(cat "$WORK/err"))"
done
set +e
"$ZQ" eval-qrs "$WORK/r/rec" --skip 0 >>"$WORK/r/rec.atr" 2>"$WORK/err"
rc=$?
set -e
[ "$rc" -eq 1 ] && grep -q "standard output is an input of this command" "$WORK/err" ||
  fail "eval-qrs appending to its reference: exit $rc ($(cat "$WORK/err"))"
[ "$(cat "$WORK"/r/rec.* | md5sum)" = "$before" ] || fail "a refused command changed the record"
[ ! -e "$WORK/out.bin" ] || fail "import-wfdb wrote -o although --values was refused"
# Outputs that are not inputs are written.
"$ZQ" eval-qrs "$WORK/r/rec" --skip 0 --annotations-dir "$WORK/r" >/dev/null 2>"$WORK/err" || fail "eval-qrs: $(cat "$WORK/err")"
[ -s "$WORK/r/rec.zqrs" ] && ! cmp -s "$WORK/r/rec.zqrs" "$WORK/r/rec.atr" || fail "eval-qrs did not write its detections"
"$ZQ" import-wfdb "$WORK/r/rec" -o "$WORK/rec.bin" 2>/dev/null || fail "import-wfdb to a new file"
echo "input_cli_test: ok"
