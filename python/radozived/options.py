"""Options of an analysis, validated once into a frozen :class:`Settings`.

Later stages trust a ``Settings`` object: every rule about what an option may
be lives here.
"""

from __future__ import annotations

import math
import numbers
from dataclasses import asdict, dataclass, field
from typing import Callable, Sequence

import numpy as np

__all__ = ["UNBOUNDED", "WorkflowError", "Tensor", "Settings", "make_settings", "as_list", "fmt_names"]

# accumulate_stanza's "all earlier rows" window.
UNBOUNDED = 2147483647


class WorkflowError(ValueError):
    """Bad input to the analysis workflow; the message is meant for users."""


@dataclass(frozen=True)
class Tensor:
    """Weights and windows for tensor accumulation.

    ``values`` is the flat column-major tensor, ``dims`` its shape (one axis
    per factor column, then the weight/window axis of length 2). With
    ``dims=[2]`` and no factors, ``values`` is ``[weight, window]``.
    ``factors`` are column names whose levels (0-based; in numeric order when
    every level is a number, else in text order) index the factor axes; ``receiver`` lists the axes taken from the response row.
    ``time`` names a numeric column of timestamps; without it the row's
    position inside its conversation is its time. Weights are whole numbers
    >= 0 (the weight of a responding row is counted in whole numbers);
    windows are numbers >= 0, whole numbers when there are no factors.
    """

    values: Sequence[float]
    dims: Sequence[int]
    factors: Sequence[str] = ()
    receiver: Sequence[int] = ()
    sender: Sequence[int] = ()
    mode: Sequence[int] = ()
    time: str | None = None


def as_list(x) -> list:
    """Column names as a list; a single string is one column."""
    if x is None:
        return []
    if isinstance(x, str):
        return [x]
    return list(x)


def fmt_names(names) -> str:
    return ", ".join(repr(str(n)) for n in names)


@dataclass(frozen=True)
class Settings:
    """Every option of :func:`radozived.analyze`, checked and normalised."""

    units: tuple
    conversation: tuple
    codes: tuple
    groups: str | None = None
    contrast: tuple | None = None
    accumulation: str = "stanza"
    window_back: int = 4
    window_forward: int = 0
    binary: bool = True
    directed: bool = False
    decay: Callable | None = field(default=None, compare=False)
    weight: str | bool = "binary"
    tensor: Tensor | None = None
    normalize: str | None = "normalize"
    rotation: str = "svd"
    target: str | None = None
    covariates: tuple = ()
    target_categorical: bool | None = None
    target2: str | None = None
    time: str | None = None
    num_dims: int = 2
    conf_level: float = 0.95
    missing_codes: str = "error"
    sep: str | None = None
    text: str | None = None
    progress: object = field(default=False, compare=False)

    def columns(self) -> dict[str, list]:
        """Every column the analysis reads, by the role it plays."""
        tensor_cols = []
        if self.accumulation == "tensor" and self.tensor is not None:
            tensor_cols = list(self.tensor.factors) + ([self.tensor.time] if self.tensor.time else [])
        return {
            "unit": list(self.units),
            "conversation": list(self.conversation),
            "code": list(self.codes),
            "group": as_list(self.groups),
            "time": as_list(self.time),
            "target": as_list(self.target) + as_list(self.target2),
            "covariate": list(self.covariates),
            "tensor factor": tensor_cols,
            "text": as_list(self.text),
        }

    def record(self) -> dict:
        """The settings as plain JSON-ready values (callables by name)."""
        d = {}
        for k, v in asdict(self).items():
            if k == "progress":
                continue
            if k == "decay":
                v = None if self.decay is None else getattr(self.decay, "__name__", repr(self.decay))
            elif isinstance(v, tuple):
                v = [list(x) if isinstance(x, tuple) else x for x in v]
            d[k] = v
        return d


_WEIGHT_MODELS = ("binary", "product", "sqrt", "log1p")
_INT32_MAX = 2147483647


def _choices(values) -> str:
    names = [repr(v) for v in values]
    return ", ".join(names[:-1]) + " or " + names[-1]


def _choice(name: str, value, allowed: tuple):
    if not any(value is a or (isinstance(value, str) and value == a) for a in allowed):
        raise WorkflowError(f"{name} must be {_choices(allowed)}, not {value!r}")
    return value


def _is_number(x) -> bool:
    return isinstance(x, (numbers.Real, np.floating, np.integer)) and not isinstance(x, (bool, np.bool_))


def _flag(name: str, value) -> bool:
    # Integers 0/1 are read as flags; anything else (a string such as "no")
    # would be true by Python's rules, which is never what was meant.
    if isinstance(value, (bool, np.bool_)) or (_is_number(value) and value in (0, 1)):
        return bool(value)
    raise WorkflowError(f"{name} must be True or False, not {value!r}")


