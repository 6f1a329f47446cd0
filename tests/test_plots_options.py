"""Plot options: drawing into a given Axes, the three-panel comparison, any
pair of axes, overlays, edge and node scaling, directed edges, large data,
and one-line refusals naming the option."""

import re
from dataclasses import replace

import numpy as np
import pandas as pd
import pytest
from matplotlib.collections import PathCollection
from matplotlib.colors import to_hex
from matplotlib.container import ErrorbarContainer
from matplotlib.figure import Figure
from matplotlib.patches import FancyArrowPatch
from matplotlib.text import Annotation
from numpy.testing import assert_allclose
from scipy import stats as sps

from radozived import WorkflowError, analyze, plots
from radozived.sample import SAMPLE_ARGS, load_sample

NETWORK_PLOTS = {
    "unit": lambda r, **kw: plots.plot_unit_network(r, "G01.S3", **kw),
    "group": lambda r, **kw: plots.plot_group_network(r, "Open", **kw),
    "difference": lambda r, **kw: plots.plot_difference_network(r, **kw),
}
ALL_PLOTS = {
    **NETWORK_PLOTS,
    "points": lambda r, **kw: plots.plot_points(r, **kw),
    "trajectories": lambda r, **kw: plots.plot_trajectories(r, **kw),
}


@pytest.fixture(scope="module")
def res():
    return analyze(load_sample(), **SAMPLE_ARGS)


def _edges(ax):
    """Edge lines of a network plot, drawn at zorder 2."""
    return [ln for ln in ax.lines if ln.get_zorder() == 2]


def _nodes(ax):
    return next(c for c in ax.collections if isinstance(c, PathCollection) and c.get_zorder() == 4)


def _legend(ax_or_fig):
    leg = ax_or_fig.get_legend() if hasattr(ax_or_fig, "get_legend") else ax_or_fig.legends[0]
    return {t.get_text(): h for t, h in zip(leg.get_texts(), leg.legend_handles)}


def _blank_axes(n=2):
    fig = Figure()
    return fig, fig.subplots(1, n)


@pytest.mark.parametrize("kind", list(ALL_PLOTS))
def test_draws_into_the_given_axes_without_a_new_figure(res, kind, monkeypatch):
    fig, (other, ax) = _blank_axes()

    def no_new_figure(*a, **k):
        raise AssertionError("a new figure was made")

    monkeypatch.setattr(plots, "Figure", no_new_figure)
    out = ALL_PLOTS[kind](res, ax=ax)
    assert out is ax and fig.axes == [other, ax]
    assert ax.has_data() and ax.get_legend() is not None
    assert not other.has_data() and other.get_legend() is None


@pytest.mark.parametrize("kind", list(ALL_PLOTS))
def test_without_axes_each_plot_gets_its_own_figure(res, kind):
    import matplotlib.pyplot as plt

    before = plt.get_fignums()
    a, b = ALL_PLOTS[kind](res), ALL_PLOTS[kind](res)
    assert a.figure is not b.figure and a.figure.axes == [a]
    # Not registered with pyplot: plotting never opens windows.
    assert plt.get_fignums() == before


def test_result_methods_pass_axes_and_options(res):
    fig, (a, b) = _blank_axes()
    assert res.plot_group("Open", ax=a, title="Open") is a and a.get_title() == "Open"
    assert res.plot_difference("Open", "Guided", ax=b) is b
    assert b.get_title() == "Difference of mean networks: Open − Guided"
    fig3, axs = _blank_axes(3)
    assert list(res.plot_comparison("Guided", "Open", ax=axs)) == list(axs)


