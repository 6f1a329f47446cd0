"""Trajectories of group means: slices placed in the model's own space."""

import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_allclose, assert_array_equal

from radozived import analyze
import radozived.trajectories as traj
from radozived.trajectories import _place_cells, cells_with_rows, trajectories


def _trajectories(res, **kw):
    """The trajectory stage run on a result's own stage objects."""
    d, nets, space = res.stages["design"], res.stages["networks"], res.stages["space"]
    has_rows = cells_with_rows(d.unit_idx, d.time_idx, d.n_units, len(d.time_labels))
    return trajectories(nets.slices, d.n_units, d.time_labels, d.group_of_unit, space, len(res.axes),
                        has_rows=has_rows, **kw)


# Four units in two groups over two weeks; at week 2 unit "a" has a row but
# no connection.
FRAME = pd.DataFrame(dict(
    u=list("abcdabcd"), g=["G1", "G2"] * 4, t=[1] * 4 + [2] * 4,
    A=[1, 0, 1, 1, 0, 1, 1, 0], B=[1, 1, 0, 1, 0, 0, 1, 1], C=[0, 1, 1, 0, 0, 1, 0, 1],
))


def _small(normalize="normalize"):
    return analyze(FRAME, units="u", conversation="t", codes=["A", "B", "C"], window_back=1, groups="g", time="t",
                   normalize=normalize)


def _row(means, group, time):
    return means[(means["group"] == group) & (means["time"] == time)].iloc[0]


@pytest.mark.parametrize(
    "normalize, group, kw, n_units, expected",
    [
        # A silent unit with rows in the slice is counted, at the empty network's image.
        ("normalize", "G1", {}, 2, (-0.229, -0.154)),
        # Only on request are silent units left out.
        ("normalize", "G1", {"active_only": True}, 1, (-0.518, -0.365)),
        # With "scale", slices are divided by the model's (largest unit) length.
        ("scale", "G2", {}, 2, (0.237, 0.223)),
    ],
)
def test_minimal_cases(normalize, group, kw, n_units, expected):
    means, _ = _trajectories(_small(normalize), **kw)
    row = _row(means, group, "2")
    assert row["n_units"] == n_units
    assert_allclose(row[["MR1", "SVD2"]].to_numpy(dtype=float), expected, atol=5e-4)


def test_silent_unit_counted_but_not_active():
    means, _ = _trajectories(_small())
    assert list(means["n_units"]) == [2, 2, 2, 2]
    assert list(means["n_active"]) == [2, 1, 2, 2]
    assert list(means.columns) == ["group", "time", "MR1", "SVD2", "n_units", "n_active", "time_index"]


@pytest.mark.parametrize("labels", [["G2", "G10"], [20, 3], [2.5, -1.0], ["b", 1], ["G", None]])
def test_numbered_groups_give_the_table_grouping_by_label_gives(monkeypatch, labels):
    # Groups are counted by number internally; the table must be the one
    # pandas gives when grouping by the labels themselves (labels of mixed
    # types, which do not sort, and a missing label included).
    res = _small()
    d = res.stages["design"]
    relabel = dict(zip(["G1", "G2"], labels))
    groups = pd.Series([relabel[g] for g in d.group_of_unit]).to_numpy()
    has_rows = cells_with_rows(d.unit_idx, d.time_idx, d.n_units, len(d.time_labels))
    args = (res.stages["networks"].slices, d.n_units, d.time_labels, groups, res.stages["space"], len(res.axes))
    means, _ = trajectories(*args, has_rows=has_rows)
    monkeypatch.setattr(traj, "_group_codes", lambda g: (g, None))
    by_label, _ = trajectories(*args, has_rows=has_rows)
    pd.testing.assert_frame_equal(means, by_label)


def _nested_table(seed=12345, n_units=18, n_slices=3, p=4):
    """Every unit's rows fall in one time slice; some units never connect."""
    rng = np.random.default_rng(seed)
    rows = []
    for u in range(n_units):
        silent = u % 7 == 3
        for _ in range(int(rng.integers(2, 7))):
            codes = np.zeros(p, int) if silent else rng.choice([0, 0, 1, 1, 2], size=p)
            rows.append((f"u{u:02d}", f"c{int(rng.integers(4))}", "AB"[u % 2], f"w{u % n_slices}", *codes))
    df = pd.DataFrame(rows, columns=["unit", "conv", "grp", "week", *[f"k{j}" for j in range(p)]])
    return df.sample(frac=1.0, random_state=1).reset_index(drop=True)


