"""Results folders: refused unless asked, replaced whole, never half-written."""

import json
import os
import re
import tempfile
from pathlib import Path

import pandas as pd
import pytest

import radozived.output as output
from radozived.cli import main
from radozived.model import WorkflowError, analyze
from radozived.output import atomic_target, write_results


def _table():
    return pd.DataFrame(
        {
            "team": ["t1"] * 4 + ["t2"] * 4,
            "speaker": ["a", "b", "a", "b", "c", "d", "c", "d"],
            "cond": ["x"] * 4 + ["y"] * 4,
            "A": [1, 0, 1, 1, 0, 1, 1, 0],
            "B": [0, 1, 1, 0, 1, 1, 0, 1],
            "C": [1, 1, 0, 0, 1, 0, 1, 1],
        }
    )


ABC = ["--units", "speaker", "--conversation", "team", "--codes", "A", "B", "C"]


@pytest.fixture(scope="module")
def result():
    return analyze(_table(), "speaker", "team", ["A", "B", "C"])


@pytest.fixture
def data_file(tmp_path):
    path = tmp_path / "data.csv"
    _table().to_csv(path, index=False)
    return path


def snapshot(folder: Path) -> dict:
    """Every file under ``folder`` with its bytes (and every folder)."""
    return {
        str(p.relative_to(folder)): (p.read_bytes() if p.is_file() else None) for p in sorted(folder.rglob("*"))
    }


@pytest.fixture
def earlier(tmp_path):
    """A folder holding the results of an earlier analysis."""
    out = tmp_path / "res"
    (out / "plots").mkdir(parents=True)
    (out / "points.csv").write_text("earlier points\n")
    (out / "summary.json").write_text('{"earlier": true}\n')
    (out / "plots" / "points.png").write_bytes(b"\x89PNG earlier")
    return out


def leftovers(parent: Path) -> list:
    return sorted(p.name for p in parent.iterdir() if ".radozived-partial-" in p.name)


def refusal(out) -> str:
    return f"output folder {out} is not empty; choose another folder, or pass --overwrite (Python: overwrite=True) to replace it"


def test_non_empty_folder_is_refused_and_left_as_it_was(result, earlier):
    before = snapshot(earlier)
    with pytest.raises(WorkflowError, match=re.escape(refusal(earlier))):
        result.to_folder(earlier)
    assert snapshot(earlier) == before
    assert leftovers(earlier.parent) == []


def test_cli_refuses_non_empty_folder_in_one_line(data_file, earlier, capsys):
    before = snapshot(earlier)
    assert main(["analyze", str(data_file), *ABC, "--out", str(earlier), "--quiet", "--no-plots"]) == 2
    assert capsys.readouterr().err == f"radozived: error: {refusal(earlier)}\n"
    assert snapshot(earlier) == before


def test_cli_overwrite_replaces_the_folder_whole(data_file, earlier):
    assert main(["analyze", str(data_file), *ABC, "--out", str(earlier), "--quiet", "--no-plots", "--overwrite"]) == 0
    names = set(snapshot(earlier))
    # Nothing of the earlier results survives, not even files the new run does not write.
    assert "plots" not in names and "plots/points.png" not in names
    assert {"points.csv", "methods.md", "summary.json"} <= names
    assert json.loads((earlier / "summary.json").read_text())["completed"] is True
    assert leftovers(earlier.parent) == []


@pytest.mark.parametrize("overwrite", [False, True])
def test_cli_refuses_a_link_to_a_folder_before_the_analysis(data_file, tmp_path, monkeypatch, capsys, overwrite):
    target = tmp_path / "target"
    target.mkdir()
    (tmp_path / "link").symlink_to(target)
    # Replacing the link would fail only once the analysis had run; its folder is empty, not "not empty".
    monkeypatch.setattr("radozived.cli.analyze", lambda *a, **k: pytest.fail("analysed"))
    args = ["analyze", str(data_file), *ABC, "--out", str(tmp_path / "link"), "--quiet", "--no-plots"]
    assert main(args + ["--overwrite"] * overwrite) == 2
    assert capsys.readouterr().err == (
        f"radozived: error: {tmp_path / 'link'} is a link to a folder; give the folder itself ({target.resolve()}) or another name\n"
    )
    assert list(target.iterdir()) == [] and (tmp_path / "link").is_symlink()


