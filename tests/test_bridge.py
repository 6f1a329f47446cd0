"""Argument and result conversions and the exception table, seen through small functions."""
import re

import numpy as np
import pytest

import _radozived

adj = _radozived.adjacency
norm = _radozived.normalization

BASE = np.array([[3.0, 4.0, 0.0], [1.0, 2.0, 2.0], [0.0, 0.0, 0.0], [1e-200, 1e-200, 0.0]])


def _readonly(a):
    a = a.copy()
    a.flags.writeable = False
    return a


@pytest.mark.parametrize(
    "variant",
    [
        lambda a: np.asfortranarray(a),
        lambda a: a.T.copy().T,
        lambda a: np.repeat(a, 2, axis=1)[:, ::2],
        lambda a: a.astype(np.float32),
        lambda a: (a * 0 + np.arange(a.size).reshape(a.shape)).astype(np.int64),
        _readonly,
    ],
    ids=["fortran", "transposed-view", "strided", "float32", "int64", "read-only"],
)
def test_other_layouts_and_dtypes_match_the_c_order_copy(variant):
    x = variant(BASE)
    expected = norm.normalize_networks(np.ascontiguousarray(x, dtype=np.float64))
    np.testing.assert_array_equal(norm.normalize_networks(x), expected)


def test_rows_keep_their_meaning():
    out = norm.normalize_networks(np.array([[1.0, 2.0], [3.0, 4.0]]))
    np.testing.assert_allclose(out, [[1 / 5**0.5, 2 / 5**0.5], [0.6, 0.8]], rtol=1e-15)


@pytest.mark.parametrize(
    "call",
    [
        lambda: norm.normalize_networks([[1.0, 2.0], [3.0, 4.0]]),  # nested list is no array
        lambda: norm.normalize_networks(None),
        lambda: norm.normalize_networks(np.ones(3)),  # wrong dimensionality
        lambda: adj.code_connections(np.ones((2, 2))),
        lambda: adj.choose_two(2**31),
        lambda: adj.choose_two(-(2**31) - 1),
        lambda: adj.choose_two("4"),
        lambda: adj.choose_two(4.0),
        lambda: adj.choose_two(None),
        lambda: adj.network_to_vector(np.eye(2), 1),  # 1 is not a bool
        lambda: adj.network_to_vector(np.eye(2), np.bool_(True)),
        lambda: adj.network_to_vector(np.eye(2), None),
        lambda: adj.connection_names("XYZ"),  # a str is not a list of str
        lambda: adj.connection_names(b"XYZ"),
        lambda: adj.connection_names(["X", 1]),
        lambda: adj.connection_names(n for n in "XY"),  # iterator, not a sequence
    ],
)
def test_refused_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("value, expected", [(True, 0), (np.int64(5), 10), (np.int32(4), 6), (2**31 - 1, None)])
def test_int_accepts_subclasses_and_index_protocol(value, expected):
    if expected is None:
        with pytest.raises(OverflowError):
            adj.choose_two(value)
    else:
        assert adj.choose_two(value) == expected


def test_sequences_of_str_are_accepted():
    class Names:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError
            return "AB"[i]

    assert adj.connection_names(("X", "Y")) == ["X & Y"]
    assert adj.connection_names(Names()) == ["A & B"]


@pytest.mark.parametrize("shape", [(0, 0), (3, 0), (0, 3)])
def test_empty_shapes_round_trip(shape):
    assert norm.normalize_networks(np.zeros(shape)).shape == shape
    assert norm.scale_networks(np.zeros(shape)).shape == shape


def test_results_are_fresh_writable_c_arrays():
    x = np.array([[3.0, 4.0]])
    first, second = norm.scale_networks(x), norm.scale_networks(x)
    for out in (first, second):
        assert out.flags.c_contiguous and out.flags.writeable and out.dtype == np.float64
        assert not np.shares_memory(out, x)
    assert not np.shares_memory(first, second)
    first[0, 0] = 99.0
    assert second[0, 0] == 0.6 and x[0, 0] == 3.0
    idx = adj.connection_indices(3)
    assert idx.dtype == np.int64 and idx.flags.c_contiguous


def test_exception_table():
    with pytest.raises(RuntimeError, match="square"):
        adj.network_to_vector(np.ones((2, 3)), full=False)
    with pytest.raises(IndexError):
        adj.network_to_vector(np.ones((1, 1)), full=False)
    with pytest.raises(OverflowError):
        adj.choose_two(50000)


def test_finite_input_guard_message():
    bad = np.array([[1.0, np.nan], [2.0, 3.0]])
    msg = "points contains NaN or Inf — filter or impute rows with non-finite values before calling"
    with pytest.raises(ValueError, match=re.escape(msg)):
        _radozived.rotation.ena_svd(bad)


def test_float_bool_or_str_and_callback_exceptions():
    acc = _radozived.accumulation
    g, r = np.array([1.0, 0.0]), np.array([0.0, 1.0])
    np.testing.assert_array_equal(acc.connection_matrix(g, r, 1), acc.connection_matrix(g, r, 1.0))
    rows = np.array([[1.0, 1.0, 0.0, 0.0]])
    assert acc.aggregate_row_connections(rows, 2, True, weight=True).shape == (4,)
    assert acc.aggregate_row_connections(rows, 2, True, weight="sqrt").shape == (4,)
    with pytest.raises(TypeError):
        acc.aggregate_row_connections(rows, 2, True, weight=1)

    class Boom(Exception):
        pass

    def decay(*args):
        raise Boom("from the callback")

    with pytest.raises(Boom, match="from the callback"):
        acc.accumulate_unit(np.eye(3), [2], decay)


def test_result_attributes_are_stored_objects_and_read_only():
    res = _radozived.rotation.ena_svd(np.array([[1.0, 2.0], [3.0, 5.0], [-1.0, 0.5]]))
    assert res.rotation is res.rotation and res.eigenvalues is res.eigenvalues
    res.rotation[0, 0] = 42.0
    assert res.rotation[0, 0] == 42.0
    labels = res.column_names
    labels.append("extra")
    assert res.column_names == ["SVD1", "SVD2"]
    with pytest.raises(AttributeError):
        res.rotation = np.zeros((2, 2))
