"""Projection of new units into a fitted model's space."""

import json
import re

import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_allclose, assert_array_equal

import _radozived as rz
import radozived.accumulate as accumulation
import radozived.fit as fit
from radozived import Tensor, WorkflowError, analyze
from radozived.project import node_weights, project
from radozived.sample import CODES, SAMPLE_ARGS, load_sample

HELD_OUT = ["G01", "G02", "G03", "O01", "O02", "O03"]


def _split():
    df = load_sample()
    held = df["team"].isin(HELD_OUT)
    return df[~held].reset_index(drop=True), df[held].reset_index(drop=True)


@pytest.fixture(scope="module")
def split():
    return _split()


@pytest.fixture(scope="module")
def model(split):
    return analyze(split[0], **SAMPLE_ARGS)


def _random_table(seed, n_conv=6, n_units=6, p=4):
    rng = np.random.default_rng(seed)
    rows = []
    for c in range(n_conv):
        for _ in range(int(rng.integers(2, 14))):
            u = int(rng.integers(n_units))
            rows.append((f"c{c}", f"u{u}", "A" if u % 2 else "B", *rng.choice([0, 0, 1, 2], size=p)))
    return pd.DataFrame(rows, columns=["conv", "unit", "grp", *[f"k{j}" for j in range(p)]])


RANDOM_CODES = ["k0", "k1", "k2", "k3"]

# Every way a model turns networks into points, and every accumulation.
SELF_CASES = [
    dict(normalize="normalize"),
    dict(normalize="scale"),
    dict(normalize=None),
    dict(directed=True, window_back=3),
    dict(rotation="svd", groups=None),
    dict(accumulation="unit", decay=lambda d: 0.5**d, weight="sqrt"),
    dict(accumulation="tensor", tensor=Tensor(values=[1.0, 2.0], dims=[2]), weight="product"),
]


@pytest.mark.parametrize("kw", SELF_CASES, ids=lambda kw: "-".join(f"{k}={v}" for k, v in kw.items())[:40])
def test_projecting_the_fitting_data_reproduces_the_model(kw):
    df = _random_table(3)
    kw = {"groups": "grp", **kw}
    res = analyze(df, "unit", "conv", RANDOM_CODES, **kw)
    pr = res.project(df)
    assert_array_equal(pr.points.to_numpy(), res.points.to_numpy())
    assert list(pr.points.columns) == list(res.points.columns)
    assert list(pr.units.index) == list(res.units.index)
    assert_array_equal(pr.line_weights.to_numpy(), res.line_weights.to_numpy())
    # The native solver sums half-edges one at a time; ours is a product.
    assert_allclose(pr.node_weights.to_numpy(), res.node_weights.to_numpy(), rtol=0, atol=1e-15)
    assert_allclose(pr.centroids.to_numpy(), res.centroids.to_numpy(), rtol=0, atol=1e-14)
    num = ["r", "lower", "upper", "spearman"]
    assert_allclose(pr.goodness_of_fit[num].to_numpy(), res.goodness_of_fit[num].to_numpy(), rtol=1e-12, atol=1e-12)
    assert list(pr.goodness_of_fit["spearman_method"]) == list(res.goodness_of_fit["spearman_method"])
    if res.group_means is not None:
        pd.testing.assert_frame_equal(pr.group_means, res.group_means)


@pytest.mark.parametrize("with_time", [False, True])
@pytest.mark.parametrize("window", [dict(window_back=1), dict(window_back=4, window_forward=2)])
def test_projection_accumulates_real_codes_as_the_model_did(with_time, window):
    # Projection accumulates a unit at a time; on real weights (sums that
    # depend on their order) it must still give the model's own networks.
    rng = np.random.default_rng(5)
    df = _random_table(5, n_conv=10, n_units=8)
    df[RANDOM_CODES] = df[RANDOM_CODES] * rng.random((len(df), len(RANDOM_CODES)))
    df["t"] = rng.integers(1, 4, size=len(df))
    res = analyze(df, "unit", "conv", RANDOM_CODES, groups="grp", time="t" if with_time else None, **window)
    pr = res.project(df)
    assert_array_equal(pr.networks.to_numpy(), res.networks.to_numpy())
    assert_array_equal(pr.points.to_numpy(), res.points.to_numpy())
    if with_time:
        pd.testing.assert_frame_equal(pr.trajectories, res.trajectories, check_exact=False, rtol=1e-12, atol=1e-14)


