"""SVD rotation, deflation, completion of named axes and means rotation."""

import re

import numpy as np
import pytest
from numpy.testing import assert_allclose

import _radozived

rot = _radozived.rotation

NONFINITE = " contains NaN or Inf — filter or impute rows with non-finite values before calling"
SVD_NONFINITE = "ena_svd: input matrix must not contain NaN or Inf"


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


def centred(rng, n, p):
    x = rng.normal(size=(n, p))
    return x - x.mean(axis=0)


def signs_aligned(a, b):
    """Flips the columns of b onto the signs of a (SVD axes are defined up to sign)."""
    s = np.sign(np.sum(a * b, axis=0))
    s[s == 0] = 1
    return b * s


def assert_orthonormal(r, atol=1e-12):
    assert_allclose(r.T @ r, np.eye(r.shape[1]), atol=atol)


def svd_eigenvalues(x):
    """prcomp(x, center=FALSE, scale.=FALSE, tol=0)$sdev^2 for every column of x."""
    n, p = x.shape
    s = np.linalg.svd(x, compute_uv=False)
    out = np.zeros(p)
    out[: len(s)] = s**2 / (n - 1 if n > 1 else 1)
    return out


# ---- ena_svd ---------------------------------------------------------------


@pytest.mark.parametrize(
    "n, p",
    [(3, 3), (6, 3), (4, 3), (50, 5), (2, 4), (1, 3), (3, 11)],
    ids=["square", "tall", "barely-tall", "tall-wide-gap", "wide", "one-row", "wide-11"],
)
def test_ena_svd_matches_numpy_svd(rng, n, p):
    x = centred(rng, n, p) if n > 1 else rng.normal(size=(n, p))
    res = rot.ena_svd(x)
    assert res.rotation.shape == (p, p)
    assert res.column_names == [f"SVD{i}" for i in range(1, p + 1)]
    # Relative to the largest eigenvalue: rounding of the decomposition.
    assert_allclose(res.eigenvalues, svd_eigenvalues(x), rtol=1e-12, atol=1e-12 * svd_eigenvalues(x).max())
    assert_orthonormal(res.rotation)
    r = min(n, p)
    vt = np.linalg.svd(x)[2]
    assert_allclose(signs_aligned(vt[:r].T, res.rotation[:, :r]), vt[:r].T, atol=1e-10)
    if n < p:
        # Beyond the rank window the eigenvalues are exactly zero.
        assert np.all(res.eigenvalues[n:] == 0.0)


def test_ena_svd_eigenvalues_are_variances_of_rotated_points(rng):
    x = centred(rng, 40, 6)
    res = rot.ena_svd(x)
    assert_allclose(res.eigenvalues, np.var(x @ res.rotation, axis=0, ddof=1), rtol=1e-12)


def test_ena_svd_one_row_divides_by_one(rng):
    x = rng.normal(size=(1, 4))
    res = rot.ena_svd(x)
    assert_allclose(res.eigenvalues[0], np.sum(x**2), rtol=1e-14)
    assert np.all(res.eigenvalues[1:] == 0.0)


def test_ena_svd_no_rows_gives_identity():
    res = rot.ena_svd(np.zeros((0, 3)))
    assert np.array_equal(res.rotation, np.eye(3))
    assert np.array_equal(res.eigenvalues, np.zeros(3))
    assert res.column_names == ["SVD1", "SVD2", "SVD3"]


def test_ena_svd_tall_rank_deficient_stays_orthonormal(rng):
    x = centred(rng, 30, 5)
    x[:, 2] = 0.0
    x[:, 4] = x[:, 0] - x[:, 1]
    res = rot.ena_svd(x)
    assert_orthonormal(res.rotation)
    assert_allclose(res.eigenvalues, svd_eigenvalues(x), atol=1e-12)


