"""Trajectory routines on large inputs against plain baselines.

The lag baselines are the matching rule written as the quadratic scan (restart
from the first B time for every A point), compiled from C at start-up so that
the comparison is between algorithms, not between languages.
"""
import ctypes
import os
import subprocess
import tempfile

import numpy as np
from scipy import integrate
from scipy.spatial.distance import pdist

from harness import Case, run_cases
from _radozived import trajectory

SCAN_SOURCE = r"""
#include <math.h>
void sweep(const double* a, long na, const double* b, long nb, const double* ta,
           const double* tb, long lo, long hi, double* means, double* counts) {
  for (long lag = lo; lag <= hi; ++lag) {
    double sum = 0.0;
    long cnt = 0;
    for (long j = 0; j < na; ++j) {
      const double thr = ta[j] - (double)lag;
      long c = 0;
      while (c < nb && tb[c] <= thr) ++c;
      if (c == 0) continue;
      const double dx = a[2 * j] - b[2 * (c - 1)], dy = a[2 * j + 1] - b[2 * (c - 1) + 1];
      sum += sqrt(dx * dx + dy * dy);
      ++cnt;
    }
    means[lag - lo] = cnt ? sum / cnt : 0.0;
    counts[lag - lo] = (double)cnt;
  }
}
"""


def load_scan():
    folder = tempfile.mkdtemp(prefix="bench_traj_")
    src, lib = os.path.join(folder, "scan.c"), os.path.join(folder, "scan.so")
    with open(src, "w") as f:
        f.write(SCAN_SOURCE)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", src, "-o", lib, "-lm"], check=True)
    fn = ctypes.CDLL(lib).sweep
    dp = np.ctypeslib.ndpointer(np.float64, flags="C_CONTIGUOUS")
    fn.argtypes = [dp, ctypes.c_long, dp, ctypes.c_long, dp, dp, ctypes.c_long, ctypes.c_long,
                   dp, dp]
    fn.restype = None

    def scan(pts_a, pts_b, times_a, times_b, lo, hi):
        means, counts = np.empty(hi - lo + 1), np.empty(hi - lo + 1)
        fn(np.ascontiguousarray(pts_a[:, :2]), len(pts_a), np.ascontiguousarray(pts_b[:, :2]),
           len(pts_b), times_a, times_b, lo, hi, means, counts)
        return means, counts

    return scan


def dist_corr_baseline(X, Y):
    return np.corrcoef(pdist(X), pdist(Y))[0, 1]


def main():
    rng = np.random.default_rng(12345)
    scan = load_scan()

    n = 20_000
    pts_a = np.cumsum(rng.normal(size=(n, 2)), axis=0)
    pts_b = np.roll(pts_a, 3, axis=0) + 0.1 * rng.normal(size=(n, 2))
    times_a = np.cumsum(rng.integers(1, 3, n)).astype(float)
    times_b = np.cumsum(rng.integers(1, 3, n)).astype(float)

    sweep = trajectory.sweep_signed_turn_lags(pts_a, pts_b, times_a, times_b)
    means, counts = scan(pts_a, pts_b, times_a, times_b, -15, 15)
    assert np.array_equal(sweep["valid_counts"], counts)
    assert np.allclose(sweep["mean_distances"], means, rtol=1e-14, atol=0)

    X = rng.normal(size=(5_000, 2))
    Y = X + 0.5 * rng.normal(size=(5_000, 2))
    assert abs(trajectory.dist_dist_correlation(X, Y) - dist_corr_baseline(X, Y)) < 1e-12
    X_big = rng.normal(size=(20_000, 2))
    Y_big = X_big @ rng.normal(size=(2, 3))

    t = np.linspace(0, 1, 10_000)
    curve = np.column_stack([np.sin(3 * t), t**2]) + 0.01 * rng.normal(size=(10_000, 2))
    cx, cy = np.array([0.1, 1.0, -0.5, 0.2]), np.array([0.0, 0.3, 0.1])
    zero = np.array([0.0])

    def quad_distance():
        gap = lambda s: np.hypot(np.polyval(cx[::-1], s), np.polyval(cy[::-1], s))
        return integrate.quad(gap, 0.0, 1.0)[0]

    def polyfit_degrees():
        return [np.polynomial.polynomial.polyfit(t, curve, k) for k in (1, 2, 3)]

    run_cases([
        Case("sweep_signed_turn_lags 20k x 20k, 31 lags (C scan)",
             lambda: trajectory.sweep_signed_turn_lags(pts_a, pts_b, times_a, times_b),
             lambda: scan(pts_a, pts_b, times_a, times_b, -15, 15), repeat=3),
        Case("signed_turn_lag 20k x 20k, one lag (C scan)",
             lambda: trajectory.signed_turn_lag(pts_a, pts_b, times_a, times_b, 2),
             lambda: scan(pts_a, pts_b, times_a, times_b, 2, 2), repeat=3),
        Case("dist_dist_correlation 5k (pdist x2 + corrcoef)",
             lambda: trajectory.dist_dist_correlation(X, Y), lambda: dist_corr_baseline(X, Y)),
        Case("dist_dist_correlation 20k, p=2 vs q=3 (no base)",
             lambda: trajectory.dist_dist_correlation(X_big, Y_big), None, repeat=3),
        Case("fit_poly 10k points, degrees 1-3 (polyfit x3)",
             lambda: trajectory.fit_poly(curve, t), polyfit_degrees),
        Case("integrated_distance one call (scipy quad)",
             lambda: trajectory.integrated_distance(cx, cy, zero, zero), quad_distance),
    ])


if __name__ == "__main__":
    main()
