"""Argument sweep over every function of _radozived, meant to run under the
AddressSanitizer + UndefinedBehaviorSanitizer build (scripts/sanitize.sh --fuzz).

Two passes:
  zero    every array parameter of every function, one at a time and all at
          once, given shapes (0, k), (k, 0) and (0, 0) (length 0 for 1-D), the
          other arguments at small valid values;
  random  a seeded run of random arguments per function: shapes, dtypes,
          memory orders, NaN/Inf, huge integers, wrong lengths, odd callbacks.

Every call must end in a value or a Python exception; a sanitizer report aborts
the process (halt_on_error), which is the failure this script exists to catch.

    python3 scripts/native_fuzz.py [zero|random|all] [--seed N] [--rounds N]
"""
from __future__ import annotations

import argparse
import sys

import numpy as np

import _radozived as rz

NAN, INF = float("nan"), float("inf")
I32_MAX, I32_MIN = 2**31 - 1, -(2**31)


def f2(r, c, seed=0):
    return np.random.default_rng(seed).random((r, c))


def ones_decay(d):
    return np.ones(len(d))


def ones_row_decay(h, idx):
    return np.ones(len(idx))


TENSOR_LOOKUP = np.array([[0, 1], [1, 0], [1, 1], [0, 0]], dtype=np.int32)
TENSOR = np.tile([1.0, 0.5, 2.0, 1.0], 2)  # dims [2, 2, 2]: weight and window per level pair

