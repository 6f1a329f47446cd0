// Polynomial trajectory fitting: bases, design matrices and degree selection.
#include "vorn/trajectory.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace vorn {

namespace {

const char* const kDegreeTooHigh =
    "orthogonal polynomial degree must be less than number of unique time points.";

// One candidate degree: basis coefficients, fitted values and both scores.
struct DegreeFit {
  // cx and cy are expressed in the basis of the design matrix, so fit_poly has to multiply them by
  // to_raw before they are usable as plain powers of t.
  arma::vec cx, cy, fx, fy;
  double cv = 0.0;
  double aic = 0.0;
};

// Solves the normal equations once for both coordinates, since they share X and therefore Ginv.
// The cross-validation score needs no refits: it is derived from the residuals and leverages of
// this single fit.
DegreeFit fit_degree(const arma::mat& X, const arma::vec& x, const arma::vec& y) {
  const double n = static_cast<double>(X.n_rows);
  const arma::mat G = X.t() * X;
  arma::mat Ginv;
  // Repeated t values in the raw basis make G singular; the pseudo-inverse
  // still gives the minimum-norm least-squares fit.
  if (!arma::inv(Ginv, G)) Ginv = arma::pinv(G);

  DegreeFit f;
  f.cx = Ginv * (X.t() * x);
  f.cy = Ginv * (X.t() * y);
  f.fx = X * f.cx;
  f.fy = X * f.cy;
  const arma::vec rx = x - f.fx;
  const arma::vec ry = y - f.fy;

  // Leverages h_i = X_i Ginv X_i^T, clamped so that 1 - h never vanishes.
  const arma::vec h = arma::sum((X * Ginv) % X, 1);
  double cv = 0.0;
  for (arma::uword i = 0; i < h.n_elem; ++i) {
    double hi = h[i];
    // Written as a negation so that a NaN leverage also becomes 0.
    if (!(hi > 0.0)) hi = 0.0;
    if (hi >= 0.9999) hi = 0.9999;
    // Dividing by 1 - h turns the ordinary residual into the one the point would have if it were
    // left out of the fit: a residual of 0.2 at leverage 0.5 counts as 0.4.
    const double ex = rx[i] / (1.0 - hi);
    const double ey = ry[i] / (1.0 - hi);
    cv += ex * ex + ey * ey;
  }
  f.cv = cv;

  const double rss = arma::dot(rx, rx) + arma::dot(ry, ry);
  const double sigma2 = rss / (2.0 * n);
  // 2(k + 1) coefficients over both coordinates, hence the penalty 4(k + 1).
  const double k1 = static_cast<double>(X.n_cols);
  // The floor keeps the logarithm finite when the curve passes through every point and rss is 0.
  f.aic = 4.0 * k1 + n * std::log(std::max(sigma2, 1e-12));
  return f;
}

}  // namespace

// Column j holds t^j and is built from column j - 1, so t = 3 with degree 2 gives the row 1, 3, 9.
arma::mat vandermonde(const arma::vec& t, int degree) {
  if (degree < 0) return arma::mat(t.n_elem, 0);
  arma::mat V(t.n_elem, static_cast<arma::uword>(degree) + 1, arma::fill::none);
  V.col(0).ones();
  for (arma::uword j = 1; j < V.n_cols; ++j) V.col(j) = V.col(j - 1) % t;
  return V;
}

// Evaluates the basis at any t from stored recurrence constants: alpha needs degree entries and
// norm2 needs degree + 2. The constant polynomial is left out, so column j - 1 holds degree j.
arma::mat poly_basis_from_coefs(const arma::vec& t, int degree, const arma::vec& alpha,
                                const arma::vec& norm2) {
  const arma::uword n = t.n_elem;
  if (degree <= 0) return arma::mat(n, 0);
  const arma::uword k = static_cast<arma::uword>(degree);
  // Unnormalised polynomials feed the recurrence; columns are scaled at the end.
  arma::mat P(n, k, arma::fill::none);
  arma::vec prev2(n, arma::fill::ones);
  arma::vec prev1 = t - alpha(0);
  P.col(0) = prev1;
  for (arma::uword j = 2; j <= k; ++j) {
    // norm2 is shifted by one: norm2(j + 1) is the squared length of the degree j polynomial. The
    // ratio here is therefore that of degree j - 1 over degree j - 2.
    arma::vec next = (t - alpha(j - 1)) % prev1 - (norm2(j) / norm2(j - 1)) * prev2;
    P.col(j - 1) = next;
    prev2 = std::move(prev1);
    prev1 = std::move(next);
  }
  for (arma::uword j = 1; j <= k; ++j) P.col(j - 1) /= std::sqrt(norm2(j + 1));
  return P;
}

