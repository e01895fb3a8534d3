#!/usr/bin/env bash
# zqecg serve as a command: its usage errors, and a monitor that starts, answers and ends by itself.
set -uo pipefail
zq=$1
work=$2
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
expect_exit 0 "monitor at http://127.0.0.1:" serve --simulate --wearers 2 --listen 127.0.0.1:0 --for 2
expect_exit 0 "access token secret-1" serve --simulate --listen 127.0.0.1:0 --token secret-1 --for 1
grep -q "monitor at http://127.0.0.1:[0-9]*/?token=secret-1" "$work/out" || fail "the address carries no token: $(cat "$work/out")"

# While it runs it answers on its port; Ctrl-C (SIGINT) ends it cleanly.
"$zq" --home "$work/home" serve --simulate --listen 127.0.0.1:0 --for 60 >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 50); do grep -q "monitor at" "$work/out" && break; sleep 0.1; done
port=$(sed -n 's|.*http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/out")
[[ -n $port ]] || fail "no address printed"
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /api/wearers HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$port" >&3
reply=$(cat <&3)
exec 3<&-
grep -q "HTTP/1.1 200" <<<"$reply" || fail "GET /api/wearers: $reply"
grep -q '"Wearer 1"' <<<"$reply" || fail "no wearer in $reply"
kill -INT $pid
wait $pid || fail "serve did not end cleanly on SIGINT (exit $?)"
echo "serve cli test passed"
