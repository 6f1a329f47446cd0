"""Saved models: the round trip, the open format, and refusing bad files."""

import json
import re
import shutil

import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_array_equal

from radozived import Tensor, WorkflowError, analyze
from radozived.model_io import load_model
from radozived.sample import CODES, SAMPLE_ARGS, load_sample


def _sample_with_numbered_groups():
    # Group labels that are numbers must come back as numbers.
    df = load_sample()
    df["condition"] = np.where(df["condition"] == "Guided", 1, 2)
    return df


def _sample_with_three_groups():
    # Three groups: omnibus and pairwise tests beside the two-group test.
    df = load_sample()
    df["condition"] = np.where(df["team"].isin(["G01", "G02", "O01", "O02", "O03"]), "Mixed", df["condition"])
    return df


def _tensor_table():
    df = load_sample().head(3000).copy()
    df["role"] = np.where(df["speaker"] == "S1", "lead", "member")
    return df


_KW = dict(units=["team", "speaker"], conversation="team", codes=CODES)
MODELS = {
    "sample": (load_sample, SAMPLE_ARGS),
    "numbered-groups-scale": (_sample_with_numbered_groups, {**SAMPLE_ARGS, "normalize": "scale", "num_dims": 3}),
    "three-groups": (_sample_with_three_groups, SAMPLE_ARGS),
    "directed-svd": (lambda: load_sample().head(4000), dict(_KW, directed=True, normalize=None)),
    "tensor": (_tensor_table, dict(_KW, accumulation="tensor", tensor=Tensor(
        values=[1.0, 2.0, 1.0, 1.0], dims=[2, 2], factors=["role"], receiver=[0]))),
}


def _fit(kind):
    data, kw = MODELS[kind]
    return analyze(data(), **kw)


@pytest.fixture(scope="module", params=list(MODELS))
def fitted(request):
    return request.param, _fit(request.param)


@pytest.mark.parametrize("name", ["model", "model.npz"])
def test_round_trip_keeps_every_table_and_projects_the_same(fitted, name, tmp_path):
    kind, res = fitted
    path = res.save(tmp_path / name)
    assert path.is_dir() == (name == "model")
    loaded = load_model(path)
    for table, t in res.tables().items():
        if t is None:
            assert loaded.tables()[table] is None, table
        elif isinstance(t, pd.Series):
            pd.testing.assert_series_equal(loaded.tables()[table], t, check_exact=True)
        else:
            pd.testing.assert_frame_equal(loaded.tables()[table], t, check_exact=True)
    assert loaded.settings == json.loads(json.dumps(res.settings))
    assert loaded.contrast == res.contrast and loaded.codes == res.codes and loaded.notes == res.notes
    assert loaded.summary() == res.summary()
    new = MODELS[kind][0]()
    mine, theirs = res.project(new), loaded.project(new)
    for table, t in mine.tables().items():
        if t is not None:
            pd.testing.assert_frame_equal(theirs.tables()[table], t, check_exact=True)
    assert_array_equal(theirs.points.to_numpy(), res.points.to_numpy())
    # A loaded model saves again to the same model.
    again = load_model(loaded.save(tmp_path / "again.npz"))
    pd.testing.assert_frame_equal(again.points, res.points, check_exact=True)
    assert again.stages["tensor_levels"] == loaded.stages["tensor_levels"]


def test_format_reads_with_numpy_and_json_alone(tmp_path):
    res = _fit("sample")
    folder = res.save(tmp_path / "m")
    meta = json.loads((folder / "model.json").read_text(encoding="utf-8"))
    assert (meta["format"], meta["version"]) == ("radozived-model", 1)
    with np.load(folder / "arrays.npz", allow_pickle=False) as z:
        layout = meta["tables"]["points"]
        assert_array_equal(z[layout["block"]], res.points.to_numpy())
        assert layout["columns"]["values"] == ["MR1", "SVD2"] + [f"SVD{k}" for k in range(3, 29)]
        assert_array_equal(z["space.centre"], res.stages["space"].centre)
        units = meta["tables"]["units"]
        assert units["index"]["values"][:2] == ["G01.S3", "G01.S4"]
        assert_array_equal(z[units["data"][2]["array"]], res.units["rows"].to_numpy())
    single = res.save(tmp_path / "m.npz")
    with np.load(single, allow_pickle=False) as z:
        assert json.loads(bytes(z["model.json"]).decode("utf-8")) == meta | {"saved_by": meta["saved_by"]}


def test_loaded_model_plots_like_the_original(tmp_path):
    plt = pytest.importorskip("matplotlib.pyplot")
    from radozived import plots

    res = _fit("sample")
    loaded = load_model(res.save(tmp_path / "m"))
    for draw in (plots.plot_points, plots.plot_trajectories):
        a, b = draw(res), draw(loaded)
        # A low resolution keeps this quick; any moved mark still changes pixels.
        a.figure.savefig(tmp_path / "a.png", dpi=40, metadata={"Software": None})
        b.figure.savefig(tmp_path / "b.png", dpi=40, metadata={"Software": None})
        assert (tmp_path / "a.png").read_bytes() == (tmp_path / "b.png").read_bytes(), draw.__name__
        plt.close(a.figure), plt.close(b.figure)


