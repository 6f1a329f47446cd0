"""Lagged following of two point sequences and distance-distance correlation."""

import math
import re

import numpy as np
import pytest
from numpy.testing import assert_allclose
from scipy.spatial.distance import pdist

import _radozived

traj = _radozived.trajectory

SWEEP_KEYS = ["best_lag", "min_mean_distance", "lags", "mean_distances", "valid_counts"]


def scan_lag(pts_a, pts_b, times_a, times_b, delta):
    """The matching rule written out plainly: restart the scan for every A
    point and stop at the first B time above the threshold or NaN."""
    total, count = 0.0, 0
    for j in range(len(pts_a)):
        threshold = times_a[j] - float(delta)
        c = 0
        while c < len(pts_b) and times_b[c] <= threshold:
            c += 1
        if c == 0:
            continue
        dx = pts_a[j, 0] - pts_b[c - 1, 0]
        dy = pts_a[j, 1] - pts_b[c - 1, 1]
        total += math.sqrt(dx * dx + dy * dy)
        count += 1
    return (total / count if count else 0.0), count


def scan_sweep(pts_a, pts_b, times_a, times_b, max_lag):
    L = max(max_lag, 1)
    lags = list(range(-L, L + 1))
    results = [scan_lag(pts_a, pts_b, times_a, times_b, lag) for lag in lags]
    best, best_lag = math.inf, 0
    for lag, (mean, count) in zip(lags, results):
        if count > 0 and mean < best:
            best, best_lag = mean, lag
    return best_lag, (0.0 if best == math.inf else best), lags, results


def random_times(rng, n, kind):
    times = np.cumsum(rng.integers(0, 3, n)).astype(float)  # ascending, with ties
    if kind == "unsorted":
        rng.shuffle(times)
    elif kind == "nan":
        times[rng.choice(n, 3, replace=False)] = np.nan
    elif kind == "inf":
        times[rng.choice(n, 2, replace=False)] = [np.inf, -np.inf]
    return times


@pytest.fixture
def two_walks():
    rng = np.random.default_rng(12345)
    pts_a = np.cumsum(rng.normal(size=(40, 3)), axis=0)
    pts_b = np.cumsum(rng.normal(size=(33, 2)), axis=0)
    return rng, pts_a, pts_b


@pytest.mark.parametrize("kind_a", ["sorted", "unsorted", "nan", "inf"])
@pytest.mark.parametrize("kind_b", ["sorted", "unsorted", "nan", "inf"])
def test_lag_functions_match_the_plain_scan(two_walks, kind_a, kind_b):
    rng, pts_a, pts_b = two_walks
    times_a = random_times(rng, len(pts_a), kind_a)
    times_b = random_times(rng, len(pts_b), kind_b)
    for delta in [-7, -1, 0, 1, 3, 12, 200]:
        got = traj.signed_turn_lag(pts_a, pts_b, times_a, times_b, delta)
        mean, count = scan_lag(pts_a, pts_b, times_a, times_b, delta)
        assert got["valid_count"] == count
        assert_allclose(got["mean_distance"], mean, rtol=1e-15)

    sweep = traj.sweep_signed_turn_lags(pts_a, pts_b, times_a, times_b, max_lag=9)
    best_lag, best, lags, results = scan_sweep(pts_a, pts_b, times_a, times_b, 9)
    assert sweep["best_lag"] == best_lag
    assert_allclose(sweep["min_mean_distance"], best, rtol=1e-15)
    assert np.array_equal(sweep["lags"], lags)
    assert np.array_equal(sweep["valid_counts"], [c for _, c in results])
    assert_allclose(sweep["mean_distances"], [m for m, _ in results], rtol=1e-15)


