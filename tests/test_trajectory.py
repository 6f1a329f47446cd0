"""Polynomial trajectory fits, curve evaluation, derivatives and curve distances."""

import math
import re

import numpy as np
import numpy.polynomial.legendre as leg
import numpy.polynomial.polynomial as P
import pytest
from numpy.testing import assert_allclose
from scipy import integrate

import _radozived

traj = _radozived.trajectory

FIT_KEYS = ["degree", "coeffs_x", "coeffs_y", "basis", "basis_alpha", "basis_norm2",
            "cv_error", "aic", "t", "fitted_points"]
DERIV_KEYS = ["t", "vx", "vy", "speed", "ax", "ay", "heading_rate", "curvature"]


def stieltjes(t, degree):
    """alpha and norm2 of R's poly() from the Stieltjes recurrence of the
    monic discrete orthogonal polynomials (no QR involved)."""
    p_prev, p = np.zeros_like(t), np.ones_like(t)
    alpha, norms = [], [1.0]
    for j in range(degree + 1):
        nrm = p @ p
        norms.append(nrm)
        a = (t * p) @ p / nrm
        alpha.append(a)
        ratio = nrm / norms[-2] if j > 0 else 0.0
        p_prev, p = p, (t - a) * p - ratio * p_prev
    return np.array(alpha[:degree]), np.array(norms)


def loo_error(t, pts, degree):
    """Brute force: refit without each point and sum the squared misses."""
    total = 0.0
    for i in range(len(t)):
        keep = np.arange(len(t)) != i
        V = np.vander(t[keep], degree + 1, increasing=True)
        coef, *_ = np.linalg.lstsq(V, pts[keep, :2], rcond=None)
        miss = pts[i, :2] - np.vander(t[i:i + 1], degree + 1, increasing=True) @ coef
        total += np.sum(miss**2)
    return total


def aic_of(t, pts, degree):
    V = np.vander(t, degree + 1, increasing=True)
    coef, *_ = np.linalg.lstsq(V, pts[:, :2], rcond=None)
    rss = np.sum((pts[:, :2] - V @ coef) ** 2)
    n = len(t)
    return 4 * (degree + 1) + n * math.log(max(rss / (2 * n), 1e-12))


@pytest.fixture
def noisy_curve():
    rng = np.random.default_rng(12345)
    t = np.sort(rng.uniform(0, 2, 12))
    pts = np.column_stack([1 + t - 0.5 * t**2, np.sin(2 * t), rng.normal(size=12)])
    pts[:, :2] += 0.05 * rng.normal(size=(12, 2))
    return t, pts


# ---------------------------------------------------------------------------
# fit_poly


@pytest.mark.parametrize("degree", [1, 2, 3, 4])
def test_orthogonal_basis_coefficients_match_poly_recurrence(noisy_curve, degree):
    t, pts = noisy_curve
    fit = traj.fit_poly(pts, t, fixed_degree=degree)
    alpha, norm2 = stieltjes(t, degree)
    assert fit["basis"] == "orthogonal"
    assert_allclose(fit["basis_alpha"], alpha, rtol=1e-12)
    # norm2 spans many magnitudes; each entry is a sum of squares computed two
    # different ways, so relative agreement to ~1e-10 is what rounding allows.
    assert_allclose(fit["basis_norm2"], norm2, rtol=1e-10)
    assert fit["basis_norm2"][0] == 1.0 and fit["basis_norm2"][1] == len(t)


@pytest.mark.parametrize("basis", ["orthogonal", "raw"])
@pytest.mark.parametrize("degree", [1, 2, 3, 5])
def test_fixed_degree_fit_matches_least_squares(noisy_curve, basis, degree):
    t, pts = noisy_curve
    fit = traj.fit_poly(pts, t, fixed_degree=degree, basis=basis)
    V = np.vander(t, degree + 1, increasing=True)
    coef, *_ = np.linalg.lstsq(V, pts[:, :2], rcond=None)
    assert fit["degree"] == degree
    # The fit goes through the normal equations, whose rounding error grows
    # with cond(V)^2 (about 1e9 for the raw degree-5 design here).
    rel = max(1e-15 * np.linalg.cond(V) ** 2, 1e-12)
    assert_allclose(fit["coeffs_x"], coef[:, 0], rtol=0, atol=rel * np.abs(coef).max())
    assert_allclose(fit["coeffs_y"], coef[:, 1], rtol=0, atol=rel * np.abs(coef).max())
    assert_allclose(fit["fitted_points"], V @ coef, rtol=rel, atol=rel)
    assert np.array_equal(fit["t"], t)
    assert_allclose(fit["cv_error"], loo_error(t, pts, degree), rtol=max(rel, 1e-9))
    assert_allclose(fit["aic"], aic_of(t, pts, degree), rtol=rel)


