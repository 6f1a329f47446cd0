"""Reading the table exactly as written: files, identifiers, code values, missing values."""

import re

import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_array_equal

from radozived import WorkflowError, analyze
from radozived.options import make_settings
from radozived.table import CODE_FORMS, detect_separator, read_design

ROWS = [
    # conv, speaker, group, phase, A, B
    ("c1", "07", "g1", "10", "1", "0"),
    ("c1", "7", "g1", "2", "0", "1"),
    ("c1", "03", "g2", "10", "1", "1"),
    ("c2", "07", "g1", "2", "1", "0"),
    ("c2", "03", "g2", "1", "0", "1"),
]
COLS = ["conv", "speaker", "group", "phase", "A", "B"]
SETTINGS = make_settings("speaker", "conv", ["A", "B"], groups="group", time="phase")


def _frame(rows=ROWS):
    return pd.DataFrame(rows, columns=COLS)


def _write_text(path, rows=ROWS, sep=",", encoding="utf-8"):
    lines = [sep.join(COLS)] + [sep.join(r) for r in rows]
    path.write_bytes(("\n".join(lines) + "\n").encode(encoding))
    return path


def _design(data, **kw):
    return read_design(data, make_settings("speaker", "conv", ["A", "B"], groups="group", time="phase", **kw))


@pytest.fixture
def written(tmp_path):
    """The same table in every format the reader accepts."""

    def make(fmt):
        if fmt == "comma":
            return _write_text(tmp_path / "t.csv")
        if fmt == "semicolon":
            return _write_text(tmp_path / "t.csv", sep=";")
        if fmt == "tab":
            return _write_text(tmp_path / "t.tsv", sep="\t")
        if fmt == "bom":
            return _write_text(tmp_path / "t.csv", encoding="utf-8-sig")
        if fmt == "xlsx":
            _frame().to_excel(tmp_path / "t.xlsx", index=False)
            return tmp_path / "t.xlsx"
        if fmt == "parquet":
            _frame().to_parquet(tmp_path / "t.parquet")
            return tmp_path / "t.parquet"
        return _frame()

    return make


@pytest.mark.parametrize("fmt", ["comma", "semicolon", "tab", "bom", "xlsx", "parquet", "frame"])
def test_every_format_reads_identifiers_as_written(written, fmt):
    d = read_design(written(fmt), SETTINGS)
    # "07" and "7" are two speakers; "03" keeps its zero.
    assert d.unit_labels == ["07", "7", "03"]
    assert list(d.units["speaker"]) == ["07", "7", "03"]
    assert list(d.units["rows"]) == [2, 1, 2]
    assert_array_equal(d.X, [[1, 0], [0, 1], [1, 1], [1, 0], [0, 1]])
    assert d.group_labels == ["g1", "g2"]
    # Time slices keep their labels and follow numeric order.
    assert d.time_labels == ["1", "2", "10"]
    assert_array_equal(d.time_idx, [2, 1, 2, 1, 0])


def test_leading_zeros_survive_the_whole_analysis(written):
    res = analyze(written("comma"), "speaker", "conv", ["A", "B"])
    assert list(res.points.index) == ["07", "7", "03"]


@pytest.mark.parametrize(
    "lines, sep",
    [
        (["a,b;c", "1,2;3"], ","),
        (["a;b;c", "1;2,5;3"], ";"),
        (["a\tb c", "1\t2"], "\t"),
        (['"x;y",b', '"1;2",3'], ","),  # a separator inside quotes does not count
        (["single", "1"], ","),
    ],
)
def test_separator_detection(lines, sep):
    assert detect_separator(lines) == sep


def test_given_separator_wins(tmp_path):
    # Fields hold commas; detection would split on them.
    path = tmp_path / "t.txt"
    path.write_text("conv|speaker|A|B\nc,1|s,1|1|0\nc,1|s,2|0|1\n")
    d = read_design(path, make_settings("speaker", "conv", ["A", "B"], sep="|"))
    assert d.unit_labels == ["s,1", "s,2"]


def test_one_column_file_gets_a_separator_hint(tmp_path):
    path = _write_text(tmp_path / "t.csv", sep=";")
    with pytest.raises(WorkflowError, match=re.escape(
        "column(s) not found: unit column 'speaker'; conversation column 'conv'; code column 'A'; code column 'B'; "
        "the file was read as one column named 'conv;speaker;group;phase;A;B' with separator ',': if its fields "
        "are separated by another character, give it with sep (--sep)"
    )):
        read_design(path, make_settings("speaker", "conv", ["A", "B"], sep=","))


