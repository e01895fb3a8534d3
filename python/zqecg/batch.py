"""Analyse many record files on a Dask cluster.

    python3 -m zqecg.batch FILES_OR_DIRS... --out DIR [--scheduler ADDRESS] [--workers N]
                           [--height CM --weight KG --age Y]

Each record file (a directory stands for its ``*.bin`` files, in name order) is analysed on a
Dask worker with :func:`zqecg.analyze`. Its results land in ``DIR/NAME.npz`` (one numpy array per
result field, and the summary as JSON under ``summary``; read it with :func:`load_result`), and
the table of all records (file, status, seconds, results, heart rate min/avg/max, steps, energy,
and a ``total`` row, as ``zqecg analyze`` prints for several files) goes to standard output and to
``DIR/summary.tsv``.

Without ``--scheduler`` the records run on a local cluster of ``--workers`` processes (default:
one per core) that listens on 127.0.0.1 only and has no dashboard. With ``--scheduler
tcp://HOST:PORT`` they run on an existing cluster, whose workers must have this package installed
and see the record files and DIR under the same paths (each worker writes the results of its
records; only the summaries travel).

A record that fails is reported in its row (``failed: ...``) and the others go on; the exit status
is then 1. Every result file is written under a temporary name and renamed when complete, so a
rerun skips the records whose results are there (for the same record file, unchanged, and the
same profile) and analyses the rest.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import sys
import tempfile
import zipfile
from typing import Any, Dict, Iterable, List, Optional, Sequence

import numpy

import zqecg

#: Columns of the summary table.
TABLE_HEADER = "file\tstatus\tseconds\tresults\thr_min\thr_avg\thr_max\tsteps\tenergy_kcal"
_ARRAYS = (*zqecg.RESULT_FIELDS, "time_s")
_FORMAT = 1  # version of the result files


def record_files(given: Iterable[str]) -> List[str]:
    """The files given, and the record files (``*.bin``) of the directories given, each
    directory's in name order."""
    files: List[str] = []
    for g in given:
        if os.path.isdir(g):
            # Regular files only (a FIFO would block, a device never end); a dangling link is kept
            # and reported in its row.
            names = sorted(n for n in os.listdir(g) if n.endswith(".bin") and _record_entry(os.path.join(g, n)))
            files.extend(os.path.join(g, n) for n in names)
        else:
            files.append(g)
    return files


def _record_entry(path: str) -> bool:
    return os.path.isfile(path) or not os.path.exists(path)


def result_path(out_dir: str, record: str) -> str:
    """Where the results of a record file go: DIR/NAME.npz (NAME without its extension)."""
    stem = os.path.splitext(os.path.basename(record))[0]
    return os.path.join(out_dir, stem + ".npz")


def _source_id(path: str) -> Dict[str, int]:
    st = os.stat(path)
    return {"size": st.st_size, "mtime_ns": st.st_mtime_ns}


def analyze_record(path: str, out_path: str, profile: Dict[str, int]) -> Dict[str, Any]:
    """One record on a worker: analyses it, writes its result file (complete, or not at all) and
    returns its summary. A record the kit refuses (ValueError, e.g. not a record file; OSError,
    a file it cannot read) returns {"error": the message}, so that its row says so and the worker
    logs no traceback for it; anything else is raised."""
    try:
        source = _source_id(path)
        result = zqecg.analyze(path, **profile)
    except (ValueError, OSError) as e:
        return {"error": _error_text(e)}
    write_result(out_path, path, profile, result, source)
    return result["summary"]


def write_result(path: str, record: str, profile: Dict[str, int], result: Dict[str, Any],
                 source: Dict[str, int]) -> None:
    """Writes a record's results to path under a temporary name, then renames it into place.
    source: the record file's size and time when it was analysed."""
    meta = {
        "format": _FORMAT,
        "record": os.path.abspath(record),
        "source": source,
        "profile": profile,
        "summary": result["summary"],
    }
    with _replacing(path, "wb") as f:
        numpy.savez(f, summary=numpy.array(json.dumps(meta)), **{k: result[k] for k in _ARRAYS})


def load_result(path: str) -> Dict[str, Any]:
    """A result file read back: the arrays as :func:`zqecg.analyze` returns them, "summary", and
    "meta" (the record analysed, its size and time, the profile)."""
    with numpy.load(path, allow_pickle=False) as data:
        meta = json.loads(data["summary"].item())
        result: Dict[str, Any] = {k: data[k] for k in _ARRAYS}
    # JSON keeps dict keys as text: the event codes are numbers again.
    summary = meta["summary"]
    summary["rhythm_events"] = {int(k): v for k, v in summary["rhythm_events"].items()}
    result["summary"] = summary
    result["meta"] = meta
    return result


