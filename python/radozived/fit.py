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
SPEARMAN_SAMPLE_PAIRS = 5_000_000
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


# Work on this many pairs at a time: the only arrays as long as the number of
# pairs are one uint64 sort key and one uint32 rank per pair (12 bytes).
_CHUNK = 1 << 20
# Bits of a sort key; a test lowers it to exercise the exact tie-break.
_KEY_BITS = 62


class _Pairs:
    """The unit pairs (i, j) a correlation runs over: all i < j, or a uniform
    random sample of pairs.

    A pair is known by an integer id: i and j packed side by side in its
    bits for all pairs, its place in the sample otherwise.
    ``slot`` maps ids to 0 .. m-1.
    """

    def __init__(self, n: int, sample: int | None = None, seed: int = SPEARMAN_SEED):
        self.n = n
        self.I = self.J = None
        if sample is None:
            self.m = n * (n - 1) // 2
            self.shift = max(1, (n - 1).bit_length())
            self.id_bits = 2 * self.shift
            i = np.arange(n, dtype=np.int64)
            self.offsets = i * (2 * n - i - 1) // 2 - i - 1  # slot of (i, j) is offsets[i] + j
        else:
            rng = np.random.default_rng(seed)
            i = rng.integers(0, n, size=sample)
            j = (i + rng.integers(1, n, size=sample)) % n  # never i itself
            self.I, self.J = np.minimum(i, j), np.maximum(i, j)
            self.m = sample
            self.id_bits = max(1, (sample - 1).bit_length())

    def blocks(self):
        """Ids of every pair, about _CHUNK at a time."""
        if self.I is not None:
            for a in range(0, self.m, _CHUNK):
                yield np.arange(a, min(a + _CHUNK, self.m), dtype=np.int64)
            return
        n, rows, size = self.n, [], 0
        for i in range(n - 1):
            rows.append((i << self.shift) | np.arange(i + 1, n, dtype=np.int64))
            size += n - 1 - i
            if size >= _CHUNK or i == n - 2:
                yield np.concatenate(rows)
                rows, size = [], 0

    def members(self, ids: np.ndarray):
        if self.I is not None:
            return self.I[ids], self.J[ids]
        return ids >> self.shift, ids & ((1 << self.shift) - 1)

    def diff(self, v: np.ndarray, ids: np.ndarray) -> np.ndarray:
        i, j = self.members(ids)
        return v[i] - v[j]

    def slot(self, ids: np.ndarray) -> np.ndarray:
        if self.I is not None:
            return ids
        i, j = self.members(ids)
        return self.offsets[i] + j


def _order(v: np.ndarray, pairs: _Pairs) -> np.ndarray:
    """Pair ids sorted by their difference of ``v``, exactly.

    One sort of uint64 keys: the difference mapped monotonically to the high
    bits, the pair id in the low bits. The mapping may merge close but
    distinct values, never reorder them; merged keys whose values differ are
    then put in exact order.
    """
    m, bits = pairs.m, pairs.id_bits
    span = float(v.max() - v.min())  # every difference lies in [-span, span]
    scale = 2.0 ** (_KEY_BITS - bits - 1) / span if span > 0 else 0.0
    keys = np.empty(m, dtype=np.uint64)
    a = 0
    for ids in pairs.blocks():
        coarse = np.maximum((pairs.diff(v, ids) + span) * scale, 0).astype(np.uint64)
        keys[a:a + ids.size] = (coarse << np.uint64(bits)) | ids.astype(np.uint64)
        a += ids.size
    keys.sort()
    mask = np.uint64((1 << bits) - 1)
    merged = []
    for a in range(0, m, _CHUNK):
        k = keys[a:a + _CHUNK + 1]
        c = k >> np.uint64(bits)
        d = pairs.diff(v, (k & mask).astype(np.int64))
        bad = (c[1:] == c[:-1]) & (d[1:] < d[:-1])
        merged.append(c[:-1][bad])
    groups = np.unique(np.concatenate(merged))
    if groups.size:
        lo = np.searchsorted(keys, groups << np.uint64(bits))
        hi = np.searchsorted(keys, (groups + np.uint64(1)) << np.uint64(bits))
        pos = np.concatenate([np.arange(s, e) for s, e in zip(lo, hi)])
        ids = (keys[pos] & mask).astype(np.int64)
        o = np.lexsort((pairs.diff(v, ids), keys[pos] >> np.uint64(bits)))
        keys[pos] = keys[pos][o]
    keys &= mask
    return keys.view(np.int64)


def _doubled_midranks(v: np.ndarray, pairs: _Pairs, order: np.ndarray):
    """Yield (pair slots, 2 x their average rank) along the sorted order,
    chunk by chunk; a run of tied values is never split between chunks."""
    m = order.size
    a = 0
    while a < m:
        b = min(a + _CHUNK, m)
        s = pairs.diff(v, order[a:b])
        while b < m:
            nxt = pairs.diff(v, order[b:min(b + _CHUNK, m)])
            ends = np.flatnonzero(nxt != s[-1])
            stop = ends[0] if ends.size else nxt.size
            s = np.concatenate([s, nxt[:stop]])
            b += stop
            if ends.size:
                break
        new = np.empty(s.size, dtype=bool)
        new[0] = True
        np.not_equal(s[1:], s[:-1], out=new[1:])
        start = np.flatnonzero(new)
        end = np.append(start[1:], s.size)
        # ranks a+start+1 .. a+end share their mean
        yield pairs.slot(order[a:b]), np.repeat(2 * a + start + end + 1, end - start)
        a = b


def pair_spearman(x: np.ndarray, y: np.ndarray, pairs: _Pairs) -> float:
    """Spearman's rho between the pair differences of ``x`` and of ``y``
    (average ranks for ties); NaN when either side has no spread."""
    m = pairs.m
    if m < 2:
        return float("nan")
    ra = np.empty(m, dtype=np.uint32)  # 2 x rank <= 2m fits for every m we rank
    for pos, r2 in _doubled_midranks(x, pairs, _order(x, pairs)):
        ra[pos] = r2
    centre = m + 1.0  # mean of the doubled ranks
    sab = saa = sbb = 0.0
    for pos, r2 in _doubled_midranks(y, pairs, _order(y, pairs)):
        da = ra[pos] - centre
        db = r2 - centre
        sab += da @ db
        saa += da @ da
        sbb += db @ db
    if saa <= 0 or sbb <= 0:
        return float("nan")
    return float(sab / np.sqrt(saa * sbb))


def spearman_fit(points: np.ndarray, centroids: np.ndarray):
    """Spearman's rho per axis, the method ("exact" or "sampled") and the
    number of pairs used."""
    n, D = points.shape
    if n > SPEARMAN_EXACT_UNITS:
        pairs, method = _Pairs(n, SPEARMAN_SAMPLE_PAIRS), "sampled"
    else:
        pairs, method = _Pairs(n), "exact"
    rho = np.array([pair_spearman(points[:, d], centroids[:, d], pairs) for d in range(D)])
    return rho, method, int(pairs.m)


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