def test_comparison_shares_one_scale_and_one_legend(res):
    axs = res.plot_comparison()
    fig = axs[0].figure
    assert len(axs) == 3 and fig.axes == list(axs)
    assert [a.get_title() for a in axs] == [
        "Mean network of group Guided", "Mean network of group Open", "Difference of mean networks: Guided − Open"]
    assert len({a.get_xlim() for a in axs}) == 1 and len({a.get_ylim() for a in axs}) == 1
    assert len(fig.legends) == 1 and all(a.get_legend() is None for a in axs)
    gn = res.group_networks
    wmax = float(gn.abs().to_numpy().max())
    legend = _legend(fig)
    top = legend[f"weight {wmax:.2g}"].get_linewidth()
    widths = [max(ln.get_linewidth() for ln in _edges(a)) for a in axs]
    # One width for one weight: only the group holding the largest weight
    # reaches the top of the scale, and the differences stay below it.
    strongest = int(np.argmax([gn.loc["Guided"].max(), gn.loc["Open"].max()]))
    assert widths[strongest] == pytest.approx(top)
    assert widths[1 - strongest] < top and widths[2] < top
    # Node areas too: one area per summed weight in all three panels.
    codes = list(res.codes)
    per_area = []
    for a, w in zip(axs, [gn.loc["Guided"], gn.loc["Open"], gn.loc["Guided"] - gn.loc["Open"]]):
        summed = np.zeros(len(codes))
        for name, v in w.items():
            for code in name.split(" & "):
                summed[codes.index(code)] += abs(v)
        per_area.append((_nodes(a).get_sizes() - 30) / summed)
    assert_allclose(np.concatenate(per_area), per_area[0][0], rtol=1e-12)
    assert max(_nodes(a).get_sizes().max() for a in axs) == pytest.approx(230)
    for label in ("Guided: its mean network; stronger in Guided", "Open: its mean network; stronger in Open",
                  "mean point of Guided", "code (size: summed connection weight)"):
        assert label in legend


def test_comparison_matches_the_single_panel_scale_for_the_stronger_group(res):
    gn = res.group_networks
    strongest = "Guided" if gn.loc["Guided"].max() >= gn.loc["Open"].max() else "Open"
    alone = plots.plot_group_network(res, strongest)
    panel = res.plot_comparison()[0 if strongest == "Guided" else 1]
    assert sorted(ln.get_linewidth() for ln in _edges(alone)) == sorted(ln.get_linewidth() for ln in _edges(panel))


def _edge_widths(ax):
    return np.array(sorted(ln.get_linewidth() for ln in _edges(ax)))


def _edge_alphas(ax):
    return np.array(sorted(ln.get_alpha() for ln in _edges(ax)))


@pytest.mark.parametrize("kind", list(NETWORK_PLOTS))
def test_width_and_opacity_scales_reach_edges_and_legend(res, kind):
    draw = NETWORK_PLOTS[kind]
    base, wide, faint = draw(res), draw(res, width_scale=2.5), draw(res, opacity_scale=0.5)
    assert_allclose(_edge_widths(wide), 2.5 * _edge_widths(base))
    assert_allclose(_edge_alphas(faint), 0.5 * _edge_alphas(base))
    assert_allclose(_edge_widths(faint), _edge_widths(base))
    for ax, factor in ((base, 1.0), (wide, 2.5)):
        scale = {k: h for k, h in _legend(ax).items() if k.startswith(("weight ", "difference "))}
        # Three steps up to the widest edge drawn.
        assert len(scale) == 3
        assert max(h.get_linewidth() for h in scale.values()) == pytest.approx(_edge_widths(ax).max())
        assert max(h.get_linewidth() for h in scale.values()) == pytest.approx(factor * _edge_widths(base).max())


def test_edges_widen_with_weight(res):
    ax = plots.plot_group_network(res, "Open")
    w = res.group_networks.loc["Open"].to_numpy()
    # Edges are drawn in order of weight: widths and opacities rise with it.
    assert len(_edges(ax)) == np.count_nonzero(w)
    assert np.all(np.diff([ln.get_linewidth() for ln in _edges(ax)]) >= 0)
    assert np.all(np.diff([ln.get_alpha() for ln in _edges(ax)]) >= 0)


