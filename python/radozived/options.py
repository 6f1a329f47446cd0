"""Options of an analysis, validated once into a frozen :class:`Settings`.

Later stages trust a ``Settings`` object: every rule about what an option may
be lives here.
"""

from __future__ import annotations

from dataclasses import asdict, dataclass, field
from typing import Callable, Sequence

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
    ``factors`` are column names whose levels (sorted, 0-based) index the
    factor axes; ``receiver`` lists the axes taken from the response row.
    ``time`` names a numeric column of timestamps; without it the row's
    position inside its conversation is its time.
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
    """Check every option once and return the frozen settings."""
    # The extension takes only real bools and ints for its flags and sizes.
    binary, directed = bool(binary), bool(directed)
    window_back, window_forward, num_dims = int(window_back), int(window_forward), int(num_dims)
    if isinstance(weight, bool) or type(weight).__name__ == "bool_":
        weight = bool(weight)
    elif not isinstance(weight, str):
        raise WorkflowError(f"weight must be a weight-model name or a bool, not {type(weight).__name__}")
    unit_cols, conv_cols, code_cols = as_list(units), as_list(conversation), as_list(codes)
    if not unit_cols:
        raise WorkflowError("no unit columns given")
    if not conv_cols:
        raise WorkflowError("no conversation columns given")
    if len(code_cols) < 2:
        raise WorkflowError(f"need at least two code columns, got {len(code_cols)}" + (f": {fmt_names(code_cols)}" if code_cols else ""))
    dup = sorted({c for c in code_cols if code_cols.count(c) > 1})
    if dup:
        raise WorkflowError(f"code column(s) listed twice: {fmt_names(dup)}")
    if accumulation not in ("stanza", "unit", "tensor"):
        raise WorkflowError(f"accumulation must be 'stanza', 'unit' or 'tensor', not {accumulation!r}")
    if accumulation == "tensor" and tensor is None:
        raise WorkflowError("accumulation 'tensor' needs a Tensor (tensor=...)")
    if normalize not in ("normalize", "scale", None):
        raise WorkflowError(f"normalize must be 'normalize', 'scale' or None, not {normalize!r}")
    if num_dims < 1:
        raise WorkflowError(f"num_dims must be at least 1, got {num_dims}")
    if not 0 < conf_level < 1:
        raise WorkflowError(f"conf_level must lie between 0 and 1, got {conf_level}")
    if not (0 <= window_back <= UNBOUNDED and 0 <= window_forward <= UNBOUNDED):
        raise WorkflowError(f"window sizes must be >= 0, got window_back={window_back}, window_forward={window_forward}")
    if missing_codes not in ("error", "zero", "drop"):
        raise WorkflowError(f"missing_codes must be 'error', 'zero' or 'drop', not {missing_codes!r}")
    if time is not None and groups is None:
        raise WorkflowError("trajectories over a time column need a grouping (groups=...)")
    if rotation is None:
        rotation = "gmr" if target is not None else ("means" if groups is not None else "svd")
    if rotation not in ("svd", "means", "gmr"):
        raise WorkflowError(f"rotation must be 'svd', 'means' or 'gmr', not {rotation!r}")
    if rotation == "means" and groups is None:
        raise WorkflowError("a means rotation needs a grouping column (groups=...)")
    if rotation == "gmr" and target is None:
        raise WorkflowError("a generalized means rotation needs a target column (target=...)")
    return Settings(
        units=tuple(unit_cols), conversation=tuple(conv_cols), codes=tuple(code_cols), groups=groups,
        contrast=None if contrast is None else tuple(contrast), accumulation=accumulation,
        window_back=window_back, window_forward=window_forward, binary=binary, directed=directed,
        decay=decay, weight=weight, tensor=tensor, normalize=normalize, rotation=rotation, target=target,
        covariates=tuple(as_list(covariates)), target_categorical=target_categorical, target2=target2,
        time=time, num_dims=num_dims, conf_level=float(conf_level), missing_codes=missing_codes, sep=sep,
        text=text, progress=progress,
    )
