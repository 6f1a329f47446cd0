"""Goodness of fit: Spearman's rho of point and centroid pair differences."""

import numpy as np
import pytest
from numpy.testing import assert_allclose, assert_array_equal
from scipy import stats as sps

import _radozived as rz
import radozived.fit as fit
from radozived.fit import _Pairs, fit_nodes, goodness_table, pair_spearman, spearman_fit


def scipy_pair_spearman(x, y):
    i, j = np.triu_indices(len(x), 1)
    return sps.spearmanr(x[i] - x[j], y[i] - y[j]).statistic


def _case(name, n=40, seed=12345):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    y = x + 0.7 * rng.normal(size=n)
    if name == "ties":
        x, y = np.round(x), np.round(2 * y) / 2
    elif name == "duplicate units":
        x[: n // 2], y[: n // 2] = x[0], y[0]
    elif name == "decreasing":
        y = -(x**3) + 0.1 * rng.normal(size=n)
    elif name == "three units":
        x, y = x[:3], y[:3]
    elif name == "close clusters":
        # Distinct differences closer than a sort key tells apart.
        x = np.r_[np.zeros(n // 2), np.ones(n - n // 2)] + 1e-13 * rng.normal(size=n)
    return x, y


CASES = ["continuous", "ties", "duplicate units", "decreasing", "three units", "close clusters"]


@pytest.mark.parametrize("name", CASES)
def test_exact_rho_matches_scipy_on_explicit_pairs(name):
    x, y = _case(name)
    # Both are a Pearson correlation of the same average ranks.
    assert pair_spearman(x, y, _Pairs(len(x))) == pytest.approx(scipy_pair_spearman(x, y), rel=1e-12, abs=1e-14)


@pytest.mark.parametrize("name", ["continuous", "ties", "duplicate units", "close clusters"])
def test_sampled_pairs_match_scipy_on_the_same_pairs(name):
    x, y = _case(name, n=30)
    sample = _Pairs(len(x), sample=200, seed=7)
    ref = sps.spearmanr(x[sample.I] - x[sample.J], y[sample.I] - y[sample.J]).statistic
    assert pair_spearman(x, y, sample) == pytest.approx(ref, rel=1e-12)


@pytest.mark.parametrize(
    "x, y",
    [([1.0, 2.0], [3.0, 1.0]), ([1.0, 1.0, 1.0], [1.0, 2.0, 3.0]), ([1.0, 2.0, 3.0], [5.0, 5.0, 5.0])],
    ids=["one pair", "x constant", "y constant"],
)
def test_rho_undefined_without_pairs_or_spread(x, y):
    assert np.isnan(pair_spearman(np.array(x), np.array(y), _Pairs(len(x))))


def test_above_the_limit_a_seeded_sample_of_pairs(monkeypatch):
    monkeypatch.setattr(fit, "SPEARMAN_EXACT_UNITS", 50)
    monkeypatch.setattr(fit, "SPEARMAN_SAMPLE_PAIRS", 4000)
    rng = np.random.default_rng(12345)
    pts = rng.normal(size=(80, 2))
    cen = pts + 0.5 * rng.normal(size=(80, 2))
    rho, method, pairs = spearman_fit(pts, cen)
    assert (method, pairs) == ("sampled", 4000)
    # The documented draw: i uniform, j uniform among the other units.
    g = np.random.default_rng(fit.SPEARMAN_SEED)
    i = g.integers(0, 80, size=4000)
    j = (i + g.integers(1, 80, size=4000)) % 80
    a, b = np.minimum(i, j), np.maximum(i, j)
    assert (a < b).all()
    for d in range(2):
        ref = sps.spearmanr(pts[a, d] - pts[b, d], cen[a, d] - cen[b, d]).statistic
        assert rho[d] == pytest.approx(ref, rel=1e-12)
        assert rho[d] == pytest.approx(scipy_pair_spearman(pts[:, d], cen[:, d]), abs=0.05)
    assert_allclose(spearman_fit(pts, cen)[0], rho, rtol=0)


@pytest.mark.parametrize("n", [40, 80], ids=["exact, at once", "sampled, beside the caller"])
def test_spearman_beside_ranks_every_axis(monkeypatch, n):
    monkeypatch.setattr(fit, "SPEARMAN_EXACT_UNITS", 50)
    monkeypatch.setattr(fit, "SPEARMAN_SAMPLE_PAIRS", 4000)
    rng = np.random.default_rng(2024)
    pts = rng.normal(size=(n, 3))
    cen = pts + rng.normal(size=(n, 3))
    cen[: n // 4] = cen[0]  # ties
    rho, method, pairs = fit.spearman_beside(pts, cen)()
    expected = _Pairs(n, 4000) if n > 50 else _Pairs(n)
    assert (method, pairs) == ("sampled" if n > 50 else "exact", expected.m)
    assert_array_equal(rho, [pair_spearman(pts[:, d], cen[:, d], expected) for d in range(3)])


def test_at_the_limit_every_pair(monkeypatch):
    assert fit.SPEARMAN_EXACT_UNITS >= 10_000  # the promised limit
    monkeypatch.setattr(fit, "SPEARMAN_EXACT_UNITS", 80)
    rng = np.random.default_rng(12345)
    pts = rng.normal(size=(80, 1))
    assert spearman_fit(pts, pts**3)[1:] == ("exact", 80 * 79 // 2)


def test_goodness_table_keeps_pearson_and_adds_spearman():
    rng = np.random.default_rng(12345)
    lw = rng.random((25, 6))
    lw /= np.linalg.norm(lw, axis=1, keepdims=True)
    centred = rz.modeling.center_points(lw)
    points = centred @ np.linalg.svd(centred, full_matrices=False)[2].T
    f = fit_nodes(lw, points, ["A", "B", "C", "D"], 2, False, 0.95)
    t = goodness_table(f, ["SVD1", "SVD2"])
    assert list(t.columns) == ["r", "lower", "upper", "spearman", "spearman_method", "spearman_pairs"]
    gof = rz.modeling.ena_correlation(np.ascontiguousarray(points[:, :2]), f.centroids, 0.95)
    assert_allclose(t[["r", "lower", "upper"]].to_numpy(), gof, rtol=0)
    for d, axis in enumerate(["SVD1", "SVD2"]):
        assert t.loc[axis, "spearman"] == pytest.approx(scipy_pair_spearman(points[:, d], f.centroids[:, d]), rel=1e-12)
    assert (t["spearman_method"] == "exact").all() and (t["spearman_pairs"] == 300).all()
