#!/usr/bin/env bash
# zqecg serve as a command: its usage errors, and a monitor that starts, answers and ends by itself.
set -uo pipefail
zq=$1
work=$2
driver=${3:-}
rm -rf "$work" && mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

expect_exit() {  # CODE TEXT ARGS...
  local code=$1 text=$2
  shift 2
  "$zq" --home "$work/home" "$@" >"$work/out" 2>"$work/err"
  local got=$?
  [[ $got -eq $code ]] || fail "zqecg $* exited $got, not $code: $(cat "$work/err")"
  grep -q -- "$text" "$work/out" "$work/err" || fail "zqecg $*: no \"$text\" in $(cat "$work/out" "$work/err")"
}

expect_exit 2 "give --simulate" serve
expect_exit 2 "ADDRESS:PORT" serve --simulate --listen nowhere
expect_exit 2 "does not go with --simulate" serve --simulate --device 00:5A:51:00:00:01
expect_exit 2 "AFTER:AWAY" serve --simulate --simulate-drop soon --for 1 --listen 127.0.0.1:0
expect_exit 1 "not an address" serve --simulate --listen nowhere:80 --for 1
expect_exit 2 "beats" serve --simulate --beats atr --for 1
expect_exit 2 "requires --simulate" serve --device 00:5A:51:00:00:01 --simulate-variability 0.3 --for 1
expect_exit 0 "monitor at http://127.0.0.1:" serve --simulate --beats clinical --rhythm --simulate-pvc 0.1 \
  --simulate-variability 0.3 --listen 127.0.0.1:0 --for 2
expect_exit 0 "monitor at http://127.0.0.1:" serve --simulate --wearers 2 --listen 127.0.0.1:0 --for 2
expect_exit 0 "access token secret-1" serve --simulate --listen 127.0.0.1:0 --token secret-1 --for 1
grep -q "monitor at http://127.0.0.1:[0-9]*/?token=secret-1" "$work/out" || fail "the address carries no token: $(cat "$work/out")"

# Nothing here may reach a real bluetoothd; without BlueZ, --device is an error (no simulated stand-in).
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-such-bus"
expect_exit 1 "--simulate for simulated wearers" serve --device 00:5A:51:00:00:01 --listen 127.0.0.1:0 --for 1

get() {  # PORT PATH: the answer of a GET
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$2" "$1" >&3
  cat <&3
  exec 3<&-
}
await_port() {  # OUT: the port the monitor printed
  for _ in $(seq 100); do grep -q "monitor at" "$1" && break; sleep 0.1; done
  sed -n 's|.*http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$1"
}

# While it runs it answers on its port; Ctrl-C (SIGINT) ends it cleanly.
"$zq" --home "$work/home" serve --simulate --listen 127.0.0.1:0 --for 60 >"$work/out" 2>"$work/err" &
pid=$!
port=$(await_port "$work/out")
[[ -n $port ]] || fail "no address printed"
reply=$(get "$port" /api/wearers)
grep -q "HTTP/1.1 200" <<<"$reply" || fail "GET /api/wearers: $reply"
grep -q '"Wearer 1"' <<<"$reply" || fail "no wearer in $reply"
kill -INT $pid
wait $pid || fail "serve did not end cleanly on SIGINT (exit $?)"

# A recorder through BlueZ (python3-dbusmock's template on a private bus), where the mock runs.
if [[ -z $driver || ! -x /usr/bin/python3 ]]; then echo "serve cli test passed (no BlueZ mock)"; exit 0; fi
mkdir -p "$work/mock"
coproc DRV { /usr/bin/python3 "$driver" "$work/mock"; }
read -r first <&"${DRV[0]}"
case "$first" in
  ready*) ;;
  skip*) echo "serve cli test passed (no BlueZ mock: ${first#skip })"; exit 0 ;;
  *) fail "the mock did not start: $first" ;;
esac
export DBUS_SYSTEM_BUS_ADDRESS="${first#ready }"
mock() {
  echo "$*" >&"${DRV[1]}"
  local answer
  read -r answer <&"${DRV[0]}"
  case "$answer" in ok*) ;; *) fail "mock $1: $answer" ;; esac
}
rec=C0:5A:51:00:22:01
mock adapter
mock device $rec Vantrel 34124d049304157b 00000010-7a51-4b28-9e3c-5d1f6a2b8c47 -52
mock gatt $rec
"$zq" simulate --seconds 20 --seed 3 -o "$work/frames.bin" >/dev/null 2>&1
"$zq" --home "$work/bz" serve --device "$rec=Anna" --listen 127.0.0.1:0 --for 60 >"$work/bout" 2>"$work/berr" &
pid=$!
port=$(await_port "$work/bout")
[[ -n $port ]] || fail "no address printed over BlueZ: $(cat "$work/berr")"
mock wait-notifying $rec 20
mock stream-file $rec "$work/frames.bin" 0 150 50 10
reply=$(get "$port" /api/wearers)
grep -q '"name":"Anna"' <<<"$reply" || fail "no wearer Anna: $reply"
grep -q '"link":"connected"' <<<"$reply" || fail "Anna is not connected: $reply"
grep -Eq '"samples":[1-9][0-9]{2,}' <<<"$reply" || fail "no samples from Anna: $reply"
kill -INT $pid
wait $pid || fail "serve over BlueZ did not end cleanly (exit $?): $(cat "$work/berr")"
echo "serve cli test passed (simulated wearers and a recorder through BlueZ)"
