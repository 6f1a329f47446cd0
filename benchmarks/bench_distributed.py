"""The analysis on a local Dask cluster against the single-process path.

Writes a coded table (default 10,000,000 rows, 20 codes, 100,000 units) as
Parquet files, then runs the same analysis (means rotation on two
conditions, stanza window 4) twice: ``radozived.analyze`` in one process on
the whole table, and ``analyze_distributed`` on a LocalCluster of two
single-threaded worker processes. Reports wall time, peak resident memory of
the single process, of each worker and of the client, rows per second per
core, and the time of each partition's reading and accumulation task.

Two times are kept apart: the row stages (reading and accumulation, the
part the cluster divides) and the whole run (with the space, node fit and
statistics, which run on one machine in both paths). The load average is
printed beside every figure: on a shared machine it says how many cores
the run really had. ``--threads T`` runs one worker process with T threads
instead (``--in-process``: threads of the client process itself).

    PYTHONPATH=$(scripts/dev_build.sh):python python benchmarks/bench_distributed.py [--rows N] [--files F]
        [--data DIR (kept, reused)] [--only single|cluster] [--threads T [--in-process]]
"""

from __future__ import annotations

import argparse
import multiprocessing as mp
import os
import resource
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

from bench_workflow import make_table  # noqa: E402

ARGS = dict(units="unit", conversation="conversation", groups="condition", window_back=4)


