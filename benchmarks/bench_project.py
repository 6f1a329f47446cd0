"""Benchmark of projection into a saved model.

Fits a model on a generated table (default 1,000,000 rows, 20 codes, 10,000
units, a means rotation and trajectories), saves it, loads it, and projects a
second generated table holding 100,000 new units. Reports the time of saving,
loading and every step of the projection: reading the new table (design),
accumulating its networks, and placing the units (line weights, points, node
weights, centroids, goodness of fit, group tables, trajectories). The
placement is also shown by part (each part timed around its call). Spearman's
rank correlation of the goodness of fit (on this many units it ranks a random
sample of unit pairs, drawn while the networks accumulate) runs on a side
thread beside the parts after it: the time of its rankings is shown, and how
long placement then waited for it.
The same units are then projected without their time column, which leaves
out the trajectories.

    PYTHONPATH=python python3 benchmarks/bench_project.py [--rows N] [--new-units N]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

import radozived  # noqa: E402
import radozived.fit as fitting  # noqa: E402
import radozived.project as projection  # noqa: E402
from bench_workflow import make_table  # noqa: E402
from radozived.model_io import load_model  # noqa: E402

# The parts of the placement timed on their own.
PARTS = {
    "line_weights": "line weights",
    "place_line_weights": "points",
    "node_weights": "node weights",
    "_group_tables": "group tables",
    "trajectories": "trajectories",
}


def timed_parts(seconds: dict) -> None:
    """Wrap each part of the placement so that its time adds up in ``seconds``."""
    for name in PARTS:
        fn = getattr(projection, name, None)
        if fn is None:  # a part renamed or gone: not timed
            continue

        def wrapper(*args, _fn=fn, _name=name, **kw):
            t = time.perf_counter()
            try:
                return _fn(*args, **kw)
            finally:
                seconds[_name] = seconds.get(_name, 0.0) + time.perf_counter() - t

        setattr(projection, name, wrapper)

    # Spearman's rankings (mostly on a side thread) and placement's wait for them.
    ranking = fitting.pair_spearman

    def ranked(*args, **kw):
        t = time.perf_counter()
        try:
            return ranking(*args, **kw)
        finally:
            seconds["spearman"] = seconds.get("spearman", 0.0) + time.perf_counter() - t

    fitting.pair_spearman = ranked
    beside = projection.spearman_beside

    def begun(*args, **kw):
        result = beside(*args, **kw)

        def waited():
            t = time.perf_counter()
            try:
                return result()
            finally:
                seconds["wait"] = seconds.get("wait", 0.0) + time.perf_counter() - t

        return waited

    projection.spearman_beside = begun


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=1_000_000, help="rows of the fitting table")
    ap.add_argument("--new-units", type=int, default=100_000, help="units of the projected table")
    ap.add_argument("--new-rows", type=int, default=1_000_000, help="rows of the projected table")
    args = ap.parse_args(argv)

    fit_table = make_table(rows=args.rows)
    codes = [c for c in fit_table.columns if c.startswith("c") and c[1:].isdigit()]
    kw = dict(units="unit", conversation="conversation", codes=codes, groups="condition", time="phase")
    t = time.perf_counter()
    model = radozived.analyze(fit_table, **kw)
    print(f"fit: {len(fit_table):,} rows, {len(model.units):,} units, {model.networks.shape[1]} connections "
          f"in {time.perf_counter() - t:.2f} s")
    del fit_table

    # Half as many conversations as units keeps every new unit present.
    new = make_table(rows=args.new_rows, units=args.new_units, conversations=args.new_units // 2, seed=54321)
    with tempfile.TemporaryDirectory() as tmp:
        for name in ("model", "model.npz"):
            t = time.perf_counter()
            path = model.save(Path(tmp) / name)
            saved = time.perf_counter() - t
            t = time.perf_counter()
            loaded = load_model(path)
            loaded_s = time.perf_counter() - t
            size = sum(f.stat().st_size for f in Path(path).rglob("*")) if path.is_dir() else path.stat().st_size
            print(f"{name}: save {saved:.3f} s, load {loaded_s:.3f} s, {size / 2**20:.1f} MiB")
        parts: dict = {}
        timed_parts(parts)
        best = None
        for _ in range(3):
            parts.clear()
            t = time.perf_counter()
            pr = loaded.project(new)
            total = time.perf_counter() - t
            if best is None or total < best[0]:
                best = (total, dict(pr.timings), dict(parts))
        # The same units without their time column: no trajectories to place.
        untimed = new.drop(columns="phase")
        plain = None
        for _ in range(3):
            t = time.perf_counter()
            q = loaded.project(untimed)
            total = time.perf_counter() - t
            if plain is None or total < plain[0]:
                plain = (total, dict(q.timings))
    total, steps, parts = best
    print(f"project: {len(pr.units):,} new units from {len(new):,} rows in {total:.2f} s (best of 3)")
    for step, sec in steps.items():
        print(f"  {step:<11} {sec:8.3f} s")
    print(f"beyond reading the new table (accumulate + place): {steps['accumulate'] + steps['place']:.3f} s")
    p_total, p_steps = plain
    print(f"without the time column (no trajectories): {p_total:.2f} s; read {p_steps['read']:.3f} s, "
          f"accumulate {p_steps['accumulate']:.3f} s, place {p_steps['place']:.3f} s; beyond reading "
          f"{p_steps['accumulate'] + p_steps['place']:.3f} s")
    print(f"beyond reading and accumulating the new table: {steps['place']:.3f} s, by part:")
    for name, label in PARTS.items():
        print(f"  {label:<14} {parts[name]:8.3f} s" if name in parts else f"  {label:<14} (not timed)")
    wait = parts.get("wait", 0.0)
    print(f"  {'Spearman wait':<14} {wait:8.3f} s")
    print(f"  {'the rest':<14} {steps['place'] - sum(v for k, v in parts.items() if k in PARTS) - wait:8.3f} s")
    print(f"Spearman's rankings, all axes (beside the parts above): {parts.get('spearman', float('nan')):.3f} s")
    no_rho = steps["place"] - wait
    # The least any placement does: unit-length rows, centred, rotated (NumPy).
    nets = pr.networks.to_numpy()
    space = loaded.stages["space"]
    bare = float("inf")
    for _ in range(3):
        t = time.perf_counter()
        lw = nets / np.maximum(np.linalg.norm(nets, axis=1, keepdims=True), 1e-300)
        (lw - space.centre) @ space.rotation
        bare = min(bare, time.perf_counter() - t)
    print(f"NumPy baseline (normalise, centre, rotate the new networks; best of 3): {bare:.3f} s; "
          f"placement / baseline = {steps['place'] / bare:.1f}, "
          f"without waiting for Spearman {no_rho / bare:.1f}")
    print(f"load average during the run: {', '.join(f'{x:.1f}' for x in os.getloadavg())}")
    assert np.isfinite(pr.points.to_numpy()).all()


if __name__ == "__main__":
    main()
