"""The analysis workflow (package radozived) against the extension's primitives."""

import json
import re

import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_allclose, assert_array_equal

import _radozived as rz
import radozived
from radozived import Tensor, WorkflowError, analyze
from radozived.sample import CODES, SAMPLE_ARGS, generate_sample, load_sample


@pytest.fixture(scope="module")
def hand_table():
    # Two conversations whose rows are interleaved in the file; row order
    # inside each conversation is the file order.
    return pd.DataFrame(
        {
            "conv": ["c1", "c2", "c1", "c2", "c1"],
            "unit": ["u1", "u2", "u2", "u3", "u1"],
            "A": [1, 1, 0, 0, 1],
            "B": [1, 0, 1, 0, 0],
            "C": [0, 0, 1, 1, 1],
        }
    )


# Worked by hand, window_back=2 (prior row + focal row), pairs A&B, A&C, B&C.
# c1 rows [1,1,0], [0,1,1], [1,0,1] give [1,0,0], [1,1,2], [1,2,1];
# c2 rows [1,0,0], [0,0,1] give [0,0,0], [0,1,0].
@pytest.mark.parametrize(
    "binary, expected",
    [
        (False, {"u1": [2, 2, 1], "u2": [1, 1, 2], "u3": [0, 1, 0]}),
        (True, {"u1": [2, 1, 1], "u2": [1, 1, 1], "u3": [0, 1, 0]}),
    ],
)
def test_unit_networks_hand_checked(hand_table, binary, expected):
    res = analyze(hand_table, "unit", "conv", ["A", "B", "C"], window_back=2, binary=binary)
    assert list(res.networks.columns) == ["A & B", "A & C", "B & C"]
    assert list(res.networks.index) == ["u1", "u2", "u3"]
    for unit, row in expected.items():
        assert_array_equal(res.networks.loc[unit].to_numpy(), row)


def _random_table(seed=12345, n_conv=7, n_units=5, p=4):
    rng = np.random.default_rng(seed)
    rows = []
    for c in range(n_conv):
        for _ in range(int(rng.integers(1, 12))):
            rows.append((f"c{c}", f"u{int(rng.integers(n_units))}", *rng.choice([0, 0, 1, 2], size=p)))
    df = pd.DataFrame(rows, columns=["conv", "unit", *[f"k{j}" for j in range(p)]])
    # Interleave the conversations' rows, keeping the order inside each.
    pos = df.groupby("conv").cumcount()
    return df.assign(_k=pos).sort_values("_k", kind="stable").drop(columns="_k").reset_index(drop=True)


def _direct_stanza(df, codes, wb, wf, binary, directed):
    """Unit networks by calling accumulate_stanza per conversation and summing;
    a forward window gets wf rows of zeros after each conversation."""
    out = {}
    for _, g in df.groupby("conv", sort=False):
        X = g[codes].to_numpy(float)
        pad = 0 if directed else wf
        X = np.vstack([X, np.zeros((pad, len(codes)))])
        rows = rz.accumulation.accumulate_stanza(X, wb, wf, binary, directed)[: len(g)]
        for u, r in zip(g["unit"], rows):
            out[u] = out.get(u, 0) + r
    return out


@pytest.mark.parametrize(
    "wb, wf, binary, directed",
    [
        (1, 0, True, False),
        (4, 0, False, False),
        (3, 0, True, True),
        (5, 0, False, True),
        (3, 2, False, False),  # forward window: conversations are accumulated one by one
        (radozived.UNBOUNDED, 0, False, False),
        (radozived.UNBOUNDED, 0, False, True),
    ],
)
def test_unit_networks_equal_direct_composition(wb, wf, binary, directed):
    df = _random_table()
    codes = ["k0", "k1", "k2", "k3"]
    res = analyze(df, "unit", "conv", codes, window_back=wb, window_forward=wf, binary=binary, directed=directed)
    direct = _direct_stanza(df, codes, wb, wf, binary, directed)
    assert set(direct) == set(res.networks.index)
    for u, v in direct.items():
        # Integer-valued counts: the sums are exact in any order.
        assert_array_equal(res.networks.loc[u].to_numpy(), v)