def test_projecting_the_sample_reproduces_its_tables():
    res = analyze(load_sample(), **SAMPLE_ARGS)
    pr = res.project(load_sample())
    assert_array_equal(pr.points.to_numpy(), res.points.to_numpy())
    for name in ("group_means", "group_networks", "group_test", "trajectories"):
        pd.testing.assert_frame_equal(getattr(pr, name), getattr(res, name))
    assert pr.contrast == res.contrast


def _relabel(guided, open_):
    def change(df):
        df["condition"] = np.where(df["condition"] == "Guided", guided, open_)
    return change


def _blank_group(df):
    # A blank group is missing: the model drops these rows.
    df.loc[df["team"] == "G01", "condition"] = " "


GROUP_LABELS = {
    "numbers": _relabel(1, 2),
    "booleans": _relabel(True, False),
    "numeric-order": _relabel("9", "10"),
    "blank": _blank_group,
}


@pytest.mark.parametrize("change", GROUP_LABELS.values(), ids=GROUP_LABELS.keys())
def test_projected_groups_are_read_as_the_model_reads_them(change):
    # Group labels are text as written, in numeric order when all are numbers.
    df = load_sample()
    change(df)
    res = analyze(df, **SAMPLE_ARGS)
    pr = res.project(df)
    assert list(pr.units.index) == list(res.units.index)
    pd.testing.assert_frame_equal(pr.units, res.units)
    assert pr.contrast == res.contrast
    for name in ("group_means", "group_networks", "group_test", "trajectories"):
        pd.testing.assert_frame_equal(getattr(pr, name), getattr(res, name), check_exact=False, rtol=1e-12, atol=1e-14)


def test_a_file_is_read_with_the_models_separator(tmp_path):
    # A separator given to the model is one detection would not find.
    path = tmp_path / "coded.txt"
    _random_table(4).to_csv(path, sep="|", index=False)
    res = analyze(path, "unit", "conv", RANDOM_CODES, groups="grp", sep="|")
    assert_array_equal(res.project(path).points.to_numpy(), res.points.to_numpy())


