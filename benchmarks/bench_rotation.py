"""SVD rotation, completion, means rotation and generalized means rotation.

The SVD cases compare against numpy.linalg.svd of the same data (economical for
tall data, full for wide data, where the p x p completion is needed). The
generalized means rotation cases compare against the NumPy covariance-form
Lasso path with cross-validation alone (numpy_lasso.py), which is only the
adjustment step of the rotation; the first axes are checked to agree.
"""
import numpy as np

from harness import Case, run_cases
from _radozived import rotation
from numpy_lasso import gmr_first_axis, lasso_cv_target_effect


def numpy_complete(x, named):
    deflated = x - (x @ named) @ named.T
    return np.linalg.svd(deflated, full_matrices=False)


def numpy_means_rotation(x, a, b):
    c = x - x.mean(axis=0)
    u = c[a].mean(axis=0) - c[b].mean(axis=0)
    u /= np.linalg.norm(u)
    c -= np.outer(c @ u, u)
    q = np.linalg.qr(u[:, None], mode="complete")[0][:, 1:]
    return np.linalg.svd(c @ q, full_matrices=False)


def gmr_data(rng, n=2000, p=190, n_cov=5):
    groups = (np.arange(n) % 2).astype(float)
    score = rng.normal(size=n)
    cov = rng.normal(size=(n, n_cov)) + 0.5 * groups[:, None]
    V = (rng.normal(size=(n, p)) + np.outer(groups, rng.normal(size=p))
         + np.outer(score, rng.normal(size=p)) * 0.5 + cov @ rng.normal(size=(n_cov, p)) * 0.3)
    V -= V.mean(axis=0)
    return V, groups, score, cov


def gmr_case(V, target, categorical, model, has_y, y_target, y_model):
    empty2, empty1 = np.empty((0, 0)), np.empty(0)
    y = (y_model, y_target, [0], False, 0) if has_y else (empty2, empty1, [], False, 0)
    return lambda: rotation.generalized_means_rotation(
        V, model, target, [0], categorical, 2 if categorical else 0, [], has_y, *y)


def numpy_lasso_case(V, target, model):
    w = np.ones(model.shape[1])
    w[0] = 0.0
    return lambda: lasso_cv_target_effect(model, V, [0], w)


def check_first_axes(V, cases):
    for name, target, categorical, model in cases:
        ours = gmr_case(V, target, categorical, model, False, None, None)().rotation[:, 0]
        theirs = gmr_first_axis(V, model, target, categorical)
        print(f"{name}: |cos(GMR1, NumPy GMR1)| - 1 = {abs(ours @ theirs) - 1:.1e}")


def main():
    rng = np.random.default_rng(12345)
    tall = rng.normal(size=(200_000, 190))
    medium = rng.normal(size=(2_000, 190))
    wide = rng.normal(size=(150, 190))
    named = np.linalg.qr(rng.normal(size=(190, 2)))[0]
    a, b = np.arange(0, 100_000), np.arange(100_000, 200_000)

    V, groups, score, cov = gmr_data(rng)
    cat_model = np.column_stack([groups, cov])
    cont_model = np.column_stack([score, cov])

    check_first_axes(V, [("categorical", groups, True, cat_model), ("continuous", score, False, cont_model)])
    run_cases([
        Case("ena_svd 200000 x 190", lambda: rotation.ena_svd(tall),
             lambda: np.linalg.svd(tall, full_matrices=False), repeat=3),
        Case("ena_svd 2000 x 190", lambda: rotation.ena_svd(medium),
             lambda: np.linalg.svd(medium, full_matrices=False)),
        Case("ena_svd 150 x 190 (full completion)", lambda: rotation.ena_svd(wide),
             lambda: np.linalg.svd(wide)),
        Case("complete_rotation 200000 x 190, k=2",
             lambda: rotation.complete_rotation(tall, named, ["GMR1", "GMR2"]),
             lambda: numpy_complete(tall, named), repeat=3),
        Case("means_rotation 200000 x 190, 1 pair",
             lambda: rotation.means_rotation(tall, [(a, b)]),
             lambda: numpy_means_rotation(tall, a, b), repeat=3),
        Case("gmr 2000 x 190, 5 cov, categorical vs NumPy Lasso",
             gmr_case(V, groups, True, cat_model, False, None, None),
             numpy_lasso_case(V, groups, cat_model), repeat=3),
        Case("gmr 2000 x 190, 5 cov, categorical, has_y",
             gmr_case(V, groups, True, cat_model, True, score, cont_model), repeat=3),
        Case("gmr 2000 x 190, 5 cov, continuous vs NumPy Lasso",
             gmr_case(V, score, False, cont_model, False, None, None),
             numpy_lasso_case(V, score, cont_model), repeat=3),
        Case("gmr 2000 x 190, 5 cov, continuous, has_y",
             gmr_case(V, score, False, cont_model, True, groups, cat_model), repeat=3),
    ])


if __name__ == "__main__":
    main()
