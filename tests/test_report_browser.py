"""The report in a real browser: headless Chromium from the system packages,
driven by Selenium with the driver given explicitly (nothing is downloaded)."""

import html
import os
import shutil

import pytest

from radozived import analyze
from radozived.report import MAX_EXCERPTS
from radozived.sample import SAMPLE_ARGS, load_sample
from report_reference import expected_excerpts

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

if "libasan" in os.environ.get("LD_PRELOAD", ""):
    pytest.skip("the browser cannot start with the sanitizer runtime preloaded", allow_module_level=True)
if not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
    pytest.skip(f"needs {CHROMIUM} and {CHROMEDRIVER} (Debian packages chromium, chromium-driver)",
                allow_module_level=True)
webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

HOSTILE_UNIT = "</script><script>alert(1)</script>"
HOSTILE_TEXT = '<img src=x onerror="window.__pwned=1;alert(2)"> <b>not bold</b>'
# Slow, shared machines start a browser slowly; nothing here is timed.
WAIT = 120


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    os.environ["SE_OFFLINE"] = "true"  # Selenium Manager must not fetch a driver
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,1000",
                "--enable-unsafe-swiftshader",
                f"--user-data-dir={tmp_path_factory.mktemp('chromium-profile')}"):
        opts.add_argument(arg)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    drv = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=opts)
    # Record alerts instead of showing them, from before any page script runs.
    drv.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {
        "source": "window.__alerts = []; window.alert = function (m) { window.__alerts.push(String(m)); };"
    })
    drv.set_script_timeout(WAIT)
    yield drv
    drv.quit()


def open_report(drv, path):
    drv.get_log("browser")  # drop messages of earlier pages
    drv.get(path.as_uri())
    WebDriverWait(drv, WAIT).until(
        lambda d: d.execute_script("return window.reportReady === true || document.body.hasAttribute('data-error')")
    )
    assert drv.execute_script("return document.body.getAttribute('data-error')") is None


def severe_logs(drv):
    return [e for e in drv.get_log("browser") if e["level"] == "SEVERE"]


# The page's Bokeh views: a panel's plot view, the view of the renderer
# drawing one of its data sources, and that source's points in viewport
# pixels (the panel scrolled into view).
_VIEWS = """
function plotView(id) { return Bokeh.index.query_one(function (v) { return v.model.name === id; }); }
function rendererView(id, name) {
  var pv = plotView(id);
  var r = pv.model.renderers.find(function (r) { return r.data_source && r.data_source.name === name; });
  return pv.views.find_one(r);
}
function pixels(id, name) {
  var pv = plotView(id), rv = rendererView(id, name), d = rv.model.data_source.data;
  var box = pv.canvas_view.el.getBoundingClientRect();
  var xs = rv.coordinates.x_scale, ys = rv.coordinates.y_scale;
  return Array.from(d.x).map(function (x, i) { return [box.left + xs.compute(x), box.top + ys.compute(d.y[i])]; });
}
function column(id, name, col) { return Array.from(rendererView(id, name).model.data_source.data[col]); }
"""


def views(drv, body, *args):
    return drv.execute_script(_VIEWS + body, *args)


def marker_positions(drv, plot, name):
    return views(drv, "document.getElementById(arguments[0]).scrollIntoView({block: 'center'});"
                      "return pixels(arguments[0], arguments[1]);", plot, name)


def loneliest(points, others):
    """Index of the point farthest from every other marker (a safe click)."""
    best, arg = -1.0, 0
    for i, (x, y) in enumerate(points):
        d = min(((x - a) ** 2 + (y - b) ** 2 for j, (a, b) in enumerate(others) if (a, b) != (x, y)), default=1e9)
        if d > best:
            best, arg = d, i
    return arg


def click_at(drv, xy):
    actions = ActionChains(drv)
    actions.w3c_actions.pointer_action.move_to_location(int(round(xy[0])), int(round(xy[1])))
    actions.w3c_actions.pointer_action.click()
    actions.perform()


def all_markers(drv, plot):
    # Edge midpoints, nodes and marks of a network; the units and means of the points.
    names = ("units", "means") if plot == "plot-points" else ("mids", "nodes", "marks")
    return [xy for name in names for xy in marker_positions(drv, plot, name)]


def tap_unit(drv, u):
    """Select unit u's point the way a tap does and call the page back."""
    views(drv, "var src = rendererView('plot-points', 'units').model.data_source;"
               "src.selected.indices = [arguments[0]]; window.reportGlue.tapped('plot-points', src);", u)