# Kinds: F1, F2, I2, int, size (an int that sizes a result or a loop), float,
# bool, str, ints (list[int]), strs (list[str]), pairs (list of index pairs),
# convs (list of arrays), decay / row_decay (callables), weight (bool | str),
# F1|None.
SIGNATURES = {
    "adjacency.choose_two": [("n", "int", 4)],
    "adjacency.connection_indices": [("len", "size", 4), ("row", "int", -1)],
    "adjacency.code_connections": [("v", "F1", np.array([1.0, 0, 1]))],
    "adjacency.fold_directed_network": [("v", "F1", np.arange(9.0))],
    "adjacency.network_to_vector": [("x", "F2", f2(3, 3)), ("full", "bool", True)],
    "adjacency.connection_names": [("v", "strs", ["a", "b", "c"])],
    "normalization.normalize_networks": [("m", "F2", f2(4, 3))],
    "normalization.scale_networks": [("m", "F2", f2(4, 3))],
    "modeling.center_points": [("values", "F2", f2(5, 3))],
    "modeling.ena_correlation": [("points", "F2", f2(6, 2)), ("centroids", "F2", f2(6, 2, 1)),
                                 ("conf_level", "float", 0.95)],
    "modeling.pair_spearman": [("x", "F1", np.array([0.5, 1, -0.0, 2, 0.0])), ("y", "F1", np.array([1.0, 0, 3, 2, 1])),
                               ("first", "I1", np.array([0, 1, 2, 3, 4, 4], dtype=np.int64)),
                               ("second", "I1", np.array([4, 3, 2, 1, 0, 2], dtype=np.int64)), ("threads", "size", 0)],
    "modeling.mean_ci": [("points", "F2", f2(6, 2)), ("conf_level", "float", 0.95)],
    "modeling.outlier_ci": [("points", "F2", f2(6, 2)), ("iqr_factor", "float", 1.5)],
    "modeling.group_stats": [("g1", "F2", f2(5, 2)), ("g2", "F2", f2(4, 2, 1))],
    "modeling.node_positions": [("adj_mats", "F2", f2(6, 3)), ("t", "F2", f2(6, 2, 1)),
                                ("num_dims", "int", 2)],
    "modeling.directed_node_positions": [("line_weights", "F2", f2(6, 9)), ("points", "F2", f2(6, 2, 1)),
                                         ("num_dims", "int", 2)],
    "modeling.directed_node_positions_combine_pairs": [("line_weights", "F2", f2(6, 9)),
                                                       ("points", "F2", f2(6, 2, 1)), ("num_dims", "int", 2)],
    "accumulation.connection_matrix": [("ground", "F1", np.array([1.0, 1, 0])),
                                       ("response", "F1", np.array([0.0, 1, 1])),
                                       ("response_weight", "float", 1.0), ("ordered", "bool", True)],
    "accumulation.accumulate_stanza": [("codes", "F2", f2(6, 3)), ("window_back", "int", 2),
                                       ("window_forward", "int", 1), ("binary", "bool", False),
                                       ("ordered", "bool", False)],
    "accumulation.accumulate_stanza_into": [("codes", "F2", f2(6, 3)),
                                            ("keys", "I1", np.array([0, 1, -1, 2, 0, 1], dtype=np.int64)),
                                            ("out", "W2", np.zeros((3, 3))), ("window_back", "int", 2),
                                            ("window_forward", "int", 1), ("binary", "bool", False),
                                            ("ordered", "bool", False)],
    "accumulation.accumulate_stanza_slices": [("codes", "F2", f2(6, 3)),
                                              ("bounds", "I1", np.array([0, 2, 6], dtype=np.int64)),
                                              ("cells", "I1", np.array([0, 1, 2, 3, 0, 1], dtype=np.int64)),
                                              ("n_units", "size", 2), ("n_slices", "size", 2),
                                              ("axes", "F2", f2(3, 2, 1)), ("window_back", "int", 2),
                                              ("window_forward", "int", 1), ("binary", "bool", False)],
    "accumulation.row_connections": [("codes", "F2", f2(6, 3)), ("binary", "bool", True)],
    "accumulation.rolling_window_sum": [("codes", "F2", f2(6, 3)), ("window_size", "int", 2)],
    "accumulation.flat_index": [("indices", "ints", [1, 2]), ("dims", "ints", [3, 4])],
    "accumulation.accumulate_unit": [("codes", "F2", f2(6, 3)), ("unit_rows", "ints", [1, 3, 5]),
                                     ("decay_fn", "decay", ones_decay), ("ordered", "bool", False)],
    "accumulation.accumulate_unit_with_rows": [("codes", "F2", f2(6, 3)), ("unit_rows", "ints", [0, 3, 5]),
                                               ("decay_fn", "row_decay", ones_row_decay),
                                               ("ordered", "bool", False)],
    "accumulation.apply_tensor_unit": [("tensor", "F1", TENSOR), ("dims", "ints", [2, 2, 2]),
                                       ("dims_sender", "ints", [0]), ("dims_receiver", "ints", [1]),
                                       ("dims_mode", "ints", [2]), ("context_lookup", "I2", TENSOR_LOOKUP),
                                       ("unit_rows", "ints", [1, 3]), ("codes", "F2", f2(4, 3)),
                                       ("times", "F1", np.arange(4.0)), ("ordered", "bool", True)],
    "accumulation.aggregate_row_connections": [("row_conn", "F2", f2(5, 9)), ("n_codes", "int", 3),
                                               ("ordered", "bool", False), ("weight", "weight", "binary")],
    "accumulation.finalize_row_connections": [("row_conn", "F2", f2(5, 9)), ("n_codes", "int", 3),
                                              ("ordered", "bool", False), ("weight", "weight", "binary")],
    "rotation.ena_svd": [("points", "F2", f2(6, 3))],
    "rotation.deflate": [("data", "F2", f2(6, 3)), ("axis", "F1", np.array([0.6, 0.8, 0.0]))],
    "rotation.orthogonal_svd": [("data", "F2", f2(6, 3)), ("weights", "F2", f2(3, 1, 1)),
                                ("named_labels", "strs", ["A"])],
    "rotation.complete_rotation": [("data", "F2", f2(6, 3)), ("named_axes", "F2", np.eye(3)[:, :1]),
                                   ("named_labels", "strs", ["A"])],
    "rotation.means_rotation": [("points", "F2", f2(6, 3)), ("group_pairs", "pairs", [([0, 1, 2], [3, 4, 5])])],
    "rotation.generalized_means_rotation": [
        ("V", "F2", f2(12, 4)), ("x_model", "F2", np.column_stack([np.arange(12) % 2, f2(12, 2, 1)])),
        ("x_target", "F1", (np.arange(12) % 2).astype(float)), ("x1_cols", "ints", [0]),
        ("x_categorical", "bool", True), ("x_n_groups", "int", 2), ("x_subset", "ints", []),
        ("has_y", "bool", True), ("y_model", "F2", f2(12, 2, 2)), ("y_target", "F1", f2(12, 1, 3)[:, 0]),
        ("y1_cols", "ints", [0]), ("y_categorical", "bool", False), ("y_n_groups", "int", 0),
        ("n_lambda", "size", 5), ("k_folds", "int", 3), ("lasso_eps", "float", 0.01)],
    "door.lookback_block": [("block", "F2", f2(6, 3)), ("lookback_size", "int", 2),
                            ("aggregate_mean", "bool", False), ("weighting_linear", "bool", False),
                            ("segment_ids", "ints", [0, 0, 0, 1, 1, 1])],
    "door.ema_block": [("block", "F2", f2(6, 3)), ("alpha", "float", 0.1), ("segment_ids", "ints", [])],
    "trajectory.fit_poly": [("points", "F2", f2(8, 2)), ("t", "F1|None", None), ("max_degree", "size", 3),
                            ("fixed_degree", "size", 0), ("criterion", "str", "loocv"),
                            ("basis", "str", "orthogonal")],
    "trajectory.eval_curve": [("coeffs_x", "F1", np.array([0.0, 1, 2])), ("coeffs_y", "F1", np.array([1.0, 0.5])),
                              ("t_eval", "F1", np.linspace(0, 1, 5))],
    "trajectory.eval_derivatives": [("coeffs_x", "F1", np.array([0.0, 1, 2])),
                                    ("coeffs_y", "F1", np.array([1.0, 0.5])), ("t_eval", "F1", np.linspace(0, 1, 5))],
    "trajectory.integrated_distance": [("coeffs_ax", "F1", np.array([0.0, 1])), ("coeffs_ay", "F1", np.array([1.0])),
                                       ("coeffs_bx", "F1", np.array([0.5, 0, 1])), ("coeffs_by", "F1", np.array([0.0])),
                                       ("t_start", "float", 0.0), ("t_end", "float", 1.0)],
    "trajectory.lagged_distance": [("coeffs_fol_x", "F1", np.array([0.0, 1])), ("coeffs_fol_y", "F1", np.array([1.0])),
                                   ("coeffs_ldr_x", "F1", np.array([0.5, 0, 1])),
                                   ("coeffs_ldr_y", "F1", np.array([0.0])), ("lag", "float", 0.1)],
    "trajectory.signed_turn_lag": [("pts_a", "F2", f2(7, 2)), ("pts_b", "F2", f2(6, 2, 1)),
                                   ("times_a", "F1", np.arange(7.0)), ("times_b", "F1", np.arange(6.0) + 0.5),
                                   ("delta", "int", 1)],
    "trajectory.sweep_signed_turn_lags": [("pts_a", "F2", f2(7, 2)), ("pts_b", "F2", f2(6, 2, 1)),
                                          ("times_a", "F1", np.arange(7.0)),
                                          ("times_b", "F1", np.arange(6.0) + 0.5), ("max_lag", "size", 4)],
    "trajectory.dist_dist_correlation": [("X", "F2", f2(6, 2)), ("Y", "F2", f2(6, 3, 1))],
    "ccd.ccd_window": [("conversations", "convs", [f2(30, 3), f2(25, 3, 1)]), ("max_window", "size", 5),
                       ("min_overlap", "int", 3)],
}

