"""Group statistics on unit points: means with intervals, mean networks, tests.

Effect sizes take the first group of the contrast as the reference: t,
Cohen's d and the rank-biserial correlation are positive when the first
group tends to have the larger values.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pandas as pd

import _radozived as _rz

__all__ = ["Tests", "group_tests"]


@dataclass
class Tests:
    """Per-group mean points with intervals, mean line weights per group, and
    the two-group tests of the first contrast on each plotted axis."""

    group_means: pd.DataFrame
    group_networks: pd.DataFrame
    group_test: pd.DataFrame
    contrast: tuple


def group_tests(points, lw, group_of_unit, group_labels, contrast, axis_names, conn_labels, conf_level) -> Tests:
    D = len(axis_names)
    rows = []
    for g in group_labels:
        m = group_of_unit == g
        ci = _rz.modeling.mean_ci(np.ascontiguousarray(points[m, :D]), conf_level)
        for k in range(D):
            rows.append((g, axis_names[k], int(m.sum()), *ci[k]))
    means = pd.DataFrame(rows, columns=["group", "axis", "n", "mean", "lower", "upper"])
    nets = pd.DataFrame(lw, columns=conn_labels).groupby(group_of_unit, sort=True).mean()
    nets.index.name = "group"
    a, b = contrast
    st = _rz.modeling.group_stats(
        np.ascontiguousarray(points[group_of_unit == a, :D]), np.ascontiguousarray(points[group_of_unit == b, :D])
    )
    test = pd.DataFrame(
        {
            "n1": st.n1, "n2": st.n2,
            "mean1": st.means[0], "mean2": st.means[1], "sd1": st.sds[0], "sd2": st.sds[1],
            "t": st.t, "df": st.df, "p_t": st.pvalue_t, "cohens_d": st.cohens_d,
            "median1": st.medians[0], "median2": st.medians[1],
            # The primitive's rank-biserial is 1 - 2U/(n1 n2), negative when
            # the first group is larger; reported with the sign of t and d.
            "U": st.U, "p_u": st.pvalue_u, "effect_r": -np.asarray(st.effect_r),
        },
        index=pd.Index(list(axis_names), name="axis"),
    )
    return Tests(group_means=means, group_networks=nets, group_test=test, contrast=(a, b))
