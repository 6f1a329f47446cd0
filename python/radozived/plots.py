"""Plots of an analysis: network graphs, unit points, group means, trajectories.

Every plot function draws into ``ax`` (a matplotlib Axes) when given one and
otherwise into a new figure, and returns the Axes, so figures with several
panels are built the usual matplotlib way. New figures use matplotlib's
object API on the non-interactive Agg canvas: plotting never opens a window
and never changes the caller's pyplot backend.

Options of the network plots (``plot_unit_network``, ``plot_group_network``,
``plot_difference_network``, ``plot_comparison``):

axes : two axis names, e.g. ``("MR1", "SVD3")``; default the first two.
    Node positions on an axis beyond the model's ``num_dims`` are fitted
    here the same way the model fits them (one axis at a time, so the
    positions on the fitted axes are unchanged).
width_scale, opacity_scale : factors (>= 0) on the edge widths and
    opacities; the line-weight scale in the legend follows them.
node_size : "weight" (area by the summed weight of the code's connections)
    or a number (every code that size, in points squared).
labels, fontsize : code labels on or off, and their size in points.
title : None for the standard title, a text, or False for none.
colors : ``{group: colour}`` for any of the groups.
show_points, show_means : overlay the unit points, and the group means
    with their confidence intervals (points and nodes share the axes).
directed_style : for directed networks, "arrows" (one curved arrow per
    direction) or "split" (each edge split at its middle; the half beside a
    code shows the connections into it, so the thicker half marks the
    stronger direction).
legend : draw the legend (True) or not.

``plot_points`` takes axes, colors, title, legend, show_means, point_size and
point_alpha (default: smaller and more transparent markers the more units
there are); ``plot_trajectories`` takes axes, colors, title and legend.
Bad options raise :class:`radozived.WorkflowError` naming the option.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Mapping
from pathlib import Path
from types import SimpleNamespace

import numpy as np
from matplotlib.axes import Axes
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.colors import is_color_like
from matplotlib.figure import Figure
from matplotlib.lines import Line2D
from matplotlib.patches import FancyArrowPatch
from matplotlib.text import Text

from .options import WorkflowError, fmt_names
from .result import format_p

__all__ = [
    "plot_unit_network",
    "plot_group_network",
    "plot_difference_network",
    "plot_comparison",
    "plot_points",
    "plot_trajectories",
    "save_figure",
    "write_plots",
]

_PALETTE = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2", "#17becf"]
_EDGE = "#444444"
_NODE = "#222222"

_NETWORK_OPTIONS = {
    "axes": None, "width_scale": 1.0, "opacity_scale": 1.0, "node_size": "weight", "labels": True,
    "fontsize": 9.5, "title": None, "colors": None, "show_points": False, "show_means": False,
    "directed_style": "arrows", "legend": True,
}
_POINTS_OPTIONS = {
    "axes": None, "colors": None, "title": None, "legend": True, "show_means": True, "point_size": None,
    "point_alpha": None,
}
_TRAJECTORY_OPTIONS = {"axes": None, "colors": None, "title": None, "legend": True}


# ---------------------------------------------------------------- options

def _number(name, v, low=0.0, strict=False) -> float:
    ok = isinstance(v, numbers.Real) and not isinstance(v, bool) and math.isfinite(v)
    ok = ok and (v > low if strict else v >= low)
    if not ok:
        bound = f"> {low:g}" if strict else f">= {low:g}"
        raise WorkflowError(f"{name}: must be a number {bound}, not {v!r}")
    return float(v)


def _flag(name, v) -> bool:
    if not isinstance(v, (bool, np.bool_)):
        raise WorkflowError(f"{name}: must be True or False, not {v!r}")
    return bool(v)


def _groups(result) -> list:
    """Groups in the order of the group means table (the colour order)."""
    if result.group_means is None:
        return []
    return list(dict.fromkeys(result.group_means["group"]))


def _group_key(result, group, option="group"):
    groups = _groups(result)
    if not groups:
        raise WorkflowError(f"{option}: the analysis has no groups (analyze with groups=...)")
    if group in groups:
        return group
    by_str = {str(g): g for g in groups}
    if str(group) in by_str:
        return by_str[str(group)]
    raise WorkflowError(f"{option}: unknown group {str(group)!r}; the groups are {fmt_names(groups)}")


def _resolve_axes(result, axes) -> list:
    names = list(result.points.columns)
    if axes is None:
        if len(names) < 2:
            raise WorkflowError(f"axes: the space has one axis ({names[0] if names else 'none'}); plots need two")
        return list(result.axes[:2]) if len(result.axes) >= 2 else names[:2]
    if isinstance(axes, str) or not hasattr(axes, "__len__") or len(axes) != 2:
        example = f"({names[0]!r}, {names[1 % len(names)]!r})"
        raise WorkflowError(f"axes: give two axis names, e.g. axes={example}, not {axes!r}")
    shown = fmt_names(names) if len(names) <= 8 else f"{fmt_names(names[:6])}, ..., {names[-1]!r}"
    out = []
    for a in axes:
        if str(a) not in names:
            raise WorkflowError(f"axes: unknown axis {str(a)!r}; the axes are {shown}")
        out.append(str(a))
    if out[0] == out[1]:
        raise WorkflowError(f"axes: give two different axes, not {out[0]!r} twice")
    return out


def _resolve_colors(result, colors) -> dict:
    out = {g: _PALETTE[i % len(_PALETTE)] for i, g in enumerate(_groups(result))}
    if colors is None:
        return out
    if not isinstance(colors, Mapping):
        raise WorkflowError(f"colors: give a mapping of group to colour, e.g. {{'A': 'tab:blue'}}, not {colors!r}")
    for g, c in colors.items():
        key = _group_key(result, g, "colors")
        if not is_color_like(c):
            raise WorkflowError(f"colors: {c!r} (for group {str(g)!r}) is not a matplotlib colour")
        out[key] = c
    return out


def _options(result, kw: dict, defaults: dict) -> SimpleNamespace:
    """Checked options with defaults filled in; every refusal names its option."""
    for name in kw:
        if name not in defaults:
            raise WorkflowError(f"{name}: unknown option; the options are {', '.join(defaults)}")
    o = SimpleNamespace(**{**defaults, **kw})
    o.axes = _resolve_axes(result, o.axes)
    o.colors = _resolve_colors(result, o.colors)
    if o.title is not None and o.title is not False and not isinstance(o.title, str):
        raise WorkflowError(f"title: give a text, or False for no title, not {o.title!r}")
    for name in ("labels", "show_points", "show_means", "legend"):
        if name in defaults:
            setattr(o, name, _flag(name, getattr(o, name)))
    for name in ("width_scale", "opacity_scale"):
        if name in defaults:
            setattr(o, name, _number(name, getattr(o, name)))
    if "fontsize" in defaults:
        o.fontsize = _number("fontsize", o.fontsize, strict=True)
    if "node_size" in defaults and not (isinstance(o.node_size, str) and o.node_size == "weight"):
        if isinstance(o.node_size, str):
            raise WorkflowError(f"node_size: give 'weight' or a number >= 0, not {o.node_size!r}")
        o.node_size = _number("node_size", o.node_size)
    if "directed_style" in defaults and o.directed_style not in ("arrows", "split"):
        raise WorkflowError(f"directed_style: give 'arrows' or 'split', not {o.directed_style!r}")
    if "point_size" in defaults and o.point_size is not None:
        o.point_size = _number("point_size", o.point_size, strict=True)
    if "point_alpha" in defaults and o.point_alpha is not None:
        o.point_alpha = _number("point_alpha", o.point_alpha, strict=True)
        if o.point_alpha > 1:
            raise WorkflowError(f"point_alpha: must be at most 1, not {o.point_alpha!r}")
    return o


def _target(ax, size=(7.5, 8.0)) -> Axes:
    """The Axes to draw into: the caller's, or a new figure's."""
    if ax is not None:
        if not isinstance(ax, Axes):
            raise WorkflowError(f"ax: give a matplotlib Axes, not {type(ax).__name__}")
        return ax
    fig = Figure(figsize=size, dpi=110, layout="constrained")
    FigureCanvasAgg(fig)
    return fig.add_subplot(1, 1, 1)


def _plain(text) -> str:
    """Data text (a code, group, unit or time label) as matplotlib shows it
    literally: a pair of "$" would otherwise be read as mathtext, which
    mislabels the plot or fails to draw it."""
    return str(text).replace("$", r"\$")


def _title(ax, o, default: str) -> None:
    ax.set_title(default if o.title is None else (o.title or ""))


# ------------------------------------------------------------- geometry

def _axis_label(result, axis: str) -> str:
    return f"{axis} ({100 * float(result.variance_explained[axis]):.1f}% variance)"


def _label_axes(ax, result, axes) -> None:
    ax.axhline(0, color="0.85", lw=0.8, zorder=0)
    ax.axvline(0, color="0.85", lw=0.8, zorder=0)
    ax.set_xlabel(_axis_label(result, axes[0]))
    ax.set_ylabel(_axis_label(result, axes[1]))


def _node_xy(result, axes) -> np.ndarray:
    """Node positions on two axes: the model's where it has them, fitted here otherwise."""
    if all(a in result.nodes.columns for a in axes):
        return result.nodes[axes].to_numpy(dtype=float)
    import _radozived as _rz

    from .fit import native_stderr_captured

    # The solver fits each axis on its own, so fitting just these two axes
    # gives the positions the model would have had with more dimensions.
    solver = _rz.modeling.directed_node_positions if result.settings["directed"] else _rz.modeling.node_positions
    lw = np.ascontiguousarray(result.line_weights.to_numpy(dtype=float))
    pts = np.ascontiguousarray(result.points[axes].to_numpy(dtype=float))
    with native_stderr_captured():
        return np.asarray(solver(lw, pts, 2).nodes)


