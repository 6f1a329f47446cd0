#include "vorn/door.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorn {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Segment ids only count when they cover every step.
bool segments_in_use(const std::vector<int>& ids, arma::uword n) {
  return !ids.empty() && ids.size() >= n;
}

// First steps of the runs of equal segment ids, followed by n; a single run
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

// One connection's series inside the step-column layout: step j sits at
// data[j * stride].
struct Series {
  const double* data;
  arma::uword stride;
  double operator[](arma::uword j) const { return data[j * stride]; }
};

// The window pool recomputed for every step, oldest step first: the reference
// rounding, used for integer series too large for exact window sums.
void pool_series_direct(Series x, double* y, arma::uword y_stride,
                        const std::vector<arma::uword>& bounds, const PoolOptions& opt) {
  for (std::size_t r = 0; r + 1 < bounds.size(); ++r) {
    const arma::uword r0 = bounds[r], r1 = bounds[r + 1];
    for (arma::uword i = r0; i < r1; ++i) {
      const arma::uword start = std::max(r0, i + 1 >= opt.window ? i + 1 - opt.window : 0);
      double acc = 0.0, wsum = 0.0;
      for (arma::uword j = start; j <= i; ++j) {
        const double d = opt.linear ? static_cast<double>(j - start + 1) : 1.0;
        const double v = x[j];
        if (!std::isnan(v)) {
          acc = v * d + acc;
          wsum = wsum + d;
        }
      }
      y[i * y_stride] = !opt.mean ? acc : (wsum > 0.0 ? acc / wsum : kNaN);
    }
  }
}

// Whether a series is made of integers only. Adding and removing 2^52 rounds
// a magnitude below 2^52 to an integer, so it changes exactly the non-integers;
// larger magnitudes (infinities included) are integers anyway.
bool integers_only(Series x, arma::uword n) {
  constexpr double kTwo52 = 4503599627370496.0;
  for (arma::uword j = 0; j < n; ++j) {
    const double a = std::abs(x[j]);
    if (a < kTwo52 && (a + kTwo52) - kTwo52 != a) return false;
  }
  return true;
}

// Running pools of one strip of connections, one value per connection.
struct Strip {
  Strip(arma::uword width, arma::uword window, bool mean)
      : width(width),
        p0(width), p1(width), c0(width), c1(width), largest(width),
        suffix_value(window * width), suffix_weight(mean ? window * width : 0) {}
  arma::uword width;  // connections in the current strip, at most the size given
  // Plain and linearly weighted sums of values (p) and of weights (c); the
  // suffix pass borrows them as its accumulators.
  std::vector<double> p0, p1, c0, c1;
  std::vector<double> largest;         // largest magnitude seen, NaN counted as 0
  std::vector<double> suffix_value, suffix_weight;  // w slots of width values each
};

// Window pools in O(1) per step, without subtracting anything, for the
// connections k0 ... k0 + width - 1. Each run is cut into blocks of `window`
// steps starting at the run's first step, so a window ending in block b starts
// either at b's first step or inside block b-1. The window's part in block b-1
// is a suffix pool of that block (built backwards once per block), the part in
// block b a prefix pool (built forwards). With linear weights the prefix needs
// a shift by the suffix length w: sum (t + w) v_t = sum t v_t + w sum v_t.
// Every pooled term is a term of the direct sum, so the rounding error stays of
// the same order; on integer data below the exactness bound every partial sum
// is exact. NaN entries count as value 0 and weight 0. Steps are contiguous
// columns, so every inner loop is a plain vector pass over the strip.
// One step of the forward pass over a strip: adds step x to the prefix pools
// and writes the step's pooled values to y. Joined: the window also reaches
// into the previous block, whose suffix pools are sv (values) and sw (weights)
// and whose steps shift this block's linear weights by `shift`.
template <bool Linear, bool Mean, bool Joined>
void advance_step(const double* x, double* y, Strip& s, double td, double shift,
                  const double* sv, const double* sw) {
  double* const p0 = s.p0.data();
  double* const p1 = s.p1.data();
  double* const c0 = s.c0.data();
  double* const c1 = s.c1.data();
  double* const largest = s.largest.data();
  for (arma::uword k = 0; k < s.width; ++k) {
    const double v = x[k];
    const bool ok = v == v;
    const double value = ok ? v : 0.0;
    largest[k] = std::max(largest[k], std::abs(value));
    p0[k] += value;
    if (Linear) p1[k] = value * td + p1[k];
    double acc = Linear ? p1[k] : p0[k];
    if (Joined) acc = Linear ? sv[k] + (p1[k] + shift * p0[k]) : sv[k] + p0[k];
    if (Mean) {
      const double weight = ok ? 1.0 : 0.0;
      c0[k] += weight;
      if (Linear) c1[k] = weight * td + c1[k];
      double wsum = Linear ? c1[k] : c0[k];
      if (Joined) wsum = Linear ? sw[k] + (c1[k] + shift * c0[k]) : sw[k] + c0[k];
      // Divided unconditionally, then overwritten: the form the compiler
      // turns into a vector pass.
      y[k] = acc / wsum;
      if (!(wsum > 0.0)) y[k] = kNaN;
    } else {
      y[k] = acc;
    }
  }
}

