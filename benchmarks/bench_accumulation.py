"""Accumulation benchmarks: our routines against vectorised NumPy baselines.

Run from the repository root with the extension on PYTHONPATH:
    PYTHONPATH=$(scripts/dev_build.sh) python benchmarks/bench_accumulation.py [--quick] [--big]
--quick shrinks every case tenfold; --big adds the 1,000,000 x 400 weight-model
cases (about 3.2 GB of input; the machine needs ~12 GB free).
"""
from __future__ import annotations

import sys
import time

import numpy as np

from harness import Case, run_cases

import _radozived

acc = _radozived.accumulation
UNB = 2147483647

QUICK = "--quick" in sys.argv
BIG = "--big" in sys.argv
SCALE = 10 if QUICK else 1


# ---------------------------------------------------------------- stanza baselines


def window_sums(x, back):
    """Prior-window and whole-window sums by cumulative sums."""
    n, p = x.shape
    c = np.zeros((n + 1, p))
    np.cumsum(x, axis=0, out=c[1:])
    i = np.arange(n)
    start = np.zeros(n, dtype=np.int64) if back == UNB else np.maximum(0, i - max(back, 1) + 1)
    return c[i + 1] - c[start], c[i] - c[start]


def numpy_stanza_undirected(x, back, binary=True):
    """window_forward 0: pairs touching the focal row = cooc(window) - cooc(prior)."""
    p = x.shape[1]
    whole, prior = window_sums(x, back)
    jj = np.concatenate([np.arange(i) for i in range(1, p)])
    ii = np.concatenate([np.full(i, i) for i in range(1, p)])
    v = whole[:, jj] * whole[:, ii]
    if back > 1:
        v -= prior[:, jj] * prior[:, ii]
    if binary:
        v[v > 0] = 1.0
    return v


def numpy_stanza_directed(x, back, binary=True):
    n, p = x.shape
    _, g = window_sums(x, back)
    out = np.einsum("nb,na->nba", x, 0.5 * x + g)
    k = np.arange(p)
    out[:, k, k] = g * x
    out = out.reshape(n, p * p)
    if binary:
        out[out > 0] = 1.0
    return out


def stanza_cases():
    rng = np.random.default_rng(12345)
    n = 200_000 // SCALE
    x = (rng.random((n, 20)) < 0.2).astype(float)
    xr = x * rng.random(x.shape)
    cases = []
    for ordered in (False, True):
        base = numpy_stanza_directed if ordered else numpy_stanza_undirected
        kind = "directed" if ordered else "undirected"
        for back in (4, UNB):
            label = "unbounded" if back == UNB else f"back {back}"
            cases.append(Case(f"stanza {kind} {n}x20 {label}",
                              lambda b=back, o=ordered: acc.accumulate_stanza(x, b, 0, True, o),
                              lambda b=back, f=base: f(x, b), repeat=3))
        cases.append(Case(f"stanza {kind} {n}x20 real, unbounded",
                          lambda o=ordered: acc.accumulate_stanza(xr, UNB, 0, True, o),
                          lambda f=base: f(xr, UNB), repeat=3))
    cases.append(Case(f"stanza undirected {n}x20 back 4, forward unbounded",
                      lambda: acc.accumulate_stanza(x, 4, UNB, True, False), repeat=3))
    cases.append(Case(f"stanza undirected {n}x20 real, back 4, forward unbounded",
                      lambda: acc.accumulate_stanza(xr, 4, UNB, True, False), repeat=3))
    return cases


# ---------------------------------------------------------------- unit accumulation


