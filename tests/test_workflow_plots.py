"""Plots of the workflow: files written, labels readable."""

import re

import numpy as np
import pandas as pd
import pytest
from matplotlib.text import Annotation, Text

from radozived import WorkflowError, analyze, plots
from radozived.sample import SAMPLE_ARGS, load_sample


@pytest.fixture(scope="module")
def sample_result():
    return analyze(load_sample(), **SAMPLE_ARGS)


def _table(p, seed=12345, n_conv=30):
    """Conversations whose units lean on different clusters of p codes."""
    rng = np.random.default_rng(seed)
    rows = []
    for c in range(n_conv):
        cond = c % 2
        for k in range(40):
            u = f"u{c}_{k % 3}"
            x = (rng.random(p) < 0.12).astype(int)
            x[rng.integers(p // 2) + cond * (p // 2)] = 1
            rows.append((f"c{c}", u, "AB"[cond], *x))
    return pd.DataFrame(rows, columns=["conv", "unit", "cond", *[f"Code.Name.{j:02d}" for j in range(p)]])


def _label_boxes(ax):
    fig = ax.figure
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    return [Text.get_window_extent(t, renderer) for t in ax.texts if isinstance(t, Annotation)]


@pytest.mark.parametrize("p", [8, 10, 12])
@pytest.mark.parametrize("kind", ["group", "difference"])
def test_code_labels_do_not_overlap(p, kind):
    df = _table(p, seed=p)
    codes = [c for c in df.columns if c.startswith("Code")]
    res = analyze(df, "unit", "conv", codes, groups="cond")
    ax = plots.plot_group_network(res, "A") if kind == "group" else plots.plot_difference_network(res)
    boxes = _label_boxes(ax)
    assert len(boxes) == p
    for i in range(p):
        for j in range(i + 1, p):
            assert not boxes[i].overlaps(boxes[j]), (codes[i], codes[j])


def test_plots_have_titles_legends_and_axis_labels(sample_result):
    axs = [
        plots.plot_unit_network(sample_result, "G01.S3"),
        plots.plot_group_network(sample_result, "Open"),
        plots.plot_difference_network(sample_result),
        plots.plot_points(sample_result),
        plots.plot_trajectories(sample_result),
    ]
    for ax in axs:
        assert ax.get_title()
        assert ax.get_legend() is not None
        assert ax.get_xlabel().startswith("MR1 (") and "% variance" in ax.get_xlabel()
        assert ax.get_ylabel().startswith("SVD2 (")


def test_difference_edges_take_the_stronger_groups_colour(sample_result):
    ax = plots.plot_difference_network(sample_result)
    legend = {t.get_text(): h.get_color() for t, h in zip(ax.get_legend().get_texts(), ax.get_legend().legend_handles)}
    c_guided, c_open = legend["stronger in Guided"], legend["stronger in Open"]
    gn = sample_result.group_networks
    diff = gn.loc["Guided"] - gn.loc["Open"]
    # Edges are drawn by increasing weight, so the last edge is the heaviest.
    edges = [ln for ln in ax.lines if ln.get_zorder() == 2]
    assert len(edges) == 28
    heaviest = diff.abs().idxmax()
    assert edges[-1].get_color() == (c_guided if diff[heaviest] > 0 else c_open)


def test_write_plots_writes_png_and_svg(sample_result, tmp_path):
    paths = plots.write_plots(sample_result, tmp_path)
    names = {p.name for p in paths}
    for stem in ("points", "network_unit_G01.S3", "network_group_Guided", "network_group_Open", "network_difference", "trajectories"):
        assert f"{stem}.png" in names and f"{stem}.svg" in names
    for p in paths:
        assert p.stat().st_size > 10_000


def test_unknown_unit_or_group(sample_result):
    with pytest.raises(WorkflowError, match=re.escape("unit: unknown unit 'nobody'")):
        plots.plot_unit_network(sample_result, "nobody")
    with pytest.raises(WorkflowError, match=re.escape("group: unknown group 'Closed'; the groups are 'Guided', 'Open'")):
        plots.plot_group_network(sample_result, "Closed")


@pytest.fixture(scope="module")
def awkward_labels():
    """Data text matplotlib would read as markup: "$" pairs (mathtext, some
    of it unparsable) and a leading "_" (left out of a collected legend)."""
    df = _table(4, seed=7, n_conv=12)
    df = df.rename(columns={"Code.Name.00": r"cost $\frac$", "Code.Name.01": "$x^2$"})
    df["cond"] = df["cond"].map({"A": "$5 up", "B": "_b $3"})
    df["phase"] = np.tile(np.repeat(["$1", "$2", "$3"], [14, 13, 13]), 12)
    codes = [c for c in df.columns if c not in ("conv", "unit", "cond", "phase")]
    return analyze(df, "unit", "conv", codes, groups="cond", time="phase")


@pytest.mark.parametrize("draw, in_legend", [
    (lambda r: plots.plot_unit_network(r, r.points.index[0]), ()),
    (lambda r: plots.plot_group_network(r, "_b $3", show_points=True, show_means=True), (r"_b \$3 units",)),
    (lambda r: plots.plot_difference_network(r), (r"\$5 up", r"_b \$3")),
    (lambda r: plots.plot_comparison(r)[0], (r"\$5 up", r"_b \$3")),
    (lambda r: plots.plot_points(r), (r"\$5 up", r"_b \$3")),
    (lambda r: plots.plot_trajectories(r), (r"\$5 up", r"_b \$3")),
], ids=["unit", "group", "difference", "comparison", "points", "trajectories"])
def test_data_text_is_drawn_as_written(awkward_labels, draw, in_legend):
    from matplotlib.cbook import is_math_text

    ax = draw(awkward_labels)
    fig = ax.figure
    fig.canvas.draw()  # an unparsable formula would fail here
    texts = [t.get_text() for t in fig.findobj(Text) if t.get_text()]
    assert texts and not [t for t in texts if is_math_text(t)]
    assert r"cost \$\frac\$" in texts or not any("cost" in t for t in texts)
    if in_legend:
        legend = " | ".join(t.get_text() for t in (ax.get_legend() or fig.legends[0]).get_texts())
        assert all(label in legend for label in in_legend), legend


@pytest.mark.filterwarnings("ignore:constrained_layout not applied")  # the long label's title
def test_every_group_gets_its_own_plot_file(tmp_path):
    df = _table(4, n_conv=12)
    df["cond"] = df["conv"].map(lambda c: ["x/y", "x_y", "X_Y", "\u00e9" * 130][int(c[1:]) % 4])
    codes = [c for c in df.columns if c.startswith("Code")]
    res = analyze(df, "unit", "conv", codes, groups="cond")
    paths = plots.write_plots(res, tmp_path)
    groups = [p for p in paths if p.name.startswith("network_group_") and p.suffix == ".png"]
    assert len(groups) == len({p.name.casefold() for p in groups}) == 4
    assert all(len(p.name.encode("utf-8")) <= 255 for p in paths)
