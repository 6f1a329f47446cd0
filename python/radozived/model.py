"""The standard ENA analysis as one call: coded rows in, labelled results out.

Every numerical step is a call into the extension ``_radozived``; this module
only validates the table, groups rows by conversation and unit, keeps labels
and assembles pandas objects.
"""

from __future__ import annotations

import difflib
import json
import os
import sys
import time as _time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Mapping, Sequence

import numpy as np
import pandas as pd

import _radozived as _rz

__all__ = ["WorkflowError", "Tensor", "EnaResult", "analyze", "read_table"]

# accumulate_stanza's "all earlier rows" window.
UNBOUNDED = 2147483647


class WorkflowError(ValueError):
    """Bad input to the analysis workflow; the message is meant for users."""


@dataclass(frozen=True)
class Tensor:
    """Weights and windows for tensor accumulation.

    ``values`` is the flat column-major tensor, ``dims`` its shape (one axis
    per factor column, then the weight/window axis of length 2). With
    ``dims=[2]`` and no factors, ``values`` is ``[weight, window]``.
    ``factors`` are column names whose levels (sorted, 0-based) index the
    factor axes; ``receiver`` lists the axes taken from the response row.
    ``time`` names a numeric column of timestamps; without it the row's
    position inside its conversation is its time.
    """

    values: Sequence[float]
    dims: Sequence[int]
    factors: Sequence[str] = ()
    receiver: Sequence[int] = ()
    sender: Sequence[int] = ()
    mode: Sequence[int] = ()
    time: str | None = None


def _as_list(x) -> list:
    if x is None:
        return []
    if isinstance(x, str):
        return [x]
    return list(x)


def _fmt(names) -> str:
    return ", ".join(repr(str(n)) for n in names)


def read_table(data) -> pd.DataFrame:
    """A DataFrame as given, or the CSV at a path."""
    if isinstance(data, pd.DataFrame):
        return data
    if isinstance(data, (str, os.PathLike)):
        path = Path(data)
        if not path.exists():
            raise WorkflowError(f"data file not found: {path}")
        if path.is_dir():
            raise WorkflowError(f"data path is a directory, not a CSV file: {path}")
        try:
            return pd.read_csv(path)
        except pd.errors.EmptyDataError:
            raise WorkflowError(f"no rows left: data file is empty: {path}") from None
        except (pd.errors.ParserError, UnicodeDecodeError) as exc:
            first = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
            raise WorkflowError(f"cannot read CSV file {path}: {first}") from None
    raise WorkflowError(f"data must be a pandas DataFrame or a CSV path, not {type(data).__name__}")


def _check_columns(df: pd.DataFrame, wanted: Mapping[str, list]) -> None:
    have = [str(c) for c in df.columns]
    missing = []
    for role, cols in wanted.items():
        for c in cols:
            if c not in df.columns:
                missing.append((role, c))
    if not missing:
        return
    parts = []
    for role, c in missing:
        close = difflib.get_close_matches(str(c), have, n=1, cutoff=0.6)
        if not close:
            lower = {h.lower(): h for h in have}
            if str(c).lower() in lower:
                close = [lower[str(c).lower()]]
        hint = f" (did you mean {close[0]!r}?)" if close else ""
        parts.append(f"{role} column {str(c)!r}{hint}")
    raise WorkflowError("column(s) not found: " + "; ".join(parts))


def _code_matrix(df: pd.DataFrame, codes: list) -> np.ndarray:
    mat = np.empty((len(df), len(codes)), dtype=np.float64)
    for j, c in enumerate(codes):
        col = df[c]
        num = pd.to_numeric(col, errors="coerce")
        bad = num.isna() & col.notna()
        if bad.any():
            i = int(np.flatnonzero(bad.to_numpy())[0])
            raise WorkflowError(f"code column {c!r} has a non-numeric value {col.iloc[i]!r} (data row {i + 1})")
        if num.isna().any():
            i = int(np.flatnonzero(num.isna().to_numpy())[0])
            raise WorkflowError(f"code column {c!r} has a missing value (data row {i + 1})")
        v = num.to_numpy(dtype=np.float64)
        if not np.isfinite(v).all():
            i = int(np.flatnonzero(~np.isfinite(v))[0])
            raise WorkflowError(f"code column {c!r} has a non-finite value {v[i]!r} (data row {i + 1})")
        if (v < 0).any():
            i = int(np.flatnonzero(v < 0)[0])
            raise WorkflowError(f"code column {c!r} has a negative value {v[i]:g} (data row {i + 1}); code values must be >= 0")
        mat[:, j] = v
    return mat


