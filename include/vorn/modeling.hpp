// Centring and node-position solvers.
#pragma once

#include <armadillo>

namespace vorn {

/// Node positions fitted so that each unit's weighted node centroid matches
/// its point in the least-squares sense.
struct NodePositions {
  arma::mat nodes;      ///< n_codes x num_dims: solved position of each code.
  arma::mat centroids;  ///< n_units x num_dims: weights * nodes.
  arma::mat weights;    ///< n_units x n_codes: L1-normalised node weight per unit.
  arma::mat points;     ///< n_units x q: the input points, every column.
};

/// Subtracts the column means from every row of values (n x p). NaN and Inf
/// propagate. Throws std::logic_error for a matrix with no rows.
arma::mat center_points(const arma::mat& values);

/// Least-squares node positions for undirected networks. adj_mats is
/// n_units x m with m = k(k-1)/2 upper-triangle weights per unit; t is
/// n_units x q (q >= num_dims); the first num_dims columns of t are fitted.
/// Each connection weight is split equally between its two codes, each unit's
/// weight row is divided by max(its L1 norm, 0.0001), and the normal equations
/// are solved once per dimension (minimum-norm least squares when singular,
/// with the linear-algebra library's warning on stderr).
/// Throws std::invalid_argument for NaN/Inf input, a column count that is not
/// triangular or a negative num_dims; std::out_of_range when num_dims exceeds
/// the columns of t; std::logic_error when the row counts differ.
NodePositions node_positions(const arma::mat& adj_mats, const arma::mat& t, int num_dims);

/// Least-squares node positions for directed networks. line_weights is
/// n_rows x k^2 (entry a*k + b belongs to the code pair (a, b)); each entry
/// credits its full weight to both codes (a self-connection once), rows are
/// L1-normalised as in node_positions. With combine_pairs, rows 2i and 2i+1
/// (and their points) are added before solving; points must then have exactly
/// num_dims columns. weights and centroids always have one row per input row.
/// Throws std::invalid_argument for NaN/Inf input, a column count that is not
/// a perfect square or a negative num_dims; std::out_of_range when num_dims
/// exceeds the columns of points or, when combining, for an odd row count;
/// std::logic_error for mismatched sizes.
NodePositions directed_node_positions(const arma::mat& line_weights, const arma::mat& points,
                                      int num_dims, bool combine_pairs);

}  // namespace vorn
