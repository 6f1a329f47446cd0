"""The HTML report without a browser: what the file holds, how data text is
escaped, and which lines of discourse it lists behind each connection."""

import base64
import json
import re

import numpy as np
import pandas as pd
import pytest

from radozived import analyze, report
from radozived.options import UNBOUNDED, WorkflowError
from radozived.sample import SAMPLE_ARGS, load_sample
from report_reference import expected_excerpts

HOSTILE_UNIT = "</script><script>alert(1)</script>"
HOSTILE_TEXT = '<img src=x onerror="alert(2)"> & <b>bold</b> \u2028 line'


def coded_table(seed=12345, n_conv=6, rows_per_conv=30, units=("u1", "u2", "u3")):
    """Conversations of three speakers in two conditions, a text per row."""
    rng = np.random.default_rng(seed)
    recs = []
    for c in range(n_conv):
        for i in range(rows_per_conv):
            u = units[int(rng.integers(len(units)))]
            x = (rng.random(4) < 0.35).astype(int)
            recs.append((f"c{c}", f"{u}", "AB"[c % 2], f"conv {c} line {i}: {u} speaks", *x))
    return pd.DataFrame(recs, columns=["conv", "speaker", "cond", "line", "Claim", "Data", "Doubt", "Plan"])


def run(df, **kw):
    args = dict(units=["conv", "speaker"], conversation=["conv"], codes=["Claim", "Data", "Doubt", "Plan"],
                groups="cond", text="line")
    args.update(kw)
    return analyze(df, **args)


def embedded(page: str, block: str = "report-data"):
    m = re.search(rf'<script type="application/json" id="{block}">(.*?)</script>', page, re.S)
    return json.loads(m.group(1))


def models(obj, name):
    """The models of one type that a Bokeh figure's JSON defines."""
    if isinstance(obj, list):
        return [m for o in obj for m in models(o, name)]
    if isinstance(obj, dict):
        here = [obj] if obj.get("type") == "object" and obj.get("name") == name else []
        return here + [m for v in obj.values() for m in models(v, name)]
    return []


def listed(ex, k, u):
    """The report's excerpts for connection k and unit number u, as input rows."""
    rows, unit = ex["lines"]["row"], ex["lines"]["unit"]
    return [
        (rows[ex["line"][e]], [rows[i] for i in ex["before"][e]], [rows[i] for i in ex["after"][e]])
        for e in range(len(ex["conn"]))
        if ex["conn"][e] == k and unit[ex["line"][e]] == u
    ]


def omitted(ex, n_units, n_conn):
    """Rows left out per unit and connection, decoded from the page's form."""
    counts = np.frombuffer(base64.b64decode(ex["omitted"]["bdata"]), dtype=np.uint8).astype(int)
    for cell, c in ex["omitted_more"].items():
        assert counts[int(cell)] == 255
        counts[int(cell)] = c
    return counts.reshape(n_units, n_conn)


@pytest.mark.parametrize(
    "obj",
    ["</script><script>alert(1)</script>", "<!-- x", "a & b", "line\u2028sep\u2029end", {"k</script>": ["<>&"]}],
)
def test_script_json_never_closes_the_script(obj):
    text = report.script_json(obj)
    assert not re.search(r"[<>&\u2028\u2029]", text)
    assert json.loads(text) == obj


@pytest.mark.parametrize(
    "kw, back, fwd",
    [
        (dict(window_back=4), 3, 0),
        (dict(window_back=3, window_forward=2), 2, 2),
        (dict(window_back=UNBOUNDED), UNBOUNDED, 0),
        (dict(window_back=3, directed=True), 2, 0),
        (dict(accumulation="unit"), UNBOUNDED, 0),
        (dict(window_back=1), 0, 0),
    ],
    ids=["stanza", "forward", "unbounded", "directed", "unit", "focal-only"],
)
def test_excerpts_match_the_rows_that_made_each_connection(kw, back, fwd):
    res = run(coded_table(), **kw)
    # Context is never cut here (conversations are shorter than the cap allows).
    ex = report.excerpts(res, max_excerpts=10_000, max_context=10_000)
    assert not omitted(ex, *res.line_weights.shape).any()
    for k in range(res.line_weights.shape[1]):
        for u, unit in enumerate(res.points.index):
            assert listed(ex, k, u) == expected_excerpts(res, unit, k, back, fwd), (k, unit)