def _keys(df: pd.DataFrame, cols: list) -> tuple[np.ndarray, list[str]]:
    """Integer key per row (in order of first appearance) and the key labels,
    the columns' values joined with "."."""
    codes = np.zeros(len(df), dtype=np.int64)
    parts = []
    span = 1
    for c in cols:
        k, u = pd.factorize(df[c], sort=False)
        span *= max(len(u), 1)
        if span >= 2**62:
            # Too many combinations for one integer: key on the joined labels.
            lab = df[cols[0]].astype(str)
            for c2 in cols[1:]:
                lab = lab + "." + df[c2].astype(str)
            k, u = pd.factorize(lab, sort=False)
            return k.astype(np.int64), [str(x) for x in u]
        codes = codes * len(u) + k
        parts.append(u)
    key, first = np.unique(codes, return_index=True)
    order = np.argsort(first, kind="stable")
    rank = np.empty_like(order)
    rank[order] = np.arange(order.size)
    row_key = rank[np.searchsorted(key, codes)]
    labels = []
    for kv in key[order]:
        vals = []
        for u in reversed(parts):
            kv, r = divmod(int(kv), len(u))
            vals.append(str(u[r]))
        labels.append(".".join(reversed(vals)))
    return row_key.astype(np.int64), labels


class _Progress:
    """Reports progress on stderr, but only once a step has run for a while."""

    def __init__(self, enabled, label: str, total: int, delay: float = 1.0, every: float = 0.5):
        self.cb = enabled if callable(enabled) else None
        self.enabled = bool(enabled)
        self.label, self.total = label, max(total, 1)
        self.start = _time.perf_counter()
        self.delay, self.every = delay, every
        self.last = None

    def __call__(self, done: int) -> None:
        if self.cb is not None:
            self.cb(self.label, done, self.total)
            return
        if not self.enabled:
            return
        now = _time.perf_counter()
        if now - self.start < self.delay or (self.last is not None and now - self.last < self.every):
            return
        self.last = now
        sys.stderr.write(f"\r{self.label}: {100 * done / self.total:5.1f}% ({done:,}/{self.total:,})")
        sys.stderr.flush()

    def close(self) -> None:
        if self.cb is None and self.enabled and self.last is not None:
            sys.stderr.write(f"\r{self.label}: 100.0% ({self.total:,}/{self.total:,})\n")
            sys.stderr.flush()


def _adder(target: np.ndarray, keys: np.ndarray):
    """A sink adding each accumulated row to the target row of its key."""
    flat = target.reshape(-1)
    width = np.arange(target.shape[1])

    def sink(src, rows):
        # Unbuffered adds on the flat view: repeated keys add up, and numpy's
        # one-dimensional add.at is several times faster than the 2-D form.
        np.add.at(flat, (keys[src][:, None] * target.shape[1] + width).ravel(), np.ascontiguousarray(rows).ravel())

    return sink


