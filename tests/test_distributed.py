"""The analysis with its row-heavy stages on a Dask cluster, against the one-process path."""

import os
import re
import signal
import sys
import threading
import time

import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_allclose, assert_array_equal

if "libasan" in os.environ.get("LD_PRELOAD", ""):
    # Worker processes inherit the sanitizer preload and are too slow and
    # fragile under it; the stages they run are covered by the other tests.
    pytest.skip("distributed tests do not run under the sanitizer build", allow_module_level=True)

import cloudpickle  # noqa: E402
import dask.dataframe as dd  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

import radozived  # noqa: E402
from radozived import WorkflowError  # noqa: E402
from radozived.distributed import _sum_counts, analyze_distributed, conversation_hashes, plan_split, survey, time_mapping  # noqa: E402
from radozived.options import make_settings  # noqa: E402
from radozived.sample import CODES, SAMPLE_ARGS, load_sample  # noqa: E402
from radozived.table import time_slices  # noqa: E402

# Workers unpickle the helpers below by value: this module is not importable there.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

# Seconds a whole run may take on a busy two-core machine before it counts as hung.
RUN_TIMEOUT = 240


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        with Client(cluster, timeout=60) as c:
            yield c


@pytest.fixture(scope="module")
def sample():
    return load_sample()


def run(data, client=None, timeout=RUN_TIMEOUT, **options):
    args = dict(SAMPLE_ARGS)
    args.update(options)
    units, conv, codes = args.pop("units"), args.pop("conversation"), args.pop("codes")
    return analyze_distributed(data, make_settings(units, conv, codes, **args), client=client, timeout=timeout)


def reference(df, **options):
    args = dict(SAMPLE_ARGS)
    args.update(options)
    return radozived.analyze(df, **args)


def assert_same(res, ref, reading_notes=True):
    # Integer codes: networks are sums of integers, exact whatever the order.
    assert list(res.networks.index) == list(ref.networks.index)
    assert list(res.networks.columns) == list(ref.networks.columns)
    assert_array_equal(res.networks.to_numpy(), ref.networks.to_numpy())
    pd.testing.assert_frame_equal(res.units, ref.units, check_dtype=False)
    for name in ("points", "rotation", "nodes", "centroids"):
        assert_allclose(getattr(res, name).to_numpy(), getattr(ref, name).to_numpy(), rtol=1e-10, atol=1e-12, err_msg=name)
    pd.testing.assert_frame_equal(res.goodness_of_fit, ref.goodness_of_fit, check_exact=False, rtol=1e-10, atol=1e-12)
    assert_allclose(res.eigenvalues.to_numpy(), ref.eigenvalues.to_numpy(), rtol=1e-10)
    for key in ("rows", "rows_dropped", "conversations", "rotation"):
        assert res.settings[key] == ref.settings[key], key
    for key in ("rows_read", "rows_used", "rows_dropped"):
        assert res.provenance[key] == ref.provenance[key], key
    if reading_notes:
        assert res.provenance["dropped"] == ref.provenance["dropped"]
        assert res.notes == ref.notes
    if ref.trajectories is not None:
        pd.testing.assert_frame_equal(res.trajectories, ref.trajectories, check_exact=False, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"directed": True, "window_back": 3, "time": None, "groups": None},
        {"window_forward": 2, "binary": False, "time": "turn"},
        {"conversation": ["team", "phase"], "time": None},
    ],
    ids=["means-phases", "directed-svd", "forward-window-turn-bins", "two-column-conversation"],
)
def test_sample_on_cluster_matches_one_process(client, sample, options):
    # Seven partitions cut through the conversations (teams).
    ddf = dd.from_pandas(sample, npartitions=7, sort=False)
    assert_same(run(ddf, client, **options), reference(sample, **options))


def test_default_scheduler_without_cluster(sample):
    ddf = dd.from_pandas(sample, npartitions=3, sort=False)
    assert_same(run(ddf), reference(sample))


