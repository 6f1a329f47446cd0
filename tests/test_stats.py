"""Distributions (reached through the statistics that use them), point-centroid
correlation, mean and outlier intervals, and two-group statistics."""

import re

import numpy as np
import pytest
import scipy.special
import scipy.stats

from _radozived import modeling

# Acklam's approximation is accurate to a relative 1.15e-9.
ACKLAM_RTOL = 1.2e-9


def t_quantile_via_mean_ci(conf_level, n):
    """The t quantile that mean_ci used, recovered from its half-width."""
    x = np.linspace(-1.0, 1.0, n)[:, None]
    out = modeling.mean_ci(x, conf_level)
    return (out[0, 2] - out[0, 0]) / (np.std(x[:, 0], ddof=1) / np.sqrt(n))


@pytest.fixture(scope="module")
def uncorrelated_pair():
    """Many units with r near 0, so the Fisher bounds expose the critical value."""
    rng = np.random.default_rng(12345)
    n = 3000
    return rng.normal(size=(n, 1)), rng.normal(size=(n, 1)), n * (n - 1) / 2


def normal_quantile_via_correlation(data, p):
    points, centroids, m = data
    conf = 2.0 * p - 1.0
    out = modeling.ena_correlation(points, centroids, conf)
    # Below 0.5 the round trip through conf_level may move p by an ulp.
    reached = (1.0 + conf) / 2.0
    return (np.arctanh(out[0, 2]) - np.arctanh(out[0, 0])) * np.sqrt(m - 3), reached


# --- distributions ---------------------------------------------------------


@pytest.mark.parametrize(
    "conf, df, expected",
    [(0.95, 10, 2.22813885), (0.95, 1, 12.7062047), (0.95, 30, 2.04227246), (0.95, 9, 2.26215716)],
)
def test_t_quantile_reference_values(conf, df, expected):
    # The references are truncated to eight decimals.
    assert t_quantile_via_mean_ci(conf, df + 1) == pytest.approx(expected, rel=1e-8)


@pytest.mark.parametrize("n", [2, 3, 5, 11, 31, 101, 1001])
@pytest.mark.parametrize("conf", [0.5, 0.8, 0.95, 0.99, 0.999, 1 - 1e-6, 1 - 1e-9])
def test_t_quantile_matches_scipy(n, conf):
    expected = scipy.stats.t.ppf(1 - (1 - conf) / 2, n - 1)
    # The Newton iteration stops at a relative step of 1e-13 in x = df/(df+t^2).
    assert t_quantile_via_mean_ci(conf, n) == pytest.approx(expected, rel=1e-9)


@pytest.mark.parametrize(
    "p", [0.6, 0.8, 0.9, 0.975, 0.99, 0.999, 1 - 1e-6, 1 - 1e-10, 0.3, 0.1, 0.02, 1e-3, 1e-8]
)
def test_normal_quantile_matches_scipy(uncorrelated_pair, p):
    got, reached = normal_quantile_via_correlation(uncorrelated_pair, p)
    assert got == pytest.approx(scipy.special.ndtri(reached), rel=ACKLAM_RTOL)


def test_normal_quantile_upper_breakpoint_belongs_to_central_formula(uncorrelated_pair):
    at, reached_at = normal_quantile_via_correlation(uncorrelated_pair, 0.97575)
    above, reached_above = normal_quantile_via_correlation(
        uncorrelated_pair, np.nextafter(0.97575, 1.0)
    )
    assert (reached_at, reached_above) == (0.97575, np.nextafter(0.97575, 1.0))
    # The central and tail formulas disagree by about 4.4e-9 at the breakpoint;
    # a next-double step of the true quantile is ~1e-16.
    assert 4.0e-9 < above - at < 4.8e-9
    assert at == pytest.approx(scipy.special.ndtri(0.97575), rel=ACKLAM_RTOL)


def test_normal_quantile_outside_unit_interval_gives_nan_bounds():
    rng = np.random.default_rng(12345)
    p = rng.normal(size=(20, 2))
    out = modeling.ena_correlation(p, p + rng.normal(size=(20, 2)), 1.0)
    assert np.isfinite(out[:, 0]).all()
    assert np.isnan(out[:, 1:]).all()


# --- ena_correlation -------------------------------------------------------


