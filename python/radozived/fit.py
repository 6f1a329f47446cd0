"""Node positions and goodness of fit: co-registering codes with unit points.

Goodness of fit correlates, over pairs of units, the difference of their
points with the difference of their centroids on each axis: Pearson's r with
its interval, and Spearman's rank correlation. Spearman's ranks run over all
n(n-1)/2 pairs up to SPEARMAN_EXACT_UNITS units; above that over
SPEARMAN_SAMPLE_PAIRS pairs drawn uniformly (with replacement) with the
fixed seed SPEARMAN_SEED, so the same data always gives the same value.
"""

from __future__ import annotations

import os
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from dataclasses import dataclass, field

import numpy as np
import pandas as pd

import _radozived as _rz

from .options import fmt_names

__all__ = [
    "Fit", "fit_nodes", "goodness_table", "pair_spearman", "native_stderr_captured",
    "SPEARMAN_EXACT_UNITS", "SPEARMAN_SAMPLE_PAIRS", "SPEARMAN_SEED",
]

SPEARMAN_EXACT_UNITS = 10_000
# A million pairs put the sampling error of rho near 2-4e-4 (seeded
# repeats on 20,000 units), below the third decimal that reports print.
SPEARMAN_SAMPLE_PAIRS = 1_000_000
SPEARMAN_SEED = 20_251_216


@dataclass
class Fit:
    """Node positions (codes x axes), each unit's weighted node centroid and
    node weights, the point-centroid correlation per axis (r, lower, upper)
    and Spearman's rho per axis, with how its pairs were chosen ("exact" or
    "sampled") and how many there were. ``undetermined`` lists codes that
    make no connection anywhere."""

    nodes: np.ndarray
    centroids: np.ndarray
    weights: np.ndarray
    goodness_of_fit: np.ndarray
    undetermined: list = field(default_factory=list)
    spearman: np.ndarray | None = None
    spearman_method: str = "exact"
    spearman_pairs: int = 0


def goodness_table(fit: Fit, axes) -> pd.DataFrame:
    """The goodness-of-fit table: r, lower, upper, spearman,
    spearman_method, spearman_pairs, one row per axis."""
    t = pd.DataFrame(fit.goodness_of_fit, index=pd.Index(list(axes), name="axis"), columns=["r", "lower", "upper"])
    t["spearman"] = np.nan if fit.spearman is None else fit.spearman
    t["spearman_method"] = fit.spearman_method
    t["spearman_pairs"] = fit.spearman_pairs
    return t


class _Pairs:
    """The unit pairs (i, j) a correlation runs over: all i < j (``I`` and
    ``J`` None, never formed), or a uniform random sample of pairs."""

    def __init__(self, n: int, sample: int | None = None, seed: int = SPEARMAN_SEED):
        self.n = n
        self.I = self.J = None
        if sample is None:
            self.m = n * (n - 1) // 2
        else:
            rng = np.random.default_rng(seed)
            i = rng.integers(0, n, size=sample)
            # j = (i + k) mod n, never i itself; i + k < 2n, so one subtraction
            # takes the place of the (slow) integer division. Worked in place:
            # each array of a million pairs is fresh memory to fill.
            j = rng.integers(1, n, size=sample)
            j += i
            np.subtract(j, n, out=j, where=j >= n)
            self.I = np.minimum(i, j)
            self.J = np.maximum(i, j, out=j)
            self.m = sample


def pair_spearman(x: np.ndarray, y: np.ndarray, pairs: _Pairs, threads: int = 0) -> float:
    """Spearman's rho between the pair differences of ``x`` and of ``y``
    (average ranks for ties); NaN when either side has no spread or holds
    NaN or Inf."""
    return _rz.modeling.pair_spearman(x, y, pairs.I, pairs.J, threads=threads)


def spearman_fit(points: np.ndarray, centroids: np.ndarray):
    """Spearman's rho per axis, the method ("exact" or "sampled") and the
    number of pairs used."""
    return spearman_beside(points, centroids)()


