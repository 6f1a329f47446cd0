"""The interactive report: one self-contained HTML file that links the model
back to the discourse.

The page holds the points plot, the networks of units and groups, the tables
and, when the analysis kept a text column, the lines of discourse behind each
connection. Everything is inline (BokehJS, our glue script, the style sheet
and the data), so the file opens offline. The figures are built here with
Bokeh; the glue puts a network into a figure's data sources and lists the
lines behind a tapped connection.

Text from the data file reaches the page in three ways only: as escaped HTML
in the static tables; inside one JSON block that the glue script reads and
puts into the page with ``textContent``; and as values in Bokeh's data
sources and plain-text titles, which Bokeh draws on a canvas or escapes in
its tooltips (no tooltip field is marked ``{safe}``).
"""

from __future__ import annotations

import base64
import html
import json
from importlib import resources
from pathlib import Path

import numpy as np
import pandas as pd

from .accumulate import conversation_rows
from .options import UNBOUNDED, WorkflowError
from .output import atomic_target

__all__ = ["MAX_EXCERPTS", "MAX_TOTAL_EXCERPTS", "MAX_CONTEXT", "WEBGL_UNITS", "bokeh_scripts", "write_report", "report_html", "report_data", "excerpts", "script_json"]

# Excerpts embedded per connection and unit: large data sets stay small, and a
# reader sees a handful of examples per unit rather than all of them.
MAX_EXCERPTS = 10
# Window lines shown before (and after) a contributing line; unbounded windows
# would otherwise repeat whole conversations in every excerpt.
MAX_CONTEXT = 6
# Excerpts embedded in the whole file: with many units the per-unit cap alone
# would still embed nearly every row (each unit has few).
MAX_TOTAL_EXCERPTS = 50_000


# Above this many units the points are drawn with WebGL (and its part of
# BokehJS is embedded); below it a canvas draws as fast without starting a
# GL context, in any browser.
WEBGL_UNITS = 2000


def bokeh_scripts(webgl: bool) -> list[str]:
    """The parts of BokehJS the page runs, as script texts: the core, and
    its WebGL part only when the points are drawn with it."""
    from bokeh.resources import Resources

    res = Resources(mode="inline", components=["bokeh", "bokeh-gl"] if webgl else ["bokeh"])
    # The last item only sets BokehJS's log level.
    return [js for js in res.js_raw if not js.startswith("Bokeh.set_log_level")]


def script_json(obj) -> str:
    """JSON that is safe inside a <script> element: no "</script>", no
    "<!--", and no line separators that old parsers read as line ends."""
    text = json.dumps(obj, ensure_ascii=False, allow_nan=False, separators=(",", ":"))
    for ch, rep in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, rep)
    return text


def _packed(a, dtype: str) -> dict:
    """An array in the page's packed form (little-endian base64, read by
    the glue's ``unpack``); dtype is one of "f8", "f4", "u1"."""
    a = np.ascontiguousarray(np.asarray(a, dtype="<" + dtype))
    return {"dtype": dtype, "bdata": base64.b64encode(a.tobytes()).decode("ascii")}


def _finite(v) -> float | None:
    """A number for JSON, which has no NaN (None stands for it)."""
    v = float(v)
    return v if np.isfinite(v) else None


def _code_pairs(p: int, directed: bool) -> tuple[np.ndarray, np.ndarray]:
    """The two codes of every connection, in the networks' column order."""
    if directed:
        k = np.arange(p * p)
        return k % p, k // p
    a, b = [], []
    for i in range(1, p):
        for j in range(i):
            a.append(j)
            b.append(i)
    return np.array(a, dtype=np.int64), np.array(b, dtype=np.int64)


def _window(settings: dict) -> tuple[int, int]:
    """Rows before and after a row that its connections can reach."""
    if settings["accumulation"] != "stanza":
        # Unit and tensor accumulation take every earlier row as ground.
        return UNBOUNDED, 0
    wb, wf = int(settings["window_back"]), int(settings["window_forward"])
    back = UNBOUNDED if wb >= UNBOUNDED else max(wb - 1, 0)
    fwd = 0 if settings["directed"] else wf
    return back, fwd


