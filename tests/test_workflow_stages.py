"""Results that mean the same thing every time: axis signs, numbers in text,
a record of how the run was made, and a quiet terminal."""

import hashlib
import json
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_allclose, assert_array_equal
from scipy import stats

import radozived
from radozived import WorkflowError, analyze
from radozived.result import format_p
from radozived.sample import CODES, SAMPLE_ARGS, load_sample, sample_path

UNITS = ["team", "speaker"]


def _shuffled_units(df, seed):
    """The same rows with the teams listed in another order (order inside a
    team kept), so the units come out in another order."""
    teams = df["team"].unique()
    order = {t: i for i, t in enumerate(np.random.default_rng(seed).permutation(teams))}
    return df.assign(_k=df["team"].map(order)).sort_values("_k", kind="stable").drop(columns="_k")


def _largest_loadings(res):
    R = res.rotation.to_numpy()
    return R[np.argmax(np.abs(R), axis=0), np.arange(R.shape[1])]


@pytest.mark.parametrize("kwargs", [dict(groups="condition"), dict(rotation="svd"), dict(target="condition", target_categorical=True)],
                         ids=["means", "svd", "gmr"])
def test_axis_signs_follow_the_rule_whatever_the_unit_order(kwargs):
    df = load_sample()
    a = analyze(df, UNITS, "team", CODES, **kwargs)
    b = analyze(_shuffled_units(df, 3), UNITS, "team", CODES, **kwargs)
    for res in (a, b):
        loadings = _largest_loadings(res)
        for k, axis in enumerate(res.rotation.columns):
            if axis.startswith("MR"):
                # Points from the first group of the pair to the second.
                means = res.points[axis].groupby(res.units["condition"]).mean()
                assert means["Open"] > 0 > means["Guided"]
            else:
                assert loadings[k] > 0, axis
    pts_b = b.points.loc[a.points.index]
    assert_allclose(pts_b[a.axes].to_numpy(), a.points[a.axes].to_numpy(), rtol=1e-9, atol=1e-12)


def test_contrast_order_sets_the_direction():
    df = load_sample()
    fwd = analyze(df, UNITS, "team", CODES, groups="condition", contrast=("Guided", "Open"))
    rev = analyze(df, UNITS, "team", CODES, groups="condition", contrast=("Open", "Guided"))
    assert_allclose(rev.points["MR1"].to_numpy(), -fwd.points["MR1"].to_numpy(), rtol=1e-9, atol=1e-12)
    # The first group of the contrast always lies on the negative side.
    assert fwd.group_test.loc["MR1", "t"] == pytest.approx(rev.group_test.loc["MR1", "t"], rel=1e-9)
    assert fwd.group_test.loc["MR1", "t"] < 0


@pytest.mark.parametrize(
    "p, text",
    [(0.0, "p < 1e-300"), (1e-320, "p < 1e-300"), (2.5e-12, "p = 2.500e-12"), (0.04321, "p = 0.0432"), (1.0, "p = 1.0000")],
)
def test_p_values_never_print_as_zero(p, text):
    assert format_p(p) == text


def test_rank_biserial_is_positive_when_the_first_group_is_larger():
    # Three units per group; group "a" is shifted up on every axis.
    rng = np.random.default_rng(5)
    rows = []
    for g, shift in (("a", 3), ("b", 0)):
        for u in range(6):
            for k in range(8):
                rows.append((g, f"{g}{u}", f"{g}{u}c{k // 4}", *(rng.random(4) < [0.2 + 0.1 * shift, 0.5, 0.5, 0.2])))
    df = pd.DataFrame(rows, columns=["g", "u", "c", "A", "B", "C", "D"])
    res = analyze(df, "u", "c", ["A", "B", "C", "D"], groups="g", rotation="svd", window_back=2)
    for axis, row in res.group_test.iterrows():
        x = res.points.loc[res.units["g"] == "a", axis]
        y = res.points.loc[res.units["g"] == "b", axis]
        u = stats.mannwhitneyu(x, y, method="asymptotic").statistic
        assert row["effect_r"] == pytest.approx(2 * u / (len(x) * len(y)) - 1, abs=1e-12)
        assert np.sign(row["effect_r"]) == np.sign(x.median() - y.median()) or row["effect_r"] == 0


def test_summary_json_records_how_to_reproduce(tmp_path):
    out = tmp_path / "res"
    res = analyze(sample_path(), **SAMPLE_ARGS)
    res.to_folder(out)
    s = json.loads((out / "summary.json").read_text())
    assert s["completed"] is True
    prov = s["provenance"]
    assert prov["input"]["sha256"] == hashlib.sha256(sample_path().read_bytes()).hexdigest()
    assert prov["rows_read"] == 9578 and prov["rows_dropped"] == 0
    assert prov["version"] and prov["created"]
    st = s["settings"]
    for key in ("window_back", "window_forward", "binary", "normalize", "rotation", "conf_level", "missing_codes"):
        assert key in st
    assert st["units"] == UNITS
    # Counts are integers, not floats.
    assert isinstance(s["group_test"]["n1"], int) and isinstance(s["units"], int)


def test_code_without_connections_is_named_and_library_warnings_stay_silent(tmp_path):
    df = load_sample().assign(Never=0)
    path = tmp_path / "data.csv"
    df.to_csv(path, index=False)
    run = subprocess.run(
        [sys.executable, "-m", "radozived", "analyze", str(path), "--units", *UNITS, "--conversation", "team",
         "--codes", *CODES, "Never", "--out", str(tmp_path / "out"), "--no-plots", "--quiet"],
        capture_output=True, text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
    )
    assert run.returncode == 0, run.stderr
    assert "warning" not in run.stderr.lower()
    assert "'Never' make no connection in any unit" in run.stderr
    res = analyze(df, UNITS, "team", [*CODES, "Never"])
    assert_array_equal(res.nodes.loc["Never"].to_numpy(), [0.0, 0.0])
    assert any("'Never'" in n for n in res.notes)


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write anywhere")
def test_unwritable_output_folder_is_refused_before_the_analysis(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o500)
    from radozived.cli import main

    assert main(["demo", "--out", str(locked / "out"), "--quiet"]) == 2


def test_output_folder_that_is_a_file_is_refused(tmp_path, capsys):
    from radozived.cli import main

    target = tmp_path / "taken"
    target.write_text("not a folder")
    assert main(["demo", "--out", str(target), "--quiet", "--no-plots"]) == 2
    assert capsys.readouterr().err == f"radozived: error: cannot write results to {target}: it exists and is not a folder\n"
    assert target.read_text() == "not a folder"


def test_stages_run_on_their_own():
    s = radozived.make_settings(UNITS, "team", CODES, groups="condition")
    from radozived import accumulate, model, table

    design = table.read_design(load_sample(), s)
    nets = accumulate.accumulate(design, s)
    res = model.model_from_networks(design, nets, s)
    full = analyze(load_sample(), UNITS, "team", CODES, groups="condition")
    assert_array_equal(res.points.to_numpy(), full.points.to_numpy())
    with pytest.raises(WorkflowError):
        radozived.make_settings(UNITS, "team", CODES, rotation="means")