@pytest.mark.parametrize("normalize", ["normalize", "scale", None])
@pytest.mark.parametrize("rotation", ["means", "svd"])
def test_nested_slice_means_are_means_of_unit_points(normalize, rotation):
    df = _nested_table()
    res = analyze(df, "unit", "conv", ["k0", "k1", "k2", "k3"], window_back=3, groups="grp", time="week",
                  normalize=normalize, rotation=rotation)
    means, _ = _trajectories(res)
    slice_of = df.groupby("unit")["week"].first()
    assert (~res.networks.to_numpy().any(axis=1)).sum() == 3  # silent units take part
    for _, row in means.iterrows():
        units = res.units.index[(res.units["grp"] == row["group"]).to_numpy()
                                & (slice_of.loc[res.units.index] == row["time"]).to_numpy()]
        assert row["n_units"] == len(units)
        # The same numbers averaged; only the order of the sums may differ.
        assert_allclose(row[res.axes].to_numpy(dtype=float), res.points.loc[units, res.axes].mean().to_numpy(),
                        rtol=1e-12, atol=1e-14)



def _unit_length(x):
    """Rows at unit length, scaled first so no square underflows or overflows."""
    big = np.abs(x).max(axis=1, keepdims=True)
    s = np.divide(x, big, out=np.zeros_like(x), where=big > 0)
    norms = big * np.linalg.norm(s, axis=1, keepdims=True)
    return np.divide(x, norms, out=np.zeros_like(x), where=norms > 0)


@pytest.mark.parametrize("normalize", ["normalize", "scale", None])
@pytest.mark.parametrize("every", [True, False])
def test_cells_placed_block_by_block_as_numpy_places_them(normalize, every):
    # Blocks of 4 cells: several full blocks and a short last one, with and
    # without a selection of cells (which goes through one reused buffer).
    res = analyze(_nested_table(n_units=23), "unit", "conv", ["k0", "k1", "k2", "k3"], window_back=3, groups="grp",
                  time="week", normalize=normalize)
    space, cells = res.stages["space"], res.stages["networks"].slices
    rows = np.arange(cells.shape[0]) if every else np.flatnonzero(np.arange(cells.shape[0]) % 3 != 1)
    pts, active = _place_cells(space, cells, rows, 2, chunk=4)
    x = cells[rows]
    if normalize == "normalize":
        x = _unit_length(x)
    elif normalize == "scale":
        x = x / space.scale
    assert_allclose(pts, (x - space.centre) @ space.rotation[:, :2], rtol=1e-12, atol=1e-14)
    assert_array_equal(active, cells[rows].any(axis=1))
    assert not active.all() and active.any()


@pytest.mark.parametrize("every", [True, False])
def test_cells_whose_squares_underflow_or_overflow_are_placed_at_their_direction(every):
    res = analyze(_nested_table(n_units=23), "unit", "conv", ["k0", "k1", "k2", "k3"], window_back=3, groups="grp",
                  time="week")
    space = res.stages["space"]
    cells = res.stages["networks"].slices.copy()
    live = np.flatnonzero(cells.any(axis=1))
    tiny, huge = live[:2], live[2:4]
    cells[tiny] *= 1e-170  # squares are 0 in double precision
    cells[huge] *= 1e160  # squares are inf
    rows = np.arange(cells.shape[0]) if every else np.sort(np.concatenate([tiny, huge, live[4:9]]))
    pts, active = _place_cells(space, cells, rows, 2, chunk=4)
    assert_allclose(pts, (_unit_length(cells[rows]) - space.centre) @ space.rotation[:, :2], rtol=1e-12, atol=1e-14)
    assert_array_equal(active, cells[rows].any(axis=1))


def test_numbered_groups_agree_with_grouping_by_label_on_many_cells(monkeypatch):
    # Means per (group, slice) by counting, against pandas' group-by of the
    # same placed cells: equal up to the rounding of the sums.
    df = _nested_table(n_units=90, n_slices=4)
    res = analyze(df, units="unit", conversation="conv", codes=[f"k{j}" for j in range(4)], groups="grp", time="week")
    means, _ = _trajectories(res)
    monkeypatch.setattr(traj, "_group_codes", lambda g: (g, None))
    by_label, _ = _trajectories(res)
    pd.testing.assert_frame_equal(means, by_label, check_exact=False, rtol=1e-13, atol=1e-15)
