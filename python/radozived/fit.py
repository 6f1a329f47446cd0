"""Node positions and goodness of fit: co-registering codes with unit points."""

from __future__ import annotations

import os
import sys
import tempfile
from contextlib import contextmanager
from dataclasses import dataclass, field

import numpy as np

import _radozived as _rz

from .options import fmt_names

__all__ = ["Fit", "fit_nodes", "native_stderr_captured"]


@dataclass
class Fit:
    """Node positions (codes x axes), each unit's weighted node centroid and
    node weights, and the point-centroid correlation per axis (r, lower,
    upper). ``undetermined`` lists codes that make no connection anywhere."""

    nodes: np.ndarray
    centroids: np.ndarray
    weights: np.ndarray
    goodness_of_fit: np.ndarray
    undetermined: list = field(default_factory=list)


@contextmanager
def native_stderr_captured():
    """Keep the linear-algebra library's own warnings off the terminal.

    They are written by native code straight to file descriptor 2, so the
    descriptor itself is pointed at a scratch file for the duration.
    """
    try:
        fd = sys.stderr.fileno()
    except (AttributeError, OSError, ValueError):
        yield
        return
    sys.stderr.flush()
    saved = os.dup(fd)
    with tempfile.TemporaryFile() as scratch:
        os.dup2(scratch.fileno(), fd)
        try:
            yield
        finally:
            sys.stderr.flush()
            os.dup2(saved, fd)
            os.close(saved)


def fit_nodes(lw: np.ndarray, points: np.ndarray, codes: list, num_dims: int, directed: bool, conf_level: float) -> Fit:
    """Place the codes so each unit's weighted node centroid is as close as
    possible to its point, and correlate points with centroids."""
    D = min(num_dims, points.shape[1])
    solver = _rz.modeling.directed_node_positions if directed else _rz.modeling.node_positions
    with native_stderr_captured():
        npos = solver(lw, points, D)
    weights = np.asarray(npos.weights)
    undetermined = [c for c, used in zip(codes, np.abs(weights).sum(axis=0) > 0) if not used]
    gof = _rz.modeling.ena_correlation(np.ascontiguousarray(points[:, :D]), npos.centroids, conf_level)
    return Fit(
        nodes=np.asarray(npos.nodes), centroids=np.asarray(npos.centroids), weights=weights,
        goodness_of_fit=np.asarray(gof), undetermined=undetermined,
    )


def undetermined_note(codes: list) -> str:
    return (
        f"code(s) {fmt_names(codes)} make no connection in any unit, so their node positions "
        "are not determined by the data (they are placed at the origin)"
    )
