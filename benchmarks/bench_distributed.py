"""The analysis on a local Dask cluster against the single-process path.

Writes a coded table (default 10,000,000 rows, 20 codes, 100,000 units) as
Parquet files, then runs the same analysis (means rotation on two
conditions, stanza window 4) twice: ``radozived.analyze`` in one process on
the whole table, and ``analyze_distributed`` on a LocalCluster of two
single-threaded worker processes. Reports wall time, peak resident memory of
the single process, of each worker and of the client, rows per second per
core, and the time of each partition's reading and accumulation task.

    PYTHONPATH=$(scripts/dev_build.sh):python python benchmarks/bench_distributed.py [--rows N] [--files F]
"""

from __future__ import annotations

import argparse
import multiprocessing as mp
import os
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
    bounds = np.linspace(0, len(df), files + 1).astype(int)
    paths = []
    for k in range(files):
        path = folder / f"part-{k:04d}.parquet"
        df.iloc[bounds[k] : bounds[k + 1]].to_parquet(path, index=False)
        paths.append(str(path))
    return paths


def _single(folder: str, codes: list, out) -> None:
    import radozived

    base = rss_mib()
    reset_peak()
    start = time.perf_counter()
    df = pd.read_parquet(folder)
    res = radozived.analyze(df, codes=codes, **ARGS)
    wall = time.perf_counter() - start
    out.put({"wall": wall, "peak": peak_mib(), "base": base, "nets": res.networks.to_numpy(), "index": list(res.networks.index)})


def run_single(folder: str, codes: list) -> dict:
    ctx = mp.get_context("spawn")
    q = ctx.Queue()
    p = ctx.Process(target=_single, args=(folder, codes, q))
    p.start()
    res = q.get()
    p.join()
    return res


def run_cluster(folder: str, codes: list, workers: int) -> dict:
    from distributed import Client, LocalCluster

    from radozived.distributed import analyze_distributed
    from radozived.options import make_settings

    s = make_settings(ARGS["units"], ARGS["conversation"], codes, groups=ARGS["groups"], window_back=ARGS["window_back"])
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        with Client(cluster) as client:
            base = client.run(rss_mib)
            client.run(reset_peak)
            client_base = rss_mib()
            reset_peak()
            client.get_task_stream()  # start recording
            start = time.perf_counter()
            res = analyze_distributed(folder, s, client=client)
            wall = time.perf_counter() - start
            stream = client.get_task_stream()
            return {
                "wall": wall, "worker_peak": client.run(peak_mib), "worker_base": base,
                "client_peak": peak_mib(), "client_base": client_base,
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


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=10_000_000)
    ap.add_argument("--units", type=int, default=None, help="default: rows / 100")
    ap.add_argument("--files", type=int, default=20)
    ap.add_argument("--codes", type=int, default=20)
    ap.add_argument("--workers", type=int, default=2)
    a = ap.parse_args(argv)
    units = a.units or max(a.rows // 100, 8)
    with tempfile.TemporaryDirectory() as tmp:
        t0 = time.perf_counter()
        write_files(Path(tmp), a.rows, units, a.files, a.codes)
        size = sum(f.stat().st_size for f in Path(tmp).iterdir()) / 2**20
        print(f"{a.rows:,} rows, {a.codes} codes, {units:,} units in {a.files} Parquet files "
              f"({size:.0f} MiB, written in {time.perf_counter() - t0:.1f} s)")
        codes = [f"c{j:02d}" for j in range(a.codes)]
        one = run_single(tmp, codes)
        dist = run_cluster(tmp, codes, a.workers)
    same = one["index"] == dist["index"] and np.array_equal(one["nets"], dist["nets"])
    print(f"unit networks identical: {same}")
    print(f"{'path':<28}{'wall s':>9}{'rows/s/core':>14}{'peak MiB':>10}{'growth MiB':>11}")
    print(f"{'one process':<28}{one['wall']:>9.1f}{a.rows / one['wall']:>14,.0f}{one['peak']:>10.0f}{one['peak'] - one['base']:>11.0f}")
    print(f"{f'cluster, {a.workers} workers':<28}{dist['wall']:>9.1f}{a.rows / dist['wall'] / a.workers:>14,.0f}")
    for w, peak in sorted(dist["worker_peak"].items()):
        print(f"{'  worker ' + w.rsplit(':', 1)[-1]:<28}{'':>9}{'':>14}{peak:>10.0f}{peak - dist['worker_base'][w]:>11.0f}")
    print(f"{'  client':<28}{'':>9}{'':>14}{dist['client_peak']:>10.0f}{dist['client_peak'] - dist['client_base']:>11.0f}")
    part = task_seconds(dist["tasks"], "partial_networks")
    comb = task_seconds(dist["tasks"], "combine_partials")
    rows_per_part = a.rows / max(len(part), 1)
    if part:
        print(f"per partition ({len(part)} of ~{rows_per_part:,.0f} rows): read + accumulate median "
              f"{statistics.median(part):.2f} s, max {max(part):.2f} s "
              f"({rows_per_part / statistics.median(part):,.0f} rows/s)")
    if comb:
        print(f"reduction: {len(comb)} combine tasks, median {statistics.median(comb):.2f} s, max {max(comb):.2f} s")
    shuffle = [t for t in dist["tasks"] if "shuffle" in str(t.get("key", "")) or "p2p" in str(t.get("key", ""))]
    print(f"shuffle tasks recorded: {len(shuffle)}")


if __name__ == "__main__":
    main()
