"""Saved models: an open format of NumPy arrays and one JSON file.

A saved model is either a folder holding two files,

    model.json    settings, labels, table layouts, format name and version
    arrays.npz    every numeric array (NumPy's npz: a zip of .npy files)

or a single ``.npz`` file (chosen by the ``.npz`` suffix) whose arrays are the
same plus ``model.json``, the same JSON text as a 1-D uint8 array of UTF-8
bytes. Both load with NumPy and the standard library alone::

    z = np.load("arrays.npz", allow_pickle=False)
    meta = json.load(open("model.json"))      # or bytes(z["model.json"])

Nothing in a model is code: arrays are read with ``allow_pickle=False`` and
the JSON holds only text, numbers, lists and objects, so loading never
executes anything from the file.

model.json
    ``format``: "radozived-model"; ``version``: 1 (the format's version);
    ``saved_by``: the package version that wrote it.
    ``options``: the analysis options, as ``analyze`` takes them (a decay
    function is stored by name only; see below).
    ``settings``: the result's settings record; ``codes``; ``notes``;
    ``provenance``; ``timings``; ``contrast``: the tested pair of groups or
    null; ``undetermined``: codes without connections.
    ``space``: ``normalize`` and ``axis_names``, ``contrast`` (the pairs of
    groups of the means rotation); its scale factor and centre are arrays.
    ``tensor_levels``: for tensor accumulation, the levels (sorted text) of
    each factor column, which the tensor's weights are looked up by.
    ``tables``: one entry per table (units, networks, line_weights,
    rotation, eigenvalues, points, variance_explained, nodes, centroids,
    node_weights, goodness_of_fit, and where the analysis made them
    group_means, group_networks, group_test, omnibus, pairwise, trajectories,
    trajectory_curves). Each gives ``index`` and ``columns`` as labels and
    either ``block`` (the name of one 2-D float64 array, rows x columns) or
    ``data`` (one entry per column). A label list or a column is either
    ``{"array": NAME}`` (a 1-D array) or ``{"values": [...]}`` (JSON values,
    for text and mixed columns); an index may instead be ``{"range":
    [start, stop, step]}``. Labels carry their ``name``. A table saved from a
    pandas Series has ``"series": NAME``.

arrays.npz
    ``space.scale`` (0-d), ``space.centre`` (one value per connection) and
    the arrays the table entries name.

A model accumulated with a decay function keeps the function's name only:
it can be saved and loaded, plotted and inspected, but projecting new data
into it needs the same function again (``project(data, decay=...)``).
"""

from __future__ import annotations

import json
import math
import zipfile
from pathlib import Path

import numpy as np
import pandas as pd

from .accumulate import Networks
from .fit import Fit
from .options import Tensor, WorkflowError, make_settings
from .output import atomic_target
from .project import tensor_levels
from .result import EnaResult, package_version
from .space import Space
from .stats import Tests

__all__ = ["FORMAT", "VERSION", "save_model", "load_model"]

FORMAT = "radozived-model"
VERSION = 1

_TABLES = (
    "units", "networks", "line_weights", "rotation", "eigenvalues", "points", "variance_explained", "nodes",
    "centroids", "node_weights", "goodness_of_fit", "group_means", "group_networks", "group_test", "omnibus",
    "pairwise", "trajectories", "trajectory_curves",
)
_REQUIRED = _TABLES[:11]


def _json_value(v):
    """A label or cell as a plain JSON value (NaN and missing as null)."""
    if v is None:
        return None
    if isinstance(v, (bool, np.bool_)):
        return bool(v)
    if isinstance(v, (int, np.integer)):
        return int(v)
    if isinstance(v, (float, np.floating)):
        return None if math.isnan(v) else float(v)
    if isinstance(v, str):
        return v
    if isinstance(v, (list, tuple)):
        return [_json_value(x) for x in v]
    if isinstance(v, dict):
        return {str(k): _json_value(x) for k, x in v.items()}
    try:
        if pd.isna(v):
            return None
    except (TypeError, ValueError):
        pass
    return str(v)


def _put_values(values, key: str, arrays: dict) -> dict:
    arr = np.asarray(values)
    if arr.dtype.kind in "biuf":
        arrays[key] = np.ascontiguousarray(arr)
        return {"array": key}
    return {"values": [_json_value(v) for v in arr.tolist()]}


def _put_labels(idx: pd.Index, key: str, arrays: dict) -> dict:
    if isinstance(idx, pd.MultiIndex):
        raise WorkflowError(f"cannot save table {key.split('.')[0]!r}: it has several index levels")
    if isinstance(idx, pd.RangeIndex):
        return {"name": _json_value(idx.name), "range": [int(idx.start), int(idx.stop), int(idx.step)]}
    return {"name": _json_value(idx.name), **_put_values(idx, key, arrays)}


