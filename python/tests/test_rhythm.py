"""The rhythm analyses. zqecg.hrv and zqecg hrv against an independent computation of the same NN
series: numpy for the time domain, scipy.signal.lombscargle for the spectrum (time domain within
0.5 %, band powers within 5 %), on synthetic records with known values and on the MIT-BIH
reference beats. zqecg eval-af and zqecg.af_episodes on a synthetic record with one AF episode,
its rhythm annotations written and read back."""
import json
import re
import struct
import shutil
import subprocess

import numpy
import pytest

import zqecg
from conftest import run_tool

scipy_signal = pytest.importorskip("scipy.signal", reason="needs python3-scipy")

N_CODES = {1, 2, 3, 11, 25, 34}  # N L R j B e: the AAMI N class
BEAT_CODES = N_CODES | {4, 5, 6, 7, 8, 9, 10, 12, 13, 30, 35, 38, 41}
TIME_DOMAIN = ("mean_nn_ms", "sdnn_ms", "rmssd_ms", "sdsd_ms", "pnn50", "pnn20", "mean_hr", "tri_index", "sd1_ms",
               "sd2_ms")
BANDS = ("vlf", "lf", "hf", "total_power")


def write_annotations(path, samples, codes, aux=None):
    """An MIT-format annotation file (SKIP words for long intervals, AUX strings where given)."""
    words = []
    last = 0
    aux = aux or {}
    for i, (s, c) in enumerate(zip(samples, codes)):
        d = int(s) - last
        last = int(s)
        if d > 1023:
            words += [59 << 10, (d >> 16) & 0xFFFF, d & 0xFFFF, c << 10]
        else:
            words.append((c << 10) | d)
        if i in aux:
            text = aux[i].encode() + b"\0"
            text += b"\0" * (len(text) % 2)
            words.append((63 << 10) | len(aux[i].encode() + b"\0"))
            words += list(struct.unpack(f"<{len(text) // 2}H", text))
    words.append(0)
    path.write_bytes(struct.pack(f"<{len(words)}H", *words))


def write_record(directory, name, fs, seconds, samples, codes, aux=None):
    """A WFDB record of one (absent) signal, `seconds` long, with its .atr."""
    length = int(seconds * fs)
    (directory / f"{name}.hea").write_text(f"{name} 1 {fs} {length}\n{name}.dat 16 200 16 0 0 0 0 ECG\n")
    write_annotations(directory / f"{name}.atr", samples, codes, aux)
    return directory / name, length


def independent(samples, codes, fs, length, window=300.0):
    """Rows (per complete window, then the record) computed from the annotations alone."""
    beats = [(s, c) for s, c in zip(samples, codes) if c in BEAT_CODES]
    s = numpy.array([b[0] for b in beats], dtype=numpy.int64)
    normal = numpy.array([b[1] in N_CODES for b in beats])
    kept = normal[1:] & normal[:-1]
    ends = s[1:] / fs
    intervals = numpy.diff(s)  # samples
    follows = numpy.concatenate([[False], kept[:-1]])

    def figures(sel, grid_seconds, spectrum=True):
        idx = numpy.flatnonzero(sel & kept)
        nn = intervals[idx] * 1000.0 / fs
        fol = follows[idx] & numpy.concatenate([[False], numpy.diff(idx) == 1])
        d_samples = intervals[idx][1:][fol[1:]] - intervals[idx][:-1][fol[1:]]
        d = d_samples * 1000.0 / fs
        x, y = nn[:-1][fol[1:]], nn[1:][fol[1:]]
        out = {
            "nn_count": len(nn),
            "kept": len(nn) / sel.sum(),
            "mean_nn_ms": nn.mean(),
            "sdnn_ms": nn.std(ddof=1),
            "rmssd_ms": numpy.sqrt(numpy.mean(d**2)),
            "sdsd_ms": d.std(ddof=1),
            # exact in samples: |d| > 50 ms
            "pnn50": 100.0 * numpy.mean(numpy.abs(d_samples) * 1000 > 50 * fs),
            "pnn20": 100.0 * numpy.mean(numpy.abs(d_samples) * 1000 > 20 * fs),
            "mean_hr": 60000.0 / nn.mean(),
            "tri_index": len(nn) / numpy.bincount(numpy.floor(nn / 7.8125).astype(int)).max(),
            "sd1_ms": ((y - x) / numpy.sqrt(2)).std(ddof=1),
            "sd2_ms": ((y + x) / numpy.sqrt(2)).std(ddof=1),
        }
        if spectrum:
            t = ends[idx]
            span = t[-1] - t[0]
            df = 1.0 / (4.0 * grid_seconds)
            f = numpy.arange(1, int(0.4 / df) + 2) * df
            f = f[(f >= 0.0033) & (f <= 0.4)]
            p = scipy_signal.lombscargle(t - t[0], nn - nn.mean(), 2 * numpy.pi * f)
            power = 2.0 * p * span / len(nn) * df
            out["vlf"] = power[f < 0.04].sum()
            out["lf"] = power[(f >= 0.04) & (f < 0.15)].sum()
            out["hf"] = power[f >= 0.15].sum()
            out["total_power"] = power.sum()
        return out

    rows = []
    for w in range(int(numpy.floor(length / fs / window))):
        sel = (ends >= w * window) & (ends < (w + 1) * window)
        rows.append(figures(sel, window))
    whole = figures(numpy.ones_like(kept), length / fs, spectrum=not rows)
    if rows:
        for b in BANDS:
            whole[b] = numpy.mean([r[b] for r in rows])
    rows.append(whole)
    return rows


