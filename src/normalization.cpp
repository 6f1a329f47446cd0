#include "vorn/normalization.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

namespace vorn {

namespace {

// L2 norm of one network, bit-identical to arma::norm of a matrix row: that
// routine sums even and odd positions in two accumulators, takes the square
// root, and recomputes in scaled form when the result is 0 or not finite.
double network_norm(const double* x, arma::uword n) {
  double even = 0.0, odd = 0.0;
  arma::uword k = 0;
  for (; k + 1 < n; k += 2) {
    even += x[k] * x[k];
    odd += x[k + 1] * x[k + 1];
  }
  if (k < n) even += x[k] * x[k];
  const double plain = std::sqrt(even + odd);
  if (plain != 0.0 && std::isfinite(plain)) return plain;
  // The scaled recomputation that arma::norm falls back to for rows.
  const arma::rowvec row(const_cast<double*>(x), n, false, true);
  return arma::op_norm::vec_norm_2_direct_robust(row);
}

bool usable(double d) { return std::isfinite(d) && d > 0.0; }

// Above this many weights the networks are normalised on two threads: one
// core does not keep up with the memory the pass reads and writes.
constexpr arma::uword kSplitWeights = arma::uword{1} << 21;

void normalize_columns(const arma::mat& networks, arma::mat& out, arma::uword first, arma::uword last) {
  const arma::uword n = networks.n_rows;
  for (arma::uword i = first; i < last; ++i) {
    const double* src = networks.colptr(i);
    double* dst = out.colptr(i);
    const double d = n == 0 ? 0.0 : network_norm(src, n);
    if (usable(d)) {
      for (arma::uword k = 0; k < n; ++k) dst[k] = src[k] / d;
    } else {
      std::fill(dst, dst + n, 0.0);
    }
  }
}

}  // namespace

void normalize_networks(const arma::mat& networks, arma::mat& out) {
  const arma::uword cols = networks.n_cols;
  if (networks.n_elem < kSplitWeights || std::thread::hardware_concurrency() < 2) {
    normalize_columns(networks, out, 0, cols);
    return;
  }
  // Each network is normalised on its own, so halves give the same numbers.
  const arma::uword half = cols / 2;
  std::thread second;
  try {
    second = std::thread([&] { normalize_columns(networks, out, half, cols); });
  } catch (const std::system_error&) {
    normalize_columns(networks, out, 0, cols);
    return;
  }
  normalize_columns(networks, out, 0, half);
  second.join();
}

void scale_networks(const arma::mat& networks, arma::mat& out) {
  double largest = 0.0;
  if (networks.n_rows > 0) {
    for (arma::uword i = 0; i < networks.n_cols; ++i) {
      const double d = network_norm(networks.colptr(i), networks.n_rows);
      if (usable(d) && d > largest) largest = d;
    }
  }
  if (largest > 0.0) {
    out = networks / largest;
  } else {
    out = networks;
  }
}

}  // namespace vorn