def _put_table(name: str, t, arrays: dict) -> dict:
    layout = {}
    if isinstance(t, pd.Series):
        layout["series"] = _json_value(t.name)
        t = t.to_frame()
    layout["index"] = _put_labels(t.index, f"{name}.index", arrays)
    layout["columns"] = _put_labels(t.columns, f"{name}.columns", arrays)
    if len(t.columns) and all(dt == np.float64 for dt in t.dtypes):
        arrays[f"{name}.block"] = np.ascontiguousarray(t.to_numpy(dtype=np.float64))
        layout["block"] = f"{name}.block"
    else:
        layout["data"] = [_put_values(t.iloc[:, j].to_numpy(), f"{name}.col{j}", arrays) for j in range(t.shape[1])]
    return layout


def _encode(result) -> tuple[dict, dict]:
    space: Space | None = result.stages.get("space")
    s = result.stages.get("settings")
    if space is None or s is None:
        raise WorkflowError("this result holds no fitted space to save (analyze() gives one)")
    arrays = {"space.scale": np.array(float(space.scale)), "space.centre": np.asarray(space.centre, dtype=np.float64)}
    tables = {}
    for name in _TABLES:
        t = getattr(result, name)
        if t is not None:
            tables[name] = _put_table(name, t, arrays)
    fit = result.stages.get("fit")
    design = result.stages.get("design")
    # A loaded model has no table left, only the levels it was saved with.
    levels = dict(result.stages.get("tensor_levels") or {})
    if design is not None and getattr(design, "frame", None) is not None:
        levels = tensor_levels(design.frame, s)
    meta = {
        "format": FORMAT,
        "version": VERSION,
        "saved_by": package_version(),
        "options": _json_value(s.record()),
        "settings": _json_value(result.settings),
        "codes": _json_value(list(result.codes)),
        "contrast": _json_value(result.contrast),
        "undetermined": _json_value(list(fit.undetermined) if fit is not None else []),
        "notes": _json_value(list(result.notes)),
        "provenance": _json_value(result.provenance),
        "timings": _json_value(result.timings),
        "space": {
            "normalize": space.normalize,
            "axis_names": _json_value(list(space.axis_names)),
            "contrast": _json_value([list(p) for p in space.contrast]),
        },
        "tensor_levels": levels,
        "tables": tables,
    }
    return meta, arrays


def save_model(result, path, overwrite: bool = False) -> Path:
    """Save a fitted model as a folder, or as one file when ``path`` ends in
    ``.npz`` (see the module docstring for the format). Written whole or not
    at all; an existing model is replaced only with ``overwrite=True``."""
    path = Path(path)
    single = path.suffix.lower() == ".npz"
    meta, arrays = _encode(result)
    text = json.dumps(meta, indent=1, ensure_ascii=False, allow_nan=False)
    with atomic_target(path, overwrite=overwrite, folder=not single) as tmp:
        if single:
            arrays["model.json"] = np.frombuffer(text.encode("utf-8"), dtype=np.uint8)
            with open(tmp, "wb") as fh:
                np.savez(fh, **arrays)
        else:
            with open(tmp / "arrays.npz", "wb") as fh:
                np.savez(fh, **arrays)
            (tmp / "model.json").write_text(text, encoding="utf-8")
    return path


class _Damaged(Exception):
    """A model file whose content does not add up."""


def _is_zip(path: Path) -> bool:
    """Whether ``path`` is a zip archive (one cut short is an error). NumPy
    would read anything else as a lone array or a pickle."""
    if zipfile.is_zipfile(path):
        return True
    with open(path, "rb") as fh:
        if fh.read(4) == b"PK\x03\x04":
            raise OSError("the zip archive is incomplete")
    return False


def _read_files(path: Path) -> tuple[dict, dict]:
    """The JSON metadata and every array, read in full."""
    if path.is_dir():
        meta_file, npz_file = path / "model.json", path / "arrays.npz"
        if not meta_file.is_file():
            raise WorkflowError(f"{path} is not a saved radozived model: it has no model.json")
        meta = json.loads(meta_file.read_text(encoding="utf-8"))
        if not isinstance(meta, dict) or meta.get("format") != FORMAT:
            return meta, {}
        if not _is_zip(npz_file):
            raise _Damaged("arrays.npz is not an .npz archive")
        with np.load(npz_file, allow_pickle=False) as z:
            arrays = {k: z[k] for k in z.files}
    else:
        if not _is_zip(path):
            raise WorkflowError(f"{path} is not a saved radozived model: neither a model folder nor an .npz archive")
        with np.load(path, allow_pickle=False) as z:
            if "model.json" not in z.files:
                raise WorkflowError(f"{path} is not a saved radozived model: the archive has no model.json")
            arrays = {k: z[k] for k in z.files}
        raw = arrays.pop("model.json")
        if raw.dtype != np.uint8 or raw.ndim != 1:
            raise _Damaged("model.json is not a byte array")
        meta = json.loads(raw.tobytes().decode("utf-8"))
    return meta, arrays


