"""Reading the table of coded rows into a :class:`Design`.

A design is everything later stages need from the table: the code matrix, an
integer key per row for its unit and conversation, the unit table with group
labels, time slices, and a report of what was dropped and why.

Reading rules (the researcher's file is read exactly as written):

- Files are chosen by extension: ``.xlsx`` (first sheet), ``.parquet``/``.pq``,
  anything else is comma, semicolon or tab separated UTF-8 text (with or
  without a byte-order mark; the separator is detected unless given).
- Identifier columns (units, conversation, groups, time) are text exactly as
  written: "07" and "7" are two units. An empty cell is a missing value.
- Code values are numbers >= 0 (0/1 or counts), booleans, or true/false,
  yes/no, y/n in any letter case; anything else is refused.
- Rows with a missing unit, conversation, group or time are dropped and
  counted; a missing code value is refused, read as 0 or drops its row
  (``missing_codes``).
- Rows in messages are counted as a spreadsheet shows a file: the header is
  row 1, so the first data row is "row 2 of the file". A DataFrame or Parquet
  table has no header row: its first row is "data row 1".
"""

from __future__ import annotations

import codecs
import csv
import difflib
import hashlib
import os
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Mapping

import numpy as np
import pandas as pd

from .options import Settings, WorkflowError, as_list, fmt_names

__all__ = ["Design", "read_table", "read_design", "time_slices", "slices_of", "ordered_labels", "detect_separator"]

CODE_FORMS = "numbers >= 0 (0/1 or counts), true/false, yes/no or y/n in any letter case, or booleans"
_TRUE = frozenset({"true", "yes", "y"})
_FALSE = frozenset({"false", "no", "n"})
# Written in place of a value by common tools; only code columns read them as
# missing (a speaker may well be called "NA").
_MISSING_MARKS = frozenset({"", "na", "n/a", "nan", "null", "none", "#n/a"})
_NUMBER = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?")
_SEPARATORS = (",", ";", "\t")
# The units table's own column: an input column of that name would replace it.
RESERVED = ("rows",)
# How many cells a message lists before "...".
_SHOW = 5


