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


# Work on about this many pairs at a time; the only arrays as long as the
# number of pairs are one uint64 sort key and one uint32 pair id per pair.
_CHUNK = 1 << 20
# Ranking two axes at once only while both fit in this many bytes (all
# pairs of 10,000 units take about 1.2 GB so).
_THREAD_BYTES = 3 << 29
# Bits of a sort key; a test lowers it to exercise the exact tie-break.
_KEY_BITS = 62


def _bits(count: int) -> int:
    return max(1, (count - 1).bit_length())


class _Pairs:
    """The unit pairs (i, j) a correlation runs over: all i < j, or a uniform
    random sample of pairs.

    A pair is known by an integer id: i and j packed side by side in its
    bits for all pairs, its place in the sample otherwise.
    """

    def __init__(self, n: int, sample: int | None = None, seed: int = SPEARMAN_SEED):
        self.n = n
        self.I = self.J = None
        if sample is None:
            self.m = n * (n - 1) // 2
            self.shift = _bits(n)
            self.id_bits = 2 * self.shift
        else:
            rng = np.random.default_rng(seed)
            i = rng.integers(0, n, size=sample)
            j = (i + rng.integers(1, n, size=sample)) % n  # never i itself
            self.I, self.J = np.minimum(i, j), np.maximum(i, j)
            self.m = sample
            self.id_bits = _bits(sample)

    def blocks(self, v: np.ndarray):
        """(ids, differences v[i] - v[j]) of every pair, about _CHUNK at a time."""
        if self.I is not None:
            for a in range(0, self.m, _CHUNK):
                b = min(a + _CHUNK, self.m)
                yield np.arange(a, b, dtype=np.int64), v[self.I[a:b]] - v[self.J[a:b]]
            return
        n, i = self.n, 0
        cols = np.arange(n, dtype=np.int64)
        while i < n - 1:
            rows = np.arange(i, min(n - 1, i + max(1, _CHUNK // n)), dtype=np.int64)
            upper = rows[:, None] < cols
            yield ((rows[:, None] << self.shift) | cols)[upper], (v[rows, None] - v)[upper]
            i = rows[-1] + 1

    def members(self, ids: np.ndarray):
        if self.I is not None:
            return self.I[ids], self.J[ids]
        return ids >> self.shift, ids & ((1 << self.shift) - 1)

    def diff(self, v: np.ndarray, ids: np.ndarray) -> np.ndarray:
        i, j = self.members(ids)
        return v[i] - v[j]


class _Keys:
    """Sorts items by a real value, exactly, with one sort of 64-bit keys:
    the value mapped monotonically to the high bits, the item's tag in the
    low bits. The mapping may merge close but distinct values and always
    merges equal ones, never reorders them; only runs of merged keys are then
    put in order by their exact values."""

    def __init__(self, keys: np.ndarray, tag_bits: int, span: float):
        # values lie in [-span, span]
        self.keys = keys
        self.bits = tag_bits
        self.lo = -span
        self.scale = 2.0 ** (_KEY_BITS - tag_bits - 1) / span if span > 0 else 0.0

    def put(self, a: int, values: np.ndarray, tags: np.ndarray) -> None:
        """Key ``values`` (overwritten) into positions a, a + 1, ...

        values - lo >= 0 (rounding keeps the order, so no value rounds below
        lo), and keys stay below 2**63: they sort as int64.
        """
        values -= self.lo
        values *= self.scale
        coarse = values.astype(np.int64)
        coarse <<= self.bits
        np.bitwise_or(coarse, tags, out=self.keys[a:a + values.size])

    def sort(self, exact):
        """Sort; leave only the tags in ``keys`` and return
        the first and last positions of every run of tied items (they share
        their average rank).
        ``exact(tags)`` gives the exact values of tagged items."""
        keys, m = self.keys, self.keys.size
        keys.sort()
        same = []  # positions k whose coarse key equals that of k + 1
        for a in range(0, m - 1, _CHUNK):
            c = keys[a:a + _CHUNK + 1] >> self.bits
            same.append(np.flatnonzero(c[1:] == c[:-1]) + a)
        keys &= (1 << self.bits) - 1
        tags = keys
        same = np.concatenate(same) if same else np.empty(0, np.int64)
        if same.size == 0:
            return same, same
        # Runs of consecutive merged positions: same[a] .. same[b] merge
        # positions same[a] .. same[b] + 1. They are put in exact order a
        # batch of runs (about _CHUNK positions) at a time.
        starts = np.flatnonzero(np.diff(same, prepend=-2) != 1)
        first = same[starts]
        length = np.append(same[starts[1:] - 1], same[-1]) + 2 - first
        ends = np.cumsum(length)
        tie_first, tie_last = [], []
        r = 0
        while r < first.size:
            e = max(r + 1, int(np.searchsorted(ends, ends[r] - length[r] + _CHUNK, side="right")))
            tf, tl = self._order_runs(tags, first[r:e], length[r:e], exact)
            tie_first.append(tf)
            tie_last.append(tl)
            r = e
        return np.concatenate(tie_first), np.concatenate(tie_last)

    @staticmethod
    def _order_runs(tags, first, length, exact):
        """Put runs of merged positions in order of their exact values;
        return the first and last positions of runs of tied items."""
        run = np.repeat(np.arange(first.size), length)
        pos = _ranges(first, length)
        value = exact(tags[pos])
        o = np.lexsort((value, run))
        tags[pos] = tags[pos][o]
        value, run = value[o], run[o]
        new = np.ones(pos.size, dtype=bool)
        new[1:] = (value[1:] != value[:-1]) | (run[1:] != run[:-1])
        start = np.flatnonzero(new)
        end = np.append(start[1:], pos.size) - 1
        # Tied items: positions pos[start] .. pos[end] share ranks
        # pos[start]+1 .. pos[end]+1.
        tied = end > start
        return pos[start[tied]], pos[end[tied]]


def _ranges(first: np.ndarray, length: np.ndarray) -> np.ndarray:
    """first[0], first[0] + 1, ... (length[0] of them), then the same for
    each following run."""
    return np.arange(length.sum()) + np.repeat(first - np.cumsum(length) + length, length)


def _dense_ranks(m: int, ties) -> np.ndarray | None:
    """Doubled average ranks of positions 0 .. m-1 given the (first, last)
    positions of every run of tied items; None without ties (2 * position + 2)."""
    first, last = ties
    if not first.size:
        return None
    r = np.arange(2, 2 * m + 2, 2, dtype=np.uint32 if 2 * m < 1 << 32 else np.uint64)
    length = last - first + 1
    r[_ranges(first, length)] = np.repeat(first + last + 2, length)
    return r


def pair_spearman(x: np.ndarray, y: np.ndarray, pairs: _Pairs) -> float:
    """Spearman's rho between the pair differences of ``x`` and of ``y``
    (average ranks for ties); NaN when either side has no spread.

    Pairs are sorted by their x difference, then tagged with that x position
    and sorted by their y difference: a pair's two ranks then meet without
    any random access into pair-length arrays.
    """
    m = pairs.m
    if m < 2 or not (np.isfinite(x).all() and np.isfinite(y).all()) or np.ptp(x) == 0 or np.ptp(y) == 0:
        return float("nan")
    # Every difference lies in [-ptp, ptp].
    by_x = _Keys(np.empty(m, dtype=np.int64), pairs.id_bits, float(np.ptp(x)))
    a = 0
    for ids, d in pairs.blocks(x):
        by_x.put(a, d, ids)
        a += ids.size
    ties_x = by_x.sort(lambda ids: pairs.diff(x, ids))
    # The two units of each pair in x order, in the smallest type that holds them.
    small = np.uint16 if pairs.n <= 1 << 16 else np.uint32
    I, J = np.empty(m, dtype=small), np.empty(m, dtype=small)
    for a in range(0, m, _CHUNK):
        I[a:a + _CHUNK], J[a:a + _CHUNK] = pairs.members(by_x.keys[a:a + _CHUNK])
    # The key array is free now to hold the y keys.
    by_y = _Keys(by_x.keys, _bits(m), float(np.ptp(y)))
    for a in range(0, m, _CHUNK):
        by_y.put(a, y[I[a:a + _CHUNK]] - y[J[a:a + _CHUNK]], np.arange(a, min(a + _CHUNK, m), dtype=np.int64))
    ties_y = by_y.sort(lambda t: y[I[t]] - y[J[t]])
    del I, J
    rank_x, rank_y = _dense_ranks(m, ties_x), _dense_ranks(m, ties_y)
    centre = m + 1.0  # mean of the doubled ranks
    # Without ties the doubled ranks are 2, 4, ..., 2m on both sides.
    untied = (m**3 - m) / 3.0  # sum of (2k - centre)**2
    sab = 0.0
    saa = untied if rank_x is None else 0.0
    sbb = untied if rank_y is None else 0.0
    for a in range(0, m, _CHUNK):
        b = min(a + _CHUNK, m)
        t = by_y.keys[a:b]
        da = (2.0 * t + (2 - centre)) if rank_x is None else rank_x[t] - centre
        db = (2.0 * np.arange(a, b) + (2 - centre)) if rank_y is None else rank_y[a:b] - centre
        sab += da @ db
        if rank_x is not None:
            saa += da @ da
        if rank_y is not None:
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
    # Axes are independent and the sorts release the interpreter lock; two
    # at once while their arrays (12 bytes a pair each) stay small.
    threads = 2 if 2 * 12 * pairs.m <= _THREAD_BYTES and (os.cpu_count() or 1) > 1 else 1
    with ThreadPoolExecutor(max_workers=max(1, min(D, threads))) as pool:
        rho = np.array(list(pool.map(lambda d: pair_spearman(points[:, d], centroids[:, d], pairs), range(D))))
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
