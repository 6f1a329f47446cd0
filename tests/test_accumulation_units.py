"""Unit accumulation with decay callbacks, tensor accumulation and their
result classes."""

import re

import numpy as np
import pytest
from numpy.testing import assert_allclose, assert_array_equal

import _radozived
import accumulation_reference as ref

acc = _radozived.accumulation


def ones(d):
    return np.ones_like(d)


def ones_rows(h, idx):
    return np.ones(len(idx))


def exp_decay(d):
    return np.exp(-d / 3.0)


def exp_decay_rows(h, idx):
    return np.exp(-(h - idx) / 3.0)


# ---------------------------------------------------------------- accumulate_unit

X2 = np.array([[1.0, 0, 0], [1, 1, 0]])


def test_unit_documented_cases():
    assert_array_equal(acc.accumulate_unit(X2, [1], ones), [4, 0, 0])
    assert_array_equal(acc.accumulate_unit(X2, [1], ones, True), [1, 0.5, 0, 1.5, 0, 0, 0, 0, 0])
    one = np.array([[1.0, 1, 0]])
    calls = []
    assert_array_equal(acc.accumulate_unit(one, [0], lambda d: calls.append(d) or ones(d)), [0, 0, 0])
    assert calls == []
    r = acc.accumulate_unit_with_rows(one, [0], ones_rows)
    assert_array_equal(r.networks, [2, 0, 0])
    assert_array_equal(r.row_networks, [[1, 1, 0, 1, 1, 0, 0, 0, 0]])


def test_callbacks_receive_documented_arguments():
    x = np.ones((5, 2))
    seen = []

    def record(d):
        seen.append(d)
        return np.ones(len(d))

    acc.accumulate_unit(x, [3], record)
    assert len(seen) == 1 and seen[0].dtype == np.float64
    assert_array_equal(seen[0], [3.0, 2.0, 1.0, 0.0])

    def record_rows(h, idx):
        seen.append((h, idx))
        return np.ones(len(idx))

    acc.accumulate_unit_with_rows(x, [2], record_rows)
    h, idx = seen[-1]
    assert type(h) is int and h == 2
    assert idx.dtype == np.int64
    assert_array_equal(idx, [0, 1, 2])


def test_callback_arrays_are_fresh_copies():
    x = np.ones((6, 2))
    kept = []

    def scribble(d):
        kept.append(d)
        w = np.exp(-d)
        d[:] = 1e9  # must not affect this or later rows
        return w

    out = acc.accumulate_unit(x, [5, 4, 5], scribble)
    assert_array_equal(out, acc.accumulate_unit(x, [5, 4, 5], lambda d: np.exp(-d)))
    assert kept[0] is not kept[2]

    def scribble_rows(h, idx):
        w = np.exp(-(h - idx.astype(float)))
        idx[:] = -1
        return w

    r = acc.accumulate_unit_with_rows(x, [5, 4, 5], scribble_rows)
    assert_array_equal(r.networks, out)


@pytest.mark.parametrize("p", [1, 2, 20])
@pytest.mark.parametrize("ordered", [False, True])
@pytest.mark.parametrize("kind", ["binary", "real"])
def test_unit_matches_reference(p, ordered, kind):
    rng = np.random.default_rng(12345)
    x = (rng.random((30, p)) < 0.3).astype(float) if kind == "binary" else rng.normal(size=(30, p))
    rows = [0, 3, 29, 7, 7, 1, 12]
    decay, decay_rows = (ones, ones_rows) if kind == "binary" else (exp_decay, exp_decay_rows)
    out = acc.accumulate_unit(x, rows, decay, ordered)
    expected, _ = ref.accumulate_unit(x, rows, decay, ordered)
    r = acc.accumulate_unit_with_rows(x, rows, decay_rows, ordered)
    expected_net, expected_rows = ref.accumulate_unit(x, rows, decay_rows, ordered, with_rows=True)
    width = p * p if ordered else p * (p - 1) // 2
    assert out.shape == (width,) and r.networks.shape == (width,)
    assert r.row_networks.shape == (len(rows), p * p)
    if kind == "binary":  # unit weights on 0/1 codes: every value is exact
        assert_array_equal(out, expected)
        assert_array_equal(r.networks, expected_net)
        assert_array_equal(r.row_networks, expected_rows)
    else:  # sums of up to 30 weighted rows, then up to 7 matrices
        assert_allclose(out, expected, rtol=1e-12, atol=1e-12)
        assert_allclose(r.networks, expected_net, rtol=1e-12, atol=1e-12)
        assert_allclose(r.row_networks, expected_rows, rtol=1e-12, atol=1e-12)


