// Row scaling of network matrices (rows are networks, in either vector order).
#pragma once

#include <armadillo>

namespace vorn {

/// Divides each network (one per column of networks, c x r: the row-major
/// r x c array read in place) by its own L2 norm; networks whose norm is zero,
/// NaN or infinite (holding NaN or +-Inf) come out as zeros. Contiguous
/// networks make the norms a single streaming pass. out must already have the
/// size of networks and must not alias it. Never throws.
void normalize_networks(const arma::mat& networks, arma::mat& out);

/// Divides every entry of networks (one network per column) by the largest
/// finite network L2 norm; copies them unchanged when that norm is not
/// positive. Non-finite entries are divided like the others. out as for
/// normalize_networks. Never throws.
void scale_networks(const arma::mat& networks, arma::mat& out);

}  // namespace vorn