def test_ena_svd_does_not_centre(rng):
    x = rng.normal(size=(10, 3)) + 5.0
    assert_allclose(rot.ena_svd(x).eigenvalues, svd_eigenvalues(x), rtol=1e-12)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_ena_svd_rejects_non_finite(bad):
    x = np.ones((4, 3))
    x[2, 1] = bad
    with pytest.raises(ValueError, match=re.escape("points" + NONFINITE)):
        rot.ena_svd(x)


# ---- RotationResult ----------------------------------------------------------


def test_rotation_result_class_lives_on_root_module():
    assert rot.ena_svd(np.eye(3)).__class__ is _radozived.RotationResult
    assert not hasattr(rot, "RotationResult")
    assert _radozived.RotationResult.__doc__.startswith("Result struct returned by rotation routines.")
    with pytest.raises(TypeError):
        _radozived.RotationResult()


def test_rotation_result_attributes(rng):
    res = rot.ena_svd(centred(rng, 5, 3))
    assert res.rotation is res.rotation
    assert res.eigenvalues is res.eigenvalues
    assert res.rotation.dtype == np.float64 and res.rotation.flags.c_contiguous
    names = res.column_names
    names.append("extra")
    assert res.column_names == ["SVD1", "SVD2", "SVD3"]
    for attr in ("rotation", "eigenvalues", "column_names"):
        with pytest.raises(AttributeError):
            setattr(res, attr, None)


@pytest.mark.parametrize(
    "x, text",
    [
        (np.eye(3), "<RotationResult rotation=3x3 labels=[SVD1, SVD2, SVD3]>"),
        (np.zeros((0, 0)), "<RotationResult rotation=0x0 labels=[]>"),
    ],
)
def test_rotation_result_repr(x, text):
    assert repr(rot.ena_svd(x)) == text


def test_labels_have_no_zero_padding():
    names = rot.ena_svd(np.eye(11)).column_names
    assert names[8:] == ["SVD9", "SVD10", "SVD11"]


# ---- deflate -------------------------------------------------------------------


def test_deflate_with_unit_axis_removes_the_axis(rng):
    x = rng.normal(size=(8, 4))
    a = rng.normal(size=4)
    a /= np.linalg.norm(a)
    out = rot.deflate(x, a)
    assert out.shape == x.shape
    assert_allclose(out @ a, 0.0, atol=1e-14)
    assert_allclose(out, x - np.outer(x @ a, a), atol=1e-14)


def test_deflate_uses_non_unit_axis_as_given(rng):
    x = rng.normal(size=(5, 3))
    a = np.array([2.0, -1.0, 0.5])
    assert_allclose(rot.deflate(x, a), x - np.outer(x @ a, a), rtol=1e-14, atol=1e-14)


def test_deflate_size_mismatch_raises():
    with pytest.raises(RuntimeError):
        rot.deflate(np.ones((3, 4)), np.ones(3))


def test_rotation_docstrings():
    assert rot.__doc__ == (
        "Rotation primitives: SVD, deflation, orthogonal SVD, means rotation, generalized-rotation tail."
    )
    assert rot.deflate.__doc__.endswith(
        "Project `data` onto the hyperplane orthogonal to a unit-norm axis:\n"
        "  data - (data @ axis) @ axis.T\n\nCaller is responsible for normalizing `axis`.\n\n"
        "Returns a matrix of the same shape as `data`."
    )
    assert "SVD rotation matching prcomp(retx=F, scale=F, center=F, tol=0)." in rot.ena_svd.__doc__
    assert "Orthonormalize named axes via QR, fill the rest from SVD." in rot.orthogonal_svd.__doc__
    assert "Keep named axes verbatim, fill remaining axes from an SVD of the\n" in rot.complete_rotation.__doc__


# ---- orthogonal_svd and complete_rotation ----------------------------------------


@pytest.mark.parametrize("fn", [rot.orthogonal_svd, rot.complete_rotation])
def test_no_named_axes_is_plain_svd(rng, fn):
    x = centred(rng, 12, 4)
    res, ref = fn(x, np.zeros((4, 0)), []), rot.ena_svd(x)
    assert np.array_equal(res.rotation, ref.rotation)
    assert np.array_equal(res.eigenvalues, ref.eigenvalues)
    assert res.column_names == ref.column_names


