"""Stanza windows, per-row co-occurrences, rolling sums, flat indices and the
weight models of the accumulation submodule."""

import re

import numpy as np
import pytest
from numpy.testing import assert_allclose, assert_array_equal

import _radozived
import accumulation_reference as ref

acc = _radozived.accumulation
UNB = ref.UNBOUNDED


def codes_of(kind, n, p, rng):
    """Code matrices of the kinds users pass: 0/1 indicators, small counts,
    and real weights with many exact zeros."""
    if kind == "binary":
        return (rng.random((n, p)) < 0.3).astype(float)
    if kind == "counts":
        return rng.integers(0, 4, size=(n, p)).astype(float)
    x = rng.random((n, p)) * 2.0 - 0.5
    x[rng.random((n, p)) < 0.5] = 0.0
    return x


# ---------------------------------------------------------------- connection_matrix


@pytest.mark.parametrize(
    "g, r, kwargs, expected",
    [
        ([1, 1, 0], [0, 1, 1], {}, [[0, 1, 1], [0, 1, 1.5], [0, 0.5, 0]]),
        ([1, 1, 0], [0, 1, 1], {"ordered": False}, [[0, 1, 1], [1, 3, 2], [1, 2, 1]]),
        ([2, 0], [1, 3], {"response_weight": 4.0}, [[2, 12], [6, 0]]),
        ([], [], {}, np.zeros((0, 0))),
    ],
)
def test_connection_matrix_documented_cases(g, r, kwargs, expected):
    out = acc.connection_matrix(np.array(g, float), np.array(r, float), **kwargs)
    assert_array_equal(out, np.array(expected, float).reshape(out.shape))


@pytest.mark.parametrize("w", [0.0, 1.0, 0.3, -2.5])
def test_connection_matrix_matches_outer_products(w):
    rng = np.random.default_rng(12345)
    g, r = rng.normal(size=7), rng.normal(size=7)
    rr = np.outer(r, r)
    undirected = w * rr + np.outer(g, r) + np.outer(r, g)
    directed = (w / 2) * (rr - np.diag(np.diag(rr))) + np.outer(g, r)
    # a handful of roundings per element
    assert_allclose(acc.connection_matrix(g, r, w, False), undirected, rtol=1e-14, atol=1e-14)
    assert_allclose(acc.connection_matrix(g, r, w, True), directed, rtol=1e-14, atol=1e-14)
    if w == 0.0:
        assert_array_equal(acc.connection_matrix(g, r, 0.0, True), np.outer(g, r))
    # the fold A->B + B->A of the directed matrix is w*r_a*r_b + the ground terms
    d = acc.connection_matrix(g, r, w, True)
    iu = np.triu_indices(7, 1)
    assert_allclose((d + d.T)[iu], (w * rr + np.outer(g, r) + np.outer(r, g))[iu], rtol=1e-13, atol=1e-13)


def test_connection_matrix_length_mismatch_is_runtime_error():
    with pytest.raises(RuntimeError, match="incompatible matrix dimensions"):
        acc.connection_matrix(np.ones(3), np.ones(2))


# ---------------------------------------------------------------- accumulate_stanza

E3 = np.eye(3)
TWO = [[1, 1, 0], [0, 1, 1]]


@pytest.mark.parametrize(
    "codes, kwargs, expected",
    [
        (TWO, {}, [[1, 0, 0], [0, 0, 1]]),
        (TWO, {"window_back": 2, "binary": False}, [[1, 0, 0], [1, 1, 2]]),
        (
            TWO,
            {"window_back": 2, "binary": False, "ordered": True},
            [[0, 0.5, 0, 0.5, 0, 0, 0, 0, 0], [0, 0, 0, 1, 1, 0.5, 1, 1.5, 0]],
        ),
        (TWO, {"window_back": 2, "ordered": True}, [[0, 1, 0, 1, 0, 0, 0, 0, 0], [0, 0, 0, 1, 1, 1, 1, 1, 0]]),
        (E3, {"window_back": 3, "window_forward": 1, "binary": False}, [[1, 0, 0], [1, 1, 1], [1, 1, 1]]),
        (E3, {"window_back": UNB, "binary": False}, [[0, 0, 0], [1, 0, 0], [0, 1, 1]]),
        (E3, {"window_back": 3, "window_forward": UNB, "binary": False}, [[1, 1, 0], [1, 1, 1], [1, 1, 1]]),
        ([[1, -1]], {}, [[-1]]),
        ([[1, -1]], {"binary": False}, [[-1]]),
    ],
)
def test_stanza_documented_cases(codes, kwargs, expected):
    out = acc.accumulate_stanza(np.array(codes, float), **kwargs)
    assert_array_equal(out, np.array(expected, float))


WINDOWS = [(0, 0), (1, 0), (2, 0), (4, 0), (40, 0), (UNB, 0), (2, 1), (3, 2), (1, 3),
           (4, 40), (UNB, 3), (3, UNB), (UNB, UNB), (0, UNB), (2, -1), (1, -5), (UNB, 40)]


