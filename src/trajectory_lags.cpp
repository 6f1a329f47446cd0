// Lagged following between two trajectories of points.
#include "vorn/trajectory.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn {

namespace {

void require_times(const arma::vec& times, const arma::mat& pts, const char* routine,
                   const char* times_name, const char* pts_name) {
  if (times.n_elem < pts.n_rows)
    throw std::invalid_argument(std::string(routine) + ": " + times_name +
                                " must have one entry per row of " + pts_name + " (got " +
                                std::to_string(times.n_elem) + " for " +
                                std::to_string(pts.n_rows) + " rows)");
}

// The partner of a threshold is the last B point of the leading run of
// times_b values <= threshold, the run ending at the first larger or NaN
// value. The running maximum of times_b up to its first NaN is non-decreasing,
// and an entry is still in the run exactly when the maximum so far is <=
// threshold, so the run length is an upper-bound search instead of a scan,
// with the same answer for sorted or unsorted times.
class LeadingRun {
 public:
  LeadingRun(const arma::vec& times_b, arma::uword n_b) {
    running_max_.reserve(n_b);
    double m = -std::numeric_limits<double>::infinity();
    for (arma::uword k = 0; k < n_b; ++k) {
      const double v = times_b[k];
      if (std::isnan(v)) break;
      if (v > m) m = v;
      running_max_.push_back(m);
    }
  }

  // Run length for `threshold`, searched outwards from `hint` (the previous
  // answer): consecutive thresholds of ascending times lie close together, so
  // the galloping search costs O(log distance) rather than O(log n_b).
  std::size_t length(double threshold, std::size_t hint) const {
    // Nothing compares <= NaN, so a NaN threshold matches nothing.
    if (std::isnan(threshold)) return 0;
    const double* rm = running_max_.data();
    const std::size_t n = running_max_.size();
    if (hint > n) hint = n;
    std::size_t step = 1;
    if (hint < n && rm[hint] <= threshold) {
      // Everything below lo is in the run.
      std::size_t lo = hint + 1;
      while (true) {
        const std::size_t probe = lo + step - 1;
        if (probe >= n) return upper(rm, lo, n, threshold);
        if (!(rm[probe] <= threshold)) return upper(rm, lo, probe, threshold);
        lo = probe + 1;
        step *= 2;
      }
    }
    // Nothing at or above hi is in the run.
    std::size_t hi = hint;
    while (true) {
      if (step > hi) return upper(rm, 0, hi, threshold);
      const std::size_t probe = hi - step;
      if (rm[probe] <= threshold) return upper(rm, probe + 1, hi, threshold);
      hi = probe;
      step *= 2;
    }
  }

 private:
  static std::size_t upper(const double* rm, std::size_t lo, std::size_t hi, double threshold) {
    return static_cast<std::size_t>(std::upper_bound(rm + lo, rm + hi, threshold) - rm);
  }

  std::vector<double> running_max_;
};

LagMatch match_at_lag(const arma::mat& pts_a, const arma::mat& pts_b, const arma::vec& times_a,
                      const LeadingRun& run, double delta) {
  LagMatch out;
  double sum = 0.0;
  int count = 0;
  std::size_t c = 0;
  for (arma::uword j = 0; j < pts_a.n_rows; ++j) {
    c = run.length(times_a[j] - delta, c);
    if (c == 0) continue;
    // Checked access: a one-column matrix is reported as an index error.
    const double dx = pts_a(j, 0) - pts_b(c - 1, 0);
    const double dy = pts_a(j, 1) - pts_b(c - 1, 1);
    sum += std::sqrt(dx * dx + dy * dy);
    ++count;
  }
  out.valid_count = count;
  out.mean_distance = count > 0 ? sum / count : 0.0;
  return out;
}

}  // namespace

LagMatch signed_turn_lag(const arma::mat& pts_a, const arma::mat& pts_b, const arma::vec& times_a,
                         const arma::vec& times_b, int delta) {
  require_times(times_a, pts_a, "signed_turn_lag", "times_a", "pts_a");
  require_times(times_b, pts_b, "signed_turn_lag", "times_b", "pts_b");
  if (pts_a.n_rows == 0 || pts_b.n_rows == 0) return LagMatch();
  const LeadingRun run(times_b, pts_b.n_rows);
  return match_at_lag(pts_a, pts_b, times_a, run, static_cast<double>(delta));
}

LagSweep sweep_signed_turn_lags(const arma::mat& pts_a, const arma::mat& pts_b,
                                const arma::vec& times_a, const arma::vec& times_b, int max_lag) {
  require_times(times_a, pts_a, "sweep_signed_turn_lags", "times_a", "pts_a");
  require_times(times_b, pts_b, "sweep_signed_turn_lags", "times_b", "pts_b");
  const long long L = std::max(max_lag, 1);
  const arma::uword size = static_cast<arma::uword>(2 * L + 1);

  LagSweep out;
  out.lags.set_size(size);
  out.mean_distances.set_size(size);
  out.valid_counts.set_size(size);
  const bool empty = pts_a.n_rows == 0 || pts_b.n_rows == 0;
  const LeadingRun run(times_b, empty ? 0 : pts_b.n_rows);

  double best = std::numeric_limits<double>::infinity();
  for (arma::uword pos = 0; pos < size; ++pos) {
    const long long lag = -L + static_cast<long long>(pos);
    const LagMatch m =
        empty ? LagMatch() : match_at_lag(pts_a, pts_b, times_a, run, static_cast<double>(lag));
    out.lags[pos] = lag;
    out.mean_distances[pos] = m.mean_distance;
    out.valid_counts[pos] = m.valid_count;
    // Strict comparison: ties keep the most negative lag.
    if (m.valid_count > 0 && m.mean_distance < best) {
      best = m.mean_distance;
      out.best_lag = static_cast<int>(lag);
    }
  }
  out.min_mean_distance = std::isinf(best) ? 0.0 : best;
  return out;
}

}  // namespace vorn
