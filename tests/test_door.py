import math
import re

import numpy as np
import pytest
from numpy.testing import assert_allclose, assert_array_equal

import _radozived

door = _radozived.door
NAN = float("nan")


# Plain references, one window or one step at a time.
def lookback_reference(block, size, mean=False, linear=False, segment_ids=()):
    block = np.asarray(block, dtype=float)
    n, m = block.shape
    out = np.zeros((n, m))
    if n == 0 or m == 0:
        return out
    length = size if size >= 1 else 1
    ids = list(segment_ids)
    use_ids = len(ids) > 0 and len(ids) >= n
    for i in range(n):
        start = max(0, i - length + 1)
        if use_ids:
            for j in range(i, start - 1, -1):
                if ids[j] != ids[i]:
                    start = j + 1
                    break
        acc = [0.0] * m
        wsum = [0.0] * m
        for j in range(start, i + 1):
            d = float(j - start + 1) if linear else 1.0
            for k in range(m):
                v = float(block[j, k])
                if not math.isnan(v):
                    acc[k] = v * d + acc[k]
                    wsum[k] = wsum[k] + d
        for k in range(m):
            if mean:
                out[i, k] = acc[k] / wsum[k] if wsum[k] > 0 else NAN
            else:
                out[i, k] = acc[k]
    return out


def ema_reference(block, alpha, segment_ids=()):
    block = np.asarray(block, dtype=float)
    n, m = block.shape
    out = np.zeros((n, m))
    if n == 0 or m == 0:
        return out
    a = max(alpha, 1e-6) if alpha < 1 else 1.0
    ids = list(segment_ids)
    use_ids = len(ids) > 0 and len(ids) >= n
    out[0] = block[0]
    for i in range(1, n):
        for k in range(m):
            prev, x = out[i - 1, k], block[i, k]
            if (use_ids and ids[i - 1] != ids[i]) or math.isnan(prev):
                out[i, k] = x
            else:
                x = prev if math.isnan(x) else x
                out[i, k] = (1 - a) * prev + a * x
    return out


def random_segments(rng, n):
    # Runs of random length, ids sometimes reused after a change.
    ids, current = [], 0
    while len(ids) < n:
        ids += [current] * int(rng.integers(1, 30))
        current = int(rng.integers(0, 3))
    return ids[:n]


@pytest.fixture(scope="module")
def counts():
    rng = np.random.default_rng(12345)
    block = rng.poisson(2.0, size=(157, 4)).astype(float) - 1.0
    block[rng.random(block.shape) < 0.15] = NAN
    block[40:75, 2] = NAN  # windows holding only NaN
    return block, random_segments(rng, block.shape[0])


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((2,), {}, [1, 3, 5, 7]),
        ((3, True, True), {}, [1, 5 / 3, 7 / 3, 10 / 3]),
        ((), {"segment_ids": [0, 0, 1, 1]}, [1, 3, 3, 7]),
        ((), {"segment_ids": [0, 0, 1]}, [1, 3, 6, 10]),  # too short: ignored
        ((), {"segment_ids": [0, 0, 1, 1, 2, 2]}, [1, 3, 3, 7]),  # extra ids ignored
        ((0,), {}, [1, 2, 3, 4]),
        ((-5,), {}, [1, 2, 3, 4]),
    ],
)
def test_lookback_documented_examples(args, kwargs, expected):
    block = np.array([[1.0], [2.0], [3.0], [4.0]])
    assert_allclose(door.lookback_block(block, *args, **kwargs).ravel(), expected, rtol=1e-15)


@pytest.mark.parametrize("size", [-2, 1, 2, 3, 7, 20, 64, 2**31 - 1])
@pytest.mark.parametrize("mean, linear", [(False, False), (True, False), (False, True), (True, True)])
@pytest.mark.parametrize("segmented", [False, True])
def test_lookback_integer_blocks_match_reference_exactly(counts, size, mean, linear, segmented):
    block, ids = counts
    ids = ids if segmented else []
    got = door.lookback_block(block, size, mean, linear, ids)
    assert_array_equal(got, lookback_reference(block, size, mean, linear, ids))


