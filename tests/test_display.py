"""How a result shows itself: a few lines in a terminal, a small escaped
table in a notebook."""

import html
import re
from html.parser import HTMLParser

import numpy as np
import pandas as pd
import pytest

from radozived import analyze
from radozived.result import format_p
from radozived.sample import CODES, SAMPLE_ARGS, load_sample


@pytest.fixture(scope="module")
def res():
    return analyze(load_sample(), **SAMPLE_ARGS)


def test_repr_is_a_few_lines_of_the_essentials(res):
    text = repr(res)
    lines = text.splitlines()
    assert lines[0] == "<EnaResult" and lines[-1].endswith(">") and len(lines) <= 8
    fields = dict(line.strip().split(": ", 1) for line in lines[1:])
    assert fields["units"] == "160 (9578 rows, 40 conversations)"
    assert fields["codes"] == ", ".join(CODES)
    ve = res.variance_explained
    assert fields["rotation"] == f"means, variance explained MR1 {100 * ve['MR1']:.1f}%, SVD2 {100 * ve['SVD2']:.1f}%"
    g = res.goodness_of_fit
    assert fields["fit"].startswith(f"MR1 r = {g.loc['MR1', 'r']:.3f}, rho = {g.loc['MR1', 'spearman']:.3f}; SVD2 r")
    t = res.group_test.loc["MR1"]
    assert fields["group test"].rstrip(">") == (
        f"Guided vs Open on MR1: Welch t = {t['t']:.2f}, {format_p(t['p_t'])}; Cohen's d = {t['cohens_d']:.2f}")
    # The summary is unchanged and longer; the repr does not dump the tables.
    assert res.summary().startswith("units: 160  rows: 9578  conversations: 40")
    assert "line_weights" not in text and len(text) < 600


class _Cells(HTMLParser):
    def __init__(self):
        super().__init__()
        self.cells, self.tags = [], []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)

    def handle_data(self, data):
        if self.tags and self.tags[-1] in ("th", "td"):
            self.cells.append(data)


def test_html_table_holds_the_same_lines(res):
    parser = _Cells()
    parser.feed(res._repr_html_())
    text_lines = [line.strip().rstrip(">").split(": ", 1) for line in repr(res).splitlines()[1:]]
    assert parser.cells == [part for kv in text_lines for part in kv]
    assert set(parser.tags) == {"table", "caption", "tr", "th", "td"}


def _hostile(n_codes=4, n_groups=2, seed=12345):
    """Codes and groups whose names are markup."""
    rng = np.random.default_rng(seed)
    codes = [f"<b>c{j}</b>" for j in range(n_codes - 1)] + ["x&y\"'"]
    rows = []
    for c in range(12):
        for k in range(20):
            x = (rng.random(n_codes) < 0.4).astype(int)
            rows.append((f"conv{c}", f"u{c}_{k % 2}", f"<i>g{c % n_groups}</i>", *x))
    return pd.DataFrame(rows, columns=["conv", "unit", "grp", *codes]), codes


def test_html_escapes_everything_from_the_data():
    df, codes = _hostile()
    r = analyze(df, "unit", "conv", codes, groups="grp")
    out = r._repr_html_()
    assert "<b>" not in out and "<i>" not in out and "x&y" not in out
    assert html.escape(", ".join(codes)) in out
    assert html.escape("<i>g0</i> vs <i>g1</i>") in out
    # Text is unescaped in the plain repr.
    assert "<b>c0</b>" in repr(r)


def test_many_codes_are_cut_short_with_a_count():
    rng = np.random.default_rng(7)
    codes = [f"k{j:02d}" for j in range(20)]
    df = pd.DataFrame(rng.integers(0, 2, size=(300, 20)), columns=codes)
    df.insert(0, "conv", np.repeat(np.arange(30), 10))
    df.insert(0, "unit", np.repeat(np.arange(60), 5).astype(str))
    r = analyze(df, "unit", "conv", codes)
    line = next(line for line in repr(r).splitlines() if line.strip().startswith("codes:"))
    assert line.strip() == "codes: " + ", ".join(codes[:12]) + " and 8 more (20 codes)"
    assert "group test" not in repr(r)


def test_three_groups_show_the_omnibus_test():
    data = load_sample()
    data["cohort"] = "k" + (data["team"].str.extract(r"(\d+)")[0].astype(int) % 3).astype(str)
    r = analyze(data, ["team", "speaker"], "team", CODES, groups="cohort")
    o = r.omnibus.loc[r.axes[0]]
    line = next(line for line in repr(r).splitlines() if line.strip().startswith("groups:"))
    assert re.fullmatch(
        re.escape(f"groups: 3 groups, Kruskal-Wallis on MR1: H = {o['H']:.2f}, {format_p(o['p_kw'])}") + ">?",
        line.strip(),
    )
