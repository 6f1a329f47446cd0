"""Reading the table of coded rows into a :class:`Design`.

A design is everything later stages need from the table: the code matrix, an
integer key per row for its unit and conversation, the unit table with group
labels, time slices, and a report of what was dropped and why.
"""

from __future__ import annotations

import difflib
import hashlib
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Mapping

import numpy as np
import pandas as pd

from .options import Settings, WorkflowError, as_list, fmt_names

__all__ = ["Design", "read_table", "read_design", "unit_keys", "time_slices"]


@dataclass
class Design:
    """The table as the analysis reads it (rows in file order, after drops).

    ``frame`` keeps the kept rows with their original columns; ``row_index``
    their positions in the input table; ``X`` the code matrix (rows x codes);
    ``unit_idx``/``conv_idx`` the 0-based unit and conversation of each row
    (numbered by first appearance); ``units`` one row per unit (its unit
    columns, row count, group); ``group_of_unit`` the group label per unit;
    ``time_idx`` the time slice per row.
    """

    frame: pd.DataFrame
    row_index: np.ndarray
    X: np.ndarray
    codes: list
    unit_idx: np.ndarray
    unit_labels: list
    conv_idx: np.ndarray
    conv_labels: list
    units: pd.DataFrame
    group_of_unit: np.ndarray | None = None
    group_labels: list = field(default_factory=list)
    time_idx: np.ndarray | None = None
    time_labels: list = field(default_factory=list)
    rows_read: int = 0
    dropped: dict = field(default_factory=dict)
    source: dict = field(default_factory=dict)

    @property
    def n_units(self) -> int:
        return len(self.unit_labels)

    @property
    def rows_dropped(self) -> int:
        return int(sum(self.dropped.values()))

    def unit_values(self, col) -> pd.Series:
        """The first value of a column in each unit's rows, by unit number."""
        return self.frame[col].groupby(self.unit_idx).first().reindex(range(self.n_units))


def read_table(data) -> pd.DataFrame:
    """A DataFrame as given, or the CSV at a path."""
    if isinstance(data, pd.DataFrame):
        return data
    if isinstance(data, (str, os.PathLike)):
        path = Path(data)
        if not path.exists():
            raise WorkflowError(f"data file not found: {path}")
        if path.is_dir():
            raise WorkflowError(f"data path is a directory, not a CSV file: {path}")
        try:
            return pd.read_csv(path)
        except pd.errors.EmptyDataError:
            raise WorkflowError(f"no rows left: data file is empty: {path}") from None
        except (pd.errors.ParserError, UnicodeDecodeError) as exc:
            first = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
            raise WorkflowError(f"cannot read CSV file {path}: {first}") from None
    raise WorkflowError(f"data must be a pandas DataFrame or a CSV path, not {type(data).__name__}")


def describe_source(data) -> dict:
    """Where the table came from: a file's path and SHA-256, or the object type."""
    if isinstance(data, (str, os.PathLike)) and Path(data).is_file():
        digest = hashlib.sha256()
        with open(data, "rb") as fh:
            for chunk in iter(lambda: fh.read(1 << 20), b""):
                digest.update(chunk)
        return {"path": str(Path(data).resolve()), "sha256": digest.hexdigest()}
    return {"object": type(data).__name__}


def check_columns(df: pd.DataFrame, wanted: Mapping[str, list]) -> None:
    have = [str(c) for c in df.columns]
    missing = [(role, c) for role, cols in wanted.items() for c in cols if c not in df.columns]
    if not missing:
        return
    parts = []
    for role, c in missing:
        close = difflib.get_close_matches(str(c), have, n=1, cutoff=0.6)
        if not close:
            lower = {h.lower(): h for h in have}
            if str(c).lower() in lower:
                close = [lower[str(c).lower()]]
        hint = f" (did you mean {close[0]!r}?)" if close else ""
        parts.append(f"{role} column {str(c)!r}{hint}")
    raise WorkflowError("column(s) not found: " + "; ".join(parts))


def code_matrix(df: pd.DataFrame, codes: list) -> np.ndarray:
    mat = np.empty((len(df), len(codes)), dtype=np.float64)
    for j, c in enumerate(codes):
        col = df[c]
        num = pd.to_numeric(col, errors="coerce")
        bad = num.isna() & col.notna()
        if bad.any():
            i = int(np.flatnonzero(bad.to_numpy())[0])
            raise WorkflowError(f"code column {c!r} has a non-numeric value {col.iloc[i]!r} (data row {i + 1})")
        if num.isna().any():
            i = int(np.flatnonzero(num.isna().to_numpy())[0])
            raise WorkflowError(f"code column {c!r} has a missing value (data row {i + 1})")
        v = num.to_numpy(dtype=np.float64)
        if not np.isfinite(v).all():
            i = int(np.flatnonzero(~np.isfinite(v))[0])
            raise WorkflowError(f"code column {c!r} has a non-finite value {v[i]!r} (data row {i + 1})")
        if (v < 0).any():
            i = int(np.flatnonzero(v < 0)[0])
            raise WorkflowError(f"code column {c!r} has a negative value {v[i]:g} (data row {i + 1}); code values must be >= 0")
        mat[:, j] = v
    return mat


