"""Size and speed of the interactive HTML report.

Part 1, the bundled sample (with a text column): file size, time to write
it, and the time from opening it in headless Chromium to interactive
(navigation start -> the ready flag the page sets once the points and the
unit network are drawn and answer clicks; the panels further down are drawn
when they come into view). Three ways of opening it, medians of five:

- fresh browser: the first page of a freshly started Chromium, as on a
  double-click with no browser running (the browser's own start is printed
  apart);
- running browser, first sight: a new tab of a running Chromium opening a
  file it has never seen. V8 keeps compiled inline scripts by their text, so
  every opening gets a copy whose BokehJS script ends in a new comment;
- warm: the same tab opening the same file again (compiled code reused).

Chromium runs without WebDriver: a WebDriver session makes V8 record source
positions for the whole bundle when it first runs (about 1.5-2 s here) that
no double-click pays. The DevTools port is used only to open tabs and read
the page's own timings. Measured alongside: a page holding only BokehJS's
core and one trivial plot (the floor the plotting library sets), and the
report with V8's compile-everything hint as the first line of BokehJS (the
report leaves it out: on two cores, interleaved runs measured no gain, fresh
or at first sight).

Part 2, a data set of 10^5 units (default; three rows each, eight codes,
conversations of four units): the same figures once, points drawn with
WebGL and excerpts capped per connection and unit and in the whole file.

    PYTHONPATH=python python benchmarks/bench_report.py [--units N] [--no-browser]
"""

from __future__ import annotations

import argparse
import json
import os
import secrets
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

from harness import peak_growth_mib  # noqa: E402

from radozived import analyze  # noqa: E402
from radozived.report import bokeh_scripts  # noqa: E402
from radozived.sample import SAMPLE_ARGS, load_sample  # noqa: E402

CHROMIUM = "/usr/bin/chromium"


def big_table(units=100_000, rows_per_unit=3, codes=8, seed=12345) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    n = units * rows_per_unit
    unit = np.repeat(np.arange(units), rows_per_unit)
    # Four units share a conversation; their rows interleave.
    conv = unit // 4
    order = np.lexsort((rng.random(n), conv))
    unit, conv = unit[order], conv[order]
    X = (rng.random((n, codes)) < 0.3).astype(np.int8)
    df = pd.DataFrame(X, columns=[f"C{j}" for j in range(codes)])
    df.insert(0, "unit", unit.astype(str))
    df.insert(1, "conv", conv.astype(str))
    df.insert(2, "cond", np.where(conv % 2 == 0, "A", "B"))
    df.insert(3, "line", [f"line {i} of conversation {c}" for i, c in zip(range(n), conv)])
    return df


class Chromium:
    """Headless Chromium started directly, its DevTools port used only to
    open tabs and read the page's timings."""

    def __init__(self, url: str = "about:blank"):
        self.profile = tempfile.mkdtemp(prefix="bench-report-")
        start = time.perf_counter()
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,1000",
             "--enable-unsafe-swiftshader", "--no-first-run", f"--user-data-dir={self.profile}",
             "--remote-debugging-port=0", url],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = Path(self.profile) / "DevToolsActivePort"
        while not (port_file.exists() and port_file.read_text().strip()):
            if self.proc.poll() is not None:
                raise RuntimeError(f"{CHROMIUM} exited with {self.proc.returncode}")
            time.sleep(0.02)
        self.port = int(port_file.read_text().split()[0])
        self.start_ms = 1000 * (time.perf_counter() - start)

    def _http(self, path: str, method: str = "GET") -> bytes:
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", method=method)
        with urllib.request.urlopen(req) as r:
            return r.read()

    def open(self, url: str) -> dict:
        """A new tab opening url."""
        return json.loads(self._http("/json/new?" + url, "PUT"))

    def find(self, url: str, timeout: float = 60) -> dict:
        """The tab showing url (the one the browser was started with)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for t in json.loads(self._http("/json/list")):
                if t["type"] == "page" and t["url"] == url:
                    return t
            time.sleep(0.05)
        raise RuntimeError(f"no tab shows {url}")

    def close(self, tab: dict) -> None:
        self._http("/json/close/" + tab["id"])

    def call(self, tab: dict, method: str, **params):
        import websocket  # installed with selenium

        ws = websocket.create_connection(tab["webSocketDebuggerUrl"], suppress_origin=True)
        try:
            ws.send(json.dumps({"id": 1, "method": method, "params": params}))
            while True:
                msg = json.loads(ws.recv())
                if msg.get("id") == 1:
                    return msg.get("result", {})
        finally:
            ws.close()

    def ready_ms(self, tab: dict, timeout: float = 600) -> float:
        """Milliseconds from navigation start to the page's ready flag."""
        expr = "window.reportReady === true ? window.reportReadyMs : null"
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            v = self.call(tab, "Runtime.evaluate", expression=expr, returnByValue=True)["result"].get("value")
            if v is not None:
                return v
            time.sleep(0.2)
        raise RuntimeError("the page never became interactive")

    def quit(self) -> None:
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


