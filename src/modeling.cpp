#include "vorn/modeling.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>

namespace vorn {

namespace {

using arma::uword;

constexpr double kL1Floor = 0.0001;

// Node weights of every unit, transposed (k x n): incidence (k x m, the share
// of each network entry credited to each code) times the networks (m x n),
// one matrix product that reads the networks once, in place. Each unit's
// weights are then divided by max(their L1 norm, 0.0001): the floor keeps
// near-empty networks from being blown up to unit weight.
// NaN or Inf in the networks always reaches the weights (x * 0 is NaN for
// them), so the full check of the networks runs only when a weight is not
// finite, which finite networks whose sums overflow can also cause.
arma::mat unit_weights(const arma::mat& incidence, const arma::mat& rows_t, const char* routine) {
  const uword k = incidence.n_rows, n = rows_t.n_cols;
  // An empty product would hand the linear-algebra library null pointers.
  if (k == 0 || n == 0 || rows_t.n_rows == 0) return arma::mat(k, n, arma::fill::zeros);
  arma::mat w_t = incidence * rows_t;
  for (uword u = 0; u < n; ++u) {
    double* w = w_t.colptr(u);
    double l1 = 0.0;
    for (uword c = 0; c < k; ++c) l1 += std::abs(w[c]);
    l1 = std::max(l1, kL1Floor);
    for (uword c = 0; c < k; ++c) w[c] /= l1;
  }
  if (!w_t.is_finite() && !rows_t.is_finite()) throw NonFiniteInput(routine, 0);
  return w_t;
}

// Argument errors are reported only after the finiteness checks, so NaN or
// Inf wins over every other complaint, as callers that name the arguments
// expect; this runs on error paths only.
[[noreturn]] void fail_after_finite_checks(const arma::mat& rows_t, const arma::mat& points_t,
                                           const char* routine, const std::exception_ptr& error) {
  if (!rows_t.is_finite()) throw NonFiniteInput(routine, 0);
  if (!points_t.is_finite()) throw NonFiniteInput(routine, 1);
  std::rethrow_exception(error);
}

template <typename E>
std::exception_ptr error(const std::string& text) {
  return std::make_exception_ptr(E(text));
}

std::exception_ptr dims_error(int num_dims, const arma::mat& points_t, const char* routine,
                              const char* points_name, bool check_columns) {
  if (num_dims < 0)
    return error<std::invalid_argument>(std::string(routine) + ": num_dims must not be negative (got " +
                                        std::to_string(num_dims) + ")");
  if (check_columns && uword(num_dims) > points_t.n_rows)
    return error<std::out_of_range>(std::string(routine) + ": num_dims (" + std::to_string(num_dims) +
                                    ") exceeds the number of columns of " + points_name + " (" +
                                    std::to_string(points_t.n_rows) + ")");
  return nullptr;
}

// Solves the normal equations (W'W) X = W'T for every fitted dimension with
// one normal matrix; w_t is W transposed (k x n), t_t the points transposed
// with at least dims rows. Returns the nodes (k x dims).
arma::mat solve_nodes(const arma::mat& w_t, const arma::mat& t_t, uword dims) {
  const uword k = w_t.n_rows, n = w_t.n_cols;
  // With no codes, dimensions or units there is nothing to multiply (empty
  // products would hand the linear-algebra library null pointers), and the
  // minimum-norm solution of an all-zero system is zero.
  if (k == 0 || dims == 0 || n == 0) return arma::mat(k, dims, arma::fill::zeros);
  const arma::mat gram = w_t * w_t.t();
  const arma::mat rhs = w_t * t_t.head_rows(dims).t();
  // The fast option skips the condition estimate; a singular gram matrix (a
  // code absent from every unit) falls back to the minimum-norm solution.
  return arma::solve(gram, rhs, arma::solve_opts::fast);
}

// The record from the weights of every unit (w_t, handed over) and the system
// actually fitted (fit_w_t and fit_t_t, which may be w_t and points_t).
NodePositions finish(arma::mat& w_t, const arma::mat& fit_w_t, const arma::mat& fit_t_t,
                     const arma::mat& points_t, uword dims) {
  NodePositions out;
  out.nodes = solve_nodes(fit_w_t, fit_t_t, dims);
  out.centroids_t.zeros(dims, w_t.n_cols);
  if (dims > 0 && w_t.n_rows > 0 && w_t.n_cols > 0) out.centroids_t = out.nodes.t() * w_t;
  out.weights_t = std::move(w_t);
  out.points_t = points_t;
  return out;
}

}  // namespace

arma::mat center_points(const arma::mat& values) {
  // mean over dimension 0 of a matrix with no rows is empty, and the row-wise
  // subtraction then reports the size mismatch.
  const arma::rowvec means = values.n_rows == 0 ? arma::rowvec() : arma::rowvec(arma::mean(values, 0));
  arma::mat out = values;
  out.each_row() -= means;
  return out;
}

NodePositions node_positions(const arma::mat& adj_t, const arma::mat& t_t, int num_dims) {
  static const char* const routine = "node_positions";
  const uword m = adj_t.n_rows, n = adj_t.n_cols;
  // Codes k with k(k-1)/2 = m; any other width would leave the pair walk
  // reading past the end of each row.
  const uword k = m == 0 ? 0 : uword(std::llround((1.0 + std::sqrt(1.0 + 8.0 * double(m))) / 2.0));
  std::exception_ptr problem;
  if (k * (k - (k > 0 ? 1 : 0)) / 2 != m)
    problem = error<std::invalid_argument>(
        "node_positions: adj_mats must have k*(k-1)/2 columns for some number of codes k (got " +
        std::to_string(m) + ")");
  if (!problem) problem = dims_error(num_dims, t_t, routine, "t", true);
  if (!problem && t_t.n_cols != n)
    problem = error<std::logic_error>("node_positions: adj_mats has " + std::to_string(n) +
                                      " rows but t has " + std::to_string(t_t.n_cols));
  if (problem) fail_after_finite_checks(adj_t, t_t, routine, problem);

  // Pair (j, i), j < i, sits at i(i-1)/2 + j and gives half its weight to each code.
  arma::mat incidence(k, m, arma::fill::zeros);
  for (uword i = 1, z = 0; i < k; ++i)
    for (uword j = 0; j < i; ++j, ++z) incidence(i, z) = incidence(j, z) = 0.5;
  arma::mat w_t = unit_weights(incidence, adj_t, routine);
  if (!t_t.is_finite()) throw NonFiniteInput(routine, 1);
  return finish(w_t, w_t, t_t, t_t, uword(num_dims));
}

NodePositions directed_node_positions(const arma::mat& line_weights_t, const arma::mat& points_t,
                                      int num_dims, bool combine_pairs) {
  static const char* const routine = "directed_node_positions";
  const uword m = line_weights_t.n_rows, n = line_weights_t.n_cols;
  const uword k = uword(std::llround(std::sqrt(double(m))));
  std::exception_ptr problem;
  if (k * k != m)
    problem = error<std::invalid_argument>(
        "directed_node_positions: line_weights must have k*k columns for some number of codes k "
        "(got " + std::to_string(m) + ")");
  if (!problem) problem = dims_error(num_dims, points_t, routine, "points", !combine_pairs);
  const uword dims = num_dims < 0 ? 0 : uword(num_dims);
  if (!problem && combine_pairs) {
    if (n >= 2 && points_t.n_rows != dims)
      problem = error<std::logic_error>(
          "directed_node_positions: points must have exactly num_dims columns when combining pairs");
    else if (n % 2 != 0)
      problem = error<std::out_of_range>(
          "directed_node_positions: line_weights must have an even number of rows when combining "
          "pairs");
    else if (points_t.n_cols < n)
      problem = error<std::out_of_range>(
          "directed_node_positions: points has fewer rows than line_weights");
  }
  if (!problem && !combine_pairs && points_t.n_cols != n)
    problem = error<std::logic_error>("directed_node_positions: line_weights has " + std::to_string(n) +
                                      " rows but points has " + std::to_string(points_t.n_cols));
  if (problem) fail_after_finite_checks(line_weights_t, points_t, routine, problem);

  // Credit each directed connection fully to both of its codes, whichever is
  // the sender; a self-connection counts once.
  arma::mat incidence(k, m, arma::fill::zeros);
  for (uword a = 0; a < k; ++a)
    for (uword b = 0; b < k; ++b) incidence(a, a * k + b) = incidence(b, a * k + b) = 1.0;
  arma::mat w_t = unit_weights(incidence, line_weights_t, routine);
  if (!points_t.is_finite()) throw NonFiniteInput(routine, 1);

  if (!combine_pairs) return finish(w_t, w_t, points_t, points_t, dims);
  // Ground and response rows of a pair are fitted as one observation; the
  // already normalised rows are added, not normalised again.
  const uword pairs = n / 2;
  // Column sums on raw storage: a column view of a matrix without rows would
  // bind a reference through a null pointer.
  const auto add_pairs = [pairs](const arma::mat& from, arma::mat& to) {
    const uword r = to.n_rows;
    for (uword i = 0; i < pairs; ++i) {
      const double* a = from.memptr() + 2 * i * r;
      double* out = to.memptr() + i * r;
      for (uword c = 0; c < r; ++c) out[c] = a[c] + a[c + r];
    }
  };
  arma::mat w2_t(k, pairs, arma::fill::none), t2_t(dims, pairs, arma::fill::none);
  add_pairs(w_t, w2_t);
  add_pairs(points_t, t2_t);
  return finish(w_t, w2_t, t2_t, points_t, dims);
}

}  // namespace vorn
