"""Accumulation: coded rows to unit networks, one conversation at a time.

Every conversation is accumulated on its own (windows never cross
conversations) and each row's connections are credited to the row's unit,
and to its (unit, time slice) cell when trajectories are asked for. The same
function runs on a part of the data (whole conversations) and its networks
add up with those of other parts.
"""

from __future__ import annotations

import os
import sys
import time as _time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import numpy as np
import pandas as pd
from scipy import sparse

import _radozived as _rz

from .options import UNBOUNDED, Settings, Tensor, WorkflowError
from .table import Design, ordered_labels

__all__ = ["Networks", "accumulate", "connection_labels", "conversation_rows"]


@dataclass
class Networks:
    """Unit networks (units x connections) and, with a time column, the
    networks of every (unit, time slice) cell, row ``unit * n_slices + slice``
    (None when the cells were folded into the unit networks as they were made).

    ``row_connections`` (only when asked for) holds each kept row's own
    connections (rows x connections, the rows of the design in order): what
    that row credited to its unit.
    """

    values: np.ndarray
    labels: list
    slices: np.ndarray | None = None
    row_connections: np.ndarray | None = None
    # Each unit's squared length as checked, when known: 0 for few units
    # besides the empty ones (underflow), so they are found without a pass.
    squared_lengths: np.ndarray | None = None


def connection_labels(codes: list, directed: bool) -> list[str]:
    if not directed:
        return list(_rz.adjacency.connection_names(list(codes)))
    p = len(codes)
    # Full vector order: position r + c*p holds the connection r -> c.
    return [f"{codes[k % p]} > {codes[k // p]}" for k in range(p * p)]


class _Progress:
    """Reports progress on stderr, but only once a step has run for a while."""

    def __init__(self, enabled, label: str, total: int, delay: float = 1.0, every: float = 0.5):
        self.cb = enabled if callable(enabled) else None
        self.enabled = bool(enabled)
        self.label, self.total = label, max(total, 1)
        self.start = _time.perf_counter()
        self.delay, self.every = delay, every
        self.last = None

    def __call__(self, done: int) -> None:
        if self.cb is not None:
            self.cb(self.label, done, self.total)
            return
        if not self.enabled:
            return
        now = _time.perf_counter()
        if now - self.start < self.delay or (self.last is not None and now - self.last < self.every):
            return
        self.last = now
        sys.stderr.write(f"\r{self.label}: {100 * done / self.total:5.1f}% ({done:,}/{self.total:,})")
        sys.stderr.flush()

    def close(self) -> None:
        if self.cb is None and self.enabled and self.last is not None:
            sys.stderr.write(f"\r{self.label}: 100.0% ({self.total:,}/{self.total:,})\n")
            sys.stderr.flush()


# Up to this many rows a call adds them up itself (building a sparse matrix
# costs more than the sums); above it, one sparse product sums them without
# gathering the rows.
_SMALL_SINK = 256


def _adder(target: np.ndarray, keys: np.ndarray, check):
    """A sink adding each accumulated row to the target row of its key.

    ``sink(src, out, pos)``: row ``pos[i]`` of ``out`` (row i when pos is
    None) holds the connections of design row ``src[i]``. ``check(src,
    rows)`` is called with the rows themselves whenever a sum is not finite.
    Either way a key's rows are summed one after another in the order of
    src, so the sums do not depend on the way they are formed.
    """

    def sink(src, out, pos=None):
        k = keys[src]
        order = np.argsort(k, kind="stable")
        k = k[order]
        starts = np.flatnonzero(np.concatenate(([True], k[1:] != k[:-1])))
        at = order if pos is None else pos[order]
        if k.size <= _SMALL_SINK:
            # Step j adds the j-th row of every key: the same additions in
            # the same order as the product's.
            counts = np.diff(np.append(starts, k.size))
            sums = np.zeros((starts.size, out.shape[1]))
            for j in range(int(counts.max())):
                has = np.flatnonzero(counts > j)
                sums[has] += out[at[starts[has] + j]]
        else:
            # One sparse product sums the rows of every key at once
            # (np.add.at walks the elements one by one); its columns point
            # straight at the rows of ``out``, which are never gathered.
            S = sparse.csr_matrix((np.ones(k.size), at, np.append(starts, k.size)), shape=(starts.size, out.shape[0]))
            sums = S @ out
        # A sum is finite only if all its terms are: the rows themselves
        # need a look only when the sums do not pass.
        if not np.isfinite(sums).all():
            check(src, out if pos is None else out[pos])
        target[k[starts]] += sums

    return sink