// Clears the running pools the variant uses.
template <bool Linear, bool Mean>
void clear_pools(Strip& s) {
  std::fill(s.p0.begin(), s.p0.end(), 0.0);
  if (Linear) std::fill(s.p1.begin(), s.p1.end(), 0.0);
  if (Mean) std::fill(s.c0.begin(), s.c0.end(), 0.0);
  if (Linear && Mean) std::fill(s.c1.begin(), s.c1.end(), 0.0);
}

// Window pools in O(1) per step, without subtracting anything, for the
// connections k0 ... k0 + width - 1. Each run is cut into blocks of `window`
// steps starting at the run's first step, so a window ending in block b starts
// either at b's first step or inside block b-1. The window's part in block b-1
// is a suffix pool of that block (built backwards once per block), the part in
// block b a prefix pool (built forwards). With linear weights the prefix needs
// a shift by the suffix length w: sum (t + w) v_t = sum t v_t + w sum v_t.
// Every pooled term is a term of the direct sum, so the rounding error stays of
// the same order; on integer data below the exactness bound every partial sum
// is exact. NaN entries count as value 0 and weight 0. Steps are contiguous
// columns, so every inner loop is a plain vector pass over the strip.
template <bool Linear, bool Mean>
void pool_strip_blocked(const arma::mat& steps, arma::mat& out, arma::uword k0,
                        const std::vector<arma::uword>& bounds, arma::uword w, Strip& s) {
  const arma::uword width = s.width;
  double* const p0 = s.p0.data();
  double* const p1 = s.p1.data();
  double* const c0 = s.c0.data();
  double* const c1 = s.c1.data();
  std::fill(s.largest.begin(), s.largest.end(), 0.0);
  for (std::size_t r = 0; r + 1 < bounds.size(); ++r) {
    const arma::uword r0 = bounds[r], r1 = bounds[r + 1];
    for (arma::uword b0 = r0; b0 < r1; b0 += w) {
      const arma::uword b1 = std::min(b0 + w, r1);
      const bool has_previous = b0 > r0;  // then steps b0-w ... b0-1 are a full block
      clear_pools<Linear, Mean>(s);
      if (has_previous) {
        // Suffix pools of the previous block, kept for the slots this block
        // reads (t <= its length). The prefix pools serve as accumulators
        // and are cleared again below.
        for (arma::uword t = w - 1; t >= 1; --t) {
          const double* x = steps.colptr(b0 - w + t) + k0;
          for (arma::uword k = 0; k < width; ++k) {
            const double v = x[k];
            const bool ok = v == v;
            p0[k] += ok ? v : 0.0;
            if (Mean) c0[k] += ok ? 1.0 : 0.0;
            if (Linear) {
              p1[k] += p0[k];  // each step back raises the weight of all later steps by one
              if (Mean) c1[k] += c0[k];
            }
          }
          if (t <= b1 - b0) {
            std::copy(Linear ? p1 : p0, (Linear ? p1 : p0) + width, s.suffix_value.data() + t * width);
            if (Mean)
              std::copy(Linear ? c1 : c0, (Linear ? c1 : c0) + width, s.suffix_weight.data() + t * width);
          }
        }
        clear_pools<Linear, Mean>(s);
      }
      for (arma::uword i = b0; i < b1; ++i) {
        const arma::uword t = i - b0 + 1;  // steps of this block in the window
        const double* x = steps.colptr(i) + k0;
        double* y = out.colptr(i) + k0;
        const double td = static_cast<double>(t);
        if (has_previous && t < w) {
          // The window starts at step b0 - (w - t): suffix slot t of the
          // previous block, and this block's weights shift by w - t.
          const double* sv = s.suffix_value.data() + t * width;
          const double* sw = Mean ? s.suffix_weight.data() + t * width : nullptr;
          advance_step<Linear, Mean, true>(x, y, s, td, static_cast<double>(w - t), sv, sw);
        } else {
          advance_step<Linear, Mean, false>(x, y, s, td, 0.0, nullptr, nullptr);
        }
      }
    }
  }
}