def _complete(path: str, record: str, profile: Dict[str, int]) -> Optional[Dict[str, Any]]:
    """The summary of a finished result for this record file and profile, or None."""
    if not os.path.exists(path):
        return None
    try:
        meta = load_result(path)["meta"]
        same = (
            meta.get("format") == _FORMAT
            and meta.get("record") == os.path.abspath(record)
            and meta.get("source") == _source_id(record)
            and meta.get("profile") == profile
        )
    except (OSError, ValueError, KeyError, EOFError, zipfile.BadZipFile):  # damaged or from elsewhere: analysed again
        return None
    return meta["summary"] if same else None


def _row(record: str, summary: Optional[Dict[str, Any]], error: Optional[str]) -> str:
    if summary is None:
        return f"{record}\tfailed: {error}\t-\t-\t-\t-\t-\t-\t-"
    status = "ok"
    if summary["skipped_bytes"]:
        status = f"skipped {summary['skipped_bytes']} bytes that are not whole frames"
    if summary["hr_min"] is None:
        hr = "-\t-\t-"
    else:
        hr = f"{summary['hr_min']}\t{summary['hr_avg']:.1f}\t{summary['hr_max']}"
    return (
        f"{record}\t{status}\t{summary['duration_s']:.2f}\t{summary['results']}\t{hr}\t"
        f"{summary['steps']}\t{summary['energy_kcal']:.3f}"
    )


def summary_table(records: Sequence[str], summaries: Sequence[Optional[Dict[str, Any]]],
                  errors: Sequence[Optional[str]]) -> str:
    """The table of a batch: a header, a row per record and a total row."""
    lines = [TABLE_HEADER]
    seconds = 0.0
    results = steps = failed = hr_count = 0
    energy = hr_sum = 0.0
    hr_min = hr_max = None
    for record, s, e in zip(records, summaries, errors):
        lines.append(_row(record, s, e))
        if s is None:
            failed += 1
            continue
        seconds += s["duration_s"]
        results += s["results"]
        steps += s["steps"]
        energy += s["energy_kcal"]
        if s["hr_min"] is not None:
            # The mean over all results with a heart rate, as the command's total row.
            n = s["hr_count"]
            hr_sum += round(s["hr_avg"] * n)  # a sum of whole beats per minute
            hr_count += n
            hr_min = s["hr_min"] if hr_min is None else min(hr_min, s["hr_min"])
            hr_max = s["hr_max"] if hr_max is None else max(hr_max, s["hr_max"])
    hr = "-\t-\t-" if hr_min is None else f"{hr_min}\t{hr_sum / hr_count:.1f}\t{hr_max}"
    lines.append(f"total\t{len(records)} files, {failed} failed\t{seconds:.2f}\t{results}\t{hr}\t{steps}\t{energy:.3f}")
    return "\n".join(lines) + "\n"


@contextlib.contextmanager
def _replacing(path: str, mode: str):
    """A file written beside path under a temporary name and put in place only once whole
    (synced, then renamed); on any failure the temporary is removed."""
    directory = os.path.dirname(path) or "."
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".tmp", dir=directory)
    try:
        with os.fdopen(fd, mode, **({} if "b" in mode else {"encoding": "utf-8"})) as f:
            yield f
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise


def _write_text(path: str, text: str) -> None:
    with _replacing(path, "w") as f:
        f.write(text)


def _error_text(error: BaseException) -> str:
    text = str(error) or type(error).__name__
    return " ".join(text.split())  # one table cell


