"""Analysis settings in a TOML file, and back again from a run's summary.json.

The keys of a config file are exactly the keyword arguments of
:func:`radozived.analyze`. Values are checked here for their type (naming the
key) and then by the analysis like any other argument. Two keywords take a
table instead of Python objects:

    decay = { half_life = 3 }          # weight 0.5 ** (distance / 3)
    tensor = { values = [1.0, 2.0], dims = [2] }   # the fields of Tensor

Nothing in a config file is ever run as code.
"""

from __future__ import annotations

import json
import math
import re
import tomllib
from pathlib import Path

from .options import Tensor, WorkflowError

__all__ = ["HalfLife", "read_config", "config_from_summary", "KEYS"]


class HalfLife:
    """Decay by half every ``half_life`` rows of distance."""

    def __init__(self, half_life: float):
        self.half_life = float(half_life)
        self.__name__ = f"half_life={self.half_life!r}"

    def __call__(self, distance):
        return 0.5 ** (distance / self.half_life)


_STR, _INT, _FLOAT, _BOOL = "text", "whole number", "number", "true or false"
# key -> what it may be: a kind, a list of a kind, one of several, or a table.
KEYS = {
    "units": ("columns",), "conversation": ("columns",), "codes": ("columns",),
    "groups": (_STR,), "contrast": ("contrast",), "accumulation": (_STR,),
    "window_back": (_INT, "all"), "window_forward": (_INT, "all"), "binary": (_BOOL,), "directed": (_BOOL,),
    "decay": ("decay",), "weight": (_STR, _BOOL), "tensor": ("tensor",), "normalize": (_STR, "none"),
    "rotation": (_STR,), "target": (_STR,), "covariates": ("columns",), "target_categorical": (_BOOL,),
    "target2": (_STR,), "time": (_STR,), "num_dims": (_INT,), "conf_level": (_FLOAT,),
    "missing_codes": (_STR,), "sep": (_STR,), "text": (_STR,),
}
_TENSOR_FIELDS = {"values": "numbers", "dims": "whole numbers", "factors": "columns", "receiver": "whole numbers",
                  "sender": "whole numbers", "mode": "whole numbers", "time": _STR}


def _is(kind, v) -> bool:
    if kind == _STR:
        return isinstance(v, str)
    if kind == _INT:
        return isinstance(v, int) and not isinstance(v, bool)
    if kind == _FLOAT:
        return isinstance(v, (int, float)) and not isinstance(v, bool)
    if kind == _BOOL:
        return isinstance(v, bool)
    if kind in ("all", "none"):
        return isinstance(v, str) and v.lower() == kind
    if kind == "columns":
        return isinstance(v, str) or (isinstance(v, list) and all(isinstance(x, str) for x in v))
    if kind == "numbers":
        return isinstance(v, list) and all(_is(_FLOAT, x) for x in v)
    if kind == "whole numbers":
        return isinstance(v, list) and all(_is(_INT, x) for x in v)
    if kind == "contrast":
        pair = lambda p: isinstance(p, list) and len(p) == 2 and all(isinstance(x, (str, int)) for x in p)  # noqa: E731
        return pair(v) or (isinstance(v, list) and len(v) > 0 and all(pair(p) for p in v))
    return False


def _describe(kinds) -> str:
    names = {"columns": "a column name or a list of them", "all": '"all"', "none": '"none"',
             "contrast": "a pair of group names or a list of pairs", "decay": "a table { half_life = N }",
             "tensor": "a table with the fields of Tensor"}
    return " or ".join(names.get(k, k) for k in kinds)


def _decay(v, where):
    if not (isinstance(v, dict) and set(v) == {"half_life"} and _is(_FLOAT, v["half_life"])):
        raise WorkflowError(f"{where}: decay must be a table {{ half_life = N }} with a positive number N")
    if not (math.isfinite(v["half_life"]) and v["half_life"] > 0):
        raise WorkflowError(f"{where}: decay half_life must be a positive number, not {v['half_life']!r}")
    return HalfLife(v["half_life"])


def _tensor(v, where):
    if not isinstance(v, dict):
        raise WorkflowError(f"{where}: tensor must be a table with the fields {', '.join(_TENSOR_FIELDS)}")
    for k, val in v.items():
        if k not in _TENSOR_FIELDS:
            raise WorkflowError(f"{where}: unknown tensor field {k!r} (fields: {', '.join(_TENSOR_FIELDS)})")
        if not _is(_TENSOR_FIELDS[k], val):
            raise WorkflowError(f"{where}: tensor field {k!r} must be {_TENSOR_FIELDS[k]}")
    for k in ("values", "dims"):
        if k not in v:
            raise WorkflowError(f"{where}: tensor needs the field {k!r}")
    return Tensor(**{k: (val if k == "time" or isinstance(val, str) else list(val)) for k, val in v.items()})


