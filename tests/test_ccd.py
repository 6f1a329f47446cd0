import math
import re

import numpy as np
import pytest
from numpy.testing import assert_allclose, assert_array_equal

import _radozived

ccd = _radozived.ccd
KEYS = ["window_size", "peak_lag", "lag", "frob", "frob_sq_unbiased", "frob_unbiased_signed", "total_weight"]


def ccd_reference(conversations, max_window=20, min_overlap=10):
    """Lag by lag with NumPy: cross-covariance via np.cov, noise via variances."""
    L = max(max_window, 0)
    out = {
        "window_size": 1,
        "peak_lag": 0,
        "lag": np.arange(L + 1, dtype=float),
        "frob": np.full(L + 1, np.nan),
        "frob_sq_unbiased": np.full(L + 1, np.nan),
        "frob_unbiased_signed": np.full(L + 1, np.nan),
        "total_weight": np.zeros(L + 1),
    }
    widths = [z.shape[1] for z in conversations if z.shape[1] > 0]
    if not widths:
        return out
    d = widths[0]
    for j in range(L + 1):
        A, B, W = np.zeros((d, d)), 0.0, 0.0
        for z in conversations:
            T = z.shape[0]
            n = T - j
            if n < min_overlap:
                continue
            earlier, later = z[: T - j], z[j:]
            # np.cov with bias=True divides by n, as the pooled covariance does.
            K = np.cov(earlier.T, later.T, bias=True)[:d, d:] if n > 1 else np.zeros((d, d))
            with np.errstate(invalid="ignore", divide="ignore"):
                tX = later.var(axis=0, ddof=1).sum() if n > 1 else np.nan
                tY = earlier.var(axis=0, ddof=1).sum() if n > 1 else np.nan
            A += n * K
            B += n * tX * tY
            W += n
        if W > 0:
            F2 = np.sum((A / W) ** 2)
            U = F2 - B / (W * W)
            out["frob"][j] = math.sqrt(F2)
            out["frob_sq_unbiased"][j] = U
            out["frob_unbiased_signed"][j] = np.sign(U) * math.sqrt(abs(U)) if not np.isnan(U) else np.nan
            out["total_weight"][j] = W
    s = out["frob_unbiased_signed"]
    peak = 0
    for k in range(1, L + 1):
        if np.isfinite(s[k]) and s[k] > 0 and (peak == 0 or s[k] > s[peak]):
            peak = k
    if peak == 0:
        return out
    out["peak_lag"] = peak
    decayed = [m for m in range(peak, L + 1) if s[m] / s[peak] <= 0.5]
    out["window_size"] = decayed[0] if decayed else max(m for m in range(peak, L + 1) if np.isfinite(s[m]))
    return out


def assert_matches(got, want):
    assert list(got) == KEYS
    assert type(got["window_size"]) is int and type(got["peak_lag"]) is int
    assert (got["window_size"], got["peak_lag"]) == (want["window_size"], want["peak_lag"])
    assert_array_equal(got["lag"], want["lag"])
    assert_array_equal(got["total_weight"], want["total_weight"])
    for key in ("frob", "frob_sq_unbiased", "frob_unbiased_signed"):
        assert got[key].dtype == np.float64 and got[key].ndim == 1
        # Sums of a few thousand products in another order: near-machine
        # precision relative to the lag-0 magnitude, which bounds every lag.
        scale = np.nanmax(np.abs(want["frob"]), initial=0.0)
        assert_allclose(got[key], want[key], rtol=1e-9, atol=1e-12 * scale)


def ar1_conversations(rng, count, turns, codes, phi):
    # Independent AR(1) codes: the lag-j cross-covariance is diagonal and
    # shrinks like phi**j.
    out = []
    for _ in range(count):
        z = np.empty((turns, codes))
        z[0] = rng.normal(size=codes) / math.sqrt(1 - phi**2)
        for t in range(1, turns):
            z[t] = phi * z[t - 1] + rng.normal(size=codes)
        out.append(z)
    return out


@pytest.fixture(scope="module")
def mixed_conversations():
    rng = np.random.default_rng(12345)
    convs = ar1_conversations(rng, 6, 40, 3, 0.6)
    convs += [rng.normal(size=(int(t), 3)) for t in rng.integers(1, 30, size=8)]
    convs.insert(0, np.zeros((5, 0)))  # no columns: does not fix the width
    convs.append(np.zeros((0, 3)))
    convs.append(rng.integers(0, 2, size=(25, 3)).astype(float))  # 0/1 codes
    return convs


@pytest.mark.parametrize("max_window, min_overlap", [(20, 10), (6, 2), (45, 1), (0, 10), (-3, 10), (12, 35)])
def test_matches_reference(mixed_conversations, max_window, min_overlap):
    convs = mixed_conversations[1:]  # the zero-width one would be added at lag 0
    got = ccd.ccd_window(convs, max_window, min_overlap)
    assert_matches(got, ccd_reference(convs, max_window, min_overlap))


@pytest.mark.parametrize("seed", range(8))
def test_peak_and_window_match_reference_on_noise(seed):
    # Pure noise: the corrected measure hovers around 0 with either sign,
    # which exercises the peak and decay rules at many shapes.
    rng = np.random.default_rng(12345 + seed)
    convs = [rng.normal(size=(int(t), 4)) for t in rng.integers(12, 60, size=10)]
    assert_matches(ccd.ccd_window(convs, 15, 10), ccd_reference(convs, 15, 10))