def test_orthogonal_svd_orthonormalises_named_axes(rng):
    x = centred(rng, 20, 5)
    w = rng.normal(size=(5, 2))
    res = rot.orthogonal_svd(x, w, ["A", "B"])
    r = res.rotation
    assert res.column_names == ["A", "B", "SVD3", "SVD4", "SVD5"]
    assert_orthonormal(r)
    w0 = w[:, 0] / np.linalg.norm(w[:, 0])
    second = w[:, 1] - (w[:, 1] @ w0) * w0
    second /= np.linalg.norm(second)
    assert_allclose(abs(r[:, 0] @ w0), 1.0, rtol=1e-13)
    assert_allclose(abs(r[:, 1] @ second), 1.0, rtol=1e-13)
    # Trailing axes: SVD of the data with the named span projected out.
    q = np.linalg.qr(w, mode="complete")[0][:, 2:]
    assert np.array_equal(res.eigenvalues[:2], [0.0, 0.0])
    assert_allclose(res.eigenvalues[2:], svd_eigenvalues(x @ q), rtol=1e-12)
    y = x @ q
    assert_allclose(np.var(y @ (q.T @ r[:, 2:]), axis=0, ddof=1), res.eigenvalues[2:], rtol=1e-10)


def test_orthogonal_svd_with_all_axes_named_is_q(rng):
    x = centred(rng, 6, 3)
    x[0, 0] = np.nan  # no SVD runs, so nothing checks the data
    w = rng.normal(size=(3, 3))
    res = rot.orthogonal_svd(x, w, ["a", "b", "c"])
    q = np.linalg.qr(w)[0]
    assert_allclose(np.abs(res.rotation), np.abs(q), atol=1e-14)
    assert np.array_equal(res.eigenvalues, np.zeros(3))
    assert res.column_names == ["a", "b", "c"]


def test_complete_rotation_keeps_orthonormal_axes_and_fills_from_deflated_svd(rng):
    x = centred(rng, 25, 5)
    n = np.linalg.qr(rng.normal(size=(5, 2)))[0]
    res = rot.complete_rotation(x, n, ["GMR1", "GMR2"])
    assert res.column_names == ["GMR1", "GMR2", "SVD3", "SVD4", "SVD5"]
    assert np.array_equal(res.rotation[:, :2], n)
    assert_orthonormal(res.rotation)
    d = x - x @ n @ n.T
    vt = np.linalg.svd(d)[2]
    assert_allclose(signs_aligned(vt[:3].T, res.rotation[:, 2:]), vt[:3].T, atol=1e-10)
    assert np.array_equal(res.eigenvalues[:2], [0.0, 0.0])
    assert_allclose(res.eigenvalues[2:], svd_eigenvalues(d)[:3], rtol=1e-10)


@pytest.mark.parametrize(
    "n_rows, zero_cols",
    [(30, [1, 4]), (30, [0, 1, 2, 3]), (3, []), (2, [5])],
    ids=["two-zero-columns", "four-zero-columns", "wide", "wide-with-zero-column"],
)
def test_complete_rotation_is_orthonormal_on_rank_deficient_data(rng, n_rows, zero_cols):
    x = centred(rng, n_rows, 6)
    x[:, zero_cols] = 0.0
    n = np.linalg.qr(rng.normal(size=(6, 2)))[0]
    res = rot.complete_rotation(x, n, ["GMR1", "GMR2"])
    assert np.array_equal(res.rotation[:, :2], n)
    assert_orthonormal(res.rotation)
    d = x - x @ n @ n.T
    ev = svd_eigenvalues(d)
    # Every non-null axis of the deflated data is kept with its eigenvalue.
    rank = int(np.sum(ev > 1e-12 * ev.max()))
    assert_allclose(res.eigenvalues[2 : 2 + rank], ev[:rank], rtol=1e-10)
    assert_allclose(res.eigenvalues[2 + rank :], 0.0, atol=1e-12 * ev.max())


