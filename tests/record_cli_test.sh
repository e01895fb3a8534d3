#!/usr/bin/env bash
# zqecg record and records end to end, with --home and ZQ_HOME; then recordings killed with
# SIGKILL at random moments: the record file stays readable by analyze and the user defaults
# stay a whole JSON file.
set -euo pipefail
ZQ=$1
WORK=$2
rm -rf "$WORK"
mkdir -p "$WORK"
fail() { echo "record_cli_test: $*" >&2; exit 1; }

# Two recordings under one name append; the summary names the record.
"$ZQ" record --simulate --scenario stand:10,walk:20@110 --name first --home "$WORK/h" >"$WORK/r1.txt" 2>"$WORK/r1.err"
grep -q $'^30\t' "$WORK/r1.txt" || fail "no line for second 30: $(cat "$WORK/r1.txt")"
grep -q "^last record	$WORK/h/Documents/first.bin" "$WORK/r1.txt" || fail "summary: $(tail -3 "$WORK/r1.txt")"
size1=$(stat -c %s "$WORK/h/Documents/first.bin")
ZQ_HOME="$WORK/h" "$ZQ" record --simulate --scenario walk:20 --name first >/dev/null 2>&1
size2=$(stat -c %s "$WORK/h/Documents/first.bin")
[ "$size2" -gt "$size1" ] || fail "the second recording did not append ($size1, $size2)"
"$ZQ" records --home "$WORK/h" >"$WORK/list.txt"
grep -q $'^first\t'"$size2"$'\t' "$WORK/list.txt" || fail "records: $(cat "$WORK/list.txt")"
grep -q "^last record	$WORK/h/Documents/first.bin" "$WORK/list.txt" || fail "records summary: $(cat "$WORK/list.txt")"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["ZQLASTRECORDFILE"]["fileName"]=="first"' \
  "$WORK/h/Preferences/defaults.json" || fail "defaults.json"
"$ZQ" analyze "$WORK/h/Documents/first.bin" -o "$WORK/a.jsonl" >/dev/null 2>"$WORK/a.err" || fail "analyze: $(cat "$WORK/a.err")"

# A record name that would leave the documents directory is refused before anything is done.
set +e
"$ZQ" record --simulate --name ../escape --home "$WORK/h" >/dev/null 2>&1
rc=$?
set -e
[ "$rc" -eq 2 ] || fail "a bad record name gave exit $rc"
[ ! -e "$WORK/h/escape.bin" ] || fail "a file outside the documents directory"

# Killed with SIGKILL while recording, again and again under one name. The scenario (100 hours)
# runs far longer than the wait on any machine; a run that has ended anyway is not killed, and
# most kills must find the recording still running.
killed=0
for i in 1 2 3 4 5 6 7 8; do
  "$ZQ" record --simulate --scenario walk:360000@105 --seed "$i" --name crash --home "$WORK/k" >/dev/null 2>&1 &
  pid=$!
  sleep "0.$(( (RANDOM % 8) + 2 ))"
  if kill -9 "$pid" 2>/dev/null; then killed=$((killed + 1)); fi
  wait "$pid" 2>/dev/null || true
done
[ "$killed" -ge 6 ] || fail "only $killed of 8 recordings were still running when killed"
rec="$WORK/k/Documents/crash.bin"
[ -s "$rec" ] || fail "nothing recorded before the kills"
"$ZQ" analyze "$rec" -o "$WORK/k.jsonl" >"$WORK/k.out" 2>"$WORK/k.err" || fail "analyze after kills: $(cat "$WORK/k.err")"
grep -q "^duration" "$WORK/k.out" || fail "analyze summary: $(cat "$WORK/k.out")"
if [ -e "$WORK/k/Preferences/defaults.json" ]; then
  python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$WORK/k/Preferences/defaults.json" || fail "damaged defaults"
fi
ls "$WORK/k/Preferences" | grep -q damaged && fail "defaults were set aside as damaged"
"$ZQ" records --home "$WORK/k" >/dev/null || fail "records after kills"
echo "record_cli_test: ok"
