"""Size and speed of the interactive HTML report.

Part 1, the bundled sample (with a text column): file size, time to write
it, and the time from opening it in headless Chromium to interactive
(navigation start -> the ready flag the page sets once the points and the
unit network are drawn and answer clicks; the panels further down are drawn
when they come into view), and to every panel of the first screen drawn;
next to a page holding only Plotly's bundle and one trivial plot: the floor
that loading the plotting library sets. Medians of five openings, each
cold (the first page of a freshly started browser) and warm (opened again).

Part 2, a data set of 10^5 units (default; three rows each, eight codes,
conversations of four units): the same figures, points drawn with WebGL and
excerpts capped per connection and unit and in the whole file.

    PYTHONPATH=python python benchmarks/bench_report.py [--units N] [--no-browser]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

from harness import peak_growth_mib  # noqa: E402

from radozived import analyze  # noqa: E402
from radozived.sample import SAMPLE_ARGS, load_sample  # noqa: E402

CHROMIUM, CHROMEDRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"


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


def browser():
    os.environ["SE_OFFLINE"] = "true"
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,1000",
                "--enable-unsafe-swiftshader"):
        opts.add_argument(arg)
    drv = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=opts)
    drv.set_page_load_timeout(600)
    return drv


_ON_FIRST_SCREEN = """
return Array.from(document.querySelectorAll('.plot')).filter(function (d) {
  var r = d.getBoundingClientRect(); return r.top < window.innerHeight && r.bottom > 0; }).map(function (d) { return d.id; });
"""


def time_to_ready(drv, path: Path, repeat=3, cold=False) -> tuple[float, float]:
    """Median milliseconds from navigation start to the page's ready flag
    (points and the unit network drawn and answering clicks), and to every
    panel of the first screen drawn.

    Warm: the page opened again in the same browser, which keeps compiled
    scripts (Plotly's bundle is compiled once). Cold (``cold=True``): the
    first page a freshly started browser opens, as on a double-click."""
    from selenium.webdriver.support.ui import WebDriverWait

    ready, screen = [], []
    for _ in range(repeat):
        if cold:
            drv = browser()
        drv.get("about:blank")
        drv.get(path.as_uri())
        WebDriverWait(drv, 600).until(lambda d: d.execute_script("return window.reportReady === true"))
        ready.append(drv.execute_script("return window.reportReadyMs"))
        ids = drv.execute_script(_ON_FIRST_SCREEN)
        if ids and drv.execute_script("return window.reportPanelMs !== undefined"):
            WebDriverWait(drv, 600).until(lambda d: d.execute_script(
                "return arguments[0].every(function (id) { return id in window.reportPanelMs; })", ids))
            screen.append(drv.execute_script(
                "return Math.max.apply(null, arguments[0].map(function (id) { return window.reportPanelMs[id]; }))", ids))
        else:
            screen.append(ready[-1])
        if cold:
            drv.quit()
    return statistics.median(ready), statistics.median(screen)


def plotly_floor(folder: Path) -> Path:
    import plotly.graph_objects as go

    path = folder / "plotly_only.html"
    go.Figure(go.Scatter(x=[0, 1], y=[0, 1])).write_html(
        path, include_plotlyjs=True,
        post_script="window.reportReadyMs = performance.now(); window.reportReady = true;",
    )
    return path


def report_case(name, res, folder: Path, drv) -> None:
    path = folder / f"{name}.html"
    start = time.perf_counter()
    mib = peak_growth_mib(lambda: res.to_html(path, overwrite=True))
    secs = time.perf_counter() - start
    size = path.stat().st_size / 1e6
    line = f"{name:<28} {size:8.2f} MB   written in {secs:6.2f} s (peak +{mib:.0f} MiB)"
    print(line, flush=True)
    if drv is not None:
        for label, cold in (("cold", True), ("warm", False)):
            ready, screen = time_to_ready(drv, path, 1 if "units" in name else 5, cold)
            print(f"{'':4}{label}: interactive after {ready:6.0f} ms, first screen drawn after {screen:6.0f} ms",
                  flush=True)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--units", type=int, default=100_000)
    ap.add_argument("--no-browser", action="store_true")
    args = ap.parse_args()
    # Browser timings mean little on a busy machine: say how busy it was.
    print(f"load average (1, 5, 15 min): {', '.join(f'{v:.2f}' for v in os.getloadavg())}", flush=True)
    drv = None if args.no_browser or not os.access(CHROMIUM, os.X_OK) else browser()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            folder = Path(tmp)
            if drv is not None:
                floor = plotly_floor(folder)
                print(f"{'plotly.js only':<28} {floor.stat().st_size / 1e6:8.2f} MB", flush=True)
                for label, cold in (("cold", True), ("warm", False)):
                    print(f"{'':4}{label}: interactive after {time_to_ready(drv, floor, 5, cold)[0]:6.0f} ms",
                          flush=True)
            df = load_sample()
            df["line"] = df["speaker"] + " (turn " + df["turn"].astype(str) + "): a line of discourse"
            report_case("sample", analyze(df, text="line", **SAMPLE_ARGS), folder, drv)
            report_case("sample, no text", analyze(load_sample(), **SAMPLE_ARGS), folder, drv)
            big = big_table(args.units)
            start = time.perf_counter()
            res = analyze(big, units="unit", conversation="conv", codes=[c for c in big.columns if c.startswith("C")],
                          groups="cond", text="line")
            print(f"({args.units:,} units, {len(big):,} rows analysed in {time.perf_counter() - start:.1f} s)")
            report_case(f"{args.units} units", res, folder, drv)
    finally:
        if drv is not None:
            drv.quit()


if __name__ == "__main__":
    main()
