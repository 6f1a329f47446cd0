#include "vorn/rotation.hpp"

#include "vorn/modeling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace vorn {

namespace {

std::vector<std::string> svd_labels_after(std::vector<std::string> labels, arma::uword k,
                                          arma::uword p) {
  labels.reserve(p);
  for (arma::uword i = k + 1; i <= p; ++i) labels.push_back("SVD" + std::to_string(i));
  return labels;
}

// Right singular vectors (p x p) and singular values of a tall A (n > p). The
// R factor of A = QR has the singular values and right singular vectors of A,
// so the n x p (let alone n x n) left vectors are never formed. A is
// overwritten by the factorisation.
bool svd_right_tall(arma::vec& s, arma::mat& V, arma::mat& A) {
  constexpr arma::uword blas_max = static_cast<arma::uword>(std::numeric_limits<arma::blas_int>::max());
  if (A.n_rows > blas_max || A.n_cols > blas_max)
    throw std::runtime_error("ena_svd: matrix dimensions are too large for LAPACK");
  arma::blas_int m = static_cast<arma::blas_int>(A.n_rows);
  arma::blas_int n = static_cast<arma::blas_int>(A.n_cols);
  arma::blas_int info = 0;
  arma::blas_int lwork = -1;
  arma::vec tau(A.n_cols, arma::fill::zeros);
  double work_size = 0.0;
  arma::lapack::geqrf(&m, &n, A.memptr(), &m, tau.memptr(), &work_size, &lwork, &info);
  if (info != 0) return false;
  lwork = std::max<arma::blas_int>(n, static_cast<arma::blas_int>(work_size));
  arma::vec work(static_cast<arma::uword>(lwork), arma::fill::zeros);
  arma::lapack::geqrf(&m, &n, A.memptr(), &m, tau.memptr(), work.memptr(), &lwork, &info);
  if (info != 0) return false;
  const arma::mat R = arma::trimatu(A.head_rows(A.n_cols));
  A.reset();
  arma::mat U;
  return arma::svd(U, s, V, R, "dc");
}

// The SVD rotation on a matrix the caller hands over, so rotations that build
// a deflated or projected copy do not pay for a second one.
RotationResult svd_rotation(arma::mat points) {
  if (!points.is_finite())
    throw std::invalid_argument("ena_svd: input matrix must not contain NaN or Inf");
  const arma::uword n = points.n_rows, p = points.n_cols;
  RotationResult out;
  out.eigenvalues.zeros(p);
  out.column_names = svd_labels_after({}, 0, p);
  if (n == 0 || p == 0) {
    out.rotation.eye(p, p);
    return out;
  }
  arma::vec s;
  bool ok;
  if (n > p) {
    ok = svd_right_tall(s, out.rotation, points);
  } else {
    // Wide data: LAPACK's full decomposition completes V to a p x p basis.
    arma::mat U;
    ok = arma::svd(U, s, out.rotation, points, "dc");
  }
  if (!ok) throw std::runtime_error("ena_svd: singular value decomposition failed to converge");
  const double divisor = n > 1 ? static_cast<double>(n - 1) : 1.0;
  const arma::uword kept = std::min<arma::uword>(p, s.n_elem);
  for (arma::uword i = 0; i < kept; ++i) out.eigenvalues[i] = s[i] * s[i] / divisor;
  return out;
}

// Basis accumulator: the first `count` columns of `basis` are orthonormal.
struct Basis {
  arma::mat basis;
  arma::uword count = 0;

  explicit Basis(arma::uword p) : basis(p, p, arma::fill::zeros) {}

  // Classical Gram-Schmidt applied twice, which keeps the basis orthonormal to
  // rounding even for nearly dependent candidates.
  void orthogonalise(arma::vec& v) const {
    if (count == 0) return;
    const arma::mat taken = basis.head_cols(count);
    v -= taken * (taken.t() * v);
    v -= taken * (taken.t() * v);
  }

