#include "vorn/trajectory.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorn {

// ---------------------------------------------------------------------------
// Polynomial fitting

namespace {

const char* const kDegreeTooHigh =
    "orthogonal polynomial degree must be less than number of unique time points.";

// One candidate degree: basis coefficients, fitted values and both scores.
struct DegreeFit {
  arma::vec cx, cy, fx, fy;
  double cv = 0.0;
  double aic = 0.0;
};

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
    if (!(hi > 0.0)) hi = 0.0;
    if (hi >= 0.9999) hi = 0.9999;
    const double ex = rx[i] / (1.0 - hi);
    const double ey = ry[i] / (1.0 - hi);
    cv += ex * ex + ey * ey;
  }
  f.cv = cv;

  const double rss = arma::dot(rx, rx) + arma::dot(ry, ry);
  const double sigma2 = rss / (2.0 * n);
  // 2(k + 1) coefficients over both coordinates, hence the penalty 4(k + 1).
  const double k1 = static_cast<double>(X.n_cols);
  f.aic = 4.0 * k1 + n * std::log(std::max(sigma2, 1e-12));
  return f;
}

}  // namespace

arma::mat vandermonde(const arma::vec& t, int degree) {
  if (degree < 0) return arma::mat(t.n_elem, 0);
  arma::mat V(t.n_elem, static_cast<arma::uword>(degree) + 1, arma::fill::none);
  V.col(0).ones();
  for (arma::uword j = 1; j < V.n_cols; ++j) V.col(j) = V.col(j - 1) % t;
  return V;
}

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
    arma::vec next = (t - alpha(j - 1)) % prev1 - (norm2(j) / norm2(j - 1)) * prev2;
    P.col(j - 1) = next;
    prev2 = std::move(prev1);
    prev1 = std::move(next);
  }
  for (arma::uword j = 1; j <= k; ++j) P.col(j - 1) /= std::sqrt(norm2(j + 1));
  return P;
}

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
    for (arma::uword i = 0; i < j; ++i) v -= arma::dot(Q.col(i), v) * Q.col(i);
    const double r = arma::norm(v);
    if (!(r > 1e-12)) throw std::invalid_argument(kDegreeTooHigh);
    Q.col(j) = v / r;
    Z.col(j) = v;
  }

  const arma::rowvec s = arma::sum(arma::square(Z), 0);
  alpha.set_size(k);
  for (arma::uword j = 0; j < k; ++j)
    alpha[j] = arma::dot(c, arma::square(Z.col(j))) / s[j] + tbar;
  norm2.set_size(k + 2);
  norm2[0] = 1.0;
  norm2.tail(k + 1) = s.t();
  return poly_basis_from_coefs(t, degree, alpha, norm2);
}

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
    to_raw = orthogonal_to_raw(degree, alpha, norm2);
    return X;
  }
  if (basis == "raw") {
    alpha.reset();
    norm2.reset();
    to_raw = arma::eye(static_cast<arma::uword>(std::max(degree, 0)) + 1,
                       static_cast<arma::uword>(std::max(degree, 0)) + 1);
    return vandermonde(t, std::max(degree, 0));
  }
  throw std::invalid_argument("basis must be 'orthogonal' or 'raw'.");
}