def _whole(x) -> bool:
    return _is_number(x) and math.isfinite(float(x)) and float(x) == math.floor(float(x))


def _window(name: str, value) -> int:
    if isinstance(value, str) and value.strip().lower() == "all":
        return UNBOUNDED
    if not _whole(value) or not 0 <= value <= UNBOUNDED:
        raise WorkflowError(f"{name} must be a whole number of rows from 0 to {UNBOUNDED}, or 'all', not {value!r}")
    return int(value)


def _column(name: str, value):
    if value is None or isinstance(value, str):
        return value
    raise WorkflowError(f"{name} must be a column name (text) or None, not {value!r}")


def _columns(name: str, value) -> list:
    cols = as_list(value)
    bad = [c for c in cols if not isinstance(c, str)]
    if bad:
        raise WorkflowError(f"{name} must be column names (text), not {bad[0]!r}")
    return cols


def _sep(value):
    if value is None:
        return None
    if isinstance(value, str):
        if value.lower() in ("\\t", "tab"):
            return "\t"
        if len(value) == 1 and value not in '"\r\n':
            return value
    raise WorkflowError(f"sep must be one character such as ',', ';' or a tab ('\\t'), or None to detect it, not {value!r}")


def check_tensor(t) -> Tensor:
    """A tensor whose values the accumulation reads as the researcher means them."""
    if not isinstance(t, Tensor):
        raise WorkflowError(f"tensor must be a radozived.Tensor, not {type(t).__name__}")
    factors = _columns("tensor factors", t.factors)
    F = len(factors)
    dims = list(t.dims) if not isinstance(t.dims, (str, bytes)) else [t.dims]
    if not dims or not all(_whole(d) and d >= 1 for d in dims):
        raise WorkflowError(f"tensor dims must be whole numbers >= 1, not {list(dims)!r}")
    dims = [int(d) for d in dims]
    if len(dims) != F + 1:
        raise WorkflowError(f"tensor dims must have one entry per factor plus one (expected {F + 1}, got {len(dims)})")
    if dims[-1] != 2:
        raise WorkflowError(f"the last tensor axis must have length 2 (weight, window), not {dims[-1]}")
    try:
        vals = np.asarray(t.values, dtype=np.float64).ravel()
    except (TypeError, ValueError):
        raise WorkflowError("tensor values must be real numbers") from None
    need = int(np.prod(dims))
    if vals.size != need:
        raise WorkflowError(f"tensor has {vals.size} values but dims {dims} need {need}")
    axes = {}
    for role in ("receiver", "sender", "mode"):
        ax = list(getattr(t, role))
        for a in ax:
            if not (_whole(a) and 0 <= a < F):
                limit = f"0 to {F - 1}" if F else "none: there are no factors"
                raise WorkflowError(f"tensor {role} axis {a!r} is not a factor axis ({limit})")
        axes[role] = tuple(int(a) for a in ax)
    # Column-major with the weight/window axis last: weights are the first half.
    weights, windows = vals[: need // 2], vals[need // 2 :]
    bad = np.flatnonzero(~np.isfinite(weights) | (weights < 0) | (weights > _INT32_MAX) | (weights != np.floor(weights)))
    if bad.size:
        raise WorkflowError(
            f"tensor weight {float(weights[bad[0]])!r} (value {int(bad[0])}) is not a whole number from 0 to {_INT32_MAX}: "
            "the weight of a responding row is counted in whole numbers"
        )
    bad = np.flatnonzero(~np.isfinite(windows) | (windows < 0))
    if F == 0:
        bad = np.flatnonzero(~np.isfinite(windows) | (windows < 0) | (windows > _INT32_MAX) | (windows != np.floor(windows)))
    if bad.size:
        kind = f"a whole number from 0 to {_INT32_MAX}" if F == 0 else "a finite number >= 0"
        raise WorkflowError(f"tensor window {float(windows[bad[0]])!r} (value {need // 2 + int(bad[0])}) must be {kind}")
    return Tensor(
        values=tuple(vals.tolist()), dims=tuple(dims), factors=tuple(factors), receiver=axes["receiver"],
        sender=axes["sender"], mode=axes["mode"], time=_column("tensor time", t.time),
    )


def make_settings(
    units,
    conversation,
    codes,
    *,
    groups=None,
    contrast=None,
    accumulation="stanza",
    window_back=4,
    window_forward=0,
    binary=True,
    directed=False,
    decay=None,
    weight="binary",
    tensor=None,
    normalize="normalize",
    rotation=None,
    target=None,
    covariates=(),
    target_categorical=None,
    target2=None,
    time=None,
    num_dims=2,
    conf_level=0.95,
    missing_codes="error",
    sep=None,
    text=None,
    progress=False,
) -> Settings:
    """Check every option once and return the frozen settings.

    Each refusal names the option, the accepted values and the limit.
    """
    unit_cols = _columns("units", units)
    conv_cols = _columns("conversation", conversation)
    code_cols = _columns("codes", codes)
    groups, time, target, target2, text = (
        _column(n, v) for n, v in (("groups", groups), ("time", time), ("target", target), ("target2", target2), ("text", text))
    )
    covariates = _columns("covariates", covariates)
    if not unit_cols:
        raise WorkflowError("no unit columns given")
    if not conv_cols:
        raise WorkflowError("no conversation columns given")
    if len(code_cols) < 2:
        raise WorkflowError(f"need at least two code columns, got {len(code_cols)}" + (f": {fmt_names(code_cols)}" if code_cols else ""))
    dup = sorted({c for c in code_cols if code_cols.count(c) > 1})
    if dup:
        raise WorkflowError(f"code column(s) listed twice: {fmt_names(dup)}")
    keys = unit_cols + conv_cols + as_list(groups) + as_list(time)
    both = [c for c in code_cols if c in keys]
    if both:
        raise WorkflowError(f"column {both[0]!r} is given both as a code and as a unit, conversation, group or time column")
    binary, directed = _flag("binary", binary), _flag("directed", directed)
    window_back = _window("window_back", window_back)
    window_forward = _window("window_forward", window_forward)
    if isinstance(weight, (bool, np.bool_)):
        weight = bool(weight)
    elif not (isinstance(weight, str) and weight.lower() in _WEIGHT_MODELS + ("log",)):
        raise WorkflowError(f"weight must be {_choices(_WEIGHT_MODELS)} (or True/False), not {weight!r}")
    _choice("accumulation", accumulation, ("stanza", "unit", "tensor"))
    if accumulation == "tensor":
        if tensor is None:
            raise WorkflowError("accumulation 'tensor' needs a Tensor (tensor=...)")
        tensor = check_tensor(tensor)
    if decay is not None and not callable(decay):
        raise WorkflowError(f"decay must be a function of the distances (or None), not {decay!r}")
    _choice("normalize", normalize, ("normalize", "scale", None))
    if not _whole(num_dims) or num_dims < 1:
        raise WorkflowError(f"num_dims must be a whole number >= 1, not {num_dims!r}")
    if not (_is_number(conf_level) and 0 < conf_level < 1):
        raise WorkflowError(f"conf_level must be a number between 0 and 1 (exclusive), not {conf_level!r}")
    _choice("missing_codes", missing_codes, ("error", "zero", "drop"))
    sep = _sep(sep)
    if target_categorical is not None:
        target_categorical = _flag("target_categorical", target_categorical)
    if not (isinstance(progress, (bool, np.bool_)) or callable(progress)):
        raise WorkflowError(f"progress must be True, False or a function (label, done, total), not {progress!r}")
    if contrast is not None and (isinstance(contrast, (str, bytes)) or not isinstance(contrast, (list, tuple))):
        raise WorkflowError(f"contrast must be a pair of group labels or a list of pairs, not {contrast!r}")
    if time is not None and groups is None:
        raise WorkflowError("trajectories over a time column need a grouping (groups=...)")
    if contrast is not None and groups is None:
        # Without groups nothing is contrasted, and its group names would go unchecked.
        raise WorkflowError("a contrast of groups needs a grouping column (groups=...)")
    if rotation is None:
        rotation = "gmr" if target is not None else ("means" if groups is not None else "svd")
    _choice("rotation", rotation, ("svd", "means", "gmr"))
    if rotation == "means" and groups is None:
        raise WorkflowError("a means rotation needs a grouping column (groups=...)")
    if rotation == "gmr" and target is None:
        raise WorkflowError("a generalized means rotation needs a target column (target=...)")
    unused = [name for name, v in (("target", target), ("target2", target2), ("covariates", covariates or None),
                                    ("target_categorical", target_categorical)) if v is not None]
    if rotation != "gmr" and unused:
        # They would be recorded as settings of a rotation that never used them.
        raise WorkflowError(
            f"{', '.join(unused)} shape only a generalized means rotation (rotation='gmr'), not rotation={rotation!r}"
        )
    return Settings(
        units=tuple(unit_cols), conversation=tuple(conv_cols), codes=tuple(code_cols), groups=groups,
        contrast=None if contrast is None else tuple(contrast), accumulation=accumulation,
        window_back=window_back, window_forward=window_forward, binary=binary, directed=directed,
        decay=decay, weight=weight, tensor=tensor, normalize=normalize, rotation=rotation, target=target,
        covariates=tuple(covariates), target_categorical=target_categorical, target2=target2,
        time=time, num_dims=int(num_dims), conf_level=float(conf_level), missing_codes=missing_codes, sep=sep,
        text=text, progress=bool(progress) if not callable(progress) else progress,
    )
