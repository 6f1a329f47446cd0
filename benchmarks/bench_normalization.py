"""Row normalisation, common scaling and flattening on a large network matrix."""
import numpy as np

from harness import Case, run_cases
from _radozived import adjacency, normalization


def numpy_normalize(x):
    d = np.linalg.norm(x, axis=1, keepdims=True)
    d[d == 0] = 1.0
    return x / d


def numpy_scale(x):
    d = np.linalg.norm(x, axis=1)
    return x / d[np.isfinite(d)].max()


def main():
    rng = np.random.default_rng(12345)
    x = rng.random((1_000_000, 190))
    x[::97] = 0.0
    square = rng.random((1_000, 1_000))
    run_cases([
        Case("normalize_networks 1e6 x 190", lambda: normalization.normalize_networks(x), lambda: numpy_normalize(x)),
        Case("scale_networks 1e6 x 190", lambda: normalization.scale_networks(x), lambda: numpy_scale(x)),
        Case("network_to_vector 1e6 x 190 (full)", lambda: adjacency.network_to_vector(x), lambda: x.flatten(order="F")),
        Case("network_to_vector 1000 x 1000 (upper)", lambda: adjacency.network_to_vector(square, False),
             lambda: square.T[np.tril_indices(1000, -1)]),
    ])


if __name__ == "__main__":
    main()
