// Rotations of the space of unit points: SVD, deflation, completion of named
// axes, means rotation and generalized means rotation with its Lasso
// covariate adjustment.
#pragma once

#include <armadillo>

#include <string>
#include <vector>

namespace vorn {

/// Axes of a rotation of a p-dimensional point space.
struct RotationResult {
  arma::mat rotation;                     ///< p x p; column j is axis j in the input dimensions.
  arma::vec eigenvalues;                  ///< p; sdev^2 of each axis, 0 for axes fixed by name.
  std::vector<std::string> column_names;  ///< p labels, one per column of rotation.
};

/// SVD rotation of points (n x p), uncentred, keeping all p axes like
/// prcomp(center = FALSE, scale. = FALSE, tol = 0). rotation is the p x p
/// matrix of right singular vectors (signs as LAPACK returns them), eigenvalues
/// are s^2 / (n - 1) (divisor 1 when n <= 1, 0 beyond the rank window), labels
/// "SVD1".."SVDp". With no rows the rotation is the identity.
/// Throws std::invalid_argument if points holds NaN or Inf and
/// std::runtime_error if the decomposition fails.
RotationResult ena_svd(const arma::mat& points);

/// data - (data * axis) * axis^T for data (n x p) and axis (p). The axis is
/// used as given, so the result is a projection only for a unit axis.
/// Throws std::logic_error when the sizes do not match.
arma::mat deflate(const arma::mat& data, const arma::vec& axis);

/// Orthonormalises the k columns of weights (p x k) by a full QR and fills the
/// other p - k axes with the SVD rotation of data (n x p) projected onto their
/// orthogonal complement. Labels: named_labels, then "SVD<k+1>".."SVDp"; the
/// named axes get eigenvalue 0.
/// Throws std::runtime_error on mismatched sizes, std::out_of_range for k > p,
/// and whatever ena_svd throws for the projected data.
RotationResult orthogonal_svd(const arma::mat& data, const arma::mat& weights,
                              const std::vector<std::string>& named_labels);

/// Keeps the k unit-norm columns of named_axes (p x k) verbatim as the leading
/// axes and fills the rest from the SVD rotation of data (n x p) deflated by
/// all named axes at once. Axes from the null space of the deflated data, and
/// standard basis vectors when those run out, are orthogonalised against the
/// axes already taken, so the result is orthonormal whenever named_axes is.
/// Throws std::runtime_error on mismatched sizes and whatever ena_svd throws.
RotationResult complete_rotation(const arma::mat& data, const arma::mat& named_axes,
                                 const std::vector<std::string>& named_labels);

/// Two groups of units given by 0-based row indices into the point matrix.
struct GroupPair {
  arma::uvec a;
  arma::uvec b;
};

/// Means rotation of points (n x p), centred first: axis i is the normalised
/// difference of the group means of pair i on the data deflated by the axes
/// before it ("MR1".."MRk"); the rest come from orthogonal_svd.
/// Throws std::runtime_error for no pairs or coinciding group means,
/// std::out_of_range for a row index beyond n, std::logic_error for an empty
/// group, and whatever orthogonal_svd throws.
RotationResult means_rotation(const arma::mat& points, const std::vector<GroupPair>& group_pairs);

/// Penalty path and cross-validation of the Lasso covariate adjustment.
struct LassoOptions {
  int n_lambda = 50;    ///< penalty path length.
  int k_folds = 5;      ///< requested cross-validation folds.
  double eps = 0.01;    ///< smallest to largest penalty ratio.
};

/// What one generalized-means axis is fitted to.
struct GmrTarget {
  arma::mat model;          ///< n x P: target column(s) and covariates.
  arma::vec target;         ///< n: the target variable.
  arma::uvec target_cols;   ///< 0-based target columns of model (unpenalised).
  bool categorical = false;
  int n_groups = 0;         ///< group count of a categorical target.
  arma::uvec subset;        ///< 0-based rows the axis is fitted on; empty for all rows.
};

/// Generalized means rotation of V (n x p): "GMR1" is the direction most
/// explained by x.target after Lasso adjustment for the covariates of x.model;
/// the second axis is "GMR2" from the target *y (fitted on V with GMR1 removed,
/// over all of its rows; y's subset is not used), or with y null "SVD2", the leading SVD axis of that
/// deflated data. The second axis is made orthogonal to GMR1 and, for a
/// categorical first target, to the contrast of the means of groups 0 and 1;
/// complete_rotation fills the remaining axes.
/// Throws std::runtime_error for degenerate targets or directions,
/// std::out_of_range for bad indices, and whatever the steps below throw.
RotationResult generalized_means_rotation(const arma::mat& V, const GmrTarget& x,
                                          const GmrTarget* y, const LassoOptions& lasso);

/// One unit axis (p) of a generalized means rotation of V (n x p) for a
/// target, over the rows of its subset. Covariates are adjusted for with
/// lasso_cv_target_effect; without covariates the points are projected on the
/// centred target.
arma::vec gmr_axis(const arma::mat& V, const GmrTarget& target, const LassoOptions& lasso);

/// Unit direction (p) explained by target (m) in adjusted points S (m x p):
/// the leading eigenvector of the between-group scatter for a categorical
/// target (values truncated to group labels; negative and non-finite values are
/// group 0), the normalised regression slope for a continuous one.
/// Throws std::runtime_error for fewer than 2 groups, a constant target or a
/// zero direction.
arma::vec gmr_direction(const arma::mat& S, const arma::vec& target, bool categorical,
                        int n_groups);

/// Between-group scatter (p x p) of the rows of S (m x p) labelled 0 ..
/// n_groups - 1: the sum over present groups of n_g (m_g - m)(m_g - m)^T, with
/// m the mean of all rows. Rows with other labels count only in m. The cost
/// depends on the rows and the groups present, not on n_groups.
arma::mat between_group_scatter(const arma::mat& S, const arma::uvec& labels, int n_groups);

/// The target columns' part X(:, T) * B(T, :) (n x p) of a multi-response
/// Lasso fit of points (n x p, centred here) on the standardised model (n x P),
/// with penalty factors (P; 0 leaves a column unpenalised) along a log-spaced
/// path of n_lambda penalties from lambda_max down to lasso_eps * lambda_max,
/// the penalty chosen by k-fold cross-validation with folds i mod K, and the
/// coefficients returned to the raw units of model. Coordinate descent runs in
/// covariance form (on the P x P Gram matrix of each fold), so its cost does
/// not grow with the rows once the Gram matrices are formed.
/// Throws std::out_of_range for a target column beyond P and
/// std::runtime_error for n_lambda < 1.
arma::mat lasso_cv_target_effect(const arma::mat& model, const arma::mat& points,
                                 const arma::uvec& target_cols, const arma::vec& penalty_factors,
                                 const LassoOptions& options);

/// Cyclic coordinate descent for (1/(2m)) ||y - Z b||^2 + lambda sum_j w_j |b_j|
/// without intercept: design Z (m x P), response y (m), penalty factors w (P),
/// warm start beta0 (P, or empty for zeros). Stops after a sweep whose largest
/// coefficient change is below tol, or after max_sweeps. Returns b (P).
/// Throws std::logic_error when the sizes do not match.
arma::vec lasso_coordinate_descent(const arma::mat& design, const arma::vec& response,
                                   const arma::vec& penalty_factors, const arma::vec& beta0,
                                   int max_sweeps, double lambda, double tol);

}  // namespace vorn
