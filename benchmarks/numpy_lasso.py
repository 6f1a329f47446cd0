"""NumPy baseline for the Lasso adjustment behind generalized means rotation:
the multi-response Lasso path with k-fold cross-validation (folds i mod K),
solved by covariance-form coordinate descent. The Gram matrix Z'Z and the cross
products Z'Y are formed once per fold; every coordinate update works on the
P x P Gram matrix, for all responses at once, instead of on m-long residuals.
Each response stops after its first sweep whose largest change is below tol,
as in the library, so both walk the same path to the same coefficients.
"""
import numpy as np

MAX_SWEEPS, TOL = 1000, 1e-7


def penalty_path(lambda_max, eps, n_lambda):
    path = np.exp(np.linspace(np.log(lambda_max), np.log(eps * lambda_max), n_lambda))
    path[-1] = eps * lambda_max
    return path


def descend(G, C, s, m, w, lam, B, A):
    """Sweeps on B (P x p) in place; A = G @ B is kept current."""
    active = np.ones(B.shape[1], dtype=bool)
    usable = [j for j in range(G.shape[0]) if s[j] >= 1e-14]
    for _ in range(MAX_SWEEPS):
        cols = np.flatnonzero(active)
        if cols.size == 0:
            break
        largest = np.zeros(cols.size)
        for j in usable:
            v = (C[j, cols] - A[j, cols]) / m + s[j] * B[j, cols]
            if w[j] >= 1e-12:
                t = lam * w[j]
                v = np.where(v > t, v - t, np.where(v < -t, v + t, 0.0))
            delta = v / s[j] - B[j, cols]
            np.maximum(largest, np.abs(delta), out=largest)
            A[:, cols] += np.outer(G[:, j], delta)
            B[j, cols] += delta
        active[cols[largest < TOL]] = False


def walk(Z, Y, w, path, last, on_penalty=None):
    G, C = Z.T @ Z, Z.T @ Y
    m = float(Z.shape[0])
    s = np.diag(G) / m
    B = np.zeros((Z.shape[1], Y.shape[1]))
    A = np.zeros_like(B)
    for q in range(last + 1):
        descend(G, C, s, m, w, path[q], B, A)
        if on_penalty is not None:
            on_penalty(q, B)
    return B


def lasso_cv_target_effect(X, Y, target_cols, w, n_lambda=50, eps=0.01, k_folds=5):
    """The target columns' part X[:, T] @ B[T] of the cross-validated fit,
    and the index of the selected penalty."""
    n, p = Y.shape
    K = max(min(k_folds, n // 2), 2)
    sigma = X.std(axis=0, ddof=1)
    sigma[sigma < 1e-12] = 1.0
    Z = (X - X.mean(axis=0)) / sigma
    Yc = Y - Y.mean(axis=0)
    penalised = w >= 1e-12
    lambda_max = (np.abs(Z.T @ Yc) / n)[penalised].max(initial=0.0)
    if lambda_max < 1e-12:
        return np.zeros((n, p)), -1
    path = penalty_path(lambda_max, eps, n_lambda)
    fold = np.arange(n) % K
    cv = np.zeros(n_lambda)
    for f in range(K):
        train, test = fold != f, fold == f
        Z_te, Y_te = Z[test], Yc[test]
        scale = p * test.sum()

        def record(q, B):
            cv[q] += np.sum((Y_te - Z_te @ B) ** 2) / scale

        walk(Z[train], Yc[train], w, path, n_lambda - 1, record)
    best = int(np.argmin(cv / K))
    B = walk(Z, Yc, w, path, best) / sigma[:, None]
    return X[:, target_cols] @ B[target_cols], best


def gmr_first_axis(V, model, target, categorical):
    """First generalized-means axis from the NumPy Lasso (two groups or a
    continuous target), for checking that both select the same fit."""
    w = np.ones(model.shape[1])
    w[0] = 0.0
    S, _ = lasso_cv_target_effect(model, V, [0], w)
    if categorical:
        labels = target.astype(int)
        mean = S.mean(axis=0)
        B = sum((labels == g).sum() * np.outer(S[labels == g].mean(0) - mean, S[labels == g].mean(0) - mean)
                for g in np.unique(labels))
        d = np.linalg.eigh(B)[1][:, -1]
    else:
        c = target - target.mean()
        d = S.T @ c / (c @ c)
    return d / np.linalg.norm(d)