def test_dict_keys_in_documented_order(noisy_curve):
    t, pts = noisy_curve
    fit = traj.fit_poly(pts, t)
    assert list(fit) == FIT_KEYS
    assert type(fit["degree"]) is int and type(fit["cv_error"]) is float
    assert fit["fitted_points"].shape == (len(t), 2)


@pytest.mark.parametrize("criterion", ["loocv", "aic"])
@pytest.mark.parametrize("max_degree", [1, 3, 8])
def test_degree_selection_picks_the_best_score(noisy_curve, criterion, max_degree):
    t, pts = noisy_curve
    fit = traj.fit_poly(pts, t, max_degree=max_degree, criterion=criterion)
    degrees = range(1, min(max_degree, len(t) - 2) + 1)
    score = aic_of if criterion == "aic" else loo_error
    assert fit["degree"] == min(degrees, key=lambda k: score(t, pts, k))


def test_criterion_other_than_lowercase_aic_selects_by_cross_validation():
    pts = np.random.default_rng(12345).normal(size=(14, 2))
    by_cv = traj.fit_poly(pts, max_degree=5)
    by_aic = traj.fit_poly(pts, max_degree=5, criterion="aic")
    assert by_cv["degree"] != by_aic["degree"]  # the data separate the criteria
    for criterion in ["AIC", "bic", ""]:
        assert traj.fit_poly(pts, max_degree=5, criterion=criterion)["degree"] == by_cv["degree"]


@pytest.mark.parametrize("criterion", ["loocv", "aic"])
def test_ties_keep_the_lower_degree(criterion):
    # All-zero points: every degree fits exactly, residuals are exactly 0.
    fit = traj.fit_poly(np.zeros((8, 2)), max_degree=4, criterion=criterion)
    assert fit["degree"] == 1 and fit["cv_error"] == 0.0


def test_two_points_fit_a_line_through_both():
    fit = traj.fit_poly(np.array([[0.0, 0.0], [1.0, 1.0]]))
    assert fit["degree"] == 1
    assert_allclose(fit["fitted_points"], [[0, 0], [1, 1]], atol=1e-15)
    assert fit["cv_error"] == pytest.approx(0, abs=1e-25)
    assert fit["aic"] == pytest.approx(8 + 2 * math.log(1e-12), rel=1e-14)


@pytest.mark.parametrize("t", [None, np.array([0.1, 0.2]), np.arange(7.0)])
def test_missing_or_misfit_t_is_replaced_by_even_spacing(t):
    pts = np.random.default_rng(12345).normal(size=(5, 2))
    fit = traj.fit_poly(pts, t, fixed_degree=2)
    assert np.array_equal(fit["t"], [0, 0.25, 0.5, 0.75, 1])
    # Evenly spaced t: every recurrence centre is the midpoint.
    assert_allclose(fit["basis_alpha"], [0.5, 0.5], rtol=1e-15)


def test_exact_parabola_in_both_bases():
    pts = np.array([[0.0, 0.0], [1, 1], [2, 4], [3, 9]])
    t = np.arange(4.0)
    for basis in ["orthogonal", "raw"]:
        fit = traj.fit_poly(pts, t, fixed_degree=2, basis=basis)
        assert_allclose(fit["coeffs_x"], [0, 1, 0], atol=1e-13)
        assert_allclose(fit["coeffs_y"], [0, 0, 1], atol=1e-13)
    assert fit["basis_alpha"].shape == (0,) and fit["basis_norm2"].shape == (0,)