// Derives alpha and norm2 from t, then returns the normalised columns without the constant. For t
// = {0, 1, 2} and degree 1, alpha is {1}, norm2 is {1, 3, 2} and the column is {-1, 0, 1} /
// sqrt(2).
arma::mat orthogonal_poly_basis(const arma::vec& t, int degree, arma::vec& alpha,
                                arma::vec& norm2) {
  const arma::uword n = t.n_elem;
  if (degree <= 0) {
    alpha.reset();
    norm2 = {1.0, static_cast<double>(n)};
    return arma::mat(n, 0);
  }
  const arma::uword k = static_cast<arma::uword>(degree);
  const arma::vec distinct = arma::unique(t);
  if (k >= distinct.n_elem) throw std::invalid_argument(kDegreeTooHigh);

  const double tbar = arma::mean(t);
  const arma::vec c = t - tbar;
  // Modified Gram-Schmidt on the powers of the centred t. Each column is
  // kept at its unnormalised length R_jj, which is Q * diag(R) of the QR.
  arma::mat Z = vandermonde(c, degree);
  arma::mat Q(n, k + 1, arma::fill::none);
  for (arma::uword j = 0; j <= k; ++j) {
    arma::vec v = Z.col(j);
    // Each projection uses the already reduced v, which limits the loss of orthogonality from
    // rounding.
    for (arma::uword i = 0; i < j; ++i) v -= arma::dot(Q.col(i), v) * Q.col(i);
    const double r = arma::norm(v);
    // A column that vanishes after projection depends on the lower powers and cannot be
    // normalised; the negation also rejects NaN.
    if (!(r > 1e-12)) throw std::invalid_argument(kDegreeTooHigh);
    Q.col(j) = v / r;
    Z.col(j) = v;
  }

  const arma::rowvec s = arma::sum(arma::square(Z), 0);
  alpha.set_size(k);
  // Each alpha is the mean of t weighted by the squared polynomial. It is computed on centred
  // values, hence tbar is added back.
  for (arma::uword j = 0; j < k; ++j)
    alpha[j] = arma::dot(c, arma::square(Z.col(j))) / s[j] + tbar;
  norm2.set_size(k + 2);
  norm2[0] = 1.0;
  norm2.tail(k + 1) = s.t();
  return poly_basis_from_coefs(t, degree, alpha, norm2);
}

// Column j holds the ascending power coefficients of the normalised degree j polynomial, so M
// times basis coefficients gives raw ones. With alpha = {1} and norm2 = {1, 3, 2}, column 1 is
// {-1, 1} / sqrt(2).
arma::mat orthogonal_to_raw(int degree, const arma::vec& alpha, const arma::vec& norm2) {
  const arma::uword k = degree > 0 ? static_cast<arma::uword>(degree) : 0;
  arma::mat M(k + 1, k + 1, arma::fill::zeros);
  M(0, 0) = 1.0;
  if (k == 0) return M;
  // Coefficient vectors of the unnormalised polynomials p_{j-2}, p_{j-1}.
  arma::vec prev2 = {1.0};
  arma::vec prev1 = {-alpha(0), 1.0};
  M(arma::span(0, 1), 1) = prev1 / std::sqrt(norm2(2));
  for (arma::uword j = 2; j <= k; ++j) {
    arma::vec next(j + 1, arma::fill::zeros);
    next.tail(j) += prev1;                 // t * p_{j-1}
    next.head(j) -= alpha(j - 1) * prev1;  // - alpha_{j-1} p_{j-1}
    next.head(j - 1) -= (norm2(j) / norm2(j - 1)) * prev2;
    M(arma::span(0, j), j) = next / std::sqrt(norm2(j + 1));
    prev2 = std::move(prev1);
    prev1 = std::move(next);
  }
  return M;
}

