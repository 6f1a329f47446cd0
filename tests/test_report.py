"""The HTML report without a browser: what the file holds, how data text is
escaped, and which lines of discourse it lists behind each connection."""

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


def embedded(page: str) -> dict:
    m = re.search(r'<script type="application/json" id="report-data">(.*?)</script>', page, re.S)
    return json.loads(m.group(1))


def listed(ex, k, u):
    """The report's excerpts for connection k and unit number u, as input rows."""
    rows = ex["lines"]["row"]
    return [(rows[e[0]], [rows[i] for i in e[1]], [rows[i] for i in e[2]]) for e in ex["by"].get(str(k), {}).get(str(u), [])]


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
    assert ex["omitted"] == {}
    for k in range(res.line_weights.shape[1]):
        for u, unit in enumerate(res.points.index):
            assert listed(ex, k, u) == expected_excerpts(res, unit, k, back, fwd), (k, unit)


def test_excerpt_caps_keep_the_first_rows_and_count_the_rest():
    res = run(coded_table())
    full = report.excerpts(res, max_excerpts=10_000, max_context=10_000)
    capped = report.excerpts(res, max_excerpts=2, max_context=1)
    rows = full["lines"]["row"]
    checked = 0
    for k, per_unit in full["by"].items():
        for u, entries in per_unit.items():
            got = capped["by"][k][u]
            assert len(got) == min(2, len(entries))
            assert capped["omitted"].get(k, {}).get(u, 0) == len(entries) - len(got)
            for e_full, e_cap in zip(entries, got):
                assert capped["lines"]["row"][e_cap[0]] == rows[e_full[0]]
                # The nearest window line on each side is kept, the others counted.
                assert [capped["lines"]["row"][i] for i in e_cap[1]] == [rows[i] for i in e_full[1][-1:]]
                assert [capped["lines"]["row"][i] for i in e_cap[2]] == [rows[i] for i in e_full[2][:1]]
                assert e_cap[3] == max(len(e_full[1]) - 1, 0) + max(len(e_full[2]) - 1, 0)
                checked += 1
    assert checked > 0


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
    # Our three script elements only: the data, Plotly, the glue.
    assert len(re.findall(r"<script", page)) == 3
    for raw in (HOSTILE_UNIT, "<img", "<i>A</i>", "<b>Doubt</b>", "\u2028"):
        assert raw not in page
    assert "&lt;i&gt;A&lt;/i&gt;" in page  # the static tables show the group as text
    data = embedded(page)
    assert any(u.endswith("." + HOSTILE_UNIT) for u in data["units"])
    assert "<i>A</i>" in data["groups"] and "<b>Doubt</b>" in data["codes"]
    assert all(t.endswith(HOSTILE_TEXT) for t in data["excerpts"]["lines"]["text"])
    # Labels handed to Plotly (which reads some tags) are escaped once more.
    points = json.dumps(data["figures"]["points"])
    assert HOSTILE_UNIT not in points and "&lt;/script&gt;&lt;script&gt;alert(1)" in points


def test_sample_report_is_one_small_self_contained_file(tmp_path):
    df = load_sample()
    df["line"] = "turn " + df["turn"].astype(str)
    res = analyze(df, text="line", **SAMPLE_ARGS)
    path = res.to_html(tmp_path / "report.html")
    size = path.stat().st_size
    assert size < 10_000_000
    page = path.read_text(encoding="utf-8")
    assert not re.search(r"<script[^>]*\bsrc=|<link[^>]*\bhref=", page)
    data = embedded(page)
    assert data["units"] == list(res.points.index)
    assert data["figures"]["trajectories"]["data"]
    # Without a text column the report still works; it says how to get excerpts.
    res2 = analyze(load_sample(), **SAMPLE_ARGS)
    page2 = report.report_html(res2)
    assert embedded(page2)["excerpts"] is None
    assert "Run the analysis with a text column" in page2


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


def test_negative_excerpt_cap_is_refused():
    res = run(coded_table())
    with pytest.raises(WorkflowError, match=re.escape("max_excerpts must be >= 0, got -1")):
        report.report_html(res, max_excerpts=-1)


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
