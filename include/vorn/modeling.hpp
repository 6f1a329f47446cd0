// Centring and node-position solvers.
#pragma once

#include <armadillo>

namespace vorn {

/// Subtracts the column means from every row of values (n x p). NaN and Inf
/// propagate. Throws std::logic_error for a matrix with no rows.
arma::mat center_points(const arma::mat& values);

}  // namespace vorn
