"""Generalized means rotation and its Lasso covariate adjustment."""

import itertools
import re

import numpy as np
import pytest
from numpy.testing import assert_allclose

import _radozived

rot = _radozived.rotation

NO_Y = dict(has_y=False, y_model=np.empty((0, 0)), y_target=np.empty(0), y1_cols=[],
            y_categorical=False, y_n_groups=0)


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


def gmr(V, x_model, x_target, x1_cols, x_categorical=False, x_n_groups=0, x_subset=(), **kw):
    args = dict(NO_Y)
    args.update(kw)
    return rot.generalized_means_rotation(
        V, x_model, x_target, list(x1_cols), x_categorical, x_n_groups, list(x_subset), **args)


def unit(v):
    return v / np.linalg.norm(v)


def assert_orthonormal(r, atol=1e-12):
    assert_allclose(r.T @ r, np.eye(r.shape[1]), atol=atol)


def slope_direction(V, t):
    """Normalised per-dimension least-squares slope of V on t (an independent regression)."""
    slopes = np.array([np.polyfit(t, V[:, j], 1)[0] for j in range(V.shape[1])])
    return unit(slopes)


# ---- Lasso oracles --------------------------------------------------------------


def standardise(X, Y):
    sd = X.std(axis=0, ddof=1)
    sd[sd < 1e-12] = 1.0
    return (X - X.mean(axis=0)) / sd, Y - Y.mean(axis=0), sd


def lasso_by_kkt(Z, y, w, lam):
    """Exact Lasso solution found by enumerating sign patterns of the penalised
    coefficients and keeping the one that satisfies the optimality conditions of
    (1/(2n))||y - Z b||^2 + lam * sum_j w_j |b_j|."""
    n, P = Z.shape
    pen = np.flatnonzero(w >= 1e-12)
    for signs in itertools.product((-1, 0, 1), repeat=len(pen)):
        sigma = np.zeros(P)
        sigma[pen] = signs
        active = np.flatnonzero((w < 1e-12) | (sigma != 0))
        za = Z[:, active]
        b = np.zeros(P)
        b[active] = np.linalg.solve(za.T @ za / n, za.T @ y / n - lam * w[active] * sigma[active])
        g = Z.T @ (y - Z @ b) / n
        ok = all(np.sign(b[j]) == sigma[j] for j in pen if sigma[j] != 0)
        ok &= all(abs(g[j]) <= lam * w[j] + 1e-12 for j in pen if sigma[j] == 0)
        if ok:
            return b
    raise AssertionError("no sign pattern satisfies the optimality conditions")


def descend(Z, y, w, beta, lam, max_sweeps=1000, tol=1e-7):
    m = Z.shape[0]
    s = np.einsum("ij,ij->j", Z, Z) / m
    beta = beta.copy()
    r = y - Z @ beta
    for _ in range(max_sweeps):
        largest = 0.0
        for j in range(Z.shape[1]):
            if s[j] < 1e-14:
                continue
            z = Z[:, j] @ r / m + s[j] * beta[j]
            if w[j] >= 1e-12:
                t = lam * w[j]
                z = z - t if z > t else (z + t if z < -t else 0.0)
            d = z / s[j] - beta[j]
            largest = max(largest, abs(d))
            r -= d * Z[:, j]
            beta[j] += d
        if largest < tol:
            break
    return beta


