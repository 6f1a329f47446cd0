"""The standard ENA analysis as one call: coded rows in, labelled results out.

``analyze`` runs the stages in order; each stage is a plain function of the
previous stages' objects and can run on its own:

options (Settings) -> table (Design) -> accumulate (Networks) -> space (Space)
-> fit (Fit) -> stats (Tests) -> trajectories.
"""

from __future__ import annotations

import datetime as _dt
import time as _time
from dataclasses import fields
from typing import Callable, Sequence

import pandas as pd

from .accumulate import accumulate
from .fit import fit_nodes, goodness_table, undetermined_note
from .options import UNBOUNDED, Tensor, WorkflowError, make_settings
from .result import EnaResult, package_version
from .space import build_space
from .stats import group_tests
from .table import read_design, read_table
from .trajectories import cells_with_rows, trajectories

__all__ = ["UNBOUNDED", "WorkflowError", "Tensor", "EnaResult", "analyze", "read_table"]


class _Clock:
    def __init__(self):
        self.timings: dict[str, float] = {}
        self.t0 = _time.perf_counter()

    def lap(self, name: str) -> None:
        now = _time.perf_counter()
        self.timings[name] = now - self.t0
        self.t0 = now


def analyze(
    data,
    units,
    conversation,
    codes,
    *,
    groups: str | None = None,
    contrast: Sequence | None = None,
    accumulation: str = "stanza",
    window_back: int = 4,
    window_forward: int = 0,
    binary: bool = True,
    directed: bool = False,
    decay: Callable | None = None,
    weight: str | bool = "binary",
    tensor: Tensor | None = None,
    normalize: str | None = "normalize",
    rotation: str | None = None,
    target: str | None = None,
    covariates: Sequence[str] = (),
    target_categorical: bool | None = None,
    target2: str | None = None,
    time: str | None = None,
    num_dims: int = 2,
    conf_level: float = 0.95,
    missing_codes: str = "error",
    sep: str | None = None,
    text: str | None = None,
    progress=False,
    client=None,
    scheduler: str | None = None,
    workers: int | None = None,
) -> EnaResult:
    """Run the standard ENA analysis on a table of coded rows.

    Parameters
    ----------
    data : DataFrame or the path of a text file (separated by commas,
        semicolons or tabs; UTF-8), an .xlsx workbook or a Parquet file, one
        row per coded line. Unit, conversation, group and time columns are
        read as text exactly as written.
    units, conversation : column name(s); a unit or conversation is one
        combination of their values (labels joined with ".").
    codes : the code columns (at least two). Values: numbers >= 0 (0/1 or
        counts), booleans, or true/false, yes/no, y/n in any letter case.
    groups : column naming each unit's group; with two or more groups the
        default rotation is a means rotation contrasting them.
    contrast : pairs of group labels for the means-rotation axes, e.g.
        ``[("A", "B")]``; a single pair may be given as ``("A", "B")``.
        Default: consecutive pairs of the groups in sorted order.
    accumulation : "stanza" (moving window per conversation), "unit"
        (ground/response over all earlier rows of the conversation,
        weighted by ``decay``), or "tensor" (see :class:`Tensor`).
    window_back, window_forward, binary : stanza window (rows, focal row
        included; ``UNBOUNDED`` or "all" for all earlier rows) and binary
        counts.
        A forward window never reaches past the end of its conversation:
        every row's connections touch the row or join its earlier rows to
        its later ones.
    directed : directed (ordered) networks instead of undirected ones.
    decay : for "unit": callable mapping a float array of distances to
        weights; default equal weights.
    weight : weight model applied per response row before crediting it to
        the unit, for "unit" and "tensor": "binary", "product", "sqrt",
        "log1p".
    normalize : "normalize" (unit length rows), "scale" (divide by the
        largest norm) or None.
    rotation : "svd", "means" or "gmr"; default "gmr" with a ``target``,
        "means" with ``groups``, else "svd". Axis signs are fixed: a
        means-rotation axis points from the first group of its pair to the
        second; other axes have their largest-magnitude loading positive.
    target, covariates, target_categorical, target2 : for "gmr": unit-level
        columns; the first axis is the direction explained by ``target``
        after adjusting for ``covariates``; ``target2`` gives a second GMR
        axis, else the second axis is the leading SVD axis of the rest.
    time : column for trajectories of group means (needs ``groups``).
    num_dims : axes used for node positions, goodness of fit and plots.
    conf_level : level of the confidence intervals.
    missing_codes : what a missing code value means: "error" (refuse, the
        default), "zero" (code absent) or "drop" (drop the row).
    sep : field separator of a text file (default: detected).
    text : column holding each row's line of discourse, for the report's
        excerpts (each row's own connections are then kept).
    progress : True to report accumulation progress on stderr when it takes
        long, or a callable ``(label, done, total)``.
    client, scheduler, workers : run reading and accumulation on a Dask
        cluster: a ``distributed.Client``, a scheduler address, or the number
        of worker threads of a local cluster to start in this process. A
        ``dask.dataframe.DataFrame`` as ``data`` also takes this path; then
        ``data`` may also be a Parquet folder or a glob of CSV files. Every
        later stage runs here as usual (see docs/scaling.md).
    """
    clock = _Clock()
    s = make_settings(
        units, conversation, codes, groups=groups, contrast=contrast, accumulation=accumulation,
        window_back=window_back, window_forward=window_forward, binary=binary, directed=directed, decay=decay,
        weight=weight, tensor=tensor, normalize=normalize, rotation=rotation, target=target, covariates=covariates,
        target_categorical=target_categorical, target2=target2, time=time, num_dims=num_dims,
        conf_level=conf_level, missing_codes=missing_codes, sep=sep, text=text, progress=progress,
    )
    if client is not None or scheduler is not None or workers is not None or _is_dask_frame(data):
        from .distributed import analyze_distributed

        return analyze_distributed(data, s, client=client, scheduler=scheduler, workers=workers)
    design = read_design(data, s)
    clock.lap("read")
    networks = accumulate(design, s, keep_rows=s.text is not None)
    clock.lap("accumulate")
    return model_from_networks(design, networks, s, clock)