@pytest.mark.parametrize("layout", ["sorted", "bursts", "shuffled"])
def test_long_trajectories_match_a_vectorised_scan(layout):
    # Long runs and large jumps between consecutive thresholds.
    rng = np.random.default_rng(12345)
    n_a, n_b = 1500, 1700
    pts_a, pts_b = rng.normal(size=(n_a, 2)), rng.normal(size=(n_b, 2))
    times_a = np.cumsum(rng.exponential(1.0, n_a))
    times_b = np.cumsum(rng.exponential(0.9, n_b))
    if layout == "bursts":
        times_a = np.concatenate([times_a[::2], times_a[1::2]])
        times_b[n_b // 2:] -= 300.0
    elif layout == "shuffled":
        rng.shuffle(times_a)
    for delta in [-40, 0, 5, 700]:
        thr = times_a - delta
        stops = ~(times_b[None, :] <= thr[:, None])
        c = np.where(stops.any(axis=1), stops.argmax(axis=1), n_b)
        matched = c > 0
        d = np.hypot(*(pts_a[matched] - pts_b[c[matched] - 1]).T)
        got = traj.signed_turn_lag(pts_a, pts_b, times_a, times_b, delta)
        assert got["valid_count"] == matched.sum()
        assert_allclose(got["mean_distance"], d.mean() if d.size else 0.0, rtol=1e-12)


def test_result_dicts():
    pts = np.zeros((3, 2))
    times = np.arange(3.0)
    single = traj.signed_turn_lag(pts, pts, times, times, 0)
    assert list(single) == ["mean_distance", "valid_count"]
    assert type(single["mean_distance"]) is float and type(single["valid_count"]) is int
    sweep = traj.sweep_signed_turn_lags(pts, pts, times, times)
    assert list(sweep) == SWEEP_KEYS
    assert type(sweep["best_lag"]) is int
    for key in SWEEP_KEYS[2:]:
        assert sweep[key].dtype == np.float64 and sweep[key].shape == (31,)


@pytest.fixture
def square_walk():
    return np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 2.0], [4.0, 2.0]]), np.arange(4.0)


@pytest.mark.parametrize("delta, mean, count", [
    (0, 0.0, 4),               # every point meets itself
    (1, (1 + 2 + 3) / 3, 3),   # previous point; the first has none
    (-1, (1 + 2 + 3) / 4, 4),  # next point; the last meets itself
    (10, 0.0, 0),
])
def test_lag_against_self(square_walk, delta, mean, count):
    pts, t = square_walk
    got = traj.signed_turn_lag(pts, pts, t, t, delta)
    assert got == {"mean_distance": pytest.approx(mean, rel=1e-15), "valid_count": count}


def test_copy_two_units_later_is_led_by_two():
    rng = np.random.default_rng(12345)
    pts = rng.normal(size=(25, 2))
    t = np.arange(25.0)
    sweep = traj.sweep_signed_turn_lags(pts, pts, t, t + 2)
    assert sweep["best_lag"] == -2 and sweep["min_mean_distance"] == 0.0


def test_max_lag_below_one_sweeps_three_lags(square_walk):
    pts, t = square_walk
    for max_lag in [0, -5]:
        sweep = traj.sweep_signed_turn_lags(pts, pts, t, t, max_lag)
        assert np.array_equal(sweep["lags"], [-1, 0, 1])


def test_sweep_without_any_partner():
    pts = np.ones((4, 2))
    sweep = traj.sweep_signed_turn_lags(pts, pts, np.arange(4.0), np.arange(4.0) + 100, 3)
    assert sweep["best_lag"] == 0 and sweep["min_mean_distance"] == 0.0
    assert not sweep["valid_counts"].any() and not sweep["mean_distances"].any()


def test_equal_means_keep_the_most_negative_lag():
    # Constant positions: every lag with a partner has mean distance 3.
    pts_a, pts_b = np.zeros((5, 2)), np.tile([3.0, 0.0], (5, 1))
    t = np.arange(5.0)
    sweep = traj.sweep_signed_turn_lags(pts_a, pts_b, t, t, 2)
    assert np.all(sweep["mean_distances"] == 3.0)
    assert sweep["best_lag"] == -2 and sweep["min_mean_distance"] == 3.0


@pytest.mark.parametrize("n_a, n_b", [(0, 3), (3, 0), (0, 0)])
def test_empty_trajectories_give_zero(n_a, n_b):
    pa, pb = np.zeros((n_a, 2)), np.zeros((n_b, 2))
    ta, tb = np.arange(float(n_a)), np.arange(float(n_b))
    assert traj.signed_turn_lag(pa, pb, ta, tb, 0) == {"mean_distance": 0.0, "valid_count": 0}
    sweep = traj.sweep_signed_turn_lags(pa, pb, ta, tb, 2)
    assert sweep["best_lag"] == 0 and not sweep["valid_counts"].any()


