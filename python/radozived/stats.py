"""Group statistics on unit points: means with intervals, mean networks, tests.

Effect sizes take the first group of a pair as the reference: t, Cohen's d
and the rank-biserial correlation are positive when the first group tends to
have the larger values.

With three or more groups each plotted axis also gets omnibus tests
(Kruskal-Wallis and Welch's one-way ANOVA) and every pair of groups the
two-group tests, with p-values Holm-adjusted over the pairs of that axis.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from itertools import combinations

import numpy as np
import pandas as pd

import _radozived as _rz

__all__ = ["Tests", "group_summaries", "group_tests", "holm", "mean_networks", "welch_anova"]


@dataclass
class Tests:
    """Per-group mean points with intervals, mean line weights per group, the
    two-group tests of the first contrast on each plotted axis, and with three
    or more groups the omnibus tests per axis and all pairwise tests."""

    group_means: pd.DataFrame
    group_networks: pd.DataFrame
    group_test: pd.DataFrame
    contrast: tuple
    omnibus: pd.DataFrame | None = None
    pairwise: pd.DataFrame | None = None


def holm(p) -> np.ndarray:
    """Holm's step-down adjustment of a family of p-values.

    NaN entries are not counted in the family and stay NaN.
    """
    p = np.asarray(p, dtype=float)
    out = np.full(p.shape, np.nan)
    ok = np.isfinite(p)
    q = p[ok]
    m = q.size
    order = np.argsort(q, kind="stable")
    adjusted = np.empty(m)
    adjusted[order] = np.minimum(1.0, np.maximum.accumulate((m - np.arange(m)) * q[order]))
    out[ok] = adjusted
    return out


def _two_group(x, y) -> dict:
    st = _rz.modeling.group_stats(np.ascontiguousarray(x), np.ascontiguousarray(y))
    return {
        "n1": st.n1, "n2": st.n2,
        "mean1": st.means[0], "mean2": st.means[1], "sd1": st.sds[0], "sd2": st.sds[1],
        "t": st.t, "df": st.df, "p_t": st.pvalue_t, "cohens_d": st.cohens_d,
        "median1": st.medians[0], "median2": st.medians[1],
        # The primitive's rank-biserial is 1 - 2U/(n1 n2), negative when
        # the first group is larger; reported with the sign of t and d.
        "U": st.U, "p_u": st.pvalue_u, "effect_r": -np.asarray(st.effect_r),
    }


def welch_anova(samples: list):
    """Welch's one-way ANOVA per column: (F, df1, df2, p) arrays.

    Welch (1951): weights w_i = n_i / s_i^2; undefined (NaN) on a column
    where a group has fewer than two units or no spread.
    """
    from scipy import stats as sps

    k = len(samples)
    n = np.array([len(s) for s in samples], dtype=float)[:, None]
    with np.errstate(all="ignore"):
        means = np.array([s.mean(axis=0) for s in samples])
        var = np.array([s.var(axis=0, ddof=1) if len(s) > 1 else np.full(s.shape[1], np.nan) for s in samples])
        w = n / var
        W = w.sum(axis=0)
        grand = (w * means).sum(axis=0) / W
        lam = ((1 - w / W) ** 2 / (n - 1)).sum(axis=0)
        F = (w * (means - grand) ** 2).sum(axis=0) / (k - 1) / (1 + 2 * (k - 2) * lam / (k * k - 1))
        df2 = (k * k - 1) / (3 * lam)
        p = sps.f.sf(F, k - 1, df2)
    ok = np.all(np.isfinite(var) & (var > 0), axis=0)
    F, df2, p = (np.where(ok, v, np.nan) for v in (F, df2, p))
    return F, np.full(F.shape, k - 1), df2, p


def _omnibus(samples: list, axis_names) -> pd.DataFrame:
    """Kruskal-Wallis and Welch's ANOVA on each axis."""
    from scipy import stats as sps

    with warnings.catch_warnings(), np.errstate(all="ignore"):
        # Every value tied leaves H undefined: NaN, not a warning.
        warnings.simplefilter("ignore")
        kw = sps.kruskal(*samples)
    F, df1, df2, p_welch = welch_anova(samples)
    k = len(samples)
    return pd.DataFrame(
        {"k": k, "n": sum(len(s) for s in samples), "H": np.atleast_1d(kw.statistic), "df_h": k - 1,
         "p_kw": np.atleast_1d(kw.pvalue), "F": F, "df1": df1, "df2": df2, "p_welch": p_welch},
        index=pd.Index(list(axis_names), name="axis"),
    )