@dataclass
class Design:
    """The table as the analysis reads it (rows in file order, after drops).

    ``frame`` keeps the kept rows with the columns the analysis reads
    (identifier columns as text); ``row_index`` their positions in the input
    table; ``X`` the code matrix (rows x codes); ``unit_idx``/``conv_idx``
    the 0-based unit and conversation of each row (numbered by first
    appearance); ``units`` one row per unit (its unit columns, row count,
    group); ``group_of_unit`` the group label per unit; ``time_idx`` the time
    slice per row; ``dropped`` rows dropped per reason, ``filled`` cells read
    as 0 per reason.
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
    filled: dict = field(default_factory=dict)
    # Rows per (unit, time slice) when the rows themselves are elsewhere (a cluster).
    cell_rows: np.ndarray | None = None
    source: dict = field(default_factory=dict)
    reader: "_Source | None" = None

    @property
    def n_units(self) -> int:
        return len(self.unit_labels)

    @property
    def rows_dropped(self) -> int:
        return int(sum(self.dropped.values()))

    def reading_notes(self) -> list[str]:
        """What reading changed: rows dropped and cells read as 0, with reasons."""
        notes = [f"{n} row(s) dropped: {why}" for why, n in self.dropped.items() if n]
        notes += [f"{n} {why}" for why, n in self.filled.items() if n]
        return notes

    def row_name(self, k: int) -> str:
        """Kept row ``k`` as the researcher finds it in the input."""
        return (self.reader or _Source("frame")).row(int(self.row_index[k]))

    def unit_values(self, col) -> pd.Series:
        """A unit-level column's value in each unit's rows (blanks aside), by
        unit number; a unit with two values is refused, never read as one."""
        by_unit = self.frame[col].groupby(self.unit_idx)
        values = by_unit.nunique()
        if (values > 1).any():
            raise not_constant(self.unit_labels[int(values.index[np.flatnonzero(values.to_numpy() > 1)[0]])], col)
        return by_unit.first().reindex(range(self.n_units))


def not_constant(unit, col) -> WorkflowError:
    """The refusal of a unit-level column with two values in one unit."""
    return WorkflowError(f"unit {unit!r} has more than one value of {col!r}; a target or covariate must be constant within a unit")


# ---------------------------------------------------------------- files


@dataclass
class _Source:
    kind: str  # "text", "xlsx", "parquet" or "frame"
    sep: str | None = None

    def row(self, i: int) -> str:
        """Input row ``i`` (0-based) as the researcher finds it."""
        if self.kind == "text":
            return f"row {i + 2} of the file"
        if self.kind == "xlsx":
            return f"row {i + 2} of the sheet"
        return f"data row {i + 1}"


def _first_line(exc: Exception) -> str:
    text = str(exc).strip()
    return text.splitlines()[0] if text else type(exc).__name__


def detect_separator(lines: list[str]) -> str:
    """The separator that splits the header into most fields and the following
    lines into as many (default ',')."""
    best, best_score = ",", (0, 0)
    for sep in _SEPARATORS:
        counts = [len(r) for r in csv.reader(lines[:50], delimiter=sep) if r]
        if not counts or counts[0] < 2:
            continue
        score = (sum(c == counts[0] for c in counts), counts[0])
        if score > best_score:
            best, best_score = sep, score
    return best


def _text_head(path: Path) -> list[str]:
    with open(path, "rb") as fh:
        head = fh.read(1 << 16)
    if not head.strip(codecs.BOM_UTF8 + b" \t\r\n"):
        raise WorkflowError(f"no rows left: data file is empty: {path}")
    cut = head.rfind(b"\n")
    if cut > 0:
        head = head[:cut]
    try:
        text = head.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        raise WorkflowError(
            f"cannot read {path}: it is not UTF-8 text (byte {exc.start + 1}); save it as UTF-8 (CSV UTF-8)"
        ) from None
    return text.splitlines()


def _has_quote(path: Path) -> bool:
    with open(path, "rb") as fh:
        for chunk in iter(lambda: fh.read(1 << 24), b""):
            if b'"' in chunk:
                return True
    return False


def _read_text(path: Path, sep: str | None, columns) -> tuple[pd.DataFrame, str]:
    import pyarrow as pa
    import pyarrow.csv as pacsv

    lines = _text_head(path)
    sep = sep or detect_separator(lines)
    names = next(csv.reader([lines[0]], delimiter=sep))
    wanted = names if columns is None else list(dict.fromkeys(columns))
    if any(c not in names for c in wanted):
        # A requested column is missing: the header alone lets the message list the others.
        return pd.DataFrame(columns=names), sep
    # Reading only some columns would take one of two namesakes unseen.
    refuse_repeated(names, wanted)
    try:
        table = pacsv.read_csv(
            path,
            # Values may span lines only inside quotes; without any quote the
            # file is parsed in parallel blocks.
            parse_options=pacsv.ParseOptions(delimiter=sep, newlines_in_values=_has_quote(path)),
            convert_options=pacsv.ConvertOptions(
                include_columns=wanted, column_types={c: pa.string() for c in wanted},
                strings_can_be_null=False, quoted_strings_can_be_null=False, null_values=[],
            ),
        )
    except (pa.ArrowInvalid, pa.ArrowKeyError) as exc:
        msg = _first_line(exc)
        if "UTF8" in msg or "utf8" in msg.lower():
            raise WorkflowError(f"cannot read {path}: it is not UTF-8 text; save it as UTF-8 (CSV UTF-8)") from None
        raise WorkflowError(f"cannot read {path} as text separated by {sep!r}: {msg}") from None
    # Arrow-backed text columns: no copy into Python strings.
    return table.to_pandas(types_mapper=pd.ArrowDtype), sep


def _read_file(path: Path, sep, columns) -> tuple[pd.DataFrame, _Source]:
    if not path.exists():
        raise WorkflowError(f"data file not found: {path}")
    if path.is_dir():
        raise WorkflowError(f"data path is a directory, not a data file: {path}")
    ext = path.suffix.lower()
    if ext == ".xlsx":
        try:
            df = pd.read_excel(path, dtype=object, engine="openpyxl")
            head = pd.read_excel(path, dtype=object, engine="openpyxl", header=None, nrows=1)
        except Exception as exc:  # openpyxl raises many types for a damaged file
            raise WorkflowError(f"cannot read {path} as an Excel workbook: {_first_line(exc)}") from None
        df.columns = [str(c) for c in df.columns]
        written = [str(c) for c in head.iloc[0]] if len(head) else []
        if len(written) == df.shape[1] and len(set(written)) < len(written):
            # pandas renames a second 'A' to 'A.1': the names as written let
            # the column check refuse the repeat.
            df.columns = [w if pd.notna(h) else c for w, h, c in zip(written, head.iloc[0], df.columns)]
        return df, _Source("xlsx")
    if ext in (".xls", ".ods"):
        raise WorkflowError(f"cannot read {path}: save it as .xlsx or as CSV (UTF-8)")
    if ext in (".parquet", ".pq"):
        import pyarrow
        import pyarrow.parquet as pq

        try:
            names = pq.read_schema(path).names
            keep = None if columns is None else list(dict.fromkeys(columns))
            if keep is not None and any(c not in names for c in keep):
                return pd.DataFrame(columns=names), _Source("parquet")
            if keep is not None:
                refuse_repeated(names, keep)
            df = pq.read_table(path, columns=keep).to_pandas()
        except (pyarrow.ArrowException, OSError) as exc:
            raise WorkflowError(f"cannot read {path} as Parquet: {_first_line(exc)}") from None
        return df, _Source("parquet")
    df, sep = _read_text(path, sep, columns)
    return df, _Source("text", sep)


def _read(data, sep=None, columns=None) -> tuple[pd.DataFrame, _Source]:
    if isinstance(data, pd.DataFrame):
        return data, _Source("frame")
    if isinstance(data, (str, os.PathLike)):
        return _read_file(Path(data), sep, columns)
    raise WorkflowError(f"data must be a pandas DataFrame or the path of a CSV, .xlsx or Parquet file, not {type(data).__name__}")


def read_table(data, sep: str | None = None, columns=None) -> pd.DataFrame:
    """A DataFrame as given, or the table in a file (see the module docstring).

    Text files are read with every column as text; ``columns`` limits
    reading to those columns.
    """
    return _read(data, sep, columns)[0]


def column_names(data, sep: str | None = None) -> list:
    """The table's column names: a text or Parquet file's from its header alone."""
    path = Path(data) if isinstance(data, (str, os.PathLike)) else None
    if path is not None and path.is_file():
        ext = path.suffix.lower()
        if ext in (".parquet", ".pq"):
            import pyarrow
            import pyarrow.parquet as pq

            try:
                return list(pq.read_schema(path).names)
            except (pyarrow.ArrowException, OSError):
                pass  # reading the whole file says what is wrong
        elif ext not in (".xlsx", ".xls", ".ods"):
            lines = _text_head(path)
            return next(csv.reader([lines[0]], delimiter=sep or detect_separator(lines)))
    return list(_read(data, sep)[0].columns)


def describe_source(data, src: _Source | None = None) -> dict:
    """Where the table came from: a file's path, format and SHA-256, or the object type."""
    if isinstance(data, (str, os.PathLike)) and Path(data).is_file():
        digest = hashlib.sha256()
        with open(data, "rb") as fh:
            for chunk in iter(lambda: fh.read(1 << 20), b""):
                digest.update(chunk)
        out = {"path": str(Path(data).resolve()), "sha256": digest.hexdigest()}
        if src is not None:
            out["format"] = {"text": "csv"}.get(src.kind, src.kind)
            if src.sep is not None:
                out["sep"] = src.sep
        return out
    return {"object": type(data).__name__}


