"""The row-heavy stages on a Dask cluster; everything after them as on one machine.

Most logs keep every conversation whole inside one file, so rows stay where
they are read. A first pass over each input partition reads only the key
columns and reports which conversations it holds (as 64-bit hashes of their
key text). Conversations found in more than one partition are the only ones
whose rows move: each partition accumulates its whole conversations in
place and hands the rows of split ones to a few extra tasks, which put them
back in input order (files in name order, rows in file order) by a row key
and accumulate them. Every task runs the single-machine reading and
accumulation stages and emits per-unit partial networks keyed by unit
label; a tree reduction sums them by unit. Only the unit x connection matrix
and a few facts per unit come back to the client, which builds a unit-level
design and finishes the analysis with the stages after accumulation.

Unit networks of integer codes are exact sums of integers, so they do not
depend on how the rows were divided; everything later agrees with the
single-machine path to rounding.
"""

from __future__ import annotations

import csv
import dataclasses
import glob
import os
import re
from pathlib import Path

import numpy as np
import pandas as pd
from scipy import sparse

from .accumulate import Networks, accumulate, connection_labels
from .options import Settings, WorkflowError, as_list, fmt_names
from .table import Design, _groups, check_columns, not_constant, ordered_labels, read_design, text_keys

__all__ = ["analyze_distributed", "read_input", "time_mapping"]

# Row key: partition number in the high bits, position in the partition below.
ROW = "__radozived_row__"
_ROW_BITS = 40
# How many partial results one reduction task adds up.
SPLIT_EVERY = 8
# Rows dropped before reading a partition use the single-machine reason.
_KEY_DROP = "missing unit, conversation, group or time"

_PARQUET = (".parquet", ".parq", ".pq")
_TEXT = (".csv", ".tsv", ".txt")


# ---------------------------------------------------------------- input


def _is_dask_frame(data) -> bool:
    try:
        import dask.dataframe as dd
    except ImportError:
        return False
    return isinstance(data, dd.DataFrame)


def _needed_columns(s: Settings) -> list:
    return list(dict.fromkeys(c for role, cols in s.columns().items() if role != "text" for c in cols))


def _check_in(columns, s: Settings, where: str) -> None:
    try:
        check_columns(pd.DataFrame(columns=list(columns)), {k: v for k, v in s.columns().items() if k != "text"})
    except WorkflowError as exc:
        raise WorkflowError(f"{exc} in {where}") from None


def _files(path: str) -> list[str]:
    if any(ch in path for ch in "*?["):
        files = sorted(f for f in glob.glob(path, recursive=True) if os.path.isfile(f))
        if not files:
            raise WorkflowError(f"no files match {path!r}")
        return files
    p = Path(path)
    if p.is_dir():
        files = sorted(str(f) for f in p.rglob("*") if f.is_file() and f.suffix.lower() in _PARQUET)
        if not files:
            raise WorkflowError(f"no Parquet files in the folder {path}")
        return files
    if p.is_file():
        return [str(p)]
    raise WorkflowError(f"data file not found: {path}")


def _read_csv_file(path: str, s: Settings, usecols: list) -> pd.DataFrame:
    # Unit and conversation values are labels: read them as text so that a
    # file with a missing value (float column) gives the same labels as one
    # without.
    text_cols = {c: str for c in list(s.units) + list(s.conversation)}
    try:
        return pd.read_csv(path, sep=s.sep or ",", usecols=usecols, dtype=text_cols)
    except pd.errors.EmptyDataError:
        return pd.DataFrame({c: pd.Series(dtype=object) for c in usecols})
    except (pd.errors.ParserError, UnicodeDecodeError, ValueError) as exc:
        first = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
        raise WorkflowError(f"cannot read CSV file {path}: {first}") from None


@dataclasses.dataclass
class Input:
    """Where the rows come from: a dask DataFrame, or files read one partition
    each (so that a row's partition names its file)."""

    source: dict
    ddf: object = None
    files: list | None = None
    parquet: bool = False

    def parts(self, s: Settings, cols: list) -> list:
        """One delayed frame per partition: ``cols`` and the row key."""
        from dask import delayed

        if self.files is None:
            # Whole partitions: _prepare then names a partition that lacks a column.
            raw = self.ddf.to_delayed()
        elif self.parquet:
            raw = [delayed(_read_parquet_file)(f, cols) for f in self.files]
        else:
            raw = [delayed(_read_csv_file)(f, s, cols) for f in self.files]
        return [delayed(_prepare)(part, s, cols, k) for k, part in enumerate(raw)]


