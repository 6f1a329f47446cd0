"""Spearman's rho of pair differences: modeling.pair_spearman against SciPy's
spearmanr on explicitly formed differences."""

import re
import warnings

import numpy as np
import pytest
import scipy.stats

from _radozived import modeling

# Both sides correlate the same average ranks; ours sums them exactly, SciPy
# in floating point, so they agree to rounding.
RTOL = 1e-12


def scipy_rho(x, y, first=None, second=None):
    if first is None:
        first, second = np.triu_indices(len(x), 1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # overflowing differences of the huge-span case
        dx, dy = x[first] - x[second], y[first] - y[second]
    return scipy.stats.spearmanr(dx, dy).statistic


def values(name, n=40, seed=12345):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    y = x + 0.7 * rng.normal(size=n)
    if name == "integer ties":
        x, y = np.round(2 * x), np.round(y)
    elif name == "signed zeros":
        # 0.0 - (-0.0) is +0.0 and -0.0 - 0.0 is -0.0: they tie.
        x[:10] = [0.0, -0.0] * 5
        y[:10] = [-0.0, 0.0, 1.0, 1.0, -0.0, 0.0, 0.0, -0.0, 2.0, 2.0]
    elif name == "close clusters":
        # Distinct differences within 1e-13 of each other: far below what a
        # sort key of a few dozen bits tells apart.
        x = np.r_[np.zeros(n // 2), np.ones(n - n // 2)] + 1e-13 * rng.normal(size=n)
    elif name == "huge span":
        # Differences overflow to +-inf, as they do in NumPy.
        x[:3] = [-1e308, 1e308, -0.0]
        x[3] = 0.0
    elif name == "subnormal span":
        x = rng.integers(-3, 4, size=n) * 5e-324
        y = rng.integers(-3, 4, size=n) * 5e-324
    elif name == "one outlier":
        x[0] = 1e12
    return x, y


CASES = ["continuous", "integer ties", "signed zeros", "close clusters", "huge span", "subnormal span", "one outlier"]


@pytest.mark.parametrize("name", CASES)
def test_all_pairs_match_scipy(name):
    x, y = values(name)
    assert modeling.pair_spearman(x, y) == pytest.approx(scipy_rho(x, y), rel=RTOL, abs=1e-15)


@pytest.mark.parametrize("name", CASES)
def test_given_pairs_match_scipy(name):
    # Pairs in both orders, repeated pairs and a unit paired with itself.
    x, y = values(name)
    rng = np.random.default_rng(7)
    first, second = rng.integers(0, len(x), size=500), rng.integers(0, len(x), size=500)
    first[:4], second[:4] = [0, 1, 5, 5], [1, 0, 5, 5]
    assert modeling.pair_spearman(x, y, first, second) == pytest.approx(
        scipy_rho(x, y, first, second), rel=RTOL, abs=1e-15)


@pytest.mark.parametrize("far", [[], [-1e308, 1e308], [5e-324]], ids=["plain", "infinite span", "subnormal span"])
def test_signed_zero_differences_tie(far):
    # Without the tie the two zero differences would take ranks 1 and 2.
    # Units that no pair uses change only how the values are keyed.
    x = np.array([0.0, -0.0, 1.0] + far)
    if far == [5e-324]:
        x[2] = 5e-324
    first, second = np.array([0, 1, 2, 2]), np.array([1, 0, 0, 1])
    y = np.array([1.0, 2.0, 3.0] + [0.0] * len(far))
    got = modeling.pair_spearman(x, y, first, second)
    assert got == pytest.approx(scipy_rho(x, y, first, second), rel=RTOL)
    dx = np.array([1.5, 1.5, 3.5, 3.5])  # average ranks of 0.0, -0.0, 1.0, 1.0
    dy = scipy.stats.rankdata(y[first] - y[second])
    assert got == pytest.approx(np.corrcoef(dx, dy)[0, 1], rel=RTOL)


def test_all_pairs_are_the_upper_triangle_in_either_order():
    x, y = values("integer ties", n=25)
    i, j = np.triu_indices(25, 1)
    whole = modeling.pair_spearman(x, y)
    assert modeling.pair_spearman(x, y, i, j) == whole
    assert modeling.pair_spearman(x, y, j[::-1].copy(), i[::-1].copy()) == whole


@pytest.mark.parametrize("name", ["continuous", "integer ties", "close clusters"])
def test_same_value_on_any_threads_and_pair_order(name):
    # Large enough for every phase to be shared out; sums are exact, so the
    # value must be identical, not just close.
    x, y = values(name, n=400)
    rng = np.random.default_rng(3)
    first, second = rng.integers(0, 400, size=60_000), rng.integers(0, 400, size=60_000)
    order = rng.permutation(60_000)
    given = {modeling.pair_spearman(x, y, first, second, threads=t) for t in (0, 1, 2, 3, 4, 64)}
    given.add(modeling.pair_spearman(x, y, first[order], second[order], threads=3))
    assert len(given) == 1
    every = {modeling.pair_spearman(x, y, threads=t) for t in (0, 1, 2, 3, 4)}
    assert len(every) == 1
    assert every.pop() == pytest.approx(scipy_rho(x, y), rel=RTOL)


def test_beyond_the_units_a_tag_holds():
    # More than 2^20 units: each pair's units are looked up by its place.
    n = (1 << 20) + 3
    x = np.arange(n, dtype=float) % 97
    y = np.sqrt(np.arange(n, dtype=float))
    rng = np.random.default_rng(5)
    first, second = rng.integers(0, n, size=3000), rng.integers(0, n, size=3000)
    first[0] = n - 1
    assert modeling.pair_spearman(x, y, first, second) == pytest.approx(
        scipy_rho(x, y, first, second), rel=RTOL)


NAN_CASES = [
    ("no units", [], [], None),
    ("one unit", [1.0], [2.0], None),
    ("one pair", [1.0, 2.0], [3.0, 1.0], None),
    ("one given pair", [1.0, 2.0, 3.0], [3.0, 1.0, 2.0], ([0], [1])),
    ("no given pairs", [1.0, 2.0, 3.0], [3.0, 1.0, 2.0], ([], [])),
    ("x constant", [1.0, 1.0, 1.0], [1.0, 2.0, 3.0], None),
    ("y constant", [1.0, 2.0, 3.0], [5.0, 5.0, 5.0], None),
    ("x differences all equal", [1.0, 2.0, 4.0], [1.0, 2.0, 3.0], ([0, 1], [1, 2])),
    ("NaN in x", [1.0, np.nan, 3.0], [1.0, 2.0, 3.0], None),
    ("Inf in y", [1.0, 2.0, 3.0], [1.0, np.inf, 3.0], None),
    ("Inf in a unit no pair uses", [1.0, 2.0, 3.0, -np.inf], [1.0, 3.0, 2.0, 0.0], ([0, 1, 2], [1, 2, 0])),
]


@pytest.mark.parametrize("x, y, pairs", [c[1:] for c in NAN_CASES], ids=[c[0] for c in NAN_CASES])
def test_undefined_rho_is_nan(x, y, pairs):
    x, y = np.array(x, dtype=float), np.array(y, dtype=float)
    if pairs is not None:
        pairs = [np.array(p, dtype=np.int64) for p in pairs]
        assert np.isnan(modeling.pair_spearman(x, y, *pairs))
    else:
        assert np.isnan(modeling.pair_spearman(x, y))


X5 = np.arange(5.0)
I2 = np.array([0, 1])
ERRORS = [
    ((X5, X5[:4]), {}, ValueError, "pair_spearman: y has 4 values and x 5; give one value per unit in both"),
    ((X5, X5, I2, np.array([1])), {}, ValueError, "pair_spearman: first has 2 entries and second 1; give one of each per pair"),
    ((X5, X5, I2, None), {}, ValueError, "pair_spearman: give both first and second, or neither for all pairs"),
    ((X5, X5, None, I2), {}, ValueError, "pair_spearman: give both first and second, or neither for all pairs"),
    ((X5, X5, np.array([0, 5]), I2), {}, IndexError, "pair_spearman: first[1] = 5 is outside the 5 values of x"),
    ((X5, X5, I2, np.array([4, -1])), {}, IndexError, "pair_spearman: second[1] = -1 is outside the 5 values of x"),
    ((X5, X5, np.array([0, 2**40], np.uint64), I2), {}, IndexError, "pair_spearman: first[1] = 1099511627776 is outside the 5 values of x"),
    ((X5, X5), {"threads": -1}, ValueError, "pair_spearman: threads must be from 0 to 64, not -1"),
    ((X5, X5), {"threads": 65}, ValueError, "pair_spearman: threads must be from 0 to 64, not 65"),
    ((X5.reshape(5, 1), X5), {}, TypeError, "incompatible function arguments"),
    ((X5, X5, [0, 1], [1, 2]), {}, TypeError, "incompatible function arguments"),
    # Indices are never truncated or wrapped into range.
    ((X5, X5, np.array([0.0, 1.7]), I2), {}, TypeError, "first must be an array of integers (indices), not of another kind"),
    ((X5, X5, I2, np.array([True, False])), {}, TypeError, "second must be an array of integers (indices), not of another kind"),
    ((X5, X5, np.array([2**64 - 1, 1], np.uint64), I2), {}, IndexError, "first[0] = 18446744073709551615 is not a valid index"),
]


@pytest.mark.parametrize("args, kwargs, error, message", ERRORS, ids=[e[3] for e in ERRORS])
def test_refusals_name_the_argument(args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        modeling.pair_spearman(*args, **kwargs)


@pytest.mark.parametrize("dtype", [np.int8, np.int32, np.uint16, np.int64, np.uint64])
def test_any_integer_index_dtype(dtype):
    x, y = values("continuous", n=12)
    i, j = np.triu_indices(12, 1)
    assert modeling.pair_spearman(x, y, i.astype(dtype), j.astype(dtype)) == modeling.pair_spearman(x, y)
    # strided views are read in place, in their own order
    wide = np.zeros((i.size, 2), dtype=dtype)
    wide[:, 0] = i[::-1]
    assert modeling.pair_spearman(x, y, wide[::-1, 0], j) == modeling.pair_spearman(x, y)


def test_strided_and_other_float_inputs():
    rng = np.random.default_rng(1)
    pts = rng.normal(size=(30, 3))
    cen = pts + rng.normal(size=(30, 3))
    want = scipy_rho(pts[:, 1], cen[:, 1])
    assert modeling.pair_spearman(pts[:, 1], cen[:, 1]) == pytest.approx(want, rel=RTOL)
    assert modeling.pair_spearman(x=pts[:, 1].astype(np.float32), y=cen[:, 1].astype(np.float32)) == pytest.approx(
        scipy_rho(pts[:, 1].astype(np.float32).astype(float), cen[:, 1].astype(np.float32).astype(float)), rel=RTOL)
