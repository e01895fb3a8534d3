#!/usr/bin/python3
"""Benchmarks of the Python module and the Dask batch. One command, prints tables:

    /usr/bin/python3 bench/python_bench.py [--build build/release] [--workers 1,4,16] [--records 16]

1. Binding overhead: zqecg.analyze on a simulated 1-hour record against the C++ analysis inside
   the same call (measured in C++ around the engines), and against `zqecg analyze FILE -o
   /dev/null` (the command-line path: process start, reading, the same pipeline, text output).
   Paired runs (--repeat), interleaved with the CLI's; medians.
2. Python threads: --threads records analysed serially, then on as many threads at once (the
   calls release the interpreter lock).
3. Dask batch: --records simulated 1-hour records through zqecg.batch.run_batch on a local cluster
   of N worker processes for each N of --workers (cluster start and a first warm-up run not
   timed, then the best of --repeat / 2 runs); throughput and efficiency = throughput / (N x one
   worker's throughput; the first N given should be 1).

The records are simulated once into --scratch and reused. The machine's load average is printed
before and after, since timings on a shared machine are noisy.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SCENARIO = "stand:600,walk:1200@105,run:600@150,sit:600,lie:600"  # one hour, as batch_scaling.sh


def default_build():
    for b in ("build/release", "build/default"):
        if os.path.isdir(os.path.join(ROOT, b, "python", "zqecg")):
            return os.path.join(ROOT, b)
    return os.path.join(ROOT, "build/release")


def load():
    one, five, _ = os.getloadavg()
    return f"load average {one:.1f} (1 min), {five:.1f} (5 min) on {os.cpu_count()} cores"


def records(zqecg, scratch, n):
    os.makedirs(scratch, exist_ok=True)
    paths = []
    for i in range(1, n + 1):
        p = os.path.join(scratch, f"r{i:02d}.bin")
        if not os.path.exists(p) or os.path.getsize(p) == 0:
            data, _ = zqecg.simulate(SCENARIO, i, turn_every=20)
            with open(p + ".tmp", "wb") as f:
                f.write(data)
            os.replace(p + ".tmp", p)
        paths.append(p)
    return paths


def overhead(zqecg, tool, path, repeat):
    print(f"\n## Binding overhead, one 1-hour record ({repeat} paired runs)")
    zqecg.analyze(b"")  # numpy's C interface loads on the first call
    overheads, cores, walls, clis = [], [], [], []
    for _ in range(repeat):
        t0 = time.perf_counter()
        _, core = zqecg._core._analyze_timed(path)
        wall = time.perf_counter() - t0
        cores.append(core)
        walls.append(wall)
        overheads.append((wall - core) / core)
        if tool:
            t0 = time.perf_counter()
            subprocess.run([tool, "analyze", path, "-o", os.devnull], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            clis.append(time.perf_counter() - t0)
    med = statistics.median
    print("path\tmedian_s\tbest_s")
    print(f"C++ analysis inside the call\t{med(cores):.4f}\t{min(cores):.4f}")
    print(f"zqecg.analyze (Python)\t{med(walls):.4f}\t{min(walls):.4f}")
    if tool:
        print(f"zqecg analyze -o /dev/null (CLI, its own process)\t{med(clis):.4f}\t{min(clis):.4f}")
    print(f"binding overhead (call minus analysis, same call): median {100 * med(overheads):.2f} %, "
          f"worst {100 * max(overheads):.2f} % of the analysis")
    if tool:
        print(f"zqecg.analyze against the CLI: {100 * (med(walls) / med(clis) - 1):+.1f} % (median against median)")


def threads(zqecg, paths):
    print(f"\n## Python threads, {len(paths)} records")
    t0 = time.perf_counter()
    for p in paths:
        zqecg.analyze(p)
    serial = time.perf_counter() - t0
    ts = [threading.Thread(target=zqecg.analyze, args=(p,)) for p in paths]
    t0 = time.perf_counter()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    parallel = time.perf_counter() - t0
    print("mode\tseconds\tspeedup")
    print(f"serial\t{serial:.2f}\t1.00")
    print(f"{len(paths)} threads\t{parallel:.2f}\t{serial / parallel:.2f}")


def dask_batch(paths, workers_list, repeat):
    import distributed

    from zqecg import batch

    print(f"\n## Dask batch, {len(paths)} 1-hour records, local cluster (best of {repeat} after a warm-up run)")
    print("workers\tseconds\trecords_per_s\tspeedup\tefficiency")
    base = None
    for n in workers_list:
        cluster = batch.local_cluster(n)
        out = tempfile.mkdtemp(prefix="zqecg-bench-out-")
        try:
            with distributed.Client(cluster) as client:
                client.wait_for_workers(n)
                client.run(lambda: __import__("zqecg").analyze(b""))  # the module loaded on every worker
                seconds = float("inf")
                for run in range(repeat + 1):  # the first run warms the workers up and is not counted
                    shutil.rmtree(out, ignore_errors=True)
                    t0 = time.perf_counter()
                    outcome = batch.run_batch(paths, out, client, log=None)
                    if run:
                        seconds = min(seconds, time.perf_counter() - t0)
                    assert outcome["failed"] == 0 and outcome["analysed"] == len(paths)
        finally:
            cluster.close()
            shutil.rmtree(out, ignore_errors=True)
        rate = len(paths) / seconds
        base = base or rate / n
        print(f"{n}\t{seconds:.2f}\t{rate:.3f}\t{rate / base:.2f}\t{rate / (n * base):.2f}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=default_build(), help="build tree (default: build/release, else build/default)")
    ap.add_argument("--scratch", default=os.path.join(tempfile.gettempdir(), "zqecg-python-bench"))
    ap.add_argument("--workers", default="1,4,16", help="cluster sizes, comma-separated")
    ap.add_argument("--records", type=int, default=16)
    ap.add_argument("--threads", type=int, default=4, help="records for the thread comparison (0: skip)")
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--skip", default="", help="parts to skip: overhead,threads,dask")
    args = ap.parse_args()

    package = os.path.join(args.build, "python")
    sys.path.insert(0, package)
    os.environ["PYTHONPATH"] = package + os.pathsep + os.environ.get("PYTHONPATH", "")  # for the workers
    import zqecg

    tool = os.path.join(args.build, "tools", "zqecg", "zqecg")
    tool = tool if os.path.exists(tool) else None
    skip = set(filter(None, args.skip.split(",")))
    print(f"# zqecg {zqecg.__version__} from {package}")
    print(f"# before: {load()}")
    paths = records(zqecg, args.scratch, max(args.records, args.threads, 1))
    if "overhead" not in skip:
        overhead(zqecg, tool, paths[0], args.repeat)
    if "threads" not in skip and args.threads > 0:
        threads(zqecg, paths[: args.threads])
    if "dask" not in skip:
        dask_batch(paths[: args.records], [int(w) for w in args.workers.split(",")], max(1, args.repeat // 2))
    print(f"\n# after: {load()}")


if __name__ == "__main__":
    main()