  void add(arma::vec v) {
    orthogonalise(v);
    if (v.is_empty()) return;
    const double r = arma::norm(v, 2);
    if (!(r > 1e-10)) return;
    if (count >= basis.n_cols) return;
    basis.col(count) = v / r;
    ++count;
  }
};

// Null-space candidates are orthogonalised against the axes already taken;
// returns false when too little of the candidate is left to normalise.
bool orthonormal_candidate(arma::vec& v, const Basis& basis) {
  basis.orthogonalise(v);
  if (v.is_empty()) return false;
  const double r = arma::norm(v, 2);
  if (!(r >= 1e-8)) return false;
  v /= r;
  return true;
}

arma::uword group_label(double value) {
  // Truncation toward zero; negative and non-finite values are group 0, values
  // beyond the index range belong to no group.
  if (!(value >= 1.0) || !std::isfinite(value)) return 0;
  if (value >= 18446744073709551615.0) return std::numeric_limits<arma::uword>::max();
  return static_cast<arma::uword>(value);
}

arma::uvec group_labels(const arma::vec& target) {
  arma::uvec labels(target.n_elem);
  for (arma::uword i = 0; i < target.n_elem; ++i) labels[i] = group_label(target[i]);
  return labels;
}

// ---- Lasso ---------------------------------------------------------------

// Covariance form: coordinate descent on the P x P Gram matrix G = Z'Z and the
// P x p cross products C = Z'Y of a design Z (m x P), never on m-long
// residuals. Z(:, j)'r = C(j, l) - (G b)(j), so with a = G b kept current a
// coordinate update costs O(P) and a sweep O(P^2), whatever m is.
struct GramSystem {
  arma::mat G;  // Z'Z
  arma::mat C;  // Z'Y
  arma::vec s;  // column mean squares of Z: diag(G) / m
  double m = 0.0;

  GramSystem(const arma::mat& Z, const arma::mat& Y)
      : G(cross(Z, Z)), C(cross(Z, Y)), s(G.diag() / static_cast<double>(Z.n_rows)),
        m(static_cast<double>(Z.n_rows)) {}

  // A'B; with no rows there is nothing to multiply (an empty product would
  // hand the linear-algebra library null pointers) and the result is zero.
  static arma::mat cross(const arma::mat& A, const arma::mat& B) {
    if (A.n_rows != B.n_rows)
      throw std::logic_error("lasso: design and response must have the same rows");
    if (A.n_rows == 0 || A.n_cols == 0 || B.n_cols == 0) return arma::mat(A.n_cols, B.n_cols, arma::fill::zeros);
    return A.t() * B;
  }
};

// Sweeps on beta (P) for one response with cross products c (P) and a = G beta
// (P) kept current in place; allocates nothing. w holds the penalty factors.
void descend(const GramSystem& sys, const double* c, const arma::vec& w, double lambda,
             int max_sweeps, double tol, double* beta, double* a) {
  const arma::uword P = sys.G.n_cols;
  for (int sweep = 0; sweep < max_sweeps; ++sweep) {
    double largest = 0.0;
    for (arma::uword j = 0; j < P; ++j) {
      const double sj = sys.s[j];
      // Near-constant columns carry no information; NaN passes through here
      // and leaves `largest` untouched, so the solve still ends.
      if (sj < 1e-14) continue;
      double v = (c[j] - a[j]) / sys.m + sj * beta[j];
      if (w[j] >= 1e-12) {
        const double t = lambda * w[j];
        v = v > t ? v - t : (v < -t ? v + t : 0.0);
      }
      const double b = v / sj;
      const double delta = b - beta[j];
      if (std::abs(delta) > largest) largest = std::abs(delta);
      if (delta != 0.0) {
        const double* g = sys.G.colptr(j);
        for (arma::uword i = 0; i < P; ++i) a[i] += delta * g[i];
      }
      beta[j] = b;
    }
    if (largest < tol) break;
  }
}

constexpr int kMaxSweeps = 1000;
constexpr double kTol = 1e-7;

// Walks the penalties lambda[0 .. last] for every response column, each
// penalty warm-started from the previous one; B (P x p) holds the start and
// receives the solutions. `on_penalty(q)` runs after each penalty.
template <typename OnPenalty>
void walk_path(const GramSystem& sys, const arma::vec& w, const arma::vec& lambda, arma::uword last,
               arma::mat& B, OnPenalty on_penalty) {
  arma::mat A = B.is_zero() ? arma::mat(B.n_rows, B.n_cols, arma::fill::zeros) : arma::mat(sys.G * B);
  for (arma::uword q = 0; q <= last; ++q) {
    for (arma::uword l = 0; l < B.n_cols; ++l)
      descend(sys, sys.C.colptr(l), w, lambda[q], kMaxSweeps, kTol, B.colptr(l), A.colptr(l));
    on_penalty(q);
  }
}

arma::vec penalty_path(double lambda_max, const LassoOptions& options) {
  if (options.n_lambda < 1)
    throw std::runtime_error("lasso_cv_target_effect: n_lambda must be at least 1");
  const arma::uword count = static_cast<arma::uword>(options.n_lambda);
  const double top = std::log(lambda_max);
  const double bottom = std::log(options.eps * lambda_max);
  arma::vec lambda(count);
  const double step = count > 1 ? (bottom - top) / static_cast<double>(count - 1) : 0.0;
  for (arma::uword q = 0; q + 1 < count; ++q) lambda[q] = std::exp(top + static_cast<double>(q) * step);
  lambda[count - 1] = std::exp(bottom);
  return lambda;
}

}  // namespace