def explicit_pairs_correlation(points, centroids):
    i, j = np.triu_indices(len(points), 1)
    a, b = points[i] - points[j], centroids[i] - centroids[j]
    return np.array([np.corrcoef(a[:, d], b[:, d])[0, 1] for d in range(points.shape[1])])


@pytest.mark.parametrize(
    "kind", ["random", "offset", "sorted", "scaled", "four_units"]
)
def test_ena_correlation_matches_explicit_pairs(kind):
    rng = np.random.default_rng(12345)
    n = 4 if kind == "four_units" else 300
    points = rng.normal(size=(n, 3))
    if kind == "offset":
        points += 1e6
    if kind == "sorted":
        points = np.sort(points, axis=0) * 50.0
    if kind == "scaled":
        points *= [1e-8, 1.0, 1e8]
    centroids = points + rng.normal(size=(n, 3)) * np.std(points, axis=0) * [0.2, 1.0, 3.0]
    out = modeling.ena_correlation(points, centroids)
    np.testing.assert_allclose(out[:, 0], explicit_pairs_correlation(points, centroids), rtol=1e-12)
    # Fisher interval on the number of pairs with the normal critical value.
    m = n * (n - 1) / 2
    z, half = np.arctanh(out[:, 0]), scipy.special.ndtri(0.975) / np.sqrt(m - 3)
    np.testing.assert_allclose(out[:, 1], np.tanh(z - half), rtol=1e-8)
    np.testing.assert_allclose(out[:, 2], np.tanh(z + half), rtol=1e-8)


def test_ena_correlation_uses_only_leading_centroid_rows_and_columns():
    rng = np.random.default_rng(12345)
    points = rng.normal(size=(12, 2))
    centroids = rng.normal(size=(15, 4))
    np.testing.assert_array_equal(
        modeling.ena_correlation(points, centroids, 0.9),
        modeling.ena_correlation(points, centroids[:12, :2].copy(), 0.9),
    )


def test_ena_correlation_identical_points_is_exactly_one():
    rng = np.random.default_rng(12345)
    for n in (4, 5, 37, 200):
        points = rng.normal(size=(n, 3)) * 10.0 ** rng.integers(-3, 4, size=3)
        out = modeling.ena_correlation(points, points.copy())
        # Rounding may overshoot 1; r is clamped so the bounds stay finite.
        np.testing.assert_array_equal(out, np.ones((3, 3)))


@pytest.mark.parametrize("n, dims", [(0, 2), (1, 1), (1, 3), (2, 1), (2, 3)])
def test_ena_correlation_too_few_units_gives_nan_rows(n, dims):
    out = modeling.ena_correlation(np.ones((n, dims)), np.ones((n, dims)))
    assert out.shape == (dims, 3)
    assert np.isnan(out).all()


def test_ena_correlation_three_units_has_widest_interval():
    out = modeling.ena_correlation(
        np.array([[0.0], [1.0], [3.0]]), np.array([[0.0], [2.0], [2.5]])
    )
    assert -1.0 < out[0, 0] < 1.0
    np.testing.assert_array_equal(out[0, 1:], [-1.0, 1.0])


def test_ena_correlation_constant_column_is_nan():
    points = np.array([[0.1, 1.0], [0.1, 2.0], [0.1, 4.0], [0.1, 3.0]])
    out = modeling.ena_correlation(points, points[:, ::-1].copy())
    assert np.isnan(out[0]).all()
    assert np.isnan(out[1]).all()


@pytest.mark.parametrize(
    "centroid_shape, message",
    [((3, 2), "Mat::elem(): index out of bounds"), ((5, 1), "Mat::operator(): index out of bounds")],
)
def test_ena_correlation_too_small_centroids(centroid_shape, message):
    with pytest.raises(IndexError, match=re.escape(message)):
        modeling.ena_correlation(np.ones((5, 2)), np.ones(centroid_shape))


# --- mean_ci ---------------------------------------------------------------


@pytest.mark.parametrize("n", [2, 3, 10, 57])
@pytest.mark.parametrize("conf", [0.9, 0.95, 0.99])
def test_mean_ci_matches_scipy_interval(n, conf):
    rng = np.random.default_rng(12345)
    x = rng.normal(loc=3.0, size=(n, 2))
    out = modeling.mean_ci(x, conf)
    mean = x.mean(axis=0)
    lo, hi = scipy.stats.t.interval(conf, n - 1, loc=mean, scale=scipy.stats.sem(x, axis=0))
    np.testing.assert_allclose(out[:, 0], mean, rtol=1e-14)
    np.testing.assert_allclose(out[:, 1], lo, rtol=1e-9)
    np.testing.assert_allclose(out[:, 2], hi, rtol=1e-9)