def spread_order(n: int) -> np.ndarray:
    """Each of n items' turn in an order spread evenly over them: for n a
    power of two 0, n/2, n/4, 3n/4, n/8, ... (indices with their bits
    reversed); otherwise the same order for the next power of two, with the
    indices past n skipped."""
    bits = max(int(n - 1).bit_length(), 1)
    i = np.arange(n, dtype=np.int64)
    rev = np.zeros(n, dtype=np.int64)
    for b in range(bits):
        rev |= ((i >> b) & 1) << (bits - 1 - b)
    turn = np.empty(n, dtype=np.int64)
    turn[np.argsort(rev, kind="stable")] = np.arange(n)
    return turn


def excerpts(result, max_excerpts: int = MAX_EXCERPTS, max_context: int = MAX_CONTEXT,
             max_total_excerpts: int = MAX_TOTAL_EXCERPTS) -> dict | None:
    """The lines of discourse behind every connection of every unit.

    A row "made" a connection when its own contribution to it is positive;
    its window lines are the rows of the same conversation within the
    accumulation window that carry one of the connection's two codes (the
    nearest ``max_context`` on each side).

    Two caps keep the file small. Per connection and unit, the first
    ``max_excerpts`` rows in data order are candidates. Over the whole file
    at most ``max_total_excerpts`` are kept, handed out in rounds: every
    connection and unit gets its first line before any gets its second.
    Within a round, units take turns in an order spread evenly over the
    points table (``spread_order``: the first unit, the middle one, the
    quarters, ...), so a short budget still reaches every part of it (and
    every group); each unit's connections go in column order. The lines
    kept for a connection and unit are always its first ones in data order.

    Returns None when the analysis kept no text column. Otherwise a dict:
    ``lines`` (parallel lists: input row number, text, unit, conversation,
    code indices); the excerpts as parallel lists ``conn``, ``line`` (the
    row that made the connection, a line index), ``before`` and ``after``
    (window lines shown), ``hidden`` (window lines not shown), sorted by
    connection, unit and data order; ``omitted``, the number of rows left
    out per unit and connection (units x connections, row-major, as uint8
    in base64; counts of 255 and more are in ``omitted_more``, keyed by
    ``unit * connections + connection``).
    """
    design = result.stages.get("design")
    nets = result.stages.get("networks")
    text_col = result.settings.get("text")
    if text_col is None or nets is None or nets.row_connections is None:
        return None
    RC = nets.row_connections
    X = design.X
    n_rows, K = RC.shape
    n_units = design.n_units
    unit_idx = np.asarray(design.unit_idx, dtype=np.int64)
    order, bounds = conversation_rows(design.conv_idx)
    # Every row's place in the conversation-ordered sequence, and the bounds
    # of its conversation there (windows never cross conversations).
    q_of_row = np.empty(n_rows, dtype=np.int64)
    q_of_row[order] = np.arange(n_rows)
    conv = np.asarray(design.conv_idx, dtype=np.int64)
    first_q, end_q = bounds[conv], bounds[conv + 1]
    back, fwd = _window(result.settings)

    kk, rr = np.nonzero(RC.T > 0)  # by connection, then row order
    uu = unit_idx[rr]
    o = np.lexsort((rr, uu, kk))  # by connection, unit, data order
    kk, rr, uu = kk[o], rr[o], uu[o]
    cell = uu * K + kk
    new = np.r_[True, cell[1:] != cell[:-1]] if cell.size else np.zeros(0, dtype=bool)
    rank = np.arange(cell.size) - np.maximum.accumulate(np.where(new, np.arange(cell.size), 0))
    keep = rank < max_excerpts
    if np.count_nonzero(keep) > max_total_excerpts:
        cand = np.flatnonzero(keep)
        turn = spread_order(n_units)[uu[cand]]
        chosen = cand[np.lexsort((kk[cand], turn, rank[cand]))[:max_total_excerpts]]
        keep = np.zeros(cell.size, dtype=bool)
        keep[chosen] = True
    omitted = np.bincount(cell[~keep], minlength=n_units * K)
    kk, rr = kk[keep], rr[keep]

    before: list = [None] * rr.size
    after: list = [None] * rr.size
    hidden = np.zeros(rr.size, dtype=np.int64)
    pa, pb = _code_pairs(len(design.codes), bool(result.settings["directed"]))
    for k in np.unique(kk).tolist():
        sel = np.flatnonzero(kk == k)
        rows = rr[sel]
        q = q_of_row[rows]
        # Positions (in conversation order) of the rows carrying either code.
        cq = np.flatnonzero((X[order, pa[k]] > 0) | (X[order, pb[k]] > 0))
        lo_q = np.maximum(first_q[rows], q - back) if back < UNBOUNDED else first_q[rows]
        hi_q = np.minimum(end_q[rows] - 1, q + fwd)
        lo = np.searchsorted(cq, lo_q, "left")
        mid_l = np.searchsorted(cq, q, "left")
        mid_r = np.searchsorted(cq, q, "right")
        hi = np.searchsorted(cq, hi_q, "right")
        b_from = np.maximum(lo, mid_l - max_context)
        a_to = np.minimum(hi, mid_r + max_context)
        hidden[sel] = (b_from - lo) + (hi - a_to)
        carrier_rows = order[cq].tolist()
        bf, ml, mr, at = b_from.tolist(), mid_l.tolist(), mid_r.tolist(), a_to.tolist()
        for i, s in enumerate(sel.tolist()):
            before[s] = carrier_rows[bf[i] : ml[i]]
            after[s] = carrier_rows[mr[i] : at[i]]

    used = set(rr.tolist())
    for side in (before, after):
        for rows in side:
            used.update(rows)
    line_rows = np.array(sorted(used), dtype=np.int64)
    line_of = np.full(n_rows, -1, dtype=np.int64)
    line_of[line_rows] = np.arange(line_rows.size)
    line_of = line_of.tolist()

    texts = design.frame[text_col].iloc[line_rows]
    Xl = X[line_rows] > 0
    big = np.flatnonzero(omitted >= 255)
    return {
        "max_excerpts": int(max_excerpts),
        "max_total_excerpts": int(max_total_excerpts),
        "max_context": int(max_context),
        "lines": {
            "row": (np.asarray(design.row_index)[line_rows] + 1).tolist(),
            "text": ["" if pd.isna(t) else str(t) for t in texts.tolist()],
            "unit": unit_idx[line_rows].tolist(),
            "conv": conv[line_rows].tolist(),
            "codes": [np.flatnonzero(x).tolist() for x in Xl],
        },
        "conn": kk.tolist(),
        "line": [line_of[r] for r in rr.tolist()],
        "before": [[line_of[x] for x in b] for b in before],
        "after": [[line_of[x] for x in a] for a in after],
        "hidden": hidden.tolist(),
        "omitted": _packed(np.minimum(omitted, 255), "u1"),
        "omitted_more": {str(c): int(omitted[c]) for c in big.tolist()},
    }


