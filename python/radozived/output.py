"""Where results go: checks on the output folder, made before any analysis."""

from __future__ import annotations

import json
import os
from pathlib import Path

from .options import WorkflowError

__all__ = ["check_output_folder", "write_results"]


def check_output_folder(out) -> Path:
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
    return out


def write_results(result, out, overwrite: bool = False) -> Path:
    """Every table of ``result`` as CSV, then summary.json (always last)."""
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    for name, t in result.tables().items():
        if t is not None:
            t.to_csv(out / f"{name}.csv", index=name not in ("trajectories", "trajectory_curves"))
    with open(out / "summary.json", "w", encoding="utf-8") as fh:
        json.dump(result.summary_record(), fh, indent=2, default=str)
    return out