@pytest.mark.parametrize("fn, last", [(traj.signed_turn_lag, 0), (traj.sweep_signed_turn_lags, 2)])
@pytest.mark.parametrize("short", ["times_a", "times_b"])
def test_times_shorter_than_points_are_rejected(fn, last, short):
    pts = np.zeros((6, 2))
    times = {"times_a": np.arange(6.0), "times_b": np.arange(6.0)}
    times[short] = np.arange(5.0)
    with pytest.raises(ValueError, match=re.escape(short)):
        fn(pts, pts, times["times_a"], times["times_b"], last)


def test_extra_times_are_ignored(square_walk):
    pts, t = square_walk
    longer = np.append(t, [-5.0, -6.0])
    assert traj.signed_turn_lag(pts, pts, longer, longer, 1) == traj.signed_turn_lag(pts, pts, t, t, 1)


@pytest.mark.parametrize("which", ["a", "b"])
def test_one_column_points_raise_index_error_once_matched(which):
    wide, narrow = np.zeros((3, 2)), np.zeros((3, 1))
    pa, pb = (narrow, wide) if which == "a" else (wide, narrow)
    t = np.arange(3.0)
    with pytest.raises(IndexError):
        traj.signed_turn_lag(pa, pb, t, t, 0)
    with pytest.raises(IndexError):
        traj.sweep_signed_turn_lags(pa, pb, t, t, 1)
    # Nothing matched: no coordinate is read.
    assert traj.signed_turn_lag(pa, pb, t, t + 10, 0)["valid_count"] == 0


# ---------------------------------------------------------------------------
# dist_dist_correlation


def corr_of_distances(X, Y):
    return np.corrcoef(pdist(X), pdist(Y))[0, 1]


def test_distance_correlation_matches_scipy():
    rng = np.random.default_rng(12345)
    X = rng.normal(size=(300, 4))
    Y = X[:, :2] @ rng.normal(size=(2, 3)) + 0.8 * rng.normal(size=(300, 3))
    # Our pairs are accumulated in chunks, NumPy's in one pass: agreement to
    # rounding of a sum over ~45,000 terms.
    assert_allclose(traj.dist_dist_correlation(X, Y), corr_of_distances(X, Y), rtol=1e-12)
    assert_allclose(traj.dist_dist_correlation(X, Y[:, :1]), corr_of_distances(X, Y[:, :1]),
                    rtol=1e-12)


def test_distance_correlation_is_stable_for_nearly_equal_distances():
    # A scaled simplex: every distance is ~1.4e4 with spread ~1e-4, where a
    # one-pass sum of squares would lose all significant digits.
    rng = np.random.default_rng(12345)
    n = 200
    X = 1e4 * np.eye(n) + 1e-4 * rng.normal(size=(n, n))
    Y = X + 1e-4 * rng.normal(size=(n, n))
    ref = corr_of_distances(X, Y)
    assert 0.3 < ref < 0.9
    assert_allclose(traj.dist_dist_correlation(X, Y), ref, rtol=1e-6)


def test_rigid_motion_and_scaling_keep_perfect_correlation():
    rng = np.random.default_rng(12345)
    X = rng.normal(size=(50, 2))
    c, s = math.cos(0.7), math.sin(0.7)
    moved = X @ np.array([[c, -s], [s, c]]) + [5.0, -3.0]
    assert_allclose(traj.dist_dist_correlation(X, moved), 1.0, rtol=1e-13)
    assert_allclose(traj.dist_dist_correlation(X, 4.5 * X), 1.0, rtol=1e-13)


@pytest.mark.parametrize("X, Y", [
    (np.zeros((2, 2)), np.ones((2, 2))),                          # one pair only
    (np.zeros((5, 2)), np.zeros((4, 2))),                         # row counts differ
    (np.ones((6, 3)), np.arange(12.0).reshape(6, 2)),             # constant distances
    (np.arange(12.0).reshape(6, 2), np.zeros((6, 0))),            # no columns
    (np.zeros((0, 2)), np.zeros((0, 2))),
])
def test_degenerate_distance_correlation_is_zero(X, Y):
    assert traj.dist_dist_correlation(X, Y) == 0.0


def test_distance_correlation_propagates_nan():
    X = np.arange(10.0).reshape(5, 2)
    X[2, 1] = np.nan
    assert math.isnan(traj.dist_dist_correlation(X, X))