# ---------------------------------------------------------------- columns


def refuse_repeated(names: list, used) -> None:
    """Refuses a used column whose name the table gives to more than one column."""
    twice = [c for c in dict.fromkeys(used) if names.count(c) > 1]
    if twice:
        raise WorkflowError(f"the table has {names.count(twice[0])} columns named {twice[0]!r}; give each column its own name")


def check_columns(df: pd.DataFrame, wanted: Mapping[str, list], src: _Source | None = None) -> None:
    if isinstance(df.columns, pd.MultiIndex):
        raise WorkflowError("the table has multi-level column names; give it one row of text column names")
    have = [str(c) for c in df.columns]
    missing = [(role, c) for role, cols in wanted.items() for c in cols if c not in df.columns]
    if missing:
        parts = []
        for role, c in missing:
            hint = ""
            if c in have:
                hint = f" (the table's column {df.columns[have.index(c)]!r} is not text; give the table text column names)"
            else:
                close = difflib.get_close_matches(str(c), have, n=1, cutoff=0.6)
                if not close:
                    lower = {h.lower(): h for h in have}
                    close = [lower[c.lower()]] if c.lower() in lower else []
                if close:
                    hint = f" (did you mean {close[0]!r}?)"
            parts.append(f"{role} column {c!r}{hint}")
        msg = "column(s) not found: " + "; ".join(parts)
        if src is not None and src.kind == "text" and len(have) == 1:
            msg += (
                f"; the file was read as one column named {have[0]!r} with separator {src.sep!r}: "
                "if its fields are separated by another character, give it with sep (--sep)"
            )
        raise WorkflowError(msg)
    refuse_repeated(list(df.columns), [c for cols in wanted.values() for c in cols])
    clash = [c for c in list(wanted.get("unit", [])) + list(wanted.get("group", [])) if c in RESERVED]
    if clash:
        raise WorkflowError(
            f"a unit or group column may not be named {clash[0]!r}: the unit table uses that name for each unit's "
            "row count; rename the column"
        )