def reference_target_effect(X, Y, T, w, n_lambda, eps, k_folds):
    """Straight transcription of the documented path / fold / refit procedure."""
    n, P = X.shape
    p = Y.shape[1]
    K = max(min(k_folds, n // 2), 2)
    Z, Yc, sd = standardise(X, Y)
    lam_max = np.abs(Z[:, w >= 1e-12].T @ Yc).max() / n
    # A one-point path is the smallest penalty (numpy's linspace would give the largest).
    lam = (np.exp(np.linspace(np.log(lam_max), np.log(eps * lam_max), n_lambda))
           if n_lambda > 1 else np.array([eps * lam_max]))
    fold = np.arange(n) % K
    cv = np.zeros(n_lambda)
    for f in range(K):
        tr, te = fold != f, fold == f
        B = np.zeros((P, p))
        for q in range(n_lambda):
            B = np.column_stack([descend(Z[tr], Yc[tr, l], w, B[:, l], lam[q]) for l in range(p)])
            cv[q] += np.sum((Yc[te] - Z[te] @ B) ** 2) / (p * te.sum())
    best = int(np.argmin(cv / K))
    B = np.zeros((P, p))
    for q in range(best + 1):
        B = np.column_stack([descend(Z, Yc[:, l], w, B[:, l], lam[q]) for l in range(p)])
    B /= sd[:, None]
    return X[:, T] @ B[T], best


def continuous_direction(S, t):
    tc = t - t.mean()
    return unit(S.T @ tc)


def covariate_data(rng, n=24, p=4, n_cov=2):
    """Points partly driven by a target and by covariates correlated with it."""
    t = rng.normal(size=n)
    cov = rng.normal(size=(n, n_cov)) + 0.5 * t[:, None]
    V = (np.outer(t, rng.normal(size=p)) + cov @ rng.normal(size=(n_cov, p))
         + 0.8 * rng.normal(size=(n, p)))
    return V, np.column_stack([t, cov]), t


# ---- no covariates ---------------------------------------------------------------


def test_continuous_target_without_covariates_is_the_slope_direction(rng):
    V = rng.normal(size=(30, 5))
    t = rng.normal(size=30)
    V[:, 1] += 2 * t
    res = gmr(V, t[:, None], t, [0])
    assert res.column_names == ["GMR1", "SVD2", "SVD3", "SVD4", "SVD5"]
    assert_allclose(res.rotation[:, 0], slope_direction(V, t), atol=1e-12)


def test_svd_second_axis_and_trailing_axes(rng):
    V = rng.normal(size=(30, 5))
    t = rng.normal(size=30)
    res = gmr(V, t[:, None], t, [0])
    r = res.rotation
    v1 = r[:, 0]
    V1 = V - np.outer(V @ v1, v1)
    lead = np.linalg.svd(V1)[2][0]
    assert_allclose(abs(r[:, 1] @ lead), 1.0, rtol=1e-12)
    assert_orthonormal(r)
    A = V1 - np.outer(V @ r[:, 1], r[:, 1])
    s = np.linalg.svd(A, compute_uv=False)
    assert np.array_equal(res.eigenvalues[:2], [0.0, 0.0])
    assert_allclose(res.eigenvalues[2:], s[:3] ** 2 / 29, rtol=1e-10)


def test_second_target_uses_all_rows_of_deflated_points(rng):
    V = rng.normal(size=(20, 4))
    t, u = rng.normal(size=20), rng.normal(size=20)
    subset = list(range(0, 20, 2))
    res = gmr(V, t[:, None], t, [0], x_subset=subset, has_y=True, y_model=u[:, None],
              y_target=u, y1_cols=[0], y_categorical=False, y_n_groups=0)
    r = res.rotation
    assert res.column_names == ["GMR1", "GMR2", "SVD3", "SVD4"]
    assert_allclose(r[:, 0], slope_direction(V[subset], t[subset]), atol=1e-12)
    V1 = V - np.outer(V @ r[:, 0], r[:, 0])
    assert_allclose(r[:, 1], slope_direction(V1, u), atol=1e-12)
    assert_orthonormal(r)
    assert np.array_equal(res.eigenvalues[:2], [0.0, 0.0])


def test_two_group_target_without_covariates_is_the_mean_difference(rng):
    V = rng.normal(size=(20, 4))
    g = (np.arange(20) % 2).astype(float)
    V[g == 1, 2] += 1.5
    res = gmr(V, g[:, None], g, [0], x_categorical=True, x_n_groups=2)
    d = unit(V[g == 0].mean(axis=0) - V[g == 1].mean(axis=0))
    assert_allclose(abs(res.rotation[:, 0] @ d), 1.0, rtol=1e-12)
    assert_orthonormal(res.rotation)


# ---- orthonormality with a group contrast (mended) ----------------------------------


def three_group_case(rng, n=30, p=5):
    g = (np.arange(n) % 3).astype(float)
    V = rng.normal(size=(n, p))
    V[g == 1, 0] += 2.0
    V[g == 2, 1] += 2.0
    return V, g


@pytest.mark.parametrize("has_y", [False, True])
def test_three_group_rotation_is_orthonormal(rng, has_y):
    V, g = three_group_case(rng)
    u = rng.normal(size=len(g))
    extra = dict(has_y=True, y_model=u[:, None], y_target=u, y1_cols=[0], y_categorical=False,
                 y_n_groups=0) if has_y else {}
    res = gmr(V, g[:, None], g, [0], x_categorical=True, x_n_groups=3, **extra)
    r = res.rotation
    assert_orthonormal(r)
    # The second axis carries nothing of the group-0/1 contrast beyond GMR1.
    q = unit(V[g == 0].mean(0) - V[g == 1].mean(0))
    q_perp = unit(q - (q @ r[:, 0]) * r[:, 0])
    assert abs(q @ r[:, 0]) > 0.1  # the contrast is not orthogonal to GMR1 here
    assert abs(r[:, 1] @ q_perp) < 1e-12


@pytest.mark.parametrize("has_y", [False, True])
def test_covariate_adjusted_categorical_rotation_is_orthonormal(rng, has_y):
    n = 40
    g = (np.arange(n) % 3).astype(float)
    dummies = np.column_stack([g == 1, g == 2]).astype(float)
    cov = rng.normal(size=(n, 2)) + g[:, None]
    V = rng.normal(size=(n, 6)) + dummies @ rng.normal(size=(2, 6)) + cov @ rng.normal(size=(2, 6))
    u = rng.normal(size=n)
    extra = dict(has_y=True, y_model=np.column_stack([u, cov]), y_target=u, y1_cols=[0],
                 y_categorical=False, y_n_groups=0) if has_y else {}
    res = gmr(V, np.column_stack([dummies, cov]), g, [0, 1], x_categorical=True, x_n_groups=3,
              n_lambda=10, **extra)
    assert_orthonormal(res.rotation)
    assert res.column_names[:2] == ["GMR1", "GMR2" if has_y else "SVD2"]


def test_group_labels_truncate_and_clamp(rng):
    n = 30
    g = (np.arange(n) % 3).astype(float)
    dummies = np.column_stack([g == 1, g == 2]).astype(float)
    cov = rng.normal(size=(n, 1)) + g[:, None]
    V = rng.normal(size=(n, 4)) + dummies @ rng.normal(size=(2, 4))
    model = np.column_stack([dummies, cov])
    ref = gmr(V, model, g, [0, 1], x_categorical=True, x_n_groups=3, n_lambda=5)
    odd = g.copy()
    odd[g == 0] = np.where(np.arange(n)[g == 0] % 2, 0.7, -1.0)
    odd[g == 1] = 1.9
    same = gmr(V, model, odd, [0, 1], x_categorical=True, x_n_groups=3, n_lambda=5)
    assert np.array_equal(same.rotation, ref.rotation)


def test_huge_group_count_visits_only_present_groups(rng):
    V, g = three_group_case(rng)
    ref = gmr(V, g[:, None], g, [0], x_categorical=True, x_n_groups=3)
    # A loop over every group number would not finish here.
    big = gmr(V, g[:, None], g, [0], x_categorical=True, x_n_groups=2**31 - 1)
    assert np.array_equal(big.rotation, ref.rotation)


# ---- Lasso adjustment ----------------------------------------------------------------


@pytest.mark.parametrize("eps", [0.05, 0.3, 0.7])
def test_single_penalty_fit_satisfies_optimality_conditions(rng, eps):
    V, X, t = covariate_data(rng, n=30, p=4, n_cov=3)
    w = np.array([0.0, 1.0, 1.0, 1.0])
    Z, Yc, sd = standardise(X, V)
    lam = eps * np.abs(Z[:, 1:].T @ Yc).max() / len(t)
    B = np.column_stack([lasso_by_kkt(Z, Yc[:, l], w, lam) for l in range(V.shape[1])])
    res = gmr(V, X, t, [0], n_lambda=1, lasso_eps=eps)
    expected = continuous_direction(np.outer(X[:, 0], B[0] / sd[0]), t)
    # Coordinate descent stops when no coefficient moves by 1e-7.
    assert_allclose(res.rotation[:, 0], expected, atol=1e-6)


def test_single_penalty_case_has_active_and_inactive_covariates(rng):
    # Guards the fixture above: the optimality conditions are exercised on both
    # zero and non-zero penalised coefficients.
    V, X, t = covariate_data(rng, n=30, p=4, n_cov=3)
    w = np.array([0.0, 1.0, 1.0, 1.0])
    Z, Yc, _ = standardise(X, V)
    lam = 0.3 * np.abs(Z[:, 1:].T @ Yc).max() / len(t)
    B = np.column_stack([lasso_by_kkt(Z, Yc[:, l], w, lam) for l in range(V.shape[1])])
    assert np.any(B[1:] == 0.0) and np.any(B[1:] != 0.0)


@pytest.mark.parametrize(
    "n, k_folds, n_lambda",
    [(24, 5, 8), (6, 5, 6), (7, 5, 4), (9, 1, 5), (20, 3, 1), (15, 100, 5)],
    ids=["K5", "K-capped-at-half-n", "odd-n", "K-raised-to-2", "single-penalty", "huge-k"],
)
def test_cross_validated_path_matches_reference(rng, n, k_folds, n_lambda):
    V, X, t = covariate_data(rng, n=n, p=3)
    w = np.array([0.0, 1.0, 1.0])
    S, _ = reference_target_effect(X, V, [0], w, n_lambda, 0.01, k_folds)
    res = gmr(V, X, t, [0], n_lambda=n_lambda, k_folds=k_folds)
    assert_allclose(res.rotation[:, 0], continuous_direction(S, t), atol=1e-6)


def test_cross_validation_picks_an_interior_penalty(rng):
    # A fixture in which the chosen penalty is neither end of the path, so a
    # wrong fold or selection rule changes the answer.
    V, X, t = covariate_data(rng, n=24, p=3)
    _, best = reference_target_effect(X, V, [0], np.array([0.0, 1.0, 1.0]), 8, 0.01, 5)
    assert 0 < best < 7


def test_unrelated_covariates_give_no_direction(rng):
    n = 20
    t = rng.normal(size=n)
    c = rng.normal(size=n)
    cc = c - c.mean()
    V = rng.normal(size=(n, 3)) + t[:, None]
    V -= np.outer(cc, cc @ (V - V.mean(0))) / (cc @ cc)  # every response uncorrelated with c
    with pytest.raises(RuntimeError, match=re.escape("gmr_direction: resulting direction has zero norm")):
        gmr(V, np.column_stack([t, c]), t, [0])


def test_constant_covariate_never_enters(rng):
    V, X, t = covariate_data(rng, n=20, p=3)
    with_constant = np.column_stack([X, np.full(len(t), 2.0)])
    a = gmr(V, with_constant, t, [0], n_lambda=6)
    b = gmr(V, X, t, [0], n_lambda=6)
    # Its zero column still widens the products, whose kernels may then sum in
    # another order on some processors: equal to rounding, not always to the bit.
    assert_allclose(a.rotation, b.rotation, rtol=0, atol=1e-13)


def test_subset_rows_fit_the_first_axis(rng):
    V, X, t = covariate_data(rng, n=30, p=4)
    subset = [i for i in range(30) if i % 4 != 1]
    res = gmr(V, X, t, [0], x_subset=subset, n_lambda=6)
    alone = gmr(V[subset], X[subset], t[subset], [0], n_lambda=6)
    assert np.array_equal(res.rotation[:, 0], alone.rotation[:, 0])


def test_results_are_deterministic(rng):
    V, X, t = covariate_data(rng, n=25, p=4)
    a = gmr(V, X, t, [0])
    b = gmr(V.copy(), X.copy(), t.copy(), [0])
    assert np.array_equal(a.rotation, b.rotation)
    assert np.array_equal(a.eigenvalues, b.eigenvalues)


# ---- errors ------------------------------------------------------------------------


@pytest.mark.parametrize("groups", [1, 0, -3])
def test_categorical_target_needs_two_groups(rng, groups):
    V, g = three_group_case(rng)
    message = "gmr_direction: x_n_groups must be >= 2 for categorical target"
    with pytest.raises(RuntimeError, match=re.escape(message)):
        gmr(V, g[:, None], g, [0], x_categorical=True, x_n_groups=groups)
    t = rng.normal(size=len(g))
    with pytest.raises(RuntimeError, match=re.escape(message)):
        gmr(V, t[:, None], t, [0], has_y=True, y_model=g[:, None], y_target=g, y1_cols=[0],
            y_categorical=True, y_n_groups=groups)


@pytest.mark.parametrize("subset", [(), (0, 2, 4)])
def test_constant_continuous_target(rng, subset):
    V = rng.normal(size=(8, 3))
    t = np.array([1.0, 5.0, 1.0, 2.0, 1.0, 3.0, 4.0, 0.0])
    if not subset:
        t[:] = 1.0
    with pytest.raises(RuntimeError, match=re.escape("gmr_direction: target has zero variance after centering")):
        gmr(V, t[:, None], t, [0], x_subset=subset)


def test_second_axis_in_span_of_first_and_contrast(rng):
    V, g = three_group_case(rng, p=2)
    with pytest.raises(RuntimeError, match=re.escape(
            "generalized_means_rotation: y_vector has zero norm after orthogonalization")):
        gmr(V, g[:, None], g, [0], x_categorical=True, x_n_groups=3)


@pytest.mark.parametrize(
    "kw, exc",
    [
        (dict(x1_cols=[5]), IndexError),
        (dict(x_subset=[-1]), IndexError),
        (dict(x_subset=[0, 24]), IndexError),
        (dict(n_lambda=0), RuntimeError),
        (dict(n_lambda=-4), RuntimeError),
    ],
)
def test_bad_indices_and_path_lengths(rng, kw, exc):
    V, X, t = covariate_data(rng, n=24, p=3)
    args = dict(x1_cols=[0], x_subset=[])
    args.update(kw)
    with pytest.raises(exc):
        gmr(V, X, t, args.pop("x1_cols"), x_subset=args.pop("x_subset"), **args)


def test_short_target_is_an_index_error(rng):
    V = rng.normal(size=(10, 3))
    t = rng.normal(size=6)
    with pytest.raises(IndexError):
        gmr(V, t[:, None], t, [0])


def test_non_finite_points(rng):
    V, g = three_group_case(rng)
    V[3, 2] = np.nan
    with pytest.raises(ValueError, match=re.escape("ena_svd: input matrix must not contain NaN or Inf")):
        gmr(V, g[:, None], g, [0])
    with pytest.raises(IndexError):
        gmr(V, g[:, None], g, [0], x_categorical=True, x_n_groups=3)


def test_signature_defaults_and_docstring():
    doc = rot.generalized_means_rotation.__doc__
    assert "Generalized Means Rotation (GMR) with Lasso-based covariate adjustment." in doc
    assert doc.endswith("Returns RotationResult with column_names = ['GMR1', 'GMR2'|'SVD2',\n'SVD3', ..., 'SVDp'].")
    assert "n_lambda: int = 50, k_folds: int = 5, lasso_eps: float = 0.01" in doc
