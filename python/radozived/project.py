"""Projection: new units placed in a fitted model's space, never refitted.

The new table is read and accumulated with the model's own settings (units,
conversations, codes, window, weighting); each new network is then placed
as the model places any network (:func:`radozived.space.place`: the model's
normalisation with the model's scale factor, the model's centre, the model's
rotation). Node weights follow the node solver's rule (each connection's
weight split between its two codes, each row scaled to L1 norm 1), and the
centroids are those weights times the model's node positions. Goodness of fit
correlates the new units' point and centroid differences on the plotted axes.

Projecting the data a model was fitted on reproduces its points exactly.
"""

from __future__ import annotations

import datetime as _dt
import time as _time
from dataclasses import dataclass, field, replace

import numpy as np
import pandas as pd

import _radozived as _rz

from .accumulate import accumulate, connection_labels
from .fit import Fit, goodness_table, sampled_pairs_beside, spearman_beside
from .options import Settings, WorkflowError, fmt_names
from .result import format_p, package_version
from .space import Space, line_weights, place_line_weights
from .stats import Tests, group_summaries, group_tests
from .table import Design, column_names, read_design
from .trajectories import CellProducts, cells_with_rows, trajectories

__all__ = ["Projection", "project", "node_weights", "tensor_levels"]

# project()'s default for groups: the model's group column, if the new data has it.
_MODEL_GROUPS = object()


@dataclass(repr=False)
class Projection:
    """New units in a model's space, as labelled pandas objects.

    units: one row per new unit (its unit-column values, row count, group).
    networks, line_weights: the new units' networks and line weights (the
        model's normalisation with the model's scale factor).
    points: the new units' points on every axis of the model.
    node_weights, centroids: each new unit's node weights and its weighted
        centroid of the model's node positions (plotted axes).
    goodness_of_fit: point-centroid correlation of the new units per axis.
    group_means, group_networks, group_test, contrast: as in the model, when
        the new data has a group column (the test only when it has both
        groups of the model's first contrast).
    trajectories, trajectory_curves: group means per time slice, when the
        model has a time column and the new data has it and groups.
    """

    settings: dict
    codes: list
    axes: list
    units: pd.DataFrame
    networks: pd.DataFrame
    line_weights: pd.DataFrame
    points: pd.DataFrame
    node_weights: pd.DataFrame
    centroids: pd.DataFrame
    goodness_of_fit: pd.DataFrame
    group_means: pd.DataFrame | None = None
    group_networks: pd.DataFrame | None = None
    group_test: pd.DataFrame | None = None
    contrast: tuple | None = None
    trajectories: pd.DataFrame | None = None
    trajectory_curves: pd.DataFrame | None = None
    notes: list = field(default_factory=list)
    provenance: dict = field(default_factory=dict)
    timings: dict = field(default_factory=dict)
    stages: dict = field(default_factory=dict, repr=False)

    def tables(self) -> dict:
        """Every table by file name (None where not computed)."""
        return {
            "units": self.units,
            "networks": self.networks,
            "line_weights": self.line_weights,
            "points": self.points,
            "node_weights": self.node_weights,
            "centroids": self.centroids,
            "goodness_of_fit": self.goodness_of_fit,
            "group_means": self.group_means,
            "group_networks": self.group_networks,
            "group_test": self.group_test,
            "trajectories": self.trajectories,
            "trajectory_curves": self.trajectory_curves,
        }

    def summary_dict(self) -> dict:
        d = {
            "projected_units": int(len(self.units)),
            "rows": int(self.provenance.get("rows_used", 0)),
            "codes": list(self.codes),
            "axes": list(self.axes),
            "goodness_of_fit": {
                a: {k: (v if isinstance(v, str) else float(v)) for k, v in self.goodness_of_fit.loc[a].items()}
                for a in self.axes
            },
            "notes": list(self.notes),
        }
        if self.group_test is not None:
            a = self.axes[0]
            d["group_test"] = {"groups": [str(g) for g in self.contrast], "axis": a,
                               **{k: float(v) for k, v in self.group_test.loc[a].items()}}
        return d

    def summary(self) -> str:
        """A short human-readable summary."""
        s = self.summary_dict()
        lines = [
            f"projected units: {s['projected_units']}  rows: {s['rows']}",
            "goodness of fit (point-centroid r [CI]): "
            + ", ".join(f"{a} {g['r']:.4f} [{g['lower']:.4f}, {g['upper']:.4f}]" for a, g in s["goodness_of_fit"].items()),
        ]
        if "group_test" in s:
            g = s["group_test"]
            lines.append(
                f"group test on {g['axis']} ({g['groups'][0]} vs {g['groups'][1]}): "
                f"Welch t = {g['t']:.3f}, {format_p(g['p_t'])}; rank-sum U = {g['U']:.1f}, {format_p(g['p_u'])}"
            )
        lines += [f"note: {n}" for n in s["notes"]]
        return "\n".join(lines)

    def summary_record(self) -> dict:
        """summary.json's content for a folder of projection results."""
        rec = self.summary_dict()
        rec["settings"] = dict(self.settings)
        rec["provenance"] = dict(self.provenance)
        rec["timings_seconds"] = {k: round(v, 4) for k, v in self.timings.items()}
        return rec

    def to_folder(self, out, overwrite: bool = False):
        """Write every table as CSV and the summary as JSON into ``out``."""
        from .output import write_results

        return write_results(self, out, overwrite=overwrite)

    def __repr__(self) -> str:
        gof = ", ".join(f"{a} r = {r:.3f}" for a, r in self.goodness_of_fit["r"].items())
        return f"<Projection {len(self.units)} new unit(s) on {', '.join(self.axes)}; fit: {gof}>"