def test_orthogonal_and_raw_bases_agree(noisy_curve):
    t, pts = noisy_curve
    ortho = traj.fit_poly(pts, t, max_degree=4)
    raw = traj.fit_poly(pts, t, max_degree=4, basis="raw")
    assert ortho["degree"] == raw["degree"]
    for key in ["coeffs_x", "coeffs_y", "fitted_points", "cv_error", "aic"]:
        assert_allclose(ortho[key], raw[key], rtol=1e-9, atol=1e-11)


def test_raw_basis_accepts_repeated_t():
    # X'X is singular here; the pseudo-inverse still gives the least-squares fit.
    pts = np.array([[0.0, 1.0], [2.0, 3.0], [4.0, 4.0], [6.0, 8.0]])
    fit = traj.fit_poly(pts, np.array([0.0, 0.0, 1.0, 1.0]), fixed_degree=2, basis="raw")
    assert_allclose(fit["fitted_points"], [[1, 2], [1, 2], [5, 6], [5, 6]], atol=1e-12)


@pytest.mark.parametrize("kwargs", [dict(fixed_degree=5), dict(max_degree=0), dict(max_degree=-3)])
def test_empty_degree_range_returns_the_blank_record(kwargs):
    fit = traj.fit_poly(np.ones((5, 2)), basis="not checked", **kwargs)
    assert fit["degree"] == 1 and fit["basis"] == "orthogonal"
    assert fit["cv_error"] == 0.0 and fit["aic"] == 0.0
    for key in ["coeffs_x", "coeffs_y", "basis_alpha", "basis_norm2", "t"]:
        assert fit[key].shape == (0,)
    assert fit["fitted_points"].shape == (0, 0)


def test_fixed_degree_up_to_n_minus_one_is_evaluated():
    pts = np.random.default_rng(12345).normal(size=(5, 2))
    fit = traj.fit_poly(pts, fixed_degree=4, basis="raw")
    assert fit["degree"] == 4
    assert_allclose(fit["fitted_points"], pts, atol=1e-12)  # interpolates