def read_input(data, s: Settings) -> Input:
    """The input: a dask DataFrame, a Parquet file or folder of Parquet files,
    or a path or glob of CSV (or Parquet) files, read in name order. Every
    file must hold every column the analysis reads; the first one that does
    not is named in the error.
    """
    if _is_dask_frame(data):
        _check_in(data.columns, s, "the dask DataFrame")
        return Input({"object": "dask DataFrame", "partitions": int(data.npartitions)}, ddf=data)
    if not isinstance(data, (str, os.PathLike)):
        raise WorkflowError(
            f"data for a cluster must be a dask DataFrame, a Parquet dataset or a glob of CSV files, not {type(data).__name__}"
        )
    files = _files(os.fspath(data))
    kinds = {Path(f).suffix.lower() in _PARQUET for f in files}
    if len(kinds) > 1:
        raise WorkflowError(f"{data} matches both Parquet and text files; give one kind")
    source = {"path": os.fspath(data), "files": len(files)}
    if kinds == {True}:
        import pyarrow.parquet as pq

        for f in files:
            _check_in(pq.read_schema(f).names, s, f"file {f}")
        return Input(source, files=files, parquet=True)
    for f in files:
        _check_in(_header(f, s.sep or ","), s, f"file {f}")
    return Input(source, files=files)


def _header(path: str, sep: str) -> list[str]:
    """A text file's column names as written (pandas would rename a second
    'A' to 'A.1', and reading by name would then take the first unseen)."""
    try:
        with open(path, newline="", encoding="utf-8-sig") as fh:
            names = next((r for r in csv.reader(fh, delimiter=sep) if r), None)
    except UnicodeDecodeError:
        raise WorkflowError(f"cannot read {path}: it is not UTF-8 text; save it as UTF-8 (CSV UTF-8)") from None
    if not names:
        raise WorkflowError(f"data file is empty: {path}")
    return names


def _read_parquet_file(path: str, usecols: list) -> pd.DataFrame:
    return pd.read_parquet(path, columns=usecols)


def _prepare(part: pd.DataFrame, s: Settings, cols: list, number: int) -> pd.DataFrame:
    """Only the columns asked for, plus the row key."""
    if any(c not in part.columns for c in cols):
        _check_in(part.columns, s, f"partition {number} of the input")
    out = part[cols].reset_index(drop=True)
    if len(out) >= 1 << _ROW_BITS:
        raise WorkflowError(f"partition {number} has more than 2**{_ROW_BITS} rows; split it")
    out[ROW] = (np.int64(number) << _ROW_BITS) + np.arange(len(out), dtype=np.int64)
    return out


# ---------------------------------------------------------------- time slices


def _numpy_linear_quantiles(values: np.ndarray, counts: np.ndarray, qs: np.ndarray) -> np.ndarray:
    """Linear-interpolation quantiles of ``values`` repeated ``counts`` times
    (``values`` sorted), computed as NumPy's percentile does on the full array."""
    n = int(counts.sum())
    cum = np.cumsum(counts)
    q = np.true_divide(qs * 100, 100)
    virtual = n * q + (1 + q * (1 - 1 - 1)) - 1
    virtual = np.clip(virtual, 0, n - 1)
    prev = np.floor(virtual)
    gamma = virtual - prev
    lo = prev.astype(np.int64)
    hi = np.minimum(lo + 1, n - 1)
    a = values[np.searchsorted(cum, lo, side="right")]
    b = values[np.searchsorted(cum, hi, side="right")]
    diff = b - a
    out = a + diff * gamma
    # NumPy's lerp, exactly: from the upper end when gamma >= 0.5.
    upper = gamma >= 0.5
    out[upper] = (b - diff * (1 - gamma))[upper]
    return out


@dataclasses.dataclass(frozen=True)
class TimeMapping:
    """Global time slices: labels, and how a row's time value finds its slice."""

    labels: list
    edges: np.ndarray | None = None
    numeric: bool = False

    def codes(self, values: pd.Series) -> np.ndarray:
        if self.edges is not None:
            num = pd.to_numeric(values, errors="coerce")
            return pd.cut(num, self.edges, include_lowest=True, duplicates="drop").cat.codes.to_numpy().astype(np.int64)
        codes, texts = text_keys(pd.Series(values).rename("time"), "time")
        pos = np.array([self.labels.index(t) for t in texts] + [-1], dtype=np.int64)
        return pos[codes]


