"""Trajectories: group mean points per time slice, with fitted curves."""

from __future__ import annotations

import numpy as np
import pandas as pd

import _radozived as _rz

from .space import Space, place

__all__ = ["trajectories"]


def trajectories(cells, n_units, time_labels, group_of_unit, space: Space, D: int):
    """Group mean points per time slice, in the model's space, and curves.

    ``cells`` holds the network of every (unit, time slice) cell, row
    ``unit * n_slices + slice``.
    """
    axis_names = space.axis_names[:D]
    n_t = len(time_labels)
    if space.normalize == "scale":
        lw_t = _rz.normalization.scale_networks(cells)
        pts = (lw_t - space.centre) @ space.rotation[:, :D]
    else:
        pts = place(space, cells)[:, :D]
    present = cells.any(axis=1)
    unit = np.repeat(np.arange(n_units), n_t)
    tcode = np.tile(np.arange(n_t), n_units)
    frame = pd.DataFrame(pts, columns=axis_names)
    frame["group"] = group_of_unit[unit]
    frame["time"] = tcode
    frame = frame[present]
    agg = frame.groupby(["group", "time"], sort=True)
    means = agg[axis_names].mean()
    means["n_units"] = agg.size()
    means = means.reset_index()
    means["time"] = [time_labels[i] for i in means["time"]]
    means["time_index"] = [time_labels.index(t) for t in means["time"]]
    curves = []
    if len(axis_names) >= 2:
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
    curves_df = pd.concat(curves, ignore_index=True) if curves else None
    return means, curves_df
