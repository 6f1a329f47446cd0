// Evaluation of fitted curves and their derivatives.
#include "vorn/trajectory.hpp"

#include <cmath>

namespace vorn {

// Ascending powers with a running power (no Horner scheme), so values agree
// term by term with the documented evaluation order.
double poly_value(const arma::vec& c, double t) {
  // At the top of each pass p equals t^k. With c = {1, 2, 3} and t = 2 the terms are 1 + 4 + 12 =
  // 17, and an empty c gives 0.
  double sum = 0.0, p = 1.0;
  for (arma::uword k = 0; k < c.n_elem; ++k) {
    sum += c[k] * p;
    p *= t;
  }
  return sum;
}

double poly_first_derivative(const arma::vec& c, double t) {
  double sum = 0.0, p = 1.0;
  // The constant term drops out, so k starts at 1 while p starts at t^0 and stays one power
  // behind. For c = {1, 2, 3} at t = 2 this is 2 + 2*3*2 = 14; fewer than two coefficients give 0.
  for (arma::uword k = 1; k < c.n_elem; ++k) {
    sum += static_cast<double>(k) * c[k] * p;
    p *= t;
  }
  return sum;
}

double poly_second_derivative(const arma::vec& c, double t) {
  double sum = 0.0, p = 1.0;
  for (arma::uword k = 2; k < c.n_elem; ++k) {
    // Here p lags two powers behind k, so {1, 2, 3} gives 2*1*3 = 6 at every t.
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
    // Stored undivided as heading_rate, and positive for a counterclockwise turn with x to the
    // right and y up. Velocity (2, 0) and acceleration (0, 4) give cross = 8, speed3 = 8 and
    // curvature 1.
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

}  // namespace vorn