def _check_format(path: Path, meta) -> None:
    if not isinstance(meta, dict) or meta.get("format") != FORMAT:
        fmt = meta.get("format") if isinstance(meta, dict) else None
        what = f"its format is {fmt!r}" if fmt is not None else "it names no format"
        raise WorkflowError(f"{path} is not a saved radozived model: {what}, not {FORMAT!r}")
    if meta.get("version") != VERSION:
        raise WorkflowError(
            f"{path} is in {FORMAT} format version {meta.get('version')!r}; this radozived "
            f"({package_version()}) reads version {VERSION}"
        )


def _array(arrays: dict, key, ndim: int, length: int | None = None, float64: bool = False) -> np.ndarray:
    """One array as written: ``float64`` for the space and the blocks, else
    numbers or booleans (text is kept in the JSON)."""
    if not isinstance(key, str) or key not in arrays:
        raise _Damaged(f"array {key!r} is missing")
    a = arrays[key]
    if a.ndim != ndim or (length is not None and a.shape[0] != length):
        raise _Damaged(f"array {key!r} has shape {a.shape}")
    if a.dtype.kind not in "biuf" or (float64 and (a.dtype.kind != "f" or a.dtype.itemsize != 8)):
        raise _Damaged(f"array {key!r} holds {a.dtype.name}, not {'float64' if float64 else 'numbers'}")
    return a


def _get_values(layout, arrays: dict, length: int | None):
    if "array" in layout:
        return _array(arrays, layout["array"], 1, length)
    values = layout["values"]
    if not isinstance(values, list) or (length is not None and len(values) != length):
        raise _Damaged("a label or column list has the wrong length")
    return values


def _get_labels(layout, arrays: dict, length: int | None = None) -> pd.Index:
    if "range" in layout:
        start, stop, step = (int(v) for v in layout["range"])
        idx = pd.RangeIndex(start, stop, step, name=layout.get("name"))
        if length is not None and len(idx) != length:
            raise _Damaged("an index has the wrong length")
        return idx
    return pd.Index(_get_values(layout, arrays, length), name=layout.get("name"))


def _get_table(name: str, layout, arrays: dict):
    columns = _get_labels(layout["columns"], arrays)
    if "block" in layout:
        block = _array(arrays, layout["block"], 2, float64=True)
        if block.shape[1] != len(columns):
            raise _Damaged(f"table {name!r} has {block.shape[1]} columns of data for {len(columns)} labels")
        t = pd.DataFrame(block, index=_get_labels(layout["index"], arrays, block.shape[0]), columns=columns)
    else:
        data = layout["data"]
        if not isinstance(data, list) or len(data) != len(columns):
            raise _Damaged(f"table {name!r} has {len(data)} columns of data for {len(columns)} labels")
        index = _get_labels(layout["index"], arrays)
        cols = [_get_values(c, arrays, len(index)) for c in data]
        t = pd.DataFrame(dict(enumerate(cols)), index=index)
        t.columns = columns
    if "series" in layout:
        return t.iloc[:, 0].rename(layout["series"])
    return t


def _tuples(v):
    return tuple(_tuples(x) for x in v) if isinstance(v, list) else v


def _options(o: dict):
    """The analysis options, checked as ``analyze`` checks them."""
    o = dict(o)
    tensor = o.pop("tensor", None)
    if tensor is not None:
        tensor = Tensor(**{k: _tuples(v) for k, v in tensor.items()})
    o.pop("decay", None)
    contrast = o.pop("contrast", None)
    try:
        return make_settings(
            o.pop("units"), o.pop("conversation"), o.pop("codes"), tensor=tensor,
            contrast=None if contrast is None else _tuples(contrast), **o,
        )
    except WorkflowError as exc:
        raise _Damaged(f"its options are not valid: {exc}") from None


def _list(v, key: str) -> list:
    """A JSON list as written (text there would be read letter by letter)."""
    if not isinstance(v, list):
        raise _Damaged(f"{key!r} is not a list")
    return v