def reset_peak() -> None:
    """Start a new peak-RSS window for this process (Linux VmHWM)."""
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def peak_mib() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def rss_mib() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def write_files(folder: Path, rows: int, units: int, files: int, codes: int) -> list[str]:
    df = make_table(rows=rows, codes=codes, units=units, conversations=max(rows // 100, 1))
    # Units as text, as identifiers are read.
    df["unit"] = "u" + df["unit"].astype(str)
    df["conversation"] = "c" + df["conversation"].astype(str)
    # Each file boundary but the last falls inside a conversation (37 rows
    # in), so a few conversations continue in the next file, as happens when
    # logs are cut by size.
    bounds = np.linspace(0, len(df), files + 1).astype(int)
    bounds[1:-1] = np.minimum(bounds[1:-1] + 37, len(df))
    paths = []
    for k in range(files):
        path = folder / f"part-{k:04d}.parquet"
        df.iloc[bounds[k] : bounds[k + 1]].to_parquet(path, index=False)
        paths.append(str(path))
    return paths


def cpu_seconds() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def load() -> str:
    return "load %.1f/%.1f/%.1f" % os.getloadavg()


def row_stages(timings: dict) -> float:
    return timings.get("read", 0.0) + timings.get("accumulate", 0.0)


def _single(folder: str, codes: list, out) -> None:
    import radozived

    base = rss_mib()
    reset_peak()
    before = load()
    cpu = cpu_seconds()
    start = time.perf_counter()
    df = pd.read_parquet(folder)
    parquet = time.perf_counter() - start
    res = radozived.analyze(df, codes=codes, **ARGS)
    wall = time.perf_counter() - start
    out.put({
        "wall": wall, "rows_wall": parquet + row_stages(res.timings), "timings": res.timings, "cpu": cpu_seconds() - cpu,
        "peak": peak_mib(), "base": base, "load": (before, load()),
        "nets": res.networks.to_numpy(), "index": list(res.networks.index),
    })


def run_single(folder: str, codes: list) -> dict:
    ctx = mp.get_context("spawn")
    q = ctx.Queue()
    p = ctx.Process(target=_single, args=(folder, codes, q))
    p.start()
    res = q.get()
    p.join()
    return res


def run_cluster(folder: str, codes: list, workers: int, threads: int = 1, processes: bool = True) -> dict:
    from distributed import Client, LocalCluster

    from radozived.distributed import analyze_distributed
    from radozived.options import make_settings

    s = make_settings(ARGS["units"], ARGS["conversation"], codes, groups=ARGS["groups"], window_back=ARGS["window_back"])
    with LocalCluster(n_workers=workers, threads_per_worker=threads, processes=processes, dashboard_address=":0") as cluster:
        with Client(cluster) as client:
            # Workers import the package before the clock starts, as a long-lived cluster has.
            client.run(lambda: __import__("radozived.distributed"))
            base = client.run(rss_mib)
            client.run(reset_peak)
            worker_cpu = client.run(cpu_seconds)
            client_base = rss_mib()
            reset_peak()
            client.get_task_stream()  # start recording
            before = load()
            cpu = cpu_seconds()
            start = time.perf_counter()
            res = analyze_distributed(folder, s, client=client)
            wall = time.perf_counter() - start
            client_cpu = cpu_seconds() - cpu
            stream = client.get_task_stream()
            worker_cpu = {w: c - worker_cpu[w] for w, c in client.run(cpu_seconds).items()}
            return {
                "wall": wall, "rows_wall": row_stages(res.timings), "timings": res.timings, "load": (before, load()),
                "worker_peak": client.run(peak_mib), "worker_base": base, "worker_cpu": worker_cpu,
                "client_peak": peak_mib(), "client_base": client_base, "client_cpu": client_cpu,
                "nets": res.networks.to_numpy(), "index": list(res.networks.index), "tasks": stream,
            }


def task_seconds(stream, prefix: str) -> list[float]:
    out = []
    for t in stream:
        if str(t.get("key", "")).strip("('").startswith(prefix):
            for s in t.get("startstops", []):
                if s.get("action") == "compute":
                    out.append(s["stop"] - s["start"])
    return out


def _data(a, units: int, folder: Path) -> None:
    if any(folder.glob("*.parquet")):
        print(f"reusing the Parquet files in {folder}")
        return
    t0 = time.perf_counter()
    write_files(folder, a.rows, units, a.files, a.codes)
    size = sum(f.stat().st_size for f in folder.iterdir()) / 2**20
    print(f"{a.rows:,} rows, {a.codes} codes, {units:,} units in {a.files} Parquet files "
          f"({size:.0f} MiB, written in {time.perf_counter() - t0:.1f} s)")


def report(a, one, dist) -> None:
    cores = a.workers * a.threads
    if one and dist:
        same = one["index"] == dist["index"] and np.array_equal(one["nets"], dist["nets"])
        print(f"unit networks identical: {same}")
    print(f"{'path':<30}{'wall s':>8}{'rows s':>8}{'rows/s/core':>13}{'cpu s':>8}{'peak MiB':>10}{'growth':>8}   load before / after")
    if one:
        print(f"{'one process':<30}{one['wall']:>8.1f}{one['rows_wall']:>8.1f}{a.rows / one['rows_wall']:>13,.0f}"
              f"{one['cpu']:>8.1f}{one['peak']:>10.0f}{one['peak'] - one['base']:>8.0f}   {one['load'][0]} / {one['load'][1]}")
        print(f"  stages: {', '.join(f'{k} {v:.1f}' for k, v in one['timings'].items())}")
    if not dist:
        return
    mode = f"{a.workers} worker(s) x {a.threads} thread(s)" + (" in-process" if a.in_process else "")
    print(f"{'cluster, ' + mode:<30}{dist['wall']:>8.1f}{dist['rows_wall']:>8.1f}{a.rows / dist['rows_wall'] / cores:>13,.0f}"
          f"{sum(dist['worker_cpu'].values()):>8.1f}{'':>10}{'':>8}   {dist['load'][0]} / {dist['load'][1]}")
    for w, peak in sorted(dist["worker_peak"].items()):
        print(f"{'  worker ' + w.rsplit(':', 1)[-1]:<30}{'':>8}{'':>8}{'':>13}{dist['worker_cpu'][w]:>8.1f}"
              f"{peak:>10.0f}{peak - dist['worker_base'][w]:>8.0f}")
    print(f"{'  client':<30}{'':>8}{'':>8}{'':>13}{dist['client_cpu']:>8.1f}{dist['client_peak']:>10.0f}"
          f"{dist['client_peak'] - dist['client_base']:>8.0f}")
    print(f"  stages: {', '.join(f'{k} {v:.1f}' for k, v in dist['timings'].items())}")
    part = task_seconds(dist["tasks"], "local_partials")
    if part:
        per = a.rows / len(part)
        print(f"per partition ({len(part)} of ~{per:,.0f} rows): read + accumulate median "
              f"{statistics.median(part):.2f} s, max {max(part):.2f} s ({per / statistics.median(part):,.0f} rows/s)")
    for name in ("survey", "gathered_partials", "combine_partials"):
        t = task_seconds(dist["tasks"], name)
        if t:
            print(f"{name}: {len(t)} tasks, median {statistics.median(t):.2f} s, max {max(t):.2f} s, total {sum(t):.1f} s")


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=10_000_000)
    ap.add_argument("--units", type=int, default=None, help="default: rows / 100")
    ap.add_argument("--files", type=int, default=20)
    ap.add_argument("--codes", type=int, default=20)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--threads", type=int, default=1, help="threads per worker")
    ap.add_argument("--in-process", action="store_true", help="worker threads in the client process")
    ap.add_argument("--only", choices=["single", "cluster"], default=None)
    ap.add_argument("--data", default=None, help="folder for the Parquet files, kept and reused")
    a = ap.parse_args(argv)
    units = a.units or max(a.rows // 100, 8)
    codes = [f"c{j:02d}" for j in range(a.codes)]
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(a.data or tmp)
        folder.mkdir(parents=True, exist_ok=True)
        _data(a, units, folder)
        one = run_single(str(folder), codes) if a.only != "cluster" else None
        dist = run_cluster(str(folder), codes, a.workers, a.threads, not a.in_process) if a.only != "single" else None
    report(a, one, dist)


if __name__ == "__main__":
    main()
