"""Command line of the workflow: results, plots and one-line errors."""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import radozived
from radozived.cli import main
from radozived.sample import CODES, sample_path

CODE_ARGS = ["--codes", *CODES]
BASE = ["--units", "team", "speaker", "--conversation", "team"]


@pytest.fixture
def table(tmp_path):
    """Write a variant of a small coded table and return its path."""

    def make(edit=None, name="data.csv"):
        df = pd.DataFrame(
            {
                "team": ["t1"] * 4 + ["t2"] * 4,
                "speaker": ["a", "b", "a", "b", "c", "d", "c", "d"],
                "cond": ["x"] * 4 + ["y"] * 4,
                "A": [1, 0, 1, 1, 0, 1, 1, 0],
                "B": [0, 1, 1, 0, 1, 1, 0, 1],
                "C": [1, 1, 0, 0, 1, 0, 1, 1],
            }
        )
        if edit is not None:
            df = edit(df)
        path = tmp_path / name
        df.to_csv(path, index=False)
        return path

    return make


def _set(col, i, value):
    def edit(df):
        df[col] = df[col].astype(object)
        df.loc[i, col] = value
        return df

    return edit


ABC = ["--units", "speaker", "--conversation", "team", "--codes", "A", "B", "C"]


@pytest.mark.parametrize(
    "edit, args, message",
    [
        (None, ["--units", "speakr", "--conversation", "team", "--codes", "A", "B", "C"],
         "column(s) not found: unit column 'speakr' (did you mean 'speaker'?)"),
        (None, ["--units", "speaker", "--conversation", "Team", "--codes", "A", "B", "D"],
         "column(s) not found: conversation column 'Team' (did you mean 'team'?); code column 'D'"),
        (_set("B", 2, "maybe"), ABC, "code column 'B' has a value 'maybe' in row 4 of the file that is not a code value; "
         "code values are numbers >= 0 (0/1 or counts), true/false, yes/no or y/n in any letter case, or booleans"),
        (_set("C", 5, -1), ABC, "code column 'C' has a negative value -1 in row 7 of the file; code values must be >= 0"),
        (_set("C", 5, "inf"), ABC, "code column 'C' has a non-finite value inf in row 7 of the file"),
        (_set("A", 0, None), ABC, "1 code value(s) missing: column 'A' in row 2 of the file; fill them in, or set "
         "missing_codes (--missing-codes) to 'zero' to read them as 0 or to 'drop' to drop those rows"),
        (None, ["--units", "speaker", "--conversation", "team", "--codes", "A"], "need at least two code columns, got 1: 'A'"),
        (lambda df: df.assign(cond="x"), ABC + ["--groups", "cond"],
         "grouping column 'cond' has fewer than two groups (found 1: 'x')"),
        (lambda df: df.assign(speaker=np.nan), ABC, "no rows left after dropping rows with missing values in 'speaker', 'team'"),
        (lambda df: df.iloc[:0], ABC, "no rows left: the data has no rows"),
        (None, ABC + ["--window", "-2"], "argument --window: window must be >= 0, not -2"),
        # Flags read as given, never dropped because they look empty.
        (None, ABC + ["--workers", "0"], "--workers must be at least 1, not 0"),
        (None, ABC + ["--dask-scheduler", ""], "--dask-scheduler needs the scheduler's address, such as tcp://127.0.0.1:8786"),
        (None, ABC + ["--config", ""], "cannot read config file .: [Errno 21] Is a directory: '.'"),
        (None, ["--model", ""], "--model needs the path of a saved model (a folder or a .npz file)"),
        (None, ABC + ["--contrast", "x", "y"], "a contrast of groups needs a grouping column (groups=...)"),
    ],
)
def test_bad_input_gives_one_line_and_exit_2(table, capsys, tmp_path, edit, args, message):
    path = table(edit)
    rc = main(["analyze", str(path), *args, "--out", str(tmp_path / "out"), "--quiet"])
    err = capsys.readouterr().err
    assert rc == 2
    assert err == f"radozived: error: {message}\n"
    assert not (tmp_path / "out").exists()