template <bool Linear>
void pool_strip(const arma::mat& steps, arma::mat& out, arma::uword k0,
                const std::vector<arma::uword>& bounds, const PoolOptions& opt, Strip& s) {
  if (opt.mean)
    pool_strip_blocked<Linear, true>(steps, out, k0, bounds, opt.window, s);
  else
    pool_strip_blocked<Linear, false>(steps, out, k0, bounds, opt.window, s);
}

// Connections per strip: the suffix slots of a strip stay near cache size, but
// a strip keeps at least a cache line of each step.
arma::uword strip_width(arma::uword m, arma::uword window) {
  constexpr arma::uword kSlotBudget = 65536;  // doubles
  return std::min(m, std::max<arma::uword>(8, kSlotBudget / window));
}

}  // namespace

void lookback_block(const arma::mat& steps, int lookback_size, bool aggregate_mean,
                           bool weighting_linear, const std::vector<int>& segment_ids,
                           arma::mat& out) {
  const arma::uword m = steps.n_rows, n = steps.n_cols;
  if (n == 0 || m == 0) return;
  // A window never holds more than n steps, so capping keeps block sizes sane.
  const arma::uword window =
      std::min<arma::uword>(lookback_size >= 1 ? static_cast<arma::uword>(lookback_size) : 1, n);
  const PoolOptions opt{window, aggregate_mean, weighting_linear};
  const std::vector<arma::uword> bounds = run_bounds(segment_ids, n);
  // 2^53 / (w (w + 1)) bounds integers whose every partial sum is exact.
  const double exact_limit =
      9007199254740992.0 / (static_cast<double>(window) * (static_cast<double>(window) + 1.0));

  const arma::uword width = strip_width(m, window);
  Strip strip(width, window, aggregate_mean);
  for (arma::uword k0 = 0; k0 < m; k0 += width) {
    strip.width = std::min(width, m - k0);
    if (weighting_linear)
      pool_strip<true>(steps, out, k0, bounds, opt, strip);
    else
      pool_strip<false>(steps, out, k0, bounds, opt, strip);
    // Integer series beyond the exactness bound could round differently in
    // blocks: those are pooled window by window instead.
    for (arma::uword k = 0; k < strip.width; ++k) {
      if (!(strip.largest[k] > exact_limit)) continue;
      const Series x{steps.memptr() + k0 + k, m};
      if (integers_only(x, n)) pool_series_direct(x, out.memptr() + k0 + k, m, bounds, opt);
    }
  }
}

void ema_block(const arma::mat& steps, const std::vector<int>& segment_ids, double alpha,
                      arma::mat& out) {
  const arma::uword m = steps.n_rows, n = steps.n_cols;
  if (n == 0 || m == 0) return;
  const double a = alpha < 1.0 ? std::max(alpha, 1e-6) : 1.0;  // NaN fails the test: 1
  const double keep = 1.0 - a;
  const bool segmented = segments_in_use(segment_ids, n);

  std::copy(steps.colptr(0), steps.colptr(0) + m, out.colptr(0));
  for (arma::uword i = 1; i < n; ++i) {
    const double* x = steps.colptr(i);
    double* y = out.colptr(i);
    if (segmented && segment_ids[i] != segment_ids[i - 1]) {  // the average restarts
      std::copy(x, x + m, y);
      continue;
    }
    const double* previous = out.colptr(i - 1);
    for (arma::uword k = 0; k < m; ++k) {
      const double p = previous[k], v = x[k];
      const double value = v == v ? v : p;
      // Written unconditionally, then overwritten: the form the compiler
      // turns into a vector pass. A NaN average means no value has been seen
      // yet in this segment: start from the first one instead of carrying NaN.
      y[k] = keep * p + a * value;
      if (p != p) y[k] = v;
    }
  }
}

}  // namespace vorn
