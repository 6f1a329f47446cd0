"""Trajectories: group mean points per time slice, with fitted curves.

A slice's units are placed in the model's space exactly as new units are
projected into it (:func:`radozived.space.place`: the model's normalisation
with the model's scale factor, the model's centre, the model's rotation), so
the slice means live in the coordinates of the unit points.

Which units a slice counts: every unit with at least one row in that slice.
A unit whose rows there make no connection has an empty network for the
slice and sits at the model's image of an empty network, as a unit with an
empty network does among the model's points. ``n_units`` is the number of
units counted; ``n_active`` how many of them made a connection in the slice.
With ``active_only=True`` only those active units are counted.
"""

from __future__ import annotations

from dataclasses import replace

import numpy as np
import pandas as pd

import _radozived as _rz

from .space import Space, place
from .stats import group_codes

__all__ = ["trajectories", "cells_with_rows", "CellProducts"]


def cells_with_rows(unit_idx: np.ndarray, time_idx: np.ndarray, n_units: int, n_slices: int) -> np.ndarray:
    """Boolean (unit, time slice) matrix: True where the unit has a row in the slice."""
    has = np.zeros(n_units * n_slices, dtype=bool)
    has[np.asarray(unit_idx, dtype=np.int64) * n_slices + np.asarray(time_idx, dtype=np.int64)] = True
    return has.reshape(n_units, n_slices)


