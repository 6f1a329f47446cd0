"""The result of an analysis: labelled tables, a summary, result files."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import pandas as pd

__all__ = ["EnaResult", "format_p", "package_version"]


def package_version() -> str:
    try:
        from importlib.metadata import version

        return version("radozived")
    except Exception:  # noqa: BLE001 - running from a source tree
        return "0+unknown"


def format_p(p: float) -> str:
    """A p-value as text: never "p = 0" (below the smallest double it is a bound)."""
    if p is None or (isinstance(p, float) and math.isnan(p)):
        return "p = nan"
    if p < 1e-300:
        return "p < 1e-300"
    if p < 1e-4:
        return f"p = {p:.3e}"
    return f"p = {p:.4f}"


def _plain(v):
    """A table value as a JSON number: integers stay integers."""
    if isinstance(v, (bool, np.bool_)):
        return bool(v)
    if isinstance(v, (int, np.integer)):
        return int(v)
    if isinstance(v, (float, np.floating)):
        return float(v)
    return v


# Pairs listed per axis in the text summary; the pairwise table has them all.
_PAIRS_SHOWN = 10


def _many_group_lines(s: dict) -> list[str]:
    lines = []
    for a, o in s.get("omnibus", {}).items():
        lines.append(
            f"omnibus test on {a} ({o['k']} groups, {o['n']} units): Kruskal-Wallis H = {o['H']:.3f}, "
            f"df = {o['df_h']}, {format_p(o['p_kw'])}; Welch F = {o['F']:.3f}, df = {o['df1']}, {o['df2']:.2f}, "
            f"{format_p(o['p_welch'])}"
        )
        pairs = [r for r in s.get("pairwise", []) if r["axis"] == a]
        for r in pairs[:_PAIRS_SHOWN]:
            lines.append(
                f"  {r['group1']} vs {r['group2']} on {a}: Welch t = {r['t']:.3f}, Holm {format_p(r['p_t_holm'])}; "
                f"rank-sum U = {r['U']:.1f}, Holm {format_p(r['p_u_holm'])}"
            )
        if len(pairs) > _PAIRS_SHOWN:
            lines.append(f"  ... {len(pairs) - _PAIRS_SHOWN} more pairs on {a} in the pairwise table")
    return lines


@dataclass(repr=False)
class EnaResult:
    """Everything an analysis produced, as labelled pandas objects.

    units: one row per unit (its unit-column values, row count, group).
    networks: accumulated unit networks (units x connections "A & B", or
        "A > B" for directed ones); line_weights: the same normalised.
    rotation: connections x axes ("MR1", "SVD2", ...); eigenvalues per axis.
    points: unit points (centred line weights times the rotation);
        variance_explained: share of the total variance per axis.
    nodes, centroids, node_weights: node positions on the first num_dims
        axes, each unit's weighted node centroid and its node weights.
    goodness_of_fit: per axis, Pearson's r of point and centroid pair
        differences with its interval (r, lower, upper) and Spearman's rho
        (spearman), with spearman_method "exact" (all pairs) or "sampled"
        (spearman_pairs pairs drawn with a fixed seed, above 10,000 units).
    group_means, group_networks, group_test, contrast: per-group mean
        points with intervals, mean line weights, and the two-group tests
        (Welch t, Cohen's d, rank-sum) of the first contrast per axis.
    omnibus, pairwise: with three or more groups, Kruskal-Wallis and
        Welch's ANOVA per axis, and the two-group tests of every pair of
        groups with Holm-adjusted p-values (p_t_holm, p_u_holm; one family
        per axis and test). None with two groups.
    trajectories, trajectory_curves: group mean points per time slice and
        the polynomial curves fitted through them.
    notes: what the analysis had to say about the data (rows dropped, codes
        without connections); also printed by the command line.
    timings: seconds per step.

    Axis orientation: a means-rotation axis points from the first group of
    its pair to the second (the second group's mean is positive); every
    other axis has its largest-magnitude loading positive.
    """

    settings: dict
    codes: list
    units: pd.DataFrame
    networks: pd.DataFrame
    line_weights: pd.DataFrame
    rotation: pd.DataFrame
    eigenvalues: pd.Series
    points: pd.DataFrame
    variance_explained: pd.Series
    nodes: pd.DataFrame
    centroids: pd.DataFrame
    node_weights: pd.DataFrame
    goodness_of_fit: pd.DataFrame
    group_means: pd.DataFrame | None = None
    group_networks: pd.DataFrame | None = None
    group_test: pd.DataFrame | None = None
    contrast: tuple | None = None
    omnibus: pd.DataFrame | None = None
    pairwise: pd.DataFrame | None = None
    trajectories: pd.DataFrame | None = None
    trajectory_curves: pd.DataFrame | None = None
    notes: list = field(default_factory=list)
    timings: dict = field(default_factory=dict)
    provenance: dict = field(default_factory=dict)
    # The stage objects behind the tables (design, networks, space, fit).
    stages: dict = field(default_factory=dict, repr=False)

    @property
    def axes(self) -> list[str]:
        """Names of the plotted axes (the first ``num_dims`` rotation axes)."""
        return list(self.nodes.columns)

    def summary_dict(self) -> dict:
        ax = self.axes
        d = {
            "units": int(len(self.units)),
            "rows": int(self.settings["rows"]),
            "rows_dropped": int(self.settings.get("rows_dropped", 0)),
            "conversations": int(self.settings["conversations"]),
            "codes": list(self.codes),
            "connections": int(self.networks.shape[1]),
            "rotation": self.settings["rotation"],
            "axes": ax,
            "variance_explained": {a: float(self.variance_explained[a]) for a in ax},
            "goodness_of_fit": {
                r.pop("axis"): {k: _plain(v) for k, v in r.items()}
                for r in self.goodness_of_fit.reset_index().to_dict("records")
            },
            "notes": list(self.notes),
        }
        if self.group_test is not None:
            a = ax[0]
            # By records, so the group sizes stay integers.
            row = self.group_test.reset_index().to_dict("records")[ax.index(a)]
            row.pop("axis")
            d["group_test"] = {
                "groups": [str(g) for g in self.contrast],
                "axis": a,
                **{k: _plain(v) for k, v in row.items()},
            }
        if self.omnibus is not None:
            # By records, so counts stay integers.
            rows = self.omnibus.reset_index().to_dict("records")
            d["omnibus"] = {r.pop("axis"): {k: _plain(v) for k, v in r.items()} for r in rows}
        if self.pairwise is not None:
            d["pairwise"] = [{k: _plain(v) for k, v in r.items()} for r in self.pairwise.to_dict("records")]
        return d

    def summary(self) -> str:
        """A short human-readable summary."""
        s = self.summary_dict()
        lines = [
            f"units: {s['units']}  rows: {s['rows']}  conversations: {s['conversations']}",
            f"codes ({len(s['codes'])}): {', '.join(s['codes'])}",
            f"rotation: {s['rotation']}  axes: {', '.join(s['axes'])}",
            "variance explained: " + ", ".join(f"{a} {100 * v:.2f}%" for a, v in s["variance_explained"].items()),
            "goodness of fit (point-centroid r [CI]): "
            + ", ".join(f"{a} {g['r']:.4f} [{g['lower']:.4f}, {g['upper']:.4f}]" for a, g in s["goodness_of_fit"].items()),
        ]
        gof = s["goodness_of_fit"]
        first = next(iter(gof.values()), {})
        if "spearman" in first:
            how = "all" if first["spearman_method"] == "exact" else "a random sample of"
            lines.append(
                f"goodness of fit (Spearman rho over {how} {first['spearman_pairs']} unit pairs): "
                + ", ".join(f"{a} {g['spearman']:.4f}" for a, g in gof.items())
            )
        if "group_test" in s:
            g = s["group_test"]
            lines.append(
                f"group test on {g['axis']} ({g['groups'][0]} vs {g['groups'][1]}): "
                f"means {g['mean1']:.4g} vs {g['mean2']:.4g}, Welch t = {g['t']:.3f}, df = {g['df']:.2f}, "
                f"{format_p(g['p_t'])}; Cohen's d = {g['cohens_d']:.3f}; "
                f"rank-sum U = {g['U']:.1f}, {format_p(g['p_u'])}, r = {g['effect_r']:.3f}"
            )
        lines += _many_group_lines(s)
        for note in s["notes"]:
            lines.append(f"note: {note}")
        return "\n".join(lines)

    def tables(self) -> dict:
        """Every result table by file name (None where not computed)."""
        return {
            "units": self.units,
            "networks": self.networks,
            "line_weights": self.line_weights,
            "rotation": self.rotation,
            "eigenvalues": self.eigenvalues.to_frame("eigenvalue"),
            "points": self.points,
            "variance_explained": self.variance_explained.to_frame("variance_explained"),
            "nodes": self.nodes,
            "centroids": self.centroids,
            "node_weights": self.node_weights,
            "goodness_of_fit": self.goodness_of_fit,
            "group_means": self.group_means,
            "group_networks": self.group_networks,
            "group_test": self.group_test,
            "omnibus": self.omnibus,
            "pairwise": self.pairwise,
            "trajectories": self.trajectories,
            "trajectory_curves": self.trajectory_curves,
        }

    def summary_record(self) -> dict:
        """summary.json's content: the summary, every setting, how to reproduce."""
        summary = self.summary_dict()
        summary["settings"] = dict(self.settings)
        summary["provenance"] = dict(self.provenance)
        summary["timings_seconds"] = {k: round(v, 4) for k, v in self.timings.items()}
        return summary

    def to_folder(self, out, overwrite: bool = False) -> Path:
        """Write every table as CSV and the summary as JSON into ``out``.

        summary.json is written last, so a folder that has it is complete.
        """
        from .output import write_results

        return write_results(self, out, overwrite=overwrite)

    def save(self, path, overwrite: bool = False) -> Path:
        """Save the fitted model (see :func:`radozived.load_model`)."""
        from .model_io import save_model

        return save_model(self, path, overwrite=overwrite)

    def project(self, data, **kw):
        """Place new units in this model's space (never refitted)."""
        from .project import project

        return project(self, data, **kw)

    def to_html(self, path, **kw) -> Path:
        """Write the interactive report as one self-contained HTML file."""
        from .report import write_report

        return write_report(self, path, **kw)

    def __repr__(self) -> str:
        from .display import result_repr

        return result_repr(self)

    def _repr_html_(self) -> str:
        from .display import result_repr_html

        return result_repr_html(self)

    # Plot shortcuts (matplotlib is imported only when plotting).
    def plot_comparison(self, group1=None, group2=None, **kw):
        from . import plots

        return plots.plot_comparison(self, group1, group2, **kw)

    def plot_unit(self, unit, **kw):
        from . import plots

        return plots.plot_unit_network(self, unit, **kw)

    def plot_group(self, group, **kw):
        from . import plots

        return plots.plot_group_network(self, group, **kw)

    def plot_difference(self, group1=None, group2=None, **kw):
        from . import plots

        return plots.plot_difference_network(self, group1, group2, **kw)

    def plot_points(self, **kw):
        from . import plots

        return plots.plot_points(self, **kw)