def test_undirected_unit_vector_is_twice_the_directed_fold():
    rng = np.random.default_rng(12345)
    x = (rng.random((15, 5)) < 0.4).astype(float)
    rows = [2, 5, 9, 14]
    directed = acc.accumulate_unit(x, rows, ones, True)
    undirected = acc.accumulate_unit(x, rows, ones, False)
    assert_array_equal(undirected, 2 * _radozived.adjacency.fold_directed_network(directed))


def test_empty_unit_rows():
    x = np.ones((4, 3))
    assert_array_equal(acc.accumulate_unit(x, [], ones), np.zeros(3))
    assert_array_equal(acc.accumulate_unit(x, [], ones, True), np.zeros(9))
    r = acc.accumulate_unit_with_rows(x, [], ones_rows)
    assert r.row_networks.shape == (0, 9)
    assert_array_equal(r.networks, np.zeros(3))
    # the callback is never called, so it is never checked
    assert_array_equal(acc.accumulate_unit(x, [0, 0], 42), np.zeros(3))


def test_nonfinite_weight_at_distance_zero_poisons_the_ground():
    x = np.array([[1.0, 0.0], [0.0, 1.0]])
    out = acc.accumulate_unit(x, [1], lambda d: np.where(d == 0, np.nan, 1.0), True)
    # ground is NaN everywhere, so every g_a * r_b term is NaN
    assert np.isnan(out).all()
    finite = acc.accumulate_unit(x, [1], lambda d: np.where(d == 0, 1e6, 1.0), True)
    assert_array_equal(finite, acc.accumulate_unit(x, [1], ones, True))


class DecayFailure(Exception):
    pass


def test_callback_exception_reaches_caller_unchanged():
    def boom(*args):
        raise DecayFailure("no decay today")

    x = np.ones((3, 2))
    with pytest.raises(DecayFailure, match="no decay today"):
        acc.accumulate_unit(x, [2], boom)
    with pytest.raises(DecayFailure, match="no decay today"):
        acc.accumulate_unit_with_rows(x, [0], boom)


@pytest.mark.parametrize(
    "returned, error",
    [
        (lambda n: np.ones(n - 1), RuntimeError),
        (lambda n: np.ones(n + 1), RuntimeError),
        (lambda n: np.ones((n, 1)), RuntimeError),
        (lambda n: "heavy", RuntimeError),
        (lambda n: None, RuntimeError),
        (lambda n: [1.0] * n, RuntimeError),  # a list is not an array
    ],
)
def test_bad_weights(returned, error):
    x = np.ones((4, 2))
    with pytest.raises(error):
        acc.accumulate_unit(x, [3], lambda d: returned(len(d)))
    with pytest.raises(error):
        acc.accumulate_unit_with_rows(x, [3], lambda h, i: returned(len(i)))


def test_short_weights_message_names_the_row():
    with pytest.raises(RuntimeError, match=re.escape("expected 4")):
        acc.accumulate_unit(np.ones((4, 2)), [3], lambda d: np.ones(3))


def test_weights_of_other_dtypes_are_converted():
    x = np.ones((4, 2))
    out = acc.accumulate_unit(x, [3], lambda d: np.ones(len(d), dtype=np.int32))
    assert_array_equal(out, acc.accumulate_unit(x, [3], ones))


