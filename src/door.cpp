#include "vorn/door.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorn {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Segment ids only count when they cover every row.
bool segments_in_use(const std::vector<int>& ids, arma::uword n) {
  return !ids.empty() && ids.size() >= n;
}

// Start rows of the runs of equal segment ids, followed by n; a single run
// [0, n) when the ids are not in use.
std::vector<arma::uword> run_bounds(const std::vector<int>& ids, arma::uword n) {
  std::vector<arma::uword> bounds{0};
  if (segments_in_use(ids, n))
    for (arma::uword i = 1; i < n; ++i)
      if (ids[i] != ids[i - 1]) bounds.push_back(i);
  bounds.push_back(n);
  return bounds;
}

struct PoolOptions {
  arma::uword window;  // at least 1, at most n
  bool mean;
  bool linear;
};

double pooled_value(double acc, double wsum, bool mean) {
  if (!mean) return acc;
  return wsum > 0.0 ? acc / wsum : kNaN;
}

// The window pool recomputed for every row, oldest row first: the reference
// rounding, used for integer columns too large for exact window sums.
void pool_column_direct(const double* x, double* y, const std::vector<arma::uword>& bounds,
                        const PoolOptions& opt) {
  for (std::size_t r = 0; r + 1 < bounds.size(); ++r) {
    const arma::uword r0 = bounds[r], r1 = bounds[r + 1];
    for (arma::uword i = r0; i < r1; ++i) {
      const arma::uword start = std::max(r0, i + 1 >= opt.window ? i + 1 - opt.window : 0);
      double acc = 0.0, wsum = 0.0;
      for (arma::uword j = start; j <= i; ++j) {
        const double d = opt.linear ? static_cast<double>(j - start + 1) : 1.0;
        if (!std::isnan(x[j])) {
          acc = x[j] * d + acc;
          wsum = wsum + d;
        }
      }
      y[i] = pooled_value(acc, wsum, opt.mean);
    }
  }
}

// Tracks whether a column is made of integers too large for exact window
// sums, where the blocked scheme could round differently from the direct one.
// The cast test needs no SSE4.1 rounding; every double of magnitude 2^52 or
// more is an integer anyway (infinities included, which the direct path
// then handles).
class ExactnessWatch {
 public:
  explicit ExactnessWatch(arma::uword window) {
    const double w = static_cast<double>(window);
    limit_ = 9007199254740992.0 / (w * (w + 1.0));  // 2^53 / (w (w + 1)): exact sums
  }
  void see(double v) {  // v is not NaN
    const double a = std::abs(v);
    largest_ = std::max(largest_, a);
    if (a < 4503599627370496.0 && v != static_cast<double>(static_cast<long long>(v)))
      fraction_ = true;
  }
  bool integers_beyond_exact_range() const { return !fraction_ && largest_ > limit_; }

 private:
  double limit_;
  double largest_ = 0.0;
  bool fraction_ = false;
};

