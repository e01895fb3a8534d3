#!/usr/bin/env bash
# zqecg scan and record --device: on the simulated recorders, then through BlueZ against
# python3-dbusmock's BlueZ template on a private bus (skipped where dbus-daemon or the mock is
# missing): scan lists the recorder and the refused one, record connects, rides out a link loss
# and ends with the summary. Without BlueZ, or without an adapter, both fail unless --simulate.
set -euo pipefail
ZQ=$1
WORK=$2
DRIVER=$3
rm -rf "$WORK"
mkdir -p "$WORK"
fail() { echo "link_cli_test: $*" >&2; exit 1; }
# Nothing here may reach a real bluetoothd.
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$WORK/no-such-bus"

# --- the simulator ---
"$ZQ" scan --simulate --seconds 2 --home "$WORK/h" >"$WORK/scan.txt" 2>"$WORK/scan.err" || fail "scan: $(cat "$WORK/scan.err")"
grep -q $'^recorder\t00:5A:51:00:00:01\t2106151101004711\t1101\t-58\tVantrel$' "$WORK/scan.txt" || fail "scan: $(cat "$WORK/scan.txt")"
grep -q $'^refused\t00:5A:51:00:00:02\t2106151102000815\t1102\t-71\t非指定设备 (code 2): not the recorder model this kit is set to$' "$WORK/scan.txt" || fail "refused: $(cat "$WORK/scan.txt")"
[ "$(wc -l <"$WORK/scan.txt")" -eq 3 ] || fail "the band of another name was listed: $(cat "$WORK/scan.txt")"
# Without BlueZ nothing stands in: scan and record --device fail with what is missing and what to do.
set +e
"$ZQ" scan --seconds 1 --home "$WORK/h" >"$WORK/scan2.txt" 2>"$WORK/scan2.err"; rc=$?
"$ZQ" record --device 00:5A:51:00:00:01 --name nobt --seconds 5 --home "$WORK/h" >"$WORK/nobt.txt" 2>"$WORK/nobt.err"; rc2=$?
set -e
[ "$rc" -eq 1 ] || fail "scan without BlueZ gave exit $rc: $(cat "$WORK/scan2.txt")"
[ ! -s "$WORK/scan2.txt" ] || fail "scan without BlueZ listed: $(cat "$WORK/scan2.txt")"
for f in scan2 nobt; do
  for what in "no Bluetooth" "systemctl start bluetooth" "bluetoothctl" "--simulate"; do
    grep -qF -- "$what" "$WORK/$f.err" || fail "$f: no \"$what\" in: $(cat "$WORK/$f.err")"
  done
done
[ "$rc2" -eq 1 ] || fail "record --device without BlueZ gave exit $rc2"
[ ! -e "$WORK/h/Documents/nobt.bin" ] || fail "a record file without Bluetooth"

"$ZQ" record --simulate --device 00:5a:51:00:00:01 --name viakit --seconds 20 --home "$WORK/h" \
  >"$WORK/rec.txt" 2>"$WORK/rec.err" || fail "record --device: $(cat "$WORK/rec.err")"
grep -q $'^20\t[0-9]' "$WORK/rec.txt" || fail "no line for second 20: $(cat "$WORK/rec.txt")"
grep -q "^last record	$WORK/h/Documents/viakit.bin" "$WORK/rec.txt" || fail "summary: $(tail -4 "$WORK/rec.txt")"
grep -q $'^link\tlosses 0\treconnections 0' "$WORK/rec.txt" || fail "link line: $(tail -2 "$WORK/rec.txt")"
[ -s "$WORK/h/Documents/viakit.bin" ] || fail "no record file"
set +e
"$ZQ" record --simulate --device 00:5A:51:00:00:02 --name refused --home "$WORK/h" >/dev/null 2>"$WORK/ref.err"; rc=$?
"$ZQ" record --name nothing --home "$WORK/h" >/dev/null 2>&1; rc2=$?
set -e
[ "$rc" -eq 1 ] && grep -q "not a designated recorder: 非指定设备 (code 2): 00:5A:51:00:00:02, model 1102, not the recorder model this kit is set to" "$WORK/ref.err" || fail "refused record: $rc $(cat "$WORK/ref.err")"
[ "$rc2" -eq 2 ] || fail "record without --device or --simulate gave exit $rc2"
[ ! -e "$WORK/h/Documents/refused.bin" ] || fail "a record file for a refused recorder"