RotationResult ena_svd(const arma::mat& points) { return svd_rotation(points); }

arma::mat deflate(const arma::mat& data, const arma::vec& axis) {
  // The rank-one product is accumulated into the copy, with no n x p temporary.
  arma::mat out = data;
  out -= (data * axis) * axis.t();
  return out;
}

RotationResult orthogonal_svd(const arma::mat& data, const arma::mat& weights,
                              const std::vector<std::string>& named_labels) {
  if (weights.n_rows != data.n_cols)
    throw std::runtime_error("orthogonal_svd: data.n_cols must equal weights.n_rows");
  if (named_labels.size() != weights.n_cols)
    throw std::runtime_error("orthogonal_svd: named_labels.size() must equal weights.n_cols");
  const arma::uword k = weights.n_cols, p = data.n_cols;
  if (k == 0) return ena_svd(data);

  arma::mat Q, R;
  // A failed factorisation leaves no axes; the column copy below reports it.
  if (!arma::qr(Q, R, weights)) Q.reset();

  RotationResult out;
  out.rotation.zeros(p, p);
  out.eigenvalues.zeros(p);
  for (arma::uword j = 0; j < k; ++j) out.rotation.col(j) = Q.col(j);
  if (k < p) {
    const arma::mat complement = Q.cols(k, p - 1);
    const RotationResult filled = svd_rotation(data * complement);
    out.rotation.cols(k, p - 1) = complement * filled.rotation;
    out.eigenvalues.subvec(k, p - 1) = filled.eigenvalues;
  }
  out.column_names = svd_labels_after(named_labels, k, p);
  return out;
}

RotationResult complete_rotation(const arma::mat& data, const arma::mat& named_axes,
                                 const std::vector<std::string>& named_labels) {
  if (named_axes.n_rows != data.n_cols)
    throw std::runtime_error("complete_rotation: data.n_cols must equal named_axes.n_rows");
  if (named_labels.size() != named_axes.n_cols)
    throw std::runtime_error("complete_rotation: named_labels.size() must equal named_axes.n_cols");
  const arma::uword k = named_axes.n_cols, p = data.n_cols;
  if (k == 0) return ena_svd(data);

  // In-place update: the product goes straight into the copy, with no
  // second n x p temporary.
  arma::mat deflated = data;
  deflated -= (data * named_axes) * named_axes.t();
  const RotationResult svd = svd_rotation(std::move(deflated));

  RotationResult out;
  out.rotation.zeros(p, p);
  out.eigenvalues.zeros(p);
  out.rotation.cols(0, k - 1) = named_axes;
  if (k < p) {
    Basis basis(p);
    for (arma::uword j = 0; j < k; ++j) basis.add(named_axes.col(j));
    // Axes whose variance is negligible against the largest come from the
    // null space, where LAPACK's basis need not avoid the named axes.
    const double tau = svd.eigenvalues.is_empty() ? 0.0 : 1e-14 * svd.eigenvalues.max();
    arma::uword filled = 0;
    const auto accept = [&](arma::vec v, double e) {
      out.rotation.col(k + filled) = v;
      out.eigenvalues[k + filled] = e;
      ++filled;
      basis.add(std::move(v));
    };
    for (arma::uword j = 0; j < svd.rotation.n_cols && filled < p - k; ++j) {
      arma::vec v = svd.rotation.col(j);
      const double e = svd.eigenvalues[j];
      if (tau >= e && !orthonormal_candidate(v, basis)) continue;
      accept(std::move(v), e);
    }
    for (arma::uword j = 0; j < p && filled < p - k; ++j) {
      arma::vec v(p, arma::fill::zeros);
      v[j] = 1.0;
      if (!orthonormal_candidate(v, basis)) continue;
      accept(std::move(v), 0.0);
    }
  }
  out.column_names = svd_labels_after(named_labels, k, p);
  return out;
}

