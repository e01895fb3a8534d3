"""The module against the command-line tool: the same engines, the same results."""
import json
import random
import subprocess
import sys
import threading

import numpy
import pytest

import zqecg
from conftest import run_tool


def summary_text(s):
    """The analyze command's summary, written from the module's summary dict."""
    lines = [f"duration\t{s['duration_s']:.2f} s", f"results\t{s['results']}"]
    if s["hr_min"] is None:
        lines.append("heart rate\tnone")
    else:
        lines.append(f"heart rate\tmin {s['hr_min']}\tavg {s['hr_avg']:.1f}\tmax {s['hr_max']}")
    lines += [f"steps\t{s['steps']}", f"energy\t{s['energy_kcal']:.3f} kcal"]
    order = {"other": -1, **{name: code for code, name in zqecg.MOTION_STATES.items()}}
    for name, seconds in sorted(s["time_per_state"].items(), key=lambda kv: order[kv[0]]):
        lines.append(f"time {name}\t{seconds:.1f} s")
    lines.append(
        "rhythm events"
        + "".join(f"\t{c}:{n} ({zqecg.RHYTHM_EVENTS[c]})" for c, n in sorted(s["rhythm_events"].items()))
    )
    return "\n".join(lines) + "\n"


def damaged(data):
    """The record with a 45-byte notification in it and 13 bytes cut off its end."""
    cut = 64 * 500
    return data[:cut] + bytes(range(45)) + data[cut:-13]


@pytest.mark.parametrize(
    "case, profile",
    [("clean", {}), ("profile", {"height": 185, "weight": 90, "age": 61}), ("damaged", {})],
)
def test_analyze_equals_the_command(tool, session_record, tmp_path, case, profile):
    path, data, _ = session_record
    if case == "damaged":
        path = tmp_path / "damaged.bin"
        path.write_bytes(damaged(data))
    args = [a for k, v in profile.items() for a in (f"--{k}", v)]
    summary, warning = run_tool(tool, "analyze", path, "-o", tmp_path / "out.jsonl", *args)
    lines = [json.loads(line) for line in (tmp_path / "out.jsonl").read_text().splitlines()]

    result = zqecg.analyze(str(path), **profile)
    assert len(lines) > 400
    for field in zqecg.RESULT_FIELDS:
        column = result[field]
        assert len(column) == len(lines), field
        expected = numpy.array([line[field] for line in lines], dtype=float)
        # Exactly: JSON keeps every double (and the single-precision rhythm) as it is.
        assert numpy.array_equal(column.astype(float), expected), field
    # The command's fileTime is the module's time_s.
    assert numpy.array_equal(result["time_s"], numpy.array([line["fileTime"] for line in lines])), "time_s"
    assert summary_text(result["summary"]) == summary
    if case == "damaged":
        # The command's warning names the same bytes.
        s = result["summary"]
        assert s["skipped_bytes"] >= 45 + 51
        assert f"skipped {s['skipped_bytes']} bytes that are not whole frames (bytes at offset: {s['skipped_at']})" in warning
    else:
        assert result["summary"]["skipped_bytes"] == 0
    # The bytes give what the file gives.
    from_bytes = zqecg.analyze(path.read_bytes(), **profile)
    for field in (*zqecg.RESULT_FIELDS, "time_s"):
        assert numpy.array_equal(from_bytes[field], result[field]), field
    assert from_bytes["summary"] == result["summary"]


def test_one_default_profile(tool, session_record, tmp_path):
    """DEFAULT_PROFILE is what the module, analyze and motion use when no profile is given."""
    path, _, _ = session_record
    assert set(zqecg.DEFAULT_PROFILE) == {"height", "weight", "age"}
    args = [a for k, v in zqecg.DEFAULT_PROFILE.items() for a in (f"--{k}", v)]
    assert zqecg.analyze(str(path))["summary"] == zqecg.analyze(str(path), **zqecg.DEFAULT_PROFILE)["summary"]
    for command in ("analyze", "motion"):
        given = run_tool(tool, command, path, *args)[0]
        assert given == run_tool(tool, command, path)[0], command
    # And one that differs is seen: the figures depend on the profile.
    assert run_tool(tool, "motion", path, "--height", 150)[0] != run_tool(tool, "motion", path)[0]


