// Correlation of the pairwise distances of two point sets.
#include "vorn/trajectory.hpp"

#include "numeric.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vorn {

namespace {

// Pairs are processed in fixed-size chunks: each chunk's moments are computed
// exactly around its own mean, then merged into the running totals with the
// pairwise update of Chan, Golub and LeVeque. This keeps the accuracy of a
// two-pass computation without storing the n(n-1)/2 distances.
constexpr std::size_t kChunk = 512;

struct CoMoments {
  double count = 0.0, mean_x = 0.0, mean_y = 0.0;
  double sxx = 0.0, syy = 0.0, sxy = 0.0;

  void add_chunk(const double* dx, const double* dy, std::size_t m) {
    if (m == 0) return;
    const double nb = static_cast<double>(m);
    const double mx = sum4(dx, m) / nb, my = sum4(dy, m) / nb;
    // Four independent accumulators keep the adders busy.
    double cxx[4] = {0, 0, 0, 0}, cyy[4] = {0, 0, 0, 0}, cxy[4] = {0, 0, 0, 0};
    const std::size_t whole = m - m % 4;
    for (std::size_t i = 0; i < whole; i += 4) {
      for (std::size_t l = 0; l < 4; ++l) {
        const double ex = dx[i + l] - mx, ey = dy[i + l] - my;
        cxx[l] += ex * ex;
        cyy[l] += ey * ey;
        cxy[l] += ex * ey;
      }
    }
    for (std::size_t i = whole; i < m; ++i) {
      const double ex = dx[i] - mx, ey = dy[i] - my;
      cxx[0] += ex * ex;
      cyy[0] += ey * ey;
      cxy[0] += ex * ey;
    }
    merge(nb, mx, my, (cxx[0] + cxx[1]) + (cxx[2] + cxx[3]), (cyy[0] + cyy[1]) + (cyy[2] + cyy[3]),
          (cxy[0] + cxy[1]) + (cxy[2] + cxy[3]));
  }

 private:
  static double sum4(const double* v, std::size_t m) {
    double s[4] = {0, 0, 0, 0};
    const std::size_t whole = m - m % 4;
    for (std::size_t i = 0; i < whole; i += 4)
      for (std::size_t l = 0; l < 4; ++l) s[l] += v[i + l];
    for (std::size_t i = whole; i < m; ++i) s[0] += v[i];
    return (s[0] + s[1]) + (s[2] + s[3]);
  }

  void merge(double nb, double mx, double my, double cxx, double cyy, double cxy) {
    const double total = count + nb;
    const double gx = mx - mean_x, gy = my - mean_y;
    const double w = count * nb / total;
    sxx += cxx + gx * gx * w;
    syy += cyy + gy * gy * w;
    sxy += cxy + gx * gy * w;
    mean_x += gx * (nb / total);
    mean_y += gy * (nb / total);
    count = total;
  }
};

// out[r] = |M_(j0 + r) - M_i| for r < len, walking columns so that the
// column-major storage is read contiguously.
void row_distances(const arma::mat& M, arma::uword i, arma::uword j0, std::size_t len,
                   double* out) {
  std::fill(out, out + len, 0.0);
  for (arma::uword c = 0; c < M.n_cols; ++c) {
    const double* col = M.colptr(c);
    const double xi = col[i];
    const double* src = col + j0;
    for (std::size_t r = 0; r < len; ++r) {
      const double d = src[r] - xi;
      out[r] += d * d;
    }
  }
  detail::sqrt_in_place(out, len);
}

}  // namespace

double dist_dist_correlation(const arma::mat& X, const arma::mat& Y) {
  const arma::uword n = X.n_rows;
  if (Y.n_rows != n || n < 3) return 0.0;

  double dx[kChunk], dy[kChunk];
  std::size_t filled = 0;
  CoMoments acc;
  // Pairs in lexicographic order (i outer, j inner); a chunk may span rows.
  for (arma::uword i = 0; i + 1 < n; ++i) {
    arma::uword j = i + 1;
    while (j < n) {
      const std::size_t take = std::min<std::size_t>(kChunk - filled, n - j);
      row_distances(X, i, j, take, dx + filled);
      row_distances(Y, i, j, take, dy + filled);
      filled += take;
      j += take;
      if (filled == kChunk) {
        acc.add_chunk(dx, dy, filled);
        filled = 0;
      }
    }
  }
  acc.add_chunk(dx, dy, filled);

  if (acc.sxx <= 1e-12 || acc.syy <= 1e-12) return 0.0;
  // sqrt of each factor: the product of two large sums could overflow.
  return acc.sxy / (std::sqrt(acc.sxx) * std::sqrt(acc.syy));
}

}  // namespace vorn
