"""Scale benchmark of the analysis workflow.

Generates a coded table (default 1,000,000 rows, 20 codes, 10,000 units,
50,000 conversations, two conditions and a time column), writes it as CSV
and as Parquet, and runs the whole analysis (``radozived.analyze`` with a
means rotation and trajectories; no plots) from each file, reporting the time
and the peak resident-memory growth of every stage. The same run on a quarter
of the rows gives each stage's growth (time ~ rows^k; k should stay near 1).
A last part compares the workflow's stanza accumulation with a vectorised
NumPy computation of the same networks, through the shared harness.

    PYTHONPATH=$(scripts/dev_build.sh):python python benchmarks/bench_workflow.py [--rows N]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

import _radozived as rz  # noqa: E402
import radozived  # noqa: E402


def make_table(rows=1_000_000, codes=20, units=10_000, conversations=50_000, seed=12345) -> pd.DataFrame:
    """Teams of four units; each team holds conversations of equal length."""
    rng = np.random.default_rng(seed)
    per_conv = rows // conversations
    team_size = 4
    n_teams = units // team_size
    conv_team = np.arange(conversations) % n_teams
    conv = np.repeat(np.arange(conversations), per_conv)
    team = conv_team[conv]
    speaker = team * team_size + rng.integers(team_size, size=conv.size)
    cond = team % 2
    # Codes switch on in themed blocks; the condition shifts theme use.
    n_themes = 8
    theme_codes = rng.integers(codes, size=(n_themes, 3))
    pref = np.where(cond[:, None] == 0, np.linspace(2, 1, n_themes), np.linspace(1, 2, n_themes))
    pref /= pref.sum(axis=1, keepdims=True)
    theme = (rng.random(conv.size)[:, None] > np.cumsum(pref, axis=1)).sum(axis=1)
    X = (rng.random((conv.size, codes)) < 0.03).astype(np.int8)
    on = rng.random((conv.size, 3)) < 0.6
    for k in range(3):
        X[np.arange(conv.size), theme_codes[theme, k]] |= on[:, k]
    pos = np.tile(np.arange(per_conv), conversations)
    df = pd.DataFrame(X, columns=[f"c{j:02d}" for j in range(codes)])
    df.insert(0, "phase", 1 + (4 * pos) // per_conv)
    df.insert(0, "condition", np.where(cond == 0, "A", "B"))
    df.insert(0, "conversation", conv)
    df.insert(0, "unit", speaker)
    return df


def _rss_kb() -> int:
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * (os.sysconf("SC_PAGE_SIZE") // 1024)


class RssSampler:
    """Samples the resident set size every few milliseconds in a thread."""

    def __init__(self, every=0.005):
        self.every, self.samples, self._stop = every, [], threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.samples.append((time.perf_counter(), _rss_kb()))
            time.sleep(self.every)

    def __enter__(self):
        self._t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._t.join()
        self.samples.append((time.perf_counter(), _rss_kb()))

    def peak_growth_mb(self, t0, t1) -> float:
        before = [r for t, r in self.samples if t <= t0]
        base = before[-1] if before else self.samples[0][1]
        inside = [r for t, r in self.samples if t0 <= t <= t1] or [base]
        return max(max(inside) - base, 0) / 1024.0


def run_workflow(data, codes, label, quiet=False):
    """One whole analysis (no plots) of a table or file; per-stage seconds and peak MB."""
    with RssSampler() as mem:
        start = time.perf_counter()
        res = radozived.analyze(data, "unit", "conversation", codes, groups="condition", time="phase", window_back=4)
        total = time.perf_counter() - start
    stages = {}
    t = start
    for step, sec in res.timings.items():
        stages[step] = (sec, mem.peak_growth_mb(t, t + sec))
        t += sec
    stages["total"] = (total, mem.peak_growth_mb(start, start + total))
    if not quiet:
        print(f"\n{label}: {res.settings['rows']:,} rows, {len(codes)} codes, {len(res.units):,} units, "
              f"{res.settings['conversations']:,} conversations")
        print(f"{'stage':<18}{'seconds':>10}{'peak MB':>10}")
        for step, (sec, mb) in stages.items():
            print(f"{step:<18}{sec:>10.3f}{mb:>10.1f}")
    return res, stages


def write_files(df, folder: Path) -> dict:
    csv_path, pq_path = folder / "bench.csv", folder / "bench.parquet"
    df.to_csv(csv_path, index=False)
    df.to_parquet(pq_path, index=False)
    return {"csv": csv_path, "parquet": pq_path}


def scaling(small: dict, large: dict, factor: float) -> None:
    """Per-stage growth from the small to the large table: time ratio and the
    exponent k in time ~ rows^k (1 = linear)."""
    print(f"\ngrowth from {1 / factor:.3g}x to 1x the rows (linear: ratio {factor:g}, exponent 1)")
    print(f"{'stage':<18}{'ratio':>10}{'exponent':>10}")
    for step, (sec, _) in large.items():
        base = small.get(step, (float("nan"),))[0]
        ratio = sec / base if base > 0 else float("nan")
        print(f"{step:<18}{ratio:>10.2f}{np.log(ratio) / np.log(factor):>10.2f}")


def numpy_stanza_units(X, conv, unit, window_back, n_units):
    """Baseline: binary undirected stanza networks per unit in plain NumPy.

    With no forward window a row's connections are P_a x_b + x_a P_b + x_a x_b
    (P = the sums of the window_back - 1 prior rows of its conversation).
    """
    n, p = X.shape
    cs = np.vstack([np.zeros((1, p)), np.cumsum(X, axis=0)])
    idx = np.arange(n)
    conv_start = np.r_[0, np.flatnonzero(np.diff(conv)) + 1]
    first = np.repeat(conv_start, np.diff(np.r_[conv_start, n]))
    start = np.maximum(first, idx - window_back + 1)
    P = cs[idx] - cs[start]
    j, i = np.triu_indices(p, 1)
    order = np.lexsort((j, i))  # pairs by the larger code first, as the extension
    j, i = j[order], i[order]
    V = P[:, j] * X[:, i] + X[:, j] * P[:, i] + X[:, j] * X[:, i]
    V = (V > 0).astype(float)
    nets = np.zeros((n_units, len(i)))
    np.add.at(nets, unit, V)
    return nets


def accumulation_cases(df, codes):
    """The workflow's stanza accumulation (conversations batched into native
    calls that sum each row onto its unit) against a vectorised NumPy
    computation, on a tenth of the table (sorted by conversation, as
    generated). The table is read once, outside the timing."""
    from harness import Case, run_cases

    from radozived import accumulate, make_settings
    from radozived.table import read_design

    sub = df[df["conversation"] < df["conversation"].max() // 10].reset_index(drop=True)
    s = make_settings("unit", "conversation", codes, window_back=4)
    d = read_design(sub, s)
    X = sub[codes].to_numpy(np.float64)
    conv = sub["conversation"].to_numpy()
    unit = sub["unit"].to_numpy()
    n_units = int(unit.max()) + 1
    labels = np.asarray(d.unit_labels, dtype=np.int64)

    def ours():
        return accumulate.accumulate(d, s).values

    def baseline():
        return numpy_stanza_units(X, conv, unit, 4, n_units)

    assert np.array_equal(ours(), baseline()[labels])
    run_cases([Case(f"stanza accumulation, {len(sub):,} rows, {sub['conversation'].nunique():,} conversations",
                    ours=ours, baseline=baseline)])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--small", type=float, default=0.25, help="the scaling run's size as a fraction of --rows")
    ap.add_argument("--codes", type=int, default=20)
    ap.add_argument("--units", type=int, default=10_000)
    ap.add_argument("--conversations", type=int, default=50_000)
    ap.add_argument("--skip-harness", action="store_true")
    a = ap.parse_args()
    t = time.perf_counter()
    df = make_table(a.rows, a.codes, a.units, a.conversations)
    codes = [c for c in df.columns if c.startswith("c") and c[1:].isdigit()]
    small_rows = int(a.rows * a.small)
    small_df = make_table(small_rows, a.codes, int(a.units * a.small), int(a.conversations * a.small))
    with tempfile.TemporaryDirectory() as tmp:
        files = write_files(df, Path(tmp))
        small_dir = Path(tmp) / "small"
        small_dir.mkdir()
        small_files = write_files(small_df, small_dir)
        print(f"generated and wrote the tables in {time.perf_counter() - t:.1f} s "
              f"(CSV {files['csv'].stat().st_size / 1e6:.0f} MB, Parquet {files['parquet'].stat().st_size / 1e6:.0f} MB)")
        # A first small run pays the imports, so that neither timed run does.
        run_workflow(small_files["csv"], codes, "warm-up", quiet=True)
        _, large_csv = run_workflow(files["csv"], codes, "from CSV")
        run_workflow(files["parquet"], codes, "from Parquet")
        _, small_csv = run_workflow(small_files["csv"], codes, "from CSV, small", quiet=True)
    scaling(small_csv, large_csv, a.rows / small_rows)
    total = large_csv["total"][0]
    print(f"\nwhole run from CSV: {total:.1f} s ({'within' if total < 15 else 'OVER'} the 15 s budget)")
    run_workflow(df, codes, "from a DataFrame (no reading)")
    if not a.skip_harness:
        try:
            accumulation_cases(df, codes)
        except ImportError:
            print("harness.py not found; skipped the harness comparison")


if __name__ == "__main__":
    main()