PolyFit fit_poly_loocv2d(const arma::mat& points, const arma::vec& t, int max_degree,
                         int fixed_degree, const std::string& criterion, const std::string& basis) {
  const arma::uword n = points.n_rows;
  if (n < 2 || points.n_cols < 2)
    throw std::invalid_argument("fit_poly_loocv2d requires at least 2 points and 2 columns.");

  arma::vec tt;
  if (t.n_elem == n) {
    tt = t;
  } else {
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
    last = std::min<long long>(fixed_degree, rows - 1);
  } else {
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
    if (score < best || k == first) {
      best_fit.degree = degree;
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

// ---------------------------------------------------------------------------
// Curve evaluation

// Ascending powers with a running power (no Horner scheme), so values agree
// term by term with the documented evaluation order.
double poly_value(const arma::vec& c, double t) {
  double sum = 0.0, p = 1.0;
  for (arma::uword k = 0; k < c.n_elem; ++k) {
    sum += c[k] * p;
    p *= t;
  }
  return sum;
}

double poly_first_derivative(const arma::vec& c, double t) {
  double sum = 0.0, p = 1.0;
  for (arma::uword k = 1; k < c.n_elem; ++k) {
    sum += static_cast<double>(k) * c[k] * p;
    p *= t;
  }
  return sum;
}

double poly_second_derivative(const arma::vec& c, double t) {
  double sum = 0.0, p = 1.0;
  for (arma::uword k = 2; k < c.n_elem; ++k) {
    sum += static_cast<double>(k * (k - 1)) * c[k] * p;
    p *= t;
  }
  return sum;
}

arma::mat eval_curve(const arma::vec& cx, const arma::vec& cy, const arma::vec& t_eval) {
  arma::mat out(t_eval.n_elem, 2, arma::fill::none);
  for (arma::uword i = 0; i < t_eval.n_elem; ++i) {
    out(i, 0) = poly_value(cx, t_eval[i]);
    out(i, 1) = poly_value(cy, t_eval[i]);
  }
  return out;
}

CurveDerivatives eval_derivatives(const arma::vec& cx, const arma::vec& cy,
                                  const arma::vec& t_eval) {
  const arma::uword n = t_eval.n_elem;
  CurveDerivatives d;
  d.t = t_eval;
  d.vx.set_size(n);
  d.vy.set_size(n);
  d.speed.set_size(n);
  d.ax.set_size(n);
  d.ay.set_size(n);
  d.heading_rate.set_size(n);
  d.curvature.set_size(n);
  for (arma::uword i = 0; i < n; ++i) {
    const double t = t_eval[i];
    const double vx = poly_first_derivative(cx, t);
    const double vy = poly_first_derivative(cy, t);
    const double ax = poly_second_derivative(cx, t);
    const double ay = poly_second_derivative(cy, t);
    const double speed = std::sqrt(vx * vx + vy * vy);
    const double cross = vx * ay - vy * ax;
    const double speed3 = speed * speed * speed;
    d.vx[i] = vx;
    d.vy[i] = vy;
    d.ax[i] = ax;
    d.ay[i] = ay;
    d.speed[i] = speed;
    d.heading_rate[i] = cross;
    // A (nearly) stationary point has no defined curvature; report 0.
    d.curvature[i] = speed3 > 1e-12 ? cross / speed3 : 0.0;
  }
  return d;
}

// ---------------------------------------------------------------------------
// Quadrature and curve distances

namespace {

// Golub-Welsch: the nodes are the eigenvalues of the Jacobi matrix of the
// Legendre recurrence, the weights twice the squared first eigenvector entries.
GaussLegendre32 build_gauss_legendre32() {
  arma::mat J(32, 32, arma::fill::zeros);
  for (arma::uword i = 1; i < 32; ++i) {
    const double b = static_cast<double>(i) / std::sqrt(4.0 * i * i - 1.0);
    J(i, i - 1) = b;
    J(i - 1, i) = b;
  }
  arma::vec values;
  arma::mat vectors;
  if (!arma::eig_sym(values, vectors, J, "dc"))
    throw std::runtime_error("gauss_legendre32: eigen-decomposition failed");
  GaussLegendre32 rule;
  rule.nodes = values;
  rule.weights = 2.0 * arma::square(vectors.row(0)).t();
  return rule;
}

double curve_gap(const arma::vec& ax, const arma::vec& ay, double ta, const arma::vec& bx,
                 const arma::vec& by, double tb) {
  const double dx = poly_value(ax, ta) - poly_value(bx, tb);
  const double dy = poly_value(ay, ta) - poly_value(by, tb);
  return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

const GaussLegendre32& gauss_legendre32() {
  // A function-local static is initialised exactly once, and concurrent first
  // callers wait for that one construction.
  static const GaussLegendre32 rule = build_gauss_legendre32();
  return rule;
}

double integrated_distance(const arma::vec& coeffs_ax, const arma::vec& coeffs_ay,
                           const arma::vec& coeffs_bx, const arma::vec& coeffs_by,
                           double t_start, double t_end) {
  if (t_start >= t_end) return 0.0;
  const GaussLegendre32& rule = gauss_legendre32();
  const double mid = (t_end + t_start) / 2.0;
  const double half = (t_end - t_start) / 2.0;
  double sum = 0.0;
  for (arma::uword j = 0; j < 32; ++j) {
    const double tau = half * rule.nodes[j] + mid;
    sum += rule.weights[j] * curve_gap(coeffs_ax, coeffs_ay, tau, coeffs_bx, coeffs_by, tau);
  }
  return half * sum;
}

double lagged_distance(const arma::vec& coeffs_fol_x, const arma::vec& coeffs_fol_y,
                       const arma::vec& coeffs_ldr_x, const arma::vec& coeffs_ldr_y, double lag) {
  if (lag < 0.0 || lag >= 0.999) return 0.0;
  const GaussLegendre32& rule = gauss_legendre32();
  const double width = 1.0 - lag;
  const double half = 0.5 * width;
  const double mid = (lag + 1.0) * 0.5;
  double sum = 0.0;
  for (arma::uword j = 0; j < 32; ++j) {
    const double tau = half * rule.nodes[j] + mid;
    sum += rule.weights[j] *
           curve_gap(coeffs_fol_x, coeffs_fol_y, tau, coeffs_ldr_x, coeffs_ldr_y, tau - lag);
  }
  // Also catches a NaN lag, whose width compares false.
  if (width > 1e-6) return sum * half / width;
  return 0.0;
}

// ---------------------------------------------------------------------------
// Lagged following

namespace {

void require_times(const arma::vec& times, const arma::mat& pts, const char* routine,
                   const char* times_name, const char* pts_name) {
  if (times.n_elem < pts.n_rows)
    throw std::invalid_argument(std::string(routine) + ": " + times_name +
                                " must have one entry per row of " + pts_name + " (got " +
                                std::to_string(times.n_elem) + " for " +
                                std::to_string(pts.n_rows) + " rows)");
}

// The partner of a threshold is the last B point of the leading run of
// times_b values <= threshold, the run ending at the first larger or NaN
// value. The running maximum of times_b up to its first NaN is non-decreasing,
// and an entry is still in the run exactly when the maximum so far is <=
// threshold, so the run length is an upper-bound search instead of a scan,
// with the same answer for sorted or unsorted times.
class LeadingRun {
 public:
  LeadingRun(const arma::vec& times_b, arma::uword n_b) {
    running_max_.reserve(n_b);
    double m = -std::numeric_limits<double>::infinity();
    for (arma::uword k = 0; k < n_b; ++k) {
      const double v = times_b[k];
      if (std::isnan(v)) break;
      if (v > m) m = v;
      running_max_.push_back(m);
    }
  }

  // Run length for `threshold`, searched outwards from `hint` (the previous
  // answer): consecutive thresholds of ascending times lie close together, so
  // the galloping search costs O(log distance) rather than O(log n_b).
  std::size_t length(double threshold, std::size_t hint) const {
    // Nothing compares <= NaN, so a NaN threshold matches nothing.
    if (std::isnan(threshold)) return 0;
    const double* rm = running_max_.data();
    const std::size_t n = running_max_.size();
    if (hint > n) hint = n;
    std::size_t step = 1;
    if (hint < n && rm[hint] <= threshold) {
      // Everything below lo is in the run.
      std::size_t lo = hint + 1;
      while (true) {
        const std::size_t probe = lo + step - 1;
        if (probe >= n) return upper(rm, lo, n, threshold);
        if (!(rm[probe] <= threshold)) return upper(rm, lo, probe, threshold);
        lo = probe + 1;
        step *= 2;
      }
    }
    // Nothing at or above hi is in the run.
    std::size_t hi = hint;
    while (true) {
      if (step > hi) return upper(rm, 0, hi, threshold);
      const std::size_t probe = hi - step;
      if (rm[probe] <= threshold) return upper(rm, probe + 1, hi, threshold);
      hi = probe;
      step *= 2;
    }
  }

 private:
  static std::size_t upper(const double* rm, std::size_t lo, std::size_t hi, double threshold) {
    return static_cast<std::size_t>(std::upper_bound(rm + lo, rm + hi, threshold) - rm);
  }

  std::vector<double> running_max_;
};

LagMatch match_at_lag(const arma::mat& pts_a, const arma::mat& pts_b, const arma::vec& times_a,
                      const LeadingRun& run, double delta) {
  LagMatch out;
  double sum = 0.0;
  int count = 0;
  std::size_t c = 0;
  for (arma::uword j = 0; j < pts_a.n_rows; ++j) {
    c = run.length(times_a[j] - delta, c);
    if (c == 0) continue;
    // Checked access: a one-column matrix is reported as an index error.
    const double dx = pts_a(j, 0) - pts_b(c - 1, 0);
    const double dy = pts_a(j, 1) - pts_b(c - 1, 1);
    sum += std::sqrt(dx * dx + dy * dy);
    ++count;
  }
  out.valid_count = count;
  out.mean_distance = count > 0 ? sum / count : 0.0;
  return out;
}

}  // namespace

LagMatch signed_turn_lag(const arma::mat& pts_a, const arma::mat& pts_b, const arma::vec& times_a,
                         const arma::vec& times_b, int delta) {
  require_times(times_a, pts_a, "signed_turn_lag", "times_a", "pts_a");
  require_times(times_b, pts_b, "signed_turn_lag", "times_b", "pts_b");
  if (pts_a.n_rows == 0 || pts_b.n_rows == 0) return LagMatch();
  const LeadingRun run(times_b, pts_b.n_rows);
  return match_at_lag(pts_a, pts_b, times_a, run, static_cast<double>(delta));
}

LagSweep sweep_signed_turn_lags(const arma::mat& pts_a, const arma::mat& pts_b,
                                const arma::vec& times_a, const arma::vec& times_b, int max_lag) {
  require_times(times_a, pts_a, "sweep_signed_turn_lags", "times_a", "pts_a");
  require_times(times_b, pts_b, "sweep_signed_turn_lags", "times_b", "pts_b");
  const long long L = std::max(max_lag, 1);
  const arma::uword size = static_cast<arma::uword>(2 * L + 1);

  LagSweep out;
  out.lags.set_size(size);
  out.mean_distances.set_size(size);
  out.valid_counts.set_size(size);
  const bool empty = pts_a.n_rows == 0 || pts_b.n_rows == 0;
  const LeadingRun run(times_b, empty ? 0 : pts_b.n_rows);

  double best = std::numeric_limits<double>::infinity();
  for (arma::uword pos = 0; pos < size; ++pos) {
    const long long lag = -L + static_cast<long long>(pos);
    const LagMatch m =
        empty ? LagMatch() : match_at_lag(pts_a, pts_b, times_a, run, static_cast<double>(lag));
    out.lags[pos] = lag;
    out.mean_distances[pos] = m.mean_distance;
    out.valid_counts[pos] = m.valid_count;
    // Strict comparison: ties keep the most negative lag.
    if (m.valid_count > 0 && m.mean_distance < best) {
      best = m.mean_distance;
      out.best_lag = static_cast<int>(lag);
    }
  }
  out.min_mean_distance = std::isinf(best) ? 0.0 : best;
  return out;
}

// ---------------------------------------------------------------------------
// Distance correlation

namespace {

// Pairs are processed in fixed-size chunks: each chunk's moments are computed
// exactly around its own mean, then merged into the running totals with the
// pairwise update of Chan, Golub and LeVeque. This keeps the accuracy of a
// two-pass computation without storing the n(n-1)/2 distances.
constexpr std::size_t kChunk = 512;

struct CoMoments {
  double count = 0.0, mean_x = 0.0, mean_y = 0.0;
  double sxx = 0.0, syy = 0.0, sxy = 0.0;

  void add_chunk(const double* dx, const double* dy, std::size_t m) {
    if (m == 0) return;
    const double nb = static_cast<double>(m);
    const double mx = sum4(dx, m) / nb, my = sum4(dy, m) / nb;
    // Four independent accumulators keep the adders busy.
    double cxx[4] = {0, 0, 0, 0}, cyy[4] = {0, 0, 0, 0}, cxy[4] = {0, 0, 0, 0};
    const std::size_t whole = m - m % 4;
    for (std::size_t i = 0; i < whole; i += 4) {
      for (std::size_t l = 0; l < 4; ++l) {
        const double ex = dx[i + l] - mx, ey = dy[i + l] - my;
        cxx[l] += ex * ex;
        cyy[l] += ey * ey;
        cxy[l] += ex * ey;
      }
    }
    for (std::size_t i = whole; i < m; ++i) {
      const double ex = dx[i] - mx, ey = dy[i] - my;
      cxx[0] += ex * ex;
      cyy[0] += ey * ey;
      cxy[0] += ex * ey;
    }
    merge(nb, mx, my, (cxx[0] + cxx[1]) + (cxx[2] + cxx[3]), (cyy[0] + cyy[1]) + (cyy[2] + cyy[3]),
          (cxy[0] + cxy[1]) + (cxy[2] + cxy[3]));
  }

 private:
  static double sum4(const double* v, std::size_t m) {
    double s[4] = {0, 0, 0, 0};
    const std::size_t whole = m - m % 4;
    for (std::size_t i = 0; i < whole; i += 4)
      for (std::size_t l = 0; l < 4; ++l) s[l] += v[i + l];
    for (std::size_t i = whole; i < m; ++i) s[0] += v[i];
    return (s[0] + s[1]) + (s[2] + s[3]);
  }

  void merge(double nb, double mx, double my, double cxx, double cyy, double cxy) {
    const double total = count + nb;
    const double gx = mx - mean_x, gy = my - mean_y;
    const double w = count * nb / total;
    sxx += cxx + gx * gx * w;
    syy += cyy + gy * gy * w;
    sxy += cxy + gx * gy * w;
    mean_x += gx * (nb / total);
    mean_y += gy * (nb / total);
    count = total;
  }
};

// Square roots of non-negative (or NaN) sums. std::sqrt may set errno, which
// keeps the compiler from vectorising it; the packed instruction gives the
// same correctly rounded results.
void sqrt_in_place(double* v, std::size_t len) {
  std::size_t r = 0;
#if defined(__SSE2__)
  for (; r + 2 <= len; r += 2) _mm_storeu_pd(v + r, _mm_sqrt_pd(_mm_loadu_pd(v + r)));
#endif
  for (; r < len; ++r) v[r] = std::sqrt(v[r]);
}

// out[r] = |M_(j0 + r) - M_i| for r < len, walking columns so that the
// column-major storage is read contiguously.
void row_distances(const arma::mat& M, arma::uword i, arma::uword j0, std::size_t len,
                   double* out) {
  std::fill(out, out + len, 0.0);
  for (arma::uword c = 0; c < M.n_cols; ++c) {
    const double* col = M.colptr(c);
    const double xi = col[i];
    const double* src = col + j0;
    for (std::size_t r = 0; r < len; ++r) {
      const double d = src[r] - xi;
      out[r] += d * d;
    }
  }
  sqrt_in_place(out, len);
}

}  // namespace

double dist_dist_correlation(const arma::mat& X, const arma::mat& Y) {
  const arma::uword n = X.n_rows;
  if (Y.n_rows != n || n < 3) return 0.0;

  double dx[kChunk], dy[kChunk];
  std::size_t filled = 0;
  CoMoments acc;
  // Pairs in lexicographic order (i outer, j inner); a chunk may span rows.
  for (arma::uword i = 0; i + 1 < n; ++i) {
    arma::uword j = i + 1;
    while (j < n) {
      const std::size_t take = std::min<std::size_t>(kChunk - filled, n - j);
      row_distances(X, i, j, take, dx + filled);
      row_distances(Y, i, j, take, dy + filled);
      filled += take;
      j += take;
      if (filled == kChunk) {
        acc.add_chunk(dx, dy, filled);
        filled = 0;
      }
    }
  }
  acc.add_chunk(dx, dy, filled);

  if (acc.sxx <= 1e-12 || acc.syy <= 1e-12) return 0.0;
  // sqrt of each factor: the product of two large sums could overflow.
  return acc.sxy / (std::sqrt(acc.sxx) * std::sqrt(acc.syy));
}

}  // namespace vorn
