#include "vorn/normalization.hpp"

#include <cmath>

namespace vorn {

namespace {

// L2 norm of every row, bit-identical to arma::norm(m.row(i)): that routine
// sums even and odd positions in two accumulators, takes the square root, and
// recomputes in scaled form when the result is 0 or not finite. Summing column
// by column keeps the memory walk contiguous on column-major storage.
arma::vec row_norms(const arma::mat& m) {
  const arma::uword rows = m.n_rows, cols = m.n_cols;
  arma::vec even(rows, arma::fill::zeros), odd(rows, arma::fill::zeros);
  for (arma::uword j = 0; j < cols; ++j) {
    double* acc = (j % 2 == 0 ? even : odd).memptr();
    const double* col = m.colptr(j);
    for (arma::uword i = 0; i < rows; ++i) acc[i] += col[i] * col[i];
  }
  arma::vec norms(rows, arma::fill::none);
  for (arma::uword i = 0; i < rows; ++i) {
    const double plain = std::sqrt(even[i] + odd[i]);
    norms[i] = (plain != 0.0 && std::isfinite(plain)) ? plain : arma::norm(m.row(i), 2);
  }
  return norms;
}

}  // namespace

arma::mat normalize_networks(const arma::mat& m) {
  arma::mat out(m.n_rows, m.n_cols, arma::fill::zeros);
  if (m.n_cols == 0) return out;
  const arma::vec norms = row_norms(m);
  for (arma::uword j = 0; j < m.n_cols; ++j) {
    const double* src = m.colptr(j);
    double* dst = out.colptr(j);
    for (arma::uword i = 0; i < m.n_rows; ++i) {
      const double d = norms[i];
      if (std::isfinite(d) && d > 0.0) dst[i] = src[i] / d;
    }
  }
  return out;
}

arma::mat scale_networks(const arma::mat& m) {
  arma::mat out = m;
  double largest = 0.0;
  if (m.n_cols > 0) {
    for (const double d : row_norms(m))
      if (std::isfinite(d) && d > largest) largest = d;
  }
  if (largest > 0.0) out /= largest;
  return out;
}

}  // namespace vorn
