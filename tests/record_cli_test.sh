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

# --seconds N stores N seconds of frames (the recording starts past the processor's start
# gate), through the processor alone and through the whole kit; the summary and records agree.
for c in "p2 2" "p10 10" "p61 61" "k10 10 --device 00:5A:51:00:00:01"; do
  set -- $c
  name=$1 n=$2
  shift 2
  "$ZQ" record --simulate "$@" --name "$name" --seconds "$n" --home "$WORK/s" >"$WORK/$name.txt" 2>"$WORK/$name.err" \
    || fail "$name: $(cat "$WORK/$name.err")"
  grep -q "start gate" "$WORK/$name.err" || fail "$name: the wait for the start gate is not said"
  "$ZQ" records --home "$WORK/s" >"$WORK/s.txt"
  python3 - "$WORK/$name.txt" "$WORK/s.txt" "$name" "$n" <<'PY' || fail "$name: $(cat "$WORK/$name.txt" "$WORK/s.txt")"
import sys
out, lst, name, n = open(sys.argv[1]).read().splitlines(), open(sys.argv[2]).read().splitlines(), sys.argv[3], float(sys.argv[4])
row = [l.split("\t") for l in lst if l.startswith(name + "\t")][0]
listed = float(row[2])
assert n <= listed < n + 0.06, ("stored", listed)
assert int(row[1]) >= listed / 0.06 * 64
said = [l for l in out if l.startswith("start\t")][0].split("\t")
assert said[3] == "%.2f s" % listed, said
summary = [l for l in lst if l.startswith("start\t")][0].split("\t")
assert summary[3] == "%.2f s" % listed, summary
# One start time for the record: the list's is the summary's.
assert summary[1].split("(")[1].rstrip(")") == row[3], (summary, row)
PY
done
# --beats clinical through the kit: the same record file and lines, then the clinical layer's
# burden of the recording (the first seconds of the walk are many beats, every one classed).
for b in engine clinical; do
  "$ZQ" record --simulate --device 00:5A:51:00:00:01 --scenario stand:20,walk:40@110 --name "k$b" --beats "$b" \
    --home "$WORK/c$b" >"$WORK/c$b.txt" 2>"$WORK/c$b.err" || fail "--beats $b: $(cat "$WORK/c$b.err")"
done
cmp -s "$WORK/cengine/Documents/kengine.bin" "$WORK/cclinical/Documents/kclinical.bin" \
  || fail "--beats clinical changed the record file"
# (The start is the wall clock's: the two runs may begin in different seconds.)
same_lines() { grep -v -e '^last record' -e '^clinical burden' "$1" | sed -E 's/^start\t[0-9]+ ms/start\tT ms/'; }
diff <(same_lines "$WORK/cengine.txt") <(same_lines "$WORK/cclinical.txt") \
  >/dev/null || fail "--beats clinical changed the lines: $(diff "$WORK/cengine.txt" "$WORK/cclinical.txt")"
grep -q 'clinical burden' "$WORK/cengine.txt" && fail "a burden without --beats clinical"
tail -1 "$WORK/cclinical.txt" | grep -qE $'^clinical burden\tVEB [0-9]+[.][0-9]{2} %\tSVEB [0-9.]+ %\tbeats (6[0-9]|7[0-9]|8[0-9])\tV [0-9]+\tS [0-9]+\tcoverage 100[.]00 %$' \
  || fail "the clinical burden: $(tail -2 "$WORK/cclinical.txt")"

# A minute of a simulated recorder holds two of its 45-byte notifications; bytes really out of
# place are still reported as such.
grep -q $'^p61\t.*\t2 short notifications$' "$WORK/s.txt" || fail "short notifications: $(cat "$WORK/s.txt")"
head -c 10 /dev/urandom >>"$WORK/s/Documents/p61.bin"
"$ZQ" records --home "$WORK/s" | grep -q $'^p61\t.*\t2 short notifications\t(10 bytes not whole frames)$' \
  || fail "stray bytes: $("$ZQ" records --home "$WORK/s")"

# Stopped before the seconds asked: what the record holds is said.
"$ZQ" record --simulate --scenario walk:360000@105 --seconds 360000 --name cut --home "$WORK/s" \
  >"$WORK/cut.txt" 2>"$WORK/cut.err" &
pid=$!
for _ in $(seq 100); do [ -s "$WORK/s/Documents/cut.bin" ] && break; sleep 0.1; done
sleep 0.3
kill -INT "$pid"
wait "$pid" || fail "an interrupted recording failed: $(cat "$WORK/cut.err")"
grep -q "interrupted: this recording holds .* of the 360000.00 s asked" "$WORK/cut.err" || fail "cut: $(cat "$WORK/cut.err")"

# A record being written has one writer: a second one is refused before it records anything.
"$ZQ" record --simulate --scenario walk:360000@105 --name busy --home "$WORK/s" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 100); do [ -s "$WORK/s/Documents/busy.bin" ] && break; sleep 0.1; done
for extra in "" "--device 00:5A:51:00:00:01"; do
  set +e
  # shellcheck disable=SC2086
  "$ZQ" record --simulate $extra --name busy --seconds 2 --home "$WORK/s" >/dev/null 2>"$WORK/busy.err"
  rc=$?
  set -e
  [ "$rc" -eq 1 ] || fail "a second writer ($extra) gave exit $rc"
  grep -q "another recording is writing this record file" "$WORK/busy.err" || fail "busy: $(cat "$WORK/busy.err")"
done
kill -INT "$pid"
wait "$pid" || fail "the first writer failed"

# What is not a regular file in the record's place is refused (a FIFO does not block); a name
# too long for a file name is a usage error; a file-size limit loses notifications: exit 1 with
# the count in the summary, also through the kit.
mkdir -p "$WORK/s/Documents/adir.bin"
ln -s "$WORK/elsewhere" "$WORK/s/Documents/alink.bin"
mkfifo "$WORK/s/Documents/afifo.bin"
for n in adir alink afifo; do
  set +e
  timeout 20 "$ZQ" record --simulate --name "$n" --seconds 2 --home "$WORK/s" >/dev/null 2>"$WORK/$n.err"
  rc=$?
  set -e
  [ "$rc" -eq 1 ] || fail "$n.bin in the way gave exit $rc"
  grep -q "not a regular file" "$WORK/$n.err" || fail "$n: $(cat "$WORK/$n.err")"
done
[ ! -e "$WORK/elsewhere" ] || fail "the symbolic link was followed"
set +e
"$ZQ" record --simulate --name "$(printf 'x%.0s' $(seq 300))" --seconds 2 --home "$WORK/s" >/dev/null 2>"$WORK/long.err"
rc=$?
set -e
[ "$rc" -eq 2 ] || fail "a 300-character name gave exit $rc"
for extra in "" "--device 00:5A:51:00:00:01"; do
  set +e
  # shellcheck disable=SC2086
  (ulimit -f 20; exec "$ZQ" record --simulate $extra --name limited --seconds 20 --home "$WORK/f" >"$WORK/lim.txt" 2>"$WORK/lim.err")
  rc=$?
  set -e
  [ "$rc" -eq 1 ] || fail "lost notifications ($extra) gave exit $rc"
  grep -qE $'^this recording\tstored [0-9.]+ s\tlost [1-9][0-9]* notifications$' "$WORK/lim.txt" || fail "lim: $(cat "$WORK/lim.txt")"
  grep -q "notifications could not be stored (cannot write: File too large)" "$WORK/lim.err" || fail "lim: $(cat "$WORK/lim.err")"
  rm -rf "$WORK/f"
done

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
