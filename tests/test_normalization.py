"""Row normalisation and common scaling of network matrices."""
import numpy as np
import pytest

from _radozived import normalization as norm

SQRT_HALF = 1 / np.sqrt(2.0)


def numpy_normalize(x):
    d = np.linalg.norm(x, axis=1, keepdims=True)
    ok = np.isfinite(d) & (d > 0)
    return np.where(ok, x / np.where(ok, d, 1.0), 0.0)


@pytest.mark.parametrize(
    "x, expected",
    [
        ([[3.0, 4.0], [0.0, 0.0]], [[0.6, 0.8], [0.0, 0.0]]),
        ([[np.nan, 1.0], [1.0, 1.0]], [[0.0, 0.0], [SQRT_HALF, SQRT_HALF]]),
        ([[np.inf, 1.0]], [[0.0, 0.0]]),
        ([[1e-200, 1e-200]], [[SQRT_HALF, SQRT_HALF]]),  # plain sum of squares underflows
        ([[1e200, 1e200]], [[SQRT_HALF, SQRT_HALF]]),  # and overflows
    ],
)
def test_normalize_networks_cases(x, expected):
    np.testing.assert_allclose(norm.normalize_networks(np.array(x)), expected, rtol=1e-15)


@pytest.mark.parametrize("cols", [1, 2, 3, 31, 32, 33, 190])
def test_normalize_networks_matches_numpy(cols):
    rng = np.random.default_rng(12345)
    x = rng.normal(size=(50, cols))
    x[3] = 0.0
    out = norm.normalize_networks(x)
    # Same quotient, norms may differ in the last bit from NumPy's pairwise sum.
    np.testing.assert_allclose(out, numpy_normalize(x), rtol=4e-16 * cols, atol=0)
    np.testing.assert_allclose(np.linalg.norm(out[np.arange(50) != 3], axis=1), 1.0, rtol=1e-14)


def test_large_inputs_normalise_each_row_as_a_small_one():
    # Large inputs are shared out between threads; every row must still be
    # the row alone, including empty and underflowing rows at the cut.
    rng = np.random.default_rng(7)
    x = rng.normal(size=(20_001, 190))
    x[[0, 10_000, 20_000]] = 0.0
    x[10_001] = 1e-200
    out = norm.normalize_networks(x)
    one_by_one = np.vstack([norm.normalize_networks(x[i : i + 1]) for i in range(0, x.shape[0], 997)])
    np.testing.assert_array_equal(out[::997], one_by_one)
    np.testing.assert_array_equal(out[10_000:10_002], norm.normalize_networks(x[10_000:10_002]))
    plain = np.arange(x.shape[0]) != 10_001  # NumPy's norm underflows there; ours rescales
    np.testing.assert_allclose(out[plain], numpy_normalize(x[plain]), rtol=1e-13, atol=0)
    np.testing.assert_allclose(np.linalg.norm(out[10_001]), 1.0, rtol=1e-14)


def test_normalize_networks_divides_by_the_row_norm():
    # A true division, not a multiplication by the reciprocal.
    x = np.array([[1.0, 1.0, 1.0]])
    assert (norm.normalize_networks(x) == 1.0 / np.sqrt(3.0)).all()
    x = np.array([[0.1, 0.7, 0.3, 0.2, 0.9]])
    d = np.sqrt((0.1**2 + 0.3**2 + 0.9**2) + (0.7**2 + 0.2**2))
    np.testing.assert_array_equal(norm.normalize_networks(x), x / d)


@pytest.mark.parametrize(
    "x, expected",
    [
        ([[3.0, 4.0], [6.0, 8.0]], [[0.3, 0.4], [0.6, 0.8]]),
        ([[0.0, 0.0], [0.0, 0.0]], [[0.0, 0.0], [0.0, 0.0]]),
        ([[np.nan, 1.0], [3.0, 4.0]], [[np.nan, 0.2], [0.6, 0.8]]),
        ([[np.inf, 1.0], [3.0, 4.0]], [[np.inf, 0.2], [0.6, 0.8]]),
        ([[-3.0, 4.0], [0.5, 0.0]], [[-0.6, 0.8], [0.1, 0.0]]),
    ],
)
def test_scale_networks_cases(x, expected):
    np.testing.assert_allclose(norm.scale_networks(np.array(x)), expected, rtol=1e-15)


def test_scale_networks_preserves_ratios():
    rng = np.random.default_rng(7)
    x = rng.exponential(size=(40, 12))
    out = norm.scale_networks(x)
    largest = np.linalg.norm(x, axis=1).max()
    np.testing.assert_allclose(out, x / largest, rtol=1e-15)
    assert np.isclose(np.linalg.norm(out, axis=1).max(), 1.0, rtol=1e-15)


@pytest.mark.parametrize("func", [norm.normalize_networks, norm.scale_networks])
@pytest.mark.parametrize("shape", [(4, 0), (0, 3), (0, 0)])
def test_empty_matrices_keep_their_shape(func, shape):
    assert func(np.zeros(shape)).shape == shape


@pytest.mark.parametrize("func", [norm.normalize_networks, norm.scale_networks])
def test_input_is_not_modified(func):
    x = np.array([[3.0, 4.0], [1.0, 0.0]])
    before = x.copy()
    func(x)
    np.testing.assert_array_equal(x, before)
