"""radozived: epistemic network analysis in a few lines.

The numerical steps run in the compiled extension ``_radozived``; this package
wires them into the standard analysis::

    import radozived as rz
    res = rz.analyze("data.csv", units=["team", "speaker"], conversation="team",
                     codes=["A", "B", "C"], groups="condition")
    print(res.summary())
    res.to_folder("out")

Plots live in :mod:`radozived.plots` (matplotlib, imported on first use).
"""

from .model import analyze
from .model_io import load_model
from .options import UNBOUNDED, Settings, Tensor, WorkflowError, make_settings
from .result import EnaResult
from .table import read_table
from .sample import generate_sample, load_sample, sample_path

__all__ = [
    "UNBOUNDED",
    "EnaResult",
    "Settings",
    "Tensor",
    "WorkflowError",
    "analyze",
    "load_model",
    "make_settings",
    "read_table",
    "generate_sample",
    "load_sample",
    "sample_path",
]