@pytest.mark.parametrize(
    "options, check",
    [
        ({"node_size": 50}, lambda ax: set(_nodes(ax).get_sizes()) == {50.0} and "code (fixed size)" in _legend(ax)),
        ({}, lambda ax: len(set(_nodes(ax).get_sizes())) == 8 and "code (size: summed connection weight)" in _legend(ax)),
        ({"labels": False}, lambda ax: not [t for t in ax.texts if isinstance(t, Annotation)]),
        ({"fontsize": 14}, lambda ax: {t.get_fontsize() for t in ax.texts} == {14.0} and len(ax.texts) == 8),
        ({"title": False}, lambda ax: ax.get_title() == ""),
        ({"title": "Figure 2"}, lambda ax: ax.get_title() == "Figure 2"),
        ({}, lambda ax: ax.get_title() == "Mean network of group Open"),
        ({"legend": False}, lambda ax: ax.get_legend() is None),
        ({"colors": {"Open": "green"}},
         lambda ax: {to_hex(ln.get_color()) for ln in _edges(ax)} == {to_hex("green")}),
    ],
    ids=["fixed-size", "size-by-weight", "no-labels", "fontsize", "no-title", "title", "default-title", "no-legend",
         "colors"],
)
def test_network_options(res, options, check):
    assert check(plots.plot_group_network(res, "Open", **options))


def test_colors_per_group_reach_points_means_and_difference(res):
    colors = {"Guided": "#00aa00", "Open": "#aa00aa"}
    pts = plots.plot_points(res, colors=colors)
    legend = _legend(pts)
    assert to_hex(legend["Guided units (n=80)"].get_color()) == "#00aa00"
    assert to_hex(legend["Open mean, 95% CI"].get_color()) == "#aa00aa"
    scatter = pts.collections[0]
    assert {to_hex(c) for c in scatter.get_facecolors()} == {"#00aa00", "#aa00aa"}
    diff = plots.plot_difference_network(res, colors={"Open": "black"})
    assert to_hex(_legend(diff)["stronger in Open"].get_color()) == "#000000"
    assert to_hex(_legend(diff)["stronger in Guided"].get_color()) == to_hex(plots._PALETTE[0])


def _errorbars(ax):
    return [c for c in ax.containers if isinstance(c, ErrorbarContainer)]


def test_overlay_of_points_and_means_with_intervals(res):
    plain = plots.plot_difference_network(res)
    assert not _errorbars(plain)
    ax = plots.plot_difference_network(res, show_points=True, show_means=True)
    points = ax.collections[0]
    assert points.get_zorder() < 2  # beneath the edges
    drawn = {tuple(np.round(p, 12)) for p in points.get_offsets()}
    assert drawn == {tuple(np.round(p, 12)) for p in res.points[["MR1", "SVD2"]].to_numpy()}
    bars = _errorbars(ax)
    assert len(bars) == 2
    gm = res.group_means.set_index(["group", "axis"])
    for bar, g in zip(bars, ["Guided", "Open"]):
        assert_allclose(bar.lines[0].get_xydata()[0], [gm.loc[(g, "MR1"), "mean"], gm.loc[(g, "SVD2"), "mean"]])
        xseg = bar.lines[2][0].get_segments()[0]
        assert_allclose(sorted(xseg[:, 0]), [gm.loc[(g, "MR1"), "lower"], gm.loc[(g, "MR1"), "upper"]])
    legend = _legend(ax)
    assert {"Guided units (n=80)", "Open units (n=80)", "Guided mean, 95% CI", "Open mean, 95% CI"} <= set(legend)
    # The limits hold every point.
    x0, x1 = ax.get_xlim()
    assert x0 <= res.points["MR1"].min() and res.points["MR1"].max() <= x1


def test_group_overlay_shows_only_that_groups_units(res):
    ax = plots.plot_group_network(res, "Open", show_points=True)
    assert len(ax.collections[0].get_offsets()) == 80
    assert "Guided units (n=80)" not in _legend(ax)


@pytest.fixture(scope="module")
def three_dims():
    return analyze(load_sample(), **SAMPLE_ARGS, num_dims=3)