def test_callback_may_call_back_into_the_module():
    x = np.ones((6, 3))

    def nested(d):
        # a full accumulation inside the callback, then weights from it
        inner = acc.accumulate_unit(x, [2], ones)
        assert_array_equal(inner, [10, 10, 10])
        return np.exp(-d) * acc.connection_matrix(np.ones(1), np.ones(1))[0, 0]

    assert_array_equal(acc.accumulate_unit(x, [5], nested),
                       acc.accumulate_unit(x, [5], lambda d: np.exp(-d)))


@pytest.mark.parametrize("row", [-1, 4, 2**31 - 1])
def test_unit_row_outside_codes(row):
    x = np.ones((4, 2))
    called = []
    with pytest.raises(IndexError, match="unit_rows"):
        acc.accumulate_unit(x, [1, row], lambda d: called.append(1) or np.ones(len(d)))
    assert called == [1]  # rows before the bad one were processed
    error = RuntimeError if row < 0 else IndexError
    with pytest.raises(error, match="unit_rows"):
        acc.accumulate_unit_with_rows(x, [row], ones_rows)


def test_non_callable_decay_fails_when_called():
    with pytest.raises(TypeError):
        acc.accumulate_unit(np.ones((3, 2)), [1], 42)
    with pytest.raises(TypeError):
        acc.accumulate_unit(np.ones((3, 2)), [1], None)


def test_unit_networks_class():
    r = acc.accumulate_unit_with_rows(np.ones((3, 3)), [1, 2], ones_rows)
    assert type(r) is _radozived.UnitNetworks
    assert not hasattr(acc, "UnitNetworks")
    assert repr(r) == "<UnitNetworks networks len=3 row_networks=2x9>"
    assert r.networks is r.networks and r.row_networks is r.row_networks
    r.networks[0] = 123.0
    assert r.networks[0] == 123.0
    with pytest.raises(AttributeError):
        r.networks = np.zeros(3)
    with pytest.raises(TypeError):
        _radozived.UnitNetworks()
    assert _radozived.UnitNetworks.__doc__ == (
        "Result of accumulate_unit_with_rows.\n\nAttributes\n----------\n"
        "networks     : ndarray 1-D — flat connection vector (p^2 or choose_two(p))\n"
        "row_networks : ndarray 2-D — per-response-row p^2 connection matrix")


# ---------------------------------------------------------------- apply_tensor_unit

T_CODES = np.array([[1.0, 0], [0, 1], [1, 1]])
T_TIMES = np.array([0.0, 1, 2])
NO_FACTORS = np.zeros((3, 0), dtype=np.int32)


def tensor_unit(tensor, dims=(2,), receiver=(), lookup=NO_FACTORS, rows=(2,), codes=T_CODES,
                times=T_TIMES, ordered=True):
    return acc.apply_tensor_unit(np.asarray(tensor, float), list(dims), [], list(receiver), [], lookup,
                                 list(rows), codes, times, ordered)


@pytest.mark.parametrize(
    "tensor, dims, expected",
    [
        ([1, 2], [2], [0, 1.5, 0.5, 1]),           # ground = row 1 only
        ([1, 3], [2], [1, 1.5, 1.5, 1]),           # row 0 joins: ground [1, 1]
        ([0.5, 3], [2], [0, 0, 0, 0]),             # weight truncates to 0
        ([1.9, 2.9], [2], [0, 1.5, 0.5, 1]),       # 1 and 2 after truncation
        ([1.5, 2.5, 9], [3], [1.5, 2.0, 2.0, 1.5]),  # window 2.5, ground weight 1.5, response 1
    ],
)
def test_tensor_documented_cases(tensor, dims, expected):
    r = tensor_unit(tensor, dims)
    assert_allclose(r.connection_counts, expected, rtol=1e-15)
    assert_allclose(r.row_connection_counts, [expected], rtol=1e-15)


def test_tensor_unit_row_zero_and_empty_units():
    r = tensor_unit([1, 5], rows=[0])
    assert_array_equal(r.connection_counts, [0, 0, 0, 0])  # row 0 = [1, 0]: no pair
    r = tensor_unit([1, 5], rows=[0], codes=np.ones((3, 2)))
    assert_array_equal(r.connection_counts, [0, 0.5, 0.5, 0])
    r = tensor_unit([1, 5], rows=[])
    assert_array_equal(r.connection_counts, np.zeros(4))
    assert r.row_connection_counts.shape == (0, 4)
    assert repr(r) == "<TensorNetworks connection_counts len=4 row_connection_counts=0x4>"