def assert_close(ours, theirs, label):
    assert ours["nn_count"] == theirs["nn_count"], label
    assert ours["kept"] == pytest.approx(theirs["kept"], rel=1e-12), label
    for k in TIME_DOMAIN:
        assert ours[k] == pytest.approx(theirs[k], rel=0.005), f"{label} {k}"
    for k in BANDS:
        if k in theirs:
            assert ours[k] == pytest.approx(theirs[k], rel=0.05), f"{label} {k}"


def rows_of(result):
    w = result["windows"]
    rows = [{k: w[k][i] for k in w} for i in range(len(w["window"]))]
    return rows + [result["record"]]


def synthetic(fs, seconds, hz, amplitude, pvc_every=0):
    """Beats whose RR follows 900 ms + a sine; every pvc_every-th beat premature and ventricular."""
    samples, codes = [], []
    t = 0.5
    n = 0
    while t < seconds - 2:
        samples.append(round(t * fs))
        n += 1
        premature = pvc_every and n % pvc_every == 0
        codes.append(5 if premature else 1)
        t += (900.0 + amplitude * numpy.sin(2 * numpy.pi * hz * t)) / 1000.0
    return samples, codes


@pytest.mark.parametrize("hz,amplitude,band", [(0.25, 30.0, "hf"), (0.1, 40.0, "lf")])
def test_a_sine_lands_in_its_band(tmp_path, hz, amplitude, band):
    fs = 1000
    samples, codes = synthetic(fs, 900, hz, amplitude)
    record, length = write_record(tmp_path, "sine", fs, 900, samples, codes)
    result = zqecg.hrv(record)
    ours = rows_of(result)
    assert len(ours) == 4  # three windows and the record
    for w in ours[:-1]:
        assert w[band] == pytest.approx(amplitude**2 / 2, rel=0.05)
    for a, b in zip(ours, independent(samples, codes, fs, length)):
        assert_close(a, b, "sine")


def test_ectopic_beats_are_left_out_not_spliced(tmp_path):
    fs = 360
    samples, codes = synthetic(fs, 600, 0.25, 20.0, pvc_every=7)
    record, length = write_record(tmp_path, "pvc", fs, 600, samples, codes)
    ours = rows_of(zqecg.hrv(record))
    theirs = independent(samples, codes, fs, length)
    for a, b in zip(ours, theirs):
        assert_close(a, b, "pvc")
    # Every seventh beat is out, with both its intervals: 5 of 7 intervals are kept.
    assert ours[-1]["kept"] == pytest.approx(5 / 7, abs=0.01)


@pytest.mark.parametrize("name", ["100", "106", "119", "201", "203", "209"])
def test_matches_an_independent_computation_on_mitdb(data_dir, name):
    record = f"{data_dir}/mitdb/{name}"
    ann = zqecg.read_annotations(record)
    length = int(open(record + ".hea").readline().split()[3])
    theirs = independent(ann["sample"], ann["code"], 360.0, length)
    ours = rows_of(zqecg.hrv(record, beats="atr"))
    assert len(ours) == len(theirs) == 7
    for i, (a, b) in enumerate(zip(ours, theirs)):
        assert_close(a, b, f"{name} row {i}")