def tap_connection(drv, plot, k):
    views(drv, "var src = rendererView(arguments[0], 'mids').model.data_source;"
               "src.selected.indices = [Array.from(src.data.k).indexOf(arguments[1])];"
               "window.reportGlue.tapped(arguments[0], src);", plot, k)


@pytest.fixture(scope="module")
def sample_report(tmp_path_factory):
    df = load_sample()
    df["line"] = df["speaker"] + " (turn " + df["turn"].astype(str) + ") says <em>something</em> & more"
    res = analyze(df, text="line", **SAMPLE_ARGS)
    path = tmp_path_factory.mktemp("report") / "report.html"
    res.to_html(path)
    return res, path


def test_sample_report_loads_without_errors_and_plots_every_unit(browser, sample_report):
    res, path = sample_report
    open_report(browser, path)
    assert severe_logs(browser) == []
    n_traces = browser.execute_script("return JSON.parse(document.getElementById('report-data').textContent).point_units.length")
    shown = browser.execute_script(
        "var gd = document.getElementById('plot-points'); var out = [];"
        "for (var t = 0; t < arguments[0]; t++) out = out.concat(Array.from(gd._fullData[t].text));"
        "return [out, document.querySelectorAll('#plot-points .scatterlayer .trace .points path').length];",
        n_traces,
    )
    labels, drawn = shown
    assert sorted(labels) == sorted(res.points.index)
    # One marker per unit plus one per group mean.
    assert drawn == len(res.points) + len(res.group_networks)


def test_clicking_a_point_shows_that_units_network_and_a_connection_lists_its_lines(browser, sample_report):
    res, path = sample_report
    open_report(browser, path)
    units = browser.execute_script("return JSON.parse(document.getElementById('report-data').textContent).point_units")
    everything = all_markers(browser, "plot-points")
    trace = 1  # the second group's units
    pts = marker_positions(browser, "plot-points", trace)
    i = loneliest(pts, everything)
    unit = res.points.index[units[trace][i]]
    assert unit != res.points.index[0]  # the network shown before any click
    click_at(browser, pts[i])
    WebDriverWait(browser, WAIT).until(
        lambda d: d.execute_script("return document.getElementById('plot-unit').getAttribute('data-unit')") == unit
    )
    # The network drawn is this unit's: every connection it has, none other.
    mids = browser.execute_script(
        "var gd = document.getElementById('plot-unit');"
        "var t = gd._fullData.filter(function (t) { return t.meta === 'connections'; })[0];"
        "return [t.index, Array.from(t.customdata)];"
    )
    lw = res.line_weights.loc[unit].to_numpy()
    assert sorted(mids[1]) == [k for k in range(len(lw)) if lw[k] > 0]

    mid_xy = marker_positions(browser, "plot-unit", mids[0])
    j = loneliest(mid_xy, all_markers(browser, "plot-unit"))
    k = mids[1][j]
    click_at(browser, mid_xy[j])
    WebDriverWait(browser, WAIT).until(
        lambda d: d.execute_script("return document.getElementById('excerpts').getAttribute('data-connection')")
        == res.line_weights.columns[k]
    )
    got = browser.execute_script(
        "return Array.from(document.querySelectorAll('#excerpts > li.excerpt')).map(function (li) {"
        "  var lines = Array.from(li.querySelectorAll('.line'));"
        "  var f = lines.findIndex(function (l) { return l.classList.contains('focal'); });"
        "  var row = function (l) { return Number(l.getAttribute('data-row')); };"
        "  return [row(lines[f]), lines.slice(0, f).map(row), lines.slice(f + 1).map(row)]; });"
    )
    want = expected_excerpts(res, unit, k, back=SAMPLE_ARGS["window_back"] - 1, fwd=0)
    # The first MAX_EXCERPTS in data order are embedded, the rest counted
    # (the sample stays within the file's budget).
    assert want and [tuple(g) for g in got] == want[:MAX_EXCERPTS]
    omitted = browser.execute_script("return document.getElementById('excerpts').getAttribute('data-omitted')")
    assert int(omitted) == max(len(want) - MAX_EXCERPTS, 0)
    assert severe_logs(browser) == []