@pytest.mark.parametrize("block_bytes, split_bytes", [(1, 0), (20_000, 0), (1 << 30, 1 << 40)])
@pytest.mark.parametrize("how", [{}, {"directed": True}, {"window_back": 70}])
def test_cells_read_while_summed_give_the_models_trajectories(monkeypatch, block_bytes, split_bytes, how):
    # Undirected short windows fold the cells unit by unit natively; otherwise
    # the trajectories' reading of the cells rides on their summing, block by
    # block and (with a split) on two threads: every block must be seen once.
    monkeypatch.setattr(accumulation, "_CELL_BLOCK_BYTES", block_bytes)
    monkeypatch.setattr(accumulation, "_SPLIT_BYTES", split_bytes)
    res = analyze(load_sample(), **{**SAMPLE_ARGS, **how})
    pr = res.project(load_sample())
    assert_array_equal(pr.networks.to_numpy(), res.networks.to_numpy())
    pd.testing.assert_frame_equal(pr.trajectories, res.trajectories, check_exact=False, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("known", [True, False])
def test_units_whose_squares_underflow_are_not_counted_empty(known):
    from types import SimpleNamespace

    from radozived.accumulate import Networks
    from radozived.project import _notes

    nets = np.array([[0.0, 0.0], [1e-200, 0.0], [1.0, 2.0], [0.0, 0.0]])
    sq = np.einsum("ij,ij->i", nets, nets) if known else None
    assert sq is None or sq[1] == 0.0
    notes = _notes(SimpleNamespace(reading_notes=list), Networks(values=nets, labels=["a", "b"], squared_lengths=sq))
    assert notes == ["2 new unit(s) make no connection; they sit at the model's image of an empty network"]


def _half_edge_weights(lw, p, directed):
    """The node solver's weighting, one connection at a time."""
    w = np.zeros((lw.shape[0], p))
    for u in range(lw.shape[0]):
        if directed:
            for a in range(p):
                for b in range(p):
                    w[u, a] += lw[u, a * p + b]
                    if a != b:
                        w[u, b] += lw[u, a * p + b]
        else:
            z = 0
            for i in range(1, p):
                for j in range(i):
                    w[u, i] += 0.5 * lw[u, z]
                    w[u, j] += 0.5 * lw[u, z]
                    z += 1
        w[u] /= max(np.abs(w[u]).sum(), 1e-4)
    return w


@pytest.mark.parametrize("directed", [False, True])
def test_node_weights_follow_the_node_solver(directed):
    rng = np.random.default_rng(12345)
    p = 5
    lw = rng.random((7, p * p if directed else p * (p - 1) // 2))
    lw[2] = 0.0  # an empty network keeps zero weights
    lw[3] *= 1e-7  # below the L1 floor: divided by 0.0001, not normalised
    ours = node_weights(lw, p, directed)
    assert_allclose(ours, _half_edge_weights(lw, p, directed), rtol=1e-14, atol=1e-18)
    solver = rz.modeling.directed_node_positions if directed else rz.modeling.node_positions
    assert_allclose(ours, solver(lw, rng.random((7, 2)), 2).weights, rtol=1e-14, atol=1e-18)
    assert_array_equal(ours[2], 0.0)


def test_held_out_units_placed_with_the_models_centre_and_rotation(model, split):
    new = split[1]
    pr = model.project(new)
    # Oracle: the new units' own networks, normalised to unit length with
    # NumPy, centred on the model's mean line weights, times its rotation.
    nets = analyze(new, **SAMPLE_ARGS).networks
    assert_array_equal(pr.networks.to_numpy(), nets.to_numpy())
    lw = nets.to_numpy() / np.linalg.norm(nets.to_numpy(), axis=1, keepdims=True)
    expected = (lw - model.line_weights.to_numpy().mean(axis=0)) @ model.rotation.to_numpy()
    assert_allclose(pr.points.to_numpy(), expected, rtol=0, atol=1e-13)
    # Centroids with the model's nodes, never refitted on the new units.
    w = _half_edge_weights(pr.line_weights.to_numpy(), len(CODES), False)
    assert_allclose(pr.centroids.to_numpy(), w @ model.nodes.to_numpy(), rtol=0, atol=1e-13)
    # Goodness of fit over every pair of new units, by brute force.
    pts, cen = pr.points[pr.axes].to_numpy(), pr.centroids.to_numpy()
    i, j = np.triu_indices(len(pts), 1)
    for k, axis in enumerate(pr.axes):
        r = np.corrcoef(pts[i, k] - pts[j, k], cen[i, k] - cen[j, k])[0, 1]
        assert pr.goodness_of_fit.loc[axis, "r"] == pytest.approx(r, rel=1e-12)
    assert list(pr.units.index) == list(nets.index) and len(pr.units) == 24


def test_sampled_rank_correlation_of_new_units(model, split, monkeypatch):
    # Above the exact limit the ranking runs beside the rest of the placement.
    monkeypatch.setattr(fit, "SPEARMAN_EXACT_UNITS", 10)
    monkeypatch.setattr(fit, "SPEARMAN_SAMPLE_PAIRS", 500)
    pr = model.project(split[1])
    pts, cen = pr.points[pr.axes].to_numpy(), pr.centroids.to_numpy()
    rho, method, pairs = fit.spearman_fit(pts, cen)
    assert (pr.goodness_of_fit["spearman_method"] == "sampled").all()
    assert (pr.goodness_of_fit["spearman_pairs"] == 500).all()
    assert_array_equal(pr.goodness_of_fit["spearman"].to_numpy(), rho)


def test_scale_uses_the_models_scale_factor():
    df = _random_table(5)
    res = analyze(df, "unit", "conv", RANDOM_CODES, normalize="scale")
    # Units with the smaller networks: their own largest length is not the model's.
    pr = res.project(df[df["conv"].isin(["c0", "c1"])])
    model_scale = np.linalg.norm(res.networks.to_numpy(), axis=1).max()
    assert np.linalg.norm(pr.networks.to_numpy(), axis=1).max() < model_scale
    assert_allclose(pr.line_weights.to_numpy(), pr.networks.to_numpy() / model_scale, rtol=1e-15)
    expected = (pr.line_weights.to_numpy() - res.line_weights.to_numpy().mean(axis=0)) @ res.rotation.to_numpy()
    assert_allclose(pr.points.to_numpy(), expected, rtol=0, atol=1e-13)


def test_silent_unit_sits_at_the_image_of_an_empty_network(model, split):
    new = split[1].copy()
    new.loc[new["speaker"] == "S1", CODES] = 0
    pr = model.project(new)
    silent = pr.units.index[pr.units["speaker"] == "S1"]
    space = model.stages["space"]
    empty = -space.centre @ space.rotation
    for u in silent:
        # A product of one row may round differently from the batched one.
        assert_allclose(pr.points.loc[u].to_numpy(), empty, rtol=0, atol=1e-15)
        assert_array_equal(pr.centroids.loc[u].to_numpy(), 0.0)
    assert f"{len(silent)} new unit(s) make no connection; they sit at the model's image of an empty network" in pr.notes


def test_group_tables_for_new_data(model, split):
    new = split[1]
    pr = model.project(new)
    assert pr.contrast == ("Guided", "Open")
    gm = pr.group_means.set_index(["group", "axis"])
    for g in ("Guided", "Open"):
        m = (pr.units["condition"] == g).to_numpy()
        assert gm.loc[(g, "MR1"), "n"] == m.sum()
        assert gm.loc[(g, "MR1"), "mean"] == pytest.approx(pr.points["MR1"].to_numpy()[m].mean(), rel=1e-13)
    # One group only: means, no test; no group column: no group tables.
    one = model.project(new[new["condition"] == "Open"])
    assert list(one.group_means["group"].unique()) == ["Open"] and one.group_test is None
    assert model.project(new, groups=None).group_means is None
    assert model.project(new.drop(columns="condition")).group_means is None
    # Trajectories of the new units use the model's space.
    assert list(pr.trajectories["n_units"]) == [12] * 8


def test_code_values_read_as_zero_are_reported(split):
    # The model's policy for missing code values, and its note, apply to new data.
    fitted, new = split[0], split[1].copy()
    model = analyze(fitted, **SAMPLE_ARGS, missing_codes="zero")
    new["Critique"] = new["Critique"].astype(float)
    new.loc[[3, 8], "Critique"] = np.nan
    pr = model.project(new)
    assert "2 missing code value(s) read as 0: column 'Critique' in data row 4, column 'Critique' in data row 9" in pr.notes
    new.loc[[3, 8], "Critique"] = 0
    assert_array_equal(pr.points.to_numpy(), model.project(new).points.to_numpy())


def test_rows_without_group_are_dropped_and_reported(model, split):
    new = split[1].copy()
    new.loc[[0, 5], "condition"] = None
    pr = model.project(new)
    assert pr.provenance["rows_read"] == len(new) and pr.provenance["rows_used"] == len(new) - 2
    assert "2 row(s) dropped: missing group value" in pr.notes
    assert_array_equal(pr.stages["design"].row_index, np.setdiff1d(np.arange(len(new)), [0, 5]))


@pytest.mark.parametrize("as_file, where", [(False, "data row 7"), (True, "row 8 of the file")])
def test_refusals_name_the_row_as_written_after_rows_without_group(model, split, tmp_path, as_file, where):
    # Dropping the rows without a group must not shift the rows named after them.
    new = split[1].copy()
    new.loc[[0, 2], "condition"] = None
    new["Critique"] = new["Critique"].astype(float)
    new.loc[6, "Critique"] = np.nan
    data = new
    if as_file:
        data = tmp_path / "new.csv"
        new.to_csv(data, index=False)
    with pytest.raises(WorkflowError, match=re.escape(f"1 code value(s) missing: column 'Critique' in {where};")):
        model.project(data)


def test_projection_written_to_folder(model, split, tmp_path):
    pr = model.project(split[1])
    out = pr.to_folder(tmp_path / "proj")
    pts = pd.read_csv(out / "points.csv", index_col=0)
    assert_allclose(pts.to_numpy(), pr.points.to_numpy(), rtol=1e-12)
    summary = json.loads((out / "summary.json").read_text())
    assert summary["projected_units"] == 24 and summary["axes"] == ["MR1", "SVD2"]
    assert "goodness of fit" in pr.summary() and repr(pr).startswith("<Projection 24 new unit(s) on MR1, SVD2")


def test_projection_errors(model, split):
    new = split[1]
    with pytest.raises(WorkflowError, match=re.escape(
        "the new data has no column(s) 'Critique', 'Summary' for the model's codes; a model projects only data "
        "coded with its codes ('Hypothesis', 'Evidence', 'Critique', 'Method', 'Measurement', 'Coordination', "
        "'Revision', 'Summary')"
    )):
        model.project(new.drop(columns=["Critique", "Summary"]))
    with pytest.raises(WorkflowError, match=re.escape("column(s) not found: unit column 'speaker'")):
        model.project(new.drop(columns="speaker"))
    bad = new.copy()
    first = bad.index[(bad["team"] == "G01") & (bad["speaker"] == "S2")][0]
    bad.loc[first, "condition"] = "Open"
    with pytest.raises(WorkflowError, match=re.escape(
        "unit 'G01.S2' appears in more than one group of 'condition'; groups must be constant within a unit"
    )):
        model.project(bad)
    with pytest.raises(WorkflowError, match=re.escape(
        "this model was accumulated without a decay function; a projection uses the model's own accumulation"
    )):
        model.project(new, decay=lambda d: d)


@pytest.mark.parametrize("groups", [["condition"], {"condition": 1}])
def test_groups_that_name_no_column_are_refused(model, split, groups):
    # As analyze() refuses them; a list was a TypeError from the column lookup.
    with pytest.raises(WorkflowError, match=re.escape(f"groups must be a column name (text) or None, not {groups!r}")):
        model.project(split[1], groups=groups)


def test_tensor_factor_levels_must_match_the_model():
    df = _random_table(9)
    df["role"] = np.where(df.index % 3 == 0, "lead", "member")
    tensor = Tensor(values=[1.0, 3.0, 1.0, 1.0], dims=[2, 2], factors=["role"], receiver=[0])
    res = analyze(df, "unit", "conv", RANDOM_CODES, accumulation="tensor", tensor=tensor)
    assert_array_equal(project(res, df).points.to_numpy(), res.points.to_numpy())
    with pytest.raises(WorkflowError, match=re.escape(
        "tensor factor 'role' has levels 'member' in the new data but 'lead', 'member' in the model; "
        "the tensor's weights are looked up by level, so the levels must be the same"
    )):
        project(res, df[df["role"] == "member"])