def conversation_rows(conv: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Row order grouping rows by conversation (stable) and slice bounds."""
    order = np.argsort(conv, kind="stable")
    counts = np.bincount(conv)
    bounds = np.concatenate([[0], np.cumsum(counts)])
    return order, bounds


# Rows per call when conversations are accumulated together.
_BATCH_ROWS = 1 << 15


def _stanza_blocks(X, s: Settings, order, bounds):
    """(conversations done, rows, code block, where each row is in the
    block, forward window) for the stanza primitive. With short windows many
    conversations share a block, each followed by enough rows of zeros that
    no window reaches a real row of another conversation (and every forward
    part is complete). Zero rows add exact zeros to the window sums, so every
    row's connections equal those of its conversation alone. With long
    windows each conversation is a block of its own."""
    wb, wf = s.window_back, (0 if s.directed else s.window_forward)
    n_conv = len(bounds) - 1
    gap = max(wb - 1, wf)
    if wb >= UNBOUNDED or wf >= UNBOUNDED or gap * n_conv > 2 * order.size:
        for c in range(n_conv):
            src = order[bounds[c] : bounds[c + 1]]
            if not src.size:
                continue
            # The primitive clips the forward window at the end of its data and
            # then keeps pairs that lie wholly among earlier rows; zero rows after
            # the conversation give every row a complete forward part instead.
            f = min(wf, src.size)
            Xc = np.zeros((src.size + f, X.shape[1]))
            Xc[: src.size] = X[src]
            yield c + 1, src, Xc, np.arange(src.size), f
        return
    # Rows already in conversation order are copied from a slice, not gathered.
    in_order = _in_order(order)
    c = 0
    while c < n_conv:
        e = min(max(int(np.searchsorted(bounds, bounds[c] + _BATCH_ROWS)), c + 1), n_conv)
        src = order[bounds[c] : bounds[e]]
        sizes = np.diff(bounds[c : e + 1])
        pos = np.arange(src.size) + np.repeat(np.arange(e - c) * gap, sizes)
        Xp = np.zeros((src.size + (e - c) * gap, X.shape[1]))
        Xp[pos] = X[src[0] : src[-1] + 1] if in_order and src.size else X[src]
        yield e, src, Xp, pos, wf
        c = e


def _in_order(order) -> bool:
    """Whether grouping by conversation leaves the rows where they are."""
    return bool((order[1:] > order[:-1]).all())


def _stanza_rows(X, s: Settings, order, bounds):
    """Each batch's stanza connection rows (the block's rows; pos says which)."""
    for done, src, Xb, pos, wf in _stanza_blocks(X, s, order, bounds):
        yield done, src, _rz.accumulation.accumulate_stanza(Xb, s.window_back, wf, s.binary, s.directed), pos


def _stanza_into(d: Design, s: Settings, target: np.ndarray, keys: np.ndarray, order, bounds, progress) -> None:
    """Adds every row's stanza connections onto target[keys[row]] natively,
    row after row in conversation order, without forming the rows."""
    for done, src, Xb, pos, wf in _stanza_blocks(d.X, s, order, bounds):
        kb = np.full(Xb.shape[0], -1, dtype=np.int64)
        kb[pos] = keys[src]
        _rz.accumulation.accumulate_stanza_into(Xb, kb, target, s.window_back, wf, s.binary, s.directed)
        progress(done)


def _conversations(d: Design, s: Settings, order, bounds):
    """(conversations done, rows, their connections, where each row's
    connections are in them (None: in order)), a batch at a time."""
    if s.accumulation == "stanza":
        yield from _stanza_rows(d.X, s, order, bounds)
        return
    row_fn = row_function(d, s)
    for c in range(len(bounds) - 1):
        src = order[bounds[c] : bounds[c + 1]]
        if src.size:
            yield c + 1, src, row_fn(src), None


def _checked_decay(decay):
    """The decay function, refusing any answer that is not one finite
    weight >= 0 per distance (the primitive would misread it)."""

    def weights(dist: np.ndarray) -> np.ndarray:
        shown = "[" + ", ".join(f"{x:g}" for x in dist[:6]) + (", ...]" if dist.size > 6 else "]")
        try:
            # The function's own numpy warnings stay quiet: its answer is checked below.
            with np.errstate(all="ignore"):
                w = decay(dist)
        except WorkflowError:
            raise
        except Exception as exc:
            raise WorkflowError(f"the decay function failed on the distances {shown}: {type(exc).__name__}: {exc}") from None
        if np.iscomplexobj(w):
            raise WorkflowError(f"the decay function returned complex weights for the distances {shown}; weights must be real")
        try:
            w = np.asarray(w, dtype=np.float64)
        except (TypeError, ValueError):
            raise WorkflowError(f"the decay function must return numbers, one weight per distance, not {type(w).__name__}") from None
        if w.shape != dist.shape:
            raise WorkflowError(
                f"the decay function must return one weight per distance (an array of shape {dist.shape} for the "
                f"distances {shown}); it returned shape {w.shape}"
            )
        bad = np.flatnonzero(~np.isfinite(w) | (w < 0))
        if bad.size:
            k = int(bad[0])
            raise WorkflowError(f"the decay function gave the weight {float(w[k])!r} for distance {dist[k]:g}; weights must be finite and >= 0")
        return w

    return weights


def _unit_rows(X, s: Settings):
    p = X.shape[1]
    if s.decay is None:
        # Equal weights: each response row's ground is the sum of all earlier
        # rows, which is the directed stanza over an unbounded window; no
        # Python call per row.
        def equal_rows(src):
            rows = _rz.accumulation.accumulate_stanza(X[src], UNBOUNDED, 0, False, True)
            return _rz.accumulation.finalize_row_connections(rows, p, s.directed, s.weight)

        return equal_rows
    weights = _checked_decay(s.decay)
    # A probe before any accumulation: a wrong shape fails here with a clear message.
    weights(np.arange(3, dtype=np.float64))
    cb = lambda h, idx: weights((h - idx).astype(np.float64))  # noqa: E731

    def unit_rows(src):
        # Every row of the conversation is a response row; its ground is all
        # earlier rows, whichever unit they belong to.
        res = _rz.accumulation.accumulate_unit_with_rows(X[src], list(range(src.size)), cb, True)
        return _rz.accumulation.finalize_row_connections(res.row_networks, p, s.directed, s.weight)

    return unit_rows


def _tensor_inputs(frame, tensor: Tensor):
    """Factor levels per row and times; the tensor itself was checked with the settings."""
    vals = np.asarray(tensor.values, dtype=np.float64)
    dims = list(tensor.dims)
    lookup = np.zeros((len(frame), len(tensor.factors)), dtype=np.int32)
    for f, col in enumerate(tensor.factors):
        text = frame[col].astype(str)
        cat = pd.Categorical(text, categories=ordered_labels(list(pd.unique(text))))
        if len(cat.categories) > dims[f]:
            raise WorkflowError(f"tensor factor {col!r} has {len(cat.categories)} levels but axis {f} has length {dims[f]}")
        lookup[:, f] = cat.codes
    times = None
    if tensor.time is not None:
        times = pd.to_numeric(frame[tensor.time], errors="coerce").to_numpy(dtype=np.float64)
        if not np.isfinite(times).all():
            raise WorkflowError(f"tensor time column {tensor.time!r} must be numeric and complete")
    return vals, dims, lookup, times


def _tensor_rows(frame, X, s: Settings):
    p = X.shape[1]
    t = s.tensor
    t_values, t_dims, lookup, times = _tensor_inputs(frame, t)

    def tensor_rows(src):
        times_c = times[src] if times is not None else np.arange(src.size, dtype=np.float64)
        res = _rz.accumulation.apply_tensor_unit(
            t_values, t_dims, list(t.sender), list(t.receiver), list(t.mode),
            np.ascontiguousarray(lookup[src]), list(range(src.size)), X[src], times_c, True,
        )
        return _rz.accumulation.finalize_row_connections(res.row_connection_counts, p, s.directed, s.weight)

    return tensor_rows


def _overflow(d: Design, src: np.ndarray, rows: np.ndarray) -> None:
    r = int(np.flatnonzero(~np.isfinite(rows).all(axis=1))[0])
    near = src[: r + 1]
    near = near[d.conv_idx[near] == d.conv_idx[src[r]]]
    i, j = np.unravel_index(int(np.argmax(d.X[near])), (near.size, d.X.shape[1]))
    raise WorkflowError(
        f"connection weights would not be finite in {d.row_name(src[r])}: the code values are too large "
        f"(up to {d.X[near[i], j]:g} in column {d.codes[j]!r}, {d.row_name(near[i])}); rescale the code columns"
    )


def _locate_overflow(d: Design, s: Settings, order, bounds, check) -> None:
    # Sums are finite only if all their terms are: find the row that is not.
    for _, src, out, pos in _conversations(d, s, order, bounds):
        check(src, out[pos])


def _check_lengths(d: Design, nets: np.ndarray, located=None) -> np.ndarray:
    """Networks whose squared length overflows cannot be normalised or
    rotated; returns the squared lengths.

    A length is finite only if every weight is: ``located()``, when given,
    first looks for the term that made a weight not finite."""
    with np.errstate(over="ignore", invalid="ignore"):
        sq = np.einsum("ij,ij->i", nets, nets)
    bad = np.flatnonzero(~np.isfinite(sq))
    if bad.size and located is not None and not np.isfinite(nets).all():
        located()
    if bad.size:
        u = int(bad[0])
        raise WorkflowError(
            f"the network of unit {d.unit_labels[u]!r} is too large to normalise (connection weights up to "
            f"{np.abs(nets[u]).max():g}); rescale the code columns"
        )
    return sq


def row_function(d: Design, s: Settings):
    """Connection rows of one conversation's rows (given as row positions),
    for unit and tensor accumulation."""
    if s.accumulation == "unit":
        return _unit_rows(d.X, s)
    return _tensor_rows(d.frame, d.X, s)


# Arrays of this many bytes are filled and summed on two threads (NumPy
# releases the interpreter lock while it does either).
_SPLIT_BYTES = 1 << 26


def _halves(n: int, nbytes: int) -> list:
    """Row ranges for the threads that share a pass over a large array."""
    if nbytes < _SPLIT_BYTES or (os.cpu_count() or 1) < 2:
        return [slice(0, n)]
    return [slice(0, n // 2), slice(n // 2, n)]


def _shared(fn, parts: list) -> None:
    if len(parts) == 1:
        fn(parts[0])
        return
    with ThreadPoolExecutor(max_workers=len(parts)) as pool:
        list(pool.map(fn, parts))


def _zeros(shape) -> np.ndarray:
    """Zeros written up front: NumPy gives such an array huge pages, where
    np.zeros' memory would fault in 4 KiB at a time as the sums reach it."""
    a = np.empty(shape)
    _shared(lambda part: a[part].fill(0.0), _halves(shape[0], a.nbytes))
    return a