BUNDLE_START = "/* BEGIN bokeh.min.js */"
# V8's hint to compile every function of a script at once, tried on BokehJS.
COMPILE_HINT = "//# allFunctionsCalledOnLoad\n"


def first_sight_copy(page: str, folder: Path, name: str) -> Path:
    """A copy of the page whose bundle text no browser has compiled yet."""
    end = page.index("</script>", page.index(BUNDLE_START))
    path = folder / f"{name}-{secrets.token_hex(8)}.html"
    path.write_text(page[:end] + f"/*{secrets.token_hex(8)}*/" + page[end:], encoding="utf-8")
    return path


def time_to_ready(page: str, folder: Path, name: str, repeat: int = 5) -> dict:
    """Median milliseconds to interactive: fresh browser, running browser
    at first sight, warm; and the fresh browser's own start."""
    out = {"fresh": [], "first": [], "warm": [], "start": []}
    running = Chromium()
    try:
        for _ in range(repeat):
            path = first_sight_copy(page, folder, name)
            cold = Chromium(path.as_uri())
            try:
                out["fresh"].append(cold.ready_ms(cold.find(path.as_uri())))
                out["start"].append(cold.start_ms)
            finally:
                cold.quit()
            path = first_sight_copy(page, folder, name)
            tab = running.open(path.as_uri())
            out["first"].append(running.ready_ms(tab))
            running.call(tab, "Page.navigate", url="about:blank")
            time.sleep(0.3)
            running.call(tab, "Page.navigate", url=path.as_uri())
            out["warm"].append(running.ready_ms(tab))
            running.close(tab)
    finally:
        running.quit()
    return {k: statistics.median(v) for k, v in out.items()}


def print_times(t: dict) -> None:
    print(f"{'':4}interactive after: fresh browser {t['fresh']:6.0f} ms (browser start {t['start']:4.0f} ms apart), "
          f"running browser first sight {t['first']:6.0f} ms, warm {t['warm']:6.0f} ms   "
          f"(load {os.getloadavg()[0]:.2f})", flush=True)


def bokeh_floor() -> str:
    """A page with BokehJS's core and one trivial plot, embedded and marked
    ready the way the report is."""
    from bokeh.embed import json_item
    from bokeh.plotting import figure

    fig = figure(width=600, height=400)
    fig.scatter([0, 1, 2], [0, 1, 0.5], size=10)
    scripts = "".join(f"<script>{js}</script>" for js in bokeh_scripts(webgl=False))
    return (
        f"<!DOCTYPE html><html><head><meta charset='utf-8'>{scripts}</head><body><div id='p'></div>"
        f"<script>Bokeh.embed.embed_item({json.dumps(json_item(fig))}, 'p').then(function () {{"
        "window.reportReadyMs = performance.now(); window.reportReady = true; });</script></body></html>"
    )


def with_compile_hint(page: str) -> str:
    return page.replace("<script>" + BUNDLE_START, "<script>" + COMPILE_HINT + BUNDLE_START, 1)


def report_case(name, res, folder: Path, browse: bool, repeat: int = 5) -> None:
    path = folder / f"{name}.html"
    start = time.perf_counter()
    mib = peak_growth_mib(lambda: res.to_html(path, overwrite=True))
    secs = time.perf_counter() - start
    size = path.stat().st_size / 1e6
    print(f"{name:<28} {size:8.2f} MB   written in {secs:6.2f} s (peak +{mib:.0f} MiB)", flush=True)
    if browse:
        page = path.read_text(encoding="utf-8")
        print_times(time_to_ready(page, folder, "report", repeat))
        if repeat > 1:
            print(f"{'':4}the same page with V8's compile-everything hint on BokehJS:", flush=True)
            print_times(time_to_ready(with_compile_hint(page), folder, "hint", repeat))


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--units", type=int, default=100_000)
    ap.add_argument("--no-browser", action="store_true")
    args = ap.parse_args()
    # Browser timings mean little on a busy machine: say how busy it was.
    print(f"load average (1, 5, 15 min): {', '.join(f'{v:.2f}' for v in os.getloadavg())}", flush=True)
    browse = not args.no_browser and os.access(CHROMIUM, os.X_OK)
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        if browse:
            floor = bokeh_floor()
            print(f"{'BokehJS, one trivial plot':<28} {len(floor.encode()) / 1e6:8.2f} MB", flush=True)
            print_times(time_to_ready(floor, folder, "floor"))
        df = load_sample()
        df["line"] = df["speaker"] + " (turn " + df["turn"].astype(str) + "): a line of discourse"
        report_case("sample", analyze(df, text="line", **SAMPLE_ARGS), folder, browse)
        report_case("sample, no text", analyze(load_sample(), **SAMPLE_ARGS), folder, False)
        big = big_table(args.units)
        start = time.perf_counter()
        res = analyze(big, units="unit", conversation="conv", codes=[c for c in big.columns if c.startswith("C")],
                      groups="cond", text="line")
        print(f"({args.units:,} units, {len(big):,} rows analysed in {time.perf_counter() - start:.1f} s)")
        report_case(f"{args.units} units", res, folder, browse, repeat=1)


if __name__ == "__main__":
    main()