# The colours of the PNG plots, so a group looks the same in both.
_PALETTE = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2", "#17becf"]


def _axis_label(result, axis: str) -> str:
    return f"{axis} ({100 * float(result.variance_explained[axis]):.1f}% variance)"


def _group_info(result):
    """Group labels (text), their colours, and each unit's group number."""
    if result.group_networks is None:
        return [], [], None
    keys = list(result.group_networks.index)
    # Colours follow the order of the group means table, as in the PNG plots.
    order = list(dict.fromkeys(result.group_means["group"]))
    cols = [_PALETTE[order.index(g) % len(_PALETTE)] for g in keys]
    pos = {g: i for i, g in enumerate(keys)}
    # From the units table: a loaded model keeps it, not the design.
    of_unit = np.array([pos[g] for g in result.units[result.settings["groups"]]], dtype=np.int64)
    return keys, cols, of_unit


def _figure(result, title: str, panel: str, webgl: bool = False):
    """An empty plot in the model's space: axis labels with variance
    explained, one unit of x as long as one of y, filling its panel."""
    from bokeh.models import PlainText, Title
    from bokeh.plotting import figure

    axes = result.axes[:2]
    fig = figure(
        # Bokeh reads TeX between $$ in string titles: data text stays plain.
        title=Title(text=PlainText(text=title)), name=panel,
        x_axis_label=_axis_label(result, axes[0]), y_axis_label=_axis_label(result, axes[1]),
        match_aspect=True, sizing_mode="stretch_both", output_backend="webgl" if webgl else "canvas",
        tools="pan,wheel_zoom,box_zoom,reset,save", toolbar_location="above",
    )
    fig.toolbar.logo = None
    for ax in (fig.xaxis, fig.yaxis):
        ax.axis_label_text_font_style = "normal"
    fig.xgrid.grid_line_color = fig.ygrid.grid_line_color = "#f0f0f0"
    fig.add_layout(_legend(), "below")
    return fig


