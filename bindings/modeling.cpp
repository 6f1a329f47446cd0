/*
 * Binds the ENA modeling routines to Python: centering, correlation, intervals, group comparison,
 * rank correlation of pair differences, and node-position solvers. Most entry points convert their
 * arrays with to_mat or to_col inside unlocked, make one library call there, and build the Python
 * result after unlocked has returned. The node solvers instead go through solve_in_place, which
 * gives them transposed views of the caller's arrays. Results with several parts are held in small
 * structs, whose classes are registered before the functions that return them.
 */
#include "bridge.hpp"
#include "vorn/modeling.hpp"
#include "vorn/stats.hpp"

#include <nanobind/stl/optional.h>

#include <optional>
#include <stdexcept>
#include <string>

using namespace bridge;

namespace {

// Holds finished Python objects, so reading an attribute hands back the stored array and converts
// nothing. wrap fills the four fields by position, and since they share one type, reordering them
// here would mislabel results without a compile error.
struct PyNodePositions {
  nb::object nodes, centroids, weights, points;
};

// The object fields start as null handles and become usable only once wrap has assigned them, so a
// new statistic needs a field here, an assignment in wrap and a getter in register_modeling.
struct PyGroupStats {
  int n1 = 0, n2 = 0;
  nb::object t, df, pvalue_t, cohens_d, means, sds, U, pvalue_u, effect_r, medians;
};

// The per-unit blocks come transposed, so the arrays take over their buffers.
PyNodePositions wrap(vorn::NodePositions&& r) {
  // The order must match the fields of PyNodePositions. Only the three _t members are moved from,
  // which is why the parameter is an rvalue reference; the caller must not use r afterwards.
  return {mat_object(r.nodes), obj(rows_from_transposed(std::move(r.centroids_t))),
          obj(rows_from_transposed(std::move(r.weights_t))),
          obj(rows_from_transposed(std::move(r.points_t)))};
}

// Runs a node solver on the arrays in place (one column per unit); NaN or Inf
// is reported under the caller's argument names, networks first.
template <typename Solve>
vorn::NodePositions solve_in_place(const F2& rows, const F2& points, const char* rows_name,
                                   const char* points_name, Solve&& solve) {
  // The catch sits inside the callable, so the library's exception is already translated when it
  // leaves unlocked. The lambda has no return after the catch and therefore relies on
  // throw_non_finite never returning.
  return unlocked([&] {
    try {
      return solve(transposed_view(rows), transposed_view(points));
    } catch (const vorn::NonFiniteInput& e) {
      // For node_positions, argument 0 is reported as "adj_mats" and any other value as "t".
      throw_non_finite(e.argument == 0 ? rows_name : points_name);
    }
  });
}

// Overload for group statistics; the argument type alone selects between the two wrap functions.
// Per-dimension vectors go through vec_object, and the matrices with one row per group go through
// mat_object.
PyGroupStats wrap(const vorn::GroupStats& r) {
  PyGroupStats out;
  out.n1 = r.n1;
  out.n2 = r.n2;
  out.t = vec_object(r.t);
  out.df = vec_object(r.df);
  out.pvalue_t = vec_object(r.pvalue_t);
  out.cohens_d = vec_object(r.cohens_d);
  out.means = mat_object(r.means);
  out.sds = mat_object(r.sds);
  out.U = vec_object(r.U);
  out.pvalue_u = vec_object(r.pvalue_u);
  out.effect_r = vec_object(r.effect_r);
  out.medians = mat_object(r.medians);
  return out;
}

const char* const kNodePositionsDoc =
    "Result struct returned by node-position solvers.\n\nAttributes\n----------\n"
    "nodes     : ndarray (n_codes × n_dims)   — solved node coordinates\n"
    "centroids : ndarray (n_units × n_dims)   — unit centroid positions\n"
    "weights   : ndarray (n_units × n_codes)  — half-edge weight per node\n"
    "points    : ndarray (n_units × n_dims)   — input rotated points (echo)";

// With n1 = 4, n2 = 5 and U = 5 the effect formula gives 1 - 10/20 = 0.5. U = 0 gives 1 and U = 20
// gives -1, so a positive effect means that group 1 tends to have the lower values.
const char* const kGroupStatsDoc =
    "Two-group comparison statistics returned by group_stats().\n\nAttributes\n----------\n"
    "n1, n2       : int  — sample sizes\n"
    "Parametric (Welch t-test):\n"
    "  t          : ndarray (n_dims,)  — t-statistics\n"
    "  df         : ndarray (n_dims,)  — Welch–Satterthwaite degrees of freedom\n"
    "  pvalue_t   : ndarray (n_dims,)  — two-tailed p-values\n"
    "  cohens_d   : ndarray (n_dims,)  — Cohen's d (pooled SD)\n"
    "  means      : ndarray (2 × n_dims)  — row 0 = group1, row 1 = group2\n"
    "  sds        : ndarray (2 × n_dims)  — sample standard deviations\n"
    "Non-parametric (Wilcoxon rank-sum):\n"
    "  U          : ndarray (n_dims,)  — U for group 1 (= R's W statistic)\n"
    "  pvalue_u   : ndarray (n_dims,)  — two-tailed p-values (normal approx)\n"
    "  effect_r   : ndarray (n_dims,)  — rank-biserial: 1 − 2·U / (n1·n2)\n"
    "  medians    : ndarray (2 × n_dims)  — row 0 = group1, row 1 = group2";

// With n = 4, SD = 2 and conf_level = 0.95, the standard error is 2 / 2 = 1 and t with 3 degrees
// of freedom is about 3.18, so the bounds are the mean ± 3.18.
const char* const kMeanCiDoc =
    "t-based confidence interval for the mean of a group of ENA unit points.\n\n"
    "For each dimension computes: mean ± t(α/2, n-1) × (SD / sqrt(n))\n"
    "where α = 1 - conf_level.\n\n"
    "Parameters\n----------\n"
    "points     : ndarray (n_units × n_dims)  — one row per unit in the group\n"
    "conf_level : float  confidence level, e.g. 0.95 (default)\n\n"
    "Returns (n_dims × 3) array: columns are [mean, ci_lower, ci_upper].\n"
    "When n_units == 1 the CI bounds are ±inf.";

// For the values 0, 1, 2, 3, 4 the type-7 quartiles are 1 and 3, so the IQR is 2 and the default
// factor gives (-3, +3). Adding 10 to every value gives the same interval: the result is a
// half-width, and a caller who wants it around a centre must add that centre.
const char* const kOutlierCiDoc =
    "Outlier interval based on IQR (Tukey fence) for a group of ENA unit points.\n\n"
    "For each dimension d:\n"
    "  lower[d] = -iqr_factor * IQR(points[:, d])\n"
    "  upper[d] = +iqr_factor * IQR(points[:, d])\n\n"
    "The interval is symmetric around 0:\n"
    "  oi = IQR(points[:, d]) * iqr_factor;  result columns = (-oi, +oi)\n\n"
    "IQR uses type-7 / Hyndman-Fan #7 quantile (R default,\n"
    "identical to numpy's percentile(method='linear')).\n\n"
    "Parameters\n----------\n"
    "points     : ndarray (n_units × n_dims)  — one row per unit\n"
    "iqr_factor : float  multiplier applied to IQR (default 1.5)\n\n"
    "Returns (n_dims × 2) array: columns are [lower, upper].\n"
    "All entries are NaN when n_units == 0.";

// For x = (1, 2, 4) the pairs (0,1), (0,2), (1,2) give the differences -1, -3, -2, with ranks 3,
// 1, 2. The direction of a given pair matters: swapping its first and second flips the sign of
// both differences, which can change their ranks and so rho.
const char* const kPairSpearmanDoc =
    "Spearman's rho between the pair differences of x and of y.\n\n"
    "For each pair k the differences are x[first[k]] - x[second[k]] and\n"
    "y[first[k]] - y[second[k]]; with first and second None, every pair\n"
    "i < j of the n units (x[i] - x[j]), without forming index arrays.\n"
    "Tied differences (exactly equal; -0.0 equals +0.0) share their average rank.\n\n"
    "Parameters\n----------\n"
    "x, y    : ndarray (n_units,)  — one value per unit, e.g. points[:, d] and centroids[:, d]\n"
    "first   : ndarray of int (n_pairs,) or None  — first unit of each pair\n"
    "second  : ndarray of int (n_pairs,) or None  — second unit of each pair\n"
    "threads : int  0 = up to 4 by the number of pairs; 1..64 = at most that many\n\n"
    "Returns float rho. NaN with fewer than 2 pairs, NaN or Inf in x or y, or\n"
    "when all differences of x, or all of y, are equal.\n\n"
    "Notes\n-----\n"
    "Ranks are compared in exact integer sums: the value does not depend on the\n"
    "order of the pairs or on threads. Memory per pair: 12 bytes for all pairs,\n"
    "16 for given pairs (4 more when x's differences tie).";

const char* const kGroupStatsFnDoc =
    "Per-dimension two-group comparison statistics.\n\n"
    "Computes Welch t-test (t, df, p-value, Cohen's d, means, SDs) and\n"
    "Wilcoxon rank-sum test (U, p-value, rank-biserial effect, medians)\n"
    "for each dimension independently.\n\n"
    "Parameters\n----------\n"
    "g1 : ndarray (n1 × n_dims)  — unit points for group 1\n"
    "g2 : ndarray (n2 × n_dims)  — unit points for group 2\n\n"
    "Returns GroupStatsResult.\n\n"
    "Notes\n-----\n"
    "Parametric entries are NaN when n < 2 for either group.\n"
    "Wilcoxon p-values use the normal approximation (tie + continuity\n"
    "correction), matching R's wilcox.test(..., exact=FALSE, correct=TRUE).";

}  // namespace

