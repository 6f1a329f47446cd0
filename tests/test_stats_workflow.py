"""Group tests of the workflow with three or more groups: omnibus tests per
axis and pairwise tests with Holm-adjusted p-values."""

import json

import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_allclose
from scipy import stats as sps

from radozived import analyze
from radozived.sample import CODES, load_sample
from radozived.stats import group_tests, holm, mean_networks, welch_anova

AXES = ["MR1", "SVD2"]


@pytest.mark.parametrize(
    "p, expected",
    [
        # sorted 0.005, 0.01, 0.03, 0.04 -> 4x, 3x, 2x, 1x, then running maximum
        ([0.01, 0.04, 0.03, 0.005], [0.03, 0.06, 0.06, 0.02]),
        # the running maximum lifts a smaller product: 2 * 0.011 < 3 * 0.01
        ([0.011, 0.5, 0.01], [0.03, 0.5, 0.03]),
        ([0.5, 0.6], [1.0, 1.0]),
        ([0.02, 0.02], [0.04, 0.04]),
        # NaN is not part of the family
        ([np.nan, 0.01, 0.02], [np.nan, 0.02, 0.02]),
        ([0.3], [0.3]),
        ([], []),
    ],
)
def test_holm_hand_cases(p, expected):
    assert_allclose(holm(p), expected, rtol=1e-14)


def _samples(sizes, seed=12345, dims=2):
    rng = np.random.default_rng(seed)
    return [rng.normal(0.4 * i, 1 + 0.5 * i, size=(n, dims)) for i, n in enumerate(sizes)]


@pytest.mark.parametrize("sizes", [(5, 9, 14), (3, 4, 30, 7), (12, 12, 12, 12, 12)])
def test_welch_anova_matches_scipy(sizes):
    S = _samples(sizes)
    F, df1, df2, p = welch_anova(S)
    ref = sps.f_oneway(*S, equal_var=False)
    # Same closed form, different order of operations.
    assert_allclose(F, ref.statistic, rtol=1e-12)
    assert_allclose(p, ref.pvalue, rtol=1e-10)
    assert (df1 == len(sizes) - 1).all()
    assert_allclose(sps.f.sf(F, df1, df2), ref.pvalue, rtol=1e-10)


def test_welch_anova_of_two_groups_is_welch_t_squared():
    S = _samples((6, 11))
    F, _, df2, p = welch_anova(S)
    t = sps.ttest_ind(S[0], S[1], equal_var=False)
    assert_allclose(F, t.statistic**2, rtol=1e-12)
    assert_allclose(df2, t.df, rtol=1e-12)
    assert_allclose(p, t.pvalue, rtol=1e-10)


@pytest.mark.parametrize(
    "samples",
    [
        [np.array([[1.0], [2.0]]), np.array([[3.0], [5.0]]), np.array([[4.0]])],  # a group of one
        [np.array([[1.0], [2.0]]), np.array([[3.0], [5.0]]), np.array([[4.0], [4.0]])],  # no spread
    ],
    ids=["one-unit", "constant"],
)
def test_welch_anova_undefined_without_spread(samples):
    F, df1, df2, p = welch_anova(samples)
    assert np.isnan(F).all() and np.isnan(df2).all() and np.isnan(p).all()


def _kruskal_closed_form(samples):
    allv = np.concatenate(samples)
    N = allv.size
    ranks = sps.rankdata(allv)
    H, start = 0.0, 0
    for s in samples:
        H += ranks[start:start + len(s)].sum() ** 2 / len(s)
        start += len(s)
    H = 12 / (N * (N + 1)) * H - 3 * (N + 1)
    _, t = np.unique(allv, return_counts=True)
    H /= 1 - (t**3 - t).sum() / (N**3 - N)
    return H, sps.chi2.sf(H, len(samples) - 1)


@pytest.fixture(scope="module")
def three_groups():
    """Unit points of three groups of different sizes, with ties on the second axis."""
    rng = np.random.default_rng(12345)
    groups = np.repeat(np.array(["a", "b", "c"], dtype=object), [7, 10, 13])
    rng.shuffle(groups)
    pts = rng.normal(size=(30, 3))
    pts[:, 0] += np.select([groups == "a", groups == "b"], [0.0, 1.0], 2.0)
    pts[:, 1] = np.round(pts[:, 1])  # ties for the rank tests
    lw = rng.random((30, 3))
    return group_tests(pts, lw, groups, ["a", "b", "c"], ("a", "b"), AXES, ["A & B", "A & C", "B & C"], 0.95), pts, groups


def test_omnibus_matches_closed_forms(three_groups):
    t, pts, groups = three_groups
    om = t.omnibus
    assert list(om.index) == AXES and (om["k"] == 3).all() and (om["n"] == 30).all()
    for d, axis in enumerate(AXES):
        samples = [pts[groups == g, d] for g in "abc"]
        H, p = _kruskal_closed_form(samples)
        assert om.loc[axis, "H"] == pytest.approx(H, rel=1e-12)
        assert om.loc[axis, "p_kw"] == pytest.approx(p, rel=1e-10)
        assert om.loc[axis, "df_h"] == 2
        ref = sps.f_oneway(*samples, equal_var=False)
        assert om.loc[axis, "F"] == pytest.approx(ref.statistic, rel=1e-12)
        assert om.loc[axis, "p_welch"] == pytest.approx(ref.pvalue, rel=1e-10)


