"""Every input gives a result with finite numbers or one WorkflowError, and a
successful run prints nothing on stderr (the native library's included)."""

import contextlib
import io
import os
import re
import sys
import tempfile

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from radozived import Tensor, WorkflowError, analyze


@contextlib.contextmanager
def stderr_fd():
    """Everything written to file descriptor 2 inside the block, as text.

    ``sys.stderr`` is descriptor 2 inside the block, as in a command-line run
    (pytest's own capture would otherwise stand in for it).
    """
    out = {"text": ""}
    sys.stderr.flush()
    saved, saved_stream = os.dup(2), sys.stderr
    with tempfile.TemporaryFile(mode="w+b") as tmp:
        os.dup2(tmp.fileno(), 2)
        sys.stderr = io.TextIOWrapper(io.FileIO(2, "w", closefd=False), write_through=True)
        try:
            yield out
        finally:
            sys.stderr.flush()
            sys.stderr = saved_stream
            os.dup2(saved, 2)
            os.close(saved)
            tmp.seek(0)
            out["text"] = tmp.read().decode(errors="replace")


def _table(**cols):
    base = {
        "conv": ["c1", "c1", "c1", "c2", "c2", "c2", "c3", "c3"],
        "unit": ["u1", "u2", "u3", "u4", "u1", "u2", "u3", "u4"],
        "grp": ["g1", "g1", "g2", "g2", "g1", "g1", "g2", "g2"],
        "A": [1, 0, 1, 1, 0, 1, 0, 1],
        "B": [0, 1, 1, 0, 1, 1, 1, 0],
        "C": [1, 1, 0, 1, 1, 0, 1, 1],
    }
    base.update(cols)
    return pd.DataFrame(base)


def _run(df, units="unit", conv="conv", codes=("A", "B", "C"), **kw):
    return analyze(df, units, conv, list(codes), **kw)


def _collide():
    # ("T2.x", "S1") and ("T2", "x.S1") would both be labelled "T2.x.S1".
    return _table(team=["T2.x", "T2", "T2.x", "T2", "T2.x", "T2", "T2.x", "T2"],
                  speaker=["S1", "x.S1", "S1", "x.S1", "S1", "x.S1", "S1", "x.S1"])


def _dup_columns():
    df = _table()
    df.columns = ["conv", "unit", "grp", "A", "B", "A"]
    return df


def _multi_columns():
    df = _table()
    df.columns = pd.MultiIndex.from_tuples([(c, "") for c in df.columns])
    return df


def _int_columns():
    df = _table()
    df.columns = range(df.shape[1])
    return df