// Window pools in O(1) per row, without subtracting anything: each run is cut
// into blocks of `window` rows starting at the run's first row, so a window
// ending in block b starts either at b's first row or inside block b-1. The
// window's part in block b-1 is a suffix pool of that block (built backwards
// once per block), the part in block b a prefix pool (built forwards). With
// linear weights the prefix needs a shift by the suffix length w:
// sum (t + w) v_t = sum t v_t + w sum v_t. Every pooled term is a term of the
// direct sum, so the rounding error stays of the same order; on integer data
// below the exactness bound every partial sum is exact. NaN entries count as
// value 0 and weight 0. Returns false when the column needs the direct path.
template <bool Linear>
bool pool_column_blocked(const double* x, double* y, const std::vector<arma::uword>& bounds,
                         const PoolOptions& opt, std::vector<double>& suffix_value,
                         std::vector<double>& suffix_weight) {
  const arma::uword w = opt.window;
  ExactnessWatch watch(w);
  for (std::size_t r = 0; r + 1 < bounds.size(); ++r) {
    const arma::uword r0 = bounds[r], r1 = bounds[r + 1];
    for (arma::uword b0 = r0; b0 < r1; b0 += w) {
      const arma::uword b1 = std::min(b0 + w, r1);
      const bool has_previous = b0 > r0;  // then rows b0-w ... b0-1 are a full block
      if (has_previous) {
        double s0 = 0.0, s1 = 0.0, c0 = 0.0, c1 = 0.0;
        for (arma::uword t = w - 1; t >= 1; --t) {
          const double v = x[b0 - w + t];
          const bool ok = !std::isnan(v);
          s0 += ok ? v : 0.0;
          c0 += ok ? 1.0 : 0.0;
          if (Linear) {
            s1 += s0;  // each step back raises the weight of all later rows by one
            c1 += c0;
          }
          suffix_value[t] = Linear ? s1 : s0;
          suffix_weight[t] = Linear ? c1 : c0;
        }
      }
      double p0 = 0.0, p1 = 0.0, c0 = 0.0, c1 = 0.0;
      for (arma::uword i = b0; i < b1; ++i) {
        const arma::uword t = i - b0 + 1;  // rows of this block in the window
        const double v = x[i];
        const bool ok = !std::isnan(v);
        if (ok) watch.see(v);
        const double value = ok ? v : 0.0, weight = ok ? 1.0 : 0.0;
        p0 += value;
        c0 += weight;
        if (Linear) {
          const double td = static_cast<double>(t);
          p1 = value * td + p1;
          c1 = weight * td + c1;
        }
        double acc = Linear ? p1 : p0, wsum = Linear ? c1 : c0;
        if (has_previous && t < w) {
          // The window starts at row b0 - (w - t): suffix index t of the
          // previous block, and this block's weights shift by w - t.
          if (Linear) {
            const double shift = static_cast<double>(w - t);
            acc = suffix_value[t] + (p1 + shift * p0);
            wsum = suffix_weight[t] + (c1 + shift * c0);
          } else {
            acc = suffix_value[t] + p0;
            wsum = suffix_weight[t] + c0;
          }
        }
        y[i] = pooled_value(acc, wsum, opt.mean);
      }
    }
  }
  return !watch.integers_beyond_exact_range();
}

}  // namespace

arma::mat lookback_block(const arma::mat& block, int lookback_size, bool aggregate_mean,
                         bool weighting_linear, const std::vector<int>& segment_ids) {
  const arma::uword n = block.n_rows, m = block.n_cols;
  if (n == 0 || m == 0) return arma::mat(n, m, arma::fill::zeros);
  // A window never holds more than n rows, so capping keeps block sizes sane.
  const arma::uword window =
      std::min<arma::uword>(lookback_size >= 1 ? static_cast<arma::uword>(lookback_size) : 1, n);
  const PoolOptions opt{window, aggregate_mean, weighting_linear};
  const std::vector<arma::uword> bounds = run_bounds(segment_ids, n);

  arma::mat out(n, m, arma::fill::none);
  std::vector<double> suffix_value(window, 0.0), suffix_weight(window, 0.0);
  for (arma::uword k = 0; k < m; ++k) {
    const double* x = block.colptr(k);
    double* y = out.colptr(k);
    const bool exact = weighting_linear
                           ? pool_column_blocked<true>(x, y, bounds, opt, suffix_value, suffix_weight)
                           : pool_column_blocked<false>(x, y, bounds, opt, suffix_value, suffix_weight);
    if (!exact) pool_column_direct(x, y, bounds, opt);
  }
  return out;
}

arma::mat ema_block(const arma::mat& block, const std::vector<int>& segment_ids, double alpha) {
  const arma::uword n = block.n_rows, m = block.n_cols;
  if (n == 0 || m == 0) return arma::mat(n, m, arma::fill::zeros);
  const double a = alpha < 1.0 ? std::max(alpha, 1e-6) : 1.0;  // NaN fails the test: 1
  const double keep = 1.0 - a;

  std::vector<char> restart(n, 0);
  if (segments_in_use(segment_ids, n))
    for (arma::uword i = 1; i < n; ++i) restart[i] = segment_ids[i] != segment_ids[i - 1];

  arma::mat out(n, m, arma::fill::none);
  for (arma::uword k = 0; k < m; ++k) {
    const double* x = block.colptr(k);
    double* y = out.colptr(k);
    y[0] = x[0];
    for (arma::uword i = 1; i < n; ++i) {
      const double previous = y[i - 1];
      // A NaN average means no value has been seen yet in this segment: start
      // from the first one instead of carrying NaN through the column.
      if (restart[i] || std::isnan(previous)) {
        y[i] = x[i];
        continue;
      }
      const double value = std::isnan(x[i]) ? previous : x[i];
      y[i] = keep * previous + a * value;
    }
  }
  return out;
}

}  // namespace vorn
