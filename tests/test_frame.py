"""The module frame: submodules, docstrings, the function index and result classes."""
import importlib
import re

import numpy as np
import pytest

import _radozived

NO_DEFAULT = object()

SUBMODULES = [
    ("adjacency", "Adjacency utilities: upper-triangle conversions, index helpers"),
    ("normalization", "Row-wise L2 normalization"),
    ("modeling", "ENA modeling: centering, correlation, node-position solvers"),
    ("accumulation", "Network accumulation primitives"),
    ("rotation", "Rotation primitives: SVD, deflation, orthogonal SVD, means rotation, generalized-rotation tail."),
    ("door", "Door temporal pooling and EMA smoothing"),
    ("trajectory", "Parametric curve fitting, derivatives, distance, and following"),
    ("ccd", "Cross-covariance decay window-size estimation"),
]

N = NO_DEFAULT
# submodule, function, [(parameter, default)], has docstring
FUNCTIONS = [
    ("adjacency", "choose_two", [("n", N)], True),
    ("adjacency", "connection_indices", [("len", N), ("row", -1)], True),
    ("adjacency", "code_connections", [("v", N)], True),
    ("adjacency", "fold_directed_network", [("v", N)], True),
    ("adjacency", "network_to_vector", [("x", N), ("full", True)], True),
    ("adjacency", "connection_names", [("v", N)], True),
    ("normalization", "normalize_networks", [("m", N)], True),
    ("normalization", "scale_networks", [("m", N)], True),
    ("modeling", "center_points", [("values", N)], True),
    ("modeling", "ena_correlation", [("points", N), ("centroids", N), ("conf_level", 0.95)], True),
    ("modeling", "mean_ci", [("points", N), ("conf_level", 0.95)], True),
    ("modeling", "outlier_ci", [("points", N), ("iqr_factor", 1.5)], True),
    ("modeling", "group_stats", [("g1", N), ("g2", N)], True),
    ("modeling", "node_positions", [("adj_mats", N), ("t", N), ("num_dims", N)], True),
    ("modeling", "directed_node_positions", [("line_weights", N), ("points", N), ("num_dims", N)], True),
    ("modeling", "directed_node_positions_combine_pairs", [("line_weights", N), ("points", N), ("num_dims", N)], True),
    ("accumulation", "connection_matrix", [("ground", N), ("response", N), ("response_weight", 1.0), ("ordered", True)], True),
    ("accumulation", "accumulate_stanza", [("codes", N), ("window_back", 1), ("window_forward", 0), ("binary", True), ("ordered", False)], True),
    ("accumulation", "row_connections", [("codes", N), ("binary", True)], True),
    ("accumulation", "rolling_window_sum", [("codes", N), ("window_size", 1)], True),
    ("accumulation", "flat_index", [("indices", N), ("dims", N)], True),
    ("accumulation", "accumulate_unit", [("codes", N), ("unit_rows", N), ("decay_fn", N), ("ordered", False)], True),
    ("accumulation", "accumulate_unit_with_rows", [("codes", N), ("unit_rows", N), ("decay_fn", N), ("ordered", False)], True),
    ("accumulation", "apply_tensor_unit", [("tensor", N), ("dims", N), ("dims_sender", N), ("dims_receiver", N), ("dims_mode", N), ("context_lookup", N), ("unit_rows", N), ("codes", N), ("times", N), ("ordered", True)], True),
    ("accumulation", "aggregate_row_connections", [("row_conn", N), ("n_codes", N), ("ordered", False), ("weight", "binary")], True),
    ("accumulation", "finalize_row_connections", [("row_conn", N), ("n_codes", N), ("ordered", False), ("weight", "binary")], True),
    ("rotation", "ena_svd", [("points", N)], True),
    ("rotation", "deflate", [("data", N), ("axis", N)], True),
    ("rotation", "orthogonal_svd", [("data", N), ("weights", N), ("named_labels", N)], True),
    ("rotation", "complete_rotation", [("data", N), ("named_axes", N), ("named_labels", N)], True),
    ("rotation", "means_rotation", [("points", N), ("group_pairs", N)], True),
    ("rotation", "generalized_means_rotation", [("V", N), ("x_model", N), ("x_target", N), ("x1_cols", N), ("x_categorical", N), ("x_n_groups", N), ("x_subset", N), ("has_y", N), ("y_model", N), ("y_target", N), ("y1_cols", N), ("y_categorical", N), ("y_n_groups", N), ("n_lambda", 50), ("k_folds", 5), ("lasso_eps", 0.01)], True),
    ("door", "lookback_block", [("block", N), ("lookback_size", 20), ("aggregate_mean", False), ("weighting_linear", False), ("segment_ids", [])], True),
    ("door", "ema_block", [("block", N), ("alpha", 0.1), ("segment_ids", [])], True),
    ("trajectory", "fit_poly", [("points", N), ("t", None), ("max_degree", 3), ("fixed_degree", 0), ("criterion", "loocv"), ("basis", "orthogonal")], True),
    ("trajectory", "eval_curve", [("coeffs_x", N), ("coeffs_y", N), ("t_eval", N)], False),
    ("trajectory", "eval_derivatives", [("coeffs_x", N), ("coeffs_y", N), ("t_eval", N)], False),
    ("trajectory", "integrated_distance", [("coeffs_ax", N), ("coeffs_ay", N), ("coeffs_bx", N), ("coeffs_by", N), ("t_start", 0.0), ("t_end", 1.0)], False),
    ("trajectory", "lagged_distance", [("coeffs_fol_x", N), ("coeffs_fol_y", N), ("coeffs_ldr_x", N), ("coeffs_ldr_y", N), ("lag", 0.0)], False),
    ("trajectory", "signed_turn_lag", [("pts_a", N), ("pts_b", N), ("times_a", N), ("times_b", N), ("delta", N)], False),
    ("trajectory", "sweep_signed_turn_lags", [("pts_a", N), ("pts_b", N), ("times_a", N), ("times_b", N), ("max_lag", 15)], False),
    ("trajectory", "dist_dist_correlation", [("X", N), ("Y", N)], False),
    ("ccd", "ccd_window", [("conversations", N), ("max_window", 20), ("min_overlap", 10)], False),
]