@pytest.mark.parametrize("back, forward", WINDOWS)
@pytest.mark.parametrize("p", [1, 2, 20])
@pytest.mark.parametrize("ordered", [False, True])
def test_stanza_matches_reference(back, forward, p, ordered):
    rng = np.random.default_rng(12345)
    for kind in ("binary", "counts", "real"):
        x = codes_of(kind, 23, p, rng)
        for binary in (False, True):
            expected = ref.stanza(x, back, forward, binary, ordered)
            out = acc.accumulate_stanza(x, back, forward, binary, ordered)
            assert out.shape == expected.shape
            if kind == "real":
                # sums of up to 23 values in another order, and products of them
                assert_allclose(out, expected, rtol=1e-12, atol=1e-12)
                # an entry exactly zero in the reference must not turn into 1
                assert_array_equal(out == 0, expected == 0)
            else:
                assert_array_equal(out, expected)
            if ordered:  # window_forward plays no part in directed mode
                assert_array_equal(acc.accumulate_stanza(x, back, 0, binary, True), out)


@pytest.mark.parametrize("ordered", [False, True])
@pytest.mark.parametrize("back, forward", [(2, 0), (3, 1), (UNB, 0), (2, UNB), (UNB, UNB), (5, 5)])
def test_stanza_window_of_cancelled_reals_stays_zero(ordered, back, forward):
    # Code 0 carries real values that leave the window before code 1 appears.
    # Sums kept by adding and subtracting would leave a residue such as 5.6e-17
    # in code 0, which the binary rule would turn into a connection.
    x = np.zeros((12, 2))
    x[:3, 0] = [0.1, 0.2, 0.3]
    x[8:, 1] = 1.0
    out = acc.accumulate_stanza(x, back, forward, True, ordered)
    expected = ref.stanza(x, back, forward, True, ordered)
    assert_array_equal(out, expected)


def test_stanza_zero_rows_and_one_code_shapes():
    assert acc.accumulate_stanza(np.zeros((0, 4))).shape == (0, 6)
    assert acc.accumulate_stanza(np.zeros((0, 4)), ordered=True).shape == (0, 16)
    assert acc.accumulate_stanza(np.ones((5, 1))).shape == (5, 0)
    assert_array_equal(acc.accumulate_stanza(np.ones((5, 1)), 3, ordered=True, binary=False),
                       [[0], [1], [2], [2], [2]])
    assert acc.accumulate_stanza(np.zeros((3, 0)), ordered=True).shape == (3, 0)


@pytest.mark.parametrize(
    "back, forward",
    [(-1, 0), (-1, 3), (-5, UNB), (3, -2), (UNB, -3)],
)
def test_stanza_inconsistent_undirected_window_is_index_error(back, forward):
    x = np.ones((6, 3))
    with pytest.raises(IndexError):
        acc.accumulate_stanza(x, back, forward)
    # the same windows raise identically on real-valued codes
    with pytest.raises(IndexError):
        acc.accumulate_stanza(x * 0.5, back, forward)


def test_stanza_negative_back_directed_has_empty_ground():
    x = codes_of("counts", 8, 4, np.random.default_rng(12345))
    out = acc.accumulate_stanza(x, -3, 0, False, True)
    assert_array_equal(out, acc.accumulate_stanza(x, 1, 0, False, True))
    assert_array_equal(out, ref.stanza(x, -3, 0, False, True))


def test_stanza_accepts_other_layouts_and_does_not_alias():
    rng = np.random.default_rng(12345)
    x = codes_of("counts", 30, 5, rng)
    expected = acc.accumulate_stanza(x, 3, 1, False)
    assert_array_equal(acc.accumulate_stanza(np.asfortranarray(x), 3, 1, False), expected)
    assert_array_equal(acc.accumulate_stanza(x.astype(np.int64), 3, 1, False), expected)
    wide = np.zeros((30, 10))
    wide[:, ::2] = x
    assert_array_equal(acc.accumulate_stanza(wide[:, ::2], 3, 1, False), expected)
    a, b = acc.accumulate_stanza(x, 3, 1, False), acc.accumulate_stanza(x, 3, 1, False)
    assert a.flags.c_contiguous and a.flags.writeable and a.flags.owndata is False
    a[:] = -7.0
    assert_array_equal(b, expected)


def test_stanza_large_integer_values_stay_exact():
    # Counts near 2**26: their products still fit, so sums must not drift.
    rng = np.random.default_rng(12345)
    x = rng.integers(0, 2**26, size=(40, 3)).astype(float)
    for back, forward in [(3, 0), (UNB, 0), (4, 2), (3, UNB)]:
        assert_array_equal(acc.accumulate_stanza(x, back, forward, False),
                           ref.stanza(x, back, forward, False, False))


@pytest.mark.parametrize("special", [-0.0, 0.5, 2.0**52 + 2, -(2.0**40)])
@pytest.mark.parametrize("ordered", [False, True])
def test_stanza_unusual_values_take_a_path_that_agrees(special, ordered):
    # Which arithmetic a block gets (running sums, codes present only, sums
    # afresh) is decided from its values: each choice must give the rows of
    # the plain loop.
    rng = np.random.default_rng(12345)
    x = codes_of("counts", 30, 4, rng)
    x[rng.random(x.shape) < 0.1] = special
    for back, forward in [(3, 0), (2, 2), (UNB, 0)]:
        if ordered and forward:
            continue
        expected = ref.stanza(x, back, forward, True, ordered)
        assert_array_equal(acc.accumulate_stanza(x, back, forward, True, ordered), expected)
        out = np.zeros((5, expected.shape[1]))
        keys = np.arange(30) % 5
        acc.accumulate_stanza_into(x, keys, out, back, forward, True, ordered)
        assert_array_equal(out, summed_by_key(expected, keys, np.zeros_like(out)))


