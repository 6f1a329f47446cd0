// Distribution functions, point-centroid correlation, confidence intervals
// and two-group statistics.
#pragma once

#include <armadillo>

#include <utility>

namespace vorn {

/// Standard normal quantile by Acklam's rational approximation (relative error
/// about 1.15e-9, no refinement step). p outside (0, 1), and NaN, give NaN.
/// Never throws.
double normal_quantile(double p);

/// Continued fraction of the regularized incomplete beta I_x(a, b) by the
/// modified Lentz method (at most 200 iterations, tolerance 2^-52), for
/// a, b > 0 and 0 < x < 1. Never throws; non-convergence returns the last
/// iterate.
double beta_continued_fraction(double a, double b, double x);

/// Regularized incomplete beta I_x(a, b): 0 for x <= 0, 1 for x >= 1, NaN for
/// NaN x. Never throws.
double incomplete_beta(double a, double b, double x);

/// Quantile of Student's t with df (possibly fractional) degrees of freedom:
/// -inf for p <= 0, +inf for p >= 1, 0 for p = 0.5, +inf for df <= 0
/// otherwise. Never throws.
double t_quantile(double p, double df);

/// Pearson correlation between the pairwise differences of points and of
/// centroids over all unit pairs, per dimension, with its Fisher-z interval
/// at conf_level (sample size = number of pairs). points is n_units x n_dims;
/// centroids must have at least as many rows and columns (extra ones are
/// ignored). Returns n_dims x 3 rows [r, lower, upper]; rows are NaN with
/// fewer than three units. Throws std::out_of_range when centroids is too
/// small.
arma::mat ena_correlation(const arma::mat& points, const arma::mat& centroids, double conf_level);

/// t-based interval for the mean of each column of points (n_units x n_dims).
/// Returns n_dims x 3 rows [mean, lower, upper]; +-inf bounds for one unit,
/// NaN everywhere for none. Never throws.
arma::mat mean_ci(const arma::mat& points, double conf_level);

/// Interval [-oi, oi] per column of points (n_units x n_dims), oi the type-7
/// interquartile range times iqr_factor. Returns n_dims x 2; NaN for no units.
/// Throws std::logic_error ("sort(): detected NaN") for NaN input.
arma::mat outlier_ci(const arma::mat& points, double iqr_factor);

/// Type-7 (Hyndman-Fan) quantile of an ascending vector at probability p;
/// NaN for an empty vector.
double quantile_type7(const arma::vec& sorted, double p);

/// Per-dimension comparison of two groups of unit points.
struct GroupStats {
  int n1 = 0;          ///< Rows of group 1.
  int n2 = 0;          ///< Rows of group 2.
  arma::vec t;         ///< Welch t statistic (group 1 minus group 2).
  arma::vec df;        ///< Welch-Satterthwaite degrees of freedom.
  arma::vec pvalue_t;  ///< Two-sided p-value of t.
  arma::vec cohens_d;  ///< Cohen's d with the pooled standard deviation.
  arma::mat means;     ///< 2 x d: row 0 group 1, row 1 group 2.
  arma::mat sds;       ///< 2 x d sample standard deviations.
  arma::vec U;         ///< Rank-sum statistic of group 1 (R's W).
  arma::vec pvalue_u;  ///< Two-sided normal-approximation p-value of U.
  arma::vec effect_r;  ///< Rank-biserial effect 1 - 2U/(n1 n2).
  arma::mat medians;   ///< 2 x d medians.
};

/// Welch t-test, Cohen's d and Wilcoxon rank-sum test for each column of g1
/// (n1 x d) against the same column of g2 (n2 x at least d). Undefined
/// entries are NaN. Throws std::out_of_range when g2 has fewer columns than
/// g1 and std::logic_error ("median(): detected NaN") for NaN in a compared
/// column.
GroupStats group_stats(const arma::mat& g1, const arma::mat& g2);

/// Wilcoxon rank-sum statistic U of x against y with its two-sided p-value
/// (normal approximation, tie and continuity correction). (NaN, NaN) when a
/// group is empty. Throws std::logic_error for NaN input.
std::pair<double, double> wilcoxon_rank_sum(const arma::vec& x, const arma::vec& y);

}  // namespace vorn
