"""The report in a real browser: headless Chromium from the system packages,
driven by Selenium with the driver given explicitly (nothing is downloaded)."""

import os

import pytest

from radozived import analyze, report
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
# Bokeh reads TeX between $$ in string titles (and would need MathJax for it).
HOSTILE_GROUP = "$$\\alpha$$ <em>G</em>"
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
    got = views(browser, """
        var pv = plotView('plot-points'), f = pv.frame.bbox, out = {};
        ['units', 'means'].forEach(function (name) {
          var rv = rendererView('plot-points', name), d = rv.model.data_source.data;
          out[name] = {size: rv.glyph.data_size, x: Array.from(d.x), y: Array.from(d.y),
                       inside: Array.from(d.x).every(function (x, i) {
                         var sx = rv.coordinates.x_scale.compute(x), sy = rv.coordinates.y_scale.compute(d.y[i]);
                         return f.left <= sx && sx <= f.right && f.top <= sy && sy <= f.bottom; })};
        });
        out.units.labels = column('plot-points', 'units', 'unit');
        return out;""")
    units, means = got["units"], got["means"]
    # One marker per unit, at the unit's point, inside the plot area.
    assert units["labels"] == list(res.points.index) and units["size"] == len(res.points)
    axes = res.axes[:2]
    assert [units["x"], units["y"]] == [list(res.points[a]) for a in axes]
    assert units["inside"]
    # And one per group mean.
    gm = res.group_means
    assert means["size"] == len(res.group_networks) and means["inside"]
    assert means["x"] == [gm[(gm["group"] == g) & (gm["axis"] == axes[0])]["mean"].item() for g in res.group_networks.index]


def test_clicking_a_point_shows_that_units_network_and_a_connection_lists_its_lines(browser, sample_report):
    res, path = sample_report
    open_report(browser, path)
    everything = all_markers(browser, "plot-points")
    pts = marker_positions(browser, "plot-points", "units")
    second = res.group_networks.index[1]
    of_group = [i for i, g in enumerate(res.stages["design"].group_of_unit) if g == second]
    i = of_group[loneliest([pts[i] for i in of_group], everything)]
    unit = res.points.index[i]
    assert unit != res.points.index[0]  # the network shown before any click
    click_at(browser, pts[i])
    WebDriverWait(browser, WAIT).until(
        lambda d: d.execute_script("return document.getElementById('plot-unit').getAttribute('data-unit')") == unit
    )
    # The network drawn is this unit's: every connection it has, none other.
    ks = views(browser, "return column('plot-unit', 'mids', 'k')")
    lw = res.line_weights.loc[unit].to_numpy()
    assert sorted(ks) == [k for k in range(len(lw)) if lw[k] > 0]

    mid_xy = marker_positions(browser, "plot-unit", "mids")
    j = loneliest(mid_xy, all_markers(browser, "plot-unit"))
    k = ks[j]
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


# Every element of the page, inside Bokeh's shadow roots too.
_ALL_ELEMENTS = """
function deep(root, out) {
  root.querySelectorAll('*').forEach(function (e) { out.push(e); if (e.shadowRoot) deep(e.shadowRoot, out); });
  return out;
}
var all = deep(document, []);
"""


def test_hostile_labels_and_text_run_nothing(browser, tmp_path):
    df = load_sample()
    df = df[df["team"].isin(["G01", "G02", "O01", "O02"])].copy()
    df.loc[df["speaker"] == "S1", "speaker"] = HOSTILE_UNIT
    df.loc[df["condition"] == df["condition"].iloc[0], "condition"] = HOSTILE_GROUP
    df["line"] = HOSTILE_TEXT
    res = analyze(df, text="line", **{**SAMPLE_ARGS, "time": None})
    path = res.to_html(tmp_path / "hostile.html")
    open_report(browser, path)
    g = list(res.group_networks.index).index(HOSTILE_GROUP)
    show_panels(browser, [f"plot-group-{g}"])
    assert views(browser, "return plotView(arguments[0]).model.title.text.text", f"plot-group-{g}") == (
        f"Mean network of group {HOSTILE_GROUP}")
    hostile = [u for u in res.points.index if u.endswith(HOSTILE_UNIT)]
    u = list(res.points.index).index(hostile[0])
    # Show the hostile unit's network and the lines of one of its connections.
    tap_unit(browser, u)
    assert browser.execute_script("return document.getElementById('plot-unit').getAttribute('data-unit')") == hostile[0]
    assert views(browser, "return plotView('plot-unit').model.title.text.text") == f"Network of unit {hostile[0]}"
    tap_connection(browser, "plot-unit", views(browser, "return column('plot-unit', 'mids', 'k')")[0])
    # Hovering the unit's point shows its label, as text, in the tooltip.
    pts = marker_positions(browser, "plot-points", "units")
    actions = ActionChains(browser)
    actions.w3c_actions.pointer_action.move_to_location(int(round(pts[u][0])), int(round(pts[u][1])))
    actions.perform()
    WebDriverWait(browser, WAIT).until(lambda d: d.execute_script(
        _ALL_ELEMENTS + "var want = arguments[0];"
        "return all.some(function (e) { return e.children.length === 0 && e.textContent === want; })", hostile[0]))
    texts = browser.execute_script(
        "return Array.from(document.querySelectorAll('#excerpts .line .text')).map(function (e) { return e.textContent; })"
    )
    assert texts and set(texts) == {HOSTILE_TEXT}
    wheres = browser.execute_script(
        "return Array.from(document.querySelectorAll('#excerpts .focal .where')).map(function (e) { return e.textContent; })"
    )
    assert all(w.startswith(f"unit {hostile[0]} \u00b7 ") for w in wheres)
    assert browser.execute_script("return window.__alerts.length + (window.__pwned ? 1 : 0)") == 0
    # No element from the data anywhere, nor a script beyond the page's own.
    assert browser.execute_script(_ALL_ELEMENTS + "return all.filter(function (e) {"
                                  "  return ['IMG', 'EM', 'B'].indexOf(e.tagName) >= 0; }).length") == 0
    assert browser.execute_script(_ALL_ELEMENTS + "return all.filter(function (e) { return e.tagName === 'SCRIPT'; })"
                                  ".length") == path.read_text(encoding="utf-8").count("<script")
    assert severe_logs(browser) == []


