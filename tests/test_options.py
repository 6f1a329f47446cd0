"""Options are checked once: each refusal names the option, the accepted values and the limit."""

import re

import numpy as np
import pytest

from radozived import UNBOUNDED, Tensor, WorkflowError
from radozived.options import make_settings

BASE = ("speaker", "conv", ["A", "B"])


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(num_dims=None), "num_dims must be a whole number >= 1, not None"),
        (dict(num_dims=0), "num_dims must be a whole number >= 1, not 0"),
        (dict(num_dims=1.5), "num_dims must be a whole number >= 1, not 1.5"),
        (dict(conf_level="0.9"), "conf_level must be a number between 0 and 1 (exclusive), not '0.9'"),
        (dict(conf_level=float("nan")), "conf_level must be a number between 0 and 1 (exclusive), not nan"),
        (dict(conf_level=1), "conf_level must be a number between 0 and 1 (exclusive), not 1"),
        (dict(window_back=float("nan")), f"window_back must be a whole number of rows from 0 to {UNBOUNDED}, or 'all', not nan"),
        (dict(window_back=float("inf")), f"window_back must be a whole number of rows from 0 to {UNBOUNDED}, or 'all', not inf"),
        (dict(window_back=2**40), f"window_back must be a whole number of rows from 0 to {UNBOUNDED}, or 'all', not 1099511627776"),
        (dict(window_back=-1), f"window_back must be a whole number of rows from 0 to {UNBOUNDED}, or 'all', not -1"),
        (dict(window_forward="some"), f"window_forward must be a whole number of rows from 0 to {UNBOUNDED}, or 'all', not 'some'"),
        (dict(window_back=True), f"window_back must be a whole number of rows from 0 to {UNBOUNDED}, or 'all', not True"),
        (dict(weight="bogus"), "weight must be 'binary', 'product', 'sqrt' or 'log1p' (or True/False), not 'bogus'"),
        (dict(weight=2), "weight must be 'binary', 'product', 'sqrt' or 'log1p' (or True/False), not 2"),
        (dict(binary="no"), "binary must be True or False, not 'no'"),
        (dict(directed=2), "directed must be True or False, not 2"),
        (dict(accumulation="window"), "accumulation must be 'stanza', 'unit' or 'tensor', not 'window'"),
        (dict(normalize="length"), "normalize must be 'normalize', 'scale' or None, not 'length'"),
        (dict(rotation="pca"), "rotation must be 'svd', 'means' or 'gmr', not 'pca'"),
        (dict(missing_codes="skip"), "missing_codes must be 'error', 'zero' or 'drop', not 'skip'"),
        (dict(sep=",,"), "sep must be one character such as ',', ';' or a tab ('\\t'), or None to detect it, not ',,'"),
        (dict(decay=2.0), "decay must be a function of the distances (or None), not 2.0"),
        (dict(progress="yes"), "progress must be True, False or a function (label, done, total), not 'yes'"),
        (dict(groups=3), "groups must be a column name (text) or None, not 3"),
        (dict(covariates=["age", 3], target="t"), "covariates must be column names (text), not 3"),
        (dict(contrast="AB", groups="g"), "contrast must be a pair of group labels or a list of pairs, not 'AB'"),
        (dict(contrast=[("x", "y")]), "a contrast of groups needs a grouping column (groups=...)"),
        (dict(groups="A"), "column 'A' is given both as a code and as a unit, conversation, group or time column"),
        (dict(accumulation="tensor", tensor=[1, 2]), "tensor must be a radozived.Tensor, not list"),
    ],
)
def test_bad_options(kwargs, message):
    with pytest.raises(WorkflowError, match=re.escape(message) + "$"):
        make_settings(*BASE, **kwargs)


@pytest.mark.parametrize(
    "tensor, message",
    [
        (Tensor(values=[0.9, 4.0], dims=[2]),
         "tensor weight 0.9 (value 0) is not a whole number from 0 to 2147483647: the weight of a responding row is counted in whole numbers"),
        (Tensor(values=[float("nan"), 4.0], dims=[2]),
         "tensor weight nan (value 0) is not a whole number from 0 to 2147483647: the weight of a responding row is counted in whole numbers"),
        (Tensor(values=[1.0, 2.5], dims=[2]), "tensor window 2.5 (value 1) must be a whole number from 0 to 2147483647"),
        (Tensor(values=[1, 1, 2, -1.5], dims=[2, 2], factors=["f"]), "tensor window -1.5 (value 3) must be a finite number >= 0"),
        (Tensor(values=[1, 2, 3], dims=[3]), "the last tensor axis must have length 2 (weight, window), not 3"),
        (Tensor(values=[1, 2], dims=[2, 2]), "tensor dims must have one entry per factor plus one (expected 1, got 2)"),
        (Tensor(values=[1, 2, 3], dims=[1, 2], factors=["f"]), "tensor has 3 values but dims [1, 2] need 2"),
        (Tensor(values=[1, 2, 3, 4], dims=[2, 2], factors=["f"], receiver=[1]), "tensor receiver axis 1 is not a factor axis (0 to 0)"),
        (Tensor(values=["a", 1], dims=[2]), "tensor values must be real numbers"),
    ],
)
def test_bad_tensors(tensor, message):
    with pytest.raises(WorkflowError, match=re.escape(message) + "$"):
        make_settings(*BASE, accumulation="tensor", tensor=tensor)


def test_accepted_spellings_are_normalised():
    s = make_settings(
        "speaker", ["conv"], ("A", "B"), window_back="All", window_forward=np.int64(2), binary=np.True_, directed=0,
        sep="\\t", covariates="age", target="t", num_dims=3.0, conf_level=np.float32(0.9), weight="SQRT",
        accumulation="tensor", tensor=Tensor(values=[1, 3, 2, 3], dims=[2, 2], factors="role"),
    )
    assert (s.window_back, s.window_forward, s.binary, s.directed) == (UNBOUNDED, 2, True, False)
    assert s.sep == "\t" and s.covariates == ("age",) and s.num_dims == 3
    # A single column name is one column, never its letters.
    assert s.tensor.factors == ("role",) and s.tensor.dims == (2, 2)
    assert s.units == ("speaker",) and s.conversation == ("conv",)
    assert s.rotation == "gmr"