def time_mapping(counts: pd.Series) -> TimeMapping:
    """Time slices of a whole column from its value counts (index: value),
    the same slices the single-machine path finds on the column: the sorted
    distinct values, or ten equal-count bins of a numeric column with more
    than 20 values."""
    values = pd.Series(counts.index)
    num = pd.to_numeric(values, errors="coerce")
    if num.notna().all() and num.nunique() > 20:
        # Several raw values (1 and "1") can share one number.
        w = pd.Series(counts.to_numpy(), index=num.to_numpy()).groupby(level=0).sum().sort_index()
        edges = _numpy_linear_quantiles(w.index.to_numpy(dtype=np.float64), w.to_numpy(), np.linspace(0, 1, 11))
        cats = pd.cut(w.index.to_numpy(dtype=np.float64), edges, include_lowest=True, duplicates="drop").categories
        return TimeMapping(labels=[str(c) for c in cats], edges=np.asarray(edges), numeric=True)
    # Labels are the values as written, in numeric order when all are numbers.
    _, texts = text_keys(values.rename("time"), "time")
    return TimeMapping(labels=ordered_labels(texts))


# ---------------------------------------------------------------- one partition


def _local_settings(s: Settings) -> Settings:
    # Group and time checks are about whole units and the whole table: the
    # client makes them once all partitions are in.
    return dataclasses.replace(s, groups=None, time=None, contrast=None, rotation="svd", progress=False, text=None)


def _partition_design(part: pd.DataFrame, s: Settings, files: list | None = None) -> tuple[Design | None, int, dict, dict]:
    """The design of one partition's rows (None if no row is left), rows
    read, and rows dropped and cells filled per reason, with the rows named
    by their place in the input."""
    n = len(part)
    extra = as_list(s.groups) + as_list(s.time)
    key_cols = _key_cols(s)
    dropped = {}
    if extra:
        keep = part[extra].notna().all(axis=1).to_numpy()
        if not keep.all():
            dropped[_KEY_DROP] = int((~keep).sum())
            part = part.loc[keep].reset_index(drop=True)
    if not part[key_cols].notna().all(axis=1).any():
        if n:
            dropped[_KEY_DROP] = n
        return None, n, dropped, {}
    keys = part[ROW].to_numpy()
    try:
        d = read_design(part, _local_settings(s))
    except WorkflowError as exc:
        raise WorkflowError(_located(str(exc), keys, files)) from None
    for why, k in d.dropped.items():
        why = _located(why, keys, files)
        dropped[why] = dropped.get(why, 0) + int(k)
    filled = {_located(why, keys, files): int(k) for why, k in d.filled.items()}
    return d, n, dropped, filled


def _empty_partial(s: Settings, K: int, n_t: int, rows_read: int = 0, dropped=None, filled=None) -> dict:
    return {
        "labels": np.array([], dtype=object), "first": np.zeros(0, np.int64), "rows": np.zeros(0, np.int64),
        "unit_values": pd.DataFrame({c: pd.Series(dtype=object) for c in s.units}),
        "nets": np.zeros((0, K)), "slices": np.zeros((0, n_t, K)) if n_t else None,
        "cell_rows": np.zeros((0, n_t), np.int64) if n_t else None,
        "groups": pd.DataFrame({"unit": pd.Series(dtype=object), "group": pd.Series(dtype=object)}),
        "firsts": {c: pd.DataFrame({"unit": pd.Series(dtype=object), "value": pd.Series(dtype=object), "key": pd.Series(dtype=np.int64)}) for c in _first_value_columns(s)},
        "rows_read": rows_read, "dropped": dict(dropped or {}), "filled": dict(filled or {}), "conversations": 0,
    }


def _first_value_columns(s: Settings) -> list:
    return list(dict.fromkeys(as_list(s.target) + as_list(s.target2) + list(s.covariates)))


@dataclasses.dataclass(frozen=True)
class Failed:
    """A refusal raised in a partition, carried to the client as a value:
    a shuffle that runs the task would otherwise replace it with its own error."""

    message: str


def _refusals_as_values(fn):
    def run(*args):
        try:
            return fn(*args)
        except WorkflowError as exc:
            return Failed(str(exc))

    run.__name__ = fn.__name__
    return run


def _first_failure(parts) -> Failed | None:
    return next((q for q in parts if isinstance(q, Failed)), None)


