"""Centring and the undirected / directed node-position solvers."""

import re

import numpy as np
import pytest

import _radozived
from _radozived import modeling

NONFINITE = " contains NaN or Inf — filter or impute rows with non-finite values before calling"


def pair_incidence(k):
    """(k(k-1)/2) x k matrix crediting each upper-triangle pair to both codes."""
    out = np.zeros((k * (k - 1) // 2, k))
    z = 0
    for i in range(1, k):
        for j in range(i):
            out[z, [i, j]] = 1.0
            z += 1
    return out


def directed_incidence(k):
    """k^2 x k: entry a*k + b credits codes a and b (a self-connection once)."""
    out = np.zeros((k * k, k))
    for a in range(k):
        for b in range(k):
            out[a * k + b, a] = 1.0
            out[a * k + b, b] = 1.0
    return out


def l1_rows(w):
    return w / np.maximum(np.abs(w).sum(axis=1, keepdims=True), 1e-4)


@pytest.fixture
def undirected():
    rng = np.random.default_rng(12345)
    k, n = 5, 40
    adj = rng.uniform(0, 3, size=(n, k * (k - 1) // 2))
    t = rng.normal(size=(n, 3))
    return adj, t, k


# --- center_points ---------------------------------------------------------


def test_center_points_matches_numpy():
    rng = np.random.default_rng(12345)
    x = rng.normal(loc=5.0, size=(30, 4))
    out = modeling.center_points(x)
    np.testing.assert_allclose(out, x - x.mean(axis=0), rtol=0, atol=1e-14)
    np.testing.assert_allclose(out.mean(axis=0), 0.0, atol=1e-15)


def test_center_points_nan_spreads_over_its_column_only():
    x = np.array([[1.0, 2.0], [np.nan, 4.0], [3.0, 9.0]])
    out = modeling.center_points(x)
    assert np.isnan(out[:, 0]).all()
    np.testing.assert_allclose(out[:, 1], [-3.0, -1.0, 4.0])


def test_center_points_without_rows_raises():
    with pytest.raises(RuntimeError):
        modeling.center_points(np.zeros((0, 3)))


# --- node_positions --------------------------------------------------------


@pytest.mark.parametrize("num_dims", [1, 2, 3])
def test_node_positions_is_least_squares_fit(undirected, num_dims):
    adj, t, k = undirected
    res = modeling.node_positions(adj, t, num_dims)
    w = l1_rows(0.5 * adj @ pair_incidence(k))
    expected, *_ = np.linalg.lstsq(w, t[:, :num_dims], rcond=None)
    np.testing.assert_allclose(res.weights, w, rtol=1e-14, atol=1e-15)
    # Normal equations square the condition number (about 1e2 here).
    np.testing.assert_allclose(res.nodes, expected, rtol=1e-9, atol=1e-11)
    np.testing.assert_allclose(res.centroids, w @ res.nodes, rtol=1e-12, atol=1e-14)
    np.testing.assert_array_equal(res.points, t)
    assert res.nodes.shape == (k, num_dims)


@pytest.mark.parametrize(
    "row, weights",
    [
        ([1.0, 1.0, 0.0], [0.5, 0.25, 0.25]),  # pairs 0-1 and 0-2
        ([0.0, 0.0, 0.0], [0.0, 0.0, 0.0]),  # empty network stays empty
        ([2e-5, 0.0, 2e-5], [0.1, 0.2, 0.1]),  # L1 4e-5 is below the floor: scaled by 1e4
        ([0.0, 4.0, 0.0], [0.5, 0.0, 0.5]),  # pair 0-2 sits at position 1
    ],
)
def test_node_positions_half_edge_weights(row, weights):
    adj = np.array([row, [1.0, 2.0, 3.0], [3.0, 1.0, 1.0], [0.5, 0.5, 2.0]])
    res = modeling.node_positions(adj, np.arange(8.0).reshape(4, 2), 2)
    np.testing.assert_allclose(res.weights[0], weights, rtol=1e-15)
    if not any(row):
        np.testing.assert_array_equal(res.centroids[0], [0.0, 0.0])


def test_node_positions_absent_code_is_placed_at_origin(undirected):
    adj, t, k = undirected
    adj = adj.copy()
    # Zero every pair that involves code 4, so W'W is singular.
    adj[:, pair_incidence(k)[:, 4] == 1] = 0.0
    res = modeling.node_positions(adj, t, 2)
    w = l1_rows(0.5 * adj @ pair_incidence(k))
    expected, *_ = np.linalg.lstsq(w, t[:, :2], rcond=None)  # minimum-norm solution
    np.testing.assert_allclose(res.nodes, expected, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(res.nodes[4], 0.0, atol=1e-12)


def test_node_positions_zero_dims_keeps_all_points(undirected):
    adj, t, k = undirected
    res = modeling.node_positions(adj, t, 0)
    assert res.nodes.shape == (k, 0)
    assert res.centroids.shape == (len(t), 0)
    np.testing.assert_array_equal(res.points, t)


@pytest.mark.parametrize(
    "adj_bad, t_bad, name", [(True, False, "adj_mats"), (False, True, "t"), (True, True, "adj_mats")]
)
def test_node_positions_rejects_non_finite(undirected, adj_bad, t_bad, name):
    adj, t, _ = undirected
    adj, t = adj.copy(), t.copy()
    if adj_bad:
        adj[3, 2] = np.inf
    if t_bad:
        t[1, 0] = np.nan
    with pytest.raises(ValueError, match=re.escape(name + NONFINITE)):
        modeling.node_positions(adj, t, 2)


@pytest.mark.parametrize("cols", [2, 4, 5, 7, 11])
def test_node_positions_rejects_non_triangular_width(cols):
    with pytest.raises(ValueError, match="adj_mats"):
        modeling.node_positions(np.ones((4, cols)), np.ones((4, 2)), 2)


@pytest.mark.parametrize(
    "adj_shape, t_shape, num_dims, exc",
    [
        ((4, 6), (4, 2), -1, ValueError),  # negative num_dims
        ((4, 6), (4, 2), 3, IndexError),  # more dims than columns of t
        ((4, 6), (5, 2), 2, RuntimeError),  # row counts differ
    ],
)
def test_node_positions_argument_errors(adj_shape, t_shape, num_dims, exc):
    with pytest.raises(exc):
        modeling.node_positions(np.ones(adj_shape), np.ones(t_shape), num_dims)


def test_node_positions_without_codes():
    res = modeling.node_positions(np.zeros((3, 0)), np.ones((3, 2)), 2)
    assert res.nodes.shape == (0, 2)
    np.testing.assert_array_equal(res.centroids, np.zeros((3, 2)))


# --- directed_node_positions ----------------------------------------------


@pytest.fixture
def directed():
    rng = np.random.default_rng(12345)
    k, n = 4, 30
    lw = rng.uniform(0, 2, size=(n, k * k))
    pts = rng.normal(size=(n, 2))
    return lw, pts, k


def test_directed_node_positions_is_least_squares_fit(directed):
    lw, pts, k = directed
    res = modeling.directed_node_positions(lw, pts, 2)
    w = l1_rows(lw @ directed_incidence(k))
    expected, *_ = np.linalg.lstsq(w, pts, rcond=None)
    np.testing.assert_allclose(res.weights, w, rtol=1e-14)
    np.testing.assert_allclose(res.nodes, expected, rtol=1e-9, atol=1e-11)
    np.testing.assert_allclose(res.centroids, w @ res.nodes, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize(
    "row, weights",
    [
        ([0.0, 3.0, 0.0, 0.0], [0.5, 0.5]),  # one connection, no halving
        ([0.0, 0.0, 3.0, 0.0], [0.5, 0.5]),  # the other direction gives the same
        ([2.0, 0.0, 0.0, 0.0], [1.0, 0.0]),  # a self-connection credits its code once
    ],
)
def test_directed_weights(row, weights):
    lw = np.array([row, [1.0, 2.0, 0.0, 1.0], [0.0, 1.0, 1.0, 4.0]])
    res = modeling.directed_node_positions(lw, np.arange(6.0).reshape(3, 2), 2)
    np.testing.assert_allclose(res.weights[0], weights, rtol=1e-15)


def test_combine_pairs_solves_on_summed_rows(directed):
    lw, pts, k = directed
    res = modeling.directed_node_positions_combine_pairs(lw, pts, 2)
    w = l1_rows(lw @ directed_incidence(k))
    expected, *_ = np.linalg.lstsq(w[0::2] + w[1::2], pts[0::2] + pts[1::2], rcond=None)
    np.testing.assert_allclose(res.nodes, expected, rtol=1e-9, atol=1e-11)
    assert res.weights.shape == (len(lw), k)
    np.testing.assert_allclose(res.centroids, w @ res.nodes, rtol=1e-12, atol=1e-14)
    np.testing.assert_array_equal(res.points, pts)


@pytest.mark.parametrize(
    "fn", [modeling.directed_node_positions, modeling.directed_node_positions_combine_pairs]
)
@pytest.mark.parametrize(
    "lw_shape, pts_shape, num_dims, exc, match",
    [
        ((4, 5), (4, 2), 2, ValueError, "line_weights"),  # not a perfect square
        ((4, 8), (4, 2), 2, ValueError, "line_weights"),
        ((4, 4), (4, 2), -1, ValueError, "num_dims"),
    ],
)
def test_directed_argument_errors(fn, lw_shape, pts_shape, num_dims, exc, match):
    with pytest.raises(exc, match=match):
        fn(np.ones(lw_shape), np.ones(pts_shape), num_dims)


@pytest.mark.parametrize(
    "fn, lw_shape, pts_shape, num_dims, exc",
    [
        (modeling.directed_node_positions, (4, 4), (4, 2), 3, IndexError),
        (modeling.directed_node_positions_combine_pairs, (5, 4), (5, 2), 2, IndexError),  # odd rows
        (modeling.directed_node_positions_combine_pairs, (4, 4), (4, 3), 2, RuntimeError),
        (modeling.directed_node_positions_combine_pairs, (4, 4), (2, 2), 2, IndexError),
    ],
)
def test_directed_shape_errors(fn, lw_shape, pts_shape, num_dims, exc):
    with pytest.raises(exc):
        fn(np.ones(lw_shape), np.ones(pts_shape), num_dims)


@pytest.mark.parametrize(
    "fn", [modeling.directed_node_positions, modeling.directed_node_positions_combine_pairs]
)
def test_directed_rejects_non_finite_line_weights_first(fn):
    lw = np.ones((2, 4))
    lw[0, 0] = np.nan
    pts = np.full((2, 2), np.inf)
    with pytest.raises(ValueError, match=re.escape("line_weights" + NONFINITE)):
        fn(lw, pts, 2)
    with pytest.raises(ValueError, match=re.escape("points" + NONFINITE)):
        fn(np.ones((2, 4)), pts, 2)


# --- NodePositions ---------------------------------------------------------


def test_node_positions_result_class(undirected):
    adj, t, _ = undirected
    res = modeling.node_positions(adj[:10], t[:10], 2)
    assert repr(res) == "<NodePositions nodes=5x2 centroids=10x2>"
    assert isinstance(res, modeling.NodePositions)
    assert not hasattr(_radozived, "NodePositions")
    assert res.nodes is res.nodes
    res.nodes[0, 0] = 42.0
    assert res.nodes[0, 0] == 42.0
    with pytest.raises(AttributeError):
        res.nodes = np.zeros((5, 2))
    with pytest.raises(TypeError):
        modeling.NodePositions()
    assert modeling.NodePositions.__doc__.startswith("Result struct returned by node-position")


def test_registration_order_and_docstrings():
    public = [name for name in vars(modeling) if not name.startswith("_")]
    assert public == [
        "NodePositions", "center_points", "ena_correlation", "pair_spearman", "mean_ci", "outlier_ci",
        "GroupStatsResult", "group_stats", "node_positions", "directed_node_positions",
        "directed_node_positions_combine_pairs",
    ]  # fmt: skip
    assert modeling.__doc__ == "ENA modeling: centering, correlation, node-position solvers"
    assert modeling.node_positions.__doc__.endswith(
        "Multiobjective least-squares node positions for undirected ENA."
    )


def test_keywords():
    res = modeling.directed_node_positions_combine_pairs(
        line_weights=np.ones((2, 4)), points=np.ones((2, 1)), num_dims=1
    )
    assert res.nodes.shape == (2, 1)
    with pytest.raises(TypeError):
        modeling.node_positions(np.ones((2, 1)), np.ones((2, 1)))