ARRAY_KINDS = ("F1", "F2", "I2", "I1", "W2", "F1|None")


def function(name):
    sub, fn = name.split(".")
    return getattr(getattr(rz, sub), fn)


def call(fn, args):
    """Runs one call; returns the outcome's name (a value or the exception type)."""
    try:
        fn(*args)
        return "value"
    except Exception as exc:  # every Python exception is an acceptable outcome
        return type(exc).__name__


def zero_shapes(kind, base):
    if kind in ("F1", "F1|None"):
        return [np.zeros(0)]
    if kind == "I1":
        return [np.zeros(0, dtype=np.int64)]
    dtype = np.int32 if kind == "I2" else np.float64
    r, c = base.shape
    return [np.zeros(s, dtype=dtype) for s in ((0, max(c, 1)), (max(r, 1), 0), (0, 0))]


def zero_pass(verbose):
    total = 0
    for name, params in SIGNATURES.items():
        fn = function(name)
        base = [p[2] for p in params]
        arrays = [i for i, p in enumerate(params) if p[1] in ARRAY_KINDS]
        if any(p[1] == "convs" for p in params):
            i = next(i for i, p in enumerate(params) if p[1] == "convs")
            for conv in ([], [np.zeros((0, 3))], [np.zeros((4, 0))], [np.zeros((0, 0))],
                         [f2(30, 3), np.zeros((0, 3))]):
                args = list(base)
                args[i] = conv
                call(fn, args)
                total += 1
        for i in arrays:
            base_value = params[i][2] if params[i][2] is not None else np.zeros(3)
            for z in zero_shapes(params[i][1], base_value):
                args = list(base)
                args[i] = z
                outcome = call(fn, args)
                total += 1
                if verbose:
                    print(f"{name}({params[i][0]}={z.shape}) -> {outcome}")
        # Every array argument empty at once, shape by shape.
        for s in range(3):
            args = list(base)
            for i in arrays:
                value = params[i][2] if params[i][2] is not None else np.zeros(3)
                shapes = zero_shapes(params[i][1], value)
                args[i] = shapes[min(s, len(shapes) - 1)]
            call(fn, args)
            total += 1
    return total


