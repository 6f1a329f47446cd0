/*
 * Binds the rotation routines to Python: plain SVD, deflation, and rotations that put named or
 * computed axes first and fill the rest from an SVD. Except for deflate, which returns a bare
 * matrix, each entry point runs the library inside unlocked and passes its RotationResult through
 * wrap. The result class is registered by a separate function from the routines, so it can live on
 * a different module, and it must be registered before a routine's result can reach Python.
 */
#include "bridge.hpp"
#include "vorn/rotation.hpp"

#include <Python.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

using namespace bridge;

namespace {

// Keeps the matrix size next to the converted arrays, so that __repr__ can print it without
// inspecting a Python object.
struct PyRotationResult {
  nb::object rotation;
  nb::object eigenvalues;
  std::vector<std::string> column_names;
  std::size_t rows = 0;
  std::size_t cols = 0;
};

// Fills PyRotationResult by position, so the order here must follow its fields. The size is read
// from the library matrix, not from the converted array.
PyRotationResult wrap(const vorn::RotationResult& r) {
  return PyRotationResult{mat_object(r.rotation), vec_object(r.eigenvalues), r.column_names,
                          r.rotation.n_rows, r.rotation.n_cols};
}


const char* const kRotationResultDoc =
    "Result struct returned by rotation routines.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "rotation     : ndarray (p × p)   — column j is rotation axis j\n"
    "eigenvalues  : ndarray (p,)      — sdev^2 from the underlying SVD\n"
    "column_names : list[str]         — labels for each column of rotation\n"
    "\n"
    "Eigenvalues follow the prcomp(...)$sdev^2 convention. For rotations that fix\n"
    "some named axes (means_rotation, complete_rotation), the eigenvalues of those\n"
    "leading columns are 0.";

// With a singular value s = 6 from n = 10 units, the eigenvalue is 36 / 9 = 4. As axis signs are
// not fixed, compare axes from two runs or platforms only up to sign.
const char* const kEnaSvdDoc =
    "SVD rotation matching prcomp(retx=F, scale=F, center=F, tol=0).\n"
    "\n"
    "The caller is responsible for centering upstream. Eigenvalues are stored as\n"
    "sdev^2 = s^2 / (n - 1).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "points : ndarray (n_units × n_dims)\n"
    "\n"
    "Returns RotationResult with column_names = ['SVD1', ..., 'SVDp'].\n"
    "\n"
    "Sign convention: none. Axis signs come from LAPACK's SVD unchanged; a\n"
    "deterministic sign rule may be added later.";

// For a row (3, 4) and axis (1, 0) the projection is 3 and the result is (0, 4). With the
// unnormalized axis (2, 0) the formula would subtract 6 * (2, 0) and give (-9, 4), which is why
// the axis must have norm 1.
const char* const kDeflateDoc =
    "Project `data` onto the hyperplane orthogonal to a unit-norm axis:\n"
    "  data - (data @ axis) @ axis.T\n"
    "\n"
    "Caller is responsible for normalizing `axis`.\n"
    "\n"
    "Returns a matrix of the same shape as `data`.";

// With p = 5 and named_labels = ['A', 'B'], k is 2 and the labels are A, B, SVD3, SVD4, SVD5: the
// numbering continues after the named axes and does not restart at 1.
const char* const kOrthogonalSvdDoc =
    "Orthonormalize named axes via QR, fill the rest from SVD.\n"
    "\n"
    "The named axes in the OUTPUT are the orthonormalized Q columns, not the\n"
    "original `weights` columns. Use complete_rotation() to keep the named axes\n"
    "verbatim.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data         : ndarray (n_units × n_dims)\n"
    "weights      : ndarray (n_dims × k)   — columns are the named axes\n"
    "named_labels : list[str] of length k  — labels for the named axes\n"
    "\n"
    "Returns RotationResult with column_names = named_labels + ['SVD{k+1}'..'SVDp'].";

// Parallel and sequential deflation differ once axes are not orthogonal. Take the row (1, 1) with
// axes (1, 0) and (0.6, 0.8): the projections are 1 and 1.4, so the parallel form gives (-0.84,
// -0.12). Deflating in sequence gives (0, 1) and then (-0.48, 0.36).
const char* const kCompleteRotationDoc =
    "Keep named axes verbatim, fill remaining axes from an SVD of the\n"
    "data deflated by all named axes in parallel:\n"
    "  defA = data - data @ named_axes @ named_axes.T\n"
    "\n"
    "The deflation is parallel: each projection comes off the original data.\n"
    "For mutually orthogonal axes this equals sequential deflation.\n"
    "\n"
    "On rank-deficient data (e.g. an all-zero connection column) the\n"
    "trailing axes that come from the deflated data's null space are\n"
    "orthogonalised against the named axes, so the rotation is orthonormal\n"
    "whenever the named axes are.\n"
    "\n"
    "Caller is responsible for ensuring each column of `named_axes` is\n"
    "unit-norm. Orthonormality between columns is NOT assumed.\n"
    "\n"
    "Conventional labels for generalized rotation are 'GMR1', 'GMR2',\n"
    "then 'SVD{k+1}'..'SVDp'.";

// An element such as ([0, 1], [2, 3]) compares the first two rows of points with the next two. The
// pairs are order-dependent, as each axis is computed on data already deflated by the earlier
// ones.
const char* const kMeansRotationDoc =
    "Means rotation.\n"
    "\n"
    "For each group pair, computes a normalized mean-difference axis on\n"
    "the progressively-deflated data and finishes with orthogonal_svd.\n"
    "The input is column-centered first.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "points      : ndarray (n_units × n_dims)\n"
    "group_pairs : list of length k; each element is (a, b) where a and\n"
    "              b are 0-based integer index sequences into `points`.\n"
    "\n"
    "Returns RotationResult with column_names = ['MR1', ..., 'MRk',\n"
    "'SVD{k+1}', ..., 'SVDp'].";

// If lambda_max is 2, the default lasso_eps ends the path at 0.02. The second label tells which
// route was taken: GMR2 with a second target, SVD2 without one.
const char* const kGmrDoc =
    "Generalized Means Rotation (GMR) with Lasso-based covariate adjustment.\n"
    "\n"
    "The x axis is the direction\n"
    "in ENA space most explained by ``x_target`` after controlling for covariates\n"
    "via Lasso (coordinate-descent, k-fold CV). The y axis is either a second GMR\n"
    "axis (``has_y=True``) or the leading SVD of the x-deflated space.\n"
    "\n"
    "All index lists (``x1_cols``, ``x_subset``, ``y1_cols``) are **0-based int**.\n"
    "Pass an empty list ``[]`` for ``x_subset`` to use all rows.\n"
    "Pass empty arrays/lists for all ``y_*`` arguments when ``has_y=False``.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "V            : ndarray (n_units × n_dims)   ENA point matrix\n"
    "x_model      : ndarray (n_units × p)        model matrix for x axis\n"
    "x_target     : ndarray (n_units,)            target variable\n"
    "x1_cols      : list[int]  0-based target column indices in x_model\n"
    "x_categorical: bool\n"
    "x_n_groups   : int   number of groups (only used when x_categorical=True)\n"
    "x_subset     : list[int]  0-based row indices; [] = use all rows\n"
    "has_y        : bool  True → compute second GMR axis; False → SVD fallback\n"
    "y_model      : ndarray (n_units × p)  (ignored when has_y=False)\n"
    "y_target     : ndarray (n_units,)     (ignored when has_y=False)\n"
    "y1_cols      : list[int]              (ignored when has_y=False)\n"
    "y_categorical: bool                   (ignored when has_y=False)\n"
    "y_n_groups   : int                    (ignored when has_y=False)\n"
    "n_lambda     : int    lambda path length (default 50)\n"
    "k_folds      : int    CV folds for lambda selection (default 5)\n"
    "lasso_eps    : float  lambda_min = lasso_eps * lambda_max (default 0.01)\n"
    "\n"
    "Returns RotationResult with column_names = ['GMR1', 'GMR2'|'SVD2',\n"
    "'SVD3', ..., 'SVDp'].";

}  // namespace

