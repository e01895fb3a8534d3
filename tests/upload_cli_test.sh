#!/usr/bin/env bash
# zqecg upload, pending, record and demo with and without a reachable service:
#  - without settings or without a service the record is kept pending (exit 0, saying why),
#    pending lists it, --retry without settings fails, a missing file fails, and neither the
#    secret nor the app identifier shows in anything the tool writes;
#  - with a service (a stand-in on loopback), record and demo upload what they recorded, an
#    upload of a record that is not the last one carries the record's own figures, an empty app
#    identifier is warned about, and three retries at once send every pending record once.
set -u
ZQ=$1
WORK=$2
HERE=$(cd "$(dirname "$0")" && pwd)
rm -rf "$WORK" && mkdir -p "$WORK/home/Documents"
fail() { echo "FAIL: $*"; exit 1; }
SERVER=
trap '[ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null' EXIT
export ZQ_HOME=$WORK/home
unset ZQ_OSS_ENDPOINT ZQ_OSS_ACCESS_KEY_ID ZQ_OSS_ACCESS_KEY_SECRET ZQ_OSS_BUCKET ZQ_SERVICE_BASE_URL ZQ_OSS_CA_FILE ZQ_APP_ID
"$ZQ" simulate --scenario stand:20 -o "$WORK/home/Documents/rec1.bin" >/dev/null 2>&1 || fail "simulate rec1"
"$ZQ" simulate --scenario walk:20@110 --seed 2 -o "$WORK/home/Documents/rec2.bin" >/dev/null 2>&1 || fail "simulate rec2"

out=$("$ZQ" upload "$WORK/home/Documents/rec1.bin" 2>&1) || fail "upload without settings: exit $?"
grep -q "no upload settings; the upload is pending" <<<"$out" || fail "upload message: $out"
out=$("$ZQ" pending 2>&1) || fail "pending: exit $?"
grep -q "pending uploads	1" <<<"$out" || fail "pending list: $out"
"$ZQ" pending --retry >/dev/null 2>&1 && fail "retry without settings succeeded"

# Settings from the environment, nothing listening: still pending, and nothing secret written.
port=9  # discard port: nothing listens on loopback
export ZQ_OSS_ENDPOINT=http://127.0.0.1:$port ZQ_OSS_ACCESS_KEY_ID=LTAIcliKeyId0001
export ZQ_OSS_ACCESS_KEY_SECRET=CliSecretCliSecretCliSecret123 ZQ_SERVICE_BASE_URL=http://127.0.0.1:$port/
export ZQ_APP_ID=cli-app-identifier-77
out=$("$ZQ" upload "$WORK/home/Documents/rec2.bin" 2>&1) || fail "upload, service down: exit $?"
grep -q "not stored; the upload is pending: the object store could not be reached" <<<"$out" || fail "upload message: $out"
out+=$("$ZQ" pending --retry 2>&1) || fail "retry: exit $?"
grep -q "pending uploads	2" <<<"$out" || fail "after retry: $out"
grep -q -e "$ZQ_OSS_ACCESS_KEY_SECRET" -e "$ZQ_APP_ID" <<<"$out" && fail "a secret was written: $out"
"$ZQ" upload "$WORK/home/Documents/none.bin" >/dev/null 2>&1 && fail "missing file accepted"

# A settings file that is a symbolic link is refused as such.
mkdir -p "$WORK/home/Preferences" && echo '{}' >"$WORK/real.json" && chmod 600 "$WORK/real.json"
ln -sf "$WORK/real.json" "$WORK/home/Preferences/upload.json"
out=$("$ZQ" pending --retry 2>&1)
grep -q "upload.json: it is a symbolic link" <<<"$out" || fail "symlinked settings: $out"
grep -q "Inappropriate ioctl" <<<"$out" && fail "symlinked settings: $out"
rm "$WORK/home/Preferences/upload.json"

# A stand-in service whose puts take a while, so that retries meet.
python3 "$HERE/support/upload_servers.py" "$WORK/port" "$WORK/served.log" 0.05 &
SERVER=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
[ -s "$WORK/port" ] || fail "the stand-in service did not start"
port=$(cat "$WORK/port")
export ZQ_OSS_ENDPOINT=http://127.0.0.1:$port ZQ_SERVICE_BASE_URL=http://127.0.0.1:$port/