def _legend():
    from bokeh.models import Legend

    return Legend(orientation="horizontal", click_policy="none", label_text_font_size="11px",
                  border_line_alpha=0, spacing=12)


def _wrap_legend(fig, per_row: int) -> None:
    """Legend entries in rows of at most per_row when there are more than
    four: a single row wider than its panel is cut off at both ends."""
    legend = fig.legend[0]
    if len(legend.items) > 4:
        legend.ncols = max(per_row, 1)


def _legend_item(fig, label: str, renderer, index: int | None = None) -> None:
    from bokeh.core.properties import value
    from bokeh.models import LegendItem

    fig.legend[0].items.append(LegendItem(label=value(label), renderers=[renderer], index=index))


def _on_tap(fig, renderer, panel: str) -> None:
    """A tap on one of renderer's glyphs calls the page's glue with the panel
    and the data source (its selection holds what was hit)."""
    from bokeh.models import CustomJS, TapTool

    fig.add_tools(TapTool(renderers=[renderer], callback=CustomJS(
        code=f"window.reportGlue.tapped({json.dumps(panel)}, cb_data.source);")))


def _points_figure(result, keys, cols, of_unit):
    from bokeh.models import ColumnDataSource, HoverTool, Whisker
    from bokeh.transform import factor_cmap

    axes = result.axes[:2]
    pts = result.points[axes].to_numpy(dtype=np.float64)
    n = len(pts)
    labels = [str(u) for u in result.points.index]
    fig = _figure(result, "Unit points (click a point to show its network)", "plot-points", webgl=n > WEBGL_UNITS)
    tips = [("unit", "@unit")]
    data = dict(x=pts[:, 0], y=pts[:, 1], unit=labels)
    color = _PALETTE[0]
    if keys:
        data["group"] = [str(keys[g]) for g in of_unit]
        # Colours by group in the browser: no colour per unit in the file.
        color = factor_cmap("group", palette=list(cols), factors=[str(g) for g in keys])
        tips.append(("group", "@group"))
    tips += [(axes[0], "@x{0.0000}"), (axes[1], "@y{0.0000}")]
    # One renderer for all units in data order, so no group is drawn on top
    # of another; its legend shows one entry per group.
    src = ColumnDataSource(data=data, name="units")
    r = fig.scatter("x", "y", source=src, size=7, fill_color=color, line_color=color, fill_alpha=0.6,
                    line_alpha=0.6, nonselection_fill_alpha=0.35, nonselection_line_alpha=0.35)
    fig.add_tools(HoverTool(renderers=[r], tooltips=tips))
    _on_tap(fig, r, "plot-points")
    if not keys:
        _legend_item(fig, "units", r)
        return fig
    for gi, g in enumerate(keys):
        idx = np.flatnonzero(of_unit == gi)
        if idx.size:
            _legend_item(fig, f"{g} units (n={idx.size})", r, int(idx[0]))
    gm = result.group_means
    level = int(round(100 * float(result.settings["conf_level"])))
    cols_of = {k: [] for k in ("x", "y", "lo0", "hi0", "lo1", "hi1")}
    for g in keys:
        rows = [gm[(gm["group"] == g) & (gm["axis"] == a)].iloc[0] for a in axes]
        for j, row in enumerate(rows):
            cols_of["xy"[j]].append(float(row["mean"]))
            cols_of[f"lo{j}"].append(float(row["lower"]))
            cols_of[f"hi{j}"].append(float(row["upper"]))
    means = ColumnDataSource(data={**{k: np.array(v, dtype=np.float64) for k, v in cols_of.items()},
                                   "group": [str(g) for g in keys], "color": list(cols)}, name="means")
    for dim, base, lo, hi in (("width", "y", "lo0", "hi0"), ("height", "x", "lo1", "hi1")):
        w = Whisker(source=means, dimension=dim, base=base, lower=lo, upper=hi, line_color="color", line_width=2.5)
        w.upper_head.size = w.lower_head.size = 12
        w.upper_head.line_color = w.lower_head.line_color = "color"
        w.upper_head.line_width = w.lower_head.line_width = 2.5
        fig.add_layout(w)
    rm = fig.scatter("x", "y", source=means, marker="square", size=13, fill_color="color", line_color="black",
                     line_width=1.5)
    fig.add_tools(HoverTool(renderers=[rm], tooltips=[
        ("mean of", "@group"),
        (axes[0], "@x{0.0000} [@lo0{0.0000}, @hi0{0.0000}]"),
        (axes[1], "@y{0.0000} [@lo1{0.0000}, @hi1{0.0000}]"),
    ]))
    for gi, g in enumerate(keys):
        _legend_item(fig, f"{g} mean, {level}% CI", rm, gi)
    # Units in one row, means in the next (up to four groups a row).
    _wrap_legend(fig, min(len(keys), 4))
    return fig