def sampled_pairs_beside(n: int):
    """The sample of pairs that Spearman's rho of ``n`` units ranks, drawn
    on a thread of its own (it depends on nothing but ``n``), for
    ``spearman_beside``; None when all pairs are ranked."""
    if n <= SPEARMAN_EXACT_UNITS:
        return None
    pool = ThreadPoolExecutor(max_workers=1)
    try:
        return pool.submit(_Pairs, n, SPEARMAN_SAMPLE_PAIRS)
    finally:
        pool.shutdown(wait=False)


def spearman_beside(points: np.ndarray, centroids: np.ndarray, pairs=None):
    """``spearman_fit`` begun, so that the caller's own work can run beside
    it; returns a function that waits for and gives the result. ``pairs``
    is ``sampled_pairs_beside(len(points))`` when already begun.

    A sample of pairs is small: its axes are ranked one after another, each
    on one core, on a thread of their own, and an axis that thread has not
    begun when the result is asked for is ranked on the caller's thread
    instead. An exact ranking (or a single core) is made here at once, one
    axis at a time: the native ranking shares each axis out to the cores
    itself, and its pair-length arrays are then held only once.
    """
    n, D = points.shape
    # One contiguous row per axis: the ranking reads each axis whole.
    points, centroids = (np.ascontiguousarray(np.asarray(a, dtype=float).T) for a in (points, centroids))
    if n <= SPEARMAN_EXACT_UNITS or (os.cpu_count() or 1) < 2:
        sampled = n > SPEARMAN_EXACT_UNITS
        if pairs is not None:
            pairs = pairs.result()
        else:
            pairs = _Pairs(n, SPEARMAN_SAMPLE_PAIRS) if sampled else _Pairs(n)
        rho = np.array([pair_spearman(points[d], centroids[d], pairs) for d in range(D)], dtype=float)
        result = (rho, "sampled" if sampled else "exact", int(pairs.m))
        return lambda: result
    pool = ThreadPoolExecutor(max_workers=1)
    try:
        if pairs is None:
            pairs = pool.submit(_Pairs, n, SPEARMAN_SAMPLE_PAIRS)

        def axis(d):
            return pair_spearman(points[d], centroids[d], pairs.result(), threads=1)

        begun = [pool.submit(axis, d) for d in range(D)]
    finally:
        pool.shutdown(wait=False)

    def result():
        rho = np.empty(D)
        # The thread takes the axes in order: the last ones may be unbegun.
        for d in reversed(range(D)):
            rho[d] = axis(d) if begun[d].cancel() else begun[d].result()
        return rho, "sampled", int(pairs.result().m)

    return result


@contextmanager
def native_stderr_captured():
    """Keep the linear-algebra library's own warnings off the terminal.

    They are written by native code straight to file descriptor 2, so the
    descriptor itself is pointed at a scratch file for the duration.
    """
    # Native code writes to descriptor 2 whatever sys.stderr is (pytest and
    # notebooks replace the Python object, not the descriptor).
    fd = 2
    try:
        saved = os.dup(fd)
    except OSError:
        yield
        return
    _flush_stderr()
    with tempfile.TemporaryFile() as scratch:
        os.dup2(scratch.fileno(), fd)
        try:
            yield
        finally:
            _flush_stderr()
            os.dup2(saved, fd)
            os.close(saved)


def _flush_stderr() -> None:
    try:
        sys.stderr.flush()
    except (AttributeError, OSError, ValueError):
        pass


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
    centroids = np.asarray(npos.centroids)
    rho, method, n_pairs = spearman_fit(np.asarray(points[:, :D], dtype=float), centroids[:, :D].astype(float))
    return Fit(
        nodes=np.asarray(npos.nodes), centroids=centroids, weights=weights,
        goodness_of_fit=np.asarray(gof), undetermined=undetermined,
        spearman=rho, spearman_method=method, spearman_pairs=n_pairs,
    )


def undetermined_note(codes: list) -> str:
    return (
        f"code(s) {fmt_names(codes)} make no connection in any unit, so their node positions "
        "are not determined by the data (they are placed at the origin)"
    )