def test_text_that_is_not_utf8_is_refused(tmp_path):
    path = tmp_path / "t.csv"
    path.write_bytes("conv,speaker,A,B\nc,Jürgen,1,0\n".encode("latin-1"))
    with pytest.raises(WorkflowError, match=re.escape(f"cannot read {path}: it is not UTF-8 text")):
        read_design(path, make_settings("speaker", "conv", ["A", "B"]))


@pytest.mark.parametrize("fmt", ["csv", "xlsx", "parquet", "frame"])
def test_two_columns_of_one_used_name_are_refused_in_every_format(tmp_path, fmt):
    # A file read column by column must not take one of the two unseen.
    df = _frame()
    df.columns = ["conv", "speaker", "group", "A", "A", "B"]
    if fmt == "csv":
        data = tmp_path / "t.csv"
        df.to_csv(data, index=False)
        assert data.read_text().startswith("conv,speaker,group,A,A,B\n")
    elif fmt == "xlsx":
        data = tmp_path / "t.xlsx"
        df.to_excel(data, index=False)
    elif fmt == "parquet":
        import pyarrow as pa
        import pyarrow.parquet as pq

        data = tmp_path / "t.parquet"
        pq.write_table(pa.Table.from_arrays([pa.array(df.iloc[:, i]) for i in range(6)], names=list(df.columns)), data)
    else:
        data = df
    with pytest.raises(WorkflowError, match=re.escape("the table has 2 columns named 'A'; give each column its own name")):
        read_design(data, make_settings("speaker", "conv", ["A", "B"]))


ACCEPTED = [
    ("1", 1), ("0", 0), ("2", 2), ("0.5", 0.5), (" 3 ", 3), ("1e1", 10),
    ("yes", 1), ("No", 0), ("TRUE", 1), ("false", 0), ("y", 1), ("N", 0),
]


def test_code_value_forms(tmp_path):
    rows = [("c", f"s{i}", "g", "1", v, "1") for i, (v, _) in enumerate(ACCEPTED)]
    d = read_design(_write_text(tmp_path / "t.csv", rows), make_settings("speaker", "conv", ["A", "B"]))
    assert_array_equal(d.X[:, 0], [x for _, x in ACCEPTED])


@pytest.mark.parametrize("data", [
    pd.DataFrame({"conv": ["c"] * 3, "speaker": ["a", "b", "c"], "A": [True, False, True], "B": [1, 0, 2]}),
    pd.DataFrame({"conv": ["c"] * 3, "speaker": ["a", "b", "c"], "A": [True, "no", 1.0], "B": ["1", 0, 2]}, dtype=object),
])
def test_booleans_and_mixed_objects_in_a_frame(data):
    d = read_design(data, make_settings("speaker", "conv", ["A", "B"]))
    assert_array_equal(d.X, [[1, 1], [0, 0], [1, 2]])