def _unit_groups(result) -> np.ndarray | None:
    col = result.settings.get("groups")
    return None if col is None else result.units[col].to_numpy()


def _group_means(result, axes, groups) -> dict:
    """{group: (mean, lower, upper)} on two axes, each an array of 2."""
    gm = result.group_means
    out = {}
    if gm is not None and set(axes) <= set(gm["axis"]):
        for g in groups:
            rows = [gm[(gm["group"] == g) & (gm["axis"] == a)].iloc[0] for a in axes]
            out[g] = tuple(np.array([float(r[c]) for r in rows]) for c in ("mean", "lower", "upper"))
        return out
    import _radozived as _rz

    member = _unit_groups(result)
    pts = result.points[axes].to_numpy(dtype=float)
    level = float(result.settings["conf_level"])
    for g in groups:
        ci = np.asarray(_rz.modeling.mean_ci(np.ascontiguousarray(pts[member == g]), level))
        out[g] = (ci[:, 0], ci[:, 1], ci[:, 2])
    return out


def _limits(ax, pts: np.ndarray, margin=0.22) -> None:
    # An interval of a one-unit group is NaN: it has no extent to hold.
    pts = pts[np.isfinite(pts).all(axis=1)]
    lo, hi = pts.min(axis=0), pts.max(axis=0)
    span = float(max(hi[0] - lo[0], hi[1] - lo[1], 1e-9))
    mid = (lo + hi) / 2
    half = span / 2 * (1 + 2 * margin)
    ax.set_xlim(mid[0] - half, mid[0] + half)
    ax.set_ylim(mid[1] - half, mid[1] + half)
    ax.set_aspect("equal", adjustable="box")


