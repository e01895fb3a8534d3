#!/usr/bin/env bash
# zqecg upload and pending without a reachable service: the record is kept pending (exit 0,
# saying so), pending lists it, --retry without settings fails, a missing file fails, and
# neither the secret nor the app identifier shows in anything the tool writes.
set -u
ZQ=$1
WORK=$2
rm -rf "$WORK" && mkdir -p "$WORK/home/Documents"
fail() { echo "FAIL: $*"; exit 1; }
head -c 64000 /dev/urandom > "$WORK/home/Documents/rec1.bin"
head -c 64000 /dev/urandom > "$WORK/home/Documents/rec2.bin"
export ZQ_HOME=$WORK/home
unset ZQ_OSS_ENDPOINT ZQ_OSS_ACCESS_KEY_ID ZQ_OSS_ACCESS_KEY_SECRET ZQ_OSS_BUCKET ZQ_SERVICE_BASE_URL ZQ_OSS_CA_FILE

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
grep -q "the upload is pending" <<<"$out" || fail "upload message: $out"
out+=$("$ZQ" pending --retry 2>&1) || fail "retry: exit $?"
grep -q "pending uploads	2" <<<"$out" || fail "after retry: $out"
grep -q -e "$ZQ_OSS_ACCESS_KEY_SECRET" -e "$ZQ_APP_ID" <<<"$out" && fail "a secret was written: $out"
"$ZQ" upload "$WORK/home/Documents/none.bin" >/dev/null 2>&1 && fail "missing file accepted"
echo "upload cli: ok"