def test_tensor_unordered_counts_are_a_symmetric_matrix():
    r = tensor_unit([1, 3], ordered=False)
    m = r.connection_counts.reshape(2, 2, order="F")
    assert_array_equal(m, m.T)
    assert_array_equal(m, ref.connection_matrix([1, 1], [1, 1], 1.0, False))


def tensor_case(rng, n=40, p=4, levels=(3, 2), unit=None):
    lookup = np.column_stack([rng.integers(0, k, size=n) for k in levels]).astype(np.int32)
    dims = list(levels) + [2]
    size = int(np.prod(dims))
    tensor = np.empty(size)
    t = tensor.reshape(dims, order="F")
    t[..., 0] = rng.choice([0.0, 0.5, 1.0, 1.7, 2.0], size=levels)   # weights
    t[..., 1] = rng.choice([0.0, 1.5, 3.0, 6.0, 100.0], size=levels)  # windows
    codes = (rng.random((n, p)) < 0.4).astype(float)
    times = np.cumsum(rng.integers(0, 3, size=n)).astype(float)
    unit = unit if unit is not None else sorted(rng.choice(n, size=12, replace=False).tolist())
    return tensor, dims, lookup, codes, times, unit


@pytest.mark.parametrize("receiver", [[], [0], [1], [0, 1], [2], [1, 1]])
@pytest.mark.parametrize("ordered", [True, False])
def test_tensor_matches_reference(receiver, ordered):
    rng = np.random.default_rng(12345)
    tensor, dims, lookup, codes, times, unit = tensor_case(rng)
    unit = unit + [unit[3], 0]  # a duplicate and row 0
    r = acc.apply_tensor_unit(tensor, dims, [0], receiver, [1], lookup, unit, codes, times, ordered)
    counts, rows = ref.apply_tensor_unit(tensor, dims, receiver, lookup, unit, codes, times, ordered)
    # weights are multiples of 0.1 at most: a few roundings per entry
    assert_allclose(r.connection_counts, counts, rtol=1e-13, atol=1e-13)
    assert_allclose(r.row_connection_counts, rows, rtol=1e-13, atol=1e-13)


@pytest.mark.parametrize("p", [1, 2, 20])
def test_tensor_default_mode_matches_reference(p):
    rng = np.random.default_rng(12345)
    n = 50
    codes = (rng.random((n, p)) < 0.3).astype(float)
    times = np.sort(rng.integers(0, 30, size=n)).astype(float)
    unit = [0, 5, 5, 17, 49, 30]
    lookup = np.zeros((n, 0), dtype=np.int32)
    for tensor in ([1.0, 3.0], [2.0, 0.0], [3.0, 1e6], [-1.0, 4.0]):
        tensor = np.array(tensor)
        for ordered in (True, False):
            r = acc.apply_tensor_unit(tensor, [2], [], [], [], lookup, unit, codes, times, ordered)
            counts, rows = ref.apply_tensor_unit(tensor, [2], [], lookup, unit, codes, times, ordered)
            assert_array_equal(r.connection_counts, counts)
            assert_array_equal(r.row_connection_counts, rows)


def test_tensor_rows_feed_the_weight_models():
    rng = np.random.default_rng(12345)
    tensor, dims, lookup, codes, times, unit = tensor_case(rng)
    r = acc.apply_tensor_unit(tensor, dims, [], [1], [], lookup, unit, codes, times, True)
    total = acc.aggregate_row_connections(r.row_connection_counts, 4, True, "product")
    assert_allclose(total, r.connection_counts, rtol=1e-13)
    per_row = acc.finalize_row_connections(r.row_connection_counts, 4, False, "binary")
    assert_array_equal(per_row.sum(axis=0),
                       acc.aggregate_row_connections(r.row_connection_counts, 4, False, "binary"))