def trajectories(cells, n_units, time_labels, group_of_unit, space: Space, D: int, has_rows=None, active_only=False,
                 products=None):
    """Group mean points per time slice, in the model's space, and curves.

    ``cells`` holds the network of every (unit, time slice) cell, row
    ``unit * n_slices + slice``. ``has_rows`` is the boolean (unit, slice)
    matrix of cells with rows (see :func:`cells_with_rows`); without it only
    cells with a connection are known to have rows, as with ``active_only``.
    ``products`` (:class:`CellProducts` for ``space``'s first D axes), when
    given, holds what placing needs of every cell, already read; with its
    lengths taken from native accumulation, ``cells`` may be None.

    Returns the table of means (group, time, one column per axis, n_units,
    n_active, time_index) and the fitted curves (or None).
    """
    axis_names = space.axis_names[:D]
    n_t = len(time_labels)
    if has_rows is not None and not active_only:
        has_rows = np.asarray(has_rows, dtype=bool)
        if has_rows.shape != (n_units, n_t):
            raise ValueError(f"has_rows must have shape ({n_units}, {n_t}), not {has_rows.shape}")
        rows = np.flatnonzero(has_rows.reshape(-1))
    elif products is not None:
        rows = np.flatnonzero(products.active)
    else:
        rows = np.flatnonzero(cells.any(axis=1))
    pts, active = _place_cells(space, cells, rows, D, products=products)
    group, labels = _group_codes(group_of_unit)
    if labels is not None:
        means = _cell_means(pts, active, group[rows // n_t] * n_t + rows % n_t, len(labels) * n_t, axis_names)
        means.insert(0, "time", means.index % n_t)
        means.insert(0, "group", labels[means.index // n_t])
        means = means.reset_index(drop=True)
    else:
        frame = pd.DataFrame(pts, columns=axis_names)
        frame["group"] = group[rows // n_t]
        frame["time"] = rows % n_t
        frame["active"] = active
        agg = frame.groupby(["group", "time"], sort=True)
        means = agg[axis_names].mean()
        means["n_units"] = agg.size()
        means["n_active"] = agg["active"].sum().astype(np.int64)
        means = means.reset_index()
    means["time_index"] = means["time"].to_numpy()
    means["time"] = [time_labels[i] for i in means["time_index"]]
    return means, _curves(means, axis_names, n_t)


def _cell_means(pts, active, key, n_keys: int, axis_names) -> pd.DataFrame:
    """Mean point, count and active count of the cells of every (group,
    time slice) key that has any, indexed by key: one pass per column where
    a group-by of a row per cell would sort them."""
    n = np.bincount(key, minlength=n_keys)
    has = np.flatnonzero(n)
    cols = {a: np.bincount(key, weights=pts[:, j], minlength=n_keys)[has] / n[has] for j, a in enumerate(axis_names)}
    cols["n_units"] = n[has].astype(np.int64)
    cols["n_active"] = np.bincount(key[active], minlength=n_keys)[has].astype(np.int64)
    return pd.DataFrame(cols, index=has)


def _group_codes(group_of_unit: np.ndarray):
    """Each unit's group as a number in the sorted order of the labels, and
    the labels in that order: grouping a row per cell by a number costs far
    less than by its text. The labels themselves (and None) when some are
    missing, so that grouping leaves those out as it always has."""
    codes, labels = group_codes(group_of_unit)
    if (codes < 0).any():
        return group_of_unit, None
    return codes, labels


class CellProducts:
    """What placing needs of every cell (its raw product with the plotted
    axes, its squared length, whether it has a connection), gathered a block
    at a time by ``products(first_cell, block)`` while another pass over the
    cells has the block in cache, or taken whole from native accumulation
    (:meth:`take`), which also gives each cell's length rescaled where its
    squares underflow or overflow: the cells themselves are then not needed."""

    def __init__(self, n_cells: int, R: np.ndarray):
        self.R = np.ascontiguousarray(R)
        self.raw, self.sq = np.empty((n_cells, self.R.shape[1])), np.empty(n_cells)
        self.active = np.empty(n_cells, dtype=bool)
        self.length = None

    def __call__(self, first: int, block: np.ndarray) -> None:
        at = slice(first, first + block.shape[0])
        _products(block, self.R, self.raw[at], self.sq[at], self.active[at])

    def take(self, per_cell: np.ndarray) -> None:
        """Columns: products with the axes, squared length, active (0/1), length."""
        D = self.R.shape[1]
        self.raw, self.sq = per_cell[:, :D], per_cell[:, D]
        self.active, self.length = per_cell[:, D + 1] != 0.0, per_cell[:, D + 2]


def _products(block, R, raw, sq, active) -> None:
    np.matmul(block, R, out=raw)
    np.einsum("ij,ij->i", block, block, out=sq)
    np.not_equal(sq, 0.0, out=active)
    zero = np.flatnonzero(~active)
    if zero.size:  # tiny values whose squares underflow still connect
        active[zero] = block[zero].any(axis=1)


def _place_cells(space: Space, cells: np.ndarray, rows: np.ndarray, D: int, chunk: int = 2048, products=None):
    """Points (plotted axes) of the given cells and whether each has a connection.

    Placing is linear once a network is scaled, so a cell's point is its raw
    product with the rotation divided by its length (or the model's scale),
    minus the centre's image: each cell is read once, a block at a time while
    the block is in cache, and no line weights are stored. This equals
    normalising, centring and rotating the cell up to rounding. Cells whose
    length one pass cannot take (squares that underflow or overflow) are
    placed the usual way. ``products`` (:class:`CellProducts`) spares the
    read when another pass has made it.
    """
    R = np.ascontiguousarray(space.rotation[:, :D])
    n = rows.size
    # Lengths already rescaled where the squares fail leave no cell to place
    # the usual way (and no cells are kept to do it), nor any use for the squares.
    rescaled = products is not None and products.length is not None
    if products is not None:
        raw, active = products.raw[rows], products.active[rows]
        sq = None if rescaled else products.sq[rows]
    else:
        # A selection of most cells costs less read in place than gathered.
        in_place = 2 * n >= cells.shape[0]
        total = cells.shape[0] if in_place else n
        raw, sq, active = np.empty((total, D)), np.empty(total), np.empty(total, dtype=bool)
        for a in range(0, total, chunk):
            block = cells[a : a + chunk] if in_place else cells[rows[a : a + chunk]]
            _products(block, R, raw[a : a + chunk], sq[a : a + chunk], active[a : a + chunk])
        if in_place:
            raw, sq, active = raw[rows], sq[rows], active[rows]
    if space.normalize == "normalize":
        length = products.length[rows].copy() if rescaled else np.sqrt(sq)
        hard = None if rescaled else ~np.isfinite(length) | ((length == 0) & active)
        length[length == 0] = 1.0  # an empty cell's line weights are 0
    else:
        length = np.full(n, space.scale if space.normalize == "scale" and space.scale > 0 else 1.0)
        hard = None if rescaled else ~np.isfinite(sq)
    pts = raw / length[:, None]
    pts -= space.centre @ R
    if hard is not None and hard.any():
        plotted = replace(space, rotation=R)
        pts[hard] = place(plotted, cells[rows[hard]])
    return pts, active


def _curves(means: pd.DataFrame, axis_names: list, n_t: int):
    """Polynomial curves through each group's means on the first two axes."""
    if len(axis_names) < 2:
        return None
    curves = []
    for g, sub in means.groupby("group", sort=True):
        if len(sub) < 2:
            continue
        tt = sub["time_index"].to_numpy(dtype=np.float64) / max(n_t - 1, 1)
        fit = _rz.trajectory.fit_poly(
            np.ascontiguousarray(sub[axis_names[:2]].to_numpy(dtype=np.float64)), tt, min(3, max(len(sub) - 2, 1))
        )
        te = np.linspace(tt.min(), tt.max(), 50)
        xy = _rz.trajectory.eval_curve(np.asarray(fit["coeffs_x"]), np.asarray(fit["coeffs_y"]), te)
        c = pd.DataFrame(xy, columns=axis_names[:2])
        c.insert(0, "t", te)
        c.insert(0, "group", g)
        c["degree"] = fit["degree"]
        curves.append(c)
    return pd.concat(curves, ignore_index=True) if curves else None