# ---------------------------------------------------------------- random pass

INTS = [I32_MIN, I32_MIN + 1, -(2**20), -7, -2, -1, 0, 1, 2, 3, 4, 5, 9, 2**20, I32_MAX - 1, I32_MAX]
SIZES = [-(2**31), -3, -1, 0, 1, 2, 3, 5, 17, 64]
FLOATS = [NAN, INF, -INF, 0.0, -0.0, -1.0, 0.5, 0.95, 1.0, 2.0, 1e308, -1e308, 5e-324, 1e-300]
SPECIAL = [NAN, INF, -INF, 1e308, -1e308, 5e-324, 0.0, -0.0, 2.0**53 + 1, 1e-300]
STRS = ["", "loocv", "aic", "orthogonal", "raw", "binary", "sqrt", "log", "bogus", "é<&>", "a" * 300]


def random_values(rng, shape):
    kind = rng.integers(5)
    if kind == 0:
        x = rng.random(shape)
    elif kind == 1:
        x = rng.integers(0, 3, size=shape).astype(float)
    elif kind == 2:
        x = rng.normal(size=shape) * 10.0 ** rng.integers(-300, 300)
    elif kind == 3:
        x = rng.choice(SPECIAL, size=shape)
    else:
        x = rng.integers(-5, 5, size=shape).astype(float)
    if x.size and rng.random() < 0.3:
        x.flat[rng.integers(x.size)] = rng.choice(SPECIAL)
    return x


def random_layout(rng, x):
    """Same values in another dtype, order or stride, sometimes."""
    choice = rng.integers(6)
    if choice == 1:
        return np.asfortranarray(x)
    if choice == 2 and x.ndim == 2:
        return np.ascontiguousarray(x.T).T  # a transposed view
    if choice == 3:
        return x.astype(rng.choice([np.float32, np.int64, np.int32, np.bool_, np.uint8]))
    if choice == 4:
        return np.repeat(x, 2, axis=0)[::2]  # a strided view
    return x


def random_dim(rng, base):
    return int(rng.choice([0, 1, 2, 3, base, base + 1, max(base - 1, 0), 9]))


