#include "vorn/modeling.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace vorn {

namespace {

// Divides each row by max(its L1 norm, 0.0001): the floor keeps near-empty
// networks from being blown up to unit weight.
void normalise_rows_l1(arma::mat& w) {
  arma::vec l1(w.n_rows, arma::fill::zeros);
  for (arma::uword c = 0; c < w.n_cols; ++c) {
    const double* col = w.colptr(c);
    for (arma::uword u = 0; u < w.n_rows; ++u) l1[u] += std::abs(col[u]);
  }
  for (arma::uword u = 0; u < w.n_rows; ++u) l1[u] = std::max(l1[u], 0.0001);
  for (arma::uword c = 0; c < w.n_cols; ++c) {
    double* col = w.colptr(c);
    for (arma::uword u = 0; u < w.n_rows; ++u) col[u] /= l1[u];
  }
}

// Solves the normal equations (W'W) x = W' T(:, d) for every fitted dimension
// with one normal matrix. Returns nodes (n_codes x dims).
arma::mat solve_nodes(const arma::mat& w, const arma::mat& t, arma::uword dims) {
  if (dims == 0 || w.n_cols == 0) {
    if (dims > 0) (void)arma::mat(w.t() * t.head_cols(dims));  // keeps the row-count check
    return arma::mat(w.n_cols, dims, arma::fill::zeros);
  }
  const arma::mat gram = w.t() * w;
  const arma::mat rhs = w.t() * t.head_cols(dims);
  // The fast option skips the condition estimate; a singular gram matrix (a
  // code absent from every unit) falls back to the minimum-norm solution.
  return arma::solve(gram, rhs, arma::solve_opts::fast);
}

void require_finite(const arma::mat& a, const arma::mat& b, const char* routine) {
  if (!a.is_finite() || !b.is_finite())
    throw std::invalid_argument(std::string(routine) +
                                ": input matrices must not contain NaN or Inf");
}

void require_dims(int num_dims, const arma::mat& points, const char* routine,
                  const char* points_name, bool check_columns) {
  if (num_dims < 0)
    throw std::invalid_argument(std::string(routine) + ": num_dims must not be negative (got " +
                                std::to_string(num_dims) + ")");
  if (check_columns && arma::uword(num_dims) > points.n_cols)
    throw std::out_of_range(std::string(routine) + ": num_dims (" + std::to_string(num_dims) +
                            ") exceeds the number of columns of " + points_name + " (" +
                            std::to_string(points.n_cols) + ")");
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

NodePositions node_positions(const arma::mat& adj_mats, const arma::mat& t, int num_dims) {
  require_finite(adj_mats, t, "node_positions");
  const arma::uword m = adj_mats.n_cols;
  // Codes k with k(k-1)/2 = m; any other width would leave the pair walk
  // reading past the end of each row.
  const arma::uword k =
      m == 0 ? 0 : arma::uword(std::llround((1.0 + std::sqrt(1.0 + 8.0 * double(m))) / 2.0));
  if (k * (k - (k > 0 ? 1 : 0)) / 2 != m)
    throw std::invalid_argument("node_positions: adj_mats must have k*(k-1)/2 columns for some "
                                "number of codes k (got " + std::to_string(m) + ")");
  require_dims(num_dims, t, "node_positions", "t", true);

  const arma::uword n = adj_mats.n_rows;
  arma::mat w(n, k, arma::fill::zeros);
  arma::uword z = 0;
  for (arma::uword i = 1; i < k; ++i) {
    double* wi = w.colptr(i);
    for (arma::uword j = 0; j < i; ++j, ++z) {
      const double* a = adj_mats.colptr(z);
      double* wj = w.colptr(j);
      for (arma::uword u = 0; u < n; ++u) {
        const double half = 0.5 * a[u];
        wi[u] += half;
        wj[u] += half;
      }
    }
  }
  normalise_rows_l1(w);

  NodePositions out;
  out.nodes = solve_nodes(w, t, arma::uword(num_dims));
  out.centroids = w * out.nodes;
  out.weights = std::move(w);
  out.points = t;
  return out;
}

NodePositions directed_node_positions(const arma::mat& line_weights, const arma::mat& points,
                                      int num_dims, bool combine_pairs) {
  require_finite(line_weights, points, "directed_node_positions");
  const arma::uword m = line_weights.n_cols;
  const arma::uword k = arma::uword(std::llround(std::sqrt(double(m))));
  if (k * k != m)
    throw std::invalid_argument("directed_node_positions: line_weights must have k*k columns for "
                                "some number of codes k (got " + std::to_string(m) + ")");
  require_dims(num_dims, points, "directed_node_positions", "points", !combine_pairs);
  const arma::uword dims = arma::uword(num_dims);
  const arma::uword n = line_weights.n_rows;
  if (combine_pairs) {
    if (n >= 2 && points.n_cols != dims)
      throw std::logic_error("directed_node_positions: points must have exactly num_dims "
                             "columns when combining pairs");
    if (n % 2 != 0)
      throw std::out_of_range("directed_node_positions: line_weights must have an even number "
                              "of rows when combining pairs");
    if (points.n_rows < n)
      throw std::out_of_range("directed_node_positions: points has fewer rows than line_weights");
  }

  // Credit each directed connection fully to both of its codes, whichever is
  // the sender; a self-connection counts once.
  arma::mat w(n, k, arma::fill::zeros);
  for (arma::uword a = 0; a < k; ++a) {
    double* wa = w.colptr(a);
    for (arma::uword b = 0; b < k; ++b) {
      const double* col = line_weights.colptr(a * k + b);
      double* wb = w.colptr(b);
      for (arma::uword u = 0; u < n; ++u) {
        wa[u] += col[u];
        if (a != b) wb[u] += col[u];
      }
    }
  }
  normalise_rows_l1(w);

  NodePositions out;
  if (combine_pairs) {
    // Ground and response rows of a pair are fitted as one observation; the
    // already normalised rows are added, not normalised again.
    const arma::uword pairs = n / 2;
    arma::mat w2(pairs, k, arma::fill::none), t2(pairs, dims, arma::fill::none);
    for (arma::uword i = 0; i < pairs; ++i) {
      w2.row(i) = w.row(2 * i) + w.row(2 * i + 1);
      t2.row(i) = points.row(2 * i) + points.row(2 * i + 1);
    }
    out.nodes = solve_nodes(w2, t2, dims);
  } else {
    out.nodes = solve_nodes(w, points, dims);
  }
  out.centroids = w * out.nodes;
  out.weights = std::move(w);
  out.points = points;
  return out;
}

}  // namespace vorn