def halving(d):
    return 0.5**d


def test_decay_is_kept_by_name_and_needed_again_to_project(tmp_path):
    df = load_sample().head(2000)
    res = analyze(df, ["team", "speaker"], "team", CODES, accumulation="unit", decay=halving)
    loaded = load_model(res.save(tmp_path / "m"))
    assert loaded.settings["decay"] == "halving"
    with pytest.raises(WorkflowError, match=re.escape(
        "this model was accumulated with the decay function 'halving', which a saved model cannot hold; "
        "pass the same function again: project(data, decay=halving)"
    )):
        loaded.project(df)
    assert_array_equal(loaded.project(df, decay=halving).points.to_numpy(), res.points.to_numpy())


def test_save_refuses_to_replace_unless_asked(tmp_path):
    res = _fit("directed-svd")
    path = res.save(tmp_path / "m.npz")
    with pytest.raises(WorkflowError, match=re.escape(f"{path} already exists; choose another name, or pass --overwrite")):
        res.save(path)
    res.save(path, overwrite=True)
    assert load_model(path).codes == CODES
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.npz"]


class _Trap:
    """Unpickling this would create a marker file."""

    def __init__(self, marker):
        self.marker = str(marker)

    def __reduce__(self):
        return (open, (self.marker, "w"))


def _edit_json(folder, **changes):
    meta = json.loads((folder / "model.json").read_text())
    for key, value in changes.items():
        target = meta
        *path, last = key.split("__")
        for k in path:
            target = target[k]
        target[last] = value
    (folder / "model.json").write_text(json.dumps(meta))


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    root = tmp_path_factory.mktemp("saved")
    res = _fit("directed-svd")
    return res.save(root / "model"), res.save(root / "model.npz")