@pytest.mark.parametrize(
    "per_cell, total",
    [(2, 10_000_000), (3, 40), (3, 150), (1, 7), (0, 100), (10, 0)],
    ids=["cell-cap", "first-round", "second-round", "one-per-cell", "none-per-cell", "none-in-file"],
)
def test_excerpt_caps_keep_the_first_rows_in_rounds_and_count_the_rest(per_cell, total):
    res = run(coded_table())
    n_units, n_conn = res.line_weights.shape
    full = report.excerpts(res, max_excerpts=10_000, max_context=10_000)
    capped = report.excerpts(res, max_excerpts=per_cell, max_context=1, max_total_excerpts=total)
    cells = {(u, k): listed(full, k, u) for u in range(n_units) for k in range(n_conn)}
    # Rounds: every unit and connection's first line, then the second ...;
    # within a round units take turns 0, 16, 8, 24, 4, ... (of 32, those
    # past the last skipped), each with its connections in order.
    turns = [int(format(i, "05b")[::-1], 2) for i in range(32)]
    assert n_units <= 32 and turns[:5] == [0, 16, 8, 24, 4]
    want = {c: 0 for c in cells}
    budget = total
    for r in range(per_cell):
        for u in (t for t in turns if t < n_units):
            for k in range(n_conn):
                if budget and len(cells[u, k]) > r:
                    want[u, k] += 1
                    budget -= 1
    left_out = omitted(capped, n_units, n_conn)
    for (u, k), entries in cells.items():
        got = listed(capped, k, u)
        assert len(got) == want[u, k], (u, k)
        assert left_out[u, k] == len(entries) - len(got)
        for e_full, e_cap in zip(entries, got):
            assert e_cap[0] == e_full[0]
            # The nearest window line on each side is kept.
            assert e_cap[1] == e_full[1][-1:] and e_cap[2] == e_full[2][:1]
    assert len(capped["conn"]) == min(total, sum(min(per_cell, len(e)) for e in cells.values()))


def test_window_lines_past_the_context_cap_are_counted():
    res = run(coded_table())
    full = report.excerpts(res, max_excerpts=10_000, max_context=10_000)
    capped = report.excerpts(res, max_excerpts=10_000, max_context=1)
    assert full["conn"] == capped["conn"]
    for e in range(len(full["conn"])):
        n_before, n_after = len(full["before"][e]), len(full["after"][e])
        assert capped["hidden"][e] == max(n_before - 1, 0) + max(n_after - 1, 0)


def test_large_left_out_counts_survive_the_compact_form():
    # One speaker per long conversation: hundreds of rows make each connection.
    res = run(coded_table(n_conv=2, rows_per_conv=2500, units=("u1",)), window_back=2)
    ex = report.excerpts(res, max_excerpts=0)
    rc = res.stages["networks"].row_connections
    unit_idx = np.asarray(res.stages["design"].unit_idx)
    made = np.array([(rc[unit_idx == u] > 0).sum(axis=0) for u in range(len(res.points))])
    assert made.max() > 255 and ex["omitted_more"]
    assert (omitted(ex, *made.shape) == made).all()
    assert ex["conn"] == [] and ex["lines"]["row"] == []


def test_lines_carry_unit_conversation_codes_and_text():
    df = coded_table()
    res = run(df, window_back=2)
    ex = report.excerpts(res)
    L = ex["lines"]
    design = res.stages["design"]
    for i, row in enumerate(L["row"]):
        src = df.iloc[row - 1]
        assert L["text"][i] == src["line"]
        assert design.unit_labels[L["unit"][i]] == f"{src['conv']}.{src['speaker']}"
        assert design.conv_labels[L["conv"][i]] == src["conv"]
        assert [res.codes[c] for c in L["codes"][i]] == [c for c in res.codes if src[c] > 0]


def test_dropped_rows_keep_their_input_row_numbers():
    df = coded_table()
    df.loc[[0, 5, 17], "speaker"] = None
    res = run(df, window_back=3)
    ex = report.excerpts(res)
    L = ex["lines"]
    assert not {1, 6, 18} & set(L["row"])
    for i, row in enumerate(L["row"]):
        assert L["text"][i] == df["line"].iloc[row - 1]


