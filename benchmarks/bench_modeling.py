"""Node-position solvers, point-centroid correlation, intervals and group
statistics against NumPy / SciPy formulations of the same quantities."""
import numpy as np
import scipy.stats

from harness import Case, run_cases
from _radozived import modeling


def pair_incidence(k):
    out = np.zeros((k * (k - 1) // 2, k))
    z = 0
    for i in range(1, k):
        for j in range(i):
            out[z, [i, j]] = 1.0
            z += 1
    return out


def numpy_node_positions(adj, t, num_dims, incidence):
    w = 0.5 * adj @ incidence
    w /= np.maximum(np.abs(w).sum(axis=1, keepdims=True), 1e-4)
    nodes = np.linalg.solve(w.T @ w, w.T @ t[:, :num_dims])
    return nodes, w @ nodes


def explicit_pairs_correlation(points, centroids):
    i, j = np.triu_indices(len(points), 1)
    a, b = points[i] - points[j], centroids[i] - centroids[j]
    return [np.corrcoef(a[:, d], b[:, d])[0, 1] for d in range(points.shape[1])]


def scipy_group_stats(g1, g2):
    welch = scipy.stats.ttest_ind(g1, g2, equal_var=False)
    mw = scipy.stats.mannwhitneyu(g1, g2, method="asymptotic", use_continuity=True)
    return welch, mw


def main():
    rng = np.random.default_rng(12345)

    k = 20
    adj = rng.random((50_000, k * (k - 1) // 2))
    adj[adj < 0.6] = 0.0
    t = rng.normal(size=(50_000, 4))
    incidence = pair_incidence(k)
    directed = rng.random((50_000, k * k))
    directed_incidence = np.zeros((k * k, k))
    for a in range(k):
        for b in range(k):
            directed_incidence[a * k + b, [a, b]] = 1.0

    big = rng.normal(size=(1_000_000, 2))
    big_centroids = big + 0.5 * rng.normal(size=big.shape)
    small = rng.normal(size=(2_000, 2))
    small_centroids = small + 0.5 * rng.normal(size=small.shape)

    g1 = rng.normal(size=(50_000, 10))
    g2 = rng.normal(size=(50_000, 10)) + 0.01
    g1_ties, g2_ties = np.round(g1, 1), np.round(g2, 1)

    def numpy_directed(lw, pts):
        w = lw @ directed_incidence
        w /= np.maximum(np.abs(w).sum(axis=1, keepdims=True), 1e-4)
        nodes = np.linalg.solve(w.T @ w, w.T @ pts)
        return nodes, w @ nodes

    big_adj = rng.random((500_000, k * (k - 1) // 2))
    big_adj[big_adj < 0.6] = 0.0
    big_t = rng.normal(size=(500_000, 4))
    big_directed = rng.random((500_000, k * k))

    run_cases([
        Case("node_positions 50000 x 190 (20 codes), 2 dims",
             lambda: modeling.node_positions(adj, t, 2),
             lambda: numpy_node_positions(adj, t, 2, incidence)),
        Case("node_positions 500000 x 190 (20 codes), 2 dims",
             lambda: modeling.node_positions(big_adj, big_t, 2),
             lambda: numpy_node_positions(big_adj, big_t, 2, incidence), repeat=3),
        Case("directed_node_positions 50000 x 400, 2 dims",
             lambda: modeling.directed_node_positions(directed, t, 2),
             lambda: numpy_directed(directed, t[:, :2])),
        Case("directed_node_positions 500000 x 400, 2 dims",
             lambda: modeling.directed_node_positions(big_directed, big_t, 2),
             lambda: numpy_directed(big_directed, big_t[:, :2]), repeat=3),
        Case("ena_correlation 1e6 x 2 (no baseline)",
             lambda: modeling.ena_correlation(big, big_centroids)),
        Case("ena_correlation 2000 x 2 vs explicit pairs",
             lambda: modeling.ena_correlation(small, small_centroids),
             lambda: explicit_pairs_correlation(small, small_centroids)),
        Case("group_stats 2 x 50000 x 10 vs ttest_ind+mannwhitneyu",
             lambda: modeling.group_stats(g1, g2), lambda: scipy_group_stats(g1, g2)),
        Case("group_stats 2 x 50000 x 10, heavy ties",
             lambda: modeling.group_stats(g1_ties, g2_ties),
             lambda: scipy_group_stats(g1_ties, g2_ties)),
        Case("mean_ci 1e6 x 2 vs scipy t.interval",
             lambda: modeling.mean_ci(big),
             lambda: scipy.stats.t.interval(0.95, len(big) - 1, loc=big.mean(0),
                                            scale=scipy.stats.sem(big, axis=0))),
        Case("outlier_ci 1e6 x 2 vs numpy percentile",
             lambda: modeling.outlier_ci(big),
             lambda: np.diff(np.percentile(big, [25, 75], axis=0), axis=0) * 1.5),
    ])


if __name__ == "__main__":
    main()