def _overlay_extent(result, o, point_groups, mean_groups) -> list:
    """Every position the overlays will occupy, so the limits can hold them."""
    out = []
    if o.show_points:
        pts = result.points[o.axes].to_numpy(dtype=float)
        member = _unit_groups(result)
        if member is not None and point_groups:
            pts = pts[np.isin(member, point_groups)]
        out.append(pts)
    for mean, lower, upper in _group_means(result, o.axes, mean_groups).values():
        out.append(np.vstack([mean, lower, upper] if o.show_means else [mean]))
    return out


# ------------------------------------------------------ points and means

def _point_style(n: int) -> tuple[float, float]:
    """Marker area and opacity for n points: today's look up to a few
    hundred units, then smaller and fainter so dense regions stay legible."""
    if n <= 400:
        return 16.0, 0.45
    f = math.sqrt(400 / n)
    return max(2.0, 16.0 * f), max(0.08, 0.45 * math.sqrt(f))


def _draw_unit_points(ax, result, axes, colors, groups, size=None, alpha=None, zorder=1.0) -> list:
    """Unit points of the given groups (all units without groups) in one
    collection, in a fixed shuffled order, so no group hides another."""
    pts = result.points[axes].to_numpy(dtype=float)
    member = _unit_groups(result)
    if member is None:
        keep = np.arange(len(pts))
        col = np.array([_PALETTE[0]] * len(pts), dtype=object)
        handles_for = [(None, _PALETTE[0], len(pts))]
    else:
        keep = np.flatnonzero(np.isin(member, groups))
        col = np.array([colors.get(g, _EDGE) for g in member], dtype=object)
        handles_for = [(g, colors[g], int((member == g).sum())) for g in groups]
    auto_s, auto_a = _point_style(len(keep))
    s = auto_s if size is None else size
    a = auto_a if alpha is None else alpha
    order = keep[np.random.default_rng(0).permutation(len(keep))]
    ax.scatter(pts[order, 0], pts[order, 1], s=s, c=list(col[order]), alpha=a, linewidths=0, zorder=zorder)
    ms = max(3.0, math.sqrt(s))
    return [
        Line2D([], [], marker="o", ls="", color=c, alpha=max(a, 0.6), markersize=ms,
               label="units" if g is None else f"{_plain(g)} units (n={n})")
        for g, c, n in handles_for
    ]


