// Gauss-Legendre quadrature and distances between curves.
#include "vorn/trajectory.hpp"

#include <cmath>

namespace vorn {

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

}  // namespace vorn
