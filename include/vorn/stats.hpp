// Distribution functions, point-centroid correlation (Pearson's and
// Spearman's), confidence intervals and two-group statistics.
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

/// Spearman's rho between the pair differences d_x[k] = x[first[k]] - x[second[k]]
/// and d_y[k] = y[first[k]] - y[second[k]] over the pairs k = 0 .. m-1, each
/// difference formed in double exactly so. x and y hold one value per unit
/// (n each); first and second one unit index per pair (m each, any order, a
/// pair may repeat). Tied differences (exactly equal; -0.0 equals +0.0) share
/// their average rank. NaN when m < 2, when x or y holds NaN or +-Inf, or
/// when all differences of x, or all of y, are equal.
///
/// The ranks are compared in exact integer sums, so the value is their
/// ratio rounded once: it does not depend on the order of the pairs or on
/// the threads. threads = 0 uses up to four by the number of pairs; 1 .. 64
/// at most that many. Memory: 16 bytes per pair, 20 when x's differences
/// have ties. Above 2^20 units it runs more slowly (the units of each pair
/// are then looked up at random in first and second).
///
/// Throws std::invalid_argument when y's length differs from x's, second's
/// from first's, or threads is outside 0 .. 64; std::out_of_range for an
/// index outside 0 .. n-1; std::length_error for 2^31 pairs or more.
double pair_spearman(const arma::vec& x, const arma::vec& y, const arma::Col<arma::sword>& first,
                     const arma::Col<arma::sword>& second, int threads = 0);

/// The same over all n(n-1)/2 pairs (i, j) with i < j (d_x = x[i] - x[j]),
/// without index arrays: 12 bytes per pair, 16 when x's differences have
/// ties. Throws as above (2^31 pairs are reached at n = 65,537).
double pair_spearman(const arma::vec& x, const arma::vec& y, int threads = 0);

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