@pytest.mark.parametrize("wf", [1, 2, radozived.UNBOUNDED])
def test_forward_window_at_conversation_end_keeps_only_pairs_touching_the_row(wf):
    # Rows coded A, B, C; back 3: the row coded only C connects to A and B
    # but is not credited with A & B, which lies wholly among earlier rows.
    df = pd.DataFrame({"conv": ["c"] * 3, "unit": ["u1", "u2", "u3"],
                       "A": [1, 0, 0], "B": [0, 1, 0], "C": [0, 0, 1]})
    res = analyze(df, "unit", "conv", ["A", "B", "C"], window_back=3, window_forward=wf, binary=False)
    assert list(res.networks.columns) == ["A & B", "A & C", "B & C"]
    assert_array_equal(res.networks.loc["u3"].to_numpy(), [0, 1, 1])
    assert_array_equal(res.networks.loc["u1"].to_numpy(), [1, 1, 0] if wf > 1 else [1, 0, 0])


def test_directed_connection_labels_follow_full_vector_order():
    df = _random_table()
    res = analyze(df, "unit", "conv", ["k0", "k1", "k2"], directed=True)
    # Position r + c*p holds the connection from code r (ground) to code c (response).
    assert list(res.networks.columns[:4]) == ["k0 > k0", "k1 > k0", "k2 > k0", "k0 > k1"]


@pytest.mark.parametrize("decay", [None, lambda d: 0.5**d], ids=["equal-weights", "halving"])
def test_unit_accumulation_with_decay_equals_primitives(decay):
    df = _random_table(seed=7)
    codes = ["k0", "k1", "k2", "k3"]
    res = analyze(df, "unit", "conv", codes, accumulation="unit", decay=decay, weight="sqrt")
    if decay is None:
        decay = lambda d: np.ones_like(d)  # noqa: E731
    expected = {}
    for _, g in df.groupby("conv", sort=False):
        X = g[codes].to_numpy(float)
        for u in g["unit"].unique():
            rows = list(np.flatnonzero(g["unit"].to_numpy() == u))
            r = rz.accumulation.accumulate_unit_with_rows(X, rows, lambda h, idx: decay((h - idx).astype(float)), True)
            v = rz.accumulation.aggregate_row_connections(r.row_networks, len(codes), False, "sqrt")
            expected[u] = expected.get(u, 0) + v
    for u, v in expected.items():
        assert_allclose(res.networks.loc[u].to_numpy(), v, rtol=1e-12, atol=1e-12)


def test_tensor_accumulation_equals_primitives():
    df = _random_table(seed=8)
    df["t"] = df.groupby("conv").cumcount().astype(float) * 0.7
    codes = ["k0", "k1", "k2"]
    tensor = Tensor(values=[1.0, 2.0], dims=[2], time="t")
    res = analyze(df, "unit", "conv", codes, accumulation="tensor", tensor=tensor, directed=True, weight="product")
    expected = {}
    for _, g in df.groupby("conv", sort=False):
        X = g[codes].to_numpy(float)
        for u in g["unit"].unique():
            rows = list(np.flatnonzero(g["unit"].to_numpy() == u))
            r = rz.accumulation.apply_tensor_unit(
                np.array([1.0, 2.0]), [2], [], [], [], np.zeros((len(g), 0), np.int32), rows, X,
                g["t"].to_numpy(float), True,
            )
            expected[u] = expected.get(u, 0) + r.connection_counts
    for u, v in expected.items():
        assert_allclose(res.networks.loc[u].to_numpy(), v, rtol=1e-12, atol=1e-12)


@pytest.fixture(scope="module")
def sample_result():
    return analyze(load_sample(), **SAMPLE_ARGS)


def test_sample_finds_planted_difference(sample_result):
    res = sample_result
    assert res.axes == ["MR1", "SVD2"]
    assert res.group_test.loc["MR1", "p_t"] < 0.01
    assert res.group_test.loc["MR1", "p_u"] < 0.01
    assert (res.goodness_of_fit["r"] > 0.9).all()
    assert len(res.units) == 160 and res.settings["conversations"] == 40
    gm = res.group_means.set_index(["group", "axis"])
    lo_g, hi_g = gm.loc[("Guided", "MR1")], gm.loc[("Open", "MR1")]
    # The two groups' mean intervals on MR1 do not overlap.
    assert lo_g["upper"] < hi_g["lower"] or hi_g["upper"] < lo_g["lower"]