def test_complete_rotation_fills_from_standard_basis_when_data_is_zero():
    x = np.zeros((4, 3))
    n = np.array([[0.0], [1.0], [0.0]])
    res = rot.complete_rotation(x, n, ["N"])
    assert_orthonormal(res.rotation)
    assert np.array_equal(res.rotation[:, 0], n[:, 0])
    assert np.array_equal(res.eigenvalues, np.zeros(3))


def test_complete_rotation_with_all_axes_named_is_verbatim(rng):
    x = centred(rng, 6, 2)
    n = np.array([[0.6, 0.8], [0.8, 0.6]])  # unit columns, not orthogonal
    res = rot.complete_rotation(x, n, ["a", "b"])
    assert np.array_equal(res.rotation, n)
    assert np.array_equal(res.eigenvalues, np.zeros(2))
    assert res.column_names == ["a", "b"]


@pytest.mark.parametrize(
    "fn, weights, labels, exc, message",
    [
        (rot.orthogonal_svd, np.ones((3, 1)), ["a"], RuntimeError,
         "orthogonal_svd: data.n_cols must equal weights.n_rows"),
        (rot.orthogonal_svd, np.ones((4, 1)), ["a", "b"], RuntimeError,
         "orthogonal_svd: named_labels.size() must equal weights.n_cols"),
        (rot.complete_rotation, np.ones((3, 1)), ["a"], RuntimeError,
         "complete_rotation: data.n_cols must equal named_axes.n_rows"),
        (rot.complete_rotation, np.ones((4, 1)), [], RuntimeError,
         "complete_rotation: named_labels.size() must equal named_axes.n_cols"),
    ],
)
def test_completion_size_errors(fn, weights, labels, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        fn(np.ones((5, 4)), weights, labels)


@pytest.mark.parametrize("fn", [rot.orthogonal_svd, rot.complete_rotation])
def test_completion_more_named_axes_than_dimensions(fn):
    with pytest.raises(IndexError):
        fn(np.ones((5, 2)), np.full((2, 3), 0.5), ["a", "b", "c"])


@pytest.mark.parametrize("fn", [rot.orthogonal_svd, rot.complete_rotation])
def test_completion_rejects_non_finite_data(rng, fn):
    x = centred(rng, 5, 3)
    x[1, 1] = np.inf
    with pytest.raises(ValueError, match=re.escape(SVD_NONFINITE)):
        fn(x, np.array([[1.0], [0.0], [0.0]]), ["a"])


# ---- means_rotation ----------------------------------------------------------


def test_means_rotation_one_pair(rng):
    x = rng.normal(size=(12, 3)) + 3.0
    a, b = [0, 1, 2, 3, 4], [5, 6, 7, 8]
    res = rot.means_rotation(x, [(a, b)])
    assert res.column_names == ["MR1", "SVD2", "SVD3"]
    assert res.eigenvalues[0] == 0.0
    c = x - x.mean(axis=0)
    d = c[a].mean(axis=0) - c[b].mean(axis=0)
    assert_allclose(abs(res.rotation[:, 0] @ (d / np.linalg.norm(d))), 1.0, rtol=1e-13)
    assert_orthonormal(res.rotation)
    deflated = c - np.outer(c @ res.rotation[:, 0], res.rotation[:, 0])
    assert_allclose(res.eigenvalues[1:], svd_eigenvalues(deflated)[:2], rtol=1e-10)


def test_means_rotation_second_pair_uses_deflated_data(rng):
    x = rng.normal(size=(16, 4))
    pairs = [([0, 1, 2, 3], [4, 5, 6, 7]), ([8, 9, 10], [11, 12, 13, 14, 15])]
    res = rot.means_rotation(x, pairs)
    assert res.column_names == ["MR1", "MR2", "SVD3", "SVD4"]
    c = x - x.mean(axis=0)
    u1 = c[pairs[0][0]].mean(0) - c[pairs[0][1]].mean(0)
    u1 /= np.linalg.norm(u1)
    c1 = c - np.outer(c @ u1, u1)
    u2 = c1[pairs[1][0]].mean(0) - c1[pairs[1][1]].mean(0)
    u2 /= np.linalg.norm(u2)
    assert_allclose(np.abs(res.rotation[:, :2].T @ np.column_stack([u1, u2])), np.eye(2), atol=1e-12)
    assert_orthonormal(res.rotation)


def test_means_rotation_centres_internally(rng):
    x = rng.normal(size=(10, 3))
    pairs = [([0, 2, 4], [1, 3, 5])]
    shifted, plain = rot.means_rotation(x + 7.0, pairs), rot.means_rotation(x - x.mean(0), pairs)
    assert_allclose(shifted.rotation, plain.rotation, atol=1e-12)
    assert_allclose(shifted.eigenvalues, plain.eigenvalues, rtol=1e-12)


def test_means_rotation_counts_duplicate_units(rng):
    x = rng.normal(size=(6, 3))
    res = rot.means_rotation(x, [([0, 0, 1], [2, 3])])
    c = x - x.mean(axis=0)
    d = (2 * c[0] + c[1]) / 3 - c[[2, 3]].mean(axis=0)
    assert_allclose(abs(res.rotation[:, 0] @ d) / np.linalg.norm(d), 1.0, rtol=1e-13)


@pytest.mark.parametrize(
    "pair",
    [([0, 1], [2, 3]), [(0, 1), (2, 3)], (range(2), np.array([2, 3])), ([np.int64(0), 1], [2, True + 2])],
    ids=["tuple", "list", "range-and-array", "numpy-ints"],
)
def test_means_rotation_accepts_sequences(rng, pair):
    x = rng.normal(size=(5, 3))
    ref = rot.means_rotation(x, [([0, 1], [2, 3])])
    assert np.array_equal(rot.means_rotation(x, [pair]).rotation, ref.rotation)


@pytest.mark.parametrize(
    "pairs, exc, message",
    [
        ([], RuntimeError, "Unable to rotate without 2 groups."),
        ([([0], [1]), ([0], [1], [2])], RuntimeError, "group_pairs[1] must be a length-2 sequence (a, b)"),
        ([([0],)], RuntimeError, "group_pairs[0] must be a length-2 sequence (a, b)"),
        ([([0, 1], [0, 1])], RuntimeError, "means_rotation: "),
        ([([0], [9])], IndexError, None),
        ([([0], [])], RuntimeError, None),
        ([(0, [1])], RuntimeError, None),
        ([5], RuntimeError, None),
        ([([0], [-1])], RuntimeError, None),
    ],
    ids=["empty", "three-items", "one-item", "same-means", "index-beyond", "empty-group",
         "group-not-sequence", "pair-not-sequence", "negative-index"],
)
def test_means_rotation_errors(rng, pairs, exc, message):
    x = rng.normal(size=(5, 3))
    with pytest.raises(exc, match=None if message is None else re.escape(message)):
        rot.means_rotation(x, pairs)


def test_means_rotation_requires_a_list(rng):
    with pytest.raises(TypeError):
        rot.means_rotation(rng.normal(size=(4, 3)), (([0], [1]),))


def test_means_rotation_propagates_python_errors(rng):
    class Broken:
        def __len__(self):
            raise KeyError("broken")

        def __getitem__(self, i):
            return [0]

    with pytest.raises(KeyError):
        rot.means_rotation(rng.normal(size=(4, 3)), [([0], Broken())])


def test_means_rotation_rejects_non_finite_points():
    x = np.arange(12.0).reshape(4, 3)
    x[3, 2] = np.nan
    with pytest.raises(ValueError, match=re.escape(SVD_NONFINITE)):
        rot.means_rotation(x, [([0, 1], [2])])