def test_the_command_writes_the_same_figures(tool, data_dir):
    record = f"{data_dir}/mitdb/119"
    out, _ = run_tool(tool, "hrv", record, "--format", "jsonl")
    lines = [json.loads(x) for x in out.splitlines()]
    ours = rows_of(zqecg.hrv(record))
    assert [x["window"] for x in lines] == [0, 1, 2, 3, 4, 5, "record"]
    for line, row in zip(lines, ours):
        for k, v in line.items():
            if k in ("record", "window"):
                continue
            assert v == (None if numpy.isnan(row[k]) else pytest.approx(row[k], rel=1e-12)), k
    tsv, _ = run_tool(tool, "hrv", record, "--window", "600")
    header, *rows = tsv.splitlines()
    assert header.split("\t")[:6] == ["record", "window", "start_s", "end_s", "nn_count", "kept"]
    assert [r.split("\t")[1] for r in rows] == ["0", "1", "2", "record"]


def af_record(directory):
    """30 minutes at 360 Hz: sinus rhythm with respiratory variation, AF from 10:00 to 20:00
    (intervals drawn from 400-1000 ms), then 5 minutes of bigeminy whose premature beats are all
    labelled normal (as a classifier may miss them), then sinus rhythm; with the rhythm
    annotations of the reference ("+", aux "(N" and "(AFIB")."""
    fs = 360
    rng = numpy.random.default_rng(3)
    samples, codes, aux = [], [], {}
    t = 1.0
    rhythm = None
    while t < 1798:
        now = "AFIB" if 600 <= t < 1200 else "N"
        if now != rhythm:
            aux[len(samples)] = "(" + now
            samples.append(round(t * fs))
            codes.append(28)
            rhythm = now
        samples.append(round(t * fs))
        codes.append(1)
        if now == "AFIB":
            t += rng.uniform(0.4, 1.0)
        elif 1200 <= t < 1500:
            t += 0.55 if len(samples) % 2 else 1.25
        else:
            t += 0.85 + 0.04 * numpy.sin(2 * numpy.pi * 0.25 * t)
    record, _ = write_record(directory, "af", fs, 1800, samples, codes, aux)
    return record


def test_eval_af_scores_the_episode_and_writes_it_as_rhythm_annotations(tool, tmp_path):
    record = af_record(tmp_path)
    out, _ = run_tool(tool, "eval-af", record, "--beats", "atr", "--annotations-dir", tmp_path, "--format", "tsv")
    header, line, total, no_af = [x.split("\t") for x in out.splitlines()]
    row = dict(zip(header, line))
    assert row["record"] == "af" and row["refEp"] == "1" and row["testEp"] == "1"
    assert float(row["Ep_Se%"]) == 100 and float(row["Ep_+P%"]) == 100
    assert float(row["Dur_Se%"]) >= 97 and float(row["Dur_+P%"]) >= 97  # the bigeminy is not AF
    assert float(row["refAF_s"]) == pytest.approx(600, abs=2)
    assert total[0] == "total" and no_af[0] == "no-af"

    written = zqecg.read_annotations(tmp_path / "af", "zqaf")
    assert set(written["code"]) == {28}
    assert written["aux"] == ["(N\0", "(AFIB\0", "(N\0"]
    assert written["sample"][1] / 360 == pytest.approx(600, abs=15)
    assert written["sample"][2] / 360 == pytest.approx(1200, abs=15)

    # The written episodes as the reference: they score themselves perfectly.
    again, _ = run_tool(tool, "eval-af", record, "--beats", "atr", "--annotator", "zqaf", "--format", "plain")
    assert again.splitlines()[0].split("\t")[1:9] == ["1", "100.00", "1", "100.00", row["testAF_s"], row["testAF_s"],
                                                       "100.00", "100.00"]

    ep = zqecg.af_episodes(record, beats="atr")
    assert len(ep["episodes"]["start"]) == 1
    assert ep["episodes"]["start"][0] == written["sample"][1]
    assert ep["burden"] == pytest.approx(1 / 3, abs=0.02)
    assert ep["longest_s"] == pytest.approx(600, abs=20)


