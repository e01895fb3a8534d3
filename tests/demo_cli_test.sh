#!/usr/bin/env bash
# zqecg demo end to end: the JSON lines tell the whole session, and the record it names exists.
set -euo pipefail
zq=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
"$zq" --home "$work/home" demo --json --speed 0 > "$work/demo.jsonl"
python3 - "$work/demo.jsonl" <<'PY'
import json, os, sys
lines = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
events = [l["event"] for l in lines]
def count(e): return events.count(e)
def fail(msg): sys.exit("demo: " + msg + "\n" + "\n".join(e for e in events if e != "status"))
if count("found") != 1: fail("one designated recorder expected")
refused = [l for l in lines if l["event"] == "refused"]
if len(refused) != 1 or refused[0]["code"] != 2 or refused[0]["msg"] != "非指定设备": fail("the other model must be refused with code 2")
r = refused[0]
if (r["address"], r["model"], r["reason"]) != ("SIM-RECORDER-OTHER", 1102, "not the recorder model this kit is set to"):
    fail("the refusal must name the device, its model and the reason: " + json.dumps(r, ensure_ascii=False))
if count("connected") != 2 or count("disconnected") != 1: fail("one loss and one automatic reconnection expected")
if count("streamStalled") != 1 or count("streamResumed") != 1: fail("one stall expected")
if events[-2:] != ["recordEnded", "summary"]: fail("the session must end with the record and its summary")
ts = [l["t"] for l in lines if l["event"] == "status"]
if ts != sorted(ts) or len(ts) < 200: fail("status lines out of order or missing")
s = lines[-1]
if not os.path.getsize(s["filePath"]) > 64 * 3000: fail("record file too small")
if s["recordDuration"] < 200: fail("record too short")
t = s["truth"]
if abs(t["countedSteps"] - t["trueSteps"]) > 0.1 * t["trueSteps"]: fail("steps far from the truth")
if t["heartRateMeanAbsError"] > 8: fail("heart rate far from the truth")
PY
# records agrees with the demo's summary on the record's duration and start.
"$zq" --home "$work/home" records > "$work/records.txt"
python3 - "$work/demo.jsonl" "$work/records.txt" <<'PY'
import json, os, sys, time
s = json.loads(open(sys.argv[1], encoding="utf-8").read().splitlines()[-1])
rows = [l.split("\t") for l in open(sys.argv[2], encoding="utf-8").read().splitlines()]
name = os.path.basename(s["filePath"])[:-4]
row = [r for r in rows if r[0] == name][0]
if "%.2f" % s["recordFileSeconds"] != row[2]: sys.exit("durations differ: %s / %s" % (s["recordFileSeconds"], row))
start = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(s["recordStartTime"] / 1000))
if start != row[3]: sys.exit("starts differ: %s / %s" % (start, row))
PY
# --beats clinical (with the AF monitor): the same session and figures, and the clinical layer's
# burden of the record under "clinical"; in words, the burden line of the summary.
"$zq" --home "$work/clinical" demo --json --speed 0 --beats clinical --rhythm > "$work/clinical.jsonl"
"$zq" --home "$work/words" demo --speed 0 --beats clinical --scenario stand:30,walk:30@105 > "$work/words.txt"
python3 - "$work/demo.jsonl" "$work/clinical.jsonl" "$work/words.txt" <<'PY'
import json, re, sys
engine = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
clinical = [json.loads(l) for l in open(sys.argv[2], encoding="utf-8")]
def fail(msg): sys.exit("demo --beats clinical: " + msg)
if "clinical" in engine[-1]: fail("the engine's summary has clinical figures")
a, b = dict(engine[-1]), dict(clinical[-1])
c = b.pop("clinical", None)
for k in ("filePath", "recordStartTime"): a.pop(k), b.pop(k)
if a != b: fail("the summaries differ: %s / %s" % (a, b))
strip = lambda ls: [{k: v for k, v in l.items() if k not in ("af", "name")} for l in ls[:-1]]
if strip(engine) != strip(clinical): fail("the session's lines differ")
if not all(isinstance(l.get("af"), bool) for l in clinical if l["event"] == "status"): fail("no af in the status")
if not c: fail("no clinical figures")
keys = {"beats", "N", "S", "V", "F", "Q", "vebBurdenPercent", "svebBurdenPercent", "vCouplets", "vRuns", "sCouplets",
        "sRuns", "coveragePercent"}
if set(c) != keys: fail("the clinical keys: %s" % sorted(c))
# About the record's beats (200 s and more at 60 to 150 bpm), with the burden as their share.
if not 250 < c["beats"] < 600 or sum(c[k] for k in "NSVFQ") != c["beats"]: fail("the beats: %s" % c)
if abs(c["vebBurdenPercent"] - 100.0 * c["V"] / c["beats"]) > 0.01: fail("the VEB burden: %s" % c)
if abs(c["svebBurdenPercent"] - 100.0 * c["S"] / c["beats"]) > 0.01: fail("the SVEB burden: %s" % c)
if c["coveragePercent"] < 90: fail("the coverage: %s" % c)
words = open(sys.argv[3], encoding="utf-8").read()
if not re.search(r"\n  burden       VEB [0-9.]+ %  SVEB [0-9.]+ %  \([0-9]+ beats: V [0-9]+, S [0-9]+; couplets [0-9]+, runs [0-9]+\)  coverage [0-9.]+ %\n", words):
    fail("no burden line: " + words[-800:])
PY
# A demo runs as long as its scenario: past a day of virtual time too. (Under the sanitizers,
# which make it some fifteen times slower, the plain build's run of it stands.)
if [[ ${3:-} == sanitized ]]; then
  echo "the day-long demo is left to the build without sanitizers"
else
"$zq" --home "$work/day" demo --json --speed 0 --scenario stand:90000 > "$work/day.jsonl"
python3 - "$work/day.jsonl" <<'PY'
import json, sys
last = json.loads(open(sys.argv[1], encoding="utf-8").read().splitlines()[-1])
if last["event"] != "summary" or last["recordFileSeconds"] < 89000: sys.exit("the day's demo: %s" % last)
PY
fi
# A wrong option value is a usage error.
if "$zq" --home "$work/home" demo --speed nan > /dev/null 2>&1; then echo "--speed nan accepted"; exit 1; fi
if "$zq" --home "$work/home" demo --beats atr > /dev/null 2>&1; then echo "--beats atr accepted"; exit 1; fi
echo ok