@pytest.mark.parametrize(
    "points, t, kwargs, exc, message",
    [
        (np.zeros((1, 2)), None, {}, ValueError,
         "fit_poly_loocv2d requires at least 2 points and 2 columns."),
        (np.zeros((5, 1)), None, {}, ValueError,
         "fit_poly_loocv2d requires at least 2 points and 2 columns."),
        (np.zeros((0, 2)), None, {}, ValueError,
         "fit_poly_loocv2d requires at least 2 points and 2 columns."),
        (np.zeros((4, 2)), None, dict(basis="Raw"), ValueError,
         "basis must be 'orthogonal' or 'raw'."),
        (np.zeros((4, 2)), np.array([0.0, 0, 1, 1]), dict(fixed_degree=2), ValueError,
         "orthogonal polynomial degree must be less than number of unique time points."),
        (np.zeros((4, 2)), np.array([0.0, np.nan, 1, 2]), {}, RuntimeError,
         "unique(): detected NaN"),
    ],
)
def test_fit_errors(points, t, kwargs, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        traj.fit_poly(points, t, **kwargs)


def test_fit_poly_signature():
    pts = np.zeros((4, 2))
    assert traj.fit_poly(points=pts, t=None)["degree"] == 1
    with pytest.raises(TypeError):
        traj.fit_poly(None)
    with pytest.raises(TypeError):
        traj.fit_poly(pts, degree=2)
    assert traj.fit_poly.__doc__.endswith(
        "Fit 2D parametric polynomial curve with R-compatible orthogonal or raw basis.")


# ---------------------------------------------------------------------------
# Curves


@pytest.mark.parametrize("name", ["eval_curve", "eval_derivatives", "integrated_distance",
                                  "lagged_distance", "signed_turn_lag",
                                  "sweep_signed_turn_lags", "dist_dist_correlation"])
def test_undocumented_functions_show_only_their_signature(name):
    doc = getattr(traj, name).__doc__
    assert doc.startswith(name + "(") and "\n" not in doc


@pytest.mark.parametrize("cx, cy", [
    ([], [2.5]),
    ([1.0, -2.0, 0.5], [0.0, 3.0]),
    ([0.3, 1.1, -0.7, 0.2, 0.05], []),
])
def test_eval_curve_matches_numpy(cx, cy):
    t = np.linspace(-1.5, 2.5, 17)
    out = traj.eval_curve(np.array(cx, float), np.array(cy, float), t)
    assert out.shape == (17, 2)
    assert_allclose(out[:, 0], P.polyval(t, cx) if cx else 0.0, rtol=1e-13, atol=1e-14)
    assert_allclose(out[:, 1], P.polyval(t, cy) if cy else 0.0, rtol=1e-13, atol=1e-14)


def test_empty_evaluation_points():
    c = np.array([1.0, 2.0])
    assert traj.eval_curve(c, c, np.array([])).shape == (0, 2)
    d = traj.eval_derivatives(c, c, np.array([]))
    assert list(d) == DERIV_KEYS and all(v.shape == (0,) for v in d.values())


def test_derivatives_match_numpy():
    rng = np.random.default_rng(12345)
    cx, cy = rng.normal(size=5), rng.normal(size=3)
    t = np.linspace(-1, 2, 23)
    d = traj.eval_derivatives(cx, cy, t)
    assert list(d) == DERIV_KEYS
    vx, vy = P.polyval(t, P.polyder(cx)), P.polyval(t, P.polyder(cy))
    ax, ay = P.polyval(t, P.polyder(cx, 2)), P.polyval(t, P.polyder(cy, 2))
    assert np.array_equal(d["t"], t)
    for key, ref in [("vx", vx), ("vy", vy), ("ax", ax), ("ay", ay),
                     ("speed", np.hypot(vx, vy)), ("heading_rate", vx * ay - vy * ax),
                     ("curvature", (vx * ay - vy * ax) / np.hypot(vx, vy) ** 3)]:
        assert_allclose(d[key], ref, rtol=1e-11, atol=1e-12, err_msg=key)


def test_parabola_kinematics():
    d = traj.eval_derivatives(np.array([0.0, 1.0]), np.array([0.0, 0.0, 1.0]),
                              np.array([0.0, 1.0]))
    assert_allclose(d["speed"], [1, math.sqrt(5)], rtol=1e-15)
    assert_allclose(d["heading_rate"], [2, 2], rtol=0)
    assert_allclose(d["curvature"], [2, 2 / 5**1.5], rtol=1e-15)


@pytest.mark.parametrize("cx, cy", [([0.0, 1.0], [0.0]), ([3.0], [-1.0])])
def test_line_and_stationary_curve(cx, cy):
    d = traj.eval_derivatives(np.array(cx), np.array(cy), np.linspace(0, 1, 4))
    moving = len(cx) > 1
    assert np.all(d["speed"] == (1.0 if moving else 0.0))
    for key in ["vy", "ax", "ay", "heading_rate", "curvature"]:
        assert np.all(d[key] == 0.0), key


def test_nan_propagates_through_evaluation():
    out = traj.eval_curve(np.array([1.0, np.nan]), np.array([1.0]), np.array([0.5]))
    assert np.isnan(out[0, 0]) and out[0, 1] == 1.0


# ---------------------------------------------------------------------------
# Distances


def gl32_integral(f, a, b):
    nodes, weights = leg.leggauss(32)
    half, mid = (b - a) / 2, (b + a) / 2
    return half * np.sum(weights * f(half * nodes + mid))


def gap(ax, ay, bx, by, shift=0.0):
    return lambda s: np.hypot(P.polyval(s, ax) - P.polyval(s - shift, bx),
                              P.polyval(s, ay) - P.polyval(s - shift, by))


@pytest.fixture
def crossing_curves():
    # The two curves meet, so the distance has a kink that 32-point quadrature
    # does not integrate exactly: the result pins down the rule itself.
    return (np.array([0.0, 2.0, -1.0]), np.array([0.5, -1.0]),
            np.array([0.2, 0.3]), np.array([0.1, 0.0, 0.4]))


@pytest.mark.parametrize("a, b", [(0.0, 1.0), (-0.5, 2.0), (0.3, 0.35)])
def test_integrated_distance_uses_32_point_gauss_legendre(crossing_curves, a, b):
    got = traj.integrated_distance(*crossing_curves, a, b)
    assert_allclose(got, gl32_integral(gap(*crossing_curves), a, b), rtol=1e-13)


def test_integrated_distance_matches_quad_for_smooth_gap():
    ax, ay = np.array([0.0, 1.0, 0.5]), np.array([2.0, -0.3])
    bx, by = np.array([-1.0, 0.2]), np.array([0.0, 0.1, 0.1, -0.4])
    ref, _ = integrate.quad(gap(ax, ay, bx, by), 0.1, 0.9, epsabs=1e-14, epsrel=1e-13)
    # A smooth gap is integrated to near machine precision by 32 nodes.
    assert_allclose(traj.integrated_distance(ax, ay, bx, by, 0.1, 0.9), ref, rtol=1e-12)
    assert_allclose(traj.integrated_distance(ax, ay, bx, by),
                    integrate.quad(gap(ax, ay, bx, by), 0, 1, epsabs=1e-14)[0], rtol=1e-12)


@pytest.mark.parametrize("t_start, t_end, expected", [
    (0.0, 1.0, 5.0), (0.2, 0.7, 2.5), (0.5, 0.5, 0.0), (0.9, 0.1, 0.0), (0.0, np.nan, np.nan),
])
def test_integrated_distance_of_constant_curves(t_start, t_end, expected):
    z, three, four = np.array([0.0]), np.array([3.0]), np.array([4.0])
    got = traj.integrated_distance(z, z, three, four, t_start, t_end)
    assert_allclose(got, expected, rtol=1e-14)


def test_quadrature_weights_sum_to_two_and_nodes_are_symmetric():
    # x^k integrated over [-1, 1] through a curve pair at distance |x^k|:
    # the rule integrates polynomials up to degree 63 exactly.
    zero = np.array([0.0])
    for k in [0, 2, 10, 62]:
        c = np.zeros(k + 1)
        c[k] = 1.0
        assert_allclose(traj.integrated_distance(c, zero, zero, zero, -1.0, 1.0),
                        2.0 / (k + 1), rtol=1e-13)
    # Odd powers: |x| makes the integrand even, which only a symmetric rule
    # integrates as 2 * the integral over [0, 1].
    c = np.array([0.0, 0.0, 0.0, 1.0])
    assert_allclose(traj.integrated_distance(c, zero, zero, zero, -1.0, 1.0),
                    gl32_integral(lambda s: np.abs(s**3), -1, 1), rtol=1e-13)


@pytest.mark.parametrize("lag", [0.0, 0.25, 0.6, 0.95])
def test_lagged_distance_is_mean_over_lag_window(crossing_curves, lag):
    fx, fy, lx, ly = crossing_curves
    f = gap(fx, fy, lx, ly, shift=lag)
    got = traj.lagged_distance(fx, fy, lx, ly, lag)
    assert_allclose(got, gl32_integral(f, lag, 1.0) / (1 - lag), rtol=1e-13)
    ref, _ = integrate.quad(f, lag, 1.0, limit=200, epsabs=1e-12)
    assert_allclose(got, ref / (1 - lag), rtol=1e-3)  # the kink limits quadrature


@pytest.mark.parametrize("lag, expected", [(0.0, 5.0), (0.5, 5.0), (0.998, 5.0), (-0.1, 0.0),
                                           (0.999, 0.0), (2.0, 0.0), (np.nan, 0.0)])
def test_lagged_distance_of_constant_curves(lag, expected):
    z, three, four = np.array([0.0]), np.array([3.0]), np.array([4.0])
    assert_allclose(traj.lagged_distance(z, z, three, four, lag), expected, rtol=1e-14)


def test_follower_trails_identical_leader_by_the_lag():
    line, zero = np.array([0.0, 1.0]), np.array([0.0])
    assert_allclose(traj.lagged_distance(line, zero, line, zero, 0.5), 0.5, rtol=1e-14)
    assert traj.lagged_distance(line, zero, line, zero, 0.0) == 0.0