def test_axes_beyond_the_fitted_ones_place_nodes_as_the_model_would(res, three_dims):
    ax = plots.plot_group_network(res, "Guided", axes=("MR1", "SVD3"), show_points=True, show_means=True)
    assert ax.get_xlabel().startswith("MR1 (") and ax.get_ylabel().startswith("SVD3 (9.0% variance")
    # A model fitted on three axes has these nodes on SVD3.
    assert_allclose(_nodes(ax).get_offsets(), three_dims.nodes[["MR1", "SVD3"]].to_numpy(), rtol=1e-10, atol=1e-12)
    # The group mean and its interval on SVD3 (not in the model's tables): a t interval.
    pts = res.points.loc[res.units["condition"] == "Guided", "SVD3"].to_numpy()
    lo, hi = sps.t.interval(0.95, len(pts) - 1, loc=pts.mean(), scale=sps.sem(pts))
    (bar,) = _errorbars(ax)
    assert_allclose(bar.lines[0].get_xydata()[0, 1], pts.mean(), atol=1e-12)
    yseg = bar.lines[2][1].get_segments()[0]
    assert_allclose(sorted(yseg[:, 1]), [lo, hi], rtol=1e-9)


def test_unit_centroid_on_other_axes_is_its_weighted_node_mean(res, three_dims):
    ax = plots.plot_unit_network(res, "O20.S1", axes=("SVD3", "SVD2"))
    centroid = next(c for c in ax.collections if c.get_zorder() == 5 and c.get_paths() and len(c.get_offsets()) == 1
                    and to_hex(c.get_facecolors()[0]) == "#000000")
    assert_allclose(centroid.get_offsets()[0], three_dims.centroids.loc["O20.S1", ["SVD3", "SVD2"]], rtol=1e-9)
    assert_allclose(_nodes(ax).get_offsets(), three_dims.nodes[["SVD3", "SVD2"]].to_numpy(), rtol=1e-10, atol=1e-12)


def test_points_on_any_pair_of_axes(res):
    ax = plots.plot_points(res, axes=("SVD4", "MR1"))
    assert_allclose(np.sort(ax.collections[0].get_offsets()[:, 0]), np.sort(res.points["SVD4"].to_numpy()))
    assert ax.get_title().startswith("Unit points")
    assert "on SVD4" not in ax.get_title()  # the group test covers the fitted axes only


def test_one_axis_model_plots_on_the_first_two_axes_of_the_space(res):
    one = analyze(load_sample(), **SAMPLE_ARGS, num_dims=1)
    ax = plots.plot_group_network(one, "Open")
    assert ax.get_ylabel().startswith("SVD2 (")
    assert_allclose(_nodes(ax).get_offsets(), res.nodes[["MR1", "SVD2"]].to_numpy(), rtol=1e-10, atol=1e-12)


@pytest.fixture(scope="module")
def many_units(res):
    """The sample's units thirty times over, jittered: 4,800 points."""
    rng = np.random.default_rng(12345)
    k = 30
    pts = pd.concat([res.points] * k)
    pts = pts + rng.normal(0, 0.02, size=pts.shape)
    pts.index = [f"{u}#{i}" for i in range(k) for u in res.points.index]
    units = pd.concat([res.units] * k).set_axis(pts.index)
    return replace(res, points=pts, units=units)


def test_thousands_of_points_stay_readable(res, many_units):
    small = plots.plot_points(res).collections[0]
    ax = plots.plot_points(many_units)
    big = ax.collections[0]
    assert len(big.get_offsets()) == 4800
    assert big.get_sizes()[0] < small.get_sizes()[0] and big.get_alpha() < small.get_alpha()
    # Means and intervals on top of every point.
    assert all(line.get_zorder() > big.get_zorder() for bar in _errorbars(ax) for line in bar.lines[2])
    # Groups interleaved: each group appears among the last points drawn, so neither hides the other.
    last = {to_hex(c) for c in big.get_facecolors()[-200:]}
    assert last == {to_hex(plots._PALETTE[0]), to_hex(plots._PALETTE[1])}
    # The same data give the same picture.
    assert_allclose(plots.plot_points(many_units).collections[0].get_offsets(), big.get_offsets())


def test_point_size_and_opacity_can_be_set(many_units):
    big = plots.plot_points(many_units, point_size=9, point_alpha=0.3, show_means=False)
    assert big.collections[0].get_sizes()[0] == 9 and big.collections[0].get_alpha() == 0.3
    assert not _errorbars(big)


