"""Conversations accumulated together give each row exactly its own conversation's connections."""

import re

import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_allclose, assert_array_equal

import _radozived as rz
from radozived import UNBOUNDED, accumulate
from radozived.options import WorkflowError, make_settings
from radozived.table import read_design


def _table(seed=12345, n_conv=40, p=4):
    rng = np.random.default_rng(seed)
    rows = []
    for c in range(n_conv):
        for _ in range(int(rng.integers(1, 9))):
            # Fractional counts: any rounding difference would show.
            rows.append((f"c{c}", f"u{int(rng.integers(6))}", *rng.choice([0, 0, 1, 0.5, 1.5, 0.1], size=p)))
    df = pd.DataFrame(rows, columns=["conv", "unit", *[f"k{j}" for j in range(p)]])
    return df.sample(frac=1.0, random_state=7).sort_values("conv", kind="stable", key=lambda s: s.str[1:].astype(int) % 3)


def _one_by_one(df, codes, wb, wf, binary, directed):
    """Each row's connections, its conversation accumulated alone (with wf
    zero rows after it when undirected), in table order."""
    out = np.zeros((len(df), len(codes) ** 2 if directed else len(codes) * (len(codes) - 1) // 2))
    for _, g in df.groupby("conv", sort=False):
        X = g[codes].to_numpy(float)
        f = 0 if directed else min(wf, len(g))
        X = np.vstack([X, np.zeros((f, len(codes)))])
        out[g.index] = rz.accumulation.accumulate_stanza(X, wb, f if not directed else wf, binary, directed)[: len(g)]
    return out


@pytest.mark.parametrize("batch_rows", [8, 1 << 15])
@pytest.mark.parametrize(
    "wb, wf, binary, directed",
    [(1, 0, False, False), (4, 0, False, False), (3, 2, False, False), (7, 5, True, False),
     (4, 0, False, True), (5, 3, False, True), (UNBOUNDED, 0, False, False), (2, UNBOUNDED, False, False)],
)
@pytest.mark.parametrize("in_order", [False, True])
def test_batched_conversations_equal_one_by_one(monkeypatch, batch_rows, wb, wf, binary, directed, in_order):
    monkeypatch.setattr(accumulate, "_BATCH_ROWS", batch_rows)
    df = _table()
    if in_order:  # rows already grouped by conversation take another path
        df = df.sort_values("conv", kind="stable", key=lambda s: s.str[1:].astype(int))
    df = df.reset_index(drop=True)
    codes = ["k0", "k1", "k2", "k3"]
    s = make_settings("unit", "conv", codes, window_back=wb, window_forward=wf, binary=binary, directed=directed)
    d = read_design(df, s)
    nets = accumulate.accumulate(d, s, keep_rows=True)
    ref = _one_by_one(df, codes, wb, wf, binary, directed)
    # Zero rows add exact zeros: every row's connections are the same numbers.
    assert_array_equal(nets.row_connections, ref)
    # Each row is added onto its unit's sum in conversation order, whatever
    # the batches: exactly np.add.at's sequential sums in that order.
    order = accumulate.conversation_rows(d.conv_idx)[0]
    units = np.zeros_like(nets.values)
    np.add.at(units, d.unit_idx[order], ref[order])
    assert_array_equal(nets.values, units)
    assert_array_equal(accumulate.accumulate(d, s).values, nets.values)


# NumPy's own overflow warning may come before the error.
@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")
@pytest.mark.parametrize("window_back", [4, UNBOUNDED])  # conversations together / one at a time
@pytest.mark.parametrize("keep_rows", [False, True])
def test_finite_rows_whose_sum_overflows(window_back, keep_rows):
    # Each of unit a's rows makes a connection of 1e308, in its own
    # conversation: every row is finite, their sum is not.
    df = pd.DataFrame(dict(u=["b", "a", "a"], c=["x", "y", "z"], A=[1, 1e154, 1e154], B=[1, 1e154, 1e154], C=0.0))
    s = make_settings("u", "c", ["A", "B", "C"], binary=False, window_back=window_back)
    d = read_design(df, s)
    msg = "the network of unit 'a' is too large to normalise (connection weights up to inf); rescale the code columns"
    with pytest.raises(WorkflowError, match=re.escape(msg)):
        accumulate.accumulate(d, s, keep_rows=keep_rows)


def test_large_passes_shared_between_threads_change_no_sum(monkeypatch):
    # Zeroing the sums and adding time slices up run on two threads when the
    # arrays are large; forced here on a small table.
    df = _table().reset_index(drop=True)
    df["t"] = np.arange(len(df)) % 3
    df["g"] = df["unit"].str[1:].astype(int) % 2
    codes = ["k0", "k1", "k2", "k3"]
    s = make_settings("unit", "conv", codes, groups="g", time="t")
    d = read_design(df, s)
    alone = accumulate.accumulate(d, s)
    monkeypatch.setattr(accumulate, "_SPLIT_BYTES", 0)
    shared = accumulate.accumulate(d, s)
    assert_array_equal(shared.slices, alone.slices)
    assert_array_equal(shared.values, alone.values)
    n_t = len(d.time_labels)
    assert_array_equal(shared.values, alone.slices.reshape(d.n_units, n_t, -1).sum(axis=1))