def test_hostile_labels_and_text_run_nothing(browser, tmp_path):
    df = load_sample()
    df = df[df["team"].isin(["G01", "G02", "O01", "O02"])].copy()
    df.loc[df["speaker"] == "S1", "speaker"] = HOSTILE_UNIT
    df["line"] = HOSTILE_TEXT
    res = analyze(df, text="line", **{**SAMPLE_ARGS, "time": None})
    path = res.to_html(tmp_path / "hostile.html")
    open_report(browser, path)
    hostile = [u for u in res.points.index if u.endswith(HOSTILE_UNIT)]
    u = list(res.points.index).index(hostile[0])
    # Show the hostile unit's network and the lines of one of its connections.
    browser.execute_script(
        "var gd = document.getElementById('plot-points'); var D = JSON.parse(document.getElementById('report-data').textContent);"
        "for (var t = 0; t < D.point_units.length; t++) { var i = D.point_units[t].indexOf(arguments[0]);"
        "  if (i >= 0) gd.emit('plotly_click', {points: [{curveNumber: t, pointIndex: i}]}); }"
        "var un = document.getElementById('plot-unit');"
        "var tr = un._fullData.filter(function (t) { return t.meta === 'connections'; })[0];"
        "un.emit('plotly_click', {points: [{data: tr, customdata: tr.customdata[0]}]});",
        u,
    )
    assert browser.execute_script("return document.getElementById('plot-unit').getAttribute('data-unit')") == hostile[0]
    # Plotly reads tags in its labels: the unit's label reaches it escaped.
    labels = browser.execute_script(
        "var gd = document.getElementById('plot-points'); var out = [];"
        "gd._fullData.forEach(function (t) { if (t.text) out = out.concat(Array.from(t.text)); }); return out;"
    )
    assert any(t.endswith("&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;") for t in labels)
    texts = browser.execute_script(
        "return Array.from(document.querySelectorAll('#excerpts .line .text')).map(function (e) { return e.textContent; })"
    )
    assert texts and set(texts) == {HOSTILE_TEXT}
    wheres = browser.execute_script(
        "return Array.from(document.querySelectorAll('#excerpts .focal .where')).map(function (e) { return e.textContent; })"
    )
    assert all(w.startswith(f"unit {hostile[0]} \u00b7 ") for w in wheres)
    assert browser.execute_script("return window.__alerts.length + (window.__pwned ? 1 : 0)") == 0
    assert browser.execute_script("return document.querySelectorAll('img, em, b').length") == 0
    assert severe_logs(browser) == []


# Every node of a network panel, in pixels relative to the panel's box, and
# the panel's size as Plotly laid it out against the size it has.
_NODES_IN_BOX = """
var gd = document.getElementById(arguments[0]);
var fl = gd._fullLayout, t = gd._fullData.filter(function (t) { return t.meta === 'codes'; })[0];
var xs = Array.from(t.x), ys = Array.from(t.y);
return {
  laid_out: [fl.width, fl.height], box: [gd.clientWidth, gd.clientHeight],
  xrange: fl.xaxis.range, yrange: fl.yaxis.range, nodes: [xs, ys],
  pixels: xs.map(function (x, i) { return [fl.xaxis._offset + fl.xaxis.l2p(x), fl.yaxis._offset + fl.yaxis.l2p(ys[i])]; })
};
"""

NETWORK_PANELS = ["plot-unit", "plot-group-0", "plot-group-1", "plot-difference"]


def show_panels(drv, panels):
    """Scroll each panel into view and wait until it is drawn."""
    for panel in panels:
        drv.execute_script("document.getElementById(arguments[0]).scrollIntoView()", panel)
        WebDriverWait(drv, WAIT).until(
            lambda d: d.execute_script("return document.getElementById(arguments[0]).hasAttribute('data-drawn')", panel)
        )


# Page boxes of a panel's title, toolbar and code labels.
_BOXES = """
var gd = document.getElementById(arguments[0]);
function box(e) { var r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; }
return {title: box(gd.querySelector('.gtitle')), toolbar: box(gd.querySelector('.modebar')),
        labels: Array.from(gd.querySelectorAll('.textpoint text')).map(function (t) { return [t.textContent, box(t)]; })};
"""