# Six more pending records; three retries at once put and report each of the eight once.
for i in 3 4 5 6 7 8; do
  "$ZQ" simulate --scenario stand:10 --seed $i -o "$WORK/home/Documents/rec$i.bin" >/dev/null 2>&1 || fail "simulate $i"
  ZQ_OSS_ENDPOINT=http://127.0.0.1:9 "$ZQ" upload "$WORK/home/Documents/rec$i.bin" >/dev/null 2>&1 || fail "upload $i"
done
"$ZQ" pending | grep -q "pending uploads	8" || fail "eight pending: $("$ZQ" pending)"
"$ZQ" pending --retry >"$WORK/r1" 2>&1 & r1=$!
"$ZQ" pending --retry >"$WORK/r2" 2>&1 & r2=$!
"$ZQ" pending --retry >"$WORK/r3" 2>&1 & r3=$!
wait $r1 && wait $r2 && wait $r3 || fail "concurrent retries: $(cat "$WORK"/r?)"
puts=$(grep -c '^PUT ' "$WORK/served.log")
distinct=$(grep '^PUT ' "$WORK/served.log" | sort -u | wc -l)
reports=$(grep -c '^REPORT ' "$WORK/served.log")
[ "$puts" = 8 ] && [ "$distinct" = 8 ] && [ "$reports" = 8 ] || fail "retries sent $puts puts ($distinct distinct), $reports reports"
grep -q "pending uploads	0" "$WORK/r3" || fail "left pending: $(cat "$WORK/r3")"
: >"$WORK/served.log"

# record with settings uploads what it recorded; its report has the record's figures.
out=$("$ZQ" record --simulate --name live1 --seconds 20 2>&1 >/dev/null) || fail "record: exit $?"
grep -q "live1.bin uploaded: stored and reported" <<<"$out" || fail "record upload: $out"
report=$(grep '^REPORT ' "$WORK/served.log" | tail -1)
grep -q '"avgHr": [1-9]' <<<"$report" && grep -q '"startTime": [1-9]' <<<"$report" || fail "record's report: $report"

# An older record (not the last one) is reported with its own figures, and an empty app
# identifier is a warning.
out=$(ZQ_APP_ID= "$ZQ" upload "$WORK/home/Documents/rec2.bin" 2>&1) || fail "upload of an older record: exit $?"
grep -q "is not the last record" <<<"$out" || fail "older record message: $out"
grep -q "warning: no app identifier is set" <<<"$out" || fail "no app id warning: $out"
report=$(grep '^REPORT ' "$WORK/served.log" | tail -1)
grep -q '"avgHr": [1-9]' <<<"$report" && grep -q '"startTime": [1-9]' <<<"$report" || fail "older record's report: $report"
grep -q '"secureKey": ""' <<<"$report" || fail "secureKey: $report"

# demo with settings uploads its record too.
out=$("$ZQ" demo --speed 0 --scenario stand:25 2>&1 >/dev/null) || fail "demo: exit $?"
grep -q "demo-.*\.bin uploaded: stored and reported" <<<"$out" || fail "demo upload: $out"
[ "$(grep -c '^REPORT ' "$WORK/served.log")" = 3 ] || fail "reports: $(cat "$WORK/served.log")"
# Two different records of one name uploaded in the same second keep two pending entries.
mkdir -p "$WORK/a" "$WORK/b"
"$ZQ" simulate --scenario stand:10 --seed 11 -o "$WORK/a/same.bin" >/dev/null 2>&1 || fail "simulate a"
"$ZQ" simulate --scenario stand:10 --seed 12 -o "$WORK/b/same.bin" >/dev/null 2>&1 || fail "simulate b"
export ZQ_OSS_ENDPOINT=http://127.0.0.1:9
"$ZQ" upload "$WORK/a/same.bin" >/dev/null 2>&1 & ua=$!
"$ZQ" upload "$WORK/b/same.bin" >/dev/null 2>&1 & ub=$!
wait $ua && wait $ub || fail "uploads of one name"
"$ZQ" pending | grep -q "pending uploads	2" || fail "one name, two records: $("$ZQ" pending)"
echo "upload cli: ok"