RotationResult means_rotation(const arma::mat& points, const std::vector<GroupPair>& group_pairs) {
  if (group_pairs.empty()) throw std::runtime_error("Unable to rotate without 2 groups.");
  const arma::uword k = group_pairs.size();
  arma::mat X = center_points(points);
  arma::mat W(points.n_cols, k, arma::fill::zeros);
  std::vector<std::string> labels;
  labels.reserve(k);
  for (arma::uword i = 0; i < k; ++i) {
    const arma::rowvec diff = arma::mean(X.rows(group_pairs[i].a), 0) - arma::mean(X.rows(group_pairs[i].b), 0);
    const arma::vec d = diff.t();
    const double r = std::sqrt(arma::dot(d, d));
    if (r < 1e-12)
      throw std::runtime_error("means_rotation: the group means of pair " + std::to_string(i) +
                               " coincide, so the pair gives no direction");
    const arma::vec u = d / r;
    X -= (X * u) * u.t();  // deflation in place
    W.col(i) = u;
    labels.push_back("MR" + std::to_string(i + 1));
  }
  return orthogonal_svd(X, W, labels);
}

arma::mat between_group_scatter(const arma::mat& S, const arma::uvec& labels, int n_groups) {
  arma::mat B(S.n_cols, S.n_cols, arma::fill::zeros);
  if (n_groups <= 0) return B;
  const arma::rowvec overall = arma::mean(S, 0);
  // Rows of the groups that are present, by label and then by row; only those
  // groups are visited, whatever n_groups is.
  const arma::uvec members = arma::find(labels < static_cast<arma::uword>(n_groups));
  const arma::uvec member_labels = labels.elem(members);
  const arma::uvec order = members.elem(arma::stable_sort_index(member_labels));
  const arma::uvec sorted_labels = labels.elem(order);
  arma::uword start = 0;
  while (start < order.n_elem) {
    arma::uword end = start + 1;
    while (end < order.n_elem && sorted_labels[end] == sorted_labels[start]) ++end;
    const arma::uvec rows = order.subvec(start, end - 1);
    const arma::vec delta = (arma::mean(S.rows(rows), 0) - overall).t();
    B += static_cast<double>(rows.n_elem) * delta * delta.t();
    start = end;
  }
  return B;
}

arma::vec gmr_direction(const arma::mat& S, const arma::vec& target, bool categorical,
                        int n_groups) {
  arma::vec d;
  if (categorical) {
    if (n_groups < 2)
      throw std::runtime_error("gmr_direction: x_n_groups must be >= 2 for categorical target");
    const arma::mat B = between_group_scatter(S, group_labels(target), n_groups);
    arma::vec values;
    arma::mat vectors;
    // A failed decomposition leaves no eigenvector; taking the last column of
    // nothing then fails the bounds check.
    if (!arma::eig_sym(values, vectors, B, "dc")) vectors.reset();
    d = vectors.col(vectors.n_cols - 1);
  } else {
    const arma::vec centred = target - arma::mean(target);
    const double b = arma::dot(centred, centred);
    if (b < 1e-12) throw std::runtime_error("gmr_direction: target has zero variance after centering");
    d = (S.t() * centred) / b;
  }
  const double norm = d.is_empty() ? 0.0 : arma::norm(d, 2);
  if (d.is_empty() || norm < 1e-12)
    throw std::runtime_error("gmr_direction: resulting direction has zero norm");
  return d / norm;
}

