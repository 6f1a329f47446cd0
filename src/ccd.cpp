#include "vorn/ccd.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vorn {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct LagPool {
  arma::mat cross;  // sum of n * K over the contributing conversations
  double noise = 0.0;   // sum of n * tX * tY
  double weight = 0.0;  // sum of n
};

// Adds one conversation's lag-j cross-covariance (earlier turn in rows, later
// turn in columns) with weight n = T - j. The checked row selections report a
// conversation too short for the lag; the checked addition a width other than
// the pool's.
// A conversation without columns: the same checks and sums as below, by hand,
// since row views of a matrix without columns bind through its null storage.
void add_columnless(arma::uword turns, arma::uword lag, LagPool& pool) {
  if (turns == 0 || lag > turns - 1) throw std::out_of_range("Mat::rows(): indices out of bounds or incorrectly used");
  const double n = static_cast<double>(turns - lag);
  pool.cross += n * arma::mat(0, 0);  // reports a pool of another width
  const double trace = 0.0 / (n - 1.0);  // NaN for a single pair, as with columns
  pool.noise += n * trace * trace;
  pool.weight += n;
}

void add_conversation(const arma::mat& z, arma::uword lag, LagPool& pool) {
  if (z.n_cols == 0) {
    add_columnless(z.n_rows, lag, pool);
    return;
  }
  const arma::uword last = z.n_rows - 1;  // wraps for T = 0: out of range below
  const arma::mat later = z.rows(lag, last);
  const arma::mat earlier = z.rows(0, last - lag);
  const double n = static_cast<double>(later.n_rows);
  const arma::rowvec mean_later = arma::mean(later, 0);
  const arma::rowvec mean_earlier = arma::mean(earlier, 0);
  const arma::mat k = (earlier.t() * later) / n - mean_earlier.t() * mean_later;
  arma::mat centred_later = later;
  centred_later.each_row() -= mean_later;
  arma::mat centred_earlier = earlier;
  centred_earlier.each_row() -= mean_earlier;
  const double trace_later = arma::accu(arma::square(centred_later)) / (n - 1.0);
  const double trace_earlier = arma::accu(arma::square(centred_earlier)) / (n - 1.0);
  pool.cross += n * k;
  pool.noise += n * trace_later * trace_earlier;
  pool.weight += n;
}

// First lag >= 1 holding the largest positive finite value; 0 when none.
arma::uword peak_lag_of(const arma::vec& signed_norm) {
  arma::uword peak = 0;
  for (arma::uword k = 1; k < signed_norm.n_elem; ++k) {
    const double v = signed_norm[k];
    if (std::isfinite(v) && v > 0.0 && (peak == 0 || v > signed_norm[peak])) peak = k;
  }
  return peak;
}

// First lag from the peak on where the measure has halved (a NaN never
// counts as halved); else the last lag with a finite value.
arma::uword decay_lag_of(const arma::vec& signed_norm, arma::uword peak) {
  const double top = signed_norm[peak];
  for (arma::uword m = peak; m < signed_norm.n_elem; ++m)
    if (signed_norm[m] / top <= 0.5) return m;
  arma::uword last_finite = peak;
  for (arma::uword m = peak; m < signed_norm.n_elem; ++m)
    if (std::isfinite(signed_norm[m])) last_finite = m;
  return last_finite;
}

}  // namespace

CcdWindowResult ccd_window(const std::vector<arma::mat>& conversations, int max_window,
                           int min_overlap) {
  const arma::uword lags = max_window > 0 ? static_cast<arma::uword>(max_window) : 0;
  CcdWindowResult r;
  r.lag.set_size(lags + 1);
  for (arma::uword j = 0; j <= lags; ++j) r.lag[j] = static_cast<double>(j);
  r.frob.set_size(lags + 1);
  r.frob.fill(kNaN);
  r.frob_sq_unbiased = r.frob;
  r.frob_unbiased_signed = r.frob;
  r.total_weight.zeros(lags + 1);

  const auto first_wide = std::find_if(conversations.begin(), conversations.end(),
                                       [](const arma::mat& z) { return z.n_cols > 0; });
  if (first_wide == conversations.end()) return r;
  const arma::uword d = first_wide->n_cols;

  // Beyond this lag no conversation offers min_overlap pairs, so the pooling
  // can stop early even for a huge max_window.
  long long longest = 0;
  for (const arma::mat& z : conversations)
    longest = std::max(longest, static_cast<long long>(z.n_rows));
  const long long last_useful = longest - static_cast<long long>(min_overlap);

  for (arma::uword j = 0; j <= lags && static_cast<long long>(j) <= last_useful; ++j) {
    LagPool pool;
    pool.cross.zeros(d, d);
    for (const arma::mat& z : conversations) {
      const long long pairs = static_cast<long long>(z.n_rows) - static_cast<long long>(j);
      if (pairs < min_overlap) continue;
      add_conversation(z, j, pool);
    }
    if (!(pool.weight > 0.0)) continue;
    const arma::mat g = pool.cross / pool.weight;
    const double f2 = arma::accu(arma::square(g));
    const double u = f2 - pool.noise / (pool.weight * pool.weight);
    r.frob[j] = std::sqrt(f2);
    r.frob_sq_unbiased[j] = u;
    const double sign = u > 0.0 ? 1.0 : (u < 0.0 ? -1.0 : 0.0);
    r.frob_unbiased_signed[j] = std::isnan(u) ? kNaN : sign * std::sqrt(std::abs(u));
    r.total_weight[j] = pool.weight;
  }

  const arma::uword peak = peak_lag_of(r.frob_unbiased_signed);
  if (peak == 0) return r;
  r.peak_lag = static_cast<int>(peak);
  r.window_size = static_cast<int>(decay_lag_of(r.frob_unbiased_signed, peak));
  return r;
}

}  // namespace vorn