# ---------------------------------------------------------------- accumulate_stanza_into


def summed_by_key(rows, keys, start):
    """Rows added onto their key's total one after another, in row order."""
    out = np.array(start, dtype=float)
    for row, k in zip(rows, keys):
        if k >= 0:
            out[k] += row
    return out


@pytest.mark.parametrize("back, forward", [(1, 0), (4, 0), (3, 2), (UNB, 0), (2, UNB), (UNB, UNB), (0, 0)])
@pytest.mark.parametrize("ordered", [False, True])
@pytest.mark.parametrize("kind", ["binary", "counts", "real", "negative"])
def test_stanza_into_adds_each_row_onto_its_key(back, forward, ordered, kind):
    rng = np.random.default_rng(12345)
    x = codes_of("counts" if kind == "negative" else kind, 40, 6, rng)
    if kind == "negative":
        x[rng.random(x.shape) < 0.2] *= -1.0
    keys = rng.integers(-1, 7, size=40)
    for binary in (False, True):
        rows = acc.accumulate_stanza(x, back, forward, binary, ordered)
        start = rng.integers(0, 3, size=(7, rows.shape[1])).astype(float)
        out = start.copy()
        assert acc.accumulate_stanza_into(x, keys, out, back, forward, binary, ordered) is None
        # The rows' own values, added in row order onto what out held.
        assert_array_equal(out, summed_by_key(rows, keys, start))
        # and those rows are the plain-loop reference's
        expected = summed_by_key(ref.stanza(x, back, forward, binary, ordered), keys, start)
        if kind == "real":
            assert_allclose(out, expected, rtol=1e-12, atol=1e-12)
        else:
            assert_array_equal(out, expected)


@pytest.mark.parametrize("kind", ["binary", "real"])
@pytest.mark.parametrize("ordered", [False, True])
def test_stanza_into_large_blocks_sum_as_row_order(kind, ordered):
    # Large enough to be shared between threads: every key's sum must still
    # be its rows added in row order.
    rng = np.random.default_rng(12345)
    x = codes_of(kind, 20000, 5, rng)
    keys = rng.integers(-1, 3000, size=x.shape[0])
    rows = acc.accumulate_stanza(x, 4, 2, True, ordered)
    out = np.zeros((3000, rows.shape[1]))
    acc.accumulate_stanza_into(x, keys, out, 4, 2, True, ordered)
    expected = np.zeros_like(out)
    np.add.at(expected, keys[keys >= 0], rows[keys >= 0])  # sequential, in row order
    assert_array_equal(out, expected)
    if not ordered:  # a bad window is refused before anything is written
        with pytest.raises(IndexError):
            acc.accumulate_stanza_into(x, keys, out, -1, 0)
        assert_array_equal(out, expected)


@pytest.mark.parametrize("back, forward", [(-1, 0), (3, -2), (UNB, -3)])
def test_stanza_into_bad_window_writes_nothing(back, forward):
    # (3, -2) is first refused at row 1: row 0 must not have been added.
    out = np.zeros((2, 3))
    with pytest.raises(IndexError):
        acc.accumulate_stanza_into(np.ones((6, 3)), np.zeros(6, np.int64), out, back, forward)
    assert_array_equal(out, 0.0)


def test_stanza_into_negative_keys_still_count_in_windows():
    # Row 1 goes nowhere, but row 2's window still holds it.
    x = np.array([[1.0, 0, 0], [0, 1, 0], [0, 0, 1]])
    out = np.zeros((1, 3))
    acc.accumulate_stanza_into(x, np.array([-1, -1, 0]), out, 2, 0, False)
    assert_array_equal(out, [[0, 0, 1]])


@pytest.mark.parametrize(
    "keys, out, error, message",
    [
        (np.zeros(5, np.int64), np.zeros((2, 3)), ValueError, "accumulate_stanza_into: keys has 5 entries for 6 rows of codes"),
        (np.array([0, 0, 0, 0, 0, 2]), np.zeros((2, 3)), IndexError, "accumulate_stanza_into: keys[5] = 2 is outside the 2 rows of out"),
        (np.zeros(6, np.int64), np.zeros((2, 4)), ValueError, "accumulate_stanza_into: out has 4 columns; 3 codes make 3 connections"),
        (np.zeros(6, np.int32), np.zeros((2, 3)), TypeError, "incompatible function arguments"),
        (np.zeros(6), np.zeros((2, 3)), TypeError, "incompatible function arguments"),
        (np.zeros(6, np.int64), np.zeros((2, 3), np.float32), TypeError, "incompatible function arguments"),
        (np.zeros(6, np.int64), np.asfortranarray(np.zeros((3, 3))), TypeError, "incompatible function arguments"),
        (np.zeros(6, np.int64), np.zeros((2, 6))[:, ::2], TypeError, "incompatible function arguments"),
    ],
)
def test_stanza_into_refuses_what_it_cannot_write_safely(keys, out, error, message):
    # Nothing is converted for keys and out: a temporary copy of out would
    # silently lose the sums.
    before = out.copy()
    with pytest.raises(error, match=re.escape(message)):
        acc.accumulate_stanza_into(np.ones((6, 3)), keys, out, 2)
    assert_array_equal(out, before)


