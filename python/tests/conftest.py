"""Shared fixtures of the Python tests: the built zqecg tool, the reference records (found as the
C++ tests find them) and short simulated records."""
import os
import shutil
import subprocess

import pytest

import zqecg

REFERENCE_DATA_MISSING = "MIT-BIH records not found; set ZQ_DATA_DIR, see README"

# A short session with every motion state, turns and premature beats: about 2.5 minutes.
SCENARIO = "stand:30,walk:45@100,run:30@160,sit:15,lie:30"


def reference_data_dir():
    """$ZQ_DATA_DIR when set, else the shared data beside the checkout; None without mitdb/."""
    env = os.environ.get("ZQ_DATA_DIR")
    candidates = [env] if env else [os.environ.get("ZQ_SHARED_DATA_DIR", "")]
    for d in candidates:
        if d and os.path.isdir(os.path.join(d, "mitdb")):
            return os.path.realpath(d)
    return None


@pytest.fixture(scope="session")
def data_dir():
    d = reference_data_dir()
    if d is None:
        if os.environ.get("ZQ_REQUIRE_DATA") == "1":
            pytest.fail(REFERENCE_DATA_MISSING + " (ZQ_REQUIRE_DATA=1)")
        pytest.skip(REFERENCE_DATA_MISSING)
    return d


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("ZQECG_TOOL") or shutil.which("zqecg")
    if not path:
        pytest.fail("ZQECG_TOOL is not set: run the tests through ctest, or set it to the built zqecg")
    return path


def run_tool(tool, *args, **kw):
    """The tool's standard output (and error); fails the test when it exits with an error."""
    p = subprocess.run([tool, *map(str, args)], capture_output=True, text=True, **kw)
    assert p.returncode == 0, f"zqecg {' '.join(map(str, args))} exited {p.returncode}: {p.stderr}"
    return p.stdout, p.stderr


@pytest.fixture(scope="session")
def session_record(tmp_path_factory):
    """(path, bytes, truth) of a short simulated session."""
    data, truth = zqecg.simulate(SCENARIO, 7, turn_every=20, pvc=0.05)
    path = tmp_path_factory.mktemp("records") / "session.bin"
    path.write_bytes(data)
    return path, data, truth