def test_unit_level_target_and_covariate(sample):
    # A numeric target and a covariate missing from each unit's first rows,
    # so its first value may sit in another partition than the unit's first row.
    rng = np.random.default_rng(7)
    df = sample.copy()
    unit = df["team"] + "." + df["speaker"]
    df["score"] = unit.map(dict(zip(unit.unique(), rng.normal(size=unit.nunique()))))
    df["hours"] = unit.map(dict(zip(unit.unique(), rng.integers(1, 9, unit.nunique()).astype(float))))
    df.loc[df.groupby(unit).cumcount() < 10, "hours"] = np.nan
    options = dict(target="score", covariates=["hours"], time=None)
    ddf = dd.from_pandas(df, npartitions=5, sort=False)
    assert_same(run(ddf, **options), reference(df, **options))


@pytest.mark.parametrize("missing_codes", ["drop", "zero"])
def test_time_slices_follow_the_rows_kept(sample, missing_codes):
    # Dropping rows with missing codes moves the equal-count bins of "turn";
    # a time value seen only on a dropped row is no slice.
    df = sample.copy()
    df["Evidence"] = df["Evidence"].astype(float)
    df.loc[np.arange(3, len(df), 7), "Evidence"] = np.nan
    df.loc[20, ["phase", "speaker"]] = [9, np.nan]
    ddf = dd.from_pandas(df, npartitions=3, sort=False)
    for time_col in ("turn", "phase"):
        options = dict(missing_codes=missing_codes, time=time_col)
        res, ref = run(ddf, **options), reference(df, **options)
        # Each partition names its own cells with missing codes, so the
        # notes differ in wording but count the same and name true cells.
        assert_same(res, ref, reading_notes=False)
        assert "9" not in set(ref.trajectories["time"].astype(str))
        assert res.provenance["rows_dropped"] == ref.provenance["rows_dropped"]
        cited = [(int(p), int(r)) for note in res.notes for r, p in re.findall(r"data row (\d+) of partition (\d+)", note)]
        assert len(cited) >= 3
        for part, row in cited:
            assert np.isnan(ddf.partitions[part].compute()["Evidence"].iloc[row - 1]), (part, row)
        what = "read as 0" if missing_codes == "zero" else "row(s) dropped: missing code value"
        assert sum(int(n.split()[0]) for n in res.notes if what in n) == sum(int(n.split()[0]) for n in ref.notes if what in n)


@pytest.fixture(scope="module")
def split_files(tmp_path_factory, sample):
    """The sample dealt row by row into four CSV files at random, so every
    conversation continues across files; a few rows lack their unit."""
    rng = np.random.default_rng(12345)
    df = sample.copy()
    df.loc[rng.choice(len(df), 25, replace=False), "speaker"] = np.nan
    folder = tmp_path_factory.mktemp("split")
    parts = deal(df, rng.integers(0, 4, len(df)), folder, "csv")
    # File order, then row order inside a file.
    return folder, pd.concat(parts, ignore_index=True)


def deal(df, which, folder, kind):
    """The rows of ``df`` written to files log-0, log-1, ... by ``which``; the parts written."""
    parts = []
    for k in range(int(which.max()) + 1):
        part = df[which == k]
        getattr(part, f"to_{kind}")(folder / f"log-{k}.{kind}", index=False)
        parts.append(part)
    return parts


def test_conversations_split_across_csv_files(client, split_files):
    folder, whole = split_files
    res = run(str(folder / "log-*.csv"), client, time="turn")
    ref = reference(whole, time="turn")
    assert_same(res, ref)
    assert res.provenance["rows_dropped"] == 25
    assert res.provenance["input"] == {"path": str(folder / "log-*.csv"), "files": 4}


def test_parquet_dataset(client, tmp_path, sample):
    for k, start in enumerate(range(0, len(sample), 4000)):
        sample.iloc[start : start + 4000].to_parquet(tmp_path / f"part-{k}.parquet", index=False)
    assert_same(run(str(tmp_path), client), reference(sample))


