"""detect_beats(..., beats="clinical") against eval-qrs --beats clinical, and its summary."""
import numpy
import pytest

import zqecg
from conftest import run_tool


def test_clinical_beats_equal_eval_qrs(tool, data_dir, tmp_path):
    record = f"{data_dir}/mitdb/119"
    run_tool(tool, "eval-qrs", record, "--beats", "clinical", "--annotations-dir", tmp_path)
    expected = zqecg.read_annotations(tmp_path / "119", "zqrs")

    lead = zqecg.read_wfdb(record)
    r = zqecg.detect_beats(lead["millivolts"], lead["fs"], beats="clinical")
    classes = numpy.array(list(r["beat_class"]))
    assert len(classes) == len(r["position"]) == len(r["mit_code"]) == len(r["quality"])
    kept = classes != "X"
    assert numpy.array_equal(r["position"][kept], expected["sample"])
    assert numpy.array_equal(r["mit_code"][kept], expected["code"])

    # The summary counts the kept beats by class; 119 holds many ventricular beats.
    s = r["summary"]
    assert s["beats"] == kept.sum()
    assert s["V"] == (classes == "V").sum() > 300
    assert s["veb_burden"] == pytest.approx(100.0 * s["V"] / s["beats"])
    assert sum(m["beats"] for m in r["minutes"]) == s["beats"]
    assert len(r["minutes"]) == 31  # 30 min 5 s
    assert len(r["seconds"]["level"]) == 1805
    assert 0.9 < s["coverage"] <= 1.0
    for run in r["runs"]:
        assert run["beats"] >= 3 and run["end_s"] > run["start_s"]


def test_clinical_beats_refuse_an_unknown_choice():
    with pytest.raises(ValueError, match="beats"):
        zqecg.detect_beats(numpy.zeros(1000), 200, beats="both")


def test_analyze_with_the_clinical_layer_equals_the_command(tool, data_dir, tmp_path):
    run_tool(tool, "import-wfdb", f"{data_dir}/mitdb/119", "-o", tmp_path / "119.bin")
    out = run_tool(tool, "analyze", tmp_path / "119.bin", "--beats", "clinical", "-o", tmp_path / "r.jsonl")
    plain = zqecg.analyze(tmp_path / "119.bin")
    r = zqecg.analyze(tmp_path / "119.bin", beats="clinical")
    # The same results; the summary gains the clinical layer's.
    assert numpy.array_equal(plain["heartRate"], r["heartRate"])
    assert "clinical" not in plain["summary"]
    c = r["summary"]["clinical"]
    line = f"clinical beats\t{c['beats']}\tN {c['N']}\tS {c['S']}\tV {c['V']}\tF {c['F']}\tQ {c['Q']}\n"
    assert line in out[0]
    assert c["V"] > 300
    with pytest.raises(ValueError, match="beats"):
        zqecg.analyze(tmp_path / "119.bin", beats="both")