def overlap(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def test_titles_clear_of_the_toolbar_and_code_labels_clear_of_each_other(browser, sample_report):
    res, path = sample_report
    open_report(browser, path)
    panels = ["plot-points", *NETWORK_PANELS, "plot-trajectories"]
    show_panels(browser, panels)
    for panel in panels:
        got = browser.execute_script(_BOXES, panel)
        assert not overlap(got["title"], got["toolbar"]), panel
        labels = got["labels"]
        assert len(labels) == (len(res.codes) if panel in NETWORK_PANELS else 0), panel
        for i, (a, box_a) in enumerate(labels):
            for b, box_b in labels[i + 1:]:
                assert not overlap(box_a, box_b), (panel, a, b)


def test_network_panels_draw_when_shown_and_show_every_node(browser, sample_report):
    res, path = sample_report
    # A short window: only the first row of plots is on the first screen.
    browser.set_window_size(1400, 700)
    try:
        open_report(browser, path)
        drawn = browser.execute_script(
            "return Array.from(document.querySelectorAll('.plot')).map(function (d) {"
            "  return [d.id, d.hasAttribute('data-drawn')]; })"
        )
        assert dict(drawn)["plot-difference"] is False and dict(drawn)["plot-trajectories"] is False
        show_panels(browser, NETWORK_PANELS + ["plot-trajectories"])
        for panel in NETWORK_PANELS:
            got = browser.execute_script(_NODES_IN_BOX, panel)
            # Laid out at the width it is shown at, not one it had in passing.
            assert abs(got["laid_out"][0] - got["box"][0]) <= 1, panel
            (x0, x1), (y0, y1) = got["xrange"], got["yrange"]
            assert all(x0 <= x <= x1 for x in got["nodes"][0]) and all(y0 <= y <= y1 for y in got["nodes"][1]), panel
            w, h = got["box"]
            assert all(0 <= px <= w and 0 <= py <= h for px, py in got["pixels"]), panel
        # The node positions drawn are the model's.
        assert got["nodes"] == [list(res.nodes[a]) for a in res.axes[:2]]
        assert severe_logs(browser) == []
    finally:
        browser.set_window_size(1400, 1000)


def test_connection_of_a_group_drawn_on_first_show_lists_its_units_lines(browser, tmp_path):
    # A small file budget: some of the group's lines are left out, and the page says how many.
    df = load_sample()
    df["line"] = "turn " + df["turn"].astype(str)
    res = analyze(df, text="line", **SAMPLE_ARGS)
    path = res.to_html(tmp_path / "budget.html", max_total_excerpts=300)
    open_report(browser, path)
    browser.execute_script("document.getElementById('plot-group-1').scrollIntoView()")
    WebDriverWait(browser, WAIT).until(
        lambda d: d.execute_script("return document.getElementById('plot-group-1').hasAttribute('data-drawn')")
    )
    k = 0
    browser.execute_script(
        "var gd = document.getElementById('plot-group-1');"
        "var tr = gd._fullData.filter(function (t) { return t.meta === 'connections'; })[0];"
        "gd.emit('plotly_click', {points: [{data: tr, customdata: arguments[0]}]});",
        k,
    )
    group = res.group_networks.index[1]
    units = [u for u, g in zip(res.points.index, res.stages["design"].group_of_unit) if g == group]
    want = [e for u in units for e in expected_excerpts(res, u, k, back=SAMPLE_ARGS["window_back"] - 1, fwd=0)]
    got = browser.execute_script(
        "return [Array.from(document.querySelectorAll('#excerpts > li.excerpt')).map(function (li) {"
        "  return Number(li.getAttribute('data-row')); }), document.getElementById('excerpts').getAttribute('data-omitted')];"
    )
    rows, left_out = got
    assert rows and set(rows) <= {e[0] for e in want}
    assert len(rows) + int(left_out) == len(want)
    assert severe_logs(browser) == []


def test_unit_networks_show_each_units_weights(browser, sample_report):
    # Units 1, 2, 3 start at different places of the packed weights.
    res, path = sample_report
    open_report(browser, path)
    for u in (1, 2, 3, len(res.points) - 1):
        got = browser.execute_script(
            "var gd = document.getElementById('plot-points'); var D = JSON.parse(document.getElementById('report-data').textContent);"
            "for (var t = 0; t < D.point_units.length; t++) { var i = D.point_units[t].indexOf(arguments[0]);"
            "  if (i >= 0) gd.emit('plotly_click', {points: [{curveNumber: t, pointIndex: i}]}); }"
            "var un = document.getElementById('plot-unit');"
            "var tr = un.data.filter(function (t) { return t.meta === 'connections'; })[0];"
            "return [un.getAttribute('data-unit'), Array.from(tr.customdata), Array.from(tr.text)];",
            u,
        )
        unit, ks, texts = got
        assert unit == res.points.index[u]
        lw = res.line_weights.iloc[u]
        assert sorted(ks) == [k for k in range(len(lw)) if lw.iloc[k] > 0]
        for k, text in zip(ks, texts):
            label, weight = text.split(": weight ")
            assert label == html.escape(res.line_weights.columns[k], quote=False)  # Plotly label
            assert float(weight) == pytest.approx(lw.iloc[k], rel=5e-4)