@pytest.mark.parametrize("size", [1, 5, 20, 33])
@pytest.mark.parametrize("mean, linear", [(False, False), (True, True), (False, True)])
def test_lookback_real_blocks_match_reference_within_rounding(size, mean, linear):
    rng = np.random.default_rng(12345)
    block = rng.normal(size=(300, 3)) * np.array([1e-3, 1.0, 1e6])
    block[rng.random(block.shape) < 0.1] = NAN
    ids = random_segments(rng, 300)
    want = lookback_reference(block, size, mean, linear, ids)
    got = door.lookback_block(block, size, mean, linear, ids)
    # Same pooled terms in another grouping: the difference is a few ulps of
    # the largest pooled magnitude, at most size * (size + 1) times the column's
    # largest entry.
    for k in range(block.shape[1]):
        scale = np.nanmax(np.abs(block[:, k])) * size * (size + 1)
        assert_allclose(got[:, k], want[:, k], rtol=1e-13, atol=1e-15 * scale)


def test_lookback_huge_integers_stay_bit_exact():
    # Integers beyond the range where every partial sum is exact: the result
    # must still round exactly as the oldest-first sum does.
    rng = np.random.default_rng(12345)
    block = rng.integers(-(2**10), 2**10, size=(200, 3)).astype(float) * 2.0**50 + rng.integers(0, 2, size=(200, 3))
    for mean, linear in [(False, False), (True, True)]:
        assert_array_equal(door.lookback_block(block, 9, mean, linear), lookback_reference(block, 9, mean, linear))


@pytest.mark.parametrize("mean, linear", [(False, False), (True, False), (True, True)])
@pytest.mark.parametrize("segmented", [False, True])
def test_lookback_whole_history_windows_on_many_connections(mean, linear, segmented):
    # Windows longer than the block pool everything since the segment began:
    # a running NumPy sum per segment (oldest first, like the window sum) is
    # the oracle. Enough connections and a long enough window that they are
    # pooled in several groups, one of them holding huge integers that need
    # window-by-window sums.
    rng = np.random.default_rng(12345)
    n = 5000
    block = rng.poisson(2.0, size=(n, 19)).astype(float)
    block[:, 17] = rng.integers(-(2**10), 2**10, size=n) * 2.0**40 + rng.integers(0, 2, size=n)
    block[rng.random(block.shape) < 0.1] = NAN
    starts = np.sort(rng.choice(np.arange(1, n), size=6, replace=False)) if segmented else np.array([], int)
    ids = np.zeros(n, dtype=int)
    ids[starts] = 1
    ids = np.cumsum(ids) % 2  # ids alternate, so only the changes cut windows
    want = np.empty_like(block)
    for lo, hi in zip(np.r_[0, starts], np.r_[starts, n]):
        part = block[lo:hi]
        weights = np.arange(1.0, hi - lo + 1.0)[:, None] if linear else np.ones((hi - lo, 1))
        valid = ~np.isnan(part)
        acc = np.cumsum(np.where(valid, part, 0.0) * weights, axis=0)
        if mean:
            wsum = np.cumsum(valid * weights, axis=0)
            with np.errstate(invalid="ignore"):
                acc = np.where(wsum > 0, acc / wsum, NAN)
        want[lo:hi] = acc
    got = door.lookback_block(block, 2**31 - 1, mean, linear, ids.tolist() if segmented else [])
    assert_array_equal(got, want)


def test_lookback_infinities_follow_plain_sums():
    block = np.array([[1.0, np.inf, 2.0], [np.inf, -np.inf, 3.0], [2.0, 1.0, -np.inf], [3.0, 4.0, 5.0], [4.0, 5.0, 6.0]])
    for size in (1, 2, 3):
        for mean, linear in [(False, False), (True, True)]:
            assert_array_equal(
                door.lookback_block(block, size, mean, linear), lookback_reference(block, size, mean, linear)
            )


def test_lookback_nan_windows():
    block = np.array([[NAN, 1.0], [NAN, NAN], [NAN, 3.0]])
    assert_array_equal(door.lookback_block(block, 2), [[0, 1], [0, 1], [0, 3]])
    assert_array_equal(door.lookback_block(block, 2, True), [[NAN, 1], [NAN, 1], [NAN, 3]])
    assert_array_equal(door.lookback_block(block, 0), [[0, 1], [0, 0], [0, 3]])