@pytest.fixture(scope="module")
def mostly_whole_files(tmp_path_factory, sample):
    """The sample in five Parquet files cut between conversations, except that
    one conversation runs through three files and the rows of another are
    split between the first and the last file."""
    df = sample.copy()
    teams = list(dict.fromkeys(df["team"]))
    file_of_team = {t: min(k * 5 // len(teams), 4) for k, t in enumerate(teams)}
    which = df["team"].map(file_of_team).to_numpy().copy()
    runs_on = np.flatnonzero(df["team"].to_numpy() == teams[len(teams) // 2])
    which[runs_on] = np.repeat([1, 2, 3], -(-runs_on.size // 3))[: runs_on.size]
    scattered = np.flatnonzero(df["team"].to_numpy() == teams[0])
    which[scattered[1::2]] = 4
    folder = tmp_path_factory.mktemp("mostly-whole")
    parts = deal(df, which, folder, "parquet")
    return folder, parts, {teams[len(teams) // 2], teams[0]}


def test_only_conversations_in_several_files_move(mostly_whole_files):
    _, parts, moved = mostly_whole_files
    s = make_settings(["team", "speaker"], ["team"], CODES)
    plan = plan_split([survey(p, s, None) for p in parts], rows_per_task=1000)
    moving = {t for t in pd.concat(parts)["team"].unique() if conversation_hashes(pd.DataFrame({"team": [t]}), s)[0][0] in plan.hashes}
    assert moving == moved
    # Every task is fed by exactly the files that hold its conversations.
    holders = sorted({k for k, p in enumerate(parts) if p["team"].isin(moved).any()})
    assert sorted({k for feeds in plan.feeds for k in feeds}) == holders


def test_conversations_whole_in_files_but_a_few(client, mostly_whole_files):
    folder, parts, _ = mostly_whole_files
    assert_same(run(str(folder), client), reference(pd.concat(parts, ignore_index=True)))


def test_plan_deals_split_conversations_into_tasks_of_bounded_size():
    # 40 conversations of 25 rows, each in two partitions: tasks of about 200 rows.
    s = make_settings("unit", "conv", ["A", "B"])
    parts = [pd.DataFrame({"conv": [f"c{j}" for j in range(40) for _ in range(10 + 5 * k)]}) for k in range(2)]
    plan = plan_split([survey(p, s, None) for p in parts], rows_per_task=200)
    sizes = np.bincount(plan.task, minlength=plan.ntasks) * 25
    assert plan.ntasks == 5 and sizes.sum() == 1000
    assert sizes.max() <= 200 + 25
    assert plan.feeds == [[0, 1]] * 5


def test_local_cluster_started_for_the_call(tmp_path, sample):
    sample.to_csv(tmp_path / "all.csv", index=False)
    s = make_settings(["team", "speaker"], ["team"], CODES, groups="condition")
    res = analyze_distributed(str(tmp_path / "all.csv"), s, workers=1, timeout=RUN_TIMEOUT)
    assert_same(res, reference(sample, time=None))


# ---------------------------------------------------------------- time slices


@pytest.mark.parametrize(
    "values",
    [
        np.random.default_rng(1).integers(0, 40, 1000),  # many ties
        np.random.default_rng(2).normal(size=997),  # distinct floats
        np.random.default_rng(3).integers(0, 21, 50),  # 21 values: binned
        np.arange(20),  # 20 values: one slice each
        np.random.default_rng(4).exponential(size=12345).round(2),
        np.array(["w3", "w1", "w2", "w1", "w10"], dtype=object),
        np.array(["3", 1, "2", 1.0, "4.5"], dtype=object),  # numbers written both ways
    ],
)
def test_time_slices_from_counts_match_whole_column(values):
    col = pd.Series(values)
    # Counts arrive in pieces from partitions and are summed.
    pieces = [col.iloc[i::3].value_counts(sort=False) for i in range(3)]
    tm = time_mapping(_sum_counts(pieces))
    codes, labels = time_slices(col)
    assert tm.labels == labels
    assert_array_equal(tm.codes(col), codes)


# ---------------------------------------------------------------- bad input


def test_conversation_column_missing_from_one_file(tmp_path, sample):
    sample.iloc[:100].to_csv(tmp_path / "a.csv", index=False)
    sample.iloc[100:].drop(columns="team").to_csv(tmp_path / "b.csv", index=False)
    s = make_settings(["speaker"], ["team"], CODES)
    msg = f"column(s) not found: conversation column 'team' in file {tmp_path / 'b.csv'}"
    with pytest.raises(WorkflowError, match=re.escape(msg)):
        analyze_distributed(str(tmp_path / "*.csv"), s)


def test_a_used_name_given_to_two_columns_of_one_file_is_refused(tmp_path, sample):
    sample.iloc[:100].to_csv(tmp_path / "a.csv", index=False)
    rest = sample.iloc[100:]
    pd.concat([rest, rest[["Critique"]]], axis=1).to_csv(tmp_path / "b.csv", index=False)
    s = make_settings(["speaker"], ["team"], CODES)
    msg = f"the table has 2 columns named 'Critique'; give each column its own name in file {tmp_path / 'b.csv'}"
    with pytest.raises(WorkflowError, match=re.escape(msg)):
        analyze_distributed(str(tmp_path / "*.csv"), s)


def test_code_column_missing_from_one_parquet_file(tmp_path, sample):
    sample.iloc[:100].to_parquet(tmp_path / "a.parquet", index=False)
    sample.iloc[100:].drop(columns="Critique").to_parquet(tmp_path / "b.parquet", index=False)
    s = make_settings(["team", "speaker"], ["team"], CODES)
    msg = f"column(s) not found: code column 'Critique' in file {tmp_path / 'b.parquet'}"
    with pytest.raises(WorkflowError, match=re.escape(msg)):
        analyze_distributed(str(tmp_path), s)


def test_bad_code_value_names_file_and_row(client, tmp_path, sample):
    # On a cluster the error is raised inside the shuffle's tasks, which wrap it.
    sample.iloc[:300].to_csv(tmp_path / "a.csv", index=False)
    bad = sample.iloc[300:600].copy()
    bad["Evidence"] = bad["Evidence"].astype(object)
    bad.iloc[41, bad.columns.get_loc("Evidence")] = "maybe"
    bad.to_csv(tmp_path / "b.csv", index=False)
    s = make_settings(["team", "speaker"], ["team"], CODES)
    msg = f"code column 'Evidence' has a value 'maybe' in data row 42 of {tmp_path / 'b.csv'} that is not a code value"
    with pytest.raises(WorkflowError, match=re.escape(msg)):
        analyze_distributed(str(tmp_path / "*.csv"), s, client=client, timeout=RUN_TIMEOUT)


def _ragged_partition(k):
    df = pd.DataFrame({"conv": ["c1", "c1", "c2"], "unit": ["u1", "u2", "u3"], "A": [1, 1, 0], "B": [1, 0, 1], "C": [0, 1, 1]})
    return df.drop(columns=["B"]) if k == 1 else df


def test_partition_without_code_column_is_named(client):
    meta = _ragged_partition(0).iloc[:0]
    ddf = dd.from_map(_ragged_partition, [0, 1, 2], meta=meta, enforce_metadata=False)
    s = make_settings("unit", "conv", ["A", "B", "C"])
    msg = "column(s) not found: code column 'B' in partition 1 of the input"
    with pytest.raises(WorkflowError, match=re.escape(msg)):
        analyze_distributed(ddf, s, client=client, timeout=RUN_TIMEOUT)


def test_unreachable_scheduler_fails_fast():
    s = make_settings("unit", "conv", ["A", "B"])
    start = time.monotonic()
    msg = "cannot reach the Dask scheduler at 'tcp://127.0.0.1:9' within 1 s"
    with pytest.raises(WorkflowError, match=re.escape(msg)):
        analyze_distributed("unused.csv", s, scheduler="tcp://127.0.0.1:9", connect_timeout=1)
    assert time.monotonic() - start < 30


def test_malformed_scheduler_address_is_one_line_at_exit():
    # The refused client used to print a traceback as the interpreter exited.
    import subprocess

    code = ("import sys; from radozived.options import make_settings; from radozived.distributed import analyze_distributed\n"
            "try:\n    analyze_distributed('unused.csv', make_settings('unit', 'conv', ['A', 'B']), scheduler='foo')\n"
            "except Exception as exc:\n    print(exc, file=sys.stderr)\n")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=RUN_TIMEOUT)
    assert proc.stderr == "not a Dask scheduler address: 'foo' (missing port number in address 'foo')\n"


@pytest.mark.parametrize(
    "edit, options, msg",
    [
        (lambda df: df.assign(condition=np.where(np.arange(len(df)) == 5000, "Open", df["condition"])), {},
         "unit 'G01.S3' appears in more than one group of 'condition'; groups must be constant within a unit"),
        (lambda df: df.assign(condition="Guided"), {"time": None, "rotation": "svd"},
         "grouping column 'condition' has fewer than two groups (found 1: 'Guided')"),
        (lambda df: df.assign(score=pd.factorize(df["team"] + df["speaker"])[0].astype(float)),
         {"groups": None, "time": None, "target": "score"},
         "unit 'G01.S3' has more than one value of 'score'; a target or covariate must be constant within a unit"),
        (lambda df: df.assign(speaker=np.nan), {},
         "no rows left after dropping rows with missing values in 'team', 'speaker', 'condition', 'phase'"),
    ],
    ids=["unit-in-two-groups", "one-group", "target-varies-in-a-unit", "no-rows-left"],
)
def test_unit_level_checks_across_partitions(sample, edit, options, msg):
    # Row 5000 is far from G01.S3's first rows: only the whole table shows the clash.
    df = edit(sample.copy())
    if msg.startswith("unit"):
        df.loc[5000, ["team", "speaker"]] = ["G01", "S3"]
    ddf = dd.from_pandas(df, npartitions=4, sort=False)
    with pytest.raises(WorkflowError, match=re.escape(msg)):
        run(ddf, **options)


@pytest.mark.parametrize(
    "data, options, msg",
    [
        ("nothing-here-*.csv", {}, "no files match 'nothing-here-*.csv'"),
        (42, {}, "data for a cluster must be a dask DataFrame, a Parquet dataset or a glob of CSV files, not int"),
        ("x.csv", {"text": "phase"}, "excerpts (text=...) need every row on one machine; run without text= on a cluster"),
    ],
)
def test_refusals(data, options, msg):
    with pytest.raises(WorkflowError, match=re.escape(msg)):
        run(data, **options)


# ---------------------------------------------------------------- a worker dies


def _slow(part):
    time.sleep(1.5)
    return part


def test_worker_killed_mid_run_gives_full_result_or_clear_error(sample):
    ref = reference(sample)
    outcome = {}
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        with Client(cluster, timeout=60) as c:
            pids = c.run(os.getpid)
            ddf = dd.from_pandas(sample, npartitions=8, sort=False)
            ddf = ddf.map_partitions(_slow, meta=ddf._meta)

            def target():
                try:
                    outcome["result"] = run(ddf, c)
                except Exception as exc:  # noqa: BLE001 - the test inspects it
                    outcome["error"] = exc

            worker = threading.Thread(target=target, daemon=True)
            worker.start()
            deadline = time.monotonic() + RUN_TIMEOUT
            busy = []
            while not busy and time.monotonic() < deadline and worker.is_alive():
                busy = [w for w, tasks in c.processing().items() if tasks]
                time.sleep(0.05)
            assert busy, "no task ever ran"
            os.kill(pids[busy[0]], signal.SIGKILL)
            worker.join(RUN_TIMEOUT)
            assert not worker.is_alive(), "the run hung after a worker died"
    if "error" in outcome:
        assert isinstance(outcome["error"], WorkflowError), repr(outcome["error"])
        assert "a Dask worker died" in str(outcome["error"])
    else:
        assert_same(outcome["result"], ref)
