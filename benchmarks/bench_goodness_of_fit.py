"""Spearman's rho of point and centroid pair differences (goodness of fit)
against SciPy's spearmanr on explicitly formed pair differences, and its
cost at the exact limit (10,000 units) and just above it (sampled pairs).

    python benchmarks/bench_goodness_of_fit.py [--large]
"""
import sys

import numpy as np
import scipy.stats

from harness import Case, run_cases
from radozived.fit import SPEARMAN_EXACT_UNITS, spearman_fit


def explicit_pairs_spearman(points, centroids):
    i, j = np.triu_indices(len(points), 1)
    a, b = points[i] - points[j], centroids[i] - centroids[j]
    return [scipy.stats.spearmanr(a[:, d], b[:, d]).statistic for d in range(points.shape[1])]


def data(n, seed=12345):
    rng = np.random.default_rng(seed)
    points = rng.normal(size=(n, 2))
    return points, points + 0.3 * rng.normal(size=(n, 2))


def main():
    cases = []
    for n in (1000, 3000):
        p, c = data(n)
        cases.append(Case(f"spearman exact {n} units x 2 vs explicit pairs",
                          lambda p=p, c=c: spearman_fit(p, c), lambda p=p, c=c: explicit_pairs_spearman(p, c), repeat=3))
    if "--large" in sys.argv:
        for n in (10_000, 10_001):
            p, c = data(n)
            how = "exact" if n <= SPEARMAN_EXACT_UNITS else "sampled"
            cases.append(Case(f"spearman {n} units x 2 ({how})",
                              lambda p=p, c=c: spearman_fit(p, c), repeat=1))
    run_cases(cases)


if __name__ == "__main__":
    main()
