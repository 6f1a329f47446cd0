"""Where results go: checks on the output folder, and writing that is never
half done.

Results are written under a temporary name beside the target (so the final
move is a rename on the same filesystem) and moved into place only when every
file is written. Temporaries are named ".NAME.radozived-partial-PID-..."; one
left by an interrupted run is removed by the next run into the same place,
and earlier results that an interrupted replacement had moved aside are put
back first.
"""

from __future__ import annotations

import json
import os
import secrets
import shutil
from contextlib import contextmanager
from pathlib import Path

from .options import WorkflowError

__all__ = ["check_output_folder", "check_target", "atomic_target", "write_results"]

_PARTIAL = ".radozived-partial-"
# Earlier results moved aside while the new ones take their place.
_OLD = "old-"


def check_output_folder(out, overwrite: bool = False) -> Path:
    """Refuse an output folder that cannot be written, in our own words."""
    out = Path(out)
    if out.exists() and not out.is_dir():
        raise WorkflowError(f"cannot write results to {out}: it exists and is not a folder")
    # The results are assembled beside the folder, so its parent must be writable.
    probe = out.absolute().parent
    while not probe.exists():
        if probe.parent == probe:
            break
        probe = probe.parent
    if probe.exists() and not probe.is_dir():
        raise WorkflowError(f"cannot write results to {out}: {probe} is not a folder")
    if not os.access(probe, os.W_OK | os.X_OK):
        raise WorkflowError(f"cannot write results to {out}: permission denied in {probe}")
    check_target(out, overwrite)
    return out


def _holds_files(path: Path) -> bool:
    if path.is_dir() and not path.is_symlink():
        return any(path.iterdir())
    return path.exists() or path.is_symlink()


def check_target(path, overwrite: bool) -> None:
    """Refuse to replace existing results unless asked to."""
    path = Path(path)
    _recover(path)
    if path.is_symlink() and path.is_dir():
        # Results replace a folder by renaming, which a link cannot take.
        raise WorkflowError(f"{path} is a link to a folder; give the folder itself ({path.resolve()}) or another name")
    if overwrite or not _holds_files(path):
        return
    if path.is_dir():
        raise WorkflowError(
            f"output folder {path} is not empty; choose another folder, or pass --overwrite "
            "(Python: overwrite=True) to replace it"
        )
    raise WorkflowError(
        f"{path} already exists; choose another name, or pass --overwrite (Python: overwrite=True) to replace it"
    )


def _remove(path: Path) -> None:
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path, ignore_errors=True)
    else:
        try:
            path.unlink()
        except FileNotFoundError:
            pass


def _prefix(path: Path) -> str:
    # Bounded so the temporary's name stays within the filesystem's limit.
    return f".{path.name[:120]}{_PARTIAL}"


def _running(pid: int) -> bool:
    # This process's own temporaries are cleared by the run that made them.
    if pid == os.getpid():
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True
    return True


def _recover(path: Path) -> None:
    """Clear what an interrupted run into ``path`` left beside it.

    Earlier results that were moved aside but never replaced go back into
    place; temporaries of a run that is still going are left alone.
    """
    parent = path.parent
    if not parent.is_dir():
        return
    prefix = _prefix(path)
    for left in sorted(parent.glob(f"{prefix}*")):
        pid, _, rest = left.name[len(prefix):].partition("-")
        if pid.isdigit() and _running(int(pid)):
            continue
        old = left / "old"
        if rest.startswith(_OLD) and not (path.exists() or path.is_symlink()) and (old.exists() or old.is_symlink()):
            os.replace(old, path)
        _remove(left)


def _new_temporary(path: Path, folder: bool, tag: str = "") -> Path:
    """A fresh name beside ``path``, created with the usual permissions.

    Created with os.mkdir/os.open rather than tempfile, whose private modes
    (0700/0600) would be carried into the final results.
    """
    while True:
        tmp = path.parent / f"{_prefix(path)}{os.getpid()}-{tag}{secrets.token_hex(4)}"
        try:
            if folder:
                os.mkdir(tmp, 0o777)
            else:
                os.close(os.open(tmp, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666))
            return tmp
        except FileExistsError:
            continue


def _move_into_place(tmp: Path, path: Path, overwrite: bool, folder: bool) -> None:
    if path.exists() or path.is_symlink():
        # Results may have appeared while this run was writing.
        check_target(path, overwrite)
        if folder != (path.is_dir() and not path.is_symlink()):
            what = "a folder" if path.is_dir() else "a file"
            raise WorkflowError(f"cannot replace {path}: it is {what}; choose another name")
        # A rename cannot replace a non-empty folder: the old results go aside
        # first and are removed only once the new ones are in place.
        aside = _new_temporary(path, True, _OLD)
        os.replace(path, aside / "old")
        try:
            os.replace(tmp, path)
        except BaseException:
            os.replace(aside / "old", path)
            _remove(aside)
            raise
        _remove(aside)
    else:
        os.replace(tmp, path)


@contextmanager
def atomic_target(path, overwrite: bool = False, folder: bool = True):
    """Yield a temporary path beside ``path``; move it into place on success.

    On any exception (KeyboardInterrupt included) the temporary is removed and
    ``path`` is left exactly as it was. Without ``overwrite``, existing
    results are refused both before and after writing.
    """
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    check_target(path, overwrite)
    tmp = _new_temporary(path, folder)
    try:
        yield tmp
        _move_into_place(tmp, path, overwrite, folder)
    except BaseException:
        _remove(tmp)
        raise


def write_results(result, out, overwrite: bool = False, extra=None) -> Path:
    """Every table of ``result`` as CSV, the methods paragraph, then
    summary.json (always last, with ``"completed": true``).

    ``extra(folder)`` may add files (plots, a report) before the summary.
    """
    from .methods import methods_text
    from .result import EnaResult

    out = Path(out)
    with atomic_target(out, overwrite=overwrite) as tmp:
        for name, t in result.tables().items():
            if t is not None:
                t.to_csv(tmp / f"{name}.csv", index=name not in _FLAT_TABLES)
        if isinstance(result, EnaResult):
            # A fitted model only: a projection describes no model of its own.
            (tmp / "methods.md").write_text(methods_text(result), encoding="utf-8")
        if extra is not None:
            extra(tmp)
        record = result.summary_record()
        record["completed"] = True
        with open(tmp / "summary.json", "w", encoding="utf-8") as fh:
            json.dump(record, fh, indent=2, default=str)
    return out


# Tables whose row labels carry no meaning of their own.
_FLAT_TABLES = ("trajectories", "trajectory_curves", "pairwise")
