"""Where results go: checks on the output folder, and writing that is never
half done.

Results are written under a temporary name beside the target (so the final
move is a rename on the same filesystem) and moved into place only when every
file is written. A leftover temporary from an interrupted run is named
".NAME.radozived-partial-*" and removed by the next run into that place.
"""

from __future__ import annotations

import json
import os
import shutil
import tempfile
from contextlib import contextmanager
from pathlib import Path

from .options import WorkflowError

__all__ = ["check_output_folder", "check_target", "atomic_target", "write_results"]

_PARTIAL = ".radozived-partial-"


def check_output_folder(out, overwrite: bool = False) -> Path:
    """Refuse an output folder that cannot be written, in our own words."""
    out = Path(out)
    if out.exists() and not out.is_dir():
        raise WorkflowError(f"cannot write results to {out}: it exists and is not a folder")
    probe = out
    while not probe.exists():
        if probe.parent == probe:
            break
        probe = probe.parent
    if probe.exists() and not probe.is_dir():
        raise WorkflowError(f"cannot write results to {out}: {probe} is not a folder")
    if not os.access(probe, os.W_OK | os.X_OK):
        raise WorkflowError(f"cannot write results to {out}: permission denied")
    check_target(out, overwrite)
    return out


def check_target(path, overwrite: bool) -> None:
    """Refuse to replace existing results unless asked to."""
    path = Path(path)
    if overwrite or not path.exists():
        return
    if path.is_dir() and not any(path.iterdir()):
        return
    what = "folder" if path.is_dir() else "file"
    raise WorkflowError(
        f"{path} already exists and is not empty; choose another {what} or pass --overwrite "
        "(overwrite=True) to replace it"
    )


def _remove(path: Path) -> None:
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path, ignore_errors=True)
    else:
        try:
            path.unlink()
        except FileNotFoundError:
            pass


@contextmanager
def atomic_target(path, overwrite: bool = False, folder: bool = True):
    """Yield a temporary path beside ``path``; move it into place on success.

    On any exception (KeyboardInterrupt included) the temporary is removed and
    ``path`` is left exactly as it was.
    """
    path = Path(path)
    check_target(path, overwrite)
    parent = path.parent
    parent.mkdir(parents=True, exist_ok=True)
    for old in parent.glob(f".{path.name}{_PARTIAL}*"):
        _remove(old)
    prefix = f".{path.name}{_PARTIAL}"
    if folder:
        tmp = Path(tempfile.mkdtemp(prefix=prefix, dir=parent))
    else:
        fd, name = tempfile.mkstemp(prefix=prefix, dir=parent)
        os.close(fd)
        tmp = Path(name)
    try:
        yield tmp
        if path.exists():
            # Move the old results aside first: a rename cannot replace a
            # non-empty folder, and the old one goes only once the new is in place.
            aside = Path(tempfile.mkdtemp(prefix=f".{path.name}{_PARTIAL}old-", dir=parent))
            os.replace(path, aside / "old")
            os.replace(tmp, path)
            _remove(aside)
        else:
            os.replace(tmp, path)
    except BaseException:
        _remove(tmp)
        raise


def write_results(result, out, overwrite: bool = False, extra=None) -> Path:
    """Every table of ``result`` as CSV, then summary.json (always last).

    ``extra(folder)`` may add files (plots, a report) before the summary.
    """
    out = Path(out)
    with atomic_target(out, overwrite=overwrite) as tmp:
        for name, t in result.tables().items():
            if t is not None:
                t.to_csv(tmp / f"{name}.csv", index=name not in ("trajectories", "trajectory_curves"))
        if extra is not None:
            extra(tmp)
        record = result.summary_record()
        record["completed"] = True
        with open(tmp / "summary.json", "w", encoding="utf-8") as fh:
            json.dump(record, fh, indent=2, default=str)
    return out
