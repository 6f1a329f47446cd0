"""Every analysis option from the command line: config files, flags, a run's
summary turned back into a config, projection into a saved model, the report."""

import json
import os
import re

import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_allclose, assert_array_equal

import radozived
from radozived import WorkflowError, analyze
from radozived.cli import main
from radozived.config import HalfLife, config_from_summary, read_config
from radozived.sample import CODES, SAMPLE_ARGS, load_sample, sample_path

SAMPLE_TOML = """
units = ["team", "speaker"]
conversation = "team"
codes = {codes}
groups = "condition"
window_back = 4
""".format(codes=json.dumps(CODES))


def _run(args, capsys):
    rc = main(args)
    return rc, capsys.readouterr()


@pytest.fixture
def toml(tmp_path):
    def write(text, name="analysis.toml"):
        path = tmp_path / name
        path.write_text(text, encoding="utf-8")
        return path

    return write


def test_config_file_gives_the_same_model_as_the_api(toml, tmp_path, capsys):
    cfg = toml(SAMPLE_TOML + 'rotation = "gmr"\ntarget = "condition"\ntarget_categorical = true\n')
    rc, cap = _run(["analyze", str(sample_path()), "--config", str(cfg), "--out", str(tmp_path / "o"),
                    "--no-plots", "--quiet"], capsys)
    assert rc == 0, cap.err
    api = analyze(load_sample(), ["team", "speaker"], "team", CODES, groups="condition", rotation="gmr",
                  target="condition", target_categorical=True)
    pts = pd.read_csv(tmp_path / "o" / "points.csv", index_col=0)
    assert list(pts.columns[:2]) == ["GMR1", "SVD2"]
    assert_allclose(pts.to_numpy(), api.points.to_numpy(), rtol=1e-12, atol=1e-12)


def test_flags_override_the_config_and_reach_every_option(toml, tmp_path, capsys):
    cfg = toml(SAMPLE_TOML + "num_dims = 3\n")
    out = tmp_path / "o"
    rc, cap = _run(["analyze", str(sample_path()), "--config", str(cfg), "--window", "3", "--rotation", "gmr",
                    "--target", "condition", "--target-categorical", "--covariates", "team", "--accumulation", "unit",
                    "--decay-half-life", "2", "--weight", "sqrt", "--out", str(out), "--no-plots", "--quiet"], capsys)
    assert rc == 0, cap.err
    st = json.loads((out / "summary.json").read_text())["settings"]
    assert st["window_back"] == 3 and st["num_dims"] == 3 and st["rotation"] == "gmr"
    assert st["accumulation"] == "unit" and st["weight"] == "sqrt" and st["covariates"] == ["team"]
    assert st["decay"] == "half_life=2.0"


@pytest.mark.parametrize(
    "text, message",
    [
        ("colour = 3\n", "unknown setting 'colour'"),
        ("window_back = 2.5\n", "setting 'window_back' must be whole number or \"all\", not 2.5"),
        ("binary = \"yes\"\n", "setting 'binary' must be true or false, not 'yes'"),
        ("units = [1, 2]\n", "setting 'units' must be a column name or a list of them"),
        ("decay = 3\n", "decay must be a table { half_life = N }"),
        ("tensor = { values = [1.0, 2.0] }\n", "tensor needs the field 'dims'"),
        ("units = [\"team\"\ncodes = 3\n", "is not valid TOML: "),
        ("contrast = []\n", "setting 'contrast' must be a pair of group names or a list of pairs, not []"),
    ],
)
def test_bad_config_is_refused_naming_the_key(toml, text, message):
    path = toml(text)
    with pytest.raises(WorkflowError, match=message.replace("(", r"\(").replace(")", r"\)").replace("{", r"\{").replace("}", r"\}").replace("[", r"\[")):
        read_config(path)


def test_config_syntax_error_names_the_line(toml, tmp_path, capsys):
    path = toml('units = "team"\nconversation = \ncodes = ["A"]\n')
    rc, cap = _run(["analyze", str(sample_path()), "--config", str(path), "--out", str(tmp_path / "o")], capsys)
    assert rc == 2
    assert cap.err.startswith("radozived: error: config file ") and "(at line 2" in cap.err
    assert cap.err.count("\n") == 1 and not (tmp_path / "o").exists()


