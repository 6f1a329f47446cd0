"""Pair counts, index pairs, co-occurrence vectors, folding, flattening and names."""
import itertools

import numpy as np
import pytest

from _radozived import adjacency as adj


def pair_order(p):
    """Pairs (j, i), j < i, ordered by i then j: the undirected vector order."""
    return [(j, i) for i in range(p) for j in range(i)]


@pytest.mark.parametrize("n, expected", [(0, 0), (1, 0), (2, 1), (4, 6), (-1, 1), (-5, 15), (46341, 1073720970)])
def test_choose_two(n, expected):
    assert adj.choose_two(n) == expected


@pytest.mark.parametrize("n", [46342, 65536, 2**31 - 1, -46341])
def test_choose_two_refuses_overflowing_counts(n):
    with pytest.raises(OverflowError):
        adj.choose_two(n)


@pytest.mark.parametrize(
    "call",
    [
        lambda n: adj.connection_indices(n),
        lambda n: adj.code_connections(np.ones(n)),
        lambda n: adj.connection_names(["c"] * n),
    ],
    ids=["connection_indices", "code_connections", "connection_names"],
)
def test_pair_functions_refuse_overflowing_counts(call):
    with pytest.raises(OverflowError):
        call(46342)


@pytest.mark.parametrize("p", [0, 1, 2, 4, 7])
def test_connection_indices_follow_pair_order(p):
    pairs = np.array(pair_order(p), dtype=np.int64).reshape(-1, 2).T
    out = adj.connection_indices(p)
    assert out.dtype == np.int64 and out.shape == (2, len(pair_order(p)))
    np.testing.assert_array_equal(out, pairs)
    np.testing.assert_array_equal(adj.connection_indices(p, 0), pairs[:1])
    np.testing.assert_array_equal(adj.connection_indices(p, 1), pairs[1:])
    np.testing.assert_array_equal(adj.connection_indices(p, 7), np.zeros((1, pairs.shape[1])))


def test_connection_indices_documented_examples():
    np.testing.assert_array_equal(adj.connection_indices(4), [[0, 0, 1, 0, 1, 2], [1, 2, 2, 3, 3, 3]])
    assert adj.connection_indices(1).shape == (2, 0)
    assert adj.connection_indices(0, 0).shape == (1, 0)


def test_code_connections_match_outer_product_upper_triangle():
    rng = np.random.default_rng(12345)
    v = rng.normal(size=9)
    expected = [v[j] * v[i] for j, i in pair_order(9)]
    np.testing.assert_array_equal(adj.code_connections(v), expected)
    np.testing.assert_array_equal(adj.code_connections(np.array([1.0, 2.0, 3.0])), [2, 3, 6])
    assert adj.code_connections(np.array([5.0])).shape == (0,)
    assert adj.code_connections(np.array([])).shape == (0,)


@pytest.mark.parametrize(
    "v, expected",
    [
        (np.arange(4.0), [3.0]),
        (np.arange(9.0), [4.0, 8.0, 12.0]),
        (np.arange(5.0), [3.0]),  # n = 2, fifth value unused
        (np.arange(7.0), [4.0, 8.0, 5.0]),  # n = 3, padded with zeros
    ],
)
def test_fold_directed_network_examples(v, expected):
    np.testing.assert_array_equal(adj.fold_directed_network(v), expected)


@pytest.mark.parametrize("length", [0, 1, 2])
def test_fold_directed_network_needs_two_codes(length):
    with pytest.raises(IndexError):
        adj.fold_directed_network(np.ones(length))


@pytest.mark.parametrize("p", [2, 3, 6])
def test_fold_of_flattened_matrix_is_upper_triangle_of_symmetric_sum(p):
    rng = np.random.default_rng(p)
    x = rng.integers(0, 5, size=(p, p)).astype(float)
    folded = adj.fold_directed_network(adj.network_to_vector(x))
    np.testing.assert_array_equal(folded, adj.network_to_vector(x + x.T, full=False))
    np.testing.assert_array_equal(folded, [(x + x.T)[j, i] for j, i in pair_order(p)])


def test_network_to_vector_orders():
    x = np.array([[1.0, 2.0], [3.0, 4.0]])
    np.testing.assert_array_equal(adj.network_to_vector(x), [1, 3, 2, 4])
    np.testing.assert_array_equal(adj.network_to_vector(x, full=False), [2])
    tall = np.arange(6.0).reshape(3, 2)
    np.testing.assert_array_equal(adj.network_to_vector(tall), tall.flatten(order="F"))
    square = np.arange(16.0).reshape(4, 4)
    np.testing.assert_array_equal(adj.network_to_vector(square, False), [square[j, i] for j, i in pair_order(4)])


@pytest.mark.parametrize(
    "shape, error", [((2, 3), RuntimeError), ((1, 1), IndexError), ((0, 0), IndexError)]
)
def test_network_to_vector_upper_triangle_errors(shape, error):
    with pytest.raises(error):
        adj.network_to_vector(np.ones(shape), full=False)


def test_connection_names():
    assert adj.connection_names(["X", "Y", "Z"]) == ["X & Y", "X & Z", "Y & Z"]
    assert adj.connection_names(["only"]) == []
    assert adj.connection_names([]) == []
    codes = ["Ä", "b", "c", "d"]
    assert adj.connection_names(codes) == [f"{codes[j]} & {codes[i]}" for j, i in pair_order(4)]
    assert len(adj.connection_names([str(k) for k in range(50)])) == len(list(itertools.combinations(range(50), 2)))