def _break_truncated(folder, single, tmp):
    data = single.read_bytes()
    bad = tmp / "cut.npz"
    bad.write_bytes(data[: len(data) // 2])
    return bad


def _break_truncated_arrays(folder, single, tmp):
    data = (folder / "arrays.npz").read_bytes()
    (folder / "arrays.npz").write_bytes(data[: len(data) // 2])
    return folder


def _break_no_json(folder, single, tmp):
    (folder / "model.json").unlink()
    return folder


def _break_other_format(folder, single, tmp):
    _edit_json(folder, format="other-model")
    return folder


def _break_version(folder, single, tmp):
    _edit_json(folder, version=2)
    return folder


def _break_text_file(folder, single, tmp):
    bad = tmp / "notes.npz"
    bad.write_text("not a model\n")
    return bad


def _break_zip_without_json(folder, single, tmp):
    bad = tmp / "plain.npz"
    np.savez(bad, a=np.zeros(3))
    return bad


def _break_json_syntax(folder, single, tmp):
    (folder / "model.json").write_text('{"format": "radozived-model", "version": 1,')
    return folder


def _break_missing_array(folder, single, tmp):
    with np.load(folder / "arrays.npz") as z:
        arrays = {k: z[k] for k in z.files if k != "rotation.block"}
    np.savez(folder / "arrays.npz", **arrays)
    return folder


def _break_codes(folder, single, tmp):
    _edit_json(folder, codes=CODES[:3])
    return folder


def _break_options(folder, single, tmp):
    _edit_json(folder, options__normalize="cube")
    return folder


def _break_pickled_array(folder, single, tmp):
    with np.load(folder / "arrays.npz") as z:
        arrays = {k: z[k] for k in z.files}
    arrays["space.centre"] = np.array([_Trap(tmp / "executed")], dtype=object)
    np.savez(folder / "arrays.npz", **arrays)
    return folder


def _replace_array(folder, key, change):
    with np.load(folder / "arrays.npz") as z:
        arrays = {k: z[k] for k in z.files}
    arrays[key] = change(arrays[key])
    np.savez(folder / "arrays.npz", **arrays)
    return folder


def _break_centre_as_integers(folder, single, tmp):
    # Loaded as it stood, this moved every projected point.
    return _replace_array(folder, "space.centre", lambda a: (a * 1000).astype(np.int64))


def _break_rotation_as_float32(folder, single, tmp):
    return _replace_array(folder, "rotation.block", lambda a: a.astype(np.float32))


def _break_fit_as_text(folder, single, tmp):
    return _replace_array(folder, "goodness_of_fit.col0", lambda a: a.astype(str))


def _break_arrays_pickled(folder, single, tmp):
    # NumPy's own refusal here advised loading the pickle unsafely.
    import pickle

    (folder / "arrays.npz").write_bytes(pickle.dumps(_Trap(tmp / "executed")))
    return folder


def _break_array_size(folder, single, tmp):
    # A header asking for far more memory than any machine has, over no data.
    import io
    import zipfile

    head = io.BytesIO()
    np.lib.format.write_array_header_1_0(head, {"descr": "<f8", "fortran_order": False, "shape": (2**56,)})
    with zipfile.ZipFile(folder / "arrays.npz", "a") as z:
        z.writestr("huge.npy", head.getvalue())
    return folder


def _break_centre_not_finite(folder, single, tmp):
    # Loaded as it stood, every projected point was NaN.
    return _replace_array(folder, "space.centre", lambda a: np.where(np.arange(a.size) == 3, np.nan, a))


def _break_notes_as_text(folder, single, tmp):
    # Read letter by letter, this became one note per letter.
    _edit_json(folder, notes="rows dropped")
    return folder


def _break_settings_entry_missing(folder, single, tmp):
    # Loaded without it, the model failed at its first summary.
    meta = json.loads((folder / "model.json").read_text())
    del meta["settings"]["rows"]
    (folder / "model.json").write_text(json.dumps(meta))
    return folder


def _break_axis_renamed(folder, single, tmp):
    # Loaded, its plotted axes were looked up in vain at its first summary.
    _edit_json(folder, tables__nodes__columns={"name": None, "values": ["X", "Y"]})
    return folder


def _break_huge_range(folder, single, tmp):
    _edit_json(folder, tables__points__index={"range": [0, 10**30, 1]})
    return folder


def _break_deep_json(folder, single, tmp):
    (folder / "model.json").write_text("[" * 100_000 + "]" * 100_000)
    return folder


BAD = [
    (_break_truncated, "cannot load model {path}: the file is damaged or truncated ("),
    (_break_truncated_arrays, "cannot load model {path}: the file is damaged or truncated ("),
    (_break_no_json, "{path} is not a saved radozived model: it has no model.json"),
    (_break_other_format, "{path} is not a saved radozived model: its format is 'other-model', not 'radozived-model'"),
    (_break_version, "{path} is in radozived-model format version 2; this radozived ("),
    (_break_text_file, "{path} is not a saved radozived model: neither a model folder nor an .npz archive"),
    (_break_zip_without_json, "{path} is not a saved radozived model: the archive has no model.json"),
    (_break_json_syntax, "cannot load model {path}: the file is damaged or truncated (Expecting"),
    (_break_missing_array, "cannot load model {path}: the model is damaged (array 'rotation.block' is missing)"),
    (_break_codes, "cannot load model {path}: the model is damaged (its tables do not fit together)"),
    (_break_options, "cannot load model {path}: the model is damaged (its options are not valid: normalize must be"),
    (_break_pickled_array, "cannot load model {path}: the file is damaged or truncated (Object arrays cannot be loaded"),
    (_break_centre_as_integers, "cannot load model {path}: the model is damaged (array 'space.centre' holds int64, not float64)"),
    (_break_rotation_as_float32, "cannot load model {path}: the model is damaged (array 'rotation.block' holds float32, not float64)"),
    (_break_fit_as_text, "cannot load model {path}: the model is damaged (array 'goodness_of_fit.col0' holds str"),
    (_break_arrays_pickled, "cannot load model {path}: the model is damaged (arrays.npz is not an .npz archive)"),
    (_break_array_size, "cannot load model {path}: not enough memory for its arrays (Unable to allocate"),
    (_break_centre_not_finite, "cannot load model {path}: the model is damaged (its space holds values that are not finite numbers)"),
    (_break_notes_as_text, "cannot load model {path}: the model is damaged ('notes' is not a list)"),
    (_break_settings_entry_missing, "cannot load model {path}: the model is damaged (no entry 'rows')"),
    (_break_axis_renamed, "cannot load model {path}: the model is damaged (its tables name the axes differently)"),
    (_break_huge_range, "cannot load model {path}: the file is damaged or truncated (Python int too large"),
    (_break_deep_json, "cannot load model {path}: the file is damaged or truncated (maximum recursion depth exceeded"),
]


@pytest.mark.parametrize("breaker, message", BAD, ids=[b.__name__[7:] for b, _ in BAD])
def test_bad_model_files_are_refused_in_one_line(saved, breaker, message, tmp_path):
    folder = tmp_path / "model"
    shutil.copytree(saved[0], folder)
    path = breaker(folder, saved[1], tmp_path)
    with pytest.raises(WorkflowError, match="^" + re.escape(message.format(path=path))) as info:
        load_model(path)
    assert "\n" not in str(info.value)
    assert not (tmp_path / "executed").exists()


def test_missing_model_and_codes_not_in_new_data(saved, tmp_path):
    with pytest.raises(WorkflowError, match=re.escape(f"model not found: {tmp_path / 'nothing'}")):
        load_model(tmp_path / "nothing")
    model = load_model(saved[1])
    with pytest.raises(WorkflowError, match=re.escape("the new data has no column(s) 'Summary' for the model's codes")):
        model.project(load_sample().drop(columns="Summary"))