def _as_text(values) -> list[str]:
    """Non-text values as text: whole floats without ".0" (a whole-number
    column with gaps becomes float on its way into a DataFrame)."""
    out = []
    for v in values:
        if isinstance(v, (float, np.floating)) and np.isfinite(v) and float(v).is_integer() and abs(v) < 2**53:
            out.append(str(int(v)))
        else:
            out.append(str(v))
    return out


def _is_text_dtype(s: pd.Series) -> bool:
    if s.dtype == object:
        return pd.api.types.infer_dtype(s, skipna=True) in ("string", "empty")
    return pd.api.types.is_string_dtype(s.dtype) and not isinstance(s.dtype, pd.CategoricalDtype)


def text_keys(s: pd.Series, role: str) -> tuple[np.ndarray, list[str]]:
    """Per row, the number of its value (-1 when missing: empty or blank);
    the values as text, numbered by first appearance."""
    codes, uniq = pd.factorize(s, sort=False)
    if _is_text_dtype(s) and all(isinstance(u, str) for u in uniq):
        texts = list(uniq)
    else:
        texts = _as_text(np.asarray(uniq, dtype=object))
        seen: dict[str, object] = {}
        for u, t in zip(uniq, texts):
            if t in seen:
                raise WorkflowError(
                    f"{role} column {s.name!r} has values that differ but read the same as text: "
                    f"{seen[t]!r} and {u!r}; make the column text"
                )
            seen[t] = u
    if s.dtype == object:
        _refuse_surrogates(texts, role, s.name)
    blank = np.array([not t.strip() for t in texts], dtype=bool)
    if blank.any():
        # Renumber without the blank values; blank rows become missing.
        new = np.cumsum(~blank) - 1
        new[blank] = -1
        codes = np.where(codes >= 0, new[np.maximum(codes, 0)], -1)
        texts = [t for t, b in zip(texts, blank) if not b]
    return codes.astype(np.int64), texts