def test_mean_ci_special_sizes():
    single = modeling.mean_ci(np.array([[2.0, -1.0]]))
    np.testing.assert_array_equal(single, [[2.0, -np.inf, np.inf], [-1.0, -np.inf, np.inf]])
    empty = modeling.mean_ci(np.zeros((0, 3)))
    assert empty.shape == (3, 3) and np.isnan(empty).all()
    nan_column = modeling.mean_ci(np.array([[1.0, np.nan], [2.0, 1.0]]))
    assert np.isfinite(nan_column[0]).all() and np.isnan(nan_column[1]).all()
    full = modeling.mean_ci(np.array([[1.0], [2.0], [4.0]]), conf_level=1.0)
    np.testing.assert_array_equal(full[0, 1:], [-np.inf, np.inf])


# --- outlier_ci ------------------------------------------------------------


def test_outlier_ci_matches_numpy_percentile():
    rng = np.random.default_rng(12345)
    for n in (2, 3, 7, 50, 101):
        x = rng.normal(size=(n, 3))
        iqr = np.percentile(x, 75, axis=0, method="linear") - np.percentile(
            x, 25, axis=0, method="linear"
        )
        out = modeling.outlier_ci(x, 2.0)
        np.testing.assert_allclose(out, np.column_stack([-2.0 * iqr, 2.0 * iqr]), rtol=1e-13)


def test_outlier_ci_small_cases():
    np.testing.assert_array_equal(
        modeling.outlier_ci(np.array([[1.0], [4.0], [2.0], [3.0]])), [[-2.25, 2.25]]
    )
    single = modeling.outlier_ci(np.array([[5.0, 1.0]]))
    np.testing.assert_array_equal(single, np.zeros((2, 2)))
    assert np.signbit(single[:, 0]).all()
    empty = modeling.outlier_ci(np.zeros((0, 2)))
    assert empty.shape == (2, 2) and np.isnan(empty).all()
    swapped = modeling.outlier_ci(np.array([[1.0], [2.0], [3.0], [4.0]]), iqr_factor=-1.0)
    np.testing.assert_array_equal(swapped, [[1.5, -1.5]])


def test_outlier_ci_rejects_nan():
    with pytest.raises(RuntimeError, match=re.escape("sort(): detected NaN")):
        modeling.outlier_ci(np.array([[1.0, 2.0], [np.nan, 3.0]]))


# --- group_stats -----------------------------------------------------------


def assert_matches_scipy(g1, g2, res, p_rtol=1e-11):
    welch = scipy.stats.ttest_ind(g1, g2, equal_var=False)
    np.testing.assert_allclose(res.t, welch.statistic, rtol=1e-12)
    np.testing.assert_allclose(res.df, welch.df, rtol=1e-12)
    np.testing.assert_allclose(res.pvalue_t, welch.pvalue, rtol=p_rtol, atol=1e-300)
    mw = scipy.stats.mannwhitneyu(g1, g2, method="asymptotic", use_continuity=True)
    np.testing.assert_array_equal(res.U, mw.statistic)
    np.testing.assert_allclose(res.pvalue_u, mw.pvalue, rtol=1e-12, atol=1e-300)