def _is_dask_frame(data) -> bool:
    # Without importing dask unless the object comes from it.
    return type(data).__module__.split(".")[0] == "dask"


def model_from_networks(design, networks, s, clock=None) -> EnaResult:
    """Every stage after accumulation: space, fit, group tests, trajectories.

    ``design`` needs only its unit-level parts here (units, labels, groups,
    time slices, counts), so networks accumulated elsewhere (for example on
    a cluster, part by part) finish the same way.
    """
    clock = clock or _Clock()
    space = build_space(networks.values, design, s)
    clock.lap("space")
    D = min(s.num_dims, len(space.axis_names))
    fit = fit_nodes(space.line_weights, space.points, design.codes, D, s.directed, s.conf_level)
    clock.lap("fit")
    res = _result(design, networks, space, fit, s, D)
    if s.groups is not None:
        t = group_tests(
            space.points, space.line_weights, design.group_of_unit, design.group_labels, space.contrast[0],
            space.axis_names[:D], networks.labels, s.conf_level,
        )
        # Every table the group stage produced becomes the result's field of that name.
        for f in fields(t):
            setattr(res, f.name, getattr(t, f.name))
        res.stages["tests"] = t
        clock.lap("group_stats")
    if s.time is not None:
        if design.cell_rows is not None:
            has_rows = design.cell_rows > 0
        else:
            has_rows = cells_with_rows(design.unit_idx, design.time_idx, design.n_units, len(design.time_labels))
        res.trajectories, res.trajectory_curves = trajectories(
            networks.slices, design.n_units, design.time_labels, design.group_of_unit, space, D, has_rows=has_rows
        )
        clock.lap("trajectories")
    res.timings = clock.timings
    return res


def _notes(design, fit, s) -> list[str]:
    notes = design.reading_notes()
    if fit.undetermined:
        notes.append(undetermined_note(fit.undetermined))
    if s.directed and s.accumulation == "stanza" and s.window_forward > 0:
        # Kept in the settings as given, so the note says it went unused.
        forward = "'all'" if s.window_forward == UNBOUNDED else s.window_forward
        notes.append(f"directed networks look back only: window_forward = {forward} was not used")
    return notes


def _result(design, networks, space, fit, s, D) -> EnaResult:
    idx = design.units.index
    axes = space.axis_names
    conn = networks.labels
    settings = s.record()
    settings.update(
        num_dims=D, weight=s.weight if s.accumulation != "stanza" else None,
        rows=int(len(design.unit_idx)), rows_dropped=design.rows_dropped, conversations=len(design.conv_labels),
    )
    return EnaResult(
        settings=settings,
        codes=list(design.codes),
        units=design.units,
        networks=pd.DataFrame(networks.values, index=idx, columns=conn),
        line_weights=pd.DataFrame(space.line_weights, index=idx, columns=conn),
        rotation=pd.DataFrame(space.rotation, index=pd.Index(conn, name="connection"), columns=axes),
        eigenvalues=pd.Series(space.eigenvalues, index=axes, name="eigenvalue"),
        points=pd.DataFrame(space.points, index=idx, columns=axes),
        variance_explained=pd.Series(space.variance_explained, index=axes, name="variance_explained"),
        nodes=pd.DataFrame(fit.nodes, index=pd.Index(design.codes, name="code"), columns=axes[:D]),
        centroids=pd.DataFrame(fit.centroids, index=idx, columns=axes[:D]),
        node_weights=pd.DataFrame(fit.weights, index=idx, columns=design.codes),
        goodness_of_fit=goodness_table(fit, axes[:D]),
        notes=_notes(design, fit, s),
        provenance={
            "version": package_version(),
            "input": design.source,
            "rows_read": int(design.rows_read),
            "rows_used": int(len(design.unit_idx)),
            "rows_dropped": design.rows_dropped,
            "dropped": dict(design.dropped),
            "created": _dt.datetime.now(_dt.timezone.utc).isoformat(timespec="seconds"),
        },
        stages={"design": design, "networks": networks, "space": space, "fit": fit, "settings": s},
    )