def test_one_set_of_profile_limits(tool, session_record, tmp_path):
    """PROFILE_LIMITS is what analyze, the tool's analyze and the batch runner accept, both ends included."""
    path, data, _ = session_record
    assert set(zqecg.PROFILE_LIMITS) == set(zqecg.DEFAULT_PROFILE)
    short = data[: 64 * 200]
    for what, (lo, hi) in zqecg.PROFILE_LIMITS.items():
        for v in (lo, hi):
            zqecg.analyze(short, **{what: v})
            run_tool(tool, "analyze", path, f"--{what}", v, "-o", tmp_path / "ok.jsonl")
        for v in (lo - 1, hi + 1):
            with pytest.raises(ValueError, match=f"{what} {v} "):
                zqecg.analyze(short, **{what: v})
            p = subprocess.run([tool, "analyze", str(path), f"--{what}", str(v)], capture_output=True, text=True)
            assert p.returncode == 2, (what, v, p.stderr)
            b = subprocess.run([sys.executable, "-m", "zqecg.batch", str(path), "--out", str(tmp_path / "b"), f"--{what}", str(v)],
                               capture_output=True, text=True)
            assert b.returncode == 2 and f"--{what} {v} is out of range ({lo} to {hi})" in b.stderr, b.stderr


def test_analyze_frame(session_record):
    path, _, _ = session_record
    result = zqecg.analyze(path)
    frame = zqecg.analyze_frame(path)
    assert list(frame.columns) == [*zqecg.RESULT_FIELDS, "time_s"]
    for field in zqecg.RESULT_FIELDS:
        assert numpy.array_equal(frame[field].to_numpy(), result[field]), field
    assert frame.attrs["summary"] == result["summary"]
    # Walking, upright and lying show, with a heart rate that follows the activity.
    assert set(frame["motionState"]) >= {1, 2, 4}
    assert frame["heartRate"].max() > 100


def test_read_record_equals_frames(tool, session_record):
    path, _, _ = session_record
    out, _ = run_tool(tool, "frames", path)
    header, *lines = out.splitlines()
    assert header.split("\t") == ["block", "lowest", "highest", "battery"]
    rows = numpy.array([[int(x) for x in line.split("\t")] for line in lines])
    blocks = zqecg.read_record(path)
    assert blocks["ecg"].shape == (len(rows), 64)
    assert blocks["motion"].shape == (len(rows), 16, 6)
    assert numpy.array_equal(rows[:, 0], numpy.arange(1, len(rows) + 1))
    assert numpy.array_equal(rows[:, 1], blocks["ecg"].min(axis=1))
    assert numpy.array_equal(rows[:, 2], blocks["ecg"].max(axis=1))
    assert numpy.array_equal(rows[:, 3], blocks["battery"])
    # Standing, the accelerometer feels 1 g (512 counts) on one axis.
    acc = blocks["motion"][:50, :, 3:].astype(int) >> 5
    assert numpy.abs(numpy.linalg.norm(acc.mean(axis=(0, 1))) - 512) < 60


def test_simulate_equals_the_command(tool, tmp_path):
    data, truth = zqecg.simulate("stand:20,walk:30@110", 5, turn_every=15, heart_rate=70)
    run_tool(tool, "simulate", "--scenario", "stand:20,walk:30@110", "--seed", 5, "--turn-every", 15,
             "--heart-rate", 70, "-o", tmp_path / "s.bin", "--truth", tmp_path / "t.json")
    assert data == (tmp_path / "s.bin").read_bytes()
    assert truth == json.loads((tmp_path / "t.json").read_text())
    assert len(data) == 64 * 834  # 50 s in frames of 0.06 s, the last one partly filled
    assert zqecg.simulate("stand:20,walk:30@110", 6, turn_every=15, heart_rate=70)[0] != data