def unit_keys(df: pd.DataFrame, cols: list) -> tuple[np.ndarray, list[str]]:
    """Integer key per row (in order of first appearance) and the key labels,
    the columns' values joined with "."."""
    codes = np.zeros(len(df), dtype=np.int64)
    parts = []
    span = 1
    for c in cols:
        k, u = pd.factorize(df[c], sort=False)
        span *= max(len(u), 1)
        if span >= 2**62:
            # Too many combinations for one integer: key on the joined labels.
            lab = df[cols[0]].astype(str)
            for c2 in cols[1:]:
                lab = lab + "." + df[c2].astype(str)
            k, u = pd.factorize(lab, sort=False)
            return k.astype(np.int64), [str(x) for x in u]
        codes = codes * len(u) + k
        parts.append(u)
    key, first = np.unique(codes, return_index=True)
    order = np.argsort(first, kind="stable")
    rank = np.empty_like(order)
    rank[order] = np.arange(order.size)
    row_key = rank[np.searchsorted(key, codes)]
    labels = []
    for kv in key[order]:
        vals = []
        for u in reversed(parts):
            kv, r = divmod(int(kv), len(u))
            vals.append(str(u[r]))
        labels.append(".".join(reversed(vals)))
    return row_key.astype(np.int64), labels


def time_slices(values: pd.Series) -> tuple[np.ndarray, list[str]]:
    """Time-slice code per row and slice labels: the sorted distinct values,
    or ten equal-count bins of a numeric column with more than 20 values."""
    num = pd.to_numeric(values, errors="coerce")
    if num.notna().all() and num.nunique() > 20:
        cat = pd.qcut(num, 10, duplicates="drop")
        return cat.cat.codes.to_numpy().astype(np.int64), [str(c) for c in cat.cat.categories]
    key = num if num.notna().all() else values.astype(str)
    cats = sorted(pd.unique(key))
    return pd.Categorical(key, categories=cats).codes.astype(np.int64), [str(c) for c in cats]


def _groups(df, unit_idx, unit_labels, groups):
    g = df[groups]
    per_unit = g.groupby(unit_idx).nunique()
    if (per_unit > 1).any():
        bad = unit_labels[int(per_unit.index[np.flatnonzero(per_unit.to_numpy() > 1)[0]])]
        raise WorkflowError(f"unit {bad!r} appears in more than one group of {groups!r}; groups must be constant within a unit")
    group_of_unit = g.groupby(unit_idx).first().to_numpy()
    group_labels = sorted(pd.unique(group_of_unit), key=lambda v: (str(type(v)), v))
    if len(group_labels) < 2:
        found = f" (found {len(group_labels)}: {fmt_names(group_labels)})" if group_labels else ""
        raise WorkflowError(f"grouping column {groups!r} has fewer than two groups{found}")
    return group_of_unit, group_labels


def read_design(data, s: Settings) -> Design:
    """Read and check the table, drop unusable rows, and key every row."""
    df = read_table(data)
    check_columns(df, s.columns())
    n_input = len(df)
    unit_cols, conv_cols = list(s.units), list(s.conversation)
    key_cols = list(dict.fromkeys(unit_cols + conv_cols + as_list(s.groups) + as_list(s.time)))
    keep = df[key_cols].notna().all(axis=1).to_numpy()
    row_index = np.flatnonzero(keep)
    df = df.loc[keep].reset_index(drop=True)
    if len(df) == 0:
        if n_input == 0:
            raise WorkflowError("no rows left: the data has no rows")
        raise WorkflowError(f"no rows left after dropping rows with missing values in {fmt_names(key_cols)}")
    X = code_matrix(df, list(s.codes))
    unit_idx, unit_labels = unit_keys(df, unit_cols)
    conv_idx, conv_labels = unit_keys(df, conv_cols)
    units = df.groupby(unit_idx, sort=True)[unit_cols].first()
    units.index = pd.Index(unit_labels, name="unit")
    units["rows"] = np.bincount(unit_idx, minlength=len(unit_labels))
    d = Design(
        frame=df, row_index=row_index, X=X, codes=list(s.codes), unit_idx=unit_idx, unit_labels=unit_labels,
        conv_idx=conv_idx, conv_labels=conv_labels, units=units, rows_read=n_input,
        dropped={"missing unit, conversation, group or time": int(n_input - len(df))} if n_input > len(df) else {},
        source=describe_source(data),
    )
    if s.groups is not None:
        d.group_of_unit, d.group_labels = _groups(df, unit_idx, unit_labels, s.groups)
        units[s.groups] = d.group_of_unit
    if s.time is not None:
        d.time_idx, d.time_labels = time_slices(df[s.time])
    return d
