"""Where results go: checks on the output folder, made before any analysis."""

from __future__ import annotations

import os
from pathlib import Path

from .options import WorkflowError

__all__ = ["check_output_folder"]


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