def _label_sides(nx: np.ndarray, ny: np.ndarray) -> dict:
    """Each code's label on the side of its node away from the middle of all
    nodes: labels all above their nodes cover each other where nodes sit
    close together, and outer labels then point away from the edges."""
    dx, dy = nx - nx.mean(), ny - ny.mean()
    vertical = np.abs(dy) >= np.abs(dx)
    align = np.where(vertical, "center", np.where(dx > 0, "left", "right"))
    baseline = np.where(vertical, np.where(dy >= 0, "bottom", "top"), "middle")
    xoff = np.where(vertical, 0, np.where(dx > 0, 9, -9)).astype(np.float64)
    # Screen y grows downwards.
    yoff = np.where(vertical, np.where(dy >= 0, -9, 9), 0).astype(np.float64)
    return dict(align=align.tolist(), baseline=baseline.tolist(), xoff=xoff, yoff=yoff)


def _network_figure(result, title: str, panel: str):
    """A network panel with its glyphs and empty data sources: the page puts
    a network into them (edges, their midpoints, node sizes and marks)."""
    from bokeh.core.properties import field
    from bokeh.models import ColumnDataSource, HoverTool, LegendItem

    axes = result.axes[:2]
    nx = result.nodes[axes[0]].to_numpy(dtype=np.float64)
    ny = result.nodes[axes[1]].to_numpy(dtype=np.float64)
    fig = _figure(result, title, panel)
    # Room for the code labels beside the outermost nodes.
    fig.x_range.range_padding = fig.y_range.range_padding = 0.2
    directed = bool(result.settings["directed"])
    edges = ColumnDataSource(data={k: [] for k in ("x0", "y0", "x1", "y1", "width", "alpha", "color")}, name="edges")
    fig.segment("x0", "y0", "x1", "y1", source=edges, line_width="width", line_alpha="alpha", line_color="color")
    mids = ColumnDataSource(data={k: [] for k in ("x", "y", "k", "label", "weight", "color", "angle")}, name="mids")
    rm = fig.scatter("x", "y", source=mids, marker="triangle" if directed else "diamond", size=11, angle="angle",
                     fill_color="color", fill_alpha=0.6, line_color="white", line_width=1,
                     nonselection_fill_alpha=0.6, nonselection_line_alpha=1)
    fig.add_tools(HoverTool(renderers=[rm], tooltips=[("connection", "@label"), ("weight", "@weight{0.0000}")]))
    _on_tap(fig, rm, panel)
    nodes = ColumnDataSource(data=dict(x=nx, y=ny, code=[str(c) for c in result.codes],
                                       size=np.full(len(nx), 8.0), **_label_sides(nx, ny)), name="nodes")
    rn = fig.scatter("x", "y", source=nodes, size="size", fill_color="#222222", line_color="white", line_width=1)
    fig.text("x", "y", text="code", source=nodes, text_align="align", text_baseline="baseline",
             x_offset="xoff", y_offset="yoff", text_font_size="12px", text_color="#222222")
    fig.add_tools(HoverTool(renderers=[rn], tooltips=[("code", "@code")]))
    marks = ColumnDataSource(data={k: [] for k in ("x", "y", "name", "color", "marker")}, name="marks")
    rk = fig.scatter("x", "y", source=marks, marker="marker", size=13, fill_color="color", line_color="black",
                     line_width=1)
    fig.add_tools(HoverTool(renderers=[rk], tooltips=[("", "@name"), ("", "@x{0.0000}, @y{0.0000}")]))
    _legend_item(fig, "connections (click for lines)", rm)
    _legend_item(fig, "codes", rn)
    # Marks are named by the page's data (unit point, mean of a group, ...).
    fig.legend[0].items.append(LegendItem(label=field("name"), renderers=[rk]))
    return fig