# One reproducer per class of the randomised run; each ends in the message shown.
REFUSED = [
    ("1 fractional tensor weight", lambda: _run(_table(), accumulation="tensor", tensor=Tensor(values=[0.9, 4.0], dims=[2])),
     "tensor weight 0.9 (value 0) is not a whole number from 0 to 2147483647: the weight of a responding row is counted in whole numbers"),
    ("2 unit label collision", lambda: _run(_collide(), units=["team", "speaker"]),
     "units ('T2.x', 'S1') and ('T2', 'x.S1') of columns 'team', 'speaker' would both be labelled 'T2.x.S1' "
     "(values joined with '.'); change a value so that the labels differ"),
    ("3 overflowing codes", lambda: _run(_table(A=[1, 1.7e308, 1, 1, 0, 1, 0, 1]), binary=False),
     "connection weights would not be finite in data row 2: the code values are too large (up to 1.7e+308 in "
     "column 'A', data row 2); rescale the code columns"),
    ("3 overflowing network length", lambda: _run(_table(A=[1, 1e200, 1, 1, 0, 1, 0, 1]), binary=False),
     "the network of unit 'u2' is too large to normalise (connection weights up to 2e+200); rescale the code columns"),
    ("3 negative decay weight", lambda: _run(_table(), accumulation="unit", decay=lambda d: 1 - d),
     "the decay function gave the weight -1.0 for distance 2; weights must be finite and >= 0"),
    ("3 non-finite decay weight", lambda: _run(_table(), accumulation="unit", decay=lambda d: 1 / d),
     "the decay function gave the weight inf for distance 0; weights must be finite and >= 0"),
    ("4 group column named like a result field", lambda: _run(_table().rename(columns={"grp": "rows"}), groups="rows"),
     "a unit or group column may not be named 'rows': the unit table uses that name for each unit's row count; rename the column"),
    ("5 coinciding group means", lambda: _run(_table(A=0, B=0, C=0), groups="grp"),
     "groups 'g1' and 'g2' have the same mean network, so a means rotation has no axis between them; "
     "contrast other groups or use rotation='svd'"),
    ("6 constant target", lambda: _run(_table(t=1.0), target="t"),
     "target column 't' has the same value for every unit, so it gives no axis; choose another target or rotation='svd'"),
    ("6 second target collapses", lambda: _run(_table(t=[1, 2, 3, 4, 1, 2, 3, 4.0]), target="t", target2="t"),
     "target2 column 't' explains no direction among the unit points, so it gives no axis; choose another target2 or rotation='svd'"),
    ("8 scalar decay", lambda: _run(_table(), accumulation="unit", decay=lambda d: 0.5),
     "the decay function must return one weight per distance (an array of shape (3,) for the distances [0, 1, 2]); it returned shape ()"),
    ("8 decay of the wrong length", lambda: _run(_table(), accumulation="unit", decay=lambda d: d[:1]),
     "the decay function must return one weight per distance (an array of shape (3,) for the distances [0, 1, 2]); it returned shape (1,)"),
    ("8 failing decay", lambda: _run(_table(), accumulation="unit", decay=lambda d: {}["x"]),
     "the decay function failed on the distances [0, 1, 2]: KeyError: 'x'"),
    ("9 duplicate column names", lambda: _run(_dup_columns(), codes=["A", "B"]), "the table has 2 columns named 'A'; give each column its own name"),
    ("9 multi-level columns", lambda: _run(_multi_columns()),
     "the table has multi-level column names; give it one row of text column names"),
    ("9 integer column names", lambda: _run(_int_columns(), units="1", conv="0", codes=["3", "4"]),
     "column(s) not found: unit column '1' (the table's column 1 is not text; give the table text column names)"),
    ("10 num_dims None", lambda: _run(_table(), num_dims=None), "num_dims must be a whole number >= 1, not None"),
    ("10 NaN tensor weight", lambda: _run(_table(), accumulation="tensor", tensor=Tensor(values=[float("nan"), 2], dims=[2])),
     "tensor weight nan (value 0) is not a whole number from 0 to 2147483647"),
    ("11 complex codes", lambda: _run(_table(A=np.array([1, 0, 1, 1, 0, 1, 0, 1], dtype=complex))),
     "code column 'A' holds complex numbers; code values must be real"),
    ("11 lone surrogate in a label", lambda: _run(_table(unit=pd.Series(["u1", "u\ud800"] * 4, dtype=object))),
     "unit column 'unit' has a value 'u\\ud800' that is not valid Unicode text (a lone surrogate)"),
]


@pytest.mark.parametrize("case, call, message", REFUSED, ids=[c[0] for c in REFUSED])
def test_bad_input_is_one_clear_refusal(case, call, message):
    with stderr_fd() as err:
        with pytest.raises(WorkflowError, match=re.escape(message)):
            call()
    assert "warning" not in err["text"]


def _timedelta_units():
    return _table(unit=pd.to_timedelta([1, 2, 3, 4, 1, 2, 3, 4], unit="s"))


def _tuple_groups():
    return _table(grp=pd.Series([("a", 1)] * 2 + [("b", 2)] * 2 + [("a", 1)] * 2 + [("b", 2)] * 2, dtype=object))