def _where(key: int, files: list | None) -> str:
    number, pos = int(key) >> _ROW_BITS, int(key) & ((1 << _ROW_BITS) - 1)
    if files is not None:
        return f"data row {pos + 1} of {files[number]}"
    return f"data row {pos + 1} of partition {number} of the input"


def _located(text: str, keys: np.ndarray, files: list | None) -> str:
    """The text with every row number of the partition's frame ("data row N")
    replaced by the row's place in the input (its file and row), which is
    what a user can look up."""

    def where(m):
        i = int(m.group(1)) - 1
        return _where(keys[i], files) if 0 <= i < len(keys) else m.group(0)

    return re.sub(r"data row (\d+)", where, text)


def partial_networks(part: pd.DataFrame, s: Settings, times: TimeMapping | None, files: list | None = None) -> dict:
    """Per-unit partial networks and facts of one partition of whole conversations."""
    p = len(s.codes)
    K = p * p if s.directed else p * (p - 1) // 2
    n_t = len(times.labels) if times is not None else 0
    if not part[ROW].is_monotonic_increasing:
        part = part.sort_values(ROW, kind="stable")
    part = part.reset_index(drop=True)
    d, rows_read, dropped, filled = _partition_design(part, s, files)
    if d is None:
        return _empty_partial(s, K, n_t, rows_read, dropped, filled)
    if times is not None:
        d.time_idx, d.time_labels = times.codes(d.frame[s.time]), list(times.labels)
    nets = accumulate(d, _local_settings(s))
    labels = np.array(d.unit_labels, dtype=object)
    key = d.frame[ROW].to_numpy()
    firsts = {}
    for c in _first_value_columns(s):
        ok = d.frame[c].notna().to_numpy()
        sub = pd.DataFrame({"unit": labels[d.unit_idx[ok]], "value": d.frame[c].to_numpy()[ok], "key": key[ok]})
        # Every value a unit has, not only its first: two values are refused.
        firsts[c] = sub.drop_duplicates(["unit", "value"])
    groups = None
    if s.groups is not None:
        groups = pd.DataFrame({"unit": labels[d.unit_idx], "group": d.frame[s.groups].to_numpy()}).drop_duplicates()
    else:
        groups = _empty_partial(s, K, 0)["groups"]
    return {
        "labels": labels,
        # Rows are in input order, so a unit's first row has its smallest key.
        "first": np.asarray(pd.Series(key).groupby(d.unit_idx).min().to_numpy(), dtype=np.int64),
        "rows": d.units["rows"].to_numpy(dtype=np.int64),
        "unit_values": d.units[list(s.units)].reset_index(drop=True),
        "nets": nets.values,
        "slices": nets.slices.reshape(d.n_units, n_t, K) if n_t else None,
        "cell_rows": np.bincount(d.unit_idx * n_t + d.time_idx, minlength=d.n_units * n_t).reshape(d.n_units, n_t)
        if n_t else None,
        "groups": groups,
        "firsts": firsts,
        "rows_read": rows_read,
        "dropped": dropped,
        "filled": filled,
        "conversations": len(d.conv_labels),
    }


def combine_partials(parts: list) -> dict:
    """Sum partial networks by unit label; keep each unit's earliest facts."""
    parts = list(parts)
    failed = _first_failure(parts)
    if failed is not None:
        return failed
    labels = np.concatenate([q["labels"] for q in parts])
    code, uniq = pd.factorize(pd.Series(labels, dtype=object), sort=False)
    order = np.argsort(code, kind="stable")
    starts = np.flatnonzero(np.r_[True, np.diff(code[order]) != 0]) if order.size else np.zeros(0, np.int64)

    # One sparse product sums every unit's rows (reduceat along the first
    # axis of a wide array is many times slower); each sum runs in row order.
    ones = sparse.csr_matrix((np.ones(code.size, np.int64), (code, np.arange(code.size))), shape=(len(uniq), code.size))

    def add(arrays):
        a = np.concatenate(arrays)
        if not a.shape[0]:
            return a
        summed = ones.astype(a.dtype) @ a.reshape(a.shape[0], -1)
        return np.asarray(summed, dtype=a.dtype).reshape((len(uniq),) + a.shape[1:])

    out = dict(parts[0])
    out["labels"] = np.asarray(uniq, dtype=object)
    out["nets"] = add([q["nets"] for q in parts])
    if parts[0]["slices"] is not None:
        out["slices"] = add([q["slices"] for q in parts])
        out["cell_rows"] = add([q["cell_rows"] for q in parts])
    out["rows"] = add([q["rows"] for q in parts])
    firsts = np.concatenate([q["first"] for q in parts])[order]
    out["first"] = np.minimum.reduceat(firsts, starts) if firsts.size else firsts
    out["unit_values"] = pd.concat([q["unit_values"] for q in parts], ignore_index=True).iloc[order[starts]].reset_index(drop=True)
    out["groups"] = pd.concat([q["groups"] for q in parts], ignore_index=True).drop_duplicates()
    out["firsts"] = {
        c: pd.concat([q["firsts"][c] for q in parts], ignore_index=True).sort_values("key", kind="stable")
        .drop_duplicates(["unit", "value"])
        for c in parts[0]["firsts"]
    }
    out["rows_read"] = sum(q["rows_read"] for q in parts)
    for name in ("dropped", "filled"):
        total: dict = {}
        for q in parts:
            for why, k in q[name].items():
                total[why] = total.get(why, 0) + k
        out[name] = total
    out["conversations"] = sum(q["conversations"] for q in parts)
    return out