def _refuse_surrogates(texts: list[str], role: str, col) -> None:
    """Labels are written out as UTF-8: a lone surrogate (Python text that no
    file could have held) is refused here, not at the first write."""
    try:
        "".join(texts).encode("utf-8")
    except UnicodeEncodeError:
        bad = next(t for t in texts if not _encodes(t))
        raise WorkflowError(f"{role} column {col!r} has a value {bad!r} that is not valid Unicode text (a lone surrogate)") from None


def _encodes(t: str) -> bool:
    try:
        t.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _joined_keys(parts: list[tuple[np.ndarray, list[str]]], rows: np.ndarray):
    """Row key over several columns (numbered by first appearance) and, per
    column, each key's value (arrays of text: one container per column, not
    one per key, so that the collector of reference cycles has little to walk)."""
    key = np.zeros(rows.size, dtype=np.int64)
    span = 1
    for codes, texts in parts:
        n = max(len(texts), 1)
        if span * n >= 2**62:
            key, uniq = pd.factorize(key, sort=False)
            key, span = key.astype(np.int64), len(uniq)
        key = key * n + codes[rows]
        span *= n
    row_key, _ = pd.factorize(key, sort=False)
    row_key = row_key.astype(np.int64)
    first = np.zeros(row_key.max() + 1 if row_key.size else 0, dtype=np.int64)
    first[row_key[::-1]] = np.arange(row_key.size - 1, -1, -1)
    at = rows[first]
    columns = [np.asarray(texts, dtype=object)[codes[at]] for codes, texts in parts]
    return row_key, columns


def _joined(columns: list) -> list[str]:
    """Each key's values joined with '.'."""
    return list(columns[0]) if len(columns) == 1 else [".".join(v) for v in zip(*columns)]


def _unit_labels(columns: list, cols: list) -> list[str]:
    labels = _joined(columns)
    if len(set(labels)) != len(labels):
        seen: dict[str, tuple] = {}
        for v, lab in zip(zip(*columns), labels):
            if lab in seen:
                raise WorkflowError(
                    f"units {seen[lab]!r} and {v!r} of columns {fmt_names(cols)} would both be labelled {lab!r} "
                    "(values joined with '.'); change a value so that the labels differ"
                )
            seen[lab] = v
    return labels


def _number(text: str):
    t = text.strip()
    return float(t) if _NUMBER.fullmatch(t) else None


def ordered_labels(texts) -> list[str]:
    """Labels in numeric order when every one is a number, else in text order."""
    nums = [_number(t) for t in texts]
    if texts and all(n is not None for n in nums):
        return [t for _, t in sorted(zip(nums, texts))]
    return sorted(texts)


def _code_value(u, col):
    """One distinct cell of a code column: a float, NaN when missing, None when refused."""
    if isinstance(u, (bool, np.bool_)):
        return float(u)
    if isinstance(u, (complex, np.complexfloating)):
        raise WorkflowError(f"code column {col!r} holds complex numbers ({u!r}); code values must be real")
    if isinstance(u, (int, float, np.integer, np.floating)):
        return float(u)
    if isinstance(u, str):
        t = u.strip().lower()
        if t in _MISSING_MARKS:
            return np.nan
        if t in _TRUE:
            return 1.0
        if t in _FALSE:
            return 0.0
        return _number(t)
    return None


def _arrow_numbers(s: pd.Series):
    """A text column that is all plain numbers, parsed by Arrow (fast); None otherwise."""
    if not (isinstance(s.dtype, pd.ArrowDtype) and pd.api.types.is_string_dtype(s.dtype)):
        return None
    import pyarrow as pa
    import pyarrow.compute as pc

    try:
        return pc.cast(pa.array(s.array), pa.float64()).to_numpy()
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        return None


