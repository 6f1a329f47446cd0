// Row scaling of network matrices (rows are networks, in either vector order).
#pragma once

#include <armadillo>

namespace vorn {

/// Divides each row of m (r x c) by its own L2 norm. Rows whose norm is zero,
/// NaN or infinite (rows holding NaN or +-Inf) come out as zeros. Returns a new
/// r x c matrix; never throws for a valid matrix.
arma::mat normalize_networks(const arma::mat& m);

/// Divides every entry of m (r x c) by the largest finite row L2 norm; returns
/// an unchanged copy when that norm is not positive. Non-finite entries are
/// divided like the others. Never throws for a valid matrix.
arma::mat scale_networks(const arma::mat& m);

/// The same two operations on the transposed layout, one network per column
/// (c x r): contiguous networks make the norms a single streaming pass. `out`
/// must already have the size of `networks` and must not alias it. Results are
/// bit-identical to the row forms.
void normalize_network_columns(const arma::mat& networks, arma::mat& out);
void scale_network_columns(const arma::mat& networks, arma::mat& out);

}  // namespace vorn