# ---------------------------------------------------------------- client


def _unit_design(total: dict, s: Settings, times: TimeMapping | None, source: dict) -> tuple[Design, Networks, int]:
    """A design with one row per unit, units in order of their first row."""
    order = np.argsort(total["first"], kind="stable")
    labels = [str(x) for x in total["labels"][order]]
    n = len(labels)
    if n == 0:
        if total["rows_read"] == 0:
            raise WorkflowError("no rows left: the data has no rows")
        raise WorkflowError(f"no rows left after dropping rows with missing values in {fmt_names(_key_cols(s))}")
    pos = pd.Series(np.arange(n), index=pd.Index(labels, dtype=object))
    units = total["unit_values"].iloc[order].reset_index(drop=True)
    frame = units.copy()
    units.index = pd.Index(labels, name="unit")
    rows = total["rows"][order]
    units["rows"] = rows
    for c, firsts in total["firsts"].items():
        twice = firsts["unit"].duplicated().to_numpy()
        if twice.any():
            raise not_constant(str(firsts["unit"].to_numpy()[twice][0]), c)
        vals = pd.Series(firsts["value"].to_numpy(), index=pos[firsts["unit"].astype(str)].to_numpy())
        frame[c] = vals.reindex(range(n)).infer_objects()
    p = len(s.codes)
    d = Design(
        frame=frame, row_index=np.zeros(0, np.int64), X=np.zeros((0, p)), codes=list(s.codes),
        unit_idx=np.arange(n), unit_labels=labels, conv_idx=np.zeros(0, np.int64),
        conv_labels=range(total["conversations"]), units=units, rows_read=int(total["rows_read"]),
        dropped={k: int(v) for k, v in total["dropped"].items() if v},
        filled={k: int(v) for k, v in total["filled"].items() if v}, source=source,
    )
    if s.groups is not None:
        g = total["groups"]
        gidx = pos[g["unit"].astype(str)].to_numpy()
        # First group per unit in unit order; a unit seen with two groups is refused.
        srt = np.argsort(gidx, kind="stable")
        g_codes, g_texts = pd.factorize(pd.Series(g["group"].to_numpy()[srt]).astype(str))
        d.group_of_unit, d.group_labels = _groups(g_codes, list(g_texts), gidx[srt], labels, s.groups)
        units[s.groups] = d.group_of_unit
        frame[s.groups] = d.group_of_unit
    if times is not None:
        d.time_idx, d.time_labels = np.zeros(0, np.int64), list(times.labels)
        d.cell_rows = np.asarray(total["cell_rows"])[order]
    K = total["nets"].shape[1]
    slices = None
    if times is not None:
        slices = np.ascontiguousarray(total["slices"][order]).reshape(n * len(times.labels), K)
    nets = Networks(values=np.ascontiguousarray(total["nets"][order]), labels=connection_labels(list(s.codes), s.directed), slices=slices)
    return d, nets, int(rows.sum())


def _key_cols(s: Settings) -> list:
    return list(dict.fromkeys(list(s.units) + list(s.conversation) + as_list(s.groups) + as_list(s.time)))