def test_config_file_encoding(tmp_path):
    # A byte-order mark is read past; other bytes that are not UTF-8 name their line.
    path = tmp_path / "analysis.toml"
    path.write_bytes(b"\xef\xbb\xbf" + SAMPLE_TOML.encode())
    assert read_config(path)["codes"] == CODES
    path.write_bytes(b'units = "team"\ngroups = "cond\xe9"\n')
    with pytest.raises(WorkflowError, match=rf"^config file {re.escape(str(path))} is not UTF-8 text \(line 2\); save it as UTF-8$"):
        read_config(path)


def test_missing_required_columns_name_the_flags(tmp_path, capsys):
    rc, cap = _run(["analyze", str(sample_path()), "--units", "team", "--out", str(tmp_path / "o")], capsys)
    assert rc == 2
    assert cap.err == "radozived: error: the following arguments are required: --conversation, --codes (or set them in --config)\n"


def test_summary_turns_back_into_a_config_that_repeats_the_run(tmp_path, capsys):
    out = tmp_path / "first"
    df = load_sample()
    res = analyze(df, ["team", "speaker"], "team", CODES, groups="condition", accumulation="unit",
                  decay=HalfLife(3), weight="sqrt", window_back=radozived.UNBOUNDED, normalize=None)
    res.to_folder(out)
    cfg = tmp_path / "again.toml"
    rc, cap = _run(["config-from", str(out / "summary.json"), "-o", str(cfg)], capsys)
    assert rc == 0, cap.err
    kw = read_config(cfg)
    assert kw["window_back"] == radozived.UNBOUNDED and kw["normalize"] is None
    again = analyze(df, **kw)
    assert_array_equal(again.points.to_numpy(), res.points.to_numpy())


def test_config_from_refuses_python_decay_and_foreign_files(tmp_path):
    res = analyze(load_sample(), ["team", "speaker"], "team", CODES, accumulation="unit", decay=lambda d: 1 / (1 + d))
    res.to_folder(tmp_path / "r")
    with pytest.raises(WorkflowError, match="is Python code and cannot be written to a config file"):
        config_from_summary(tmp_path / "r" / "summary.json")
    other = tmp_path / "other.json"
    other.write_text("[1, 2]")
    with pytest.raises(WorkflowError, match="is not a summary.json written by radozived"):
        config_from_summary(other)


@pytest.fixture(scope="module")
def sample_summary(tmp_path_factory):
    out = tmp_path_factory.mktemp("run") / "r"
    analyze(load_sample(), **SAMPLE_ARGS).to_folder(out)
    return json.loads((out / "summary.json").read_text(encoding="utf-8"))


_DROP = object()


def _edit_settings(**changes):
    def edit(record):
        for k, v in changes.items():
            if v is _DROP:
                del record["settings"][k]
            else:
                record["settings"][k] = v
    return edit


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda r: r.update(settings=None), "is not a summary.json written by radozived (no settings found)"),
        (lambda r: r.update(settings=["units"]), "is not a summary.json written by radozived (no settings found)"),
        (lambda r: r.update(projected_units=160),
         "records a projection into a saved model, not a fit; repeat it with: python -m radozived analyze DATA --model MODEL"),
        (_edit_settings(window_back=_DROP, num_dims=_DROP),
         "does not record the setting(s) window_back, num_dims, so a config from it would not repeat the run"),
        (_edit_settings(window_back="4"), "setting 'window_back' must be whole number or \"all\", not '4'"),
        (_edit_settings(decay="half_life=abc"), "setting 'decay' is not a half-life: 'half_life=abc'"),
        (_edit_settings(tensor=[1.0, 2.0]), "tensor must be a table with the fields values, dims, factors, receiver, sender, mode, time"),
        (_edit_settings(units={"a b": 1}), "setting 'units' must be a column name or a list of them, not {'a b': 1}"),
    ],
)
def test_config_from_refuses_summaries_it_cannot_repeat(sample_summary, tmp_path, capsys, edit, message):
    record = json.loads(json.dumps(sample_summary))
    edit(record)
    path = tmp_path / "summary.json"
    path.write_text(json.dumps(record), encoding="utf-8")
    rc, cap = _run(["config-from", str(path), "-o", str(tmp_path / "again.toml")], capsys)
    assert rc == 2 and cap.out == ""
    assert cap.err.startswith(f"radozived: error: {path}") and cap.err.endswith(f"{message}\n") and cap.err.count("\n") == 1
    assert not (tmp_path / "again.toml").exists()