@pytest.mark.parametrize("where", ["empty", "new", "nested"])
def test_empty_or_new_folder_is_written(result, tmp_path, where):
    out = tmp_path / "a" / "b" / "res" if where == "nested" else tmp_path / "res"
    if where == "empty":
        out.mkdir()
    assert result.to_folder(out) == out
    assert json.loads((out / "summary.json").read_text())["completed"] is True
    assert leftovers(out.parent) == []


def test_summary_is_written_last_beside_the_target(result, tmp_path):
    out = tmp_path / "res"
    seen = {}

    def extra(folder):
        seen["folder"] = folder
        seen["written"] = sorted(p.name for p in folder.iterdir())
        seen["dev"] = os.stat(folder).st_dev

    write_results(result, out, extra=extra)
    tmp = seen["folder"]
    # Beside the target (a rename, never a copy across filesystems), and
    # obviously a temporary by its name.
    assert tmp.parent == out.parent and seen["dev"] == os.stat(out.parent).st_dev
    assert tmp.name.startswith(".res.radozived-partial-")
    assert "points.csv" in seen["written"] and "methods.md" in seen["written"]
    assert "summary.json" not in seen["written"]
    assert not tmp.exists()


class Boom(Exception):
    pass


@pytest.mark.parametrize("exc", [Boom, KeyboardInterrupt, OSError], ids=["error", "interrupt", "disk"])
@pytest.mark.parametrize("had_results", [True, False], ids=["over-earlier", "new"])
def test_failure_while_writing_leaves_earlier_results_untouched(result, earlier, exc, had_results):
    out = earlier if had_results else earlier.parent / "fresh"
    before = snapshot(earlier)

    def failing_plot(folder):
        (folder / "plots").mkdir()
        (folder / "plots" / "points.png").write_bytes(b"half a plot")
        raise exc("plot failed")

    with pytest.raises(exc):
        write_results(result, out, overwrite=True, extra=failing_plot)
    assert snapshot(earlier) == before
    assert had_results or not out.exists()
    assert leftovers(earlier.parent) == []


@pytest.mark.parametrize("exc", [OSError, KeyboardInterrupt])
def test_failure_during_the_swap_puts_earlier_results_back(result, earlier, monkeypatch, exc):
    before = snapshot(earlier)
    real = os.replace
    calls = []

    def replace(src, dst):
        calls.append((src, dst))
        if len(calls) == 2:  # the new results moving into place
            raise exc("interrupted")
        return real(src, dst)

    monkeypatch.setattr(output.os, "replace", replace)
    with pytest.raises(exc):
        result.to_folder(earlier, overwrite=True)
    monkeypatch.undo()
    assert len(calls) == 3
    assert snapshot(earlier) == before
    assert leftovers(earlier.parent) == []


def test_cli_failure_in_plots_keeps_earlier_results(data_file, earlier, monkeypatch, capsys):
    import radozived.plots

    def broken(res, folder):
        folder.mkdir()
        (folder / "points.png").write_bytes(b"half")
        raise RuntimeError("no display")

    monkeypatch.setattr(radozived.plots, "write_plots", broken)
    before = snapshot(earlier)
    assert main(["analyze", str(data_file), *ABC, "--out", str(earlier), "--quiet", "--overwrite"]) == 1
    assert "no display" in capsys.readouterr().err
    assert snapshot(earlier) == before
    assert leftovers(earlier.parent) == []


# A process id above any kernel's limit: never a running process.
DEAD = 2**22 + 12345


def test_leftover_temporaries_are_removed_by_the_next_run(result, tmp_path):
    out = tmp_path / "res"
    stale = tmp_path / f".res.radozived-partial-{DEAD}-1a2b3c4d"
    stale.mkdir()
    (stale / "points.csv").write_text("half\n")
    stale_file = tmp_path / f".res.radozived-partial-{DEAD}-99aa"
    stale_file.write_text("half")
    other = tmp_path / f".other.radozived-partial-{DEAD}-1a2b3c4d"
    other.mkdir()
    result.to_folder(out)
    assert leftovers(tmp_path) == [other.name]