@pytest.mark.parametrize(
    "n1, n2, ties",
    [(2, 2, False), (3, 7, False), (5, 40, True), (30, 30, True), (200, 17, False), (500, 800, True)],
)
def test_group_stats_matches_scipy(n1, n2, ties):
    rng = np.random.default_rng(12345)
    scale1, scale2 = np.array([1.0, 2.0, 0.5, 1.0]), np.array([3.0, 1.0, 0.5, 0.2])
    g1 = rng.normal(size=(n1, 4)) * scale1
    g2 = rng.normal(size=(n2, 4)) * scale2 + [0.0, 0.4, 1.5, 3.0]
    if ties:
        g1, g2 = np.round(g1 * 2) / 2, np.round(g2 * 2) / 2
    res = modeling.group_stats(g1, g2)
    assert (res.n1, res.n2) == (n1, n2)
    assert_matches_scipy(g1, g2, res)
    np.testing.assert_allclose(res.means, [g1.mean(0), g2.mean(0)], rtol=1e-13)
    np.testing.assert_allclose(res.sds, [g1.std(0, ddof=1), g2.std(0, ddof=1)], rtol=1e-13)
    np.testing.assert_allclose(res.medians, [np.median(g1, 0), np.median(g2, 0)], rtol=1e-15)
    pooled = np.sqrt(((n1 - 1) * g1.var(0, ddof=1) + (n2 - 1) * g2.var(0, ddof=1)) / (n1 + n2 - 2))
    np.testing.assert_allclose(res.cohens_d, (g1.mean(0) - g2.mean(0)) / pooled, rtol=1e-12)
    np.testing.assert_allclose(res.effect_r, 1 - 2 * res.U / (n1 * n2), rtol=1e-15)


def test_group_stats_fractional_df_pvalues_in_the_tails():
    rng = np.random.default_rng(12345)
    for shift in (0.0, 0.3, 1.0, 3.0, 8.0):
        g1 = rng.normal(size=(9, 3)) * [1.0, 4.0, 0.3]
        g2 = rng.normal(size=(23, 3)) * [2.5, 1.0, 1.0] + shift
        res = modeling.group_stats(g1, g2)
        assert not np.allclose(res.df, np.round(res.df))
        expected = 2 * scipy.stats.t.sf(np.abs(res.t), res.df)
        np.testing.assert_allclose(res.pvalue_t, expected, rtol=1e-11, atol=1e-300)


def test_group_stats_worked_example():
    res = modeling.group_stats(np.array([[1.0], [2.0], [3.0]]), np.array([[4.0], [5.0], [6.0]]))
    np.testing.assert_allclose(res.t, [-3.674234614174767], rtol=1e-14)
    np.testing.assert_array_equal(res.df, [4.0])
    np.testing.assert_allclose(res.pvalue_t, [0.021311641128756], rtol=1e-10)
    np.testing.assert_array_equal(res.U, [0.0])
    np.testing.assert_array_equal(res.effect_r, [1.0])
    z = (4.5 - 0.5) / np.sqrt(5.25)
    np.testing.assert_allclose(res.pvalue_u, [scipy.special.erfc(z / np.sqrt(2))], rtol=1e-15)


def test_group_stats_tie_correction():
    res = modeling.group_stats(np.array([[1.0], [2.0], [2.0]]), np.array([[2.0], [3.0], [4.0]]))
    # Ranks 1, 3, 3 for group 1; sigma^2 = 0.75 * (7 - 24/30) = 4.65.
    np.testing.assert_array_equal(res.U, [1.0])
    z = (abs(1.0 - 4.5) - 0.5) / np.sqrt(4.65)
    np.testing.assert_allclose(res.pvalue_u, [scipy.special.erfc(z / np.sqrt(2))], rtol=1e-15)


@pytest.mark.parametrize("n1, n2", [(0, 4), (3, 0), (0, 0)])
def test_group_stats_empty_group_is_all_nan(n1, n2):
    res = modeling.group_stats(np.ones((n1, 3)), np.ones((n2, 3)))
    assert (res.n1, res.n2) == (n1, n2)
    for name in ("t", "df", "pvalue_t", "cohens_d", "U", "pvalue_u", "effect_r"):
        value = getattr(res, name)
        assert value.shape == (3,) and np.isnan(value).all(), name
    for name in ("means", "sds", "medians"):
        value = getattr(res, name)
        assert value.shape == (2, 3) and np.isnan(value).all(), name


def test_group_stats_single_row_group():
    g1 = np.array([[1.5, 0.0]])
    g2 = np.array([[1.0, 2.0], [2.0, 3.0], [4.0, 1.0], [0.0, 5.0], [3.0, 3.0]])
    res = modeling.group_stats(g1, g2)
    for name in ("t", "df", "pvalue_t", "cohens_d"):
        assert np.isnan(getattr(res, name)).all(), name
    assert np.isnan(res.sds[0]).all() and np.isfinite(res.sds[1]).all()
    mw = scipy.stats.mannwhitneyu(g1, g2, method="asymptotic", use_continuity=True)
    np.testing.assert_array_equal(res.U, mw.statistic)
    np.testing.assert_allclose(res.pvalue_u, mw.pvalue, rtol=1e-14)
    np.testing.assert_array_equal(res.medians, [[1.5, 0.0], [2.0, 3.0]])
    assert np.isfinite(res.effect_r).all()