def test_stanza_into_refuses_read_only_and_shared_memory():
    out = np.zeros((2, 3))
    out.flags.writeable = False
    with pytest.raises(TypeError):
        acc.accumulate_stanza_into(np.ones((6, 3)), np.zeros(6, np.int64), out)
    block = np.ones((6, 3))
    with pytest.raises(ValueError, match=re.escape("accumulate_stanza_into: out must not share memory with codes")):
        acc.accumulate_stanza_into(block, np.zeros(6, np.int64), block[:2])


def test_stanza_integers_beyond_2_53_are_summed_afresh():
    # 2**53 + 1 is not a double: a running sum would drop the 1s and then
    # subtract 2**53 back out, leaving 0 where the window holds 2.
    x = np.array([[2.0**53, 1], [1, 1], [1, 1], [0, 1], [0, 1]])
    for ordered in (False, True):
        out = acc.accumulate_stanza(x, 3, 0, False, ordered)
        assert_array_equal(out, ref.stanza(x, 3, 0, False, ordered))
    assert_array_equal(acc.rolling_window_sum(x, 2), ref.rolling_window_sum(x, 2))


@pytest.mark.parametrize("value", [np.nan, np.inf])
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_stanza_non_finite_values_propagate_like_fresh_sums(value):
    x = np.zeros((6, 3))
    x[:, 0] = 1.0
    x[1, 1] = value
    for back, forward, ordered in [(2, 0, False), (UNB, 0, True), (2, UNB, False), (3, 1, False)]:
        out = acc.accumulate_stanza(x, back, forward, False, ordered)
        expected = ref.stanza(x, back, forward, False, ordered)
        assert_array_equal(out, expected)


# ---------------------------------------------------------------- accumulate_stanza_slices


def sliced_by_hand(x, bounds, cells, n_units, n_slices, axes, back, forward, binary):
    """Each conversation alone, followed by `forward` rows of zeros, through
    accumulate_stanza; rows added onto their cells in row order; each unit's
    cells added in slice order."""
    K = x.shape[1] * (x.shape[1] - 1) // 2
    cell = np.zeros((n_units * n_slices, K))
    for a, b in zip(bounds[:-1], bounds[1:]):
        if b > a:
            padded = np.vstack([x[a:b], np.zeros((forward, x.shape[1]))])
            rows = acc.accumulate_stanza(padded, back, forward, binary, False)[: b - a]
            for row, c in zip(rows, cells[a:b]):
                cell[c] += row
    nets = np.add.reduce(cell.reshape(n_units, n_slices, K), axis=1)
    return nets, cell