# Cells per block when each block is also shown to a visitor: the block is
# still in cache when the visitor reads it.
_CELL_BLOCK_BYTES = 3 << 19


def _slice_sums(cells: np.ndarray, n_units: int, n_t: int, visit=None) -> np.ndarray:
    """Each unit's network: its (unit, time slice) cells summed in slice order.

    ``visit(first_cell, block)``, when given, is shown every block of cells
    right after the block is summed (on either of two threads)."""
    by_unit = cells.reshape(n_units, n_t, cells.shape[1])
    nets = np.empty((n_units, cells.shape[1]))
    if visit is None:
        _shared(lambda part: np.add.reduce(by_unit[part], axis=1, out=nets[part]), _halves(n_units, cells.nbytes))
        return nets
    step = max(1, _CELL_BLOCK_BYTES // max(1, cells.strides[0] * n_t))

    def blocks(part):
        for a in range(part.start, part.stop, step):
            b = min(a + step, part.stop)
            np.add.reduce(by_unit[a:b], axis=1, out=nets[a:b])
            visit(a * n_t, cells[a * n_t : b * n_t])

    _shared(blocks, _halves(n_units, cells.nbytes))
    return nets


# Stanza windows up to this many rows are summed afresh for every row when
# the (unit, time slice) cells are folded into unit networks natively.
_FRESH_WINDOW_ROWS = 64


def _folds_natively(s: Settings, keep_rows: bool) -> bool:
    """Whether the rows can be accumulated a unit at a time natively, each
    unit's (unit, time slice) cells folded into its network and never held."""
    return (
        not keep_rows and s.accumulation == "stanza" and not s.directed
        and s.window_back >= 1 and s.window_forward >= 0 and s.window_back + s.window_forward <= _FRESH_WINDOW_ROWS
    )


def _folded(d: Design, s: Settings, n_t: int, K: int, order, bounds, products) -> np.ndarray:
    """Unit networks (K connections) accumulated a unit at a time (through
    its time slices, if any); ``products``, when given, takes what placing
    the cells needs."""
    in_order = _in_order(order)
    X = d.X if in_order else d.X[order]
    T = max(n_t, 1)
    cells = d.unit_idx * T + d.time_idx if n_t else d.unit_idx
    nets, per_cell = _rz.accumulation.accumulate_stanza_slices(
        X, np.asarray(bounds, dtype=np.int64), np.ascontiguousarray(cells if in_order else cells[order], dtype=np.int64),
        d.n_units, T, products.R if products is not None else np.zeros((K, 0)),
        s.window_back, s.window_forward, s.binary,
    )
    if products is not None:
        products.take(per_cell)
    return nets


def accumulate(d: Design, s: Settings, keep_rows: bool = False, cell_products=None, fold: bool = False) -> Networks:
    """Unit networks (and time-slice cells) of the design's rows.

    With a time column, ``cell_products`` (a
    :class:`radozived.trajectories.CellProducts`, when given) takes what
    placing each cell needs while the cells are summed into unit networks.
    ``fold`` asks for the rows to be accumulated a unit at a time where the
    settings allow it (undirected stanza windows of a few rows): the same
    networks, bit for bit, without holding the cells (``slices`` is None)
    and without progress reports within the step."""
    p = d.X.shape[1]
    K = p * p if s.directed else p * (p - 1) // 2
    n_units = d.n_units
    n_t = len(d.time_labels) if d.time_idx is not None else 0

    def check(src, rows):
        if not np.isfinite(rows).all():
            _overflow(d, src, rows)

    order, bounds = conversation_rows(d.conv_idx)
    progress = _Progress(s.progress, "accumulating conversations", len(bounds) - 1)
    if fold and _folds_natively(s, keep_rows):
        nets = _folded(d, s, n_t, K, order, bounds, cell_products if n_t else None)
        progress(len(bounds) - 1)
        progress.close()
        sq = _check_lengths(d, nets, lambda: _locate_overflow(d, s, order, bounds, check))
        return Networks(values=nets, labels=connection_labels(d.codes, s.directed), squared_lengths=sq)
    # With time slices rows are credited to (unit, time slice) only; unit
    # networks are the sums over time slices, which saves a second pass.
    keys = d.unit_idx * n_t + d.time_idx if n_t else d.unit_idx
    sums = _zeros((n_units * n_t if n_t else n_units, K))
    # Stanza rows are summed natively, each added onto its unit's (or cell's)
    # sum in conversation order, however the conversations are batched; the
    # rows themselves are formed only when they are kept.
    native = s.accumulation == "stanza"
    per_row = np.zeros((len(d.unit_idx), K)) if keep_rows else None

    def keep(src, out, pos=None):
        rows = out if pos is None else out[pos]
        check(src, rows)
        per_row[src] = rows

    try:
        if native:
            _stanza_into(d, s, sums, keys, order, bounds, progress)
            if per_row is not None:
                for _, src, out, pos in _conversations(d, s, order, bounds):
                    keep(src, out, pos)
        else:
            sink = _adder(sums, keys, check)
            for done, src, out, pos in _conversations(d, s, order, bounds):
                if per_row is not None:
                    keep(src, out, pos)
                sink(src, out, pos)
                progress(done)
    finally:
        progress.close()
    nets = _slice_sums(sums, n_units, n_t, cell_products) if n_t else sums
    sq = _check_lengths(d, nets, (lambda: _locate_overflow(d, s, order, bounds, check)) if native else None)
    return Networks(
        values=nets, labels=connection_labels(d.codes, s.directed),
        slices=sums if n_t else None, row_connections=per_row, squared_lengths=sq,
    )