def test_detect_beats_equals_ecg_trace(tool, session_record, tmp_path):
    path, _, truth = session_record
    values = zqecg.read_record(path)["ecg"].ravel()
    (tmp_path / "values.txt").write_text("\n".join(map(str, values)) + "\n")
    out, _ = run_tool(tool, "ecg-trace", tmp_path / "values.txt")
    rows = numpy.array([[int(x) for x in line.split("\t")] for line in out.splitlines()[1:]])
    beats = zqecg.detect_beats(values, 200, units="converter")
    order = numpy.argsort(rows[:, 0] - rows[:, 3], kind="stable")  # R-wave order
    rows = rows[order]
    assert len(rows) > 100
    assert numpy.array_equal(beats["end_sample"], rows[:, 0])
    assert numpy.array_equal(beats["heart_rate"], rows[:, 1])
    assert numpy.array_equal(beats["rr_ms"], rows[:, 2] * 5)
    assert numpy.array_equal(beats["position"], rows[:, 0] - rows[:, 3])
    assert numpy.array_equal(beats["r_amplitude"], rows[:, 4])
    assert numpy.array_equal(beats["qrs_width"], rows[:, 5])
    assert numpy.array_equal(beats["beat_class"], rows[:, 6])
    assert numpy.array_equal(beats["event"], rows[:, 7])
    # Against the truth: nearly every true R peak has a detection within 150 ms.
    r = numpy.array(truth["beat_times"]) * 200
    r = r[(r > 2000) & (r < len(values) - 400)]
    nearest = numpy.abs(beats["position"][None, :] - r[:, None]).min(axis=1)
    assert numpy.mean(nearest <= 30) > 0.97


def write_wfdb(directory, name, millivolts, fs):
    """A one-lead format-16 record (gain 1000 per mV)."""
    adc = numpy.round(numpy.asarray(millivolts) * 1000).astype("<i2")
    (directory / f"{name}.dat").write_bytes(adc.tobytes())
    checksum = int(adc.astype(numpy.int64).sum()) & 0xFFFF
    checksum -= 0x10000 if checksum >= 0x8000 else 0
    (directory / f"{name}.hea").write_text(
        f"{name} 1 {fs} {len(adc)}\n{name}.dat 16 1000/mV 16 0 {int(adc[0]) if len(adc) else 0} {checksum} 0 ECG\n")
    return directory / name