def run_batch(records: Sequence[str], out_dir: str, client: Any, profile: Optional[Dict[str, int]] = None,
              log: Any = sys.stderr) -> Dict[str, Any]:
    """Analyses records on the Dask client's cluster, writing the results into out_dir.

    Returns {"table": the summary table, "failed": count, "analysed": count, "reused": count}.
    Raises ValueError before anything runs when two records would write the same result file.
    """
    from distributed import as_completed

    profile = dict(profile or zqecg.DEFAULT_PROFILE)
    zqecg._core  # the package must load here too: its errors are not one record's
    outs = [result_path(out_dir, r) for r in records]
    writers: Dict[str, str] = {}
    for r, out in zip(records, outs):
        if out in writers:
            raise ValueError(f"{r} and {writers[out]} would both write {out}")
        writers[out] = r
    os.makedirs(out_dir, exist_ok=True)

    summaries: List[Optional[Dict[str, Any]]] = [None] * len(records)
    errors: List[Optional[str]] = [None] * len(records)
    pending = []
    for i, r in enumerate(records):
        done = _complete(outs[i], r, profile)
        if done is not None:
            summaries[i] = done
        else:
            pending.append(i)
    reused = len(records) - len(pending)
    if reused and log:
        print(f"zqecg.batch: {reused} of {len(records)} records already complete, not analysed again", file=log)

    # The function by its importable name, so workers load it from the installed package.
    from zqecg import batch as module

    # The workers write the result files (so the output directory must be one they see, as the
    # records are) and send back only the summaries.
    futures = client.map(module.analyze_record, [os.path.abspath(records[i]) for i in pending],
                         [os.path.abspath(outs[i]) for i in pending], profile=profile,
                         pure=False, retries=0)
    index = {f.key: i for f, i in zip(futures, pending)}
    finished = 0
    for future in as_completed(futures):
        i = index[future.key]
        finished += 1
        try:
            summary = future.result()
            if "error" in summary:
                errors[i] = summary["error"]
                status = "failed: " + errors[i]
            else:
                summaries[i] = summary
                status = "ok"
        except Exception as e:  # one record's failure, whatever it is, stops only that record
            errors[i] = _error_text(e)
            status = "failed: " + errors[i]
        finally:
            future.release()
        if log:
            print(f"zqecg.batch: [{finished}/{len(pending)}] {records[i]}: {status}", file=log)

    table = summary_table(records, summaries, errors)
    _write_text(os.path.join(out_dir, "summary.tsv"), table)
    return {"table": table, "failed": sum(e is not None for e in errors), "analysed": len(pending), "reused": reused}


def local_cluster(workers: int) -> Any:
    """A cluster on this machine: `workers` processes with one thread each, on 127.0.0.1 only,
    without a dashboard."""
    import logging

    from distributed import LocalCluster

    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                        scheduler_port=0, dashboard_address=None, silence_logs=logging.WARNING)


def _positive(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text}") from None
    if v < 1 or v > 1024:
        raise argparse.ArgumentTypeError(f"{v} is out of range (1 to 1024)")
    return v


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m zqecg.batch",
                                     description="Analyse record files on a Dask cluster (local by default).")
    parser.add_argument("inputs", nargs="+", metavar="FILES_OR_DIRS",
                        help="record files (.bin) or directories of them")
    parser.add_argument("--out", required=True, metavar="DIR", help="directory for the results and summary.tsv")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="an existing cluster's scheduler, e.g. tcp://host:8786")
    parser.add_argument("--workers", type=_positive, metavar="N",
                        help="worker processes of the local cluster (default: one per core)")
    default = zqecg.DEFAULT_PROFILE
    parser.add_argument("--height", type=int, default=default["height"],
                        help=f"body height, cm (default {default['height']}, the kit's default profile)")
    parser.add_argument("--weight", type=int, default=default["weight"],
                        help=f"body weight, kg (default {default['weight']}, the kit's default profile)")
    parser.add_argument("--age", type=int, default=default["age"],
                        help=f"age, years (default {default['age']}, the kit's default profile)")
    args = parser.parse_args(argv)
    if args.scheduler and args.workers:
        parser.error("--workers sizes the local cluster; an existing cluster (--scheduler) has its own workers")

    for what, (lo, hi) in zqecg.PROFILE_LIMITS.items():
        v = getattr(args, what)
        if not lo <= v <= hi:
            parser.error(f"--{what} {v} is out of range ({lo} to {hi})")
    records = record_files(args.inputs)
    if not records:
        print("zqecg.batch: no record files (*.bin) to analyse", file=sys.stderr)
        return 1
    if os.path.exists(args.out) and not os.path.isdir(args.out):
        print(f"zqecg.batch: --out {args.out}: not a directory", file=sys.stderr)
        return 1

    from distributed import Client

    cluster = None
    try:
        if args.scheduler:
            client = Client(args.scheduler)
        else:
            cluster = local_cluster(args.workers or os.cpu_count() or 1)
            client = Client(cluster)
        with client:
            outcome = run_batch(records, args.out, client,
                                {"height": args.height, "weight": args.weight, "age": args.age})
    except ValueError as e:
        print(f"zqecg.batch: {e}", file=sys.stderr)
        return 1
    finally:
        if cluster is not None:
            cluster.close()
    sys.stdout.write(outcome["table"])
    if outcome["failed"]:
        print(f"zqecg.batch: {outcome['failed']} of {len(records)} records failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