def _orientation_signs(R, centred, first, second):
    signs = np.sign(R[np.argmax(np.abs(R), axis=0), np.arange(R.shape[1])])
    mr1 = centred @ R[:, 0]
    signs[0] = 1.0 if mr1[second].mean() > mr1[first].mean() else -1.0
    return signs


def test_sample_model_tables_equal_primitive_composition(sample_result):
    res = sample_result
    nets = res.networks.to_numpy()
    lw = rz.normalization.normalize_networks(nets)
    assert_array_equal(res.line_weights.to_numpy(), lw)
    centred = rz.modeling.center_points(lw)
    groups = res.units["condition"].to_numpy()
    pairs = [(np.flatnonzero(groups == "Guided").tolist(), np.flatnonzero(groups == "Open").tolist())]
    rot = rz.rotation.means_rotation(centred, pairs)
    # Same routine up to each axis's sign, which the workflow fixes: MR1 points
    # from Guided to Open, the other axes have their largest loading positive.
    R = rot.rotation * _orientation_signs(rot.rotation, centred, groups == "Guided", groups == "Open")
    # The tolerance only absorbs memory-layout dependent rounding in BLAS.
    assert_allclose(res.rotation.to_numpy(), R, rtol=0, atol=1e-12)
    assert list(res.rotation.columns) == rot.column_names
    points = centred @ R
    assert_allclose(res.points.to_numpy(), points, rtol=0, atol=1e-12)
    npos = rz.modeling.node_positions(lw, points, 2)
    assert_allclose(res.nodes.to_numpy(), npos.nodes, rtol=1e-10, atol=1e-12)
    gof = rz.modeling.ena_correlation(points[:, :2].copy(), npos.centroids, 0.95)
    assert_allclose(res.goodness_of_fit[["r", "lower", "upper"]].to_numpy(), gof, rtol=1e-10, atol=1e-12)
    st = rz.modeling.group_stats(points[groups == "Guided", :2].copy(), points[groups == "Open", :2].copy())
    # SVD2 separates nothing by construction (t near 0), hence the absolute tolerance.
    assert_allclose(res.group_test["t"].to_numpy(), st.t, rtol=1e-10, atol=1e-9)


def test_sample_shipped_file_is_the_generator_output():
    shipped = load_sample()
    made = generate_sample()
    pd.testing.assert_frame_equal(shipped, made, check_dtype=False)
    assert list(shipped.columns[-len(CODES) - 1:]) == [*CODES, "text"]


def test_variance_explained_and_svd_default():
    res = analyze(load_sample(), ["team", "speaker"], "team", CODES)
    assert res.settings["rotation"] == "svd"
    assert list(res.points.columns[:3]) == ["SVD1", "SVD2", "SVD3"]
    ve = res.variance_explained.to_numpy()
    assert ve.sum() == pytest.approx(1.0)
    assert np.all(np.diff(ve) <= 1e-12)  # SVD axes come in decreasing variance
    assert res.group_test is None and res.trajectories is None


def test_trajectories_of_group_means(sample_result):
    # Crediting rows per time slice leaves the unit networks unchanged.
    args = {k: v for k, v in SAMPLE_ARGS.items() if k != "time"}
    plain = analyze(load_sample(), **args)
    assert_array_equal(plain.networks.to_numpy(), sample_result.networks.to_numpy())
    tr = sample_result.trajectories
    assert list(tr["group"].unique()) == ["Guided", "Open"]
    assert list(tr[tr["group"] == "Guided"]["time"]) == ["1", "2", "3", "4"]
    assert (tr["n_units"] == 80).all()
    curves = sample_result.trajectory_curves
    assert set(curves["group"]) == {"Guided", "Open"}
    assert np.isfinite(curves[["MR1", "SVD2"]].to_numpy()).all()