WORKS = [
    # 7: keys of unusual types are read as text.
    ("7 timedelta units", lambda: _run(_timedelta_units()), ["0 days 00:00:01", "0 days 00:00:02", "0 days 00:00:03", "0 days 00:00:04"]),
    ("7 tuple group labels", lambda: _run(_tuple_groups(), groups="grp"), ["u1", "u2", "u3", "u4"]),
    ("9 complex key column", lambda: _run(_table(unit=np.array([1, 2, 3, 4, 1, 2, 3, 4]) * 1j)), ["1j", "2j", "3j", "4j"]),
    ("9 covariates as one string", lambda: _run(_table(t=[1, 2, 3, 4, 1, 2, 3, 4.0], cov=[5, 1, 2, 2, 5, 1, 2, 2.0]),
                                                target="t", covariates="cov"), ["u1", "u2", "u3", "u4"]),
    ("10 window_back 'all'", lambda: _run(_table(), window_back="all"), ["u1", "u2", "u3", "u4"]),
]


@pytest.mark.parametrize("case, call, units", WORKS, ids=[c[0] for c in WORKS])
def test_unusual_but_sound_input_works_quietly(case, call, units):
    with stderr_fd() as err:
        res = call()
    assert list(res.points.index) == units
    assert np.isfinite(res.points.to_numpy()).all()
    assert err["text"] == ""


# ---------------------------------------------------------------- property

ID_VALUES = ["07", "7", "a.b", "a", "b.c", "", " ", None, "T2"]
CODE_VALUES = [0, 1, 2, 0.5, True, "yes", "N", "", None, float("nan"), -1, 1e308, "maybe", float("inf")]


@st.composite
def tables(draw):
    n = draw(st.integers(1, 12))
    ids = st.sampled_from(ID_VALUES)
    codes = st.one_of(st.sampled_from([0, 1]), st.sampled_from(CODE_VALUES))
    cols = {
        "unit": draw(st.lists(ids, min_size=n, max_size=n)),
        "team": draw(st.lists(st.sampled_from(["t1", "t1.a", "t2"]), min_size=n, max_size=n)),
        "conv": draw(st.lists(st.sampled_from(["c1", "c2", None]), min_size=n, max_size=n)),
        "grp": draw(st.lists(st.sampled_from(["g1", "g2", "g3"]), min_size=n, max_size=n)),
        "t": draw(st.lists(st.sampled_from([1, 2, 3, "x"]), min_size=n, max_size=n)),
    }
    for c in "ABC":
        cols[c] = draw(st.lists(codes, min_size=n, max_size=n))
    return pd.DataFrame(cols, dtype=object)


OPTIONS = st.fixed_dictionaries(
    {},
    optional={
        "units": st.sampled_from(["unit", ["team", "unit"]]),
        "groups": st.sampled_from(["grp", "team", None]),
        "accumulation": st.sampled_from(["stanza", "unit", "tensor", "bogus"]),
        "window_back": st.sampled_from([1, 2, "all", -1, 2**40, float("nan")]),
        "window_forward": st.sampled_from([0, 1, 3]),
        "binary": st.booleans(),
        "directed": st.booleans(),
        "decay": st.sampled_from([None, lambda d: 0.5**d, lambda d: -d, lambda d: 1.0]),
        "weight": st.sampled_from(["binary", "product", "sqrt", "bogus"]),
        "tensor": st.sampled_from([Tensor(values=[1, 3], dims=[2]), Tensor(values=[0.9, 4.0], dims=[2])]),
        "normalize": st.sampled_from(["normalize", "scale", None]),
        "rotation": st.sampled_from(["svd", "means", "gmr"]),
        "target": st.sampled_from(["t", None]),
        "num_dims": st.sampled_from([1, 2, 5, None]),
        "conf_level": st.sampled_from([0.9, "0.9", 1.5]),
        "missing_codes": st.sampled_from(["error", "zero", "drop"]),
    },
)


@settings(max_examples=100, deadline=None, derandomize=True, database=None, suppress_health_check=[HealthCheck.too_slow])
@given(df=tables(), opts=OPTIONS)
def test_any_input_gives_a_finite_result_or_a_workflow_error(df, opts):
    units = opts.pop("units", "unit")
    with stderr_fd() as err:
        try:
            res = analyze(df, units, "conv", ["A", "B", "C"], **opts)
        except WorkflowError:
            return
    for table in (res.networks, res.line_weights, res.points, res.rotation, res.centroids):
        assert np.isfinite(table.to_numpy(dtype=float)).all()
    assert len(set(res.points.index)) == len(res.points.index)
    assert err["text"] == ""
