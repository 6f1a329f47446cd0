"""Lookback pooling, EMA smoothing and window estimation at realistic sizes.

Lookback baselines recompute every window from scratch in NumPy (one shifted
pass per window offset, O(n * size * m)); the L=1 cases show that our cost
does not grow with the window.
"""
import math

import numpy as np

from harness import Case, run_cases
from _radozived import ccd, door


def numpy_lookback(block, size, mean=False, linear=False):
    # Every output row re-pools its whole window, NaN skipped.
    n = block.shape[0]
    valid = (~np.isnan(block)).astype(float)
    values = np.where(valid > 0, block, 0.0)
    acc = np.zeros_like(block)
    wsum = np.zeros_like(block)
    length = np.minimum(np.arange(n) + 1, size).astype(float)  # window length per row
    for offset in range(min(size, n)):  # offset 0 is row i itself
        if linear:
            d = (length[offset:] - offset)[:, None]
            acc[offset:] += values[: n - offset] * d
            wsum[offset:] += valid[: n - offset] * d
        else:
            acc[offset:] += values[: n - offset]
            wsum[offset:] += valid[: n - offset]
    if not mean:
        return acc
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(wsum > 0, acc / wsum, np.nan)


def numpy_ema(block, alpha):
    out = np.empty_like(block)
    out[0] = block[0]
    for i in range(1, block.shape[0]):
        prev = out[i - 1]
        x = np.where(np.isnan(block[i]), prev, block[i])
        out[i] = np.where(np.isnan(prev), block[i], (1 - alpha) * prev + alpha * x)
    return out


def numpy_ccd(conversations, max_window=20, min_overlap=10):
    d = conversations[0].shape[1]
    norms = []
    for j in range(max_window + 1):
        A, B, W = np.zeros((d, d)), 0.0, 0.0
        for z in conversations:
            n = z.shape[0] - j
            if n < min_overlap:
                continue
            earlier, later = z[: z.shape[0] - j], z[j:]
            K = (earlier - earlier.mean(0)).T @ (later - later.mean(0)) / n
            A += n * K
            B += n * later.var(0, ddof=1).sum() * earlier.var(0, ddof=1).sum()
            W += n
        U = np.sum((A / W) ** 2) - B / W**2
        norms.append(math.copysign(math.sqrt(abs(U)), U))
    return norms


def main():
    rng = np.random.default_rng(12345)
    counts = rng.poisson(0.3, size=(200_000, 190)).astype(float)
    counts[rng.random(counts.shape) < 0.01] = np.nan
    part = counts[:50_000].copy()
    real = part * rng.random(part.shape)
    segments = np.repeat(np.arange(500), 100).tolist()
    ema_block = counts[:20_000].copy()
    conversations = [rng.integers(0, 2, size=(200, 20)).astype(float) for _ in range(1_000)]

    run_cases([
        Case("lookback 200000x190 L=20 sum vs numpy", lambda: door.lookback_block(counts, 20),
             lambda: numpy_lookback(counts, 20), repeat=3),
        Case("lookback 200000x190 L=20 vs ours L=1", lambda: door.lookback_block(counts, 20),
             lambda: door.lookback_block(counts, 1), repeat=3),
        Case("lookback 200000x190 L=200 vs ours L=1", lambda: door.lookback_block(counts, 200),
             lambda: door.lookback_block(counts, 1), repeat=3),
        Case("lookback 50000x190 L=20 mean+linear vs numpy", lambda: door.lookback_block(part, 20, True, True),
             lambda: numpy_lookback(part, 20, True, True), repeat=3),
        Case("lookback 50000x190 L=20 real-valued vs numpy", lambda: door.lookback_block(real, 20),
             lambda: numpy_lookback(real, 20), repeat=3),
        Case("lookback 50000x190 L=20 segments of 100", lambda: door.lookback_block(part, 20, segment_ids=segments),
             lambda: door.lookback_block(part, 20), repeat=3),
        Case("ema 20000x190 vs numpy row loop", lambda: door.ema_block(ema_block, 0.1),
             lambda: numpy_ema(ema_block, 0.1), repeat=3),
        Case("ccd_window 1000 x 200 x 20, L=20 vs numpy", lambda: ccd.ccd_window(conversations, 20),
             lambda: numpy_ccd(conversations, 20), repeat=3),
    ])


if __name__ == "__main__":
    main()