def unit_cases():
    rng = np.random.default_rng(12345)
    n = 20_000 // SCALE
    x = (rng.random((n, 10)) < 0.3).astype(float)
    rows = sorted(rng.choice(n, size=200 // SCALE, replace=False).tolist())

    def decay(d):
        return np.exp(-d / 5.0)

    def decay_rows(h, idx):
        return np.exp(-(h - idx) / 5.0)

    def callbacks_only():
        # the cost floor: the same callbacks on the same arrays, nothing else
        for h in rows:
            decay(np.arange(h, -1, -1, dtype=float))

    def callbacks_only_rows():
        for h in rows:
            decay_rows(h, np.arange(h + 1, dtype=np.int64))

    return [
        Case(f"accumulate_unit {n}x10, {len(rows)} rows (base = callbacks alone)",
             lambda: acc.accumulate_unit(x, rows, decay, False), callbacks_only),
        Case(f"accumulate_unit_with_rows {n}x10, {len(rows)} rows (base = callbacks alone)",
             lambda: acc.accumulate_unit_with_rows(x, rows, decay_rows, True), callbacks_only_rows),
    ]


# ---------------------------------------------------------------- tensor accumulation


def tensor_inputs(rng, n, p, levels, unit_size):
    lookup = np.column_stack([rng.integers(0, k, size=n) for k in levels]).astype(np.int32)
    dims = list(levels) + [2]
    tensor = np.empty(int(np.prod(dims)))
    t = tensor.reshape(dims, order="F")
    t[..., 0] = rng.choice([0.5, 1.0, 2.0], size=levels)
    t[..., 1] = rng.choice([5.0, 20.0, 60.0], size=levels)
    codes = (rng.random((n, p)) < 0.3).astype(float)
    times = np.cumsum(rng.random(n))
    unit = sorted(rng.choice(n, size=unit_size, replace=False).tolist())
    return tensor, dims, lookup, codes, times, unit


def numpy_tensor_unit(tensor, dims, receiver, lookup, unit, codes, times):
    """Per response row, the ground scan vectorised over the earlier rows."""
    strides = np.cumprod([1] + dims[:-1])
    f = lookup.shape[1]
    recv = np.zeros(f, dtype=bool)
    recv[[a for a in receiver if a < f]] = True
    sender_part = lookup[:, ~recv].astype(np.int64) @ strides[:f][~recv]
    receiver_part = lookup[:, recv].astype(np.int64) @ strides[:f][recv]
    p = codes.shape[1]
    rows = np.zeros((len(unit), p * p))
    for u, r in enumerate(unit):
        base = sender_part[:r] + receiver_part[r]
        window = tensor[base + strides[f]]
        ground = times[:r] + window > times[r]
        weight = tensor[base[ground]]
        g = weight @ codes[:r][ground]
        x = codes[r]
        rw = np.trunc(tensor[sender_part[r] + receiver_part[r]])
        m = np.outer(g, x) + (rw * 0.5) * np.outer(x, x)
        np.fill_diagonal(m, g * x)
        rows[u] = m.ravel(order="F")
    return rows.sum(axis=0), rows


def tensor_cases():
    rng = np.random.default_rng(12345)
    n = 20_000 // SCALE
    tensor, dims, lookup, codes, times, unit = tensor_inputs(rng, n, 10, (4, 3, 2), 2_000 // SCALE)
    return [Case(f"apply_tensor_unit {n} rows, {len(unit)} responses, 3 factors, 10 codes",
                 lambda: acc.apply_tensor_unit(tensor, dims, [0], [1], [2], lookup, unit, codes, times, True),
                 lambda: numpy_tensor_unit(tensor, dims, [1], lookup, unit, codes, times), repeat=3)]


# ---------------------------------------------------------------- weight models


def weight_cases(n):
    rng = np.random.default_rng(12345)
    rows = np.empty((n, 400))
    for start in range(0, n, 50_000):  # filled in chunks to keep the peak low
        chunk = rows[start:start + 50_000]
        chunk[...] = rng.integers(0, 3, size=chunk.shape) * 0.5
    read_once = lambda: rows.sum(axis=0)  # noqa: E731
    cases = []
    for weight in ("binary", "product", "sqrt", "log1p"):
        cases.append(Case(f"aggregate {n}x400 unordered {weight} (base = one read)",
                          lambda w=weight: acc.aggregate_row_connections(rows, 20, False, w), read_once, repeat=3))
    cases.append(Case(f"aggregate {n}x400 ordered binary (base = one read)",
                      lambda: acc.aggregate_row_connections(rows, 20, True, "binary"), read_once, repeat=3))
    cases.append(Case(f"finalize {n}x400 unordered binary (base = one read)",
                      lambda: acc.finalize_row_connections(rows, 20, False, "binary"), read_once, repeat=3))
    return cases


def main():
    t0 = time.perf_counter()
    cases = stanza_cases() + unit_cases() + tensor_cases() + weight_cases(100_000 // SCALE)
    if BIG:
        cases += weight_cases(1_000_000)
    run_cases(cases)
    print(f"total {time.perf_counter() - t0:.1f} s")


if __name__ == "__main__":
    main()