def _decode(meta: dict, arrays: dict) -> EnaResult:
    layouts = meta["tables"]
    missing = [n for n in _REQUIRED if n not in layouts]
    if missing:
        raise _Damaged(f"table(s) {', '.join(missing)} missing")
    t = {name: _get_table(name, layouts[name], arrays) for name in _TABLES if name in layouts}
    s = _options(meta["options"])
    codes = list(_list(meta["codes"], "codes"))
    sp = meta["space"]
    # C order, as fitted: BLAS may round a product differently for other layouts.
    rotation = np.ascontiguousarray(t["rotation"].to_numpy())
    K = rotation.shape[0]
    centre = _array(arrays, "space.centre", 1, K, float64=True)
    scale = _array(arrays, "space.scale", 0, float64=True)
    axis_names = list(_list(sp["axis_names"], "axis_names"))
    shapes_ok = (
        rotation.shape == (K, K) and len(axis_names) == K and t["points"].shape[1] == K
        and t["line_weights"].shape == t["networks"].shape == (len(t["units"]), K)
        and t["nodes"].shape[0] == len(codes) and tuple(s.codes) == tuple(codes)
        and K == (len(codes) ** 2 if s.directed else len(codes) * (len(codes) - 1) // 2)
    )
    if not shapes_ok:
        raise _Damaged("its tables do not fit together")
    # Every view of the model looks its axes up by name, table by table.
    plotted = axis_names[: t["nodes"].shape[1]]
    if not (
        list(t["points"].columns) == list(t["variance_explained"].index) == axis_names
        and list(t["nodes"].columns) == list(t["centroids"].columns) == list(t["goodness_of_fit"].index) == plotted
    ):
        raise _Damaged("its tables name the axes differently")
    # A fitted space is finite; anything else would place every new unit at NaN.
    if not all(np.isfinite(a).all() for a in (scale, centre, rotation, t["nodes"].to_numpy())):
        raise _Damaged("its space holds values that are not finite numbers")
    space = Space(
        normalize=sp["normalize"], scale=float(scale), centre=centre, rotation=rotation, axis_names=axis_names,
        eigenvalues=t["eigenvalues"].to_numpy(), line_weights=np.ascontiguousarray(t["line_weights"].to_numpy()),
        points=np.ascontiguousarray(t["points"].to_numpy()), variance_explained=t["variance_explained"].to_numpy(),
        contrast=[tuple(_list(p, "contrast")) for p in _list(sp["contrast"], "contrast")],
    )
    if space.normalize != s.normalize:
        raise _Damaged("its space and options disagree on the normalisation")
    contrast = None if meta.get("contrast") is None else tuple(_list(meta["contrast"], "contrast"))
    res = EnaResult(
        settings=dict(meta["settings"]), codes=codes,
        **{name: t.get(name) for name in _TABLES},
        contrast=contrast, notes=list(_list(meta.get("notes", []), "notes")), timings=dict(meta.get("timings", {})),
        provenance=dict(meta.get("provenance", {})),
    )
    res.stages = {
        "settings": s,
        "space": space,
        "networks": Networks(values=t["networks"].to_numpy(), labels=list(t["networks"].columns)),
        "fit": Fit(
            nodes=t["nodes"].to_numpy(), centroids=t["centroids"].to_numpy(), weights=t["node_weights"].to_numpy(),
            goodness_of_fit=t["goodness_of_fit"].to_numpy(),
            undetermined=list(_list(meta.get("undetermined", []), "undetermined")),
        ),
        "tensor_levels": {k: list(_list(v, "tensor_levels")) for k, v in meta.get("tensor_levels", {}).items()},
    }
    if res.group_means is not None:
        res.stages["tests"] = Tests(
            res.group_means, res.group_networks, res.group_test, contrast, omnibus=res.omnibus, pairwise=res.pairwise
        )
    # What the summary, the repr and the results folder read: a settings
    # entry missing or of the wrong type shows here, not at first use.
    res.summary_dict()
    return res


def load_model(path) -> EnaResult:
    """Load a model saved by :meth:`EnaResult.save` (a folder or an ``.npz``).

    The model is an :class:`EnaResult` with its fitted space restored, so it
    projects new data (``model.project(data)``) and plots like the original.
    A missing, damaged or foreign file is refused with one
    :class:`WorkflowError`.
    """
    path = Path(path)
    if not path.exists():
        raise WorkflowError(f"model not found: {path}")
    try:
        meta, arrays = _read_files(path)
        _check_format(path, meta)
        return _decode(meta, arrays)
    except WorkflowError:
        raise
    except _Damaged as exc:
        raise WorkflowError(f"cannot load model {path}: the model is damaged ({exc})") from None
    except KeyError as exc:
        raise WorkflowError(f"cannot load model {path}: the model is damaged (no entry {exc})") from None
    except (OSError, EOFError, zipfile.BadZipFile, ValueError, TypeError, AttributeError, IndexError,
            OverflowError, RecursionError) as exc:
        why = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
        raise WorkflowError(f"cannot load model {path}: the file is damaged or truncated ({why})") from None
    except MemoryError as exc:
        # An array's header names its size: a damaged one may ask for any amount.
        raise WorkflowError(f"cannot load model {path}: not enough memory for its arrays ({exc})") from None