def _pairwise(points, members, group_labels, axis_names) -> pd.DataFrame:
    D = len(axis_names)
    frames = []
    for a, b in combinations(group_labels, 2):
        t = pd.DataFrame(_two_group(points[members[a], :D], points[members[b], :D]))
        t.insert(0, "axis", list(axis_names))
        t.insert(0, "group2", b)
        t.insert(0, "group1", a)
        frames.append(t)
    pw = pd.concat(frames, ignore_index=True)
    # One family per axis and test: all pairs of groups.
    for col in ("p_t", "p_u"):
        pw[f"{col}_holm"] = pw.groupby("axis", sort=False)[col].transform(holm)
    order = ["group1", "group2", "axis", "n1", "n2", "mean1", "mean2", "sd1", "sd2", "t", "df", "p_t", "p_t_holm",
             "cohens_d", "median1", "median2", "U", "p_u", "p_u_holm", "effect_r"]
    axis_rank = {a: i for i, a in enumerate(axis_names)}
    pw = pw[order].sort_values("axis", key=lambda s: s.map(axis_rank), kind="stable")
    return pw.reset_index(drop=True)


def group_members(group_of_unit, group_labels, factorized=None) -> dict:
    """Each group's units as a boolean mask, from one factorisation of the
    labels (comparing every unit's label costs a pass per group)."""
    codes, labels = factorized or group_codes(group_of_unit)
    at = {v: k for k, v in enumerate(labels)}
    return {g: codes == at[g] if g in at else np.zeros(codes.size, dtype=bool) for g in group_labels}


def group_summaries(points, lw, group_of_unit, group_labels, axis_names, conn_labels, conf_level, members=None,
                    factorized=None):
    """Each group's mean point with its interval per axis, and its mean network."""
    D = len(axis_names)
    factorized = factorized or group_codes(group_of_unit)
    members = members or group_members(group_of_unit, group_labels, factorized)
    rows = []
    for g in group_labels:
        m = members[g]
        ci = _rz.modeling.mean_ci(np.ascontiguousarray(points[m, :D]), conf_level)
        for k in range(D):
            rows.append((g, axis_names[k], int(m.sum()), *ci[k]))
    means = pd.DataFrame(rows, columns=["group", "axis", "n", "mean", "lower", "upper"])
    return means, mean_networks(lw, group_of_unit, conn_labels, factorized)


def group_codes(group_of_unit):
    """Each unit's group as a number in the sorted order of the labels (-1
    without a group), and the labels in that order."""
    # On the array itself: a Series would first convert text labels to its
    # own string type.
    codes, labels = pd.factorize(np.asarray(group_of_unit), sort=True)
    return codes, pd.Index(labels)


def mean_networks(lw, group_of_unit, conn_labels, factorized=None) -> pd.DataFrame:
    """Each group's mean line weights, groups sorted.

    The sums are one product of a group indicator matrix with the line
    weights: a single pass over them, where a group-by walks them once per
    connection. ``factorized`` is ``group_codes(group_of_unit)`` when already made.
    """
    codes, labels = factorized or group_codes(group_of_unit)
    keep = codes >= 0
    indicator = np.zeros((len(labels), lw.shape[0]))
    indicator[codes[keep], np.flatnonzero(keep)] = 1.0
    sums = indicator @ lw
    counts = np.bincount(codes[keep], minlength=len(labels))
    return pd.DataFrame(sums / counts[:, None], index=pd.Index(labels, name="group"), columns=conn_labels)


def group_tests(points, lw, group_of_unit, group_labels, contrast, axis_names, conn_labels, conf_level) -> Tests:
    D = len(axis_names)
    factorized = group_codes(group_of_unit)
    members = group_members(group_of_unit, group_labels, factorized)
    means, nets = group_summaries(
        points, lw, group_of_unit, group_labels, axis_names, conn_labels, conf_level, members, factorized
    )
    a, b = contrast
    test = pd.DataFrame(
        _two_group(points[members[a], :D], points[members[b], :D]),
        index=pd.Index(list(axis_names), name="axis"),
    )
    tests = Tests(group_means=means, group_networks=nets, group_test=test, contrast=(a, b))
    if len(group_labels) >= 3:
        samples = [np.asarray(points[members[g], :D], dtype=float) for g in group_labels]
        tests.omnibus = _omnibus(samples, axis_names)
        tests.pairwise = _pairwise(points, members, group_labels, axis_names)
    return tests
