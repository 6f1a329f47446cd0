// Network vector orders and conversions.
//
// Two fixed orders hold every network in the system:
//  - full (directed) vector: a p x p matrix read column by column, position
//    r + c*p holds element (r, c);
//  - upper-triangle (undirected) vector: pairs (j, i) with j < i ordered by i,
//    then j; pair (j, i) sits at position i(i-1)/2 + j.
#pragma once

#include <armadillo>
#include <string>
#include <vector>

namespace vorn {

/// n*(n-1)/2 in 32-bit arithmetic, for any n (n = -1 gives 1).
/// Throws std::overflow_error when n*(n-1) does not fit in 32 signed bits.
int choose_two(int n);

/// Upper-triangle index pairs of a len x len matrix in pair order.
/// row = -1: 2 x k matrix [row indices; column indices]; row = 0: 1 x k row
/// indices; row = 1: 1 x k column indices; any other row: 1 x k zeros.
/// Throws std::overflow_error as choose_two.
arma::umat connection_indices(int len, int row = -1);

/// Products v[j]*v[i] for every pair j < i, in pair order (empty for fewer
/// than two values). Throws std::overflow_error as choose_two.
arma::rowvec code_connections(const arma::rowvec& v);

/// Folds a directed full vector into an undirected one: entry (j, i) is
/// v[j + i*n] + v[i + j*n], n = round(sqrt(len)). A length other than n*n uses
/// the first n*n values, zero-padded. Throws std::out_of_range for fewer than
/// three values (n < 2).
arma::rowvec fold_directed_network(const arma::vec& v);

/// Flattens a matrix: full = true gives all elements column by column (any
/// shape); full = false gives the strict upper triangle of a square matrix in
/// pair order (lower triangle ignored). Throws std::logic_error for a
/// non-square matrix and std::out_of_range for 0 x 0 or 1 x 1 with full = false.
arma::rowvec network_to_vector(const arma::mat& x, bool full = true);

/// "A & B" names of every pair in pair order. Throws std::overflow_error as
/// choose_two.
std::vector<std::string> connection_names(const std::vector<std::string>& v);

}  // namespace vorn
