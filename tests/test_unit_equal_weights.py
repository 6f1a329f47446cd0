"""With equal weights, per-row unit accumulation over every row of a context
is directed stanza accumulation with an unbounded backward window: both take
all earlier rows as the ground of each row. The workflow relies on this to
accumulate without a Python call per row."""
import numpy as np
import pytest

from _radozived import accumulation as acc

UNBOUNDED = 2**31 - 1


@pytest.mark.parametrize("kind", ["binary", "counts", "real"])
@pytest.mark.parametrize("n, p", [(1, 3), (7, 1), (40, 5)])
def test_equal_weight_rows_are_unbounded_directed_stanza(kind, n, p):
    rng = np.random.default_rng(7)
    codes = {"binary": (rng.random((n, p)) < 0.4).astype(float),
             "counts": rng.integers(0, 4, size=(n, p)).astype(float),
             "real": rng.random((n, p))}[kind]
    per_row = acc.accumulate_unit_with_rows(codes, list(range(n)), lambda h, idx: np.ones(len(idx)), True)
    stanza = acc.accumulate_stanza(codes, UNBOUNDED, 0, False, True)
    if kind == "real":  # sums formed in another order
        np.testing.assert_allclose(per_row.row_networks, stanza, rtol=1e-13, atol=1e-13)
    else:
        np.testing.assert_array_equal(per_row.row_networks, stanza)