def test_config_from_writes_every_column_name_readably(sample_summary, tmp_path):
    record = json.loads(json.dumps(sample_summary))
    name = 'c"o\\n\tdi\x7ftion\u00e9\U0001F600'
    record["settings"]["groups"] = name
    path = tmp_path / "summary.json"
    path.write_text(json.dumps(record), encoding="utf-8")
    cfg = tmp_path / "again.toml"
    cfg.write_text(config_from_summary(path), encoding="utf-8")
    assert read_config(cfg)["groups"] == name


def test_projection_from_the_command_line(tmp_path, capsys):
    model = analyze(load_sample(), **SAMPLE_ARGS)
    model.save(tmp_path / "model")
    rc, cap = _run(["analyze", str(sample_path()), "--model", str(tmp_path / "model"), "--out", str(tmp_path / "p"),
                    "--quiet"], capsys)
    assert rc == 0, cap.err
    pts = pd.read_csv(tmp_path / "p" / "points.csv", index_col=0)
    assert_allclose(pts.to_numpy(), model.points.to_numpy(), rtol=1e-12, atol=1e-14)
    rc, cap = _run(["analyze", str(sample_path()), "--model", str(tmp_path / "nothing"), "--out", str(tmp_path / "q")],
                   capsys)
    assert rc == 2 and cap.err.count("\n") == 1 and not (tmp_path / "q").exists()


def test_projection_flags(tmp_path, capsys):
    # Fit flags are not silently dropped; the decay a saved model cannot hold is given again by flag.
    df = load_sample()
    model = analyze(df, **SAMPLE_ARGS, accumulation="unit", decay=HalfLife(3))
    model.save(tmp_path / "model")
    base = ["analyze", str(sample_path()), "--model", str(tmp_path / "model"), "--quiet"]
    for extra, message in [
        ([], "this model was accumulated with the decay half_life=3.0, which a saved model cannot hold; "
             "give it again: --decay-half-life 3.0"),
        (["--decay-half-life", "2"], "--decay-half-life 2.0 is not the decay of this model (half_life=3.0): "
                                     "give --decay-half-life 3.0"),
        (["--window", "9", "--groups", "team", "--html", "--workers", "2"],
         "--model places new data in a saved model with the model's own settings; "
         "leave out --window, --groups, --workers, --html"),
    ]:
        rc, cap = _run(base + extra + ["--out", str(tmp_path / "p")], capsys)
        assert (rc, cap.err) == (2, f"radozived: error: {message}\n")
        assert not (tmp_path / "p").exists()
    rc, cap = _run(base + ["--decay-half-life", "3", "--out", str(tmp_path / "p")], capsys)
    assert rc == 0, cap.err
    pts = pd.read_csv(tmp_path / "p" / "points.csv", index_col=0)
    assert_allclose(pts.to_numpy(), model.points.to_numpy(), rtol=1e-12, atol=1e-14)


def test_demo_writes_the_report_methods_and_a_complete_summary(tmp_path, capsys):
    rc, cap = _run(["demo", "--out", str(tmp_path / "d"), "--no-plots", "--quiet"], capsys)
    assert rc == 0, cap.err
    d = tmp_path / "d"
    assert (d / "report.html").read_text(encoding="utf-8").startswith("<!DOCTYPE html>")
    assert "epistemic network" in (d / "methods.md").read_text(encoding="utf-8").lower()
    assert json.loads((d / "summary.json").read_text())["completed"] is True


def test_unreachable_dask_scheduler_is_one_line(tmp_path, capsys):
    pytest.importorskip("distributed")
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("no cluster under the sanitizer build")
    rc, cap = _run(["analyze", str(sample_path()), "--units", "team", "speaker", "--conversation", "team",
                    "--codes", *CODES, "--dask-scheduler", "tcp://127.0.0.1:9", "--out", str(tmp_path / "o"),
                    "--quiet"], capsys)
    assert rc == 2 and cap.err.count("\n") == 1 and "127.0.0.1:9" in cap.err