def _trajectory_figure(result, keys, cols):
    from bokeh.models import ColumnDataSource, HoverTool

    axes = result.axes[:2]
    tr = result.trajectories
    tname = str(result.settings["time"])
    fig = _figure(result, f"Trajectories of group means over {tname}", "plot-trajectories")
    points = []
    for gi, g in enumerate(keys):
        sub = tr[tr["group"] == g].sort_values("time_index")
        if sub.empty:
            continue
        src = ColumnDataSource(data=dict(
            x=sub[axes[0]].to_numpy(dtype=np.float64), y=sub[axes[1]].to_numpy(dtype=np.float64),
            group=[str(g)] * len(sub), time=[f"{tname} {t}" for t in sub["time"]],
        ))
        fig.line("x", "y", source=src, line_color=cols[gi], line_width=1.5)
        r = fig.scatter("x", "y", source=src, size=9, fill_color=cols[gi], line_color="black", line_width=1)
        points.append(r)
        _legend_item(fig, f"{g} mean per {tname}", r)
        if result.trajectory_curves is not None:
            c = result.trajectory_curves[result.trajectory_curves["group"] == g]
            if not c.empty:
                rc = fig.line(c[axes[0]].to_numpy(dtype=np.float64), c[axes[1]].to_numpy(dtype=np.float64),
                              line_color=cols[gi], line_width=2.5, line_dash="dashed")
                _legend_item(fig, f"{g} fitted curve (degree {int(c['degree'].iloc[0])})", rc)
    fig.add_tools(HoverTool(renderers=points, tooltips=[
        ("", "@group, @time"), (axes[0], "@x{0.0000}"), (axes[1], "@y{0.0000}")]))
    _wrap_legend(fig, 4)
    return fig


def _figure_json(fig) -> dict:
    from bokeh.embed import json_item

    return json_item(fig)


def report_data(result) -> dict:
    """Everything the page's script needs to draw, as plain JSON-ready
    values (the excerpts are separate: see ``excerpts``)."""
    axes = result.axes[:2]
    keys, cols, of_unit = _group_info(result)
    data = {
        "units": [str(u) for u in result.points.index],
        "codes": [str(c) for c in result.codes],
        "connections": [str(c) for c in result.line_weights.columns],
        "directed": bool(result.settings["directed"]),
        "axes": [str(a) for a in axes],
        "axis_labels": [_axis_label(result, a) for a in axes],
        "groups": [str(g) for g in keys],
        "group_colors": cols,
        "unit_group": None if of_unit is None else of_unit.tolist(),
        # Named only beside excerpts, which a loaded model (no design) has none of.
        "conversations": [str(c) for c in getattr(result.stages.get("design"), "conv_labels", [])],
        "figures": {},
        "plots": len(axes) >= 2,
    }
    if not data["plots"]:
        return data
    # Double precision throughout: a rounded copy could change the last digit shown.
    data["line_weights"] = _packed(result.line_weights.to_numpy(), "f8")
    data["nodes"] = [[_finite(v) for v in result.nodes[a]] for a in axes]
    data["unit_points"] = _packed(result.points[axes].to_numpy(), "f8")
    data["unit_centroids"] = _packed(result.centroids[axes].to_numpy(), "f8")
    figs = data["figures"]
    figs["plot-points"] = _figure_json(_points_figure(result, keys, cols, of_unit))
    figs["plot-unit"] = _figure_json(_network_figure(
        result, f"Network of unit {result.points.index[0]}", "plot-unit"))
    if keys:
        gm = result.group_means
        data["group_networks"] = [[_finite(v) for v in result.group_networks.loc[g]] for g in keys]
        data["group_means"] = [
            [_finite(gm[(gm["group"] == g) & (gm["axis"] == a)]["mean"].iloc[0]) for a in axes] for g in keys
        ]
        data["contrast"] = [keys.index(g) for g in result.contrast]
        for gi, g in enumerate(keys):
            figs[f"plot-group-{gi}"] = _figure_json(_network_figure(result, f"Mean network of group {g}",
                                                                    f"plot-group-{gi}"))
        g1, g2 = result.contrast
        figs["plot-difference"] = _figure_json(_network_figure(
            result, f"Difference of mean networks: {g1} \u2212 {g2}", "plot-difference"))
    if result.trajectories is not None:
        figs["plot-trajectories"] = _figure_json(_trajectory_figure(result, keys, cols))
    return data