def node_weights(lw: np.ndarray, n_codes: int, directed: bool) -> np.ndarray:
    """Each unit's weight on each code, as the node solver weighs them.

    An undirected connection gives half its weight to each of its two codes;
    a directed one its full weight to each (a self-connection once). Each row
    is then divided by its L1 norm, floored at 0.0001 (empty rows stay 0).
    """
    incidence = np.zeros((lw.shape[1], n_codes))
    if directed:
        # Flat position a*k + b holds the connection between codes a and b.
        for z in range(n_codes * n_codes):
            a, b = divmod(z, n_codes)
            incidence[z, a] = incidence[z, b] = 1.0
    else:
        z = 0
        for i in range(1, n_codes):
            for j in range(i):
                incidence[z, i] = incidence[z, j] = 0.5
                z += 1
    if incidence.shape[0] != lw.shape[1]:
        raise WorkflowError(f"{lw.shape[1]} connections do not fit {n_codes} codes")
    w = lw @ incidence
    return w / np.maximum(np.abs(w).sum(axis=1, keepdims=True), 1e-4)


def tensor_levels(frame: pd.DataFrame, s: Settings) -> dict:
    """Levels (sorted text) of each tensor factor column: the tensor's lookup keys."""
    if s.accumulation != "tensor" or s.tensor is None:
        return {}
    return {col: [str(v) for v in pd.Categorical(frame[col].astype(str)).categories] for col in s.tensor.factors}


def _model_settings(result, decay) -> Settings:
    s = result.stages.get("settings")
    if s is None or result.stages.get("space") is None:
        raise WorkflowError("this result holds no fitted space to project into (analyze() or load_model() give one)")
    name = result.settings.get("decay")
    if decay is not None:
        if name is None:
            raise WorkflowError("this model was accumulated without a decay function; a projection uses the model's own accumulation")
        return replace(s, decay=decay)
    if s.decay is None and name is not None and s.accumulation == "unit":
        raise WorkflowError(
            f"this model was accumulated with the decay function {name!r}, which a saved model cannot hold; "
            f"pass the same function again: project(data, decay={name})"
        )
    return s


