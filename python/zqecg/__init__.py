"""The ZQ ECG kit's engines for Python.

The functions run the kit's own C++ engines (the same code as the ``zqecg`` command-line tool)
and return numpy arrays:

- :func:`analyze` replays a record file through the whole pipeline: one array per result field
  and the summary; :func:`analyze_frame` gives the same as a pandas DataFrame.
- :func:`detect_beats` runs the ECG engine over a lead at any sampling rate.
- :func:`read_record` decodes a record file into its processing blocks.
- :func:`import_wfdb`, :func:`read_wfdb`, :func:`read_annotations` read PhysioNet records.
- :func:`simulate` produces a simulated recorder session and its ground truth.
- :func:`central_backends` lists the Bluetooth backends as the kit chooses them.

Every call runs in an engine context of its own and releases the interpreter lock while it
computes, so calls from several Python threads run in parallel, each with exactly the results it
gives alone. Files that cannot be read raise :class:`OSError`, bad input :class:`ValueError`, both
with the kit's message.

``python3 -m zqecg.batch`` analyses many record files on a Dask cluster.
"""

from __future__ import annotations

import os
from typing import Any, Union

from ._core import (
    DEFAULT_PROFILE,
    MOTION_STATES,
    PROFILE_LIMITS,
    RHYTHM_EVENTS,
    __version__,
    af_episodes,
    analyze,
    central_backends,
    detect_beats,
    hrv,
    import_wfdb,
    read_annotations,
    read_record,
    read_wfdb,
    simulate,
)

#: The result fields of :func:`analyze`, in the order ``zqecg analyze`` writes them.
RESULT_FIELDS = (
    "recordTime",
    "mets",
    "heartRate",
    "stepFrequence",
    "totalStep",
    "motionState",
    "rhythm",
    "rrInterval",
    "battery",
    "turnCount",
    "totalEnergy",
)

__all__ = [
    "DEFAULT_PROFILE",
    "MOTION_STATES",
    "PROFILE_LIMITS",
    "RESULT_FIELDS",
    "RHYTHM_EVENTS",
    "__version__",
    "af_episodes",
    "analyze",
    "analyze_frame",
    "central_backends",
    "detect_beats",
    "hrv",
    "import_wfdb",
    "read_annotations",
    "read_record",
    "read_wfdb",
    "simulate",
]


def analyze_frame(
    source: Union[str, "os.PathLike[str]", bytes, bytearray, memoryview],
    height: int = DEFAULT_PROFILE["height"],
    weight: int = DEFAULT_PROFILE["weight"],
    age: int = DEFAULT_PROFILE["age"],
) -> Any:
    """The results of :func:`analyze` as a pandas DataFrame.

    One row per result, the columns :data:`RESULT_FIELDS` and ``time_s``; the summary is in
    ``frame.attrs["summary"]``. Needs pandas (Debian: python3-pandas).
    """
    try:
        import pandas
    except ImportError as e:  # pragma: no cover - depends on the machine
        raise ImportError(
            "zqecg.analyze_frame needs pandas (Debian: apt install python3-pandas); "
            "zqecg.analyze gives the same results as a dict of numpy arrays"
        ) from e
    result = analyze(source, height, weight, age)
    summary = result.pop("summary")
    frame = pandas.DataFrame({k: result[k] for k in (*RESULT_FIELDS, "time_s")})
    frame.attrs["summary"] = summary
    return frame
