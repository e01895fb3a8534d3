"""The Dask batch: a local cluster of two workers on loopback gives the serial results, reports a
damaged record without stopping the others, and a rerun skips what is complete."""
import os
import subprocess
import sys

import numpy
import pytest

import zqecg
from zqecg import batch

distributed = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def client():
    cluster = batch.local_cluster(2)
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


@pytest.fixture(scope="module")
def records(tmp_path_factory):
    d = tmp_path_factory.mktemp("in")
    for i, scenario in enumerate(["stand:20,walk:30@100", "run:25@150,lie:20", "sit:30", "walk:40@90"]):
        (d / f"r{i}.bin").write_bytes(zqecg.simulate(scenario, 20 + i, turn_every=10)[0])
    # What the kit cannot analyse: a record cut short inside its first frame, a file that is gone.
    (d / "damaged.bin").write_bytes((d / "r0.bin").read_bytes()[:50])
    (d / "gone.bin").symlink_to(d / "removed.bin")
    (d / "notes.txt").write_text("not a record\n")
    os.mkfifo(d / "pipe.bin")  # not a regular file: not listed (opening it would block)
    return d


def test_local_cluster_listens_on_loopback(client):
    info = client.scheduler_info()
    assert client.scheduler.address.startswith("tcp://127.0.0.1:")
    assert len(info["workers"]) == 2
    assert all(w.startswith("tcp://127.0.0.1:") for w in info["workers"])


def test_batch_equals_the_serial_run(client, records, tmp_path):
    files = batch.record_files([str(records)])
    assert [os.path.basename(f) for f in files] == ["damaged.bin", "gone.bin", "r0.bin", "r1.bin", "r2.bin", "r3.bin"]
    out = tmp_path / "out"
    outcome = batch.run_batch(files, str(out), client, log=None)
    assert outcome["failed"] == 2 and outcome["analysed"] == 6

    rows = outcome["table"].splitlines()
    assert rows[0] == batch.TABLE_HEADER
    assert rows[1] == f"{files[0]}\tfailed: {files[0]}: not a record file: no whole frame in 50 bytes" + "\t-" * 7
    assert rows[2].startswith(f"{files[1]}\tfailed: ")
    assert rows[-1].startswith("total\t6 files, 2 failed\t")
    assert (out / "summary.tsv").read_text() == outcome["table"]
    assert not (out / "damaged.npz").exists() and not (out / "gone.npz").exists()
    assert not [p for p in os.listdir(out) if p.endswith(".tmp")]

    serial = [zqecg.analyze(f) for f in files[2:]]
    for f, expected in zip(files[2:], serial):
        got = batch.load_result(batch.result_path(str(out), f))
        for field in (*zqecg.RESULT_FIELDS, "time_s"):
            assert numpy.array_equal(got[field], expected[field]), (f, field)
            assert got[field].dtype == expected[field].dtype
        assert got["summary"] == expected["summary"]
    # The table is the serial one.
    assert outcome["table"].splitlines()[3:-1] == batch.summary_table(
        files[2:], [e["summary"] for e in serial], [None] * 4).splitlines()[1:-1]

    # A rerun analyses only what is not complete: the failed records, and one whose file changed.
    with open(files[5], "ab") as f:
        f.write(zqecg.simulate("stand:5", 1)[0])
    again = batch.run_batch(files, str(out), client, log=None)
    assert again["reused"] == 3 and again["analysed"] == 3 and again["failed"] == 2
    assert again["table"].splitlines()[:6] == outcome["table"].splitlines()[:6]
    assert batch.load_result(batch.result_path(str(out), files[5]))["summary"] == zqecg.analyze(files[5])["summary"]

    # A result file cut short (its zip directory gone) is analysed again.
    damaged_result = batch.result_path(str(out), files[2])
    data = open(damaged_result, "rb").read()
    open(damaged_result, "wb").write(data[: len(data) // 2])
    third = batch.run_batch(files, str(out), client, log=None)
    assert third["reused"] == 3 and third["analysed"] == 3 and third["failed"] == 2
    assert batch.load_result(damaged_result)["summary"] == serial[0]["summary"]


def test_batch_command_on_an_existing_cluster(client, records, tmp_path, tool):
    out = tmp_path / "out"
    good = [str(records / f"r{i}.bin") for i in range(2)]
    cmd = [sys.executable, "-m", "zqecg.batch", *good, str(records / "damaged.bin"), "--out", str(out),
           "--scheduler", client.scheduler.address]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    assert p.returncode == 1, p.stderr
    assert "1 of 3 records failed" in p.stderr
    rows = p.stdout.splitlines()
    assert len(rows) == 5 and rows[3].startswith(str(records / "damaged.bin") + "\tfailed: ")
    # The rows of the good records are those of `zqecg analyze` on several files.
    cli = subprocess.run([tool, "analyze", *good, "-o", str(tmp_path / "cli")], capture_output=True, text=True)
    assert cli.returncode == 0, cli.stderr
    assert rows[1:3] == cli.stdout.splitlines()[1:3]
    assert sorted(os.listdir(out)) == ["r0.npz", "r1.npz", "summary.tsv"]

    p = subprocess.run([sys.executable, "-m", "zqecg.batch", *good, "--out", str(out), "--workers", "2",
                        "--scheduler", client.scheduler.address], capture_output=True, text=True, timeout=60)
    assert p.returncode == 2 and "--workers sizes the local cluster" in p.stderr


def test_two_records_may_not_share_a_result(client, records, tmp_path):
    other = tmp_path / "elsewhere"
    other.mkdir()
    (other / "r0.bin").write_bytes((records / "r0.bin").read_bytes())
    with pytest.raises(ValueError, match="would both write"):
        batch.run_batch([str(records / "r0.bin"), str(other / "r0.bin")], str(tmp_path / "out"), client, log=None)
