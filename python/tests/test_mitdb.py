"""detect_beats and import_wfdb on MIT-BIH records against eval-qrs and import-wfdb."""
import numpy
import pytest

import zqecg
from conftest import run_tool


@pytest.mark.parametrize("name", ["100", "119"])
def test_detect_beats_equals_eval_qrs(tool, data_dir, tmp_path, name):
    record = f"{data_dir}/mitdb/{name}"
    run_tool(tool, "eval-qrs", record, "--annotations-dir", tmp_path)
    expected = zqecg.read_annotations(tmp_path / name, "zqrs")

    lead = zqecg.read_wfdb(record)
    assert lead["fs"] == 360
    beats = zqecg.detect_beats(lead["millivolts"], lead["fs"])
    assert len(beats["position"]) > 1500
    assert numpy.array_equal(beats["position"], expected["sample"])
    assert numpy.array_equal(beats["mit_code"], expected["code"])

    # The reference beats are found: nearly all within 150 ms.
    reference = zqecg.read_annotations(record)
    r = reference["sample"][numpy.isin(reference["code"], [1, 2, 3, 5, 8])]
    nearest = numpy.abs(beats["position"][None, :] - r[:, None]).min(axis=1)
    assert numpy.mean(nearest <= 54) > 0.98


def test_import_wfdb_equals_the_command(tool, data_dir, tmp_path):
    record = f"{data_dir}/mitdb/100"
    run_tool(tool, "import-wfdb", record, "-o", tmp_path / "100.bin", "--values", tmp_path / "100.txt")
    imported = zqecg.import_wfdb(record)
    assert imported["bytes"] == (tmp_path / "100.bin").read_bytes()
    values = numpy.loadtxt(tmp_path / "100.txt", dtype=numpy.int32)
    assert numpy.array_equal(imported["converter"], values)
    assert imported["source_rate"] == 360 and imported["source_length"] == 650000
    # Its analysis is the command's too (record 100: about 75 bpm).
    summary = zqecg.analyze(imported["bytes"])["summary"]
    assert 65 <= summary["hr_avg"] <= 80