def _table(df: pd.DataFrame, caption: str, index: bool = True) -> str:
    out = df.to_html(escape=True, index=index, border=0, classes="table", float_format=lambda v: f"{v:.4g}", na_rep="")
    return f'<figure class="tbl"><figcaption>{html.escape(caption)}</figcaption>{out}</figure>'


def _tables(result) -> str:
    parts = []
    ve = result.variance_explained.to_frame("variance explained (%)") * 100
    parts.append(_table(ve, "Variance explained per axis"))
    parts.append(_table(result.goodness_of_fit, "Goodness of fit: point-centroid correlation r with its interval"))
    if result.group_means is not None:
        parts.append(_table(result.group_means, "Group means with confidence intervals", index=False))
    if result.group_test is not None:
        t = _p_texts(result.group_test, ("p_t", "p_u"))
        g1, g2 = result.contrast
        parts.append(_table(t, f"Group tests: {g1} (1) vs {g2} (2): Welch t, Cohen's d, rank-sum U"))
    # Three or more groups: the tests over all of them, and every pair.
    if getattr(result, "omnibus", None) is not None:
        parts.append(_table(_p_texts(result.omnibus, ("p_kw", "p_welch")),
                            "Omnibus tests over all groups: Kruskal-Wallis H, Welch's one-way ANOVA F"))
    if getattr(result, "pairwise", None) is not None:
        parts.append(_table(_p_texts(result.pairwise, ("p_t", "p_t_holm", "p_u", "p_u_holm")),
                            "Pairwise tests: Welch t and rank-sum U; p-values Holm-adjusted over the pairs on each axis",
                            index=False))
    return "\n".join(parts)


def _p_texts(df: pd.DataFrame, columns) -> pd.DataFrame:
    """A copy of the table with its p-values as the report prints them."""
    from .result import format_p

    out = df.copy()
    for c in columns:
        out[c] = [format_p(float(v)) for v in out[c]]
    return out


def _accumulation(st: dict) -> str:
    """The window the networks were accumulated with, as the accumulation used it."""
    if st["accumulation"] == "unit":
        return "unit, every earlier line of the conversation"
    if st["accumulation"] == "tensor":
        return "tensor, per-factor weights and windows"
    text = f"stanza, window {st['window_back']} back"
    # Directed networks take no forward window.
    return text if st["directed"] else text + f", {st['window_forward']} forward"


def _summary(result) -> str:
    s = result.summary_dict()
    rows = [
        ("units", f"{s['units']}"),
        ("rows", f"{s['rows']} used, {s['rows_dropped']} dropped"),
        ("conversations", f"{s['conversations']}"),
        ("codes", ", ".join(s["codes"])),
        ("connections", f"{s['connections']}" + (" (directed)" if result.settings["directed"] else "")),
        ("accumulation", _accumulation(result.settings)),
        ("rotation", f"{s['rotation']}: " + ", ".join(s["axes"])),
    ]
    if result.settings.get("text"):
        rows.append(("text column", str(result.settings["text"])))
    body = "".join(f"<tr><th>{html.escape(k)}</th><td>{html.escape(v)}</td></tr>" for k, v in rows)
    notes = "".join(f"<li>{html.escape(n)}</li>" for n in s["notes"])
    return f'<table class="table summary">{body}</table>' + (f'<ul class="notes">{notes}</ul>' if notes else "")