def test_detect_beats_at_another_rate_equals_import(tool, session_record, tmp_path):
    path, _, _ = session_record
    values = zqecg.read_record(path)["ecg"].ravel()[: 200 * 120]
    # The simulated lead in millivolts, at 360 Hz.
    mv200 = (values - 2048.0) * 2047 * 0.0016 / 9 / 226
    t360 = numpy.arange(int(len(mv200) * 360 / 200)) * 200 / 360
    mv360 = numpy.interp(t360, numpy.arange(len(mv200)), mv200)
    record = write_wfdb(tmp_path, "sim360", mv360, 360)

    lead = zqecg.read_wfdb(record)
    assert lead["fs"] == 360 and lead["units"] == "mV"
    imported = zqecg.import_wfdb(record)
    run_tool(tool, "import-wfdb", record, "-o", tmp_path / "sim360.bin")
    assert imported["bytes"] == (tmp_path / "sim360.bin").read_bytes()
    assert imported["source_rate"] == 360 and imported["source_length"] == len(mv360)

    at360 = zqecg.detect_beats(lead["millivolts"], 360)
    at200 = zqecg.detect_beats(imported["converter"], 200, units="converter")
    assert len(at360["position"]) > 100
    assert numpy.array_equal(at360["position"], numpy.round(at200["position"] * 360 / 200).astype(numpy.int64))
    for field in ("rr_ms", "heart_rate", "beat_class", "event", "mit_code"):
        assert numpy.array_equal(at360[field], at200[field]), field
    # With soxr at high quality (resampler="hq"), as import-wfdb --resampler hq: the same agreement,
    # and other samples at 200 Hz than the ECG filter's.
    imported_hq = zqecg.import_wfdb(record, resampler="hq")
    run_tool(tool, "import-wfdb", record, "-o", tmp_path / "sim360hq.bin", "--resampler", "hq")
    assert imported_hq["bytes"] == (tmp_path / "sim360hq.bin").read_bytes()
    assert not numpy.array_equal(imported_hq["converter"], imported["converter"])
    hq360 = zqecg.detect_beats(lead["millivolts"], 360, resampler="hq")
    hq200 = zqecg.detect_beats(imported_hq["converter"], 200, units="converter")
    assert numpy.array_equal(hq360["position"], numpy.round(hq200["position"] * 360 / 200).astype(numpy.int64))
    # Converter values at 360 Hz take the same way as millivolts.
    conv360 = numpy.trunc(numpy.round(lead["millivolts"] * 226) * 9 / 2047 / 0.0016 + 2048)
    assert abs(len(zqecg.detect_beats(conv360, 360, units="converter")["position"]) - len(at360["position"])) <= 2