# --- BlueZ on the mock ---
[ -x /usr/bin/python3 ] || { echo "link_cli_test: ok (simulator only; no /usr/bin/python3)"; exit 0; }
mkdir -p "$WORK/mock"
coproc DRV { /usr/bin/python3 "$DRIVER" "$WORK/mock"; }
read -r first <&"${DRV[0]}"
case "$first" in
  ready*) ;;
  skip*) echo "link_cli_test: ok (simulator only; ${first#skip })"; exit 0 ;;
  *) fail "the mock did not start: $first" ;;
esac
export DBUS_SYSTEM_BUS_ADDRESS="${first#ready }"
mock() {
  echo "$*" >&"${DRV[1]}"
  local answer
  read -r answer <&"${DRV[0]}"
  case "$answer" in ok*) ;; *) fail "mock $1: $answer" ;; esac
}
REC=C0:5A:51:00:22:01
# BlueZ without an adapter: no recorder, and the reason.
set +e
"$ZQ" scan --seconds 1 --home "$WORK/b" >/dev/null 2>"$WORK/noad.err"; rc=$?
set -e
[ "$rc" -eq 1 ] && grep -q "BlueZ has no Bluetooth adapter" "$WORK/noad.err" || fail "scan without an adapter: $rc $(cat "$WORK/noad.err")"
mock adapter
mock device $REC Vantrel 34124d049304157b 00000010-7a51-4b28-9e3c-5d1f6a2b8c47 -52
mock gatt $REC
mock device C0:5A:51:00:22:02 Vantrel 34124e049304157b 00000010-7a51-4b28-9e3c-5d1f6a2b8c47 -80

"$ZQ" scan --seconds 1 --home "$WORK/b" >"$WORK/bscan.txt" 2>"$WORK/bscan.err" || fail "BlueZ scan: $(cat "$WORK/bscan.err")"
grep -q "through BlueZ, adapter /org/bluez/hci0" "$WORK/bscan.err" || fail "BlueZ scan backend: $(cat "$WORK/bscan.err")"
grep -q $'^recorder\t'"$REC"$'\t2106151101004684\t1101\t-52\tVantrel$' "$WORK/bscan.txt" || fail "BlueZ scan: $(cat "$WORK/bscan.txt")"
grep -q $'^refused\tC0:5A:51:00:22:02\t2106151102004684\t1102\t-80\t' "$WORK/bscan.txt" || fail "BlueZ refused: $(cat "$WORK/bscan.txt")"

"$ZQ" simulate --seconds 40 --seed 3 -o "$WORK/frames.bin" >/dev/null
"$ZQ" record --device "$REC" --name overbluez --seconds 20 --home "$WORK/b" >"$WORK/brec.txt" 2>"$WORK/brec.err" &
rec_pid=$!
mock wait-notifying $REC 20
mock stream-file $REC "$WORK/frames.bin" 0 200 50 10
mock drop $REC
mock wait-notifying $REC 20
mock stream-file $REC "$WORK/frames.bin" 200 300 50 10
wait "$rec_pid" || fail "BlueZ record: $(cat "$WORK/brec.err")"
# Frames come faster than real time here, so the last line may be past second 20.
grep -Eq $'^([2-9][0-9]|[1-9][0-9]{2,})\t[0-9]' "$WORK/brec.txt" || fail "BlueZ record lines: $(cat "$WORK/brec.txt")"
grep -q $'^link\tlosses 1\treconnections 1' "$WORK/brec.txt" || fail "BlueZ link line: $(tail -3 "$WORK/brec.txt") $(cat "$WORK/brec.err")"
grep -q "^last record	$WORK/b/Documents/overbluez.bin" "$WORK/brec.txt" || fail "BlueZ summary: $(tail -4 "$WORK/brec.txt")"
mock quit
echo "link_cli_test: ok"