def _key_roles(s: Settings) -> list:
    """(role, column) of the identifier columns, each column once, in the
    order the reading stage checks them."""
    roles = [("unit", c) for c in s.units] + [("conversation", c) for c in s.conversation]
    roles += [("group", c) for c in as_list(s.groups)] + [("time", c) for c in as_list(s.time)]
    seen: dict = {}
    for role, c in roles:
        seen.setdefault(c, role)
    return [(role, c) for c, role in seen.items()]


def _time_counts(part: pd.DataFrame, s: Settings, files: list | None) -> pd.Series:
    """How many kept rows of the partition have each time value (as text)."""
    if s.missing_codes == "drop":
        # Rows with a missing code value are dropped too: only the reading stage knows which.
        d = _partition_design(part, s, files)[0]
        if d is None:
            return pd.Series(dtype=np.int64)
        counts = d.frame[s.time].value_counts(sort=False, dropna=True)
        return counts[counts > 0]
    keep = np.ones(len(part), dtype=bool)
    for role, c in _key_roles(s):
        codes, texts = text_keys(part[c], role)
        keep &= codes >= 0
        if c == s.time:
            t_codes, t_texts = codes, texts
    n = np.bincount(t_codes[keep], minlength=len(t_texts))
    return pd.Series(n[n > 0], index=pd.Index(np.asarray(t_texts, dtype=object)[n > 0], dtype=object))


# Mixes the hashes of a multi-column conversation key (64-bit FNV prime).
_MIX = np.uint64(0x100000001B3)


def conversation_hashes(part: pd.DataFrame, s: Settings) -> tuple[np.ndarray, np.ndarray]:
    """Per row, a 64-bit hash of its conversation key as the reading stage
    reads it (text), and whether the row has a key at all. Equal keys give
    equal hashes in every process; two keys that share a hash are merely
    treated alike, which costs moving rows, never correctness."""
    h = np.zeros(len(part), dtype=np.uint64)
    ok = np.ones(len(part), dtype=bool)
    for c in s.conversation:
        codes, texts = text_keys(part[c], "conversation")
        ok &= codes >= 0
        of_value = pd.util.hash_array(np.asarray(texts + [""], dtype=object))
        with np.errstate(over="ignore"):
            h = (h * _MIX) ^ of_value[codes]  # code -1 (missing) picks the "" entry
    return h, ok


def survey(part: pd.DataFrame, s: Settings, files: list | None) -> dict:
    """The conversations of one partition (sorted hashes, rows of each) and,
    with a time column, its time-value counts."""
    h, ok = conversation_hashes(part, s)
    hashes, rows = np.unique(h[ok], return_counts=True)
    out = {"hashes": hashes, "rows": rows.astype(np.int64), "n": len(part)}
    if s.time is not None:
        out["times"] = _time_counts(part, s, files)
    return out


@dataclasses.dataclass(frozen=True)
class Plan:
    """Conversations present in more than one partition (sorted hashes), the
    extra task that accumulates each, and which partitions feed each task."""

    hashes: np.ndarray
    task: np.ndarray
    feeds: list

    @property
    def ntasks(self) -> int:
        return len(self.feeds)