def test_missing_file(capsys, tmp_path):
    rc = main(["analyze", str(tmp_path / "nope.csv"), *ABC])
    assert rc == 2
    assert capsys.readouterr().err == f"radozived: error: data file not found: {tmp_path / 'nope.csv'}\n"


def test_empty_file(capsys, tmp_path):
    path = tmp_path / "empty.csv"
    path.write_text("")
    assert main(["analyze", str(path), *ABC]) == 2
    assert capsys.readouterr().err == f"radozived: error: no rows left: data file is empty: {path}\n"


def test_missing_required_option_is_one_line(capsys, table):
    assert main(["analyze", str(table()), "--units", "speaker", "--codes", "A", "B"]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "--conversation" in err


def test_analyze_writes_results_and_plots(tmp_path):
    # The real entry point, as users run it.
    out = tmp_path / "out"
    env = dict(os.environ)
    proc = subprocess.run(
        [sys.executable, "-m", "radozived", "analyze", str(sample_path()), *BASE, *CODE_ARGS,
         "--window", "4", "--groups", "condition", "--time", "phase", "--out", str(out)],
        capture_output=True, text=True, env=env, timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("units: 160")
    assert any(line.startswith("group test on MR1 (Guided vs Open)") for line in lines)
    assert any(line.startswith("goodness of fit") for line in lines)
    for name in ("networks.csv", "points.csv", "summary.json", "group_test.csv"):
        assert (out / name).stat().st_size > 0
    plots = out / "plots"
    expected = ["points", "network_unit_G01.S3", "network_group_Guided", "network_group_Open", "network_difference", "trajectories"]
    for stem in expected:
        png = (plots / f"{stem}.png").read_bytes()
        assert png[:8] == b"\x89PNG\r\n\x1a\n" and len(png) > 10_000
        svg = (plots / f"{stem}.svg").read_text()
        assert "<svg" in svg and len(svg) > 10_000


def test_demo_runs_the_sample_analysis(tmp_path, capsys):
    out = tmp_path / "demo"
    assert main(["demo", "--out", str(out), "--no-plots"]) == 0
    stdout = capsys.readouterr().out
    assert "rotation: means  axes: MR1, SVD2" in stdout
    assert (out / "summary.json").exists() and not (out / "plots").exists()
    # The report lists the sample's lines of talk for the connections they made.
    assert json.loads((out / "summary.json").read_text())["settings"]["text"] == "text"
    assert "that ignores the outlier" in (out / "report.html").read_text(encoding="utf-8")


def test_sample_command_regenerates_the_shipped_file(tmp_path, capsys):
    path = tmp_path / "s.csv"
    assert main(["sample", str(path)]) == 0
    assert path.read_bytes() == Path(sample_path()).read_bytes()


def test_negative_sample_seed_is_one_line_exit_2(capsys, tmp_path):
    assert main(["sample", str(tmp_path / "s.csv"), "--seed", "-1"]) == 2
    assert capsys.readouterr().err == "radozived: error: argument --seed: seed must be a whole number >= 0, not -1\n"
    assert not (tmp_path / "s.csv").exists()


def test_analysis_failure_is_one_line_exit_1(table, capsys, tmp_path, monkeypatch):
    def boom(*a, **k):
        raise RuntimeError("ena_svd: something broke\nsecond line")

    monkeypatch.setattr(radozived.space._rz.rotation, "ena_svd", boom)
    rc = main(["analyze", str(table()), *ABC, "--out", str(tmp_path / "o"), "--quiet", "--no-plots"])
    assert rc == 1
    assert capsys.readouterr().err == "radozived: error: analysis failed: RuntimeError: ena_svd: something broke\n"
