"""Type hints of the C++ extension zqecg._core (see the docstrings for what each returns)."""

import os
from typing import Any, Dict, List, Literal, Tuple, TypedDict, Union

import numpy
import numpy.typing as npt

__version__: str
DEFAULT_PROFILE: Dict[str, int]
MOTION_STATES: Dict[int, str]
PROFILE_LIMITS: Dict[str, Tuple[int, int]]
RHYTHM_EVENTS: Dict[int, str]

_Path = Union[str, os.PathLike[str]]
_Source = Union[str, os.PathLike[str], bytes, bytearray, memoryview]

class Summary(TypedDict):
    duration_s: float
    frames: int
    skipped_bytes: int
    skipped_at: str
    results: int
    hr_count: int
    hr_min: int | None
    hr_avg: float | None
    hr_max: int | None
    steps: int
    energy_kcal: float
    time_per_state: Dict[str, float]
    rhythm_events: Dict[int, int]

class Analysis(TypedDict):
    summary: Summary
    recordTime: npt.NDArray[numpy.int64]
    mets: npt.NDArray[numpy.float64]
    heartRate: npt.NDArray[numpy.int32]
    stepFrequence: npt.NDArray[numpy.int32]
    totalStep: npt.NDArray[numpy.int32]
    motionState: npt.NDArray[numpy.int32]
    rhythm: npt.NDArray[numpy.float32]
    rrInterval: npt.NDArray[numpy.int32]
    battery: npt.NDArray[numpy.int32]
    turnCount: npt.NDArray[numpy.int32]
    totalEnergy: npt.NDArray[numpy.float64]
    time_s: npt.NDArray[numpy.float64]

class Beats(TypedDict):
    position: npt.NDArray[numpy.int64]
    end_sample: npt.NDArray[numpy.int64]
    rr_ms: npt.NDArray[numpy.int32]
    heart_rate: npt.NDArray[numpy.int32]
    r_amplitude: npt.NDArray[numpy.int32]
    qrs_width: npt.NDArray[numpy.int32]
    beat_class: npt.NDArray[numpy.int32]
    event: npt.NDArray[numpy.int32]
    mit_code: npt.NDArray[numpy.int32]
    fs: float
    samples_200hz: int

class Blocks(TypedDict):
    ecg: npt.NDArray[numpy.int32]
    ecg_words: npt.NDArray[numpy.int16]
    motion: npt.NDArray[numpy.int16]
    battery: npt.NDArray[numpy.int32]
    frames: int
    skipped_bytes: int

class ImportedRecord(TypedDict):
    bytes: bytes
    converter: npt.NDArray[numpy.int32]
    source_rate: float
    source_length: int
    frames: int

class WfdbLead(TypedDict):
    fs: float
    millivolts: npt.NDArray[numpy.float64]
    units: str
    description: str
    signals: int

class Annotations(TypedDict):
    sample: npt.NDArray[numpy.int64]
    code: npt.NDArray[numpy.int32]
    subtype: npt.NDArray[numpy.int32]
    channel: npt.NDArray[numpy.int32]
    num: npt.NDArray[numpy.int32]
    aux: list[str]

def analyze(
    source: _Source, height: int = ..., weight: int = ..., age: int = ..., *, beats: Literal["engine", "clinical"] = "engine"
) -> Analysis: ...
def _analyze_timed(source: _Source, height: int = ..., weight: int = ..., age: int = ...) -> Tuple[Analysis, float]: ...
def detect_beats(
    samples: npt.ArrayLike,
    fs: float,
    units: Literal["mV", "converter"] = "mV",
    resampler: Literal["ecg", "hq"] = "ecg",
    beats: Literal["engine", "clinical"] = "engine",
) -> Beats: ...
def read_record(source: _Source) -> Blocks: ...
def import_wfdb(record: _Path, signal: int = 0, resampler: Literal["ecg", "hq"] = "ecg") -> ImportedRecord: ...
def read_wfdb(record: _Path, signal: int = 0) -> WfdbLead: ...
def read_annotations(record: _Path, annotator: str = "atr") -> Annotations: ...
class Hrv(TypedDict):
    name: str
    windows: Dict[str, npt.NDArray[Any]]
    record: Dict[str, Any]

def hrv(source: _Path, *, window: float = 300.0, beats: Literal["", "atr", "engine", "clinical"] = "") -> Hrv: ...
class AfEpisodes(TypedDict):
    episodes: Dict[str, npt.NDArray[Any]]
    fs: float
    duration_s: float
    burden: float
    longest_s: float

def af_episodes(
    source: _Path, *, beats: Literal["", "atr", "engine", "clinical"] = "", method: Literal["rr", "engine"] = "rr"
) -> AfEpisodes: ...
class CentralBackend(TypedDict):
    name: str
    real: bool
    built: bool
    available: bool
    detail: str

def central_backends() -> List[CentralBackend]: ...
def simulate(
    scenario: str = "stand:60",
    seed: int = 1,
    *,
    heart_rate: float = 64.0,
    pvc: float = 0.01,
    battery: float = 100.0,
    turn_every: float = 0.0,
) -> Tuple[bytes, Dict[str, Any]]: ...
