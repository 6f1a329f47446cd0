/*
 * Binds curve fitting, curve evaluation and distance measures to Python. Inputs are converted and
 * computed on inside unlocked; results with several parts become dicts afterwards, matrices go
 * through from_mat, and single values are returned directly. The coefficient vectors from
 * fit_poly's dict have the form that the evaluation and distance functions take as arguments.
 */
#include "bridge.hpp"
#include "vorn/trajectory.hpp"

#include <nanobind/stl/optional.h>

#include <optional>

using namespace bridge;

namespace {

// The keys are the interface seen by Python callers, so renaming one breaks them even though this
// code still compiles. Scalars and the basis name are stored directly; vectors and the fitted
// points go through the array helpers.
nb::dict poly_fit_dict(const vorn::PolyFit& f) {
  nb::dict d;
  d["degree"] = f.degree;
  d["coeffs_x"] = vec_object(f.coeffs_x);
  d["coeffs_y"] = vec_object(f.coeffs_y);
  d["basis"] = f.basis;
  d["basis_alpha"] = vec_object(f.basis_alpha);
  d["basis_norm2"] = vec_object(f.basis_norm2);
  d["cv_error"] = f.cv_error;
  d["aic"] = f.aic;
  d["t"] = vec_object(f.t);
  d["fitted_points"] = mat_object(f.fitted_points);
  return d;
}

// Every entry is a vector, so the dict reads as parallel columns, with t giving the parameter
// values they belong to.
nb::dict derivatives_dict(const vorn::CurveDerivatives& c) {
  nb::dict d;
  d["t"] = vec_object(c.t);
  d["vx"] = vec_object(c.vx);
  d["vy"] = vec_object(c.vy);
  d["speed"] = vec_object(c.speed);
  d["ax"] = vec_object(c.ax);
  d["ay"] = vec_object(c.ay);
  d["heading_rate"] = vec_object(c.heading_rate);
  d["curvature"] = vec_object(c.curvature);
  return d;
}

// Combines the best lag and its distance with the full sweep, so a caller can inspect the other
// lags without running it again.
nb::dict lag_sweep_dict(const vorn::LagSweep& s) {
  nb::dict d;
  d["best_lag"] = s.best_lag;
  d["min_mean_distance"] = s.min_mean_distance;
  // Lags and counts travel as float64 arrays.
  d["lags"] = vec_object(arma::conv_to<arma::vec>::from(s.lags));
  d["mean_distances"] = vec_object(s.mean_distances);
  // Converted like the lags, so a count of 7 arrives in Python as 7.0 and needs a cast before it
  // can serve as an index.
  d["valid_counts"] = vec_object(arma::conv_to<arma::vec>::from(s.valid_counts));
  return d;
}

}  // namespace

void register_trajectory(nb::module_& m) {
  m.def(
      "fit_poly",
      [](const F2& points, std::optional<F1> t, int max_degree, int fixed_degree,
         const std::string& criterion, const std::string& basis) {
        return poly_fit_dict(unlocked([&] {
          // None becomes an empty vector, which is how the library call is told that no parameter
          // values were given. An empty array from Python therefore looks the same as None.
          const arma::vec tv = t ? to_col(*t) : arma::vec();
          return vorn::fit_poly(to_mat(points), tv, max_degree, fixed_degree, criterion,
                                        basis);
        }));
      },
      "points"_a, nb::arg("t").none() = nb::none(), "max_degree"_a = 3, "fixed_degree"_a = 0,
      "criterion"_a = "loocv", "basis"_a = "orthogonal",
      "Fit 2D parametric polynomial curve with R-compatible orthogonal or raw basis.");

  // The x and y coefficients stay separate vectors, and t_eval lists the points at which the curve
  // is evaluated.
  m.def(
      "eval_curve",
      [](const F1& coeffs_x, const F1& coeffs_y, const F1& t_eval) {
        return from_mat(unlocked(
            [&] { return vorn::eval_curve(to_col(coeffs_x), to_col(coeffs_y), to_col(t_eval)); }));
      },
      "coeffs_x"_a, "coeffs_y"_a, "t_eval"_a);

  m.def(
      "eval_derivatives",
      [](const F1& coeffs_x, const F1& coeffs_y, const F1& t_eval) {
        return derivatives_dict(unlocked(
            [&] { return vorn::eval_derivatives(to_col(coeffs_x), to_col(coeffs_y), to_col(t_eval)); }));
      },
      "coeffs_x"_a, "coeffs_y"_a, "t_eval"_a);

  // Curve A's two coefficient vectors come before curve B's. All four have the same type, so a
  // swapped pair would compile and give a wrong distance.
  m.def(
      "integrated_distance",
      [](const F1& ax, const F1& ay, const F1& bx, const F1& by, double t_start, double t_end) {
        return unlocked([&] {
          return vorn::integrated_distance(to_col(ax), to_col(ay), to_col(bx), to_col(by), t_start,
                                           t_end);
        });
      },
      "coeffs_ax"_a, "coeffs_ay"_a, "coeffs_bx"_a, "coeffs_by"_a, "t_start"_a = 0.0,
      "t_end"_a = 1.0);

  // The follower comes first and the leader second, in the Python signature as in the library
  // call.
  m.def(
      "lagged_distance",
      [](const F1& fol_x, const F1& fol_y, const F1& ldr_x, const F1& ldr_y, double lag) {
        return unlocked([&] {
          return vorn::lagged_distance(to_col(fol_x), to_col(fol_y), to_col(ldr_x), to_col(ldr_y),
                                       lag);
        });
      },
      "coeffs_fol_x"_a, "coeffs_fol_y"_a, "coeffs_ldr_x"_a, "coeffs_ldr_y"_a, "lag"_a = 0.0);

  m.def(
      "signed_turn_lag",
      [](const F2& pts_a, const F2& pts_b, const F1& times_a, const F1& times_b, int delta) {
        // The match is kept in a local so that the dict is built only after unlocked has returned.
        const vorn::LagMatch r = unlocked([&] {
          return vorn::signed_turn_lag(to_mat(pts_a), to_mat(pts_b), to_col(times_a),
                                       to_col(times_b), delta);
        });
        nb::dict d;
        d["mean_distance"] = r.mean_distance;
        d["valid_count"] = r.valid_count;
        return d;
      },
      "pts_a"_a, "pts_b"_a, "times_a"_a, "times_b"_a, "delta"_a);

  // Takes the same four arrays as signed_turn_lag, but a bound max_lag in place of a single delta.
  m.def(
      "sweep_signed_turn_lags",
      [](const F2& pts_a, const F2& pts_b, const F1& times_a, const F1& times_b, int max_lag) {
        return lag_sweep_dict(unlocked([&] {
          return vorn::sweep_signed_turn_lags(to_mat(pts_a), to_mat(pts_b), to_col(times_a),
                                              to_col(times_b), max_lag);
        }));
      },
      "pts_a"_a, "pts_b"_a, "times_a"_a, "times_b"_a, "max_lag"_a = 15);

  // The library's value is returned as it is, with no dict or array around it.
  m.def(
      "dist_dist_correlation",
      [](const F2& X, const F2& Y) {
        return unlocked([&] { return vorn::dist_dist_correlation(to_mat(X), to_mat(Y)); });
      },
      "X"_a, "Y"_a);
}