def random_slices(rng, n, p, kind, n_conv, n_units, n_slices):
    x = codes_of("counts" if kind == "negative" else kind, n, p, rng)
    if kind == "negative":
        x[rng.random(x.shape) < 0.2] *= -1.0
    bounds = np.concatenate([[0], np.sort(rng.integers(0, n + 1, size=n_conv - 1)), [n]]).astype(np.int64)
    cells = rng.integers(0, n_units * n_slices, size=n).astype(np.int64)
    axes = rng.normal(size=(p * (p - 1) // 2, 2))
    return x, bounds, cells, axes


@pytest.mark.parametrize("back, forward", [(1, 0), (4, 0), (3, 2), (2, 5)])
@pytest.mark.parametrize("kind", ["binary", "counts", "real", "negative"])
@pytest.mark.parametrize("n", [60, 12_000])  # the larger is shared between threads
def test_stanza_slices_equal_cells_summed_by_hand(back, forward, kind, n):
    rng = np.random.default_rng(2024)
    n_units, n_slices = (7, 3) if n < 100 else (900, 4)
    x, bounds, cells, axes = random_slices(rng, n, 6, kind, max(2, n // 9), n_units, n_slices)
    for binary in (False, True):
        nets, per_cell = acc.accumulate_stanza_slices(x, bounds, cells, n_units, n_slices, axes, back, forward, binary)
        want, cell = sliced_by_hand(x, bounds, cells, n_units, n_slices, axes, back, forward, binary)
        assert_array_equal(nets, want)
        assert per_cell.shape == (n_units * n_slices, 5)
        assert_allclose(per_cell[:, :2], cell @ axes, rtol=1e-12, atol=1e-12)
        assert_allclose(per_cell[:, 2], np.einsum("ij,ij->i", cell, cell), rtol=1e-13, atol=0)
        assert_array_equal(per_cell[:, 3], cell.any(axis=1).astype(float))
        assert_allclose(per_cell[:, 4], np.linalg.norm(cell, axis=1), rtol=1e-13, atol=0)


def test_stanza_slices_match_stanza_into_cells():
    # The same cells as adding every row onto its cell, whole conversations
    # padded apart as the workflow pads them.
    rng = np.random.default_rng(7)
    x, bounds, cells, axes = random_slices(rng, 500, 5, "real", 40, 30, 2)
    nets, _ = acc.accumulate_stanza_slices(x, bounds, cells, 30, 2, axes, 4, 1, False)
    gap = 3
    padded, keys = [], []
    for a, b in zip(bounds[:-1], bounds[1:]):
        padded += [x[a:b], np.zeros((gap, 5))]
        keys += [cells[a:b], -np.ones(gap, dtype=np.int64)]
    out = np.zeros((60, 10))
    acc.accumulate_stanza_into(np.vstack(padded), np.concatenate(keys), out, 4, 1, False, False)
    assert_array_equal(nets, out.reshape(30, 2, 10).sum(axis=1))


def test_stanza_slices_without_axes():
    rng = np.random.default_rng(3)
    x, bounds, cells, _ = random_slices(rng, 80, 5, "counts", 9, 6, 2)
    nets, per_cell = acc.accumulate_stanza_slices(x, bounds, cells, 6, 2, np.zeros((10, 0)), 3, 1, True)
    want, cell = sliced_by_hand(x, bounds, cells, 6, 2, None, 3, 1, True)
    assert_array_equal(nets, want)
    assert_array_equal(per_cell, np.column_stack([np.einsum("ij,ij->i", cell, cell), cell.any(axis=1),
                                                  np.linalg.norm(cell, axis=1)]))


def test_stanza_slices_lengths_where_squares_fail():
    x = np.zeros((4, 3))
    x[0, :2] = 1e-160  # the connection is 1e-320: its square underflows
    x[2, 1:] = 1e200  # the connection is 1e400: not finite
    x[3, 1:] = 1e150  # 1e300: its square overflows
    bounds = np.array([0, 1, 2, 3, 4], dtype=np.int64)
    nets, per_cell = acc.accumulate_stanza_slices(x, bounds, np.arange(4), 4, 1, np.ones((3, 1)), 1, 0, False)
    assert per_cell[0, 1] == 0.0 and per_cell[0, 2] == 1.0 and per_cell[0, 3] == pytest.approx(1e-320, rel=1e-3)
    assert per_cell[1, 2:].tolist() == [0.0, 0.0]
    assert per_cell[3, 1] == np.inf and per_cell[3, 3] == pytest.approx(1e300, rel=1e-15)


@pytest.mark.parametrize(
    "change, exc, text",
    [
        ({"bounds": np.array([0, 3, 5], dtype=np.int64)}, ValueError,
         "accumulate_stanza_slices: bounds must start at 0, never decrease and end at the 6 rows of codes"),
        ({"bounds": np.array([0, 4, 2, 6], dtype=np.int64)}, ValueError,
         "accumulate_stanza_slices: bounds must start at 0, never decrease and end at the 6 rows of codes"),
        ({"bounds": np.zeros(0, dtype=np.int64)}, ValueError,
         "accumulate_stanza_slices: bounds must start at 0, never decrease and end at the 6 rows of codes"),
        ({"cells": np.zeros(5, dtype=np.int64)}, ValueError, "accumulate_stanza_slices: cells has 5 entries for 6 rows of codes"),
        ({"cells": np.array([0, 1, 2, 3, 4, 4], dtype=np.int64)}, IndexError,
         "accumulate_stanza_slices: cells[4] = 4 is outside the 4 cells"),
        ({"cells": np.array([0, -1, 0, 0, 0, 0], dtype=np.int64)}, IndexError,
         "accumulate_stanza_slices: cells[1] = -1 is outside the 4 cells"),
        ({"axes": np.ones((4, 2))}, ValueError, "accumulate_stanza_slices: axes has 4 rows; 3 codes make 3 connections"),
        ({"n_slices": 0}, ValueError, "accumulate_stanza_slices: n_slices must be at least 1"),
        ({"window_back": 0}, ValueError, "accumulate_stanza_slices: window_back must be at least 1 and bounded, not 0"),
        ({"window_back": UNB}, ValueError,
         f"accumulate_stanza_slices: window_back must be at least 1 and bounded, not {UNB}"),
        ({"window_forward": -1}, ValueError,
         "accumulate_stanza_slices: window_forward must be at least 0 and bounded, not -1"),
    ],
)
def test_stanza_slices_refuse_bad_arguments(change, exc, text):
    args = dict(codes=np.ones((6, 3)), bounds=np.array([0, 2, 6], dtype=np.int64),
                cells=np.array([0, 1, 2, 3, 0, 1], dtype=np.int64), n_units=2, n_slices=2, axes=np.ones((3, 2)),
                window_back=2, window_forward=1, binary=False)
    args.update(change)
    with pytest.raises(exc, match=re.escape(text)):
        acc.accumulate_stanza_slices(**args)


def test_stanza_slices_without_units_or_rows():
    nets, per_cell = acc.accumulate_stanza_slices(np.zeros((0, 3)), np.zeros(1, dtype=np.int64),
                                                  np.zeros(0, dtype=np.int64), 0, 2, np.ones((3, 2)), 2, 0, True)
    assert nets.shape == (0, 3) and per_cell.shape == (0, 4 + 1)
    nets, per_cell = acc.accumulate_stanza_slices(np.zeros((0, 3)), np.zeros(1, dtype=np.int64),
                                                  np.zeros(0, dtype=np.int64), 2, 2, np.ones((3, 2)), 2, 0, True)
    assert_array_equal(nets, np.zeros((2, 3)))
    assert_array_equal(per_cell, np.zeros((4, 5)))


# ---------------------------------------------------------------- row_connections


def test_row_connections_cases():
    assert_array_equal(acc.row_connections(np.array([[2.0, 1, 0]]), binary=False), [[2, 0, 0]])
    assert_array_equal(acc.row_connections(np.array([[2.0, 1, 0]])), [[1, 0, 0]])
    assert acc.row_connections(np.zeros((0, 5))).shape == (0, 10)
    assert acc.row_connections(np.ones((4, 1))).shape == (4, 0)


@pytest.mark.parametrize("binary", [False, True])
def test_row_connections_equals_code_connections_and_single_row_stanza(binary):
    rng = np.random.default_rng(12345)
    x = codes_of("real", 17, 6, rng)
    rows = np.array([_radozived.adjacency.code_connections(row) for row in x])
    if binary:
        rows = np.where(rows > 0, 1.0, rows)
    out = acc.row_connections(x, binary)
    assert_array_equal(out, rows)
    assert_array_equal(out, acc.accumulate_stanza(x, 1, 0, binary, False))


# ---------------------------------------------------------------- rolling_window_sum


def test_rolling_window_sum_cases():
    x = np.array([[1.0], [2.0], [3.0]])
    assert_array_equal(acc.rolling_window_sum(x, 2), [[1], [3], [5]])
    assert_array_equal(acc.rolling_window_sum(x), x)
    assert_array_equal(acc.rolling_window_sum(x, 0), x)
    assert_array_equal(acc.rolling_window_sum(x, -3), x)
    assert acc.rolling_window_sum(np.zeros((0, 3)), 4).shape == (0, 3)


@pytest.mark.parametrize("size", [1, 2, 5, 100, UNB])
@pytest.mark.parametrize("kind", ["counts", "real"])
def test_rolling_window_sum_matches_cumulative_sums(size, kind):
    x = codes_of(kind, 50, 4, np.random.default_rng(12345))
    c = np.vstack([np.zeros((1, 4)), np.cumsum(x, axis=0)])
    lo = np.maximum(0, np.arange(50) - min(size, 10**6) + 1)
    oracle = c[np.arange(50) + 1] - c[lo]
    out = acc.rolling_window_sum(x, size)
    if kind == "counts":
        assert_array_equal(out, oracle)
    else:
        assert_allclose(out, oracle, rtol=1e-12, atol=1e-12)
        assert_array_equal(out, ref.rolling_window_sum(x, size))


# ---------------------------------------------------------------- flat_index


def test_flat_index_cases():
    assert acc.flat_index([1, 2], [3, 4]) == 7
    assert acc.flat_index([], []) == 0
    assert acc.flat_index((2, 0, 1), (3, 4, 2)) == 2 + 12
    assert acc.flat_index([-1, 1], [3, 4]) == 2  # negatives are used as given
    with pytest.raises(ValueError, match=re.escape("Number of indices must match number of dimensions.")):
        acc.flat_index([1], [3, 4])


def test_flat_index_matches_numpy_fortran_order():
    rng = np.random.default_rng(12345)
    for _ in range(20):
        dims = [int(d) for d in rng.integers(1, 6, size=rng.integers(1, 5))]
        idx = [int(rng.integers(0, d)) for d in dims]
        assert acc.flat_index(idx, dims) == np.ravel_multi_index(idx, dims, order="F")


def test_flat_index_returns_low_32_bits():
    big = [2**31 - 1, 2**31 - 1, 2**31 - 1]
    for idx, dims in [([0, 1], [2**31 - 1, 5]), ([3, 2**31 - 1], [2**20, 2**20]), (big, big)]:
        assert acc.flat_index(idx, dims) == ref.flat_index(idx, dims)


# ---------------------------------------------------------------- weight models

ONE_ROW = np.array([[0.0, 1.5, 0.5, 1.0]])


@pytest.mark.parametrize(
    "weight, ordered, expected",
    [
        ("binary", False, [1.0]),
        ("product", False, [2.0]),
        ("sqrt", False, [np.sqrt(2.0)]),
        ("log1p", False, [np.log(3.0)]),
        ("log", False, [np.log(3.0)]),
        (True, False, [1.0]),
        (False, False, [2.0]),
        ("SQRT", False, [np.sqrt(2.0)]),
        ("Log", False, [np.log(3.0)]),
        ("binary", True, [0, 1.5, 0.5, 1]),
        ("product", True, [0, 1.5, 0.5, 1]),
        ("sqrt", True, [0, np.sqrt(1.5), np.sqrt(0.5), 1]),
        ("log1p", True, np.log1p([0, 1.5, 0.5, 1])),
    ],
)
def test_weight_models_on_one_row(weight, ordered, expected):
    out = acc.aggregate_row_connections(ONE_ROW, 2, ordered, weight)
    assert_allclose(out, expected, rtol=1e-15)
    assert_allclose(acc.finalize_row_connections(ONE_ROW, 2, ordered, weight), [expected], rtol=1e-15)


def test_weight_defaults_and_zero_rows():
    two = np.vstack([ONE_ROW, np.zeros((1, 4))])
    assert_array_equal(acc.aggregate_row_connections(two, 2), [1.0])
    assert_array_equal(acc.finalize_row_connections(two, 2), [[1.0], [0.0]])
    for ordered, k in [(False, 3), (True, 9)]:
        assert_array_equal(acc.aggregate_row_connections(np.zeros((0, 9)), 3, ordered), np.zeros(k))
        assert acc.finalize_row_connections(np.zeros((0, 9)), 3, ordered).shape == (0, k)


def test_binary_rule_is_undirected_only():
    row = np.array([[0.0, 0.25, 0.0, 0.0]])
    assert_array_equal(acc.aggregate_row_connections(row, 2, False, "binary"), [1.0])
    assert_array_equal(acc.aggregate_row_connections(row, 2, True, "binary"), [0, 0.25, 0, 0])
    neg = np.array([[0.0, -0.5, 0.2, 0.0]])
    assert_allclose(acc.finalize_row_connections(neg, 2, False, "binary"), [[-0.3]], rtol=1e-15)


@pytest.mark.parametrize("weight", ["Cube", "", "binary ", "logp"])
def test_unknown_weight_model_message_quotes_caller_text(weight):
    msg = f"Unknown weight model '{weight}'; expected one of 'binary', 'product', 'sqrt', 'log1p'."
    for fn in (acc.aggregate_row_connections, acc.finalize_row_connections):
        with pytest.raises(ValueError, match=re.escape(msg)):
            fn(np.zeros((1, 4)), 2, False, weight)
    # the weight is checked before the rows, whose width is wrong here
    with pytest.raises(ValueError, match=re.escape(msg)):
        acc.aggregate_row_connections(np.zeros((1, 5)), 7, True, weight)


@pytest.mark.parametrize("bad", [1, None, 1.0, np.bool_(True)])
def test_weight_must_be_bool_or_str(bad):
    with pytest.raises(TypeError):
        acc.aggregate_row_connections(np.zeros((1, 4)), 2, False, bad)


@pytest.mark.parametrize("weight", ["binary", "product", "sqrt", "log1p"])
@pytest.mark.parametrize("ordered", [False, True])
@pytest.mark.parametrize("p", [2, 3, 20])
def test_weight_models_match_reference(weight, ordered, p):
    rng = np.random.default_rng(12345)
    rows = rng.integers(0, 3, size=(25, p * p)) * 0.5
    rows[rng.random(rows.shape) < 0.6] = 0.0
    expected = ref.finalize_row_connections(rows, p, ordered, weight)
    out = acc.finalize_row_connections(rows, p, ordered, weight)
    total = acc.aggregate_row_connections(rows, p, ordered, weight)
    if weight in ("binary", "product"):  # half-integers: exact
        assert_array_equal(out, expected)
        assert_array_equal(total, expected.sum(axis=0))
    else:
        assert_allclose(out, expected, rtol=1e-15)
        assert_allclose(total, expected.sum(axis=0), rtol=1e-13)
    # the fold of each row, written with NumPy's own triangle indices
    if not ordered and weight == "product":
        iu = np.triu_indices(p, 1)
        order = np.lexsort((iu[0], iu[1]))
        m = rows.reshape(-1, p, p).transpose(0, 2, 1)  # m[:, a, b] = row[a + b*p]
        assert_array_equal(out, (m + m.transpose(0, 2, 1))[:, iu[0][order], iu[1][order]])


def test_weight_models_read_any_layout_in_place():
    rng = np.random.default_rng(12345)
    rows = rng.integers(0, 3, size=(12, 16)).astype(float)
    expected = acc.finalize_row_connections(rows, 4, False, "sqrt")
    assert_array_equal(acc.finalize_row_connections(np.asfortranarray(rows), 4, False, "sqrt"), expected)
    big = np.zeros((24, 32))
    big[::2, ::2] = rows
    assert_array_equal(acc.finalize_row_connections(big[::2, ::2], 4, False, "sqrt"), expected)
    assert_array_equal(acc.aggregate_row_connections(rows.astype(np.int32), 4, False, "sqrt"),
                       acc.aggregate_row_connections(rows, 4, False, "sqrt"))
    before = rows.copy()
    out = acc.finalize_row_connections(rows, 4, True, "product")
    out[:] = 99.0
    assert_array_equal(rows, before)


@pytest.mark.parametrize("model", ["binary", "product", "sqrt", "log1p"])
def test_one_code_unordered_has_no_pairs(model):
    rows = np.ones((3, 1))
    assert acc.finalize_row_connections(rows, 1, False, model).shape == (3, 0)
    assert acc.aggregate_row_connections(rows, 1, False, model).shape == (0,)
    assert acc.finalize_row_connections(rows, 1, True, model).shape == (3, 1)


@pytest.mark.parametrize(
    "width, n_codes, ordered, error",
    [
        (9, 2, True, RuntimeError),    # p^2 = 4
        (4, 3, True, RuntimeError),
        (9, 2, False, RuntimeError),   # folds to 3 pairs, choose_two(2) = 1
        (16, 3, False, RuntimeError),
        (2, 2, False, IndexError),     # too short to fold at all
        (0, 3, False, IndexError),
    ],
)
def test_row_width_mismatch(width, n_codes, ordered, error):
    rows = np.ones((2, width))
    for fn in (acc.aggregate_row_connections, acc.finalize_row_connections):
        with pytest.raises(error):
            fn(rows, n_codes, ordered, "product")
        # no rows: nothing is stored, so nothing can mismatch
        fn(np.ones((0, width)), n_codes, ordered, "product")


def test_unordered_row_of_non_square_length_folds_its_leading_square():
    # length 5 rounds to side 2 (first four values); length 7 to side 3 (zero padded)
    assert_array_equal(acc.finalize_row_connections(np.array([[0.0, 1, 2, 3, 100]]), 2, False, "product"),
                       [[3.0]])
    v = np.arange(7.0)
    m = np.zeros(9)
    m[:7] = v
    m = m.reshape(3, 3).T
    s = m + m.T
    assert_array_equal(acc.finalize_row_connections(v[None, :], 3, False, "product"),
                       [[s[0, 1], s[0, 2], s[1, 2]]])


def test_sqrt_and_log1p_of_out_of_domain_values():
    rows = np.array([[0.0, -1.0, 0.0, 0.0]])
    assert np.isnan(acc.finalize_row_connections(rows, 2, False, "sqrt")[0, 0])
    assert acc.finalize_row_connections(rows, 2, False, "log1p")[0, 0] == -np.inf


# ---------------------------------------------------------------- docstrings


def doc_of(func):
    (_, doc, _), = func.__nb_signature__
    return doc


@pytest.mark.parametrize(
    "name, text",
    [
        ("connection_matrix", "Connection matrix for one ground+response event pair.\n"
                              "ordered=True (directed):  ground→response cross-product\n"
                              "ordered=False (undirected): symmetric outer-product"),
        ("accumulate_stanza", "Stanza-window accumulation.\n"
                              "ordered=False (default): upper-tri co-occurrences, returns "
                              "(n_rows × choose_two(n_codes)).\n"
                              "ordered=True: directed — focal row as response, prior window rows as ground,\n"
                              "returns (n_rows × n_codes²). window_forward is ignored when ordered=True."),
        ("row_connections", "Per-row upper-triangle co-occurrence.\n"
                            "Each row is processed independently (no cross-row accumulation).\n"
                            "Returns (n_rows × choose_two(n_codes)) matrix."),
        ("rolling_window_sum", "Rolling backward window sum of a raw code matrix.\n"
                               "Row k = sum of rows [max(0, k - window_size + 1), k].\n"
                               "Returns matrix of same shape as input."),
        ("flat_index", "Linear index into a column-major multi-dimensional array "
                       "(equivalent to sub2ind with Fortran/column-major ordering)."),
        ("finalize_row_connections", "Per-row step of aggregate_row_connections (fold + weight model) without\n"
                                     "the sum; its rows sum to aggregate_row_connections.\n\n"
                                     "Returns a 2-D ndarray (n_response_rows x p^2 ordered, or x choose(p,2))."),
    ],
)
def test_docstrings(name, text):
    assert doc_of(getattr(acc, name)) == text


@pytest.mark.parametrize(
    "name, first, tail",
    [
        ("accumulate_unit", "Ground/response accumulation for one unit.",
         "decay_fn  : callable(distances: ndarray 1-D) -> ndarray 1-D\n"
         "            Maps distance vector to weight vector.\n"
         "ordered   : bool  True = directed full matrix, False = undirected upper-tri\n\n"
         "Returns ndarray 1-D — flat connection vector."),
        ("accumulate_unit_with_rows", "Ground/response accumulation for one unit, returning per-row connection data.",
         "\n\ndecay_fn : callable(unit_row: int, ground_indices: ndarray int64 1-D) -> ndarray float64 1-D\n"
         "Returns UnitNetworks with .networks (1-D) and .row_networks (2-D)."),
        ("apply_tensor_unit", "Tensor-based multi-modal accumulation for one unit.",
         "ordered        : bool         True = directed, False = undirected upper-tri\n\n"
         "Returns TensorNetworks with .connection_counts (1-D) and .row_connection_counts (2-D).\n\n"
         "When dims=[2] and tensor holds the two elements [weight, window], a simplified\n"
         "single-weight/window path is used."),
        ("aggregate_row_connections", "Aggregate apply_tensor_unit's row_connection_counts into a unit vector,",
         "                        False = 'product')\n\n"
         "Returns a 1-D ndarray of length p^2 (ordered) or choose(p,2) (unordered)."),
    ],
)
def test_docstrings_described_in_prose(name, first, tail):
    doc = doc_of(getattr(acc, name))
    assert doc.split("\n")[0] == first
    assert doc.endswith(tail)
