// Centring and node-position solvers.
#pragma once

#include <armadillo>

#include <stdexcept>
#include <string>

namespace vorn {

/// Node positions fitted so that each unit's weighted node centroid matches
/// its point in the least-squares sense. The per-unit blocks are stored
/// transposed (one column per unit), the layout of a row-major array with one
/// row per unit, so they reach NumPy without another pass.
struct NodePositions {
  arma::mat nodes;        ///< n_codes x num_dims: solved position of each code.
  arma::mat centroids_t;  ///< num_dims x n_units: (weights * nodes) transposed.
  arma::mat weights_t;    ///< n_codes x n_units: L1-normalised node weights, transposed.
  arma::mat points_t;     ///< q x n_units: the input points, every column, transposed.
};

/// NaN or Inf in argument `argument` (0 the network rows, 1 the points) of a
/// node solver, so that callers can name the argument in their own words.
struct NonFiniteInput : std::invalid_argument {
  NonFiniteInput(const std::string& routine, int argument)
      : std::invalid_argument(routine + ": input matrices must not contain NaN or Inf"),
        argument(argument) {}
  int argument;
};

/// Subtracts the column means from every row of values (n x p). NaN and Inf
/// propagate. Throws std::logic_error for a matrix with no rows.
arma::mat center_points(const arma::mat& values);

/// Least-squares node positions for undirected networks, on the transposed
/// layout: adj_t is m x n_units (column u = unit u's m = k(k-1)/2
/// upper-triangle weights), t_t is q x n_units (q >= num_dims); the first
/// num_dims point coordinates are fitted. Each connection weight is split
/// equally between its two codes, each unit's weights are divided by max(their
/// L1 norm, 0.0001), and the normal equations are solved once for all fitted
/// dimensions (minimum-norm least squares when singular, with the
/// linear-algebra library's warning on stderr). The network rows are read
/// once, in place.
/// Throws NonFiniteInput (a std::invalid_argument) for NaN/Inf input, checked
/// before any other error; std::invalid_argument for a row width that is not
/// triangular or a negative num_dims; std::out_of_range when num_dims exceeds
/// q; std::logic_error when the unit counts differ.
NodePositions node_positions(const arma::mat& adj_t, const arma::mat& t_t, int num_dims);

/// Least-squares node positions for directed networks, on the transposed
/// layout: line_weights_t is k^2 x n_rows (entry a*k + b of a column belongs to
/// the code pair (a, b)), points_t is q x n_rows. Each entry credits its full
/// weight to both codes (a self-connection once), columns are L1-normalised as
/// in node_positions. With combine_pairs, units 2i and 2i+1 (and their points)
/// are added before solving; points must then have exactly num_dims
/// coordinates. weights and centroids always cover every input row.
/// Throws NonFiniteInput for NaN/Inf input, checked first;
/// std::invalid_argument for a width that is not a perfect square or a negative
/// num_dims; std::out_of_range when num_dims exceeds q or, when combining, for
/// an odd row count or too few points; std::logic_error for other mismatched
/// sizes.
NodePositions directed_node_positions(const arma::mat& line_weights_t, const arma::mat& points_t,
                                      int num_dims, bool combine_pairs);

}  // namespace vorn