def test_hostile_labels_and_text_are_inert_in_the_file(tmp_path):
    df = coded_table()
    df.loc[df["speaker"] == "u1", "speaker"] = HOSTILE_UNIT
    df.loc[df["cond"] == "A", "cond"] = "<i>A</i>"
    df["line"] = df["line"] + " " + HOSTILE_TEXT
    df = df.rename(columns={"Doubt": "<b>Doubt</b>"})
    res = run(df, codes=["Claim", "Data", "<b>Doubt</b>", "Plan"])
    page = res.to_html(tmp_path / "r.html").read_text(encoding="utf-8")
    # Our four script elements only: BokehJS, the data, the glue, the excerpts.
    assert len(re.findall(r"<script", page)) == 4
    for raw in (HOSTILE_UNIT, "<img", "<i>A</i>", "<b>Doubt</b>", "\u2028"):
        assert raw not in page
    assert "&lt;i&gt;A&lt;/i&gt;" in page  # the static tables show the group as text
    data = embedded(page)
    assert any(u.endswith("." + HOSTILE_UNIT) for u in data["units"])
    assert "<i>A</i>" in data["groups"] and "<b>Doubt</b>" in data["codes"]
    assert all(t.endswith(HOSTILE_TEXT) for t in embedded(page, "report-excerpts")["lines"]["text"])
    # Bokeh reads TeX in string titles and HTML in tooltip fields marked
    # {safe}: titles are plain-text models, and no field is marked so.
    figures = data["figures"]
    assert "{safe}" not in json.dumps(figures)
    titles = [t["attributes"]["text"] for fig in figures.values() for t in models(fig, "Title")]
    assert len(titles) == len(figures) and {t["name"] for t in titles} == {"PlainText"}
    assert "Mean network of group <i>A</i>" in [t["attributes"]["text"] for t in titles]


def test_sample_report_is_one_small_self_contained_file(tmp_path):
    df = load_sample()
    df["line"] = "turn " + df["turn"].astype(str)
    res = analyze(df, text="line", **SAMPLE_ARGS)
    path = res.to_html(tmp_path / "report.html")
    size = path.stat().st_size
    assert size < 10_000_000
    page = path.read_text(encoding="utf-8")
    assert not re.search(r"<script[^>]*\bsrc=|<link[^>]*\bhref=", page)
    # BokehJS's core inline; its WebGL part only for many units.
    assert page.count("/* BEGIN bokeh.min.js */") == 1 and "/* BEGIN bokeh-gl" not in page
    data = embedded(page)
    assert data["units"] == list(res.points.index)
    assert models(data["figures"]["plot-trajectories"], "Line")
    # Without a text column the report still works; it says how to get excerpts.
    res2 = analyze(load_sample(), **SAMPLE_ARGS)
    page2 = report.report_html(res2)
    assert embedded(page2, "report-excerpts") is None
    assert "Run the analysis with a text column" in page2


def test_many_units_are_drawn_with_webgl(monkeypatch):
    res = run(coded_table())
    monkeypatch.setattr(report, "WEBGL_UNITS", len(res.points) - 1)
    page = report.report_html(res)
    assert page.count("/* BEGIN bokeh-gl.min.js */") == 1
    figures = embedded(page)["figures"]
    backends = {k: models(f, "Figure")[0]["attributes"].get("output_backend") for k, f in figures.items()}
    # Only the points: a network has few glyphs.
    assert backends.pop("plot-points") == "webgl" and set(backends.values()) == {None}


def test_report_file_is_replaced_only_when_asked(tmp_path):
    res = run(coded_table())
    path = tmp_path / "r.html"
    path.write_text("old")
    with pytest.raises(WorkflowError, match=re.escape(
        f"{path} already exists; choose another name, or pass --overwrite (Python: overwrite=True) to replace it"
    )):
        report.write_report(res, path)
    assert path.read_text() == "old"
    report.write_report(res, path, overwrite=True)
    assert path.read_text(encoding="utf-8").startswith("<!DOCTYPE html>")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.html"]