def _check_codes(names: list, codes) -> None:
    missing = [c for c in codes if c not in names]
    if missing:
        raise WorkflowError(
            f"the new data has no column(s) {fmt_names(missing)} for the model's codes; "
            f"a model projects only data coded with its codes ({fmt_names(codes)})"
        )


def _check_tensor_levels(result, design: Design, s: Settings) -> None:
    model = result.stages.get("tensor_levels")
    if model is None and result.stages.get("design") is not None:
        model = tensor_levels(result.stages["design"].frame, s)
    for col, levels in tensor_levels(design.frame, s).items():
        if model is not None and col in model and levels != list(model[col]):
            raise WorkflowError(
                f"tensor factor {col!r} has levels {fmt_names(levels)} in the new data but {fmt_names(model[col])} "
                "in the model; the tensor's weights are looked up by level, so the levels must be the same"
            )


def _read(data, names: list, s: Settings, group_col):
    """The new table's design, read as the model read its own table.

    Rows without a group are dropped, as the model drops them; unlike the
    model, new data may hold a single group.
    """
    _check_codes(names, s.codes)
    keep_time = s.time is not None and s.time in names
    rs = replace(
        s, groups=None, contrast=None, rotation="svd", target=None, covariates=(), target_categorical=None,
        target2=None, time=s.time if keep_time else None, text=None,
    )
    return read_design(data, replace(rs, groups=group_col), min_groups=1), rs


def _group_tables(points, lw, d: Design, contrast, axes, conn, conf_level) -> Tests:
    """The model's group tables for the new units: means with intervals and
    mean networks, and the first contrast's tests when both its groups are here."""
    if contrast is not None and all(g in d.group_labels for g in contrast):
        return group_tests(points, lw, d.group_of_unit, d.group_labels, tuple(contrast), axes, conn, conf_level)
    means, nets = group_summaries(points, lw, d.group_of_unit, d.group_labels, axes, conn, conf_level)
    return Tests(group_means=means, group_networks=nets, group_test=None, contrast=None)


def project(result, data, *, groups=_MODEL_GROUPS, decay=None, progress=False) -> Projection:
    """Place the units of a new table in ``result``'s space (never refitted).

    Parameters
    ----------
    result : a fitted model (``analyze(...)`` or ``load_model(...)``).
    data : DataFrame or path of a CSV file with the model's unit,
        conversation and code columns.
    groups : column naming each new unit's group; default the model's group
        column when the new data has it; None for no groups.
    decay : for a saved model accumulated with a decay function: the same
        function again (a saved model holds only its name).
    progress : as for ``analyze``.
    """
    t0 = _time.perf_counter()
    if not (groups is _MODEL_GROUPS or groups is None or isinstance(groups, str)):
        raise WorkflowError(f"groups must be a column name (text) or None, not {groups!r}")
    s = _model_settings(result, decay)
    if progress is not False:
        s = replace(s, progress=progress)
    space: Space = result.stages["space"]
    names = column_names(data, s.sep)
    if groups is _MODEL_GROUPS:
        groups = s.groups if s.groups in names else None
    d, rs = _read(data, names, s, groups)
    _check_tensor_levels(result, d, s)
    t1 = _time.perf_counter()
    nodes = np.ascontiguousarray(result.nodes.to_numpy())
    D = nodes.shape[1]
    slices = None
    if groups is not None and rs.time is not None:
        # What the trajectories need of each (unit, time slice) cell is taken
        # as the cells are made: the cells themselves need not be kept.
        slices = CellProducts(d.n_units * len(d.time_labels), space.rotation[:, :D])
    # Spearman's sample of pairs depends on the number of units alone: it is
    # drawn while the networks accumulate (without the interpreter lock).
    pairs = sampled_pairs_beside(d.n_units)
    nets = accumulate(d, rs, cell_products=slices, fold=True)
    # The code matrix is needed only to accumulate. Let go of it now, and the
    # line weights reuse its memory. That memory is already mapped, which
    # costs far less than fresh pages, and the peak is lower too.
    d.X = np.zeros((0, d.X.shape[1]))
    t2 = _time.perf_counter()
    out = _place(result, d, rs, s, nets, space, nodes, groups, slices, pairs)
    out.timings = {"read": t1 - t0, "accumulate": t2 - t1, "place": _time.perf_counter() - t2}
    return out