def test_group_stats_constant_groups():
    res = modeling.group_stats(np.ones((4, 1)), np.full((3, 1), 2.0))
    assert np.isnan([res.t, res.df, res.pvalue_t]).all()
    np.testing.assert_array_equal(res.cohens_d, [0.0])
    mw = scipy.stats.mannwhitneyu(np.ones(4), np.full(3, 2.0), method="asymptotic")
    np.testing.assert_allclose(res.pvalue_u, [mw.pvalue], rtol=1e-14)

    same = modeling.group_stats(np.full((4, 1), 7.0), np.full((6, 1), 7.0))
    np.testing.assert_array_equal(same.U, [12.0])
    np.testing.assert_array_equal(same.pvalue_u, [1.0])
    np.testing.assert_array_equal(same.effect_r, [0.0])


def test_group_stats_signs_follow_group_one():
    res = modeling.group_stats(np.array([[5.0], [6.0], [7.5]]), np.array([[1.0], [2.0], [2.5]]))
    assert res.t[0] > 0 and res.cohens_d[0] > 0
    assert res.U[0] == 9.0 and res.effect_r[0] == -1.0


def test_group_stats_infinite_values_switch_off_welch():
    g1 = np.array([[1.0], [np.inf], [2.0]])
    g2 = np.array([[0.0], [3.0], [-1.0], [0.5]])
    res = modeling.group_stats(g1, g2)
    assert np.isnan([res.t, res.cohens_d]).all()
    np.testing.assert_array_equal(res.U, [10.0])  # inf ranks highest


def test_group_stats_errors():
    with pytest.raises(IndexError, match=re.escape("Mat::col(): index out of bounds")):
        modeling.group_stats(np.ones((3, 2)), np.ones((3, 1)))
    with pytest.raises(RuntimeError, match=re.escape("median(): detected NaN")):
        modeling.group_stats(np.ones((3, 2)), np.array([[1.0, 2.0], [np.nan, 1.0]]))


def test_group_stats_ignores_extra_columns_of_group_two():
    rng = np.random.default_rng(12345)
    g1, g2 = rng.normal(size=(6, 2)), rng.normal(size=(8, 4))
    a, b = modeling.group_stats(g1, g2), modeling.group_stats(g1, g2[:, :2].copy())
    np.testing.assert_array_equal(a.U, b.U)
    np.testing.assert_array_equal(a.t, b.t)


def test_group_stats_result_class():
    res = modeling.group_stats(np.ones((12, 2)), np.zeros((9, 2)))
    assert repr(res) == "<GroupStatsResult n1=12 n2=9>"
    assert isinstance(res.n1, int) and res.n1 == 12
    assert res.means is res.means and res.means.shape == (2, 2)
    assert res.t.shape == (2,)
    with pytest.raises(AttributeError):
        res.t = np.zeros(2)
    with pytest.raises(TypeError):
        modeling.GroupStatsResult()
    assert modeling.GroupStatsResult.__doc__.startswith(
        "Two-group comparison statistics returned by group_stats()."
    )


def test_docstrings_and_defaults():
    assert modeling.ena_correlation.__doc__.endswith(
        "Pearson correlation + CI between unit points and centroids.\n"
        "Returns (n_dims × 3) array: columns are [r, ci_lower, ci_upper]."
    )
    assert "When n_units == 1 the CI bounds are ±inf." in modeling.mean_ci.__doc__
    assert "All entries are NaN when n_units == 0." in modeling.outlier_ci.__doc__
    x = np.random.default_rng(12345).normal(size=(10, 2))
    np.testing.assert_array_equal(modeling.mean_ci(x), modeling.mean_ci(points=x, conf_level=0.95))
    np.testing.assert_array_equal(modeling.outlier_ci(x), modeling.outlier_ci(x, iqr_factor=1.5))
    np.testing.assert_array_equal(
        modeling.ena_correlation(x, x[::-1].copy()),
        modeling.ena_correlation(points=x, centroids=x[::-1].copy(), conf_level=0.95),
    )