def test_temporaries_of_a_running_process_are_left_alone(result, tmp_path):
    out = tmp_path / "res"
    busy = tmp_path / f".res.radozived-partial-{os.getppid()}-1a2b3c4d"
    busy.mkdir()
    result.to_folder(out)
    assert busy.is_dir()


def test_interrupted_replacement_is_undone_by_the_next_run(result, tmp_path):
    # A run killed between moving the earlier results aside and moving the
    # new ones in: the earlier results come back, and are then protected.
    out = tmp_path / "res"
    aside = tmp_path / f".res.radozived-partial-{DEAD}-old-1a2b3c4d"
    (aside / "old").mkdir(parents=True)
    (aside / "old" / "points.csv").write_text("earlier points\n")
    with pytest.raises(WorkflowError, match=re.escape(refusal(out))):
        result.to_folder(out)
    assert snapshot(out) == {"points.csv": b"earlier points\n"}
    assert leftovers(tmp_path) == []


def test_results_appearing_during_the_run_are_not_replaced(result, tmp_path):
    out = tmp_path / "res"

    def another_run(folder):
        out.mkdir()
        (out / "points.csv").write_text("theirs\n")

    with pytest.raises(WorkflowError, match=re.escape(refusal(out))):
        write_results(result, out, extra=another_run)
    assert snapshot(out) == {"points.csv": b"theirs\n"}
    assert leftovers(tmp_path) == []


def test_results_folder_gets_the_usual_permissions(result, tmp_path):
    old = os.umask(0o022)
    try:
        out = result.to_folder(tmp_path / "res")
    finally:
        os.umask(old)
    assert out.stat().st_mode & 0o777 == 0o755
    assert (out / "points.csv").stat().st_mode & 0o777 == 0o644


def _other_filesystem():
    shm = Path("/dev/shm")
    tmp = Path(tempfile.gettempdir())
    if shm.is_dir() and os.access(shm, os.W_OK) and os.stat(shm).st_dev != os.stat(tmp).st_dev:
        return shm
    return None


@pytest.mark.skipif(_other_filesystem() is None, reason="no second writable filesystem")
def test_results_on_another_filesystem_than_the_temp_folder(result):
    base = Path(tempfile.mkdtemp(dir=_other_filesystem()))
    try:
        out = base / "res"
        out.mkdir()
        (out / "old.txt").write_text("old")
        result.to_folder(out, overwrite=True)
        assert not (out / "old.txt").exists() and (out / "summary.json").exists()
    finally:
        import shutil

        shutil.rmtree(base)


class TestSingleFile:
    """The same rules for a result that is one file (a saved model, a report)."""

    def test_replaced_whole_or_not_at_all(self, tmp_path):
        path = tmp_path / "model.npz"
        path.write_bytes(b"earlier")
        with pytest.raises(WorkflowError, match=re.escape(f"{path} already exists; choose another name")):
            with atomic_target(path, folder=False):
                pass
        with pytest.raises(KeyboardInterrupt):
            with atomic_target(path, overwrite=True, folder=False) as tmp:
                tmp.write_bytes(b"half")
                raise KeyboardInterrupt
        assert path.read_bytes() == b"earlier" and leftovers(tmp_path) == []
        with atomic_target(path, overwrite=True, folder=False) as tmp:
            tmp.write_bytes(b"new")
        assert path.read_bytes() == b"new" and leftovers(tmp_path) == []

    def test_a_folder_is_never_replaced_by_a_file(self, tmp_path):
        path = tmp_path / "report.html"
        path.mkdir()
        (path / "keep").write_text("keep")
        with pytest.raises(WorkflowError, match=re.escape(f"cannot replace {path}: it is a folder; choose another name")):
            with atomic_target(path, overwrite=True, folder=False) as tmp:
                tmp.write_text("<html>")
        assert (path / "keep").read_text() == "keep" and leftovers(tmp_path) == []