def random_arg(rng, kind, base):
    if kind in ("F1", "F1|None"):
        if kind == "F1|None" and rng.random() < 0.3:
            return None
        n = random_dim(rng, len(base) if base is not None else 8)
        choice = rng.integers(10)
        if choice == 0:
            return random_values(rng, (n, 1))  # wrong dimensionality
        if choice == 1:
            return [1.0, 2.0]  # a list is not an array
        return random_layout(rng, random_values(rng, (n,)))
    if kind == "F2":
        r, c = random_dim(rng, base.shape[0]), random_dim(rng, base.shape[1])
        if rng.integers(10) == 0:
            return random_values(rng, (r,))
        return random_layout(rng, random_values(rng, (r, c)))
    if kind == "I1":
        n = random_dim(rng, base.shape[0])
        x = rng.choice(INTS, size=n) if rng.random() < 0.3 else rng.integers(-2, 5, size=n)
        return random_layout(rng, np.asarray(x, dtype=np.int64))
    if kind == "W2":
        # Written in place: only a float64 C-order array that may be written is taken.
        r, c = random_dim(rng, base.shape[0]), random_dim(rng, base.shape[1])
        x = random_layout(rng, random_values(rng, (r, c)))
        if rng.random() < 0.1:
            x.flags.writeable = False
        return x
    if kind == "I2":
        r, c = random_dim(rng, base.shape[0]), random_dim(rng, base.shape[1])
        x = rng.choice(INTS, size=(r, c)) if rng.random() < 0.5 else rng.integers(-1, 3, size=(r, c))
        return random_layout(rng, np.asarray(x).astype(np.int32 if rng.random() < 0.8 else np.int64))
    if kind == "int":
        return int(rng.choice(INTS)) if rng.random() < 0.9 else rng.choice([True, 2**31, -(2**31) - 1, 1.5])
    if kind == "size":
        return int(rng.choice(SIZES))
    if kind == "float":
        return float(rng.choice(FLOATS)) if rng.random() < 0.95 else 3
    if kind == "bool":
        return bool(rng.integers(2)) if rng.random() < 0.95 else 1
    if kind == "str":
        return str(rng.choice(STRS))
    if kind == "weight":
        return bool(rng.integers(2)) if rng.random() < 0.3 else str(rng.choice(STRS))
    if kind == "ints":
        n = int(rng.integers(0, 8))
        pool = INTS if rng.random() < 0.3 else list(range(-1, 8))
        return [int(v) for v in rng.choice(pool, size=n)]
    if kind == "strs":
        return [str(s) for s in rng.choice(STRS, size=int(rng.integers(0, 5)))]
    if kind == "pairs":
        def side():
            return [int(v) for v in rng.choice(list(range(-1, 9)) + [I32_MAX], size=int(rng.integers(0, 4)))]
        pairs = [(side(), side()) for _ in range(int(rng.integers(0, 3)))]
        if rng.random() < 0.2:
            pairs.append("not a pair")
        return pairs
    if kind == "convs":
        return [random_layout(rng, random_values(rng, (random_dim(rng, 20), random_dim(rng, 3))))
                for _ in range(int(rng.integers(0, 4)))]
    if kind in ("decay", "row_decay"):
        return random_callback(rng, kind)
    raise AssertionError(kind)


def random_callback(rng, kind):
    mode = int(rng.integers(7))

    def weights(n):
        if mode == 0:
            return np.ones(n)
        if mode == 1:
            return np.ones(max(n - 1, 0))  # one short
        if mode == 2:
            return np.full(n, NAN)
        if mode == 3:
            return np.ones(n + 5)
        if mode == 4:
            raise KeyError("from the callback")
        if mode == 5:
            return "not numbers"
        return np.ones((n, 1))

    if kind == "decay":
        return lambda d: weights(len(d))
    return lambda h, idx: weights(len(idx))


def random_pass(seed, rounds, verbose):
    rng = np.random.default_rng(seed)
    total = 0
    for name, params in SIGNATURES.items():
        fn = function(name)
        outcomes = {}
        for _ in range(rounds):
            args = [random_arg(rng, kind, base) if rng.random() < 0.5 else base for _, kind, base in params]
            outcome = call(fn, args)
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            total += 1
        if verbose:
            print(f"{name}: {outcomes}")
    return total


def check_coverage():
    """Every function of every submodule has a row above, so none is skipped."""
    found = set()
    for sub in ("adjacency", "normalization", "modeling", "accumulation", "rotation", "door",
                "trajectory", "ccd"):
        module = getattr(rz, sub)
        found |= {f"{sub}.{k}" for k, v in vars(module).items()
                  if callable(v) and not isinstance(v, type) and not k.startswith("_")}
    missing, extra = found - set(SIGNATURES), set(SIGNATURES) - found
    if missing or extra:
        raise SystemExit(f"argument table out of date: missing {sorted(missing)}, unknown {sorted(extra)}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", nargs="?", default="all", choices=["zero", "random", "all"])
    parser.add_argument("--seed", type=int, default=20240611)
    parser.add_argument("--rounds", type=int, default=150)
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args(argv)
    check_coverage()
    if args.mode in ("zero", "all"):
        print(f"zero-size pass: {zero_pass(args.verbose)} calls, no sanitizer report", flush=True)
    if args.mode in ("random", "all"):
        n = random_pass(args.seed, args.rounds, args.verbose)
        print(f"random pass (seed {args.seed}): {n} calls, no sanitizer report", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
