"""Empty inputs of the routines that read their arrays in place: results keep
the documented shapes (and values), and nothing reads through a null pointer
(the sanitizer build runs these too)."""
import re

import numpy as np
import pytest

from _radozived import accumulation as acc
from _radozived import modeling


def ones_row_decay(h, idx):
    return np.ones(len(idx))


@pytest.mark.parametrize("n", [0, 3])
@pytest.mark.parametrize("num_dims", [0, 2])
def test_node_positions_without_rows_or_codes(n, num_dims):
    res = modeling.node_positions(np.zeros((n, 0)), np.ones((n, 2)), num_dims)
    assert res.nodes.shape == (0, num_dims)
    assert res.weights.shape == (n, 0) and res.centroids.shape == (n, num_dims)
    np.testing.assert_array_equal(res.centroids, 0.0)
    res = modeling.node_positions(np.zeros((0, 6)), np.zeros((0, 2)), num_dims)
    assert res.nodes.shape == (4, num_dims) and res.weights.shape == (0, 4)
    np.testing.assert_array_equal(res.nodes, 0.0)
    assert res.points.shape == (0, 2)


@pytest.mark.parametrize(
    "fn", [modeling.directed_node_positions, modeling.directed_node_positions_combine_pairs])
def test_directed_node_positions_without_rows(fn):
    res = fn(np.zeros((0, 9)), np.zeros((0, 2)), 2)
    assert res.nodes.shape == (3, 2) and res.centroids.shape == (0, 2) and res.weights.shape == (0, 3)
    np.testing.assert_array_equal(res.nodes, 0.0)


@pytest.mark.parametrize("shape", [(4, 0), (0, 3), (0, 0)])
@pytest.mark.parametrize("window", [-1, 0, 2, 2**31 - 1])
def test_rolling_window_sum_empty(shape, window):
    out = acc.rolling_window_sum(np.zeros(shape), window)
    assert out.shape == shape


@pytest.mark.parametrize("ordered, width", [(False, 0), (True, 0)])
def test_unit_accumulation_without_codes(ordered, width):
    res = acc.accumulate_unit_with_rows(np.zeros((3, 0)), [0, 2], ones_row_decay, ordered)
    assert res.networks.shape == (width,) and res.row_networks.shape == (2, 0)
    out = acc.accumulate_unit(np.zeros((3, 0)), [1, 2], lambda d: np.ones(len(d)), ordered)
    assert out.shape == (width,)


def test_unit_rows_into_empty_codes_are_refused():
    with pytest.raises(IndexError, match=re.escape("accumulate_unit_with_rows: unit_rows entry 0 is outside the 0 rows of codes")):
        acc.accumulate_unit_with_rows(np.zeros((0, 3)), [0], ones_row_decay)


def test_combined_pairs_without_codes():
    res = modeling.directed_node_positions_combine_pairs(np.zeros((4, 0)), np.ones((4, 2)), 2)
    assert res.nodes.shape == (0, 2) and res.weights.shape == (4, 0)
    np.testing.assert_array_equal(res.centroids, np.zeros((4, 2)))