def test_failed_report_leaves_no_file(tmp_path, monkeypatch):
    res = run(coded_table())
    monkeypatch.setattr(report.Path, "write_text", lambda *a, **k: (_ for _ in ()).throw(OSError("disk full")))
    with pytest.raises(OSError, match="disk full"):
        report.write_report(res, tmp_path / "r.html")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "kw, message",
    [
        (dict(max_excerpts=-1), "max_excerpts must be a whole number >= 0, got -1"),
        (dict(max_total_excerpts=-5), "max_total_excerpts must be a whole number >= 0, got -5"),
        (dict(max_total_excerpts=2.5), "max_total_excerpts must be a whole number >= 0, got 2.5"),
        (dict(max_excerpts=True), "max_excerpts must be a whole number >= 0, got True"),
    ],
)
def test_bad_excerpt_caps_are_refused(kw, message):
    res = run(coded_table())
    with pytest.raises(WorkflowError, match=re.escape(message)):
        report.report_html(res, **kw)


def test_one_axis_model_gives_tables_without_plots():
    res = run(coded_table(), groups=None, num_dims=1)
    data = embedded(report.report_html(res))
    assert data["plots"] is False and data["figures"] == {}


def test_group_of_one_unit_gives_valid_json():
    # A single unit has no finite interval: the page gets nulls, never NaN or Infinity (not JSON).
    df = coded_table()
    df.loc[(df["speaker"] == "u1") & (df["conv"] == "c0"), "cond"] = "solo"
    res = run(df)
    assert not np.isfinite(res.group_means["lower"]).all()
    data = embedded(report.report_html(res))
    assert "solo" in data["groups"]


@pytest.mark.parametrize(
    "kw, shown",
    [
        (dict(window_back=3, window_forward=1), "stanza, window 3 back, 1 forward"),
        # Directed networks take no forward window; unit accumulation no window at all.
        (dict(directed=True, window_forward=2), "stanza, window 4 back<"),
        (dict(accumulation="unit", window_back=3), "unit, every earlier line of the conversation<"),
    ],
    ids=["stanza", "directed", "unit"],
)
def test_summary_names_the_window_the_networks_were_accumulated_with(kw, shown):
    page = report.report_html(run(coded_table(), **kw))
    assert f"<th>accumulation</th><td>{shown}" in page


def test_loaded_model_gives_the_same_report(tmp_path):
    from radozived import load_model

    res = run(coded_table())
    res.save(tmp_path / "model")
    page = load_model(tmp_path / "model").to_html(tmp_path / "r.html").read_text(encoding="utf-8")
    a, b = embedded(report.report_html(res)), embedded(page)
    # Without the design a saved model keeps no lines of discourse.
    assert embedded(page, "report-excerpts") is None and b["conversations"] == []
    for key in set(a) - {"figures", "conversations"}:
        assert a[key] == b[key], key
    assert a["figures"].keys() == b["figures"].keys()


def test_many_groups_wrap_the_legend_into_rows_that_fit_a_panel():
    # One row of eight entries is wider than its panel and is cut off at both ends.
    df = coded_table(n_conv=8)
    df["cond"] = df["conv"].map(lambda c: f"group {int(c[1:]) % 4}")
    df["phase"] = np.tile(np.repeat([1, 2, 3], 10), 8)
    figures = embedded(report.report_html(run(df, time="phase")))["figures"]
    for panel in ("plot-points", "plot-trajectories"):
        legend = models(figures[panel], "Legend")[0]["attributes"]
        assert len(legend["items"]) == 8 and legend.get("ncols") == 4, panel


@pytest.mark.parametrize("n_groups", [2, 3])
def test_three_groups_show_the_omnibus_and_pairwise_tables(n_groups):
    df = coded_table(n_conv=6)
    df["cond"] = df["conv"].map(lambda c: f"group {int(c[1:]) % n_groups}")
    res = run(df)
    page = report.report_html(res)
    tables = {m.group(1): m.group(2) for m in re.finditer(r"<figcaption>([^<]*)</figcaption>(.*?)</figure>", page, re.S)}
    omnibus = [c for c in tables if c.startswith("Omnibus tests")]
    pairwise = [c for c in tables if c.startswith("Pairwise tests")]
    if n_groups == 2:
        assert res.omnibus is None and not omnibus and not pairwise
        return
    # One row per axis, and one per pair of groups on each axis, with the result's numbers.
    o, pw = (tables[c[0]].split("<tbody>")[1] for c in (omnibus, pairwise))
    assert o.count("<tr>") == len(res.omnibus) and pw.count("<tr>") == len(res.pairwise) == 3 * 2
    assert f"<td>{res.omnibus['H'].iloc[0]:.4g}</td>" in o
    assert f"<td>{res.pairwise['t'].iloc[-1]:.4g}</td>" in pw