def _draw_means(ax, result, axes, colors, groups, with_ci: bool) -> list:
    """Group mean points (with their intervals when asked), drawn on top."""
    level = int(round(100 * float(result.settings["conf_level"])))
    handles = []
    for g, (mean, lower, upper) in _group_means(result, axes, groups).items():
        col = colors[g]
        if with_ci:
            ax.errorbar(
                mean[0], mean[1], xerr=[[mean[0] - lower[0]], [upper[0] - mean[0]]],
                yerr=[[mean[1] - lower[1]], [upper[1] - mean[1]]], fmt="s", ms=9, color=col,
                markeredgecolor="black", ecolor=col, elinewidth=2.2, capsize=5, zorder=5,
            )
            label = f"{_plain(g)} mean, {level}% CI"
        else:
            ax.scatter([mean[0]], [mean[1]], s=110, marker="s", c=col, edgecolors="black", linewidths=1.2, zorder=5)
            label = f"mean point of {_plain(g)}"
        handles.append(Line2D([], [], marker="s", ls="", color=col, markeredgecolor="black", markersize=9, label=label))
    return handles


# ---------------------------------------------------------------- networks

def _pairs(p: int, directed: bool):
    """(connection position, code a, code b) in the library's vector orders;
    for directed networks a is the sender (ground) and b the response."""
    if directed:
        return [(k, k % p, k // p) for k in range(p * p) if k % p != k // p]
    out, k = [], 0
    for i in range(1, p):
        for j in range(i):
            out.append((k, j, i))
            k += 1
    return out


def _edge_style(rel: float, o) -> tuple[float, float]:
    """Line width and opacity for a weight relative to the largest one; the
    square brings out the strongest connections of dense mean networks."""
    r2 = rel * rel
    return (0.3 + 7.5 * r2) * o.width_scale, min(1.0, (0.12 + 0.83 * r2) * o.opacity_scale)


def _scale_handles(o, color, wmax, what="weight") -> list:
    """The line-weight scale: what a line of each width means."""
    out = []
    for rel in (0.25, 0.5, 1.0):
        lw, alpha = _edge_style(rel, o)
        out.append(Line2D([], [], color=color, lw=lw, alpha=alpha, label=f"{what} {rel * wmax:.2g}"))
    return out


def _edge_max(p: int, directed: bool, w: np.ndarray) -> float:
    """The largest weight drawn (self-connections are not edges), or 1."""
    drawn = np.abs(w[[k for k, _, _ in _pairs(p, directed)]])
    drawn = drawn[np.isfinite(drawn)]
    return float(drawn.max()) if drawn.size and drawn.max() > 0 else 1.0


def _node_weights(p: int, directed: bool, w: np.ndarray) -> np.ndarray:
    node_w = np.zeros(p)
    for k, a, b in _pairs(p, directed):
        if np.isfinite(w[k]):
            node_w[a] += abs(w[k])
            node_w[b] += abs(w[k])
    return node_w


def _draw_edges(ax, xy, w, wmax, edge_color, o, directed) -> None:
    pairs = _pairs(xy.shape[0], directed)
    if directed and o.directed_style == "split":
        # Each half runs from the middle to the code it points into.
        mid = {(a, b): (xy[a] + xy[b]) / 2 for _, a, b in pairs}
        segments = [(w[k], mid[(min(a, b), max(a, b))], xy[b]) for k, a, b in pairs]
    else:
        segments = [(w[k], xy[a], xy[b]) for k, a, b in pairs]
    for val, start, end in sorted(segments, key=lambda s: abs(s[0])):
        if not np.isfinite(val) or abs(val) <= 1e-12 * wmax:
            continue
        rel = min(abs(val) / wmax, 1.0)
        lw, alpha = _edge_style(rel, o)
        col = edge_color(val)
        if directed and o.directed_style == "arrows":
            ax.add_patch(FancyArrowPatch(
                start, end, arrowstyle="-|>", mutation_scale=(8 + 10 * rel) * max(o.width_scale, 0.3) ** 0.5,
                lw=lw * 0.7, connectionstyle="arc3,rad=0.18", color=col, alpha=alpha, zorder=2, shrinkA=9, shrinkB=9,
            ))
        else:
            ax.plot([start[0], end[0]], [start[1], end[1]], color=col, lw=lw, alpha=alpha, zorder=2,
                    solid_capstyle="butt" if directed else "round")


def _direction_handle(o) -> Line2D:
    if o.directed_style == "arrows":
        return Line2D([], [], color=_EDGE, lw=1.2, marker=">", markersize=6, label="arrow A → B: B responding to A")
    return Line2D([], [], color=_EDGE, lw=3, label="split edge: the half beside a code shows connections into it")


def _draw_network(ax, result, o, w, *, title, edge_color, scale=None, handles=(), marks=(),
                  point_groups=(), mean_groups=(), extra_extent=(), what="weight", scale_color=_EDGE):
    """Draw a network given one weight per connection (signed for differences).

    ``scale`` = (largest edge weight, largest node weight) fixes the widths
    and node sizes; plots that are to be compared share it. Returns the
    legend entries by kind (lead, points, marks, means, scale, direction,
    node), drawn below the Axes in that order when the legend is on.
    """
    directed = bool(result.settings["directed"])
    codes = list(result.codes)
    xy = _node_xy(result, o.axes)
    w = np.asarray(w, dtype=float)
    node_w = _node_weights(len(codes), directed, w)
    if scale is None:
        scale = (_edge_max(len(codes), directed, w), float(node_w.max()) or 1.0)
    wmax, nmax = scale
    extent = [xy, *(np.atleast_2d(m[0]) for m in marks), *extra_extent,
              *_overlay_extent(result, o, point_groups, mean_groups)]
    _limits(ax, np.vstack(extent))
    legend = {"lead": list(handles), "points": [], "marks": [], "means": []}
    if o.show_points:
        legend["points"] = _draw_unit_points(ax, result, o.axes, o.colors, list(point_groups), zorder=1.0)
    _draw_edges(ax, xy, w, wmax, edge_color, o, directed)
    if o.node_size == "weight":
        sizes = 30 + 200 * node_w / nmax
        node_label = "code (size: summed connection weight)" if what == "weight" else "code (size: summed |difference|)"
    else:
        sizes = np.full(len(codes), o.node_size)
        node_label = "code (fixed size)"
    ax.scatter(xy[:, 0], xy[:, 1], s=sizes, c=_NODE, zorder=4, edgecolors="white", linewidths=1.0)
    for pt, label, col, marker in marks:
        edge = None if marker in ("+", "x") else "black"
        ax.scatter([pt[0]], [pt[1]], s=110, marker=marker, c=col, edgecolors=edge, linewidths=1.2, zorder=5)
        legend["marks"].append(
            Line2D([], [], marker=marker, ls="", color=col, markeredgecolor="black", markersize=9, label=label))
    legend["means"] = _draw_means(ax, result, o.axes, o.colors, list(mean_groups), o.show_means)
    if o.labels:
        _place_labels(ax, xy, codes, np.sqrt(sizes) / 2 + 0.5, o.fontsize)
    _label_axes(ax, result, o.axes)
    _title(ax, o, title)
    legend["scale"] = _scale_handles(o, scale_color, wmax, what)
    legend["direction"] = [_direction_handle(o)] if directed else []
    legend["node"] = [Line2D([], [], marker="o", ls="", color=_NODE, markersize=7, label=node_label)]
    if o.legend:
        _legend_below(ax, [h for part in legend.values() for h in part])
    return legend


def _renderer(fig):
    get = getattr(fig.canvas, "get_renderer", None)
    return get() if get is not None else fig._get_renderer()


def _place_labels(ax, xy: np.ndarray, labels, radii_pt, fontsize=9.5) -> list:
    """Code labels next to their nodes, pushed apart until no label overlaps
    another label or any node marker (radii in points)."""
    fig = ax.figure
    ax.apply_aspect()
    renderer = _renderer(fig)
    disp = ax.transData.transform(xy)
    centre = disp.mean(axis=0)
    px_per_pt = fig.dpi / 72.0
    radii_px = np.asarray(radii_pt, dtype=float) * px_per_pt + 4.0
    texts = []
    for (x, y), lab, d, r in zip(xy, labels, disp, radii_pt):
        v = d - centre
        n = float(np.hypot(*v))
        v = v / n if n > 1e-9 else np.array([0.0, 1.0])
        t = ax.annotate(
            _plain(lab), (x, y), xytext=tuple(v * (r + 10.0)), textcoords="offset points", ha="center", va="center",
            fontsize=fontsize, zorder=6,
            bbox=dict(boxstyle="round,pad=0.18", fc="white", ec="0.7", lw=0.6, alpha=0.9),
            # A leader line keeps a pushed-away label tied to its node.
            arrowprops=dict(arrowstyle="-", color="0.45", lw=0.7, shrinkA=0, shrinkB=r + 1.0),
        )
        texts.append(t)
    step = 2.0 / px_per_pt  # 2 pixels, in points

    def centre_of(b):
        return np.array([(b.x0 + b.x1) / 2, (b.y0 + b.y1) / 2])

    def unit(v, fallback):
        n = float(np.hypot(*v))
        return v / n if n > 1e-6 else np.asarray(fallback, dtype=float)

    for _ in range(600):
        # The text's own box: an Annotation's extent would include its leader
        # line, and its text position follows xyann only after update_positions.
        for t in texts:
            t.update_positions(renderer)
        boxes = [Text.get_window_extent(t, renderer).padded(2.0) for t in texts]
        moved = False
        for i, bi in enumerate(boxes):
            ci = centre_of(bi)
            for j in range(i + 1, len(texts)):
                bj = boxes[j]
                if bi.overlaps(bj):
                    # Labels are wider than tall: separate mostly vertically.
                    v = unit((ci - centre_of(bj)) * np.array([0.5, 1.0]), [0.0, 1.0 if i % 2 else -1.0]) * step
                    texts[i].xyann = tuple(np.add(texts[i].xyann, v))
                    texts[j].xyann = tuple(np.subtract(texts[j].xyann, v))
                    moved = True
            for k, (nx, ny) in enumerate(disp):
                qx = min(max(nx, bi.x0), bi.x1)
                qy = min(max(ny, bi.y0), bi.y1)
                if (qx - nx) ** 2 + (qy - ny) ** 2 < radii_px[k] ** 2:
                    v = unit(ci - disp[k], [0.0, 1.0]) * step
                    texts[i].xyann = tuple(np.add(texts[i].xyann, v))
                    moved = True
        if not moved:
            break
    return texts


def _legend_below(ax, handles=None, ncol=2):
    kw = dict(loc="upper center", bbox_to_anchor=(0.5, -0.1), ncol=ncol, fontsize=8.5, frameon=False)
    if handles is None:
        ax.legend(**kw)
    else:
        ax.legend(handles=handles, **kw)


def plot_unit_network(result, unit, *, ax=None, **options) -> Axes:
    """Network graph of one unit (its normalised line weights) with its point
    and its centroid. Options: see the module's documentation."""
    o = _options(result, options, _NETWORK_OPTIONS)
    key = str(unit)
    if key not in result.line_weights.index:
        raise WorkflowError(f"unit: unknown unit {key!r}")
    ax = _target(ax)
    xy = _node_xy(result, o.axes)
    centroid = result.node_weights.loc[key].to_numpy(dtype=float) @ xy
    marks = [
        (result.points.loc[key, o.axes].to_numpy(dtype=float), "unit point", "#ffbf00", "s"),
        (centroid, "unit centroid", "#000000", "+"),
    ]
    groups = _groups(result)
    _draw_network(
        ax, result, o, result.line_weights.loc[key].to_numpy(), title=f"Network of unit {_plain(key)}",
        edge_color=lambda v: _EDGE, marks=marks, point_groups=groups, mean_groups=groups if o.show_means else (),
    )
    return ax


def plot_group_network(result, group, *, ax=None, **options) -> Axes:
    """Network graph of a group's mean network, with the group's mean point.
    Options: see the module's documentation."""
    o = _options(result, options, _NETWORK_OPTIONS)
    key = _group_key(result, group)
    ax = _target(ax)
    _group_panel(ax, result, o, key)
    return ax


def _group_panel(ax, result, o, key, **kw) -> dict:
    col = o.colors[key]
    return _draw_network(
        ax, result, o, result.group_networks.loc[key].to_numpy(), title=f"Mean network of group {_plain(key)}",
        edge_color=lambda v: col, point_groups=[key], mean_groups=[key], scale_color=col, **kw,
    )


def _difference_groups(result, group1, group2) -> tuple:
    if not _groups(result):
        raise WorkflowError("group1: the analysis has no groups (analyze with groups=...)")
    g1 = _group_key(result, group1 if group1 is not None else result.contrast[0], "group1")
    g2 = _group_key(result, group2 if group2 is not None else result.contrast[1], "group2")
    if g1 == g2:
        raise WorkflowError(f"group2: give a group other than group1 ({str(g1)!r})")
    return g1, g2


def _difference_panel(ax, result, o, g1, g2, **kw) -> dict:
    c1, c2 = o.colors[g1], o.colors[g2]
    w = result.group_networks.loc[g1].to_numpy() - result.group_networks.loc[g2].to_numpy()
    handles = [
        Line2D([], [], color=c1, lw=4, label=f"stronger in {_plain(g1)}"),
        Line2D([], [], color=c2, lw=4, label=f"stronger in {_plain(g2)}"),
    ]
    return _draw_network(
        ax, result, o, w, title=f"Difference of mean networks: {_plain(g1)} − {_plain(g2)}",
        edge_color=lambda v: c1 if v > 0 else c2,
        handles=handles, point_groups=[g1, g2], mean_groups=[g1, g2], what="difference", **kw,
    )


def plot_difference_network(result, group1=None, group2=None, *, ax=None, **options) -> Axes:
    """Difference of two groups' mean networks (default: the contrast); edges
    take the colour of the group in which the connection is stronger.
    Options: see the module's documentation."""
    o = _options(result, options, _NETWORK_OPTIONS)
    g1, g2 = _difference_groups(result, group1, group2)
    ax = _target(ax)
    _difference_panel(ax, result, o, g1, g2)
    return ax


def plot_comparison(result, group1=None, group2=None, *, ax=None, **options) -> np.ndarray:
    """Three panels: the mean networks of two groups and their difference,
    on one scale (the same axis limits, and one line width and node size
    for one weight in all three) with one legend below them.

    ``ax``: three Axes to draw into (default: a new figure). Returns the
    three Axes. Options: see the module's documentation.
    """
    o = _options(result, options, _NETWORK_OPTIONS)
    g1, g2 = _difference_groups(result, group1, group2)
    if ax is None:
        fig = Figure(figsize=(18, 7.2), dpi=110, layout="constrained")
        FigureCanvasAgg(fig)
        axs = np.array(fig.subplots(1, 3))
    else:
        axs = np.asarray(ax, dtype=object).reshape(-1) if not isinstance(ax, Axes) else np.array([ax], dtype=object)
        if axs.size != 3 or not all(isinstance(a, Axes) for a in axs):
            raise WorkflowError("ax: give three matplotlib Axes (group 1, group 2, difference)")
        fig = axs[0].figure
    directed = bool(result.settings["directed"])
    p = len(result.codes)
    nets = [result.group_networks.loc[g].to_numpy(dtype=float) for g in (g1, g2)]
    nets.append(nets[0] - nets[1])
    wmax = max(_edge_max(p, directed, n) for n in nets)
    nmax = max(float(_node_weights(p, directed, n).max()) for n in nets) or 1.0
    # Every panel's limits hold what all three show, so they match.
    extent = _overlay_extent(result, o, [g1, g2], [g1, g2])
    panel = SimpleNamespace(**{**vars(o), "legend": False})
    shared = dict(scale=(wmax, nmax), extra_extent=extent)
    h1 = _group_panel(axs[0], result, panel, g1, **shared)
    h2 = _group_panel(axs[1], result, panel, g2, **shared)
    hd = _difference_panel(axs[2], result, panel, g1, g2, **shared)
    if o.legend:
        handles = [Line2D([], [], color=o.colors[g], lw=4,
                          label=f"{_plain(g)}: its mean network; stronger in {_plain(g)}") for g in (g1, g2)]
        handles += hd["points"] + h1["means"] + h2["means"] + _scale_handles(o, _EDGE, wmax)
        handles += hd["direction"] + h1["node"]
        fig.legend(handles=handles, loc="outside lower center", ncol=min(len(handles), 4), fontsize=9, frameon=False)
    return axs


# ------------------------------------------------------------ point plots

def plot_points(result, *, ax=None, **options) -> Axes:
    """Unit points, and group means with their confidence intervals on top.
    Options: axes, colors, title, legend, show_means, point_size, point_alpha."""
    o = _options(result, options, _POINTS_OPTIONS)
    ax = _target(ax)
    groups = _groups(result)
    handles = _draw_unit_points(ax, result, o.axes, o.colors, groups, o.point_size, o.point_alpha)
    if groups and o.show_means:
        handles += _draw_means(ax, result, o.axes, o.colors, groups, with_ci=True)
    ax.set_aspect("equal", adjustable="datalim")
    _label_axes(ax, result, o.axes)
    title = "Unit points"
    if result.group_test is not None and o.axes[0] in result.group_test.index:
        row = result.group_test.loc[o.axes[0]]
        pair = f"{_plain(result.contrast[0])} vs {_plain(result.contrast[1])}"
        title += f"\n{pair} on {o.axes[0]}: t = {row['t']:.2f}, {format_p(row['p_t'])}"
    _title(ax, o, title)
    if o.legend:
        _legend_below(ax, handles)
    return ax


def plot_trajectories(result, *, ax=None, **options) -> Axes:
    """Group mean points per time slice and the curves fitted through them.
    Options: axes (among those the trajectories were computed on), colors,
    title, legend."""
    if result.trajectories is None:
        raise WorkflowError("time: the analysis has no time column (analyze with time=...)")
    o = _options(result, options, _TRAJECTORY_OPTIONS)
    tr = result.trajectories
    missing = [a for a in o.axes if a not in tr.columns]
    if missing:
        have = [c for c in result.points.columns if c in tr.columns]
        raise WorkflowError(f"axes: trajectories were computed on {fmt_names(have)} only, not on {missing[0]!r}")
    axes = o.axes
    ax = _target(ax)
    tname = _plain(result.settings["time"])
    handles = []
    for g, col in o.colors.items():
        sub = tr[tr["group"] == g].sort_values("time_index")
        if sub.empty:
            continue
        x, y = sub[axes[0]].to_numpy(), sub[axes[1]].to_numpy()
        ax.plot(x, y, "-", color=col, lw=1.0, alpha=0.5, zorder=2)
        for k in range(len(x) - 1):
            ax.annotate("", (x[k + 1], y[k + 1]), (x[k], y[k]), zorder=2,
                        arrowprops=dict(arrowstyle="-|>", color=col, lw=1.0, alpha=0.6, shrinkA=5, shrinkB=5))
        handles += ax.plot(x, y, "o", color=col, ms=7, markeredgecolor="black", zorder=4,
                           label=f"{_plain(g)} mean per {tname}")
        for _, r in sub.iterrows():
            ax.annotate(f"{tname} {_plain(r['time'])}", (r[axes[0]], r[axes[1]]), xytext=(6, 6),
                        textcoords="offset points", fontsize=8, color=col)
        curves = result.trajectory_curves
        if curves is not None and all(a in curves.columns for a in axes):
            c = curves[curves["group"] == g]
            if not c.empty:
                handles += ax.plot(c[axes[0]], c[axes[1]], "--", color=col, lw=2, alpha=0.8, zorder=3,
                                   label=f"{_plain(g)} fitted curve (degree {int(c['degree'].iloc[0])})")
    ax.set_aspect("equal", adjustable="datalim")
    _label_axes(ax, result, axes)
    _title(ax, o, f"Trajectories of group means over {tname}")
    if o.legend:
        # Given explicitly: collected from the Axes, a label starting with "_" is left out.
        _legend_below(ax, handles)
    return ax


# ------------------------------------------------------------------ files

def _figure_of(target) -> Figure:
    if isinstance(target, Figure):
        return target
    if isinstance(target, Axes):
        return target.figure
    first = np.asarray(target, dtype=object).reshape(-1)[0]
    return first.figure


def save_figure(target, out_dir, name: str) -> list[Path]:
    """Save the figure of ``target`` (a Figure, an Axes or the Axes that
    plot_comparison returns) as ``name``.png and ``name``.svg in ``out_dir``."""
    fig = _figure_of(target)
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    paths = []
    for ext in ("png", "svg"):
        path = out / f"{name}.{ext}"
        fig.savefig(path, format=ext, bbox_inches="tight", pad_inches=0.15)
        paths.append(path)
    return paths


# Bytes of a label kept in a file name: with the prefix and ".png" well
# within the 255 most filesystems allow.
_NAME_BYTES = 120


def _safe(name) -> str:
    out = "".join(ch if ch.isalnum() or ch in "-_." else "_" for ch in str(name))
    # Cut at a byte count; a character split there is dropped whole.
    return out.encode("utf-8")[:_NAME_BYTES].decode("utf-8", "ignore")


def write_plots(result, out_dir, unit=None) -> list[Path]:
    """Write the standard set of plots; returns the files written."""
    paths: list[Path] = []
    if len(result.axes) < 2:
        return paths
    taken: set = set()

    def unique(name: str) -> str:
        # Labels that differ only where _safe replaced or cut them (or in
        # letter case, on filesystems that ignore it) would share a file.
        out, k = name, 2
        while out.casefold() in taken:
            out, k = f"{name}-{k}", k + 1
        taken.add(out.casefold())
        return out

    paths += save_figure(plot_points(result), out_dir, "points")
    if unit is None:
        unit = result.units.index[0]
    paths += save_figure(plot_unit_network(result, unit), out_dir, f"network_unit_{_safe(unit)}")
    if result.group_networks is not None:
        for g in list(result.group_networks.index)[:8]:
            paths += save_figure(plot_group_network(result, g), out_dir, unique(f"network_group_{_safe(g)}"))
        paths += save_figure(plot_difference_network(result), out_dir, "network_difference")
    if result.trajectories is not None:
        paths += save_figure(plot_trajectories(result), out_dir, "trajectories")
    return paths