@pytest.mark.parametrize("covariates", [(), ("turns",)])
def test_generalized_means_rotation_on_a_target(covariates):
    df = load_sample()
    df["turns"] = df.groupby(["team", "speaker"])["turn"].transform("count")
    res = analyze(df, ["team", "speaker"], "team", CODES, target="condition", target_categorical=True,
                  covariates=covariates, groups="condition")
    assert res.axes == ["GMR1", "SVD2"]
    assert res.group_test.loc["GMR1", "p_t"] < 0.01
    assert (res.goodness_of_fit["r"] > 0.9).all()


@pytest.mark.parametrize("forward, shown", [(2, "2"), ("all", "'all'")])
def test_directed_model_notes_the_forward_window_it_does_not_use(forward, shown):
    res = analyze(load_sample(), ["team", "speaker"], "team", CODES, directed=True, window_forward=forward)
    back_only = analyze(load_sample(), ["team", "speaker"], "team", CODES, directed=True)
    assert_array_equal(res.networks.to_numpy(), back_only.networks.to_numpy())
    assert res.notes == [f"directed networks look back only: window_forward = {shown} was not used"]
    assert back_only.notes == []


def test_directed_model_uses_directed_node_positions():
    res = analyze(load_sample(), ["team", "speaker"], "team", CODES, directed=True, groups="condition")
    assert res.networks.shape == (160, 64)
    lw = res.line_weights.to_numpy()
    npos = rz.modeling.directed_node_positions(lw, res.points.to_numpy(), 2)
    assert_allclose(res.nodes.to_numpy(), npos.nodes, rtol=1e-10, atol=1e-12)
    assert res.group_test.loc["MR1", "p_t"] < 0.01


def test_results_written_to_folder(sample_result, tmp_path):
    out = sample_result.to_folder(tmp_path / "res")
    for name in ("networks", "points", "rotation", "nodes", "goodness_of_fit", "group_means", "group_test", "trajectories"):
        assert (out / f"{name}.csv").stat().st_size > 0
    summary = json.loads((out / "summary.json").read_text())
    assert summary["axes"] == ["MR1", "SVD2"]
    assert summary["group_test"]["groups"] == ["Guided", "Open"]
    pts = pd.read_csv(out / "points.csv", index_col=0)
    assert_allclose(pts.to_numpy(), sample_result.points.to_numpy(), rtol=1e-12)


def test_summary_text_names_the_essentials(sample_result):
    text = sample_result.summary()
    for piece in ("units: 160", "MR1", "SVD2", "goodness of fit", "Welch t", "Guided vs Open"):
        assert piece in text


def test_progress_callback_reaches_the_total():
    seen = []
    analyze(load_sample(), ["team", "speaker"], "team", CODES, progress=lambda label, done, total: seen.append((done, total)))
    assert seen and seen[-1][0] == seen[-1][1] == 40


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(groups="condition", contrast=[("Guided", "Closed")]), "contrast group 'Closed' is not a group of 'condition'"),
        (dict(rotation="means"), "a means rotation needs a grouping column"),
        (dict(groups="team", rotation="svd", time="phase", window_back=-1),
         "window_back must be a whole number of rows from 0 to 2147483647, or 'all', not -1"),
        (dict(accumulation="tensor"), "accumulation 'tensor' needs a Tensor"),
        (dict(groups="speaker"), "unit 'G01' appears in more than one group of 'speaker'"),
        # A row-level column is not read as its unit's first value.
        (dict(target="turn"), "unit 'G01.S3' has more than one value of 'turn'; a target or covariate must be constant"),
        (dict(target="condition", covariates=["turn"]), "unit 'G01.S3' has more than one value of 'turn'"),
        (dict(covariates=["condition"]), "covariates shape only a generalized means rotation (rotation='gmr'), not rotation='svd'"),
        (dict(groups="condition", target2="condition", target_categorical=False),
         "target2, target_categorical shape only a generalized means rotation (rotation='gmr'), not rotation='means'"),
    ],
)
def test_api_errors(kwargs, message):
    units = ["team"] if kwargs.get("groups") == "speaker" else ["team", "speaker"]
    with pytest.raises(WorkflowError, match=re.escape(message)):
        analyze(load_sample(), units, "team", CODES, **kwargs)