arma::vec gmr_axis(const arma::mat& V, const GmrTarget& target, const LassoOptions& lasso) {
  const arma::uvec rows = !target.subset.is_empty() || V.n_rows == 0
                              ? target.subset
                              : arma::regspace<arma::uvec>(0, V.n_rows - 1);
  const arma::mat V_R = V.rows(rows);
  const arma::vec t_R = target.target.elem(rows);
  arma::mat S;
  if (target.target_cols.n_elem < target.model.n_cols) {
    arma::vec w(target.model.n_cols, arma::fill::ones);
    for (arma::uword i = 0; i < target.target_cols.n_elem; ++i) w(target.target_cols[i]) = 0.0;
    S = lasso_cv_target_effect(target.model.rows(rows), V_R, target.target_cols, w, lasso);
  } else {
    const arma::vec centred = t_R - arma::mean(t_R);
    const double h = arma::dot(centred, centred);
    if (h > 1e-12)
      S = centred * ((centred.t() * V_R) / h);
    else
      S.zeros(V_R.n_rows, V_R.n_cols);
  }
  return gmr_direction(S, t_R, target.categorical, target.n_groups);
}

RotationResult generalized_means_rotation(const arma::mat& V, const GmrTarget& x,
                                          const GmrTarget* y_target, const LassoOptions& lasso) {
  const arma::vec v1 = gmr_axis(V, x, lasso);
  arma::mat V1 = V - (V * v1) * v1.t();

  // Contrast between the mean points of groups 0 and 1, over all rows.
  arma::vec q;
  if (x.categorical && x.n_groups > 1) {
    const arma::uvec labels = group_labels(x.target);
    const arma::uvec rows0 = arma::find(labels == 0);
    const arma::uvec rows1 = arma::find(labels == 1);
    if (!rows0.is_empty() && !rows1.is_empty()) {
      const arma::vec d = (arma::mean(V.rows(rows0), 0) - arma::mean(V.rows(rows1), 0)).t();
      const double norm = arma::norm(d, 2);
      if (norm > 1e-10) q = d / norm;
    }
  }

  arma::vec y;
  std::string second;
  if (y_target != nullptr) {
    GmrTarget all_rows = *y_target;
    all_rows.subset.reset();
    y = gmr_axis(V1, all_rows, lasso);
    second = "GMR2";
  } else {
    y = svd_rotation(std::move(V1)).rotation.col(0);
    second = "SVD2";
  }

  // The contrast is removed only in its part orthogonal to v1, so y stays
  // orthogonal to v1 even when the contrast is not.
  y -= arma::dot(y, v1) * v1;
  if (!q.is_empty()) {
    arma::vec q_perp = q - arma::dot(q, v1) * v1;
    const double norm = arma::norm(q_perp, 2);
    if (norm >= 1e-10) {
      q_perp /= norm;
      y -= arma::dot(y, q_perp) * q_perp;
    }
  }
  const double y_norm = y.is_empty() ? 0.0 : arma::norm(y, 2);
  if (y.is_empty() || y_norm < 1e-12)
    throw std::runtime_error(
        "generalized_means_rotation: y_vector has zero norm after orthogonalization");
  y /= y_norm;

  const arma::mat A = V - (V * v1) * v1.t() - (V * y) * y.t();
  const arma::mat N = arma::join_rows(v1, y);
  return complete_rotation(A, N, {"GMR1", second});
}

arma::vec lasso_coordinate_descent(const arma::mat& design, const arma::vec& response,
                                   const arma::vec& penalty_factors, const arma::vec& beta0,
                                   int max_sweeps, double lambda, double tol) {
  if (penalty_factors.n_elem != design.n_cols)
    throw std::logic_error("lasso_coordinate_descent: penalty_factors must have one entry per design column");
  if (!beta0.is_empty() && beta0.n_elem != design.n_cols)
    throw std::logic_error("lasso_coordinate_descent: beta0 must be empty or have one entry per design column");
  const GramSystem sys(design, response);
  arma::vec beta = beta0.is_empty() ? arma::vec(design.n_cols, arma::fill::zeros) : beta0;
  arma::vec a = sys.G * beta;
  descend(sys, sys.C.memptr(), penalty_factors, lambda, max_sweeps, tol, beta.memptr(), a.memptr());
  return beta;
}

