// Trajectories in a two-dimensional space: polynomial curves fitted to the
// points of one unit, their evaluation, derivatives and distances, and direct
// comparisons of two point sequences (lagged following, distance correlation).
//
// A curve is a pair of power-series coefficient vectors (x and y), lowest power
// first: x(t) = sum_k coeffs_x[k] * t^k. An empty vector is the zero
// polynomial.
#pragma once

#include <armadillo>
#include <string>

namespace vorn {

/// Result of fit_poly. d = chosen degree, n = number of points.
struct PolyFit {
  int degree = 1;                  ///< chosen degree (1 when no degree was evaluated)
  arma::vec coeffs_x;              ///< power-series coefficients of x(t), length d + 1
  arma::vec coeffs_y;              ///< the same for y(t)
  std::string basis = "orthogonal";///< basis used: "orthogonal" or "raw"
  arma::vec basis_alpha;           ///< recurrence centres, length d; empty for "raw"
  arma::vec basis_norm2;           ///< recurrence norms (1, n, ...), length d + 2; empty for "raw"
  double cv_error = 0.0;           ///< leave-one-out error (sum over both coordinates)
  double aic = 0.0;                ///< AIC of the chosen fit
  arma::vec t;                     ///< parameter value of each point, length n
  arma::mat fitted_points;         ///< n x 2: fitted x and y at each t
};

/// Fits x(t) and y(t) (columns 0 and 1 of the n x >=2 matrix `points`) with one
/// polynomial degree. `t` is used when it has exactly n entries, otherwise
/// t_i = i/(n-1). fixed_degree > 0 fits that degree (nothing when it exceeds
/// n - 1); otherwise degrees 1 .. min(max_degree, max(n - 2, 1)) are scored
/// by leave-one-out error, or by AIC when `criterion` is exactly "aic"; ties
/// keep the lower degree. `basis` is "orthogonal" (R's poly()) or "raw".
/// Throws std::invalid_argument for fewer than 2 rows or columns, a bad basis
/// name or an orthogonal degree not below the number of distinct t values;
/// std::logic_error for NaN in t with the orthogonal basis;
/// std::runtime_error when the pseudo-inverse's SVD fails.
PolyFit fit_poly(const arma::mat& points, const arma::vec& t, int max_degree,
                         int fixed_degree, const std::string& criterion, const std::string& basis);

/// n x (degree + 1) design matrix at t with a leading column of ones, in the
/// named basis. Fills alpha and norm2 (emptied for "raw") and to_raw, the
/// (degree + 1) x (degree + 1) matrix taking basis coefficients to power-series
/// coefficients. Throws std::invalid_argument for a basis other than
/// "orthogonal" or "raw", and as orthogonal_poly_basis.
arma::mat poly_design_matrix(const arma::vec& t, int degree, const std::string& basis,
                             arma::vec& alpha, arma::vec& norm2, arma::mat& to_raw);

/// The n x degree orthogonal polynomial basis of R's poly(t, degree), columns
/// of degree 1 .. degree; fills alpha (length degree) and norm2 (length
/// degree + 2, starting 1, n). Throws std::invalid_argument when degree is not
/// below the number of distinct t values or the basis is numerically rank
/// deficient; std::logic_error for NaN in t.
arma::mat orthogonal_poly_basis(const arma::vec& t, int degree, arma::vec& alpha, arma::vec& norm2);

/// Evaluates the orthogonal basis given by alpha and norm2 at t by the
/// three-term recurrence; n x degree (columns of degree 1 .. degree).
arma::mat poly_basis_from_coefs(const arma::vec& t, int degree, const arma::vec& alpha,
                                const arma::vec& norm2);

/// (degree + 1) x (degree + 1) matrix whose column k holds the power-series
/// coefficients (ascending powers) of basis column k; column 0 is the constant 1.
arma::mat orthogonal_to_raw(int degree, const arma::vec& alpha, const arma::vec& norm2);

/// n x (degree + 1) matrix with entries t_i^k, k = 0 .. degree.
arma::mat vandermonde(const arma::vec& t, int degree);

/// sum_k c[k] * t^k (0 for an empty c).
double poly_value(const arma::vec& c, double t);
/// First derivative of the power series c at t.
double poly_first_derivative(const arma::vec& c, double t);
/// Second derivative of the power series c at t.
double poly_second_derivative(const arma::vec& c, double t);

/// len(t_eval) x 2 matrix, row i = [x(t_eval[i]), y(t_eval[i])].
arma::mat eval_curve(const arma::vec& cx, const arma::vec& cy, const arma::vec& t_eval);

/// Kinematics of a curve at each evaluation point; all vectors have the length
/// of t_eval.
struct CurveDerivatives {
  arma::vec t;             ///< evaluation points (copied)
  arma::vec vx, vy;        ///< first derivatives
  arma::vec speed;         ///< |(vx, vy)|
  arma::vec ax, ay;        ///< second derivatives
  arma::vec heading_rate;  ///< vx*ay - vy*ax (not divided by speed^2)
  arma::vec curvature;     ///< heading_rate / speed^3, 0 where speed^3 <= 1e-12
};

/// Velocity, acceleration, speed, heading rate and curvature of (cx, cy) at t_eval.
CurveDerivatives eval_derivatives(const arma::vec& cx, const arma::vec& cy,
                                  const arma::vec& t_eval);

/// The 32-point Gauss-Legendre rule on [-1, 1]: nodes ascending, weights sum to 2.
struct GaussLegendre32 {
  arma::vec nodes;
  arma::vec weights;
};

/// The shared rule, built once per process on first use (thread-safe) and
/// read-only afterwards. Throws std::runtime_error if the eigen-solver fails.
const GaussLegendre32& gauss_legendre32();

/// Integral over [t_start, t_end] of |a(t) - b(t)| by 32-point Gauss-Legendre;
/// 0 when t_start >= t_end.
double integrated_distance(const arma::vec& coeffs_ax, const arma::vec& coeffs_ay,
                           const arma::vec& coeffs_bx, const arma::vec& coeffs_by,
                           double t_start, double t_end);

/// Mean over tau in [lag, 1] of |follower(tau) - leader(tau - lag)|; 0 when lag
/// is negative, at least 0.999, or NaN.
double lagged_distance(const arma::vec& coeffs_fol_x, const arma::vec& coeffs_fol_y,
                       const arma::vec& coeffs_ldr_x, const arma::vec& coeffs_ldr_y, double lag);

/// Result of signed_turn_lag.
struct LagMatch {
  int valid_count = 0;         ///< points of A that found a partner in B
  double mean_distance = 0.0;  ///< mean partner distance (0 without partners)
};

/// Pairs each point j of A (rows of pts_a, coordinates in columns 0 and 1) with
/// the last point of the leading run of times_b values <= times_a[j] - delta
/// (a NaN ends the run; times_b need not be sorted) and averages the Euclidean
/// distances. Throws std::invalid_argument when times_a / times_b hold fewer
/// entries than pts_a / pts_b have rows, and std::out_of_range when a matched
/// matrix has fewer than two columns.
LagMatch signed_turn_lag(const arma::mat& pts_a, const arma::mat& pts_b, const arma::vec& times_a,
                         const arma::vec& times_b, int delta);

/// Result of sweep_signed_turn_lags; vectors indexed by lag position.
struct LagSweep {
  int best_lag = 0;                       ///< lag with the smallest mean (most negative on ties)
  double min_mean_distance = 0.0;         ///< that mean, 0 when no lag had a partner
  arma::Col<arma::sword> lags;            ///< -L .. L
  arma::vec mean_distances;
  arma::Col<arma::sword> valid_counts;
};

/// signed_turn_lag for every lag -L .. L, L = max(max_lag, 1); lags without
/// partners never win. Throws as signed_turn_lag.
LagSweep sweep_signed_turn_lags(const arma::mat& pts_a, const arma::mat& pts_b,
                                const arma::vec& times_a, const arma::vec& times_b, int max_lag);

/// Pearson correlation between the pairwise Euclidean distances of the rows of
/// X (n x p) and of Y (n x q). 0 when the row counts differ, n < 3, or either
/// set of distances is (numerically) constant. Uses O(1) extra memory.
double dist_dist_correlation(const arma::mat& X, const arma::mat& Y);

}  // namespace vorn