def test_tensor_networks_class():
    r = tensor_unit([1, 2], rows=[2, 1])
    assert type(r) is _radozived.TensorNetworks
    assert repr(r) == "<TensorNetworks connection_counts len=4 row_connection_counts=2x4>"
    assert r.connection_counts is r.connection_counts
    assert r.row_connection_counts is r.row_connection_counts
    with pytest.raises(AttributeError):
        r.connection_counts = None
    with pytest.raises(TypeError):
        _radozived.TensorNetworks()
    assert _radozived.TensorNetworks.__doc__.startswith("Result of apply_tensor_unit.\n\nAttributes\n")


LOOKUP = np.array([[0, 1], [1, 0], [2, 1]], dtype=np.int32)
DIMS = [3, 2, 2]
TENSOR = np.arange(12.0) / 4


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"rows": [3]}, IndexError, "unit_rows"),
        ({"rows": [1, -1]}, IndexError, "unit_rows"),
        ({"rows": [2**31 - 1]}, IndexError, "unit_rows"),
        ({"times": np.array([0.0, 1.0])}, ValueError, "times"),
        ({"times": np.array([])}, ValueError, "times"),
        ({"lookup": LOOKUP[:2], "rows": [2]}, IndexError, "context_lookup"),
        ({"tensor": TENSOR[:9]}, IndexError, "tensor"),
        ({"tensor": TENSOR, "lookup": LOOKUP + 5}, IndexError, "tensor"),
        ({"tensor": TENSOR, "lookup": LOOKUP - 3}, IndexError, "tensor"),
        ({"receiver": [3]}, ValueError, "dims_receiver"),
        ({"receiver": [-1]}, ValueError, "dims_receiver"),
        ({"dims": [3, 4]}, ValueError, "Number of indices must match number of dimensions."),
        ({"tensor": np.full(12, 1e10)}, ValueError, "tensor"),
        ({"tensor": np.full(12, np.nan)}, ValueError, "tensor"),
    ],
)
def test_tensor_bad_input(kwargs, error, text):
    args = {"tensor": TENSOR, "dims": DIMS, "receiver": [1], "lookup": LOOKUP, "rows": [2, 1],
            "codes": T_CODES, "times": T_TIMES}
    args.update(kwargs)
    with pytest.raises(error, match=re.escape(text)):
        tensor_unit(args["tensor"], args["dims"], args["receiver"], args["lookup"], args["rows"],
                    args["codes"], args["times"])


@pytest.mark.parametrize(
    "tensor, text",
    [
        ([1.0], "tensor"),
        ([], "tensor"),
        ([2.0**31, 1.0], "tensor"),
        ([1.0, -2.0**31 - 1], "tensor"),
        ([np.nan, 1.0], "tensor"),
        ([1.0, np.inf], "tensor"),
    ],
)
def test_tensor_default_mode_bad_tensor(tensor, text):
    with pytest.raises(ValueError, match=text):
        tensor_unit(tensor)
    # also without any unit row: the single weight and window are always read
    with pytest.raises(ValueError, match=text):
        tensor_unit(tensor, rows=[])


def test_tensor_mode_accepts_what_is_valid():
    # wrong dims are only an error once a row is looked up
    tensor_unit(TENSOR, [3, 4], [], LOOKUP, [])
    # the extreme 32-bit values truncate fine
    r = tensor_unit([-2.0**31, 2.0**31 - 1], rows=[1])
    assert np.isfinite(r.connection_counts).all()
    # a negative level is used as given when its index still lands in the tensor
    lookup = np.array([[0, 1], [1, 0], [-1, 1]], dtype=np.int32)
    r = tensor_unit(TENSOR, DIMS, [1], lookup, [2, 1])
    counts, _ = ref.apply_tensor_unit(TENSOR, DIMS, [1], lookup, [2, 1], T_CODES, T_TIMES, True)
    assert_allclose(r.connection_counts, counts, rtol=1e-15)


def test_tensor_rejects_none_for_arrays():
    with pytest.raises(TypeError):
        acc.apply_tensor_unit(np.array([1.0, 2]), [2], [], [], [], None, [2], T_CODES, T_TIMES)