arma::mat lasso_cv_target_effect(const arma::mat& model, const arma::mat& points,
                                 const arma::uvec& target_cols, const arma::vec& penalty_factors,
                                 const LassoOptions& options) {
  const arma::uword n = model.n_rows, P = model.n_cols, p = points.n_cols;
  if (points.n_rows != n)
    throw std::logic_error("lasso_cv_target_effect: model and points must have the same rows");
  if (penalty_factors.n_elem != P)
    throw std::logic_error("lasso_cv_target_effect: penalty_factors must have one entry per model column");
  if (n == 0) return arma::mat(0, p, arma::fill::zeros);

  const int K = std::max(std::min(options.k_folds, static_cast<int>(std::min<arma::uword>(n / 2, 0x7fffffff))), 2);

  arma::rowvec sigma = arma::stddev(model, 0, 0);
  sigma.transform([](double s) { return s < 1e-12 ? 1.0 : s; });
  arma::mat Z = model;
  Z.each_row() -= arma::mean(model, 0);
  Z.each_row() /= sigma;
  arma::mat Yc = points;
  Yc.each_row() -= arma::mean(points, 0);

  double lambda_max = 0.0;
  const arma::mat gradient = arma::abs(Z.t() * Yc) / static_cast<double>(n);
  for (arma::uword j = 0; j < P; ++j)
    if (penalty_factors[j] >= 1e-12 && p > 0) lambda_max = std::max(lambda_max, gradient.row(j).max());
  if (lambda_max < 1e-12) return arma::mat(n, p, arma::fill::zeros);
  const arma::vec lambda = penalty_path(lambda_max, options);

  arma::vec cv(lambda.n_elem, arma::fill::zeros);
  const arma::uvec row_index = arma::regspace<arma::uvec>(0, n - 1);
  const arma::uvec fold = row_index - (row_index / static_cast<arma::uword>(K)) * static_cast<arma::uword>(K);
  for (int f = 0; f < K; ++f) {
    const arma::uvec train = arma::find(fold != static_cast<arma::uword>(f));
    const arma::uvec test = arma::find(fold == static_cast<arma::uword>(f));
    const GramSystem fit(Z.rows(train), Yc.rows(train));
    // The test error ||Y_te - Z_te B||^2 from the test rows' own Gram form:
    // ||Y_te||^2 - 2 <B, Z_te'Y_te> + <B, Z_te'Z_te B>, O(P^2 p) per penalty.
    const arma::mat Y_te = Yc.rows(test);
    const GramSystem held_out(Z.rows(test), Y_te);
    const double yy = arma::accu(arma::square(Y_te));
    const double scale = static_cast<double>(p) * static_cast<double>(test.n_elem);
    arma::mat B(P, p, arma::fill::zeros);
    walk_path(fit, penalty_factors, lambda, lambda.n_elem - 1, B, [&](arma::uword q) {
      const double fitted = B.is_empty() ? 0.0 : arma::accu(B % (held_out.G * B));
      const double cross = B.is_empty() ? 0.0 : arma::accu(B % held_out.C);
      cv[q] += (yy - 2.0 * cross + fitted) / scale;
    });
  }
  cv /= static_cast<double>(K);

  // First minimum: ties and all-NaN errors keep the larger penalty.
  arma::uword best = 0;
  for (arma::uword q = 1; q < cv.n_elem; ++q)
    if (cv[q] < cv[best]) best = q;

  arma::mat B(P, p, arma::fill::zeros);
  walk_path(GramSystem(Z, Yc), penalty_factors, lambda, best, B, [](arma::uword) {});
  B.each_col() /= sigma.t();
  return model.cols(target_cols) * B.rows(target_cols);
}

}  // namespace vorn
