"""Plots of an analysis: network graphs, unit points, group means, trajectories.

Figures are made with matplotlib's object API on the non-interactive Agg
canvas, so plotting never opens a window and never changes the caller's
pyplot backend.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pandas as pd
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.lines import Line2D
from matplotlib.patches import FancyArrowPatch
from matplotlib.text import Text

__all__ = [
    "plot_unit_network",
    "plot_group_network",
    "plot_difference_network",
    "plot_points",
    "plot_trajectories",
    "save_figure",
    "write_plots",
]

_PALETTE = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2", "#17becf"]
_EDGE = "#444444"


def _new_figure(size=(7.5, 8.0)) -> tuple[Figure, object]:
    fig = Figure(figsize=size, dpi=110, layout="constrained")
    FigureCanvasAgg(fig)
    ax = fig.add_subplot(1, 1, 1)
    return fig, ax


def _axis_label(result, axis: str) -> str:
    return f"{axis} ({100 * float(result.variance_explained[axis]):.1f}% variance)"


def _group_colors(result) -> dict:
    if result.group_means is None:
        return {}
    groups = list(dict.fromkeys(result.group_means["group"]))
    return {g: _PALETTE[i % len(_PALETTE)] for i, g in enumerate(groups)}


def _pairs(p: int, directed: bool):
    """(connection position, code a, code b) in the library's vector orders."""
    if directed:
        return [(k, k % p, k // p) for k in range(p * p) if k % p != k // p]
    out, k = [], 0
    for i in range(1, p):
        for j in range(i):
            out.append((k, j, i))
            k += 1
    return out


def _place_labels(ax, xy: np.ndarray, labels, radii_pt, fontsize=9.5) -> list:
    """Code labels next to their nodes, pushed apart until no label overlaps
    another label or any node marker (radii in points)."""
    fig = ax.figure
    ax.apply_aspect()
    renderer = fig.canvas.get_renderer()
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
            str(lab), (x, y), xytext=tuple(v * (r + 10.0)), textcoords="offset points", ha="center", va="center",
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


def _limits(ax, xy: np.ndarray, extra=None, margin=0.22):
    pts = xy if extra is None else np.vstack([xy, extra])
    lo, hi = pts.min(axis=0), pts.max(axis=0)
    span = float(max(hi[0] - lo[0], hi[1] - lo[1], 1e-9))
    mid = (lo + hi) / 2
    half = span / 2 * (1 + 2 * margin)
    ax.set_xlim(mid[0] - half, mid[0] + half)
    ax.set_ylim(mid[1] - half, mid[1] + half)
    ax.set_aspect("equal", adjustable="box")


def _draw_network(result, weights: np.ndarray, title: str, colors=None, legend_handles=(), marks=None):
    """Draw a network given one weight per connection (signed for differences)."""
    axes = result.axes[:2]
    if len(axes) < 2:
        raise ValueError("network plots need two axes (num_dims >= 2)")
    directed = bool(result.settings["directed"])
    codes = list(result.codes)
    p = len(codes)
    xy = result.nodes[axes].to_numpy()
    fig, ax = _new_figure()
    extra = None
    if marks:
        extra = np.array([m[0] for m in marks])
    _limits(ax, xy, extra)
    w = np.asarray(weights, dtype=float)
    wmax = float(np.nanmax(np.abs(w))) if w.size and np.nanmax(np.abs(w)) > 0 else 1.0
    node_w = np.zeros(p)
    order = sorted(_pairs(p, directed), key=lambda t: abs(w[t[0]]))
    for k, a, b in order:
        val = w[k]
        if not np.isfinite(val) or abs(val) <= 1e-12 * wmax:
            continue
        rel = abs(val) / wmax
        node_w[a] += abs(val)
        node_w[b] += abs(val)
        col = colors(val) if colors else _EDGE
        lw, alpha = _edge_style(rel)
        if directed:
            arr = FancyArrowPatch(
                xy[a], xy[b], arrowstyle="-|>", mutation_scale=8 + 10 * rel, lw=lw * 0.7,
                connectionstyle="arc3,rad=0.18", color=col, alpha=alpha, zorder=2, shrinkA=9, shrinkB=9,
            )
            ax.add_patch(arr)
        else:
            ax.plot([xy[a, 0], xy[b, 0]], [xy[a, 1], xy[b, 1]], color=col, lw=lw, alpha=alpha, zorder=2,
                    solid_capstyle="round")
    nmax = node_w.max() if node_w.max() > 0 else 1.0
    sizes = 30 + 200 * node_w / nmax
    ax.scatter(xy[:, 0], xy[:, 1], s=sizes, c="#222222", zorder=4, edgecolors="white", linewidths=1.0)
    handles = list(legend_handles)
    if marks:
        for (pt, label, col, marker) in marks:
            edge = None if marker in ("+", "x") else "black"
            ax.scatter([pt[0]], [pt[1]], s=110, marker=marker, c=col, edgecolors=edge, linewidths=1.2, zorder=5)
            handles.append(Line2D([], [], marker=marker, ls="", color=col, markeredgecolor="black", markersize=9, label=label))
    _place_labels(ax, xy, codes, np.sqrt(sizes) / 2 + 0.5)
    ax.axhline(0, color="0.85", lw=0.8, zorder=0)
    ax.axvline(0, color="0.85", lw=0.8, zorder=0)
    ax.set_xlabel(_axis_label(result, axes[0]))
    ax.set_ylabel(_axis_label(result, axes[1]))
    ax.set_title(title)
    handles.append(Line2D([], [], marker="o", ls="", color="#222222", markersize=7, label="code (size: connection weight)"))
    _legend_below(ax, handles)
    return fig


def _legend_below(ax, handles=None):
    kw = dict(loc="upper center", bbox_to_anchor=(0.5, -0.1), ncol=2, fontsize=8.5, frameon=False)
    if handles is None:
        ax.legend(**kw)
    else:
        ax.legend(handles=handles, **kw)


def _edge_style(rel: float) -> tuple[float, float]:
    """Line width and opacity for a weight relative to the largest one; the
    square brings out the strongest connections of dense mean networks."""
    r2 = rel * rel
    return 0.3 + 7.5 * r2, 0.12 + 0.83 * r2


def _strength_handles(color=_EDGE, wmax=1.0):
    out = []
    for rel in (0.5, 1.0):
        lw, alpha = _edge_style(rel)
        out.append(Line2D([], [], color=color, lw=lw, alpha=alpha, label=f"weight {rel * wmax:.2g}"))
    return out


def plot_unit_network(result, unit) -> Figure:
    """Network graph of one unit (its normalised line weights) with its point."""
    unit = str(unit)
    if unit not in result.line_weights.index:
        raise KeyError(f"unknown unit {unit!r}")
    w = result.line_weights.loc[unit].to_numpy()
    axes = result.axes[:2]
    wmax = float(np.abs(w).max()) or 1.0
    marks = [
        (result.points.loc[unit, axes].to_numpy(), "unit point", "#ffbf00", "s"),
        (result.centroids.loc[unit, axes].to_numpy(), "unit centroid", "#000000", "+"),
    ]
    return _draw_network(result, w, f"Network of unit {unit}", legend_handles=_strength_handles(wmax=wmax), marks=marks)


def plot_group_network(result, group) -> Figure:
    """Network graph of a group's mean network, with the group's mean point."""
    if result.group_networks is None:
        raise ValueError("the analysis has no groups")
    key = _group_key(result, group)
    w = result.group_networks.loc[key].to_numpy()
    col = _group_colors(result)[key]
    axes = result.axes[:2]
    gm = result.group_means
    mean_pt = [float(gm[(gm["group"] == key) & (gm["axis"] == a)]["mean"].iloc[0]) for a in axes]
    wmax = float(np.abs(w).max()) or 1.0
    return _draw_network(
        result, w, f"Mean network of group {key}", colors=lambda v: col,
        legend_handles=_strength_handles(col, wmax), marks=[(np.array(mean_pt), f"mean point of {key}", col, "s")],
    )


def plot_difference_network(result, group1=None, group2=None) -> Figure:
    """Difference of two groups' mean networks; edges take the colour of the
    group in which the connection is stronger."""
    if result.group_networks is None:
        raise ValueError("the analysis has no groups")
    g1 = _group_key(result, group1 if group1 is not None else result.contrast[0])
    g2 = _group_key(result, group2 if group2 is not None else result.contrast[1])
    colors = _group_colors(result)
    c1, c2 = colors[g1], colors[g2]
    w = result.group_networks.loc[g1].to_numpy() - result.group_networks.loc[g2].to_numpy()
    axes = result.axes[:2]
    gm = result.group_means
    marks = []
    for g, c in ((g1, c1), (g2, c2)):
        pt = [float(gm[(gm["group"] == g) & (gm["axis"] == a)]["mean"].iloc[0]) for a in axes]
        marks.append((np.array(pt), f"mean point of {g}", c, "s"))
    handles = [
        Line2D([], [], color=c1, lw=4, label=f"stronger in {g1}"),
        Line2D([], [], color=c2, lw=4, label=f"stronger in {g2}"),
    ]
    return _draw_network(
        result, w, f"Difference of mean networks: {g1} − {g2}", colors=lambda v: c1 if v > 0 else c2,
        legend_handles=handles, marks=marks,
    )


def _group_key(result, group):
    idx = list(result.group_networks.index)
    if group in idx:
        return group
    by_str = {str(g): g for g in idx}
    if str(group) in by_str:
        return by_str[str(group)]
    raise KeyError(f"unknown group {group!r}; groups: {', '.join(map(str, idx))}")


def plot_points(result) -> Figure:
    """Unit points, and group means with their confidence intervals."""
    axes = result.axes[:2]
    if len(axes) < 2:
        raise ValueError("point plots need two axes (num_dims >= 2)")
    fig, ax = _new_figure()
    pts = result.points[axes]
    ax.axhline(0, color="0.85", lw=0.8, zorder=0)
    ax.axvline(0, color="0.85", lw=0.8, zorder=0)
    groups_col = result.settings.get("groups")
    level = int(round(100 * result.settings["conf_level"]))
    if groups_col is None:
        ax.scatter(pts.iloc[:, 0], pts.iloc[:, 1], s=16, c=_PALETTE[0], alpha=0.6, label="units")
    else:
        colors = _group_colors(result)
        gm = result.group_means
        for g, col in colors.items():
            m = (result.units[groups_col] == g).to_numpy()
            ax.scatter(pts.iloc[m, 0], pts.iloc[m, 1], s=16, c=col, alpha=0.45, label=f"{g} units (n={int(m.sum())})")
        for g, col in colors.items():
            rows = [gm[(gm["group"] == g) & (gm["axis"] == a)].iloc[0] for a in axes]
            mx, my = rows[0]["mean"], rows[1]["mean"]
            ax.errorbar(
                mx, my, xerr=[[mx - rows[0]["lower"]], [rows[0]["upper"] - mx]],
                yerr=[[my - rows[1]["lower"]], [rows[1]["upper"] - my]], fmt="s", ms=9, color=col,
                markeredgecolor="black", ecolor=col, elinewidth=2.2, capsize=5, zorder=5,
                label=f"{g} mean, {level}% CI",
            )
    ax.set_aspect("equal", adjustable="datalim")
    ax.set_xlabel(_axis_label(result, axes[0]))
    ax.set_ylabel(_axis_label(result, axes[1]))
    title = "Unit points"
    if result.group_test is not None:
        row = result.group_test.loc[axes[0]]
        title += f"\n{result.contrast[0]} vs {result.contrast[1]} on {axes[0]}: t = {row['t']:.2f}, p = {row['p_t']:.2g}"
    ax.set_title(title)
    _legend_below(ax)
    return fig


def plot_trajectories(result) -> Figure:
    """Group mean points per time slice and the curves fitted through them."""
    if result.trajectories is None:
        raise ValueError("the analysis has no time column")
    axes = result.axes[:2]
    fig, ax = _new_figure()
    colors = _group_colors(result)
    tr = result.trajectories
    tname = str(result.settings["time"])
    for g, col in colors.items():
        sub = tr[tr["group"] == g].sort_values("time_index")
        if sub.empty:
            continue
        x, y = sub[axes[0]].to_numpy(), sub[axes[1]].to_numpy()
        ax.plot(x, y, "-", color=col, lw=1.0, alpha=0.5, zorder=2)
        for k in range(len(x) - 1):
            ax.annotate("", (x[k + 1], y[k + 1]), (x[k], y[k]), zorder=2,
                        arrowprops=dict(arrowstyle="-|>", color=col, lw=1.0, alpha=0.6, shrinkA=5, shrinkB=5))
        ax.plot(x, y, "o", color=col, ms=7, markeredgecolor="black", zorder=4, label=f"{g} mean per {tname}")
        for _, r in sub.iterrows():
            ax.annotate(f"{tname} {r['time']}", (r[axes[0]], r[axes[1]]), xytext=(6, 6), textcoords="offset points",
                        fontsize=8, color=col)
        if result.trajectory_curves is not None:
            c = result.trajectory_curves[result.trajectory_curves["group"] == g]
            if not c.empty:
                ax.plot(c[axes[0]], c[axes[1]], "--", color=col, lw=2, alpha=0.8, zorder=3,
                        label=f"{g} fitted curve (degree {int(c['degree'].iloc[0])})")
    ax.axhline(0, color="0.85", lw=0.8, zorder=0)
    ax.axvline(0, color="0.85", lw=0.8, zorder=0)
    ax.set_aspect("equal", adjustable="datalim")
    ax.set_xlabel(_axis_label(result, axes[0]))
    ax.set_ylabel(_axis_label(result, axes[1]))
    ax.set_title(f"Trajectories of group means over {result.settings['time']}")
    _legend_below(ax)
    return fig


def save_figure(fig: Figure, out_dir, name: str) -> list[Path]:
    """Save ``fig`` as ``name``.png and ``name``.svg in ``out_dir``."""
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    paths = []
    for ext in ("png", "svg"):
        path = out / f"{name}.{ext}"
        fig.savefig(path, format=ext, bbox_inches="tight", pad_inches=0.15)
        paths.append(path)
    return paths


def _safe(name) -> str:
    return "".join(ch if ch.isalnum() or ch in "-_." else "_" for ch in str(name))


def write_plots(result, out_dir, unit=None) -> list[Path]:
    """Write the standard set of plots; returns the files written."""
    paths: list[Path] = []
    if len(result.axes) < 2:
        return paths
    paths += save_figure(plot_points(result), out_dir, "points")
    if unit is None:
        unit = result.units.index[0]
    paths += save_figure(plot_unit_network(result, unit), out_dir, f"network_unit_{_safe(unit)}")
    if result.group_networks is not None:
        for g in list(result.group_networks.index)[:8]:
            paths += save_figure(plot_group_network(result, g), out_dir, f"network_group_{_safe(g)}")
        paths += save_figure(plot_difference_network(result), out_dir, "network_difference")
    if result.trajectories is not None:
        paths += save_figure(plot_trajectories(result), out_dir, "trajectories")
    return paths