def test_unavailable_and_mismatched_beat_sources_are_refused(tool, tmp_path, session_record):
    path, _, _ = session_record
    record = af_record(tmp_path)
    for args, message in [
        (["hrv", path, "--beats", "atr"], "atr needs WFDB records"),
        (["eval-af", record, "--method", "engine", "--beats", "atr"], "its own beats"),
        (["hrv", tmp_path / "missing"], "neither a record file nor a WFDB record"),
    ]:
        p = subprocess.run([tool, *map(str, args)], capture_output=True, text=True)
        assert p.returncode != 0 and message in p.stderr, (args, p.stderr)
    with pytest.raises(ValueError, match="must be"):
        zqecg.hrv(record, beats="guessed")
    with pytest.raises(ValueError, match="window"):
        zqecg.hrv(record, window=0)


def test_hrv_of_a_record_file_from_the_engine(tmp_path):
    data, _ = zqecg.simulate("stand:400", 5, heart_rate=64, pvc=0.0)
    path = tmp_path / "stand.bin"
    path.write_bytes(data)
    r = zqecg.hrv(path)
    assert list(r["windows"]["window"]) == [0]
    assert r["record"]["mean_hr"] == pytest.approx(64, abs=4)
    assert r["record"]["nn_count"] > 350 and 0.9 <= r["record"]["kept"] <= 1


def test_analyze_rhythm_summary_leaves_the_results_alone(tool, data_dir, tmp_path):
    # Record 201 (AF at its start and end) as a record file.
    imported = zqecg.import_wfdb(f"{data_dir}/mitdb/201")
    path = tmp_path / "201.bin"
    path.write_bytes(imported["bytes"])
    plain, plain_summary = run_tool(tool, "analyze", path)
    with_rhythm, summary = run_tool(tool, "analyze", path, "--rhythm")
    assert with_rhythm == plain  # the engine's results are the same
    assert summary.startswith(plain_summary)
    extra = dict(line.split("\t", 1) for line in summary[len(plain_summary):].splitlines() if "\t" in line)
    ep = zqecg.af_episodes(path, beats="engine")
    assert extra["af"].startswith(f"episodes {len(ep['episodes']['start'])}\t")
    assert len(ep["episodes"]["start"]) >= 2
    assert ep["episodes"]["start_s"][0] < 10  # AF from the start of the record
    result = zqecg.hrv(path)
    hrv = result["record"]
    assert extra["hrv"].startswith(f"NN {hrv['nn_count']}\t")
    windows = [line for line in summary.splitlines() if line.startswith("hrv window\t")]
    assert len(windows) == len(result["windows"]["window"]) == 6
    assert windows[1].split("\t")[1:3] == ["300-600 s", f"NN {result['windows']['nn_count'][1]}"]
    # The report's first page gives the same episodes and HRV from the pipeline's beats.
    pdftotext = shutil.which("pdftotext")
    if pdftotext:
        run_tool(tool, "render", path, "--report", "-o", tmp_path / "201.pdf", "--lang", "en")
        page = subprocess.run([pdftotext, "-f", "1", "-l", "1", tmp_path / "201.pdf", "-"], capture_output=True,
                              text=True, check=True).stdout
        assert f"atrial fibrillation: {len(ep['episodes']['start'])} episodes" in page
        # The pipeline keeps its last frames back: a beat or two fewer at the very end.
        shown = int(re.search(r"(\d+) NN intervals", page).group(1))
        assert hrv["nn_count"] - 3 <= shown <= hrv["nn_count"]