@pytest.mark.parametrize(
    "block, alpha, ids, expected",
    [
        ([[1], [0], [NAN], [0]], 0.5, [], [1, 0.5, 0.5, 0.25]),
        ([[1], [0], [4], [0]], 0.5, [0, 0, 1, 1], [1, 0.5, 4, 2]),
        ([[1], [0], [4], [0]], 0.5, [0, 0, 1], [1, 0.5, 2.25, 1.125]),  # too short: ignored
        ([[1], [3], [NAN], [5]], 2.0, [], [1, 3, 3, 5]),
        ([[1], [3], [NAN], [5]], NAN, [], [1, 3, 3, 5]),
        ([[1], [3]], 0.0, [], [1, 1 + 2e-6]),
        ([[1], [3]], -4.0, [], [1, 1 + 2e-6]),
        ([[1], [3]], 1e-7, [], [1, 1 + 2e-6]),
    ],
)
def test_ema_documented_examples(block, alpha, ids, expected):
    got = door.ema_block(np.array(block, dtype=float), alpha, ids).ravel()
    assert_allclose(got, expected, rtol=1e-15)


def test_ema_leading_nan_starts_at_first_value():
    # No smoothed value exists before the first observation, so the average
    # starts there rather than leaving the whole column NaN.
    block = np.array([[NAN, 2.0], [NAN, NAN], [4.0, 6.0], [0.0, NAN]])
    got = door.ema_block(block, 0.5, [0, 0, 0, 0])
    assert_array_equal(got, [[NAN, 2.0], [NAN, 2.0], [4.0, 4.0], [2.0, 4.0]])
    # A segment that opens on NaN behaves the same way.
    got = door.ema_block(np.array([[1.0], [NAN], [8.0]]), 0.5, [0, 1, 1])
    assert_array_equal(got.ravel(), [1.0, NAN, 8.0])


@pytest.mark.parametrize("alpha", [0.1, 0.5, 0.93, 1.0])
@pytest.mark.parametrize("segmented", [False, True])
def test_ema_matches_reference(counts, alpha, segmented):
    block, ids = counts
    rng = np.random.default_rng(12345)
    real = block * rng.normal(size=block.shape)
    ids = ids if segmented else []
    # Same two products and one sum per step as the reference: exact match.
    assert_array_equal(door.ema_block(real, alpha, ids), ema_reference(real, alpha, ids))


@pytest.mark.parametrize("fn", [door.lookback_block, door.ema_block])
@pytest.mark.parametrize("shape", [(0, 0), (0, 3), (4, 0)])
def test_empty_blocks_keep_their_shape(fn, shape):
    got = fn(np.zeros(shape))
    assert got.shape == shape and got.dtype == np.float64


@pytest.mark.parametrize("fn", [door.lookback_block, door.ema_block])
def test_layouts_dtypes_and_input_untouched(fn, counts):
    block, ids = counts
    ints = np.nan_to_num(block).astype(np.int64)
    want = fn(ints.astype(float), segment_ids=ids)
    assert_array_equal(fn(ints, segment_ids=tuple(ids)), want)
    fortran = np.asfortranarray(ints.astype(float))
    before = fortran.copy()
    assert_array_equal(fn(fortran, segment_ids=np.array(ids)), want)
    assert_array_equal(fortran, before)


@pytest.mark.parametrize(
    "call",
    [
        lambda: door.lookback_block(np.ones((2, 2)), segment_ids=[0.5, 1]),
        lambda: door.lookback_block(np.ones((2, 2)), segment_ids="ab"),
        lambda: door.lookback_block(np.ones((2, 2)), segment_ids=None),
        lambda: door.lookback_block(np.ones((2, 2)), 2.0),
        lambda: door.lookback_block(np.ones((2, 2)), 2, 1),
        lambda: door.lookback_block(np.ones(3)),
        lambda: door.ema_block([[1.0, 2.0]]),
        lambda: door.ema_block(np.ones((2, 2)), "0.5"),
        lambda: door.ema_block(np.ones((2, 2)), segment_ids=[2**31, 0]),
    ],
)
def test_bad_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_docstrings_and_defaults():
    assert door.__doc__ == "Door temporal pooling and EMA smoothing"
    assert door.lookback_block.__doc__.endswith(
        "Apply sliding lookback window pool over a block of connection counts."
    )
    assert door.ema_block.__doc__.endswith(
        "Apply Exponential Moving Average (EMA) smoothing over a block of connection counts."
    )
    assert re.search(r"lookback_size: int = 20, aggregate_mean: bool = False, weighting_linear: bool = False, "
                     r"segment_ids: .* = \[\]", door.lookback_block.__doc__)
    assert re.search(r"alpha: float = 0\.1, segment_ids: .* = \[\]", door.ema_block.__doc__)