def _conversation_slices(conv: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Row order grouping rows by conversation (stable) and slice bounds."""
    order = np.argsort(conv, kind="stable")
    counts = np.bincount(conv)
    bounds = np.concatenate([[0], np.cumsum(counts)])
    return order, bounds


def _per_conversation(order, bounds, row_fn, sink, progress):
    """Accumulate each conversation on its own and credit its rows."""
    n_conv = len(bounds) - 1
    for c in range(n_conv):
        src = order[bounds[c] : bounds[c + 1]]
        if src.size:
            sink(src, row_fn(src))
        if c % 64 == 0 or c == n_conv - 1:
            progress(c + 1)


def _time_slices(values: pd.Series) -> tuple[np.ndarray, list[str]]:
    """Time-slice code per row and slice labels: the sorted distinct values,
    or ten equal-count bins of a numeric column with more than 20 values."""
    num = pd.to_numeric(values, errors="coerce")
    if num.notna().all() and num.nunique() > 20:
        cat = pd.qcut(num, 10, duplicates="drop")
        return cat.cat.codes.to_numpy().astype(np.int64), [str(c) for c in cat.cat.categories]
    key = num if num.notna().all() else values.astype(str)
    cats = sorted(pd.unique(key))
    return pd.Categorical(key, categories=cats).codes.astype(np.int64), [str(c) for c in cats]


def _row_function(df, X, accumulation, window_back, window_forward, binary, directed, decay, weight, tensor):
    """Connection rows of one conversation's rows (given as row positions)."""
    p = X.shape[1]
    if accumulation == "stanza":
        return lambda src: _rz.accumulation.accumulate_stanza(X[src], window_back, window_forward, binary, directed)
    if accumulation == "unit":
        if decay is None:
            cb = lambda h, idx: np.ones(idx.shape[0])  # noqa: E731
        else:
            cb = lambda h, idx: decay((h - idx).astype(np.float64))  # noqa: E731

        def unit_rows(src):
            # Every row of the conversation is a response row; its ground is
            # all earlier rows, whichever unit they belong to.
            res = _rz.accumulation.accumulate_unit_with_rows(X[src], list(range(src.size)), cb, True)
            return _rz.accumulation.finalize_row_connections(res.row_networks, p, directed, weight)

        return unit_rows
    t_values, t_dims, lookup, times = _tensor_inputs(df, tensor)

    def tensor_rows(src):
        times_c = times[src] if times is not None else np.arange(src.size, dtype=np.float64)
        res = _rz.accumulation.apply_tensor_unit(
            t_values, t_dims, list(tensor.sender), list(tensor.receiver), list(tensor.mode),
            np.ascontiguousarray(lookup[src]), list(range(src.size)), X[src], times_c, True,
        )
        return _rz.accumulation.finalize_row_connections(res.row_connection_counts, p, directed, weight)

    return tensor_rows


def _connection_labels(codes: list, directed: bool) -> list[str]:
    if not directed:
        return list(_rz.adjacency.connection_names(codes))
    p = len(codes)
    # Full vector order: position r + c*p holds the connection r -> c.
    return [f"{codes[k % p]} > {codes[k // p]}" for k in range(p * p)]


@dataclass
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
    goodness_of_fit: point-centroid correlation r with its interval per axis.
    group_means, group_networks, group_test, contrast: per-group mean
        points with intervals, mean line weights, and the two-group tests
        (Welch t, Cohen's d, rank-sum) of the first contrast per axis.
    trajectories, trajectory_curves: group mean points per time slice and
        the polynomial curves fitted through them.
    timings: seconds per step.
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
    trajectories: pd.DataFrame | None = None
    trajectory_curves: pd.DataFrame | None = None
    timings: dict = field(default_factory=dict)

    @property
    def axes(self) -> list[str]:
        """Names of the plotted axes (the first ``num_dims`` rotation axes)."""
        return list(self.nodes.columns)

    def summary_dict(self) -> dict:
        ax = self.axes
        d = {
            "units": int(len(self.units)),
            "rows": int(self.settings["rows"]),
            "conversations": int(self.settings["conversations"]),
            "codes": list(self.codes),
            "connections": int(self.networks.shape[1]),
            "rotation": self.settings["rotation"],
            "axes": ax,
            "variance_explained": {a: float(self.variance_explained[a]) for a in ax},
            "goodness_of_fit": {
                a: {k: float(v) for k, v in self.goodness_of_fit.loc[a].items()} for a in ax
            },
        }
        if self.group_test is not None:
            a = ax[0]
            row = self.group_test.loc[a]
            d["group_test"] = {
                "groups": [str(g) for g in self.contrast],
                "axis": a,
                **{k: (float(v) if isinstance(v, (float, np.floating, int, np.integer)) else v) for k, v in row.items()},
            }
        return d

    def summary(self) -> str:
        """A short human-readable summary."""
        s = self.summary_dict()
        lines = [
            f"units: {s['units']}  rows: {s['rows']}  conversations: {s['conversations']}",
            f"codes ({len(s['codes'])}): {', '.join(s['codes'])}",
            f"rotation: {s['rotation']}  axes: {', '.join(s['axes'])}",
            "variance explained: " + ", ".join(f"{a} {100 * v:.1f}%" for a, v in s["variance_explained"].items()),
            "goodness of fit (point-centroid r [CI]): "
            + ", ".join(f"{a} {g['r']:.3f} [{g['lower']:.3f}, {g['upper']:.3f}]" for a, g in s["goodness_of_fit"].items()),
        ]
        if "group_test" in s:
            g = s["group_test"]
            lines.append(
                f"group test on {g['axis']} ({g['groups'][0]} vs {g['groups'][1]}): "
                f"means {g['mean1']:.3f} vs {g['mean2']:.3f}, Welch t = {g['t']:.2f}, df = {g['df']:.1f}, "
                f"p = {g['p_t']:.3g}; Cohen's d = {g['cohens_d']:.2f}; rank-sum U = {g['U']:.1f}, p = {g['p_u']:.3g}"
            )
        return "\n".join(lines)

    def to_folder(self, out) -> Path:
        """Write every table as CSV and the summary as JSON into ``out``."""
        out = Path(out)
        out.mkdir(parents=True, exist_ok=True)
        tables = {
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
            "trajectories": self.trajectories,
            "trajectory_curves": self.trajectory_curves,
        }
        for name, t in tables.items():
            if t is not None:
                t.to_csv(out / f"{name}.csv", index=name not in ("trajectories", "trajectory_curves"))
        summary = self.summary_dict()
        summary["settings"] = {k: v for k, v in self.settings.items()}
        summary["timings_seconds"] = {k: round(v, 4) for k, v in self.timings.items()}
        with open(out / "summary.json", "w", encoding="utf-8") as fh:
            json.dump(summary, fh, indent=2, default=str)
        return out

    # Plot shortcuts (matplotlib is imported only when plotting).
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


def analyze(
    data,
    units,
    conversation,
    codes,
    *,
    groups: str | None = None,
    contrast: Sequence | None = None,
    accumulation: str = "stanza",
    window_back: int = 4,
    window_forward: int = 0,
    binary: bool = True,
    directed: bool = False,
    decay: Callable | None = None,
    weight: str | bool = "binary",
    tensor: Tensor | None = None,
    normalize: str | None = "normalize",
    rotation: str | None = None,
    target: str | None = None,
    covariates: Sequence[str] = (),
    target_categorical: bool | None = None,
    target2: str | None = None,
    time: str | None = None,
    num_dims: int = 2,
    conf_level: float = 0.95,
    progress=False,
) -> EnaResult:
    """Run the standard ENA analysis on a table of coded rows.

    Parameters
    ----------
    data : DataFrame or path of a CSV file, one row per coded line.
    units, conversation : column name(s); a unit or conversation is one
        combination of their values (labels joined with ".").
    codes : the code columns (at least two; numeric, >= 0).
    groups : column naming each unit's group; with two or more groups the
        default rotation is a means rotation contrasting them.
    contrast : pairs of group labels for the means-rotation axes, e.g.
        ``[("A", "B")]``; a single pair may be given as ``("A", "B")``.
        Default: consecutive pairs of the groups in sorted order.
    accumulation : "stanza" (moving window per conversation), "unit"
        (ground/response over all earlier rows of the conversation,
        weighted by ``decay``), or "tensor" (see :class:`Tensor`).
    window_back, window_forward, binary : stanza window (rows, focal row
        included; ``UNBOUNDED`` for all earlier rows) and binary counts.
    directed : directed (ordered) networks instead of undirected ones.
    decay : for "unit": callable mapping a float array of distances to
        weights; default equal weights.
    weight : weight model applied per response row before crediting it to
        the unit, for "unit" and "tensor": "binary", "product", "sqrt",
        "log1p".
    normalize : "normalize" (unit length rows), "scale" (divide by the
        largest norm) or None.
    rotation : "svd", "means" or "gmr"; default "gmr" with a ``target``,
        "means" with ``groups``, else "svd".
    target, covariates, target_categorical, target2 : for "gmr": unit-level
        columns; the first axis is the direction explained by ``target``
        after adjusting for ``covariates``; ``target2`` gives a second GMR
        axis, else the second axis is the leading SVD axis of the rest.
    time : column for trajectories of group means (needs ``groups``).
    num_dims : axes used for node positions, goodness of fit and plots.
    conf_level : level of the confidence intervals.
    progress : True to report accumulation progress on stderr when it takes
        long, or a callable ``(label, done, total)``.
    """
    timings: dict[str, float] = {}
    t0 = _time.perf_counter()

    def lap(name):
        nonlocal t0
        now = _time.perf_counter()
        timings[name] = now - t0
        t0 = now

    # The extension takes only real bools and ints for its flags and sizes.
    binary, directed = bool(binary), bool(directed)
    window_back, window_forward, num_dims = int(window_back), int(window_forward), int(num_dims)
    if isinstance(weight, (bool, np.bool_)):
        weight = bool(weight)
    elif not isinstance(weight, str):
        raise WorkflowError(f"weight must be a weight-model name or a bool, not {type(weight).__name__}")

    # ---- validate the table --------------------------------------------
    df = read_table(data)
    unit_cols, conv_cols, code_cols = _as_list(units), _as_list(conversation), _as_list(codes)
    if not unit_cols:
        raise WorkflowError("no unit columns given")
    if not conv_cols:
        raise WorkflowError("no conversation columns given")
    if len(code_cols) < 2:
        raise WorkflowError(f"need at least two code columns, got {len(code_cols)}" + (f": {_fmt(code_cols)}" if code_cols else ""))
    dup = sorted({c for c in code_cols if code_cols.count(c) > 1})
    if dup:
        raise WorkflowError(f"code column(s) listed twice: {_fmt(dup)}")
    if accumulation not in ("stanza", "unit", "tensor"):
        raise WorkflowError(f"accumulation must be 'stanza', 'unit' or 'tensor', not {accumulation!r}")
    if accumulation == "tensor" and tensor is None:
        raise WorkflowError("accumulation 'tensor' needs a Tensor (tensor=...)")
    if normalize not in ("normalize", "scale", None):
        raise WorkflowError(f"normalize must be 'normalize', 'scale' or None, not {normalize!r}")
    if num_dims < 1:
        raise WorkflowError(f"num_dims must be at least 1, got {num_dims}")
    if not 0 < conf_level < 1:
        raise WorkflowError(f"conf_level must lie between 0 and 1, got {conf_level}")
    if not (0 <= window_back <= UNBOUNDED and 0 <= window_forward <= UNBOUNDED):
        raise WorkflowError(f"window sizes must be >= 0, got window_back={window_back}, window_forward={window_forward}")
    if time is not None and groups is None:
        raise WorkflowError("trajectories over a time column need a grouping (groups=...)")
    if rotation is None:
        rotation = "gmr" if target is not None else ("means" if groups is not None else "svd")
    if rotation not in ("svd", "means", "gmr"):
        raise WorkflowError(f"rotation must be 'svd', 'means' or 'gmr', not {rotation!r}")
    if rotation == "means" and groups is None:
        raise WorkflowError("a means rotation needs a grouping column (groups=...)")
    if rotation == "gmr" and target is None:
        raise WorkflowError("a generalized means rotation needs a target column (target=...)")
    tensor_cols = []
    if accumulation == "tensor":
        tensor_cols = list(tensor.factors) + ([tensor.time] if tensor.time else [])
    _check_columns(
        df,
        {
            "unit": unit_cols,
            "conversation": conv_cols,
            "code": code_cols,
            "group": _as_list(groups),
            "time": _as_list(time),
            "target": _as_list(target) + _as_list(target2),
            "covariate": _as_list(covariates),
            "tensor factor": tensor_cols,
        },
    )
    n_input = len(df)
    key_cols = list(dict.fromkeys(unit_cols + conv_cols + _as_list(groups) + _as_list(time)))
    keep = df[key_cols].notna().all(axis=1)
    df = df.loc[keep].reset_index(drop=True)
    if len(df) == 0:
        if n_input == 0:
            raise WorkflowError("no rows left: the data has no rows")
        raise WorkflowError(f"no rows left after dropping rows with missing values in {_fmt(key_cols)}")
    X = _code_matrix(df, code_cols)
    unit_idx, unit_labels = _keys(df, unit_cols)
    conv_idx, conv_labels = _keys(df, conv_cols)
    n_units, p = len(unit_labels), len(code_cols)

    unit_table = df.groupby(unit_idx, sort=True)[unit_cols].first()
    unit_table.index = pd.Index(unit_labels, name="unit")
    unit_table["rows"] = np.bincount(unit_idx, minlength=n_units)

    group_of_unit = None
    group_labels: list = []
    if groups is not None:
        g = df[groups]
        per_unit = g.groupby(unit_idx).nunique()
        if (per_unit > 1).any():
            bad = unit_labels[int(per_unit.index[np.flatnonzero(per_unit.to_numpy() > 1)[0]])]
            raise WorkflowError(f"unit {bad!r} appears in more than one group of {groups!r}; groups must be constant within a unit")
        group_of_unit = g.groupby(unit_idx).first().to_numpy()
        group_labels = sorted(pd.unique(group_of_unit), key=lambda v: (str(type(v)), v))
        if len(group_labels) < 2:
            found = f" (found {len(group_labels)}: {_fmt(group_labels)})" if group_labels else ""
            raise WorkflowError(f"grouping column {groups!r} has fewer than two groups{found}")
        unit_table[groups] = group_of_unit
    lap("validate")

    # ---- accumulation ---------------------------------------------------
    K = p * p if directed else p * (p - 1) // 2
    nets = np.zeros((n_units, K))
    sink = _adder(nets, unit_idx)
    time_labels: list = []
    traj_nets = None
    traj_key = None
    if time is not None:
        time_codes, time_labels = _time_slices(df[time])
        n_t = len(time_labels)
        traj_key = unit_idx * n_t + time_codes
        traj_nets = np.zeros((n_units * n_t, K))
        # Credit rows to (unit, time slice) only; unit networks are the sums
        # over time slices, which saves a second pass over all rows.
        sink = _adder(traj_nets, traj_key)

    order, bounds = _conversation_slices(conv_idx)
    row_fn = _row_function(
        df, X, accumulation, window_back, window_forward, binary, directed, decay, weight, tensor
    )
    prog = _Progress(progress, "accumulating conversations", len(bounds) - 1)
    try:
        _per_conversation(order, bounds, row_fn, sink, prog)
    finally:
        prog.close()
    if traj_nets is not None:
        nets = traj_nets.reshape(n_units, len(time_labels), K).sum(axis=1)
    lap("accumulate")

    conn_labels = _connection_labels(code_cols, directed)
    networks = pd.DataFrame(nets, index=unit_table.index, columns=conn_labels)

    # ---- normalise, centre, rotate ---------------------------------------
    if normalize == "normalize":
        lw = _rz.normalization.normalize_networks(nets)
    elif normalize == "scale":
        lw = _rz.normalization.scale_networks(nets)
    else:
        lw = nets.copy()
    lap("normalize")
    if n_units < 2:
        raise WorkflowError(f"need at least two units to build a space, found {n_units}")
    centred = _rz.modeling.center_points(lw)
    lap("center")

    contrast_pairs: list = []
    if rotation == "means" or (groups is not None):
        contrast_pairs = _contrast_pairs(contrast, group_labels, groups)
    if rotation == "svd":
        rot = _rz.rotation.ena_svd(centred)
    elif rotation == "means":
        pairs = [
            (np.flatnonzero(group_of_unit == a).tolist(), np.flatnonzero(group_of_unit == b).tolist())
            for a, b in contrast_pairs
        ]
        if len(pairs) > K:
            raise WorkflowError(f"{len(pairs)} contrasts need at least as many connections; there are {K}")
        rot = _rz.rotation.means_rotation(centred, pairs)
    else:
        rot = _gmr(df, unit_idx, n_units, centred, target, covariates, target_categorical, target2)
    axis_names = list(rot.column_names)
    R = np.asarray(rot.rotation)
    if R.shape != (K, K):
        raise WorkflowError("the rotation failed (the SVD did not converge)")
    points = centred @ R
    lap("rotate")

    var = points.var(axis=0, ddof=1) if n_units > 1 else np.zeros(K)
    total = var.sum()
    var_expl = var / total if total > 0 else np.zeros_like(var)
    D = min(num_dims, K)
    if directed:
        npos = _rz.modeling.directed_node_positions(lw, points, D)
    else:
        npos = _rz.modeling.node_positions(lw, points, D)
    lap("node_positions")

    gof = _rz.modeling.ena_correlation(np.ascontiguousarray(points[:, :D]), npos.centroids, conf_level)
    lap("goodness_of_fit")

    idx = unit_table.index
    res = EnaResult(
        settings=dict(
            units=unit_cols, conversation=conv_cols, groups=groups, accumulation=accumulation,
            window_back=window_back, window_forward=window_forward, binary=binary, directed=directed,
            weight=weight if accumulation != "stanza" else None, normalize=normalize, rotation=rotation,
            target=target, covariates=list(covariates), time=time, num_dims=D, conf_level=conf_level,
            rows=len(df), rows_dropped=n_input - len(df), conversations=len(conv_labels),
        ),
        codes=code_cols,
        units=unit_table,
        networks=networks,
        line_weights=pd.DataFrame(lw, index=idx, columns=conn_labels),
        rotation=pd.DataFrame(R, index=pd.Index(conn_labels, name="connection"), columns=axis_names),
        eigenvalues=pd.Series(np.asarray(rot.eigenvalues), index=axis_names, name="eigenvalue"),
        points=pd.DataFrame(points, index=idx, columns=axis_names),
        variance_explained=pd.Series(var_expl, index=axis_names, name="variance_explained"),
        nodes=pd.DataFrame(npos.nodes, index=pd.Index(code_cols, name="code"), columns=axis_names[:D]),
        centroids=pd.DataFrame(npos.centroids, index=idx, columns=axis_names[:D]),
        node_weights=pd.DataFrame(npos.weights, index=idx, columns=code_cols),
        goodness_of_fit=pd.DataFrame(gof, index=pd.Index(axis_names[:D], name="axis"), columns=["r", "lower", "upper"]),
        timings=timings,
    )

    # ---- groups -------------------------------------------------------------
    if groups is not None:
        rows_ = []
        for gl in group_labels:
            m = group_of_unit == gl
            ci = _rz.modeling.mean_ci(np.ascontiguousarray(points[m, :D]), conf_level)
            for d in range(D):
                rows_.append((gl, axis_names[d], int(m.sum()), *ci[d]))
        res.group_means = pd.DataFrame(rows_, columns=["group", "axis", "n", "mean", "lower", "upper"])
        gn = pd.DataFrame(lw, columns=conn_labels).groupby(group_of_unit, sort=True).mean()
        gn.index.name = "group"
        res.group_networks = gn
        a, b = contrast_pairs[0]
        st = _rz.modeling.group_stats(
            np.ascontiguousarray(points[group_of_unit == a, :D]), np.ascontiguousarray(points[group_of_unit == b, :D])
        )
        res.contrast = (a, b)
        res.group_test = pd.DataFrame(
            {
                "n1": st.n1, "n2": st.n2,
                "mean1": st.means[0], "mean2": st.means[1], "sd1": st.sds[0], "sd2": st.sds[1],
                "t": st.t, "df": st.df, "p_t": st.pvalue_t, "cohens_d": st.cohens_d,
                "median1": st.medians[0], "median2": st.medians[1],
                "U": st.U, "p_u": st.pvalue_u, "effect_r": st.effect_r,
            },
            index=pd.Index(axis_names[:D], name="axis"),
        )
        lap("group_stats")

    # ---- trajectories -----------------------------------------------------
    if time is not None:
        res.trajectories, res.trajectory_curves = _trajectories(
            traj_nets, n_units, time_labels, group_of_unit, lw, R[:, :D], axis_names[:D], normalize
        )
        lap("trajectories")
    return res


def _contrast_pairs(contrast, group_labels, groups) -> list:
    if contrast is None:
        return [(group_labels[i], group_labels[i + 1]) for i in range(len(group_labels) - 1)]
    pairs = list(contrast)
    if len(pairs) == 2 and all(not isinstance(x, (list, tuple)) for x in pairs):
        pairs = [tuple(pairs)]
    out = []
    by_str = {str(g): g for g in group_labels}
    for pr in pairs:
        if len(pr) != 2:
            raise WorkflowError(f"each contrast must name two groups, got {pr!r}")
        resolved = []
        for g in pr:
            if g in group_labels:
                resolved.append(g)
            elif str(g) in by_str:
                resolved.append(by_str[str(g)])
            else:
                raise WorkflowError(f"contrast group {str(g)!r} is not a group of {groups!r} (groups: {_fmt(group_labels)})")
        if resolved[0] == resolved[1]:
            raise WorkflowError(f"a contrast needs two different groups, got {str(resolved[0])!r} twice")
        out.append(tuple(resolved))
    if not out:
        raise WorkflowError("no contrast given")
    return out


def _tensor_inputs(df, tensor: Tensor):
    vals = np.asarray(tensor.values, dtype=np.float64).ravel()
    dims = [int(d) for d in tensor.dims]
    F = len(tensor.factors)
    if len(dims) != F + 1:
        raise WorkflowError(f"tensor dims must have one entry per factor plus one (expected {F + 1}, got {len(dims)})")
    if dims[-1] != 2:
        raise WorkflowError("the last tensor axis must have length 2 (weight, window)")
    if int(np.prod(dims)) != vals.size:
        raise WorkflowError(f"tensor has {vals.size} values but dims {dims} need {int(np.prod(dims))}")
    for ax in list(tensor.receiver) + list(tensor.sender) + list(tensor.mode):
        if not 0 <= int(ax) < F:
            raise WorkflowError(f"tensor axis {ax} is not a factor axis (0..{F - 1})")
    lookup = np.zeros((len(df), F), dtype=np.int32)
    for f, col in enumerate(tensor.factors):
        cat = pd.Categorical(df[col].astype(str))
        if len(cat.categories) > dims[f]:
            raise WorkflowError(f"tensor factor {col!r} has {len(cat.categories)} levels but axis {f} has length {dims[f]}")
        lookup[:, f] = cat.codes
    times = None
    if tensor.time is not None:
        times = pd.to_numeric(df[tensor.time], errors="coerce").to_numpy(dtype=np.float64)
        if not np.isfinite(times).all():
            raise WorkflowError(f"tensor time column {tensor.time!r} must be numeric and complete")
    return vals, dims, lookup, times


def _gmr(df, unit_idx, n_units, centred, target, covariates, categorical, target2):
    def unit_values(col):
        return df[col].groupby(unit_idx).first().reindex(range(n_units))

    def model_for(col, cat_flag):
        t = unit_values(col)
        is_cat = cat_flag if cat_flag is not None else not pd.api.types.is_numeric_dtype(t)
        if is_cat:
            cats = sorted(pd.unique(t.astype(str)))
            if len(cats) < 2:
                raise WorkflowError(f"target column {col!r} has fewer than two groups")
            codes = pd.Categorical(t.astype(str), categories=cats).codes.astype(np.float64)
            dummies = np.column_stack([(codes == k).astype(float) for k in range(1, len(cats))])
            tcols, tvec, ngr = dummies, codes, len(cats)
        else:
            tvec = pd.to_numeric(t, errors="coerce").to_numpy(dtype=np.float64)
            if not np.isfinite(tvec).all():
                raise WorkflowError(f"target column {col!r} must be numeric (or pass target_categorical=True)")
            tcols, ngr = tvec[:, None], 0
        cov = []
        for c in covariates:
            v = unit_values(c)
            if pd.api.types.is_numeric_dtype(v):
                cov.append(v.to_numpy(dtype=np.float64)[:, None])
            else:
                d = pd.get_dummies(v.astype(str), drop_first=True, dtype=float).to_numpy()
                cov.append(d)
        M = np.column_stack([tcols] + cov) if cov else tcols
        if not np.isfinite(M).all():
            raise WorkflowError("covariates must be complete and numeric (or categorical)")
        return np.ascontiguousarray(M, dtype=np.float64), tvec, list(range(tcols.shape[1])), bool(is_cat), ngr

    xm, xt, x1, xc, xg = model_for(target, categorical)
    if target2 is not None:
        ym, yt, y1, yc, yg = model_for(target2, None)
        has_y = True
    else:
        ym, yt, y1, yc, yg = np.zeros((0, 0)), np.zeros(0), [], False, 0
        has_y = False
    return _rz.rotation.generalized_means_rotation(
        centred, xm, xt, x1, xc, xg, [], has_y, ym, yt, y1, yc, yg
    )


def _trajectories(traj_nets, n_units, time_labels, group_of_unit, lw_model, R, axis_names, normalize):
    """Group mean points per time slice, in the model's space, with fitted curves."""
    n_t = len(time_labels)
    if normalize == "normalize":
        lw_t = _rz.normalization.normalize_networks(traj_nets)
    elif normalize == "scale":
        lw_t = _rz.normalization.scale_networks(traj_nets)
    else:
        lw_t = traj_nets
    # Project into the model's space: the model's centre, then its axes.
    pts = (lw_t - lw_model.mean(axis=0)) @ R
    present = traj_nets.any(axis=1)
    unit = np.repeat(np.arange(n_units), n_t)
    tcode = np.tile(np.arange(n_t), n_units)
    frame = pd.DataFrame(pts, columns=axis_names)
    frame["group"] = group_of_unit[unit]
    frame["time"] = tcode
    frame = frame[present]
    agg = frame.groupby(["group", "time"], sort=True)
    means = agg[axis_names].mean()
    means["n_units"] = agg.size()
    means = means.reset_index()
    means["time"] = [time_labels[i] for i in means["time"]]
    means["time_index"] = [time_labels.index(t) for t in means["time"]]
    curves = []
    if len(axis_names) >= 2:
        for g, sub in means.groupby("group", sort=True):
            if len(sub) < 2:
                continue
            tt = sub["time_index"].to_numpy(dtype=np.float64) / max(n_t - 1, 1)
            fit = _rz.trajectory.fit_poly(
                np.ascontiguousarray(sub[axis_names[:2]].to_numpy(dtype=np.float64)), tt, min(3, max(len(sub) - 2, 1))
            )
            te = np.linspace(tt.min(), tt.max(), 50)
            xy = _rz.trajectory.eval_curve(np.asarray(fit["coeffs_x"]), np.asarray(fit["coeffs_y"]), te)
            c = pd.DataFrame(xy, columns=axis_names[:2])
            c.insert(0, "t", te)
            c.insert(0, "group", g)
            c["degree"] = fit["degree"]
            curves.append(c)
    curves_df = pd.concat(curves, ignore_index=True) if curves else None
    return means, curves_df