def test_the_clinical_layers_beats_feed_the_rhythm_analyses(tool, data_dir, tmp_path):
    # HRV from the clinical layer's beats is close to the reference's on a clean record.
    clinical = zqecg.hrv(f"{data_dir}/mitdb/100", beats="clinical")["record"]
    reference = zqecg.hrv(f"{data_dir}/mitdb/100", beats="atr")["record"]
    assert clinical["nn_count"] == pytest.approx(reference["nn_count"], rel=0.03)
    assert clinical["mean_nn_ms"] == pytest.approx(reference["mean_nn_ms"], rel=0.005)
    out, _ = run_tool(tool, "hrv", f"{data_dir}/mitdb/100", "--beats", "clinical")
    row = dict(zip(out.splitlines()[0].split("\t"), out.splitlines()[-1].split("\t")))
    assert row["window"] == "record" and int(row["nn_count"]) == clinical["nn_count"]
    # Its ventricular beats are no NN intervals: on 203 (multiform ventricular beats in atrial
    # fibrillation) the share of intervals kept is nearer the reference's than from the engine's
    # classes.
    kept = {b: zqecg.hrv(f"{data_dir}/mitdb/203", beats=b)["record"]["kept"] for b in ("atr", "engine", "clinical")}
    assert abs(kept["clinical"] - kept["atr"]) < abs(kept["engine"] - kept["atr"])
    # eval-af takes them by default; analyze --rhythm --beats clinical finds the same episodes.
    default, _ = run_tool(tool, "eval-af", f"{data_dir}/mitdb/201", "--format", "plain")
    explicit, _ = run_tool(tool, "eval-af", f"{data_dir}/mitdb/201", "--beats", "clinical", "--format", "plain")
    assert default == explicit
    imported = zqecg.import_wfdb(f"{data_dir}/mitdb/201")
    path = tmp_path / "201.bin"
    path.write_bytes(imported["bytes"])
    _, summary = run_tool(tool, "analyze", path, "--rhythm", "--beats", "clinical")
    ep = zqecg.af_episodes(path)
    assert len(ep["episodes"]["start"]) >= 2
    starts = [line.split("\t")[1] for line in summary.splitlines() if line.startswith("af episode\t")]
    assert starts == [f"{s:.1f} s" for s in ep["episodes"]["start_s"]]


def test_the_atrial_cue_keeps_sinus_arrhythmia_out_and_af_in(tool, data_dir):
    # 108 and 115 (strong slow sinus arrhythmia) read as AF from their intervals alone; the P
    # waves before their beats keep them out. 201's AF episodes are found either way.
    records = [f"{data_dir}/mitdb/{r}" for r in ("108", "115", "201")]
    for beats in ("clinical", "atr"):
        rows = {}
        for flags in ([], ["--no-atrial"]):
            out, _ = run_tool(tool, "eval-af", *records, "--beats", beats, "--format", "tsv", *flags)
            lines = [x.split("\t") for x in out.splitlines()]
            rows[bool(flags)] = {line[0]: dict(zip(lines[0], line)) for line in lines[1:]}
        with_cue, without = rows[False], rows[True]
        assert with_cue["108"]["testEp"] == "0" and with_cue["115"]["testEp"] == "0", beats
        assert int(without["108"]["testEp"]) + int(without["115"]["testEp"]) >= 1, beats
        assert with_cue["201"]["Ep_Se%"] == "100.00" and float(with_cue["201"]["Dur_Se%"]) > 90, beats
        assert float(with_cue["201"]["Dur_+P%"]) > float(without["201"]["Dur_+P%"]), beats
    # zqecg.af_episodes takes the cue as eval-af does.
    assert len(zqecg.af_episodes(f"{data_dir}/mitdb/108")["episodes"]["start"]) == 0


def test_demo_live_af_status_stays_off_in_sinus_rhythm(tool):
    out, _ = run_tool(tool, "demo", "--json", "--rhythm", "--scenario", "stand:40,walk:30@100", timeout=240)
    status = [json.loads(x) for x in out.splitlines() if '"status"' in x]
    assert len(status) > 30
    assert all(s["af"] is False for s in status)
    plain, _ = run_tool(tool, "demo", "--json", "--scenario", "stand:40,walk:30@100", timeout=240)
    assert all("af" not in json.loads(x) for x in plain.splitlines() if '"status"' in x)


def test_a_stretch_the_reader_skips_is_a_gap_not_an_interval(tmp_path):
    data, _ = zqecg.simulate("stand:400", 5, heart_rate=64, pvc=0.0)
    clean = tmp_path / "clean.bin"
    clean.write_bytes(data)
    # Foreign bytes between two frames in the middle: the reader skips them, the signal goes on.
    middle = (len(data) // 64 // 2) * 64
    damaged = tmp_path / "damaged.bin"
    damaged.write_bytes(data[:middle] + b"\x7f" * 640 + data[middle:])
    a = zqecg.hrv(clean)["record"]
    b = zqecg.hrv(damaged)["record"]
    # The same beats, but the interval over the skipped bytes is neither an NN interval nor
    # counted among the intervals.
    assert b["nn_count"] == a["nn_count"] - 1
    assert b["nn_count"] / b["kept"] == pytest.approx(a["nn_count"] / a["kept"] - 1)