@pytest.mark.parametrize("policy", ["zero", "drop"])
def test_plain_numeric_code_columns_over_many_row_blocks(policy):
    # Enough rows for the matrix to be filled in several blocks; every
    # NumPy number type goes in as the column-by-column conversion reads it.
    n = 60_000
    rng = np.random.default_rng(5)
    cols = {
        "A": rng.integers(0, 3, n).astype(np.int8), "B": rng.random(n) < 0.3,
        "C": rng.integers(0, 2**40, n).astype(np.uint64), "D": rng.random(n).astype(np.float32),
    }
    cols["D"][[7, 40_001]] = np.nan
    df = pd.DataFrame({"conv": np.arange(n) // 10, "speaker": np.arange(n) % 7, **cols})
    d = read_design(df, make_settings("speaker", "conv", list(cols), missing_codes=policy))
    want = np.column_stack([df[c].to_numpy(dtype=np.float64, na_value=np.nan) for c in cols])
    if policy == "zero":
        want[np.isnan(want)] = 0.0
    else:
        want = want[~np.isnan(want).any(axis=1)]
    assert d.X.flags["C_CONTIGUOUS"]
    assert_array_equal(d.X, want)


@pytest.mark.parametrize("value", ["maybe", "1,5", "x1", "++1"])
def test_other_code_values_are_refused_with_the_accepted_forms(tmp_path, value):
    rows = [list(r) for r in ROWS]
    rows[3][5] = value
    rows[4][5] = value
    with pytest.raises(WorkflowError, match=re.escape(
        f"code column 'B' has a value {value!r} in row 5 of the file that is not a code value (2 such cells); "
        f"code values are {CODE_FORMS}"
    )):
        _design(_write_text(tmp_path / "t.csv", [tuple(r) for r in rows], sep=";"))


def _with_gaps():
    rows = [list(r) for r in ROWS]
    rows[0][4] = ""      # A missing, row 2 of the file
    rows[2][5] = "NA"    # B missing, row 4
    rows[2][4] = ""      # A missing, row 4
    rows[1][1] = ""      # speaker missing: the row is dropped first
    rows[1][5] = ""      # ...so its missing code does not count
    return [tuple(r) for r in rows]


def test_missing_codes_are_an_error_by_default(tmp_path):
    with pytest.raises(WorkflowError, match=re.escape(
        "3 code value(s) missing: column 'A' in row 2 of the file, column 'A' in row 4 of the file, "
        "column 'B' in row 4 of the file; fill them in, or set missing_codes (--missing-codes) to 'zero' "
        "to read them as 0 or to 'drop' to drop those rows"
    )):
        _design(_write_text(tmp_path / "t.csv", _with_gaps()))


def test_missing_codes_zero_and_drop(tmp_path):
    path = _write_text(tmp_path / "t.csv", _with_gaps())
    z = _design(path, missing_codes="zero")
    assert_array_equal(z.X, [[0, 0], [0, 0], [1, 0], [0, 1]])
    assert z.dropped == {"missing unit value": 1}
    assert z.filled == {
        "missing code value(s) read as 0: column 'A' in row 2 of the file, column 'A' in row 4 of the file, "
        "column 'B' in row 4 of the file": 3
    }
    dr = _design(path, missing_codes="drop")
    assert_array_equal(dr.row_index, [3, 4])
    assert_array_equal(dr.X, [[1, 0], [0, 1]])
    assert dr.rows_dropped == 3 and dr.rows_read == 5
    assert dr.reading_notes() == [
        "1 row(s) dropped: missing unit value",
        "2 row(s) dropped: missing code value (3 cell(s): column 'A' in row 2 of the file, "
        "column 'A' in row 4 of the file, column 'B' in row 4 of the file)",
    ]


def test_frame_rows_are_data_rows_and_a_blank_identifier_is_missing():
    df = _frame().assign(A=[1, np.nan, 1, 0, 1], conv=["c1", "c1", " ", "c2", None])
    s = make_settings("speaker", "conv", ["A", "B"])
    with pytest.raises(WorkflowError, match=re.escape("1 code value(s) missing: column 'A' in data row 2;")):
        read_design(df, s)
    d = read_design(df, make_settings("speaker", "conv", ["A", "B"], missing_codes="zero"))
    assert d.dropped == {"missing conversation value": 2}


@pytest.mark.parametrize(
    "column, labels",
    [
        ([7.0, 12.0, np.nan, 7.0], ["7", "12"]),  # whole numbers with gaps arrive as floats
        ([1, 2, 3, 1], ["1", "2", "3"]),
        ([pd.Timedelta("1s"), pd.Timedelta("2s"), None, pd.Timedelta("1s")], ["0 days 00:00:01", "0 days 00:00:02"]),
        ([("a", 1), ("b", 2), ("a", 1), ("a", 1)], ["('a', 1)", "('b', 2)"]),
    ],
)
def test_frame_identifiers_of_other_types_become_text(column, labels):
    df = pd.DataFrame({"conv": "c", "speaker": pd.Series(column, dtype=object if isinstance(column[0], tuple) else None),
                       "A": 1, "B": 0})
    d = read_design(df, make_settings("speaker", "conv", ["A", "B"]))
    assert d.unit_labels == labels


def test_values_that_read_the_same_as_text_are_refused():
    df = pd.DataFrame({"conv": "c", "speaker": pd.Series([7, "7"], dtype=object), "A": 1, "B": 0})
    with pytest.raises(WorkflowError, match=re.escape(
        "unit column 'speaker' has values that differ but read the same as text: 7 and '7'; make the column text"
    )):
        read_design(df, make_settings("speaker", "conv", ["A", "B"]))


def test_text_time_labels_sort_as_text_and_many_numbers_are_binned():
    df = _frame().assign(phase=["b", "a", "b", "c", "a"])
    assert _design(df).time_labels == ["a", "b", "c"]
    n = 50
    many = pd.DataFrame({"conv": "c", "speaker": [f"s{i % 5}" for i in range(n)], "group": [f"g{i % 5 % 2}" for i in range(n)],
                         "phase": [str(i) for i in range(n)], "A": 1, "B": 0})
    d = _design(many)
    assert len(d.time_labels) == 10
    assert_array_equal(np.bincount(d.time_idx), [5] * 10)