def _asset(name: str) -> str:
    return resources.files(__package__).joinpath("report_assets", name).read_text(encoding="utf-8")


def _check_caps(max_excerpts, max_total_excerpts) -> tuple[int, int]:
    caps = []
    for name, v in (("max_excerpts", max_excerpts), ("max_total_excerpts", max_total_excerpts)):
        if isinstance(v, bool) or not isinstance(v, (int, np.integer)) or v < 0:
            raise WorkflowError(f"{name} must be a whole number >= 0, got {v!r}")
        caps.append(int(v))
    return caps[0], caps[1]


def report_html(result, max_excerpts: int = MAX_EXCERPTS, max_total_excerpts: int = MAX_TOTAL_EXCERPTS) -> str:
    """The whole report page as one string."""
    max_excerpts, max_total_excerpts = _check_caps(max_excerpts, max_total_excerpts)
    data = report_data(result)
    ex = excerpts(result, max_excerpts, MAX_CONTEXT, max_total_excerpts) if data["plots"] else None
    bokeh = bokeh_scripts(webgl=len(result.points) > WEBGL_UNITS)
    glue = _asset("report.js")
    for js in [*bokeh, glue]:
        # Inline scripts end at the first "</script"; no script may hold one.
        if "</script" in js.lower():
            raise RuntimeError("a script cannot be inlined: it contains a closing script tag")
    s = result.summary_dict()
    title = "ENA report: " + ", ".join(s["axes"])
    text_note = (
        "Click a connection (the dot in the middle of an edge) in any network to read the lines where it was made."
        if ex is not None
        else "Run the analysis with a text column (text=... or --text COL) to read the lines behind each connection."
    )
    return _PAGE.format(
        title=html.escape(title),
        css=_asset("report.css"),
        summary=_summary(result),
        tables=_tables(result),
        text_note=html.escape(text_note),
        data=script_json(data),
        excerpts=script_json(ex),
        # The scripts come before the excerpts, which are read only when
        # a connection is first clicked: the browser runs them sooner.
        bokeh="\n".join(f"<script>{js}</script>" for js in bokeh),
        glue=glue,
    )


def write_report(result, path, overwrite: bool = False, max_excerpts: int = MAX_EXCERPTS,
                 max_total_excerpts: int = MAX_TOTAL_EXCERPTS) -> Path:
    """Write the interactive report of ``result`` to ``path`` (one HTML file).

    With a text column, at most ``max_excerpts`` lines per connection and
    unit, and at most ``max_total_excerpts`` in the whole file, are embedded
    (see ``excerpts`` for which; the page says how many were left out). The
    file appears whole or not at all; an existing file is replaced only with
    ``overwrite=True``.
    """
    path = Path(path)
    page = report_html(result, max_excerpts, max_total_excerpts)
    with atomic_target(path, overwrite=overwrite, folder=False) as tmp:
        tmp.write_text(page, encoding="utf-8")
    return path


_PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}</title>
<style>
{css}
</style>
</head>
<body>
<header><h1>{title}</h1></header>
<main>
<section id="summary"><h2>Summary</h2>{summary}</section>
<section id="model">
<h2>Points and networks</h2>
<p class="hint">{text_note}</p>
<div class="row">
<div class="plot" id="plot-points"></div>
<div class="plot" id="plot-unit"></div>
</div>
<div class="row" id="group-networks"></div>
<div class="row"><div class="plot" id="plot-trajectories"></div></div>
</section>
<section id="discourse">
<h2>Lines of discourse</h2>
<p id="excerpt-title" class="hint">No connection chosen.</p>
<p id="excerpt-note" class="hint"></p>
<ol id="excerpts"></ol>
</section>
<section id="tables"><h2>Tables</h2>{tables}</section>
</main>
{bokeh}
<script type="application/json" id="report-data">{data}</script>
<script>{glue}</script>
<script type="application/json" id="report-excerpts">{excerpts}</script>
</body>
</html>
"""