void register_modeling(nb::module_& m) {
  // Each getter returns the stored object, so repeated reads of an attribute give the same array.
  // The class has to be registered before a solver's result can be converted for Python.
  nb::class_<PyNodePositions>(m, "NodePositions", kNodePositionsDoc)
      .def_prop_ro("nodes", [](const PyNodePositions& r) { return r.nodes; })
      .def_prop_ro("centroids", [](const PyNodePositions& r) { return r.centroids; })
      .def_prop_ro("weights", [](const PyNodePositions& r) { return r.weights; })
      .def_prop_ro("points", [](const PyNodePositions& r) { return r.points; })
      .def("__repr__", [](const PyNodePositions& r) {
        return "<NodePositions nodes=" + shape_text(r.nodes) + " centroids=" +
               shape_text(r.centroids) + ">";
      });

  // A column (1, 2, 6) has mean 3 and becomes (-2, -1, 3).
  m.def(
      "center_points",
      [](const F2& values) {
        return from_mat(unlocked([&] { return vorn::center_points(to_mat(values)); }));
      },
      "values"_a, "Subtract column means (center each column to zero).");

  m.def(
      "ena_correlation",
      [](const F2& points, const F2& centroids, double conf_level) {
        return from_mat(unlocked(
            [&] { return vorn::ena_correlation(to_mat(points), to_mat(centroids), conf_level); }));
      },
      "points"_a, "centroids"_a, "conf_level"_a = 0.95,
      "Pearson correlation + CI between unit points and centroids.\n"
      "Returns (n_dims × 3) array: columns are [r, ci_lower, ci_upper].");

  m.def(
      "pair_spearman",
      [](const F1& x, const F1& y, std::optional<AnyI1> first, std::optional<AnyI1> second, int threads) {
        // Giving one index array without the other is refused first; the code below tests only
        // first and then relies on second being present too.
        if (first.has_value() != second.has_value())
          throw std::invalid_argument(
              "pair_spearman: give both first and second, or neither for all pairs");
        // The all-pairs case uses the library overload without index arguments, so no index arrays
        // are built for it.
        if (!first)
          return unlocked([&] { return vorn::pair_spearman(to_col(x), to_col(y), threads); });
        // The index arrays are converted before unlocked is entered, unlike x and y. The names
        // passed along are the Python argument names.
        const arma::Col<arma::sword> i = index_col(*first, "first"), j = index_col(*second, "second");
        return unlocked([&] { return vorn::pair_spearman(to_col(x), to_col(y), i, j, threads); });
      },
      "x"_a, "y"_a, nb::arg("first").none() = nb::none(), nb::arg("second").none() = nb::none(),
      "threads"_a = 0, kPairSpearmanDoc);

  m.def(
      "mean_ci",
      [](const F2& points, double conf_level) {
        return from_mat(unlocked([&] { return vorn::mean_ci(to_mat(points), conf_level); }));
      },
      "points"_a, "conf_level"_a = 0.95, kMeanCiDoc);

  m.def(
      "outlier_ci",
      [](const F2& points, double iqr_factor) {
        return from_mat(unlocked([&] { return vorn::outlier_ci(to_mat(points), iqr_factor); }));
      },
      "points"_a, "iqr_factor"_a = 1.5, kOutlierCiDoc);

  // The getters mirror the fields of PyGroupStats one to one, and the attribute names are what
  // Python callers depend on.
  nb::class_<PyGroupStats>(m, "GroupStatsResult", kGroupStatsDoc)
      .def_prop_ro("n1", [](const PyGroupStats& r) { return r.n1; })
      .def_prop_ro("n2", [](const PyGroupStats& r) { return r.n2; })
      .def_prop_ro("t", [](const PyGroupStats& r) { return r.t; })
      .def_prop_ro("df", [](const PyGroupStats& r) { return r.df; })
      .def_prop_ro("pvalue_t", [](const PyGroupStats& r) { return r.pvalue_t; })
      .def_prop_ro("cohens_d", [](const PyGroupStats& r) { return r.cohens_d; })
      .def_prop_ro("means", [](const PyGroupStats& r) { return r.means; })
      .def_prop_ro("sds", [](const PyGroupStats& r) { return r.sds; })
      .def_prop_ro("U", [](const PyGroupStats& r) { return r.U; })
      .def_prop_ro("pvalue_u", [](const PyGroupStats& r) { return r.pvalue_u; })
      .def_prop_ro("effect_r", [](const PyGroupStats& r) { return r.effect_r; })
      .def_prop_ro("medians", [](const PyGroupStats& r) { return r.medians; })
      .def("__repr__", [](const PyGroupStats& r) {
        return "<GroupStatsResult n1=" + std::to_string(r.n1) + " n2=" + std::to_string(r.n2) +
               ">";
      });

  m.def(
      "group_stats",
      [](const F2& g1, const F2& g2) {
        // Both groups are converted and compared inside unlocked; wrap then runs on the finished
        // result outside it.
        return wrap(unlocked([&] { return vorn::group_stats(to_mat(g1), to_mat(g2)); }));
      },
      "g1"_a, "g2"_a, kGroupStatsFnDoc);

  m.def(
      "node_positions",
      [](const F2& adj_mats, const F2& t, int num_dims) {
        // The two names must follow the order of the two arrays, since solve_in_place picks one of
        // them by argument position. The lambda receives views with one column per unit, not the
        // row-per-unit layout that Python passes.
        return wrap(solve_in_place(adj_mats, t, "adj_mats", "t", [&](const arma::mat& a, const arma::mat& p) {
          return vorn::node_positions(a, p, num_dims);
        }));
      },
      "adj_mats"_a, "t"_a, "num_dims"_a,
      "Multiobjective least-squares node positions for undirected ENA.");

  // Shared body of the two directed entry points, which differ only in the combine flag.
  const auto directed = [](const F2& line_weights, const F2& points, int num_dims, bool combine) {
    return wrap(solve_in_place(line_weights, points, "line_weights", "points",
                               [&](const arma::mat& w, const arma::mat& p) {
                                 return vorn::directed_node_positions(w, p, num_dims, combine);
                               }));
  };
  // directed is captured by value because the registered function outlives this call to
  // register_modeling; a reference capture would dangle. It holds no state, so the copy costs
  // nothing.
  m.def(
      "directed_node_positions",
      [directed](const F2& line_weights, const F2& points, int num_dims) {
        return directed(line_weights, points, num_dims, false);
      },
      "line_weights"_a, "points"_a, "num_dims"_a,
      "Least-squares node positions for directed (ordered) ENA.");
  // Same arguments and same error names as directed_node_positions; only the final true differs.
  m.def(
      "directed_node_positions_combine_pairs",
      [directed](const F2& line_weights, const F2& points, int num_dims) {
        return directed(line_weights, points, num_dims, true);
      },
      "line_weights"_a, "points"_a, "num_dims"_a,
      "Directed node positions with paired ground+response rows combined before solving.");
}