// Takes the module that should own the class, apart from the one given to register_rotation.
void register_rotation_class(nb::module_& root) {
  nb::class_<PyRotationResult>(root, "RotationResult", kRotationResultDoc)
      .def_prop_ro("rotation", [](const PyRotationResult& r) { return r.rotation; })
      .def_prop_ro("eigenvalues", [](const PyRotationResult& r) { return r.eigenvalues; })
      .def_prop_ro("column_names", [](const PyRotationResult& r) { return r.column_names; })
      .def("__repr__", [](const PyRotationResult& r) {
        // A 3 × 3 result from ena_svd prints as <RotationResult rotation=3x3 labels=[SVD1, SVD2,
        // SVD3]>.
        std::string text = "<RotationResult rotation=" + std::to_string(r.rows) + "x" +
                           std::to_string(r.cols) + " labels=[";
        for (std::size_t i = 0; i < r.column_names.size(); ++i) {
          // The separator goes before every label but the first, so an empty label list prints as
          // [].
          if (i > 0) text += ", ";
          text += r.column_names[i];
        }
        return text + "]>";
      });
}

void register_rotation(nb::module_& m) {
  m.def(
      "ena_svd",
      [](const F2& points) {
        // The matrix is named here because it is used twice: it is checked first, so that bad
        // input is reported as "points", and only then decomposed.
        return wrap(unlocked([&] {
          const arma::mat x = to_mat(points);
          require_finite(x, "points");
          return vorn::ena_svd(x);
        }));
      },
      "points"_a, kEnaSvdDoc);

  m.def(
      "deflate",
      [](const F2& data, const F1& axis) {
        return from_mat(unlocked([&] { return vorn::deflate(to_mat(data), to_col(axis)); }));
      },
      "data"_a, "axis"_a, kDeflateDoc);

  // named_labels is passed on as given; its length has to match the number of columns in weights.
  m.def(
      "orthogonal_svd",
      [](const F2& data, const F2& weights, const StrList& named_labels) {
        return wrap(unlocked(
            [&] { return vorn::orthogonal_svd(to_mat(data), to_mat(weights), named_labels); }));
      },
      "data"_a, "weights"_a, "named_labels"_a, kOrthogonalSvdDoc);

  m.def(
      "complete_rotation",
      [](const F2& data, const F2& named_axes, const StrList& named_labels) {
        return wrap(unlocked(
            [&] { return vorn::complete_rotation(to_mat(data), to_mat(named_axes), named_labels); }));
      },
      "data"_a, "named_axes"_a, "named_labels"_a, kCompleteRotationDoc);

  m.def(
      "means_rotation",
      [](const F2& points, const nb::list& group_pairs) {
        // The nested Python list is turned into plain C++ index pairs before unlocked is entered,
        // so the work inside no longer touches the list.
        const std::vector<vorn::GroupPair> pairs = to_group_pairs(group_pairs);
        return wrap(unlocked([&] { return vorn::means_rotation(to_mat(points), pairs); }));
      },
      "points"_a, "group_pairs"_a, kMeansRotationDoc);

  m.def(
      "generalized_means_rotation",
      [](const F2& V, const F2& x_model, const F1& x_target, const IntList& x1_cols,
         bool x_categorical, int x_n_groups, const IntList& x_subset, bool has_y,
         const F2& y_model, const F1& y_target, const IntList& y1_cols, bool y_categorical,
         int y_n_groups, int n_lambda, int k_folds, double lasso_eps) {
        return wrap(unlocked([&] {
          // Positional fields: model, target, target columns, categorical flag, group count, row
          // subset. The two booleans and integers convert into each other silently, so check the
          // order when changing the struct.
          const vorn::GmrTarget x{to_mat(x_model), to_col(x_target), to_index(x1_cols),
                                  x_categorical, x_n_groups, to_index(x_subset)};
          // Without a second target its arguments are placeholders and unread.
          const vorn::GmrTarget y =
              has_y ? vorn::GmrTarget{to_mat(y_model), to_col(y_target), to_index(y1_cols),
                                      y_categorical, y_n_groups, {}}
                    : vorn::GmrTarget{};
          // A null pointer tells the library that there is no second target; the default-built y
          // is never passed on. Otherwise the pointer refers to a local and is valid only during
          // this call. The settings in braces are positional too.
          return vorn::generalized_means_rotation(to_mat(V), x, has_y ? &y : nullptr,
                                                  {n_lambda, k_folds, lasso_eps});
        }));
      },
      "V"_a, "x_model"_a, "x_target"_a, "x1_cols"_a, "x_categorical"_a, "x_n_groups"_a,
      "x_subset"_a, "has_y"_a, "y_model"_a, "y_target"_a, "y1_cols"_a, "y_categorical"_a,
      "y_n_groups"_a, "n_lambda"_a = 50, "k_folds"_a = 5, "lasso_eps"_a = 0.01, kGmrDoc);
}