arma::mat poly_design_matrix(const arma::vec& t, int degree, const std::string& basis,
                             arma::vec& alpha, arma::vec& norm2, arma::mat& to_raw) {
  if (basis == "orthogonal") {
    const arma::uword k = degree > 0 ? static_cast<arma::uword>(degree) : 0;
    arma::mat X(t.n_elem, k + 1, arma::fill::zeros);
    X.col(0).ones();
    if (k > 0) X.cols(1, k) = orthogonal_poly_basis(t, degree, alpha, norm2);
    // Must follow orthogonal_poly_basis, which fills the alpha and norm2 read here.
    to_raw = orthogonal_to_raw(degree, alpha, norm2);
    return X;
  }
  if (basis == "raw") {
    alpha.reset();
    norm2.reset();
    // The identity lets fit_poly apply to_raw the same way for both bases.
    to_raw = arma::eye(static_cast<arma::uword>(std::max(degree, 0)) + 1,
                       static_cast<arma::uword>(std::max(degree, 0)) + 1);
    return vandermonde(t, std::max(degree, 0));
  }
  throw std::invalid_argument("basis must be 'orthogonal' or 'raw'.");
}

PolyFit fit_poly(const arma::mat& points, const arma::vec& t, int max_degree,
                         int fixed_degree, const std::string& criterion, const std::string& basis) {
  const arma::uword n = points.n_rows;
  if (n < 2 || points.n_cols < 2)
    // The text keeps the routine's former name: callers match on it.
    throw std::invalid_argument("fit_poly_loocv2d requires at least 2 points and 2 columns.");

  arma::vec tt;
  if (t.n_elem == n) {
    tt = t;
  } else {
    // A t of any other length is replaced by even spacing over [0, 1]; five points get 0, 0.25,
    // 0.5, 0.75, 1.
    tt.set_size(n);
    for (arma::uword i = 0; i < n; ++i) tt[i] = static_cast<double>(i) / static_cast<double>(n - 1);
  }
  const arma::vec x = points.col(0);
  const arma::vec y = points.col(1);

  // 64-bit bounds: the loop must not overflow when last is INT_MAX.
  const long long rows = static_cast<long long>(n);
  long long first = 1, last = 0;
  if (fixed_degree > 0) {
    first = fixed_degree;
    // A fixed degree above rows - 1 makes last smaller than first, so the loop never runs and a
    // default-constructed PolyFit is returned.
    last = std::min<long long>(fixed_degree, rows - 1);
  } else {
    // The search stops at rows - 2 so that more points than coefficients remain, except that two
    // rows still allow degree 1.
    const long long cap = rows - 2 < 1 ? 1 : rows - 2;
    last = std::min<long long>(max_degree, cap);
  }

  const bool by_aic = criterion == "aic";
  PolyFit best_fit;
  double best = std::numeric_limits<double>::infinity();
  for (long long k = first; k <= last; ++k) {
    const int degree = static_cast<int>(k);
    arma::vec alpha, norm2;
    arma::mat to_raw;
    const arma::mat X = poly_design_matrix(tt, degree, basis, alpha, norm2, to_raw);
    const DegreeFit f = fit_degree(X, x, y);
    const double score = by_aic ? f.aic : f.cv;
    // The strict comparison keeps the lower degree on a tie, and the first candidate is stored
    // even if its score is not finite.
    if (score < best || k == first) {
      best_fit.degree = degree;
      // Stored as ascending powers of t, the form poly_value expects, whichever basis was fitted.
      best_fit.coeffs_x = to_raw * f.cx;
      best_fit.coeffs_y = to_raw * f.cy;
      best_fit.basis = basis;
      best_fit.basis_alpha = std::move(alpha);
      best_fit.basis_norm2 = std::move(norm2);
      best_fit.cv_error = f.cv;
      best_fit.aic = f.aic;
      best_fit.t = tt;
      best_fit.fitted_points = arma::join_rows(f.fx, f.fy);
      best = score;
    }
  }
  return best_fit;
}

}  // namespace vorn