def code_column(s: pd.Series, col, src: _Source, rows: np.ndarray) -> np.ndarray:
    """Values of one code column (NaN where missing); refuses any other form."""
    if pd.api.types.is_complex_dtype(s.dtype):
        raise WorkflowError(f"code column {col!r} holds complex numbers; code values must be real")
    if pd.api.types.is_bool_dtype(s.dtype) or pd.api.types.is_numeric_dtype(s.dtype):
        return s.to_numpy(dtype=np.float64, na_value=np.nan)
    fast = _arrow_numbers(s)
    if fast is not None:
        return fast
    codes, uniq = pd.factorize(s, sort=False)
    vals = [_code_value(u, col) for u in uniq]
    bad = [k for k, v in enumerate(vals) if v is None]
    if bad:
        hit = np.isin(codes, bad)
        i = int(np.flatnonzero(hit)[0])
        n = int(hit.sum())
        raise WorkflowError(
            f"code column {col!r} has a value {s.iloc[i]!r} in {src.row(int(rows[i]))} that is not a code value"
            + (f" ({n} such cells)" if n > 1 else "")
            + f"; code values are {CODE_FORMS}"
        )
    table = np.array(vals + [np.nan], dtype=np.float64)
    return table[codes]  # code -1 (missing) picks the trailing NaN


def _cells(cells: list[tuple[int, str]], src: _Source) -> str:
    shown = ", ".join(f"column {c!r} in {src.row(i)}" for i, c in cells[:_SHOW])
    return shown + (", ..." if len(cells) > _SHOW else "")


# Bytes of the rows-first code matrix filled at a time from plain numeric
# columns: the block stays in cache while every column writes its part.
_FILL_BYTES = 1 << 19


def _plain_numbers(s: pd.Series) -> bool:
    """Whether a column holds NumPy booleans or real numbers (no missing marks
    to read, nothing to refuse): its values go into the matrix as they are."""
    return isinstance(s.dtype, np.dtype) and s.dtype.kind in "biuf"