def test_threads_give_the_serial_results(session_record):
    path, data, _ = session_record
    sources = [path, data, damaged(data), zqecg.simulate("walk:40@120,lie:30", 11)[0]]
    lead = zqecg.read_record(path)["ecg"].ravel()
    serial = [zqecg.analyze(s) for s in sources]
    serial_beats = zqecg.detect_beats(lead, 200, units="converter")
    results = {}

    def work(k):
        for _ in range(2):
            if k < len(sources):
                results[k] = zqecg.analyze(sources[k])
            else:
                results[k] = zqecg.detect_beats(lead, 200, units="converter")

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(sources) + 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k, expected in enumerate(serial):
        for field in (*zqecg.RESULT_FIELDS, "time_s"):
            assert numpy.array_equal(results[k][field], expected[field]), (k, field)
        assert results[k]["summary"] == expected["summary"]
    for k in range(len(sources), len(sources) + 2):
        for field, column in serial_beats.items():
            assert numpy.array_equal(results[k][field], column), (k, field)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda d: zqecg.analyze(d / "missing.bin"), FileNotFoundError, "cannot open .*missing.bin: No such file"),
        (lambda d: zqecg.analyze(str(d)), IsADirectoryError, "it is a directory"),
        (lambda d: zqecg.analyze(bytes(63)), ValueError, "not a record file: no whole frame in 63 bytes"),
        (lambda d: zqecg.read_record(bytearray(b"short")), ValueError, "record bytes: not a record file"),
        (lambda d: zqecg.analyze(random.Random(1).randbytes(70000)), ValueError,
         "not a record file: no whole frame in 70000 bytes"),
        (lambda d: zqecg.analyze("/dev/zero"), OSError, "/dev/zero: not a regular file"),
        (lambda d: zqecg.analyze(bytes(640), height=20), ValueError, "height 20 cm is out of range"),
        (lambda d: zqecg.analyze(bytes(640), age=0), ValueError, "age 0 years is out of range"),
        (lambda d: zqecg.analyze(12), TypeError, "record file path"),
        (lambda d: zqecg.detect_beats(numpy.zeros(100), 20), ValueError, "sampling frequency 20 Hz"),
        (lambda d: zqecg.detect_beats(numpy.zeros(100), float("nan")), ValueError, "sampling frequency nan"),
        (lambda d: zqecg.detect_beats(numpy.zeros((2, 100)), 200), ValueError, "one-dimensional"),
        (lambda d: zqecg.detect_beats([0.0, float("inf")], 200), ValueError, "sample 1 is not a finite number"),
        (lambda d: zqecg.detect_beats([2048.5], 200, units="converter"), ValueError, "not a converter value"),
        (lambda d: zqecg.detect_beats([0.0], 200, units="uV"), ValueError, "units must be"),
        (lambda d: zqecg.detect_beats([0.0], 360, resampler="linear"), ValueError, "resampler must be"),
        (lambda d: zqecg.simulate("fly:10"), ValueError, "unknown activity 'fly'"),
        (lambda d: zqecg.simulate("stand:10", heart_rate=500), ValueError, "heart_rate 500 is out of range"),
        (lambda d: zqecg.import_wfdb(d / "nothing"), OSError, "nothing.hea"),
        (lambda d: zqecg.import_wfdb(write_wfdb(d, "slow", numpy.zeros(100), 20)), ValueError, "too low for an ECG"),
        (lambda d: zqecg.read_wfdb(write_wfdb(d, "lead", numpy.zeros(100), 250), signal=3), ValueError, "no signal 3"),
        (lambda d: zqecg.read_annotations(d / "lead", "../x"), ValueError, "not an annotator name"),
        # A number of the wrong kind or size is a ValueError; only what is no number a TypeError.
        (lambda d: zqecg.analyze(bytes(640), height=175.5), ValueError, "height must be a whole number, not 175.5"),
        (lambda d: zqecg.analyze(bytes(640), age=1e9), ValueError, "age 1000000000.0 is out of range"),
        (lambda d: zqecg.analyze(bytes(640), weight=float("nan")), ValueError, "weight must be a whole number"),
        (lambda d: zqecg.analyze(bytes(640), age=10**30), ValueError, "age 1000000000000000000000000000000 is out"),
        (lambda d: zqecg.analyze(bytes(640), height="175"), TypeError, "height must be a whole number, not str"),
        (lambda d: zqecg.read_wfdb(write_wfdb(d, "lead", numpy.zeros(100), 250), signal=-1), ValueError,
         "signal -1 is out of range"),
        (lambda d: zqecg.import_wfdb(d / "x", signal=2.5), ValueError, "signal must be a whole number"),
        (lambda d: zqecg.detect_beats(numpy.zeros(100, dtype=complex), 200), ValueError, "not complex"),
        (lambda d: zqecg.detect_beats([0.0, 1j], 200), ValueError, "not complex"),
    ],
)
def test_bad_input_raises(tmp_path, call, error, message):
    with pytest.raises(error, match=message):
        call(tmp_path)


def test_names_are_the_kits_one_table():
    assert zqecg.MOTION_STATES == {1: "walking", 2: "upright and still", 3: "running", 4: "lying"}
    assert zqecg.RHYTHM_EVENTS[15] == "tachycardia" and zqecg.RHYTHM_EVENTS[0] == "no event"
    # A whole float is a whole number: the same analysis as the int.
    assert zqecg.analyze(bytes(640), height=175.0)["summary"] == zqecg.analyze(bytes(640), height=175)["summary"]


def test_an_empty_record_has_no_results():
    result = zqecg.analyze(b"")
    assert result["summary"]["results"] == 0 and len(result["heartRate"]) == 0
    assert zqecg.read_record(b"")["ecg"].shape == (0, 64)


def test_central_backends_name_the_real_one_first_and_never_choose_the_simulator(tmp_path, monkeypatch):
    monkeypatch.setenv("DBUS_SYSTEM_BUS_ADDRESS", f"unix:path={tmp_path}/no-bus")
    backends = zqecg.central_backends()
    assert [b["name"] for b in backends] == ["bluez", "simulated"]
    bluez, sim = backends
    assert bluez["real"] and not bluez["available"] and "no Bluetooth" in bluez["detail"]
    assert not sim["real"] and sim["available"]