def check_config(raw: dict, where: str) -> dict:
    """Config values as ``analyze`` keywords; unknown keys and wrong types refused."""
    out = {}
    for key, v in raw.items():
        if key not in KEYS:
            raise WorkflowError(f"{where}: unknown setting {key!r} (settings are the keywords of analyze: {', '.join(KEYS)})")
        kinds = KEYS[key]
        if kinds == ("decay",):
            out[key] = _decay(v, where)
            continue
        if kinds == ("tensor",):
            out[key] = _tensor(v, where)
            continue
        if not any(_is(k, v) for k in kinds):
            raise WorkflowError(f"{where}: setting {key!r} must be {_describe(kinds)}, not {v!r}")
        if "all" in kinds and isinstance(v, str):
            v = 2147483647
        elif "none" in kinds and isinstance(v, str) and v.lower() == "none":
            v = None
        elif key == "contrast":
            v = [tuple(p) for p in (v if isinstance(v[0], list) else [v])]
        out[key] = v
    return out


def read_config(path) -> dict:
    """The ``analyze`` keywords a TOML file sets."""
    path = Path(path)
    try:
        data = path.read_bytes()
    except FileNotFoundError:
        raise WorkflowError(f"config file not found: {path}") from None
    except OSError as exc:
        raise WorkflowError(f"cannot read config file {path}: {exc}") from None
    try:
        # A byte-order mark, as some editors write one, is not part of the settings.
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        line = data[: exc.start].count(b"\n") + 1
        raise WorkflowError(f"config file {path} is not UTF-8 text (line {line}); save it as UTF-8") from None
    try:
        raw = tomllib.loads(text)
    except tomllib.TOMLDecodeError as exc:
        # tomllib says where: "... (at line N, column M)".
        raise WorkflowError(f"config file {path} is not valid TOML: {exc}") from None
    return check_config(raw, f"config file {path}")


def _toml_value(v) -> str:
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, float)):
        return repr(v)
    if isinstance(v, str):
        # JSON leaves DEL unescaped; TOML strings may not hold it as written.
        return json.dumps(v, ensure_ascii=False).replace("\x7f", "\\u007f")
    if isinstance(v, (list, tuple)):
        return "[" + ", ".join(_toml_value(x) for x in v) + "]"
    if isinstance(v, dict):
        key = lambda k: k if re.fullmatch(r"[A-Za-z0-9_-]+", k) else _toml_value(k)  # noqa: E731
        return "{ " + ", ".join(f"{key(k)} = {_toml_value(x)}" for k, x in v.items() if x is not None) + " }"
    raise WorkflowError(f"cannot write {v!r} to a config file")


def config_from_summary(summary_path) -> str:
    """A config file (TOML text) that repeats the run recorded in summary.json."""
    path = Path(summary_path)
    try:
        record = json.loads(path.read_text(encoding="utf-8"))
        settings = record["settings"]
    except FileNotFoundError:
        raise WorkflowError(f"summary file not found: {path}") from None
    except (OSError, ValueError, KeyError, TypeError):
        raise WorkflowError(f"{path} is not a summary.json written by radozived (no settings found)") from None
    if not isinstance(settings, dict):
        raise WorkflowError(f"{path} is not a summary.json written by radozived (no settings found)")
    if "projected_units" in record:
        # Its settings are the saved model's: as a config they would fit a new model, not repeat the projection.
        raise WorkflowError(f"{path} records a projection into a saved model, not a fit; "
                            "repeat it with: python -m radozived analyze DATA --model MODEL")
    missing = [k for k in KEYS if k not in settings]
    if missing:
        raise WorkflowError(f"{path} does not record the setting(s) {', '.join(missing)}, so a config from it "
                            "would not repeat the run")
    lines = [f"# Settings of the run recorded in {path}"]
    for key in KEYS:
        v = settings.get(key)
        if v is None:
            if key == "normalize" and key in settings:
                lines.append('normalize = "none"')
            continue
        if key == "decay":
            if not (isinstance(v, str) and v.startswith("half_life=")):
                raise WorkflowError(f"the decay function {v!r} of that run is Python code and cannot be written to a config file")
            try:
                v = {"half_life": float(v.split("=", 1)[1])}
            except ValueError:
                raise WorkflowError(f"{path}: setting 'decay' is not a half-life: {v!r}") from None
        if key == "tensor" and isinstance(v, dict):
            v = {k: x for k, x in v.items() if x not in (None, [], ())}
        if key in ("window_back", "window_forward") and v == 2147483647:
            v = "all"
        lines.append(f"{key} = {_toml_value(v)}")
    text = "\n".join(lines) + "\n"
    # An edited summary must not give a config that analyze would refuse to read.
    try:
        check_config(tomllib.loads(text), str(path))
    except tomllib.TOMLDecodeError as exc:
        raise WorkflowError(f"{path}: its settings do not make a valid config file ({exc})") from None
    return text