def _trajectories(d: Design, nets, space: Space, D: int, products: CellProducts):
    has_rows = cells_with_rows(d.unit_idx, d.time_idx, d.n_units, len(d.time_labels))
    return trajectories(nets.slices, d.n_units, d.time_labels, d.group_of_unit, space, D, has_rows=has_rows, products=products)


def _place(result, d: Design, rs: Settings, s: Settings, nets, space: Space, nodes, groups, slices,
           pairs=None) -> Projection:
    """Points, centroids, fit, group tables and (with ``slices``, the
    cells' products) trajectories; ``pairs``, Spearman's sample of pairs
    when already begun."""
    D = nodes.shape[1]
    lw = line_weights(nets.values, space.normalize, space.scale)
    points = place_line_weights(space, lw)
    axes = list(space.axis_names)
    w = node_weights(lw, len(d.codes), s.directed)
    centroids = w @ nodes
    gof = _rz.modeling.ena_correlation(np.ascontiguousarray(points[:, :D]), np.ascontiguousarray(centroids), s.conf_level)
    # The rank correlation (native) runs beside what follows (mostly Python).
    spearman = spearman_beside(np.asarray(points[:, :D], dtype=float), centroids.astype(float), pairs)
    idx = d.units.index
    conn = connection_labels(d.codes, s.directed)
    out = Projection(
        settings=dict(result.settings),
        codes=list(d.codes),
        axes=axes[:D],
        units=d.units,
        # The large arrays are ours alone: no copy.
        networks=pd.DataFrame(nets.values, index=idx, columns=conn, copy=False),
        line_weights=pd.DataFrame(lw, index=idx, columns=conn, copy=False),
        points=pd.DataFrame(points, index=idx, columns=axes, copy=False),
        node_weights=pd.DataFrame(w, index=idx, columns=d.codes, copy=False),
        centroids=pd.DataFrame(centroids, index=idx, columns=axes[:D], copy=False),
        goodness_of_fit=None,
        notes=_notes(d, nets),
        provenance={
            "version": package_version(),
            "input": d.source,
            "model_input": result.provenance.get("input"),
            "rows_read": int(d.rows_read),
            "rows_used": int(len(d.unit_idx)),
            "dropped": dict(d.dropped),
            "created": _dt.datetime.now(_dt.timezone.utc).isoformat(timespec="seconds"),
        },
        stages={"design": d, "networks": nets, "space": space, "settings": rs},
    )
    if groups is not None:
        t = _group_tables(points, lw, d, space.contrast[0] if space.contrast else None, axes[:D], conn, s.conf_level)
        out.group_means, out.group_networks, out.group_test, out.contrast = t.group_means, t.group_networks, t.group_test, t.contrast
    if slices is not None:
        out.trajectories, out.trajectory_curves = _trajectories(d, nets, space, D, slices)
    rho, rho_method, rho_pairs = spearman()
    out.goodness_of_fit = goodness_table(
        Fit(nodes=nodes, centroids=centroids, weights=w, goodness_of_fit=np.asarray(gof),
            spearman=rho, spearman_method=rho_method, spearman_pairs=rho_pairs),
        axes[:D],
    )
    return out


def _notes(d: Design, nets) -> list[str]:
    notes = d.reading_notes()
    # Only a network of squared length 0 can be empty (tiny weights may
    # underflow there, so those few are looked at).
    maybe = np.flatnonzero(nets.squared_lengths == 0) if nets.squared_lengths is not None else slice(None)
    empty = int((~nets.values[maybe].any(axis=1)).sum())
    if empty:
        notes.append(f"{empty} new unit(s) make no connection; they sit at the model's image of an empty network")
    return notes