# A network panel's code labels as Bokeh laid them out (pixel boxes in the
# canvas), its nodes, and the box of its title and toolbar.
_PANEL = """
var pv = plotView(arguments[0]), f = pv.frame.bbox;
function box(b) { return [b.left, b.top, b.right, b.bottom]; }
var out = {frame: box(f), title: box(pv.views.find_one(pv.model.title).bbox),
           toolbar: box(pv.views.find_one(pv.model.toolbar).bbox), labels: [], nodes: null,
           canvas: [pv.canvas_view.el.clientWidth, pv.canvas_view.el.clientHeight],
           box: [document.getElementById(arguments[0]).clientWidth, document.getElementById(arguments[0]).clientHeight]};
var tr = pv.model.renderers.find(function (r) { return r.glyph.type === 'Text'; });
if (tr) {
  var g = pv.views.find_one(tr).glyph, d = tr.data_source.data;
  out.labels = Array.from(d.code).map(function (c, i) {
    var r = g.rect_i(i);  // the box Bokeh draws the label in (and hit-tests)
    return [c, [r.p0.x, r.p0.y, r.p2.x, r.p2.y]];
  });
  var rv = rendererView(arguments[0], 'nodes');
  out.nodes = [Array.from(d.x), Array.from(d.y)];
  out.pixels = out.nodes[0].map(function (x, i) {
    return [rv.coordinates.x_scale.compute(x), rv.coordinates.y_scale.compute(out.nodes[1][i])]; });
}
return out;
"""

NETWORK_PANELS = ["plot-unit", "plot-group-0", "plot-group-1", "plot-difference"]


def show_panels(drv, panels):
    """Scroll each panel into view and wait until it is drawn."""
    for panel in panels:
        drv.execute_script("document.getElementById(arguments[0]).scrollIntoView()", panel)
        WebDriverWait(drv, WAIT).until(
            lambda d: d.execute_script("return document.getElementById(arguments[0]).hasAttribute('data-drawn')", panel)
        )


def overlap(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def inside(a, outer):
    return outer[0] <= a[0] and a[2] <= outer[2] and outer[1] <= a[1] and a[3] <= outer[3]


def test_titles_clear_of_the_toolbar_and_code_labels_clear_of_each_other(browser, sample_report):
    res, path = sample_report
    open_report(browser, path)
    panels = ["plot-points", *NETWORK_PANELS, "plot-trajectories"]
    show_panels(browser, panels)
    for panel in panels:
        got = views(browser, _PANEL, panel)
        assert not overlap(got["title"], got["toolbar"]), panel
        labels = got["labels"]
        assert len(labels) == (len(res.codes) if panel in NETWORK_PANELS else 0), panel
        for i, (a, box_a) in enumerate(labels):
            # Whole inside the plot area, clear of every other label.
            assert inside(box_a, got["frame"]), (panel, a)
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
            got = views(browser, _PANEL, panel)
            # Laid out at the size it is shown at, not one it had in passing.
            assert all(abs(a - b) <= 1 for a, b in zip(got["canvas"], got["box"])), panel
            x0, y0, x1, y1 = got["frame"]
            assert all(x0 <= px <= x1 and y0 <= py <= y1 for px, py in got["pixels"]), panel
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
    show_panels(browser, ["plot-group-1"])
    k = 0
    tap_connection(browser, "plot-group-1", k)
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
        tap_unit(browser, u)
        unit, ks, labels, weights = views(
            browser, "return [document.getElementById('plot-unit').getAttribute('data-unit'),"
                     " column('plot-unit', 'mids', 'k'), column('plot-unit', 'mids', 'label'),"
                     " column('plot-unit', 'mids', 'weight')]")
        assert unit == res.points.index[u]
        lw = res.line_weights.iloc[u]
        assert sorted(ks) == [k for k in range(len(lw)) if lw.iloc[k] > 0]
        assert labels == [res.line_weights.columns[k] for k in ks]
        assert weights == [lw.iloc[k] for k in ks]


def test_points_drawn_with_webgl_answer_clicks(browser, tmp_path, monkeypatch):
    # The path of large data sets, on the sample: its points drawn with WebGL.
    res = analyze(load_sample(), **SAMPLE_ARGS)
    monkeypatch.setattr(report, "WEBGL_UNITS", 10)
    path = res.to_html(tmp_path / "webgl.html")
    open_report(browser, path)
    assert views(browser, "var rv = rendererView('plot-points', 'units');"
                          "return [plotView('plot-points').model.output_backend, rv.glyph.glglyph != null,"
                          " rv.glyph.data_size]") == ["webgl", True, len(res.points)]
    pts = marker_positions(browser, "plot-points", "units")
    i = 1 + loneliest(pts[1:], all_markers(browser, "plot-points"))  # not the unit shown first
    click_at(browser, pts[i])
    WebDriverWait(browser, WAIT).until(
        lambda d: d.execute_script("return document.getElementById('plot-unit').getAttribute('data-unit')")
        == res.points.index[i]
    )
    assert severe_logs(browser) == []
