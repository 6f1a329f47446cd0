"""The space: line weights, centring, rotation, unit points.

Axis orientation is fixed so that the same data always gives the same
picture: a means-rotation axis points from the first group of its pair to
the second (the second group's mean is positive); every other axis (SVD,
generalized means) has its largest-magnitude loading positive.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pandas as pd

import _radozived as _rz

from .options import Settings, WorkflowError, fmt_names
from .table import Design

__all__ = ["Space", "line_weights", "build_space", "contrast_pairs", "place", "place_line_weights"]


@dataclass
class Space:
    """A fitted space, enough to place any network in it.

    ``normalize`` and ``scale`` say how networks become line weights (for
    "scale", every network is divided by ``scale``, the largest unit network
    length of the fitted data); ``centre`` is the mean line-weight vector of
    the fitted units; ``rotation`` the connections x axes matrix.
    """

    normalize: str | None
    scale: float
    centre: np.ndarray
    rotation: np.ndarray
    axis_names: list
    eigenvalues: np.ndarray
    line_weights: np.ndarray
    points: np.ndarray
    variance_explained: np.ndarray
    contrast: list


def line_weights(nets: np.ndarray, normalize: str | None, scale: float = 1.0) -> np.ndarray:
    """Networks as line weights: unit length, divided by ``scale``, or as they are."""
    if normalize == "normalize":
        return _rz.normalization.normalize_networks(nets)
    if normalize == "scale":
        return nets / scale if scale > 0 else nets.copy()
    return nets.copy()


def place(space: Space, nets: np.ndarray) -> np.ndarray:
    """Points of networks in a fitted space: its line weights, its centre, its axes."""
    return place_line_weights(space, line_weights(nets, space.normalize, space.scale))


def place_line_weights(space: Space, lw: np.ndarray) -> np.ndarray:
    """Points of line weights already made with the space's normalisation
    (``place`` without normalising twice when the line weights are kept)."""
    return centred_points(lw, space.centre, space.rotation)


# Rows per block when line weights are centred and rotated.
_BLOCK_ROWS = 8192


def centred_points(lw: np.ndarray, centre: np.ndarray, R: np.ndarray) -> np.ndarray:
    """(lw - centre) @ R, a block of rows at a time into one result: no
    centred copy of all the line weights is made. A space's own points are
    made here too, so placing its line weights again gives them bit for bit."""
    n = lw.shape[0]
    out = np.empty((n, R.shape[1]))
    block = np.empty((min(n, _BLOCK_ROWS), lw.shape[1]))
    for a in range(0, n, _BLOCK_ROWS):
        b = min(a + _BLOCK_ROWS, n)
        np.subtract(lw[a:b], centre, out=block[: b - a])
        np.matmul(block[: b - a], R, out=out[a:b])
    return out


def contrast_pairs(contrast, group_labels, groups) -> list:
    if contrast is None:
        return [(group_labels[i], group_labels[i + 1]) for i in range(len(group_labels) - 1)]
    pairs = list(contrast)
    if len(pairs) == 2 and all(not isinstance(x, (list, tuple)) for x in pairs):
        pairs = [tuple(pairs)]
    out = []
    by_str = {str(g): g for g in group_labels}
    for pr in pairs:
        if len(pr) != 2:
            raise WorkflowError(f"each contrast must name two groups, got {pr!r}")
        resolved = []
        for g in pr:
            if g in group_labels:
                resolved.append(g)
            elif str(g) in by_str:
                resolved.append(by_str[str(g)])
            else:
                raise WorkflowError(f"contrast group {str(g)!r} is not a group of {groups!r} (groups: {fmt_names(group_labels)})")
        if resolved[0] == resolved[1]:
            raise WorkflowError(f"a contrast needs two different groups, got {str(resolved[0])!r} twice")
        out.append(tuple(resolved))
    if not out:
        raise WorkflowError("no contrast given")
    return out


def _gmr_model(d: Design, col, categorical, covariates):
    t = d.unit_values(col)
    is_cat = categorical if categorical is not None else not pd.api.types.is_numeric_dtype(t)
    if is_cat:
        cats = sorted(pd.unique(t.astype(str)))
        if len(cats) < 2:
            raise WorkflowError(f"target column {col!r} has fewer than two groups")
        codes = pd.Categorical(t.astype(str), categories=cats).codes.astype(np.float64)
        dummies = np.column_stack([(codes == k).astype(float) for k in range(1, len(cats))])
        tcols, tvec, ngr = dummies, codes, len(cats)
    else:
        tvec = pd.to_numeric(t, errors="coerce").to_numpy(dtype=np.float64)
        if not np.isfinite(tvec).all():
            raise WorkflowError(f"target column {col!r} must be numeric (or pass target_categorical=True)")
        tcols, ngr = tvec[:, None], 0
    cov = []
    for c in covariates:
        v = d.unit_values(c)
        if pd.api.types.is_numeric_dtype(v):
            cov.append(v.to_numpy(dtype=np.float64)[:, None])
        else:
            cov.append(pd.get_dummies(v.astype(str), drop_first=True, dtype=float).to_numpy())
    M = np.column_stack([tcols] + cov) if cov else tcols
    if not np.isfinite(M).all():
        raise WorkflowError("covariates must be complete and numeric (or categorical)")
    return np.ascontiguousarray(M, dtype=np.float64), tvec, list(range(tcols.shape[1])), bool(is_cat), ngr


def _gmr_call(d: Design, centred, s: Settings, second: bool):
    xm, xt, x1, xc, xg = _gmr_model(d, s.target, s.target_categorical, s.covariates)
    if second:
        ym, yt, y1, yc, yg = _gmr_model(d, s.target2, None, s.covariates)
    else:
        ym, yt, y1, yc, yg = np.zeros((0, 0)), np.zeros(0), [], False, 0
    return _rz.rotation.generalized_means_rotation(centred, xm, xt, x1, xc, xg, [], second, ym, yt, y1, yc, yg)


def _gmr(d: Design, centred, s: Settings):
    second = s.target2 is not None
    try:
        return _gmr_call(d, centred, s, second)
    except RuntimeError as exc:
        msg = str(exc)
        if "gmr_direction" in msg and ("zero variance" in msg or "zero norm" in msg):
            # The same failure without the second target places it on the first.
            role, col = "target", s.target
            if second:
                try:
                    _gmr_call(d, centred, s, False)
                    role, col = "target2", s.target2
                except RuntimeError:
                    pass
            why = "has the same value for every unit" if "variance" in msg else "explains no direction among the unit points"
            if "zero norm" in msg and s.covariates:
                why += " once the covariates are accounted for"
            raise WorkflowError(
                f"{role} column {col!r} {why}, so it gives no axis; choose another {role} or rotation='svd'"
            ) from None
        if "y_vector" in msg:
            if second:
                raise WorkflowError(
                    f"target2 column {s.target2!r} gives the same direction as target {s.target!r}, so it gives no "
                    "second axis; choose another target2 or leave it out"
                ) from None
            raise WorkflowError(
                f"the unit points vary only along the axis of target {s.target!r}: there is no second axis; "
                "use rotation='svd' or add codes"
            ) from None
        raise


def _check_means(centred, d: Design, pairs: list, idx: list) -> None:
    """Refuse a contrast whose two groups have the same mean network, as the
    means rotation sees them (each pair after the earlier axes are removed)."""
    X = centred.copy()
    # The rotation's own threshold is 1e-12; relative to the data's size a
    # smaller difference is rounding noise, not a direction.
    tol = max(1e-12, 1e-10 * float(np.abs(centred).max(initial=0.0)))
    for k, ((a, b), (ia, ib)) in enumerate(zip(pairs, idx)):
        diff = X[ia].mean(axis=0) - X[ib].mean(axis=0)
        r = float(np.sqrt(diff @ diff))
        if not r > tol:
            after = " once the earlier contrasts' axes are removed" if k else ""
            raise WorkflowError(
                f"groups {str(a)!r} and {str(b)!r} have the same mean network{after}, so a means rotation has no "
                "axis between them; contrast other groups or use rotation='svd'"
            )
        u = diff / r
        X -= np.outer(X @ u, u)


def _rotate(centred, d: Design, s: Settings, pairs: list):
    if s.rotation == "svd":
        return _rz.rotation.ena_svd(centred)
    if s.rotation == "means":
        K = centred.shape[1]
        idx = [
            (np.flatnonzero(d.group_of_unit == a).tolist(), np.flatnonzero(d.group_of_unit == b).tolist())
            for a, b in pairs
        ]
        if len(idx) > K:
            raise WorkflowError(f"{len(idx)} contrasts need at least as many connections; there are {K}")
        _check_means(centred, d, pairs, idx)
        return _rz.rotation.means_rotation(centred, idx)
    return _gmr(d, centred, s)


def orient(R: np.ndarray, points: np.ndarray, axis_names: list, d: Design, pairs: list) -> None:
    """Fix the sign of each column of ``R`` in place (see the module docstring)."""
    for k, name in enumerate(axis_names):
        if name.startswith("MR") and name[2:].isdigit() and int(name[2:]) <= len(pairs):
            a, b = pairs[int(name[2:]) - 1]
            pa = points[d.group_of_unit == a, k].mean()
            pb = points[d.group_of_unit == b, k].mean()
            flip = pb < pa
        else:
            col = R[:, k]
            flip = col.size > 0 and col[np.argmax(np.abs(col))] < 0
        if flip:
            R[:, k] = -R[:, k]


def build_space(nets: np.ndarray, d: Design, s: Settings) -> Space:
    """Normalise, centre and rotate the unit networks into a space."""
    n_units, K = nets.shape
    scale = 1.0
    if s.normalize == "scale" and n_units:
        norms = np.linalg.norm(nets, axis=1)
        norms = norms[np.isfinite(norms)]
        scale = float(norms.max()) if norms.size else 1.0
    lw = line_weights(nets, s.normalize, scale)
    if n_units < 2:
        raise WorkflowError(f"need at least two units to build a space, found {n_units}")
    # Centred exactly as new networks are placed later (see place()).
    centre = lw.mean(axis=0)
    centred = lw - centre
    pairs = contrast_pairs(s.contrast, d.group_labels, s.groups) if (s.rotation == "means" or s.groups is not None) else []
    rot = _rotate(centred, d, s, pairs)
    axis_names = list(rot.column_names)
    R = np.array(rot.rotation)
    if R.shape != (K, K):
        raise WorkflowError("the rotation failed (the SVD did not converge)")
    orient(R, centred @ R, axis_names, d, pairs)
    points = centred_points(lw, centre, R)
    var = points.var(axis=0, ddof=1)
    total = var.sum()
    var_expl = var / total if total > 0 else np.zeros_like(var)
    return Space(
        normalize=s.normalize, scale=scale, centre=centre, rotation=R, axis_names=axis_names,
        eigenvalues=np.asarray(rot.eigenvalues), line_weights=lw, points=points,
        variance_explained=var_expl, contrast=pairs,
    )