def test_ar1_decay_sets_the_window():
    # The measure is proportional to phi**j, so from the peak at lag 1 it halves
    # at the first m with phi**(m - 1) <= 0.5: m = 4 for phi = 0.75.
    # Long conversations keep the small bias from per-conversation means low.
    rng = np.random.default_rng(12345)
    got = ccd.ccd_window(ar1_conversations(rng, 60, 500, 3, 0.75), 10)
    assert (got["peak_lag"], got["window_size"]) == (1, 4)
    s = got["frob_unbiased_signed"]
    assert_allclose(s[1:6] / s[1], 0.75 ** np.arange(5), rtol=0.1)


def test_empty_and_widthless_inputs():
    for convs in ([], [np.zeros((30, 0)), np.zeros((0, 0))]):
        got = ccd.ccd_window(convs)
        assert_matches(got, ccd_reference(convs))
        assert_array_equal(got["lag"], np.arange(21.0))
        assert np.all(np.isnan(got["frob"])) and not got["total_weight"].any()
    got = ccd.ccd_window([], -3)
    assert [got[k].shape for k in KEYS[2:]] == [(1,)] * 5
    assert (got["window_size"], got["peak_lag"]) == (1, 0)


def test_short_conversation_contributes_only_while_overlap_suffices():
    rng = np.random.default_rng(12345)
    z = rng.normal(size=(12, 3))
    got = ccd.ccd_window([z])
    assert_array_equal(got["total_weight"][:4], [12, 11, 10, 0])
    assert np.all(np.isnan(got["frob"][3:]))
    # A lone pair (n = 1) has no variance: the correction is NaN, the norm not.
    got = ccd.ccd_window([z], 11, 1)
    assert np.isfinite(got["frob"][11]) and np.isnan(got["frob_sq_unbiased"][11])


def test_huge_max_window_returns_full_length_quickly():
    rng = np.random.default_rng(12345)
    got = ccd.ccd_window([rng.normal(size=(30, 2))], 200_000)
    assert got["lag"].shape == (200_001,) and got["lag"][-1] == 200_000.0
    assert_array_equal(got["total_weight"][21:], 0)


def test_results_are_fresh_arrays():
    a, b = ccd.ccd_window([]), ccd.ccd_window([])
    arrays = [a[k] for k in KEYS[2:]] + [b[k] for k in KEYS[2:]]
    assert not any(np.shares_memory(x, y) for i, x in enumerate(arrays) for y in arrays[i + 1 :])


def test_accepts_list_subclass_and_convertible_arrays():
    rng = np.random.default_rng(12345)
    z = rng.integers(0, 3, size=(30, 3))

    class Conversations(list):
        pass

    want = ccd.ccd_window([z.astype(float)], 5)
    for convs in (Conversations([z.astype(float)]), [z], [np.asfortranarray(z.astype(np.float32))]):
        assert_matches(ccd.ccd_window(convs, 5), want)


def test_width_mismatch_raises_runtime_error():
    rng = np.random.default_rng(12345)
    convs = [rng.normal(size=(20, 3)), rng.normal(size=(20, 2))]
    with pytest.raises(RuntimeError, match="incompatible"):
        ccd.ccd_window(convs)
    # Never contributing, never checked.
    convs[1] = rng.normal(size=(5, 2))
    ccd.ccd_window(convs)


@pytest.mark.parametrize("min_overlap", [0, -4])
def test_overlap_below_one_lets_too_short_conversations_hit_the_range_check(min_overlap):
    rng = np.random.default_rng(12345)
    with pytest.raises(IndexError):
        ccd.ccd_window([rng.normal(size=(8, 2))], 20, min_overlap)
    # While every lag stays within the conversation the call succeeds.
    got = ccd.ccd_window([rng.normal(size=(8, 2))], 7, min_overlap)
    assert got["total_weight"][7] == 1


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: ccd.ccd_window((np.ones((12, 2)),)), TypeError),
        (lambda: ccd.ccd_window(np.ones((12, 2))), TypeError),
        (lambda: ccd.ccd_window(None), TypeError),
        (lambda: ccd.ccd_window([], 2.0), TypeError),
        (lambda: ccd.ccd_window([], 5, 2**31), TypeError),
        (lambda: ccd.ccd_window([np.ones((12, 2)), "turns"]), RuntimeError),
        (lambda: ccd.ccd_window([np.ones((12, 2)), [[1.0, 2.0]]]), RuntimeError),
        (lambda: ccd.ccd_window([np.ones((12, 2)), np.ones(12)]), RuntimeError),
    ],
)
def test_bad_arguments(call, error):
    with pytest.raises(error):
        call()


def test_registration():
    assert ccd.__doc__ == "Cross-covariance decay window-size estimation"
    doc = ccd.ccd_window.__doc__
    assert doc.splitlines()[0] == "ccd_window(conversations: list, max_window: int = 20, min_overlap: int = 10) -> dict"
    assert doc.strip() == doc.splitlines()[0]  # no description