@pytest.fixture(scope="module")
def directed():
    return analyze(load_sample(), **{**SAMPLE_ARGS, "directed": True})


def test_directed_arrows_one_per_direction_with_a_reading_guide(directed):
    ax = plots.plot_group_network(directed, "Guided")
    arrows = [p for p in ax.patches if isinstance(p, FancyArrowPatch)]
    w = directed.group_networks.loc["Guided"].to_numpy()
    p = len(directed.codes)
    off_diagonal = [k for k in range(p * p) if k % p != k // p]
    assert len(arrows) == np.count_nonzero(w[off_diagonal])
    assert "arrow A → B: B responding to A" in _legend(ax)


def test_directed_split_edges_put_each_direction_beside_its_receiver(directed):
    ax = plots.plot_group_network(directed, "Guided", directed_style="split")
    assert not [p for p in ax.patches if isinstance(p, FancyArrowPatch)]
    assert "split edge: the half beside a code shows connections into it" in _legend(ax)
    codes, p = list(directed.codes), len(directed.codes)
    xy = directed.nodes[["MR1", "SVD2"]].to_numpy()
    w = directed.group_networks.loc["Guided"]
    between = w[[a != b for a, b in (n.split(" > ") for n in w.index)]]
    heaviest = between.abs().idxmax()  # "A > B": A sends, B responds
    a, b = (codes.index(c) for c in heaviest.split(" > "))
    thickest = _edges(ax)[-1]
    assert_allclose(thickest.get_xydata(), [(xy[a] + xy[b]) / 2, xy[b]])
    # Both directions of a pair meet in the middle: two halves per pair.
    off_diagonal = [k for k in range(p * p) if k % p != k // p]
    assert len(_edges(ax)) == np.count_nonzero(w.to_numpy()[off_diagonal])


def test_directed_comparison_keeps_the_reading_guide(directed):
    fig = directed.plot_comparison(directed_style="split")[0].figure
    assert "split edge: the half beside a code shows connections into it" in _legend(fig)


def test_save_figure_takes_axes_and_panels(res, tmp_path):
    written = plots.save_figure(res.plot_comparison(), tmp_path, "comparison")
    written += plots.save_figure(plots.plot_points(res), tmp_path, "points")
    assert [p.name for p in written] == ["comparison.png", "comparison.svg", "points.png", "points.svg"]
    assert all(p.stat().st_size > 10_000 for p in written)


def _refusal(kind, **kw):
    def draw(r):
        if kind == "comparison":
            return plots.plot_comparison(r, **kw)
        return ALL_PLOTS[kind](r, **kw)
    return draw


AXIS_LIST = "'MR1', 'SVD2', 'SVD3', 'SVD4', 'SVD5', 'SVD6', ..., 'SVD28'"


@pytest.mark.parametrize(
    "draw, message",
    [
        (_refusal("group", axes=("MR1", "XYZ")), f"axes: unknown axis 'XYZ'; the axes are {AXIS_LIST}"),
        (_refusal("points", axes=("MR1", "MR1")), "axes: give two different axes, not 'MR1' twice"),
        (_refusal("unit", axes="MR1"), "axes: give two axis names, e.g. axes=('MR1', 'SVD2'), not 'MR1'"),
        (_refusal("trajectories", axes=("MR1", "SVD3")),
         "axes: trajectories were computed on 'MR1', 'SVD2' only, not on 'SVD3'"),
        (_refusal("group", width_scale=-1), "width_scale: must be a number >= 0, not -1"),
        (_refusal("difference", opacity_scale=float("nan")), "opacity_scale: must be a number >= 0, not nan"),
        (_refusal("comparison", width_scale=True), "width_scale: must be a number >= 0, not True"),
        (_refusal("group", node_size="big"), "node_size: give 'weight' or a number >= 0, not 'big'"),
        (_refusal("unit", node_size=-3), "node_size: must be a number >= 0, not -3"),
        (_refusal("group", fontsize=0), "fontsize: must be a number > 0, not 0"),
        (_refusal("unit", title=3), "title: give a text, or False for no title, not 3"),
        (_refusal("group", labels="no"), "labels: must be True or False, not 'no'"),
        (_refusal("group", directed_style="curved"), "directed_style: give 'arrows' or 'split', not 'curved'"),
        (_refusal("points", colors={"Closed": "red"}), "colors: unknown group 'Closed'; the groups are 'Guided', 'Open'"),
        (_refusal("group", colors={"Open": "blurple"}), "colors: 'blurple' (for group 'Open') is not a matplotlib colour"),
        (_refusal("points", colors=["red"]), "colors: give a mapping of group to colour, e.g. {'A': 'tab:blue'}, not ['red']"),
        (_refusal("points", point_alpha=2), "point_alpha: must be at most 1, not 2.0"),
        (_refusal("points", width_scale=2),
         "width_scale: unknown option; the options are axes, colors, title, legend, show_means, point_size, point_alpha"),
        (_refusal("group", linewidth=2), "linewidth: unknown option; the options are axes, width_scale, opacity_scale, "
                                         "node_size, labels, fontsize, title, colors, show_points, show_means, "
                                         "directed_style, legend"),
        (_refusal("group", ax="left"), "ax: give a matplotlib Axes, not str"),
        (_refusal("comparison", ax=Figure().subplots(1, 2)), "ax: give three matplotlib Axes (group 1, group 2, difference)"),
        (lambda r: plots.plot_group_network(r, "Closed"), "group: unknown group 'Closed'; the groups are 'Guided', 'Open'"),
        (lambda r: plots.plot_difference_network(r, "Open", "Closed"),
         "group2: unknown group 'Closed'; the groups are 'Guided', 'Open'"),
        (lambda r: plots.plot_comparison(r, "Open", "Open"), "group2: give a group other than group1 ('Open')"),
    ],
)
def test_bad_options_are_refused_in_one_line_naming_the_option(res, draw, message):
    with pytest.raises(WorkflowError, match=re.escape(message) + "$"):
        draw(res)


def test_plots_of_groups_refused_without_groups():
    no_groups = analyze(load_sample(), **{k: v for k, v in SAMPLE_ARGS.items() if k not in ("groups", "time")})
    with pytest.raises(WorkflowError, match=re.escape("group: the analysis has no groups (analyze with groups=...)")):
        plots.plot_group_network(no_groups, "Open")
    with pytest.raises(WorkflowError, match=re.escape("group1: the analysis has no groups (analyze with groups=...)")):
        no_groups.plot_comparison()
    with pytest.raises(WorkflowError, match=re.escape("colors: the analysis has no groups (analyze with groups=...)")):
        plots.plot_points(no_groups, colors={"A": "red"})
    with pytest.raises(WorkflowError, match=re.escape("time: the analysis has no time column (analyze with time=...)")):
        plots.plot_trajectories(no_groups)
    # Without groups the units are one colour and the overlays still work.
    ax = plots.plot_unit_network(no_groups, "G01.S3", show_points=True, show_means=True)
    assert "units" in _legend(ax) and not _errorbars(ax)
    assert {to_hex(c) for c in ax.collections[0].get_facecolors()} == {to_hex(plots._PALETTE[0])}


def test_a_one_unit_group_has_no_interval_but_still_plots():
    data = load_sample()
    data.loc[data["team"].eq("G01") & data["speaker"].eq("S3"), "condition"] = "Solo"
    r = analyze(data, **{**SAMPLE_ARGS, "time": None})
    axs = r.plot_comparison("Solo", "Open", show_means=True, show_points=True)
    for ax in axs:
        assert np.all(np.isfinite(ax.get_xlim() + ax.get_ylim()))
    assert np.isfinite(plots.plot_points(r).get_xlim()).all()


def test_self_connections_do_not_stretch_the_weight_scale(directed):
    w = directed.group_networks.loc["Guided"]
    between = w[[a != b for a, b in (n.split(" > ") for n in w.index)]]
    assert w.abs().max() > between.abs().max()  # the sample has heavy self-connections
    ax = plots.plot_group_network(directed, "Guided", directed_style="split")
    top = _legend(ax)[f"weight {between.abs().max():.2g}"]
    assert max(ln.get_linewidth() for ln in _edges(ax)) == pytest.approx(top.get_linewidth())