def test_pairwise_rows_match_scipy_and_holm(three_groups):
    t, pts, groups = three_groups
    pw = t.pairwise
    assert list(zip(pw["group1"], pw["group2"], pw["axis"])) == [
        ("a", "b", "MR1"), ("a", "c", "MR1"), ("b", "c", "MR1"),
        ("a", "b", "SVD2"), ("a", "c", "SVD2"), ("b", "c", "SVD2"),
    ]
    for r in pw.itertuples():
        d = AXES.index(r.axis)
        x, y = pts[groups == r.group1, d], pts[groups == r.group2, d]
        w = sps.ttest_ind(x, y, equal_var=False)
        u = sps.mannwhitneyu(x, y, use_continuity=True, method="asymptotic")
        assert (r.n1, r.n2) == (len(x), len(y))
        assert_allclose([r.t, r.df, r.p_t], [w.statistic, w.df, w.pvalue], rtol=1e-9)
        assert_allclose([r.U, r.p_u], [u.statistic, u.pvalue], rtol=1e-9)
    for axis in AXES:
        rows = pw[pw["axis"] == axis]
        for col in ("p_t", "p_u"):
            raw = rows[col].to_numpy()
            # three pairs: Holm multiplies the smallest by 3, then 2, then 1
            order = np.argsort(raw)
            expect = np.maximum.accumulate(np.minimum(1, raw[order] * [3, 2, 1]))
            assert_allclose(rows[f"{col}_holm"].to_numpy()[order], expect, rtol=1e-14)


def test_first_contrast_test_is_kept_with_three_groups(three_groups):
    t, _, _ = three_groups
    ab = t.pairwise[(t.pairwise["group1"] == "a") & (t.pairwise["group2"] == "b")].set_index("axis")
    assert t.contrast == ("a", "b")
    cols = list(t.group_test.columns)
    pd.testing.assert_frame_equal(t.group_test, ab[cols], check_names=False)


def test_two_groups_have_no_omnibus_or_pairwise():
    rng = np.random.default_rng(12345)
    groups = np.array(["a"] * 8 + ["b"] * 9, dtype=object)
    t = group_tests(rng.normal(size=(17, 2)), rng.random((17, 3)), groups, ["a", "b"], ("a", "b"), AXES, ["x", "y", "z"], 0.95)
    assert t.omnibus is None and t.pairwise is None


@pytest.fixture(scope="module")
def six_group_result():
    data = load_sample()
    # Six cohorts of teams: fifteen pairs of groups.
    data["cohort"] = "k" + (data["team"].str.extract(r"(\d+)")[0].astype(int) % 6).astype(str)
    return analyze(data, ["team", "speaker"], "team", CODES, groups="cohort")


def test_many_groups_in_summary_and_files(six_group_result, tmp_path):
    res = six_group_result
    axes = res.axes
    s = res.summary_dict()
    assert list(s["omnibus"]) == axes
    assert s["omnibus"][axes[0]]["k"] == 6 and s["omnibus"][axes[0]]["n"] == 160
    assert len(s["pairwise"]) == 15 * len(axes)
    text = res.summary().splitlines()
    for a in axes:
        assert sum(line.startswith(f"omnibus test on {a} (6 groups, 160 units): Kruskal-Wallis H = ") for line in text) == 1
        # Ten pairs shown per axis, the rest counted.
        assert sum(line.startswith("  ") and f" on {a}: Welch t = " in line for line in text) == 10
        assert f"  ... 5 more pairs on {a} in the pairwise table" in text
    out = res.to_folder(tmp_path / "res")
    pw = pd.read_csv(out / "pairwise.csv")
    assert list(pw.columns[:3]) == ["group1", "group2", "axis"] and len(pw) == 15 * len(axes)
    om = pd.read_csv(out / "omnibus.csv", index_col="axis")
    assert_allclose(om["p_kw"].to_numpy(), res.omnibus["p_kw"].to_numpy(), rtol=1e-12)
    summary = json.loads((out / "summary.json").read_text())
    assert summary["omnibus"][axes[0]]["df_h"] == 5


@pytest.mark.parametrize(
    "groups",
    [
        np.array(["b", "a", "c", "a", "b", "a", "c"], dtype=object),
        np.array([3, 1, 2, 1, 3, 1, 2]),
        # A unit without a group counts in no group's mean.
        np.array(["b", "a", None, "a", "b", "a", "b"], dtype=object),
    ],
)
def test_mean_networks_are_group_by_means(groups):
    lw = np.random.default_rng(3).normal(size=(7, 5))
    got = mean_networks(lw, groups, list("vwxyz"))
    expected = pd.DataFrame(lw, columns=list("vwxyz")).groupby(groups, sort=True).mean()
    expected.index.name = "group"
    pd.testing.assert_frame_equal(got, expected, check_exact=False, rtol=1e-15, atol=0)