CLASSES = [
    (_radozived, "UnitNetworks", ["networks", "row_networks"]),
    (_radozived, "TensorNetworks", ["connection_counts", "row_connection_counts"]),
    (_radozived, "RotationResult", ["rotation", "eigenvalues", "column_names"]),
    ("modeling", "NodePositions", ["nodes", "centroids", "weights", "points"]),
    ("modeling", "GroupStatsResult", ["n1", "n2", "t", "df", "pvalue_t", "cohens_d", "means", "sds", "U", "pvalue_u", "effect_r", "medians"]),
]


def parameters(func):
    """(name, default) pairs parsed from the framework's signature record."""
    (signature, doc, defaults), = func.__nb_signature__
    inside = signature[signature.index("(") + 1 : signature.rindex(") ->")]
    result = []
    for part in re.split(r",\s*(?![^\[]*\])", inside):
        name = part.split(":", 1)[0].strip()
        match = re.search(r"= \\(\d+)$", part)
        result.append((name, defaults[int(match.group(1))] if match else NO_DEFAULT))
    return result, doc


def test_root_docstring_and_submodule_order():
    assert _radozived.__doc__ == "radozived — Python bindings for libvorn ENA math primitives"
    names = [name for name in vars(_radozived) if isinstance(getattr(_radozived, name), type(_radozived))]
    assert names == [name for name, _ in SUBMODULES]


@pytest.mark.parametrize("name, doc", SUBMODULES)
def test_submodule_docstring_and_import_identity(name, doc):
    sub = getattr(_radozived, name)
    assert sub.__doc__ == doc
    assert importlib.import_module(f"_radozived.{name}") is sub


@pytest.mark.parametrize("sub, name, params, has_doc", FUNCTIONS, ids=[f[1] for f in FUNCTIONS])
def test_function_index(sub, name, params, has_doc):
    func = getattr(getattr(_radozived, sub), name)
    got, doc = parameters(func)
    assert [p for p, _ in got] == [p for p, _ in params]
    for (pname, want), (_, have) in zip(params, got):
        if want is NO_DEFAULT:
            assert have is NO_DEFAULT, pname
        else:
            assert type(have) is type(want) and have == want, pname
    assert bool(doc) == has_doc


def test_registration_order_within_submodules():
    for sub in {f[0] for f in FUNCTIONS}:
        listed = [f[1] for f in FUNCTIONS if f[0] == sub]
        present = [n for n in vars(getattr(_radozived, sub)) if n in listed]
        assert present == listed, sub


@pytest.mark.parametrize("scope, name, attrs", CLASSES, ids=[c[1] for c in CLASSES])
def test_result_class_placement(scope, name, attrs):
    owner = getattr(_radozived, scope) if isinstance(scope, str) else scope
    cls = getattr(owner, name)
    for other in ["accumulation", "rotation", "modeling"]:
        if getattr(_radozived, other) is not owner:
            assert not hasattr(getattr(_radozived, other), name)
    assert [a for a in vars(cls) if a in attrs] == attrs
    with pytest.raises(TypeError):
        cls()


def test_unknown_keyword_and_missing_argument_are_type_errors():
    with pytest.raises(TypeError):
        _radozived.adjacency.choose_two(m=3)
    with pytest.raises(TypeError):
        _radozived.adjacency.choose_two()
    with pytest.raises(TypeError):
        _radozived.adjacency.choose_two(1, 2)


def test_keywords_and_defaults_are_used():
    a = _radozived.adjacency
    np.testing.assert_array_equal(a.connection_indices(len=3), a.connection_indices(3, -1))
    np.testing.assert_array_equal(a.network_to_vector(x=np.eye(2)), [1, 0, 0, 1])


def test_init_export_returns_one_cached_definition():
    import ctypes

    # The export hands out the static definition without a new reference, so
    # compare addresses instead of taking ownership of an object.
    init = ctypes.PyDLL(_radozived.__file__).PyInit__radozived
    init.restype = ctypes.c_void_p
    first, second = init(), init()
    assert first and first == second