def _rows_first(columns: list) -> np.ndarray:
    """Plain numeric columns as one float64 matrix, rows first, written a
    block of rows at a time: no float copy of each column is made, nor a
    second copy of the matrix to change its layout."""
    arrays = [s.to_numpy() for s in columns]
    n = len(arrays[0]) if arrays else 0
    mat = np.empty((n, len(arrays)), dtype=np.float64)
    step = max(1, _FILL_BYTES // (8 * max(1, len(arrays))))
    for a in range(0, n, step):
        block = mat[a : a + step]
        for j, v in enumerate(arrays):
            block[:, j] = v[a : a + step]
    return mat


def code_matrix(df: pd.DataFrame, codes: list, src: _Source, rows: np.ndarray, policy: str):
    """The code matrix of the rows, which rows to keep, and what the missing-code
    policy changed: ``(X, keep, filled, dropped)``."""
    columns = [df[c] for c in codes]
    if all(_plain_numbers(s) for s in columns):
        mat = _rows_first(columns)
    else:
        # Filled column by column in Fortran order (contiguous writes), and
        # copied once to the rows-first layout the accumulation reads.
        mat = np.empty((len(df), len(codes)), dtype=np.float64, order="F")
        for j, c in enumerate(codes):
            mat[:, j] = code_column(columns[j], c, src, rows)
    # Checked with whole-matrix reductions.
    keep = np.ones(len(df), dtype=bool)
    filled: dict = {}
    dropped: dict = {}
    miss = np.isnan(mat) if np.isnan(mat.sum(axis=0)).any() else None
    n_miss = int(miss.sum()) if miss is not None else 0
    if n_miss:
        # argwhere walks row by row: the first cells in file order.
        where = _cells([(int(rows[i]), codes[j]) for i, j in np.argwhere(miss)[: _SHOW + 1]], src)
        if policy == "error":
            raise WorkflowError(
                f"{n_miss} code value(s) missing: {where}; fill them in, or set missing_codes (--missing-codes) "
                "to 'zero' to read them as 0 or to 'drop' to drop those rows"
            )
        if policy == "zero":
            filled[f"missing code value(s) read as 0: {where}"] = n_miss
        else:
            keep = ~miss.any(axis=1)
            dropped[f"missing code value ({n_miss} cell(s): {where})"] = int((~keep).sum())
        mat[miss] = 0.0
    if mat.size and not np.isfinite(mat.max()):
        i, j = map(int, np.argwhere(~np.isfinite(mat))[0])
        raise WorkflowError(f"code column {codes[j]!r} has a non-finite value {mat[i, j]:g} in {src.row(int(rows[i]))}")
    if mat.size and mat.min() < 0:
        i, j = map(int, np.argwhere(mat < 0)[0])
        raise WorkflowError(
            f"code column {codes[j]!r} has a negative value {mat[i, j]:g} in {src.row(int(rows[i]))}; code values must be >= 0"
        )
    return np.ascontiguousarray(mat), keep, filled, dropped


def slices_of(codes: np.ndarray, texts: list[str]) -> tuple[np.ndarray, list[str]]:
    """Time-slice code per row and slice labels from a text key: the values
    as written (in numeric order when all are numbers), or ten equal-count
    bins when more than 20 distinct values are all numbers."""
    nums = [_number(t) for t in texts]
    if len(texts) > 20 and all(n is not None for n in nums):
        cat = pd.qcut(np.asarray(nums, dtype=np.float64)[codes], 10, duplicates="drop")
        return cat.codes.astype(np.int64), [str(c) for c in cat.categories]
    order = ordered_labels(texts)
    pos = np.empty(len(texts), dtype=np.int64)
    pos[[texts.index(t) for t in order]] = np.arange(len(texts))
    return pos[codes], order


def time_slices(values) -> tuple[np.ndarray, list[str]]:
    """Time slices of a column of values (see :func:`slices_of`)."""
    return slices_of(*text_keys(pd.Series(values), "time"))


def _groups(g_codes, g_texts, unit_idx, unit_labels, groups, min_groups=2):
    n_u, n_g = len(unit_labels), max(len(g_texts), 1)
    pairs = np.unique(unit_idx * n_g + g_codes)
    per_unit = np.bincount(pairs // n_g, minlength=n_u)
    if (per_unit > 1).any():
        bad = unit_labels[int(np.flatnonzero(per_unit > 1)[0])]
        raise WorkflowError(f"unit {bad!r} appears in more than one group of {groups!r}; groups must be constant within a unit")
    first = np.zeros(n_u, dtype=np.int64)
    first[pairs // n_g] = pairs % n_g
    group_of_unit = np.array([g_texts[k] for k in first], dtype=object)
    present = [g_texts[k] for k in np.unique(first)]
    group_labels = ordered_labels(present)
    if len(group_labels) < min_groups:
        found = f" (found {len(group_labels)}: {fmt_names(group_labels)})" if group_labels else ""
        raise WorkflowError(f"grouping column {groups!r} has fewer than two groups{found}")
    return group_of_unit, group_labels


def _present(codes: np.ndarray, texts: list[str]) -> tuple[np.ndarray, list[str]]:
    """A key restricted to the values that occur in ``codes`` (kept rows)."""
    used = np.zeros(len(texts), dtype=bool)
    used[codes] = True
    new = np.cumsum(used) - 1
    return new[codes], [t for t, u in zip(texts, used) if u]


def _value_column(s: pd.Series) -> pd.Series:
    """A unit-level value column (target, covariate, tensor time) read from
    text: numbers when every present value is one, else the text as it is."""
    if s.dtype == object and pd.api.types.infer_dtype(s, skipna=True) in ("integer", "floating", "mixed-integer-float"):
        return pd.to_numeric(s)
    if not _is_text_dtype(s):
        return s
    codes, uniq = pd.factorize(s, sort=False)
    nums = [_number(u) if u.strip() else np.nan for u in uniq]
    if any(n is None for n in nums):
        return s
    return pd.Series(np.array(nums + [np.nan], dtype=np.float64)[codes], index=s.index, name=s.name)


def read_design(data, s: Settings, min_groups: int = 2) -> Design:
    """Read and check the table, drop unusable rows, and key every row.

    A grouping column must hold ``min_groups`` groups (new units placed in
    a fitted model may all be of one group)."""
    roles = s.columns()
    needed = list(dict.fromkeys(c for cols in roles.values() for c in cols))
    df, src = _read(data, s.sep, needed)
    check_columns(df, roles, src)
    n_input = len(df)
    if n_input == 0:
        raise WorkflowError("no rows left: the data has no rows")
    unit_cols, conv_cols = list(s.units), list(s.conversation)
    key_roles = [("unit", c) for c in unit_cols] + [("conversation", c) for c in conv_cols]
    key_roles += [("group", c) for c in as_list(s.groups)] + [("time", c) for c in as_list(s.time)]
    keys: dict = {}
    for role, c in key_roles:
        if c not in keys:
            keys[c] = text_keys(df[c], role)
    # Each dropped row is counted once, under the first role it misses.
    keep = np.ones(n_input, dtype=bool)
    dropped: dict = {}
    for role, c in key_roles:
        miss = keep & (keys[c][0] < 0)
        if miss.any():
            why = f"missing {role} value"
            dropped[why] = dropped.get(why, 0) + int(miss.sum())
            keep &= ~miss
    rows = np.flatnonzero(keep)
    if rows.size == 0:
        key_cols = list(dict.fromkeys(c for _, c in key_roles))
        raise WorkflowError(f"no rows left after dropping rows with missing values in {fmt_names(key_cols)}")
    frame = df if rows.size == n_input else df.iloc[rows]
    X, code_keep, filled, code_dropped = code_matrix(frame, list(s.codes), src, rows, s.missing_codes)
    if code_dropped:
        dropped.update(code_dropped)
        rows, X = rows[code_keep], X[code_keep]
        if rows.size == 0:
            raise WorkflowError("no rows left after dropping rows with missing code values")
    frame = df.iloc[rows].reset_index(drop=True) if rows.size < n_input else df.reset_index(drop=True)
    # Identifier columns as the text the analysis uses; value columns as numbers where they are.
    for c, (codes, texts) in keys.items():
        frame[c] = pd.Categorical.from_codes(codes[rows], categories=pd.Index(texts, dtype=object))
    for c in roles["target"] + roles["covariate"] + as_list(s.tensor.time if s.tensor is not None else None):
        if c in frame.columns and c not in keys:
            frame[c] = _value_column(frame[c])
    unit_idx, unit_values = _joined_keys([keys[c] for c in unit_cols], rows)
    unit_labels = _unit_labels(unit_values, unit_cols)
    conv_idx, conv_values = _joined_keys([keys[c] for c in conv_cols], rows)
    units = pd.DataFrame(dict(enumerate(unit_values)), dtype="str")
    units.columns = unit_cols
    units.index = pd.Index(unit_labels, name="unit")
    units["rows"] = np.bincount(unit_idx, minlength=len(unit_labels))
    d = Design(
        frame=frame, row_index=rows, X=np.ascontiguousarray(X), codes=list(s.codes), unit_idx=unit_idx,
        unit_labels=unit_labels, conv_idx=conv_idx, conv_labels=_joined(conv_values), units=units,
        rows_read=n_input, dropped=dropped, filled=filled, source=describe_source(data, src), reader=src,
    )
    if s.groups is not None:
        g_codes, g_texts = keys[s.groups]
        d.group_of_unit, d.group_labels = _groups(g_codes[rows], g_texts, unit_idx, unit_labels, s.groups, min_groups)
        units[s.groups] = d.group_of_unit
    if s.time is not None:
        t_codes, t_texts = keys[s.time]
        d.time_idx, d.time_labels = slices_of(*_present(t_codes[rows], t_texts))
    return d