def plan_split(surveys: list, rows_per_task: int) -> Plan:
    """Which conversations must move, and where to: conversations found in
    two or more partitions are dealt, in hash order, to tasks of about
    ``rows_per_task`` rows each."""
    sizes = [len(q["hashes"]) for q in surveys]
    h = np.concatenate([q["hashes"] for q in surveys]) if surveys else np.zeros(0, np.uint64)
    part = np.repeat(np.arange(len(surveys)), sizes)
    rows = np.concatenate([q["rows"] for q in surveys]) if surveys else np.zeros(0, np.int64)
    order = np.argsort(h, kind="stable")
    h, part, rows = h[order], part[order], rows[order]
    same = h[1:] == h[:-1]
    split = np.zeros(h.size, dtype=bool)
    split[1:] |= same
    split[:-1] |= same
    h, part, rows = h[split], part[split], rows[split]
    if not h.size:
        return Plan(np.zeros(0, np.uint64), np.zeros(0, np.int64), [])
    first = np.r_[True, h[1:] != h[:-1]]
    conv = np.cumsum(first) - 1
    conv_rows = np.bincount(conv, weights=rows).astype(np.int64)
    # Tasks of whole conversations, about rows_per_task rows each.
    ntasks = int(max(1, min(len(conv_rows), -(-int(conv_rows.sum()) // max(int(rows_per_task), 1)))))
    before = np.cumsum(conv_rows) - conv_rows
    task = np.minimum(before * ntasks // max(int(conv_rows.sum()), 1), ntasks - 1).astype(np.int64)
    pairs = np.unique(task[conv] * len(surveys) + part)
    feeds = [[] for _ in range(ntasks)]
    for t, k in zip((pairs // len(surveys)).tolist(), (pairs % len(surveys)).tolist()):
        feeds[t].append(k)
    # A task no conversation reached (rows all in a few large ones) is left out.
    used = [t for t in range(ntasks) if feeds[t]]
    renumber = np.full(ntasks, -1, dtype=np.int64)
    renumber[used] = np.arange(len(used))
    return Plan(h[first], renumber[task], [feeds[t] for t in used])


def local_partials(part: pd.DataFrame, s: Settings, times: TimeMapping | None, files: list | None, plan: Plan) -> dict:
    """The partial networks of the partition's whole conversations, and the
    rows of its split conversations, by the task that takes them."""
    moving = np.zeros(len(part), dtype=bool)
    if plan.hashes.size:
        h, ok = conversation_hashes(part, s)
        at = np.minimum(np.searchsorted(plan.hashes, h), plan.hashes.size - 1)
        moving = ok & (plan.hashes[at] == h)
    pieces = {}
    if moving.any():
        task = plan.task[at[moving]]
        rows = part.loc[moving]
        pieces = {int(t): rows.loc[task == t] for t in np.unique(task)}
        part = part.loc[~moving]
    return {"partial": partial_networks(part, s, times, files), "pieces": pieces}


def _partial_of(out):
    return out if isinstance(out, Failed) else out["partial"]


def _piece_of(out, task: int):
    return out if isinstance(out, Failed) else out["pieces"][task]


def gathered_partials(pieces: list, s: Settings, times: TimeMapping | None, files: list | None) -> dict:
    """The partial networks of split conversations, their rows gathered from
    every partition and put back in input order."""
    failed = _first_failure(pieces)
    if failed is not None:
        return failed
    return partial_networks(pd.concat(pieces, ignore_index=True), s, times, files)


def _collect(parts) -> list:
    failed = _first_failure(parts)
    return failed if failed is not None else list(parts)


def _sum_counts(parts) -> pd.Series:
    failed = _first_failure(parts)
    if failed is not None:
        return failed
    parts = [q for q in parts if len(q)]
    if not parts:
        return pd.Series(dtype=np.int64)
    # Keep 1 and "1" apart here; time_mapping decides how values compare.
    keyed = pd.concat([pd.Series(q.to_numpy(), index=pd.Index([(type(v).__name__, v) for v in q.index], tupleize_cols=False)) for q in parts])
    summed = keyed.groupby(level=0, sort=False).sum()
    return pd.Series(summed.to_numpy(), index=pd.Index([k[1] for k in summed.index], dtype=object))


def _tree(parts: list, fn):
    from dask import delayed

    if not parts:
        return delayed(fn)([])
    while len(parts) > 1:
        parts = [delayed(fn)(parts[i : i + SPLIT_EVERY]) for i in range(0, len(parts), SPLIT_EVERY)]
    return parts[0]


def _user_error(exc: BaseException) -> WorkflowError | None:
    # A shuffle wraps errors raised in the tasks it runs; find ours inside.
    seen = set()
    while exc is not None and id(exc) not in seen:
        if isinstance(exc, WorkflowError):
            return exc
        seen.add(id(exc))
        exc = exc.__cause__ or exc.__context__
    return None


def _run(client, obj, timeout):
    """Compute one delayed object, on the client's cluster when there is one."""
    try:
        out = _compute(client, obj, timeout)
    except WorkflowError:
        raise
    except Exception as exc:
        found = _user_error(exc)
        if found is None:
            raise
        raise WorkflowError(str(found)) from None
    if isinstance(out, Failed):
        raise WorkflowError(out.message)
    return out


def _compute(client, obj, timeout):
    if client is None:
        import dask

        return dask.compute(obj)[0]
    from distributed import KilledWorker

    future = client.compute(obj)
    try:
        return future.result(timeout=timeout)
    except KilledWorker as exc:
        raise WorkflowError(
            f"a Dask worker died while running {exc.task!r} (it was retried and its worker died again); no result was produced"
        ) from None
    except TimeoutError:
        future.cancel()
        raise WorkflowError(f"the cluster did not finish within {timeout:g} s; no result was produced") from None


def _connect(client, scheduler, workers, connect_timeout):
    """The client to use, and what to close afterwards."""
    if client is not None:
        return client, []
    if scheduler is not None:
        from distributed import Client
        from distributed.comm import parse_address
        from distributed.comm.addressing import parse_host_port

        # A client refused its address lingers and stalls the interpreter's
        # exit for 20 s as it is collected: the address is checked first.
        try:
            scheme, where = parse_address(scheduler)
            if scheme != "inproc":
                parse_host_port(where)
        except ValueError as exc:
            raise WorkflowError(f"not a Dask scheduler address: {scheduler!r} ({exc})") from None
        try:
            c = Client(scheduler, timeout=connect_timeout, set_as_default=False)
        except (OSError, TimeoutError) as exc:
            raise WorkflowError(f"cannot reach the Dask scheduler at {scheduler!r} within {connect_timeout:g} s ({type(exc).__name__})") from None
        except ValueError as exc:
            raise WorkflowError(f"not a Dask scheduler address: {scheduler!r} ({exc})") from None
        return c, [c]
    if workers is not None:
        from distributed import Client, LocalCluster

        if int(workers) < 1:
            raise WorkflowError(f"workers must be at least 1, got {workers}")
        # On one machine, threads of this process: the native stages release
        # the interpreter lock, and no rows or partials cross a process boundary.
        cluster = LocalCluster(n_workers=1, threads_per_worker=int(workers), processes=False, dashboard_address=":0")
        c = Client(cluster, set_as_default=False)
        return c, [c, cluster]
    return None, []


def analyze_distributed(data, settings: Settings, client=None, scheduler=None, workers=None, *,
                        connect_timeout: float = 10.0, timeout: float | None = None):
    """Run the analysis with the row-heavy stages on a Dask cluster.

    ``data``: a dask DataFrame, a Parquet file or dataset folder, or a glob of
    CSV files (read in name order; a conversation may continue in a later
    file). The cluster is ``client`` (a ``distributed.Client``), else the
    scheduler at address ``scheduler``, else a local cluster of ``workers``
    threads in this process started for this call, else Dask's default
    scheduler.
    ``connect_timeout``: seconds to wait for a scheduler; ``timeout``:
    seconds to wait for each pass over the data (default: no limit).
    """
    s = settings
    if s.text is not None:
        raise WorkflowError("excerpts (text=...) need every row on one machine; run without text= on a cluster")
    if s.accumulation == "tensor" and s.tensor is not None and s.tensor.factors:
        raise WorkflowError("tensor accumulation with factor columns is not available on a cluster: factor levels would be numbered per partition")
    c, to_close = _connect(client, scheduler, workers, connect_timeout)
    try:
        return _analyze(data, s, c, timeout)
    finally:
        for obj in to_close:
            obj.close()


def _survey_columns(s: Settings) -> list:
    if s.time is None:
        return list(s.conversation)
    if s.missing_codes == "drop":
        return _needed_columns(s)
    return _key_cols(s)


def _analyze(data, s: Settings, client, timeout):
    from dask import delayed

    from .model import _Clock, model_from_networks

    clock = _Clock()
    src = read_input(data, s)
    files = src.files
    # First pass: which conversations each partition holds (key columns only).
    surveys = [delayed(_refusals_as_values(survey))(p, s, files) for p in src.parts(s, _survey_columns(s))]
    surveys = _run(client, delayed(_collect)(surveys), timeout)
    times = time_mapping(_sum_counts([q["times"] for q in surveys])) if s.time is not None else None
    # Extra tasks for split conversations hold about as many rows as the largest partition.
    plan = plan_split(surveys, max((q["n"] for q in surveys), default=1))
    clock.lap("read")
    shared = delayed(plan)
    local = [delayed(_refusals_as_values(local_partials))(p, s, times, files, shared) for p in src.parts(s, _needed_columns(s))]
    partials = [delayed(_partial_of)(q) for q in local]
    for t, feeds in enumerate(plan.feeds):
        pieces = [delayed(_piece_of)(local[k], t) for k in feeds]
        partials.append(delayed(_refusals_as_values(gathered_partials))(pieces, s, times, files))
    total = _run(client, _tree(partials, combine_partials), timeout)
    design, nets, rows_used = _unit_design(total, s, times, src.source)
    clock.lap("accumulate")
    res = model_from_networks(design, nets, s, clock)
    # The unit-level design has one row per unit; report the rows behind them.
    res.settings["rows"] = rows_used
    res.provenance["rows_used"] = rows_used
    return res
