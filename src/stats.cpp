#include "vorn/stats.hpp"

#include "numeric.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>


namespace vorn {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Lentz's method replaces a vanishing denominator by this value (2^-970).
constexpr double kTiny = 1.0020841800044864e-292;
constexpr double kEps = 2.220446049250313e-16;

double tiny_guard(double v) { return std::abs(v) < kTiny ? kTiny : v; }

// Two-sided tail probability of |T| >= |t| for Student's t with df degrees of
// freedom; NaN where the statistic is undefined.
double t_two_sided_pvalue(double t, double df) {
  if (!std::isfinite(t) || !(df > 0.0)) return kNaN;
  return incomplete_beta(df / 2.0, 0.5, df / (t * t + df));
}

// Median from an ascending copy, with the same even-count formula as the
// linear-algebra library's median (upper middle plus half the gap).
double sorted_median(const std::vector<double>& s) {
  const std::size_t half = s.size() / 2;
  if (s.size() % 2 == 0) return s[half] + (s[half - 1] - s[half]) / 2.0;
  return s[half];
}

std::vector<double> sorted_copy(const double* data, std::size_t n) {
  std::vector<double> out(data, data + n);
  std::sort(out.begin(), out.end());
  return out;
}

bool has_nan(const double* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (std::isnan(data[i])) return true;
  return false;
}

// quantile_type7 of v's values without sorting all of them: selection finds
// the two order statistics it interpolates between, in linear time. Reorders v.
double selected_quantile_type7(std::vector<double>& v, double p) {
  const std::size_t k = v.size();
  if (k == 1) return v[0];
  const double h = double(k - 1) * p;
  const double lower = std::floor(h);
  const double g = h - lower;
  if (lower + 1.0 >= double(k)) return *std::max_element(v.begin(), v.end());
  const std::size_t j = std::size_t(lower);
  std::nth_element(v.begin(), v.begin() + j, v.end());
  const double below = v[j];
  const double above = *std::min_element(v.begin() + j + 1, v.end());
  return (1.0 - g) * below + g * above;
}

// Rank sum test on two ascending, NaN-free samples. Merging the sorted groups
// assigns the same average ranks as sorting the pooled sample, in linear time.
std::pair<double, double> rank_sum_sorted(const std::vector<double>& xs,
                                          const std::vector<double>& ys) {
  const std::size_t n1 = xs.size(), n2 = ys.size();
  if (n1 == 0 || n2 == 0) return {kNaN, kNaN};
  std::size_t i = 0, j = 0, pos = 0;
  double r1 = 0.0, ties = 0.0;
  while (i < n1 || j < n2) {
    const double v = (j >= n2 || (i < n1 && xs[i] <= ys[j])) ? xs[i] : ys[j];
    std::size_t c1 = 0, c2 = 0;
    while (i < n1 && xs[i] == v) ++i, ++c1;
    while (j < n2 && ys[j] == v) ++j, ++c2;
    const double run = double(c1 + c2);
    const double rank = double(2 * pos + c1 + c2 - 1) / 2.0 + 1.0;
    r1 += double(c1) * rank;
    ties += run * (run * run - 1.0);
    pos += c1 + c2;
  }
  const double dn1 = double(n1), dn2 = double(n2), total = dn1 + dn2;
  const double u = r1 - dn1 * (dn1 + 1.0) / 2.0;
  const double mu = dn1 * dn2 / 2.0;
  const double c = total >= 2.0 ? ties / (total * (total - 1.0)) : 0.0;
  const double var = (dn1 * dn2 / 12.0) * ((total + 1.0) - c);
  if (var <= 0.0) return {u, u == mu ? 1.0 : 0.0};
  // Continuity correction toward the mean; U - mu is a multiple of 0.5.
  const double z = std::max((std::abs(u - mu) - 0.5) / std::sqrt(var), 0.0);
  return {u, std::min(std::erfc(z / 1.4142135623730951), 1.0)};
}

}  // namespace

double normal_quantile(double p) {
  static const double a[] = {-39.69683028665376, 220.9460984245205, -275.9285104469687,
                             138.357751867269,   -30.66479806614716, 2.506628277459239};
  static const double b[] = {-54.47609879822406, 161.5858368580409, -155.6989798598866,
                             66.80131188771972,  -13.28068155288572};
  static const double c[] = {-0.007784894002430293, -0.3223964580411365, -2.400758277161838,
                             -2.549732539343734,    4.374664141464968,   2.938163982698783};
  static const double d[] = {0.007784695709041462, 0.3224671290700398, 2.445134137142996,
                             3.754408661907416};
  const auto tail = [&](double q) {
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  };
  if (p < 0.02425) return tail(std::sqrt(-2.0 * std::log(p)));
  if (p <= 0.97575) {
    const double r = p - 0.5, s = r * r;
    return (((((a[0] * s + a[1]) * s + a[2]) * s + a[3]) * s + a[4]) * s + a[5]) * r /
           (((((b[0] * s + b[1]) * s + b[2]) * s + b[3]) * s + b[4]) * s + 1.0);
  }
  // Also reached by NaN, which the arithmetic carries through.
  return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

double beta_continued_fraction(double a, double b, double x) {
  const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
  double f = 1.0;
  double g = 1.0 / tiny_guard(1.0 - qab * x / qap);
  double h = g;
  for (int m = 1; m <= 200; ++m) {
    const int m2 = 2 * m;
    double alpha = m * (b - m) * x / ((qam + m2) * (a + m2));
    g = 1.0 / tiny_guard(1.0 + alpha * g);
    f = tiny_guard(1.0 + alpha / f);
    h *= g * f;
    alpha = -(a + m) * (qab + m) * x / ((qap + m2) * (a + m2));
    g = 1.0 / tiny_guard(1.0 + alpha * g);
    f = tiny_guard(1.0 + alpha / f);
    const double delta = g * f;
    h *= delta;
    if (std::abs(delta - 1.0) <= kEps) break;
  }
  return h;
}

double incomplete_beta(double a, double b, double x) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  const double bt =
      std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) +
               b * std::log(1.0 - x));
  // The fraction converges fast only on this side of the mean; swap otherwise.
  if (x < (a + 1.0) / (a + b + 2.0)) return bt * beta_continued_fraction(a, b, x) / a;
  return 1.0 - bt * beta_continued_fraction(b, a, 1.0 - x) / b;
}

double t_quantile(double p, double df) {
  if (p <= 0.0) return -kInf;
  if (p >= 1.0) return kInf;
  if (p == 0.5) return 0.0;
  if (df <= 0.0) return kInf;
  const double c = p < 0.5 ? 1.0 - p : p;
  const double tau = 2.0 * (1.0 - c);
  const double e = df / 2.0;

  // Cornish-Fisher start, then Newton on x = df/(df + t^2) inside a shrinking
  // bracket; the two-sided tail I_x(df/2, 1/2) decreases as t grows.
  const double z = normal_quantile(c);
  const double t0 = z + (z * z * z + z) / (4.0 * df);
  double x = df / (t0 * t0 + df);
  if (!(x < 0.999999999999))
    x = 0.999999999999;
  else
    x = std::max(x, 1e-12);

  const double log_norm = std::lgamma(e + 0.5) - std::lgamma(e) - std::lgamma(0.5);
  double lo = 0.0, hi = 1.0;
  for (int iter = 0; iter < 100; ++iter) {
    const double r = incomplete_beta(e, 0.5, x) - tau;
    if (r < 0.0)
      lo = x;
    else
      hi = x;
    const double log_density = (e - 1.0) * std::log(x) + log_norm - 0.5 * std::log(1.0 - x);
    double u = kNaN;
    if (log_density > -700.0) {
      const double f = std::exp(log_density);
      if (f > 0.0) u = x - r / f;
    }
    if (!(lo < u && u < hi)) u = (lo + hi) / 2.0;
    if (std::abs(u - x) < 1e-13 * x) break;
    x = u;
  }
  const double t = std::sqrt((1.0 - x) * df / x);
  return p < 0.5 ? -t : t;
}

arma::mat ena_correlation(const arma::mat& points, const arma::mat& centroids, double conf_level) {
  const arma::uword n = points.n_rows, dims = points.n_cols;
  if (centroids.n_rows < n)
    throw std::out_of_range(
        "ena_correlation: centroids has fewer rows than points (Mat::elem(): index out of bounds)");
  if (centroids.n_cols < dims)
    throw std::out_of_range("ena_correlation: centroids has fewer columns than points "
                            "(Mat::operator(): index out of bounds)");
  arma::mat out(dims, 3);
  out.fill(kNaN);
  // One pair or none: the correlation of the differences is undefined.
  if (n < 3) return out;

  const double pairs = double(n) * double(n - 1) / 2.0;
  const double crit = normal_quantile((1.0 + conf_level) / 2.0);
  const double se = 1.0 / std::sqrt(pairs - 3.0);
  for (arma::uword d = 0; d < dims; ++d) {
    const double* x = points.colptr(d);
    const double* y = centroids.colptr(d);
    // A constant column has all-zero differences, hence no correlation; the
    // sums below would leave rounding residue instead of an exact zero.
    const bool x_const = std::all_of(x, x + n, [&](double v) { return v == x[0]; });
    const bool y_const = std::all_of(y, y + n, [&](double v) { return v == y[0]; });
    if (x_const || y_const) continue;

    // The differences x_i - x_j over pairs i < j have
    //   sum a   = sum_i (n - 1 - 2i) x_i,
    //   sum ab  = n sum_i x_i y_i - sum_i x_i sum_i y_i,
    // so the Pearson correlation over all pairs needs only sums over units.
    // Centring first keeps the products small.
    const double mx = arma::mean(points.col(d));
    const double my = arma::mean(centroids(arma::span(0, n - 1), d));
    long double su = 0, sv = 0, suu = 0, svv = 0, suv = 0, wu = 0, wv = 0;
    for (arma::uword i = 0; i < n; ++i) {
      const long double u = x[i] - mx, v = y[i] - my;
      const long double w = (long double)(n - 1) - 2.0L * (long double)i;
      su += u;
      sv += v;
      suu += u * u;
      svv += v * v;
      suv += u * v;
      wu += w * u;
      wv += w * v;
    }
    const long double nn = n, m = pairs;
    const long double saa = nn * suu - su * su - wu * wu / m;
    const long double sbb = nn * svv - sv * sv - wv * wv / m;
    const long double sab = nn * suv - su * sv - wu * wv / m;
    double r = double(sab / std::sqrt(saa * sbb));
    // Rounding can push |r| just past 1, which would make the Fisher bounds NaN.
    if (r > 1.0) r = 1.0;
    if (r < -1.0) r = -1.0;
    const double z = std::atanh(r);
    out(d, 0) = r;
    out(d, 1) = std::tanh(z - se * crit);
    out(d, 2) = std::tanh(z + se * crit);
  }
  return out;
}

arma::mat mean_ci(const arma::mat& points, double conf_level) {
  const arma::uword n = points.n_rows;
  arma::mat out(points.n_cols, 3);
  out.fill(kNaN);
  if (n == 0) return out;
  const double tcrit = t_quantile(1.0 - (1.0 - conf_level) / 2.0, double(n) - 1.0);
  for (arma::uword d = 0; d < points.n_cols; ++d) {
    const double mean = arma::mean(points.col(d));
    out(d, 0) = mean;
    if (n == 1) {
      out(d, 1) = -kInf;
      out(d, 2) = kInf;
    } else {
      const double h = tcrit * (arma::stddev(points.col(d)) / std::sqrt(double(n)));
      out(d, 1) = mean - h;
      out(d, 2) = h + mean;
    }
  }
  return out;
}

double quantile_type7(const arma::vec& sorted, double p) {
  const arma::uword k = sorted.n_elem;
  if (k == 0) return kNaN;
  if (k == 1) return sorted[0];
  const double h = double(k - 1) * p;
  if (!(h >= 0.0)) return kNaN;  // negative or NaN p has no position
  const double lower = std::floor(h);
  const double g = h - lower;
  if (lower + 1.0 >= double(k)) return sorted[k - 1];
  const arma::uword j = arma::uword(lower);
  return (1.0 - g) * sorted[j] + g * sorted[j + 1];
}

arma::mat outlier_ci(const arma::mat& points, double iqr_factor) {
  arma::mat out(points.n_cols, 2);
  if (points.n_rows == 0) {
    out.fill(kNaN);
    return out;
  }
  std::vector<double> work(points.n_rows);
  for (arma::uword d = 0; d < points.n_cols; ++d) {
    const double* col = points.colptr(d);
    if (has_nan(col, points.n_rows)) throw std::logic_error("sort(): detected NaN");
    std::copy(col, col + points.n_rows, work.begin());
    const double oi = (selected_quantile_type7(work, 0.75) - selected_quantile_type7(work, 0.25)) *
                      iqr_factor;
    out(d, 0) = -oi;
    out(d, 1) = oi;
  }
  return out;
}

std::pair<double, double> wilcoxon_rank_sum(const arma::vec& x, const arma::vec& y) {
  if (x.n_elem == 0 || y.n_elem == 0) return {kNaN, kNaN};
  if (x.has_nan() || y.has_nan()) throw std::logic_error("sort_index(): detected NaN");
  return rank_sum_sorted(sorted_copy(x.memptr(), x.n_elem), sorted_copy(y.memptr(), y.n_elem));
}

GroupStats group_stats(const arma::mat& g1, const arma::mat& g2) {
  const arma::uword n1 = g1.n_rows, n2 = g2.n_rows, dims = g1.n_cols;
  GroupStats out;
  out.n1 = int(n1);
  out.n2 = int(n2);
  for (arma::vec* v : {&out.t, &out.df, &out.pvalue_t, &out.cohens_d, &out.U, &out.pvalue_u,
                       &out.effect_r})
    v->set_size(dims), v->fill(kNaN);
  for (arma::mat* m : {&out.means, &out.sds, &out.medians}) m->set_size(2, dims), m->fill(kNaN);
  if (n1 == 0 || n2 == 0) return out;

  const double dn1 = double(n1), dn2 = double(n2);
  for (arma::uword i = 0; i < dims; ++i) {
    const arma::subview_col<double> x = g1.col(i);
    const arma::subview_col<double> y = g2.col(i);  // checked: g2 may have fewer columns
    const double mx = arma::mean(x), my = arma::mean(y);
    out.means(0, i) = mx;
    out.means(1, i) = my;

    // One sort per group serves the medians and the rank sum.
    if (has_nan(x.colmem, n1) || has_nan(y.colmem, n2))
      throw std::logic_error("median(): detected NaN");
    const std::vector<double> xs = sorted_copy(x.colmem, n1);
    const std::vector<double> ys = sorted_copy(y.colmem, n2);
    out.medians(0, i) = sorted_median(xs);
    out.medians(1, i) = sorted_median(ys);

    const double s1 = n1 > 1 ? arma::stddev(x) : kNaN;
    const double s2 = n2 > 1 ? arma::stddev(y) : kNaN;
    out.sds(0, i) = s1;
    out.sds(1, i) = s2;

    if (std::isfinite(s1) && std::isfinite(s2)) {
      const double v1 = s1 * s1 / dn1, v2 = s2 * s2 / dn2, s = v1 + v2, se = std::sqrt(s);
      if (se > 0.0) {
        const double t = (mx - my) / se;
        const double df = s * s / (v1 * v1 / (dn1 - 1.0) + v2 * v2 / (dn2 - 1.0));
        out.t[i] = t;
        out.df[i] = df;
        out.pvalue_t[i] = t_two_sided_pvalue(t, df);
      }
      const double pooled =
          std::sqrt(((dn1 - 1.0) * (s1 * s1) + (dn2 - 1.0) * (s2 * s2)) / (dn1 + dn2 - 2.0));
      out.cohens_d[i] = pooled > 0.0 ? (mx - my) / pooled : 0.0;
    }

    const auto [u, p] = rank_sum_sorted(xs, ys);
    out.U[i] = u;
    out.pvalue_u[i] = p;
    if (std::isfinite(u)) out.effect_r[i] = 1.0 - 2.0 * u / (dn1 * dn2);
  }
  return out;
}

// ---------------------------------------------------------------- pair_spearman
//
// A value to be ranked is one 64-bit item: the value mapped monotonically
// onto the high bits, a tag in the low bits. The map may merge close
// distinct values (never reorder them), so after a radix sort of the items
// only runs of merged keys need a look at the exact values. The pairs are
// sorted by their x difference (tagged with the pair); then, tagged with
// their place in x order, by their y difference: the walk in y order finds
// each pair's x rank at its tag, read from memory only when x has ties.
// Ranks are doubled so that average ranks are integers; sums are exact.

namespace {

using u64 = std::uint64_t;
using u32 = std::uint32_t;
__extension__ typedef __int128 i128;

constexpr u64 kMaxPairs = (u64{1} << 31) - 1;  // doubled ranks fit 32 bits
constexpr int kMaxThreads = 64;
// A pair's tag holds its two units up to this many units (23 bits of sort
// key are left beside them).
constexpr u64 kMaxTaggedUnits = u64{1} << 20;
// Buckets up to this many items are sorted through scratch memory (8 MB).
constexpr u64 kScratchItems = u64{1} << 20;

unsigned bit_width(u64 v) {
  unsigned bits = 0;
  for (; v != 0; v >>= 1) ++bits;
  return bits;
}

// Arrays of one entry per pair are hundreds of megabytes: huge pages spare
// most of the address-translation misses of the scattered writes.
template <typename T>
arma::Col<T> pair_array(u64 m) {
  arma::Col<T> out(m, arma::fill::none);
  detail::advise_huge_pages(out.memptr(), m * sizeof(T));
  return out;
}

// Runs work(0) .. work(parts - 1) at once; work must not throw.
template <typename Work>
void in_parallel(unsigned parts, Work&& work) {
  std::vector<std::thread> pool;
  pool.reserve(parts);
  try {
    for (unsigned p = 1; p < parts; ++p) pool.emplace_back([&work, p] { work(p); });
  } catch (...) {
    for (std::thread& t : pool) t.join();
    throw;
  }
  work(0);
  for (std::thread& t : pool) t.join();
}

// Equal shares of 0 .. m-1 for the parts: part p has cut[p] .. cut[p+1]-1.
std::vector<u64> shares(u64 m, unsigned parts) {
  std::vector<u64> cut;
  for (unsigned p = 0; p <= parts; ++p) cut.push_back(m * p / parts);
  return cut;
}

// A pair (i, j) is tagged by i and j side by side, so that its difference
// is found from its tag alone wherever the pair has moved.
class PairTags {
 public:
  explicit PairTags(u64 n) : shift_(std::max(1u, bit_width(n > 0 ? n - 1 : 0))) {}
  unsigned tag_bits() const { return 2 * shift_; }
  u64 tag(u64 i, u64 j) const { return (i << shift_) | j; }
  double diff(const double* v, u64 tag) const { return v[tag >> shift_] - v[tag & ((u64{1} << shift_) - 1)]; }

 private:
  unsigned shift_;
};

// All pairs i < j of n values, shared out by rows of about equal numbers
// of pairs.
class AllPairs : public PairTags {
 public:
  using Tag = u32;
  explicit AllPairs(u64 n) : PairTags(n), n_(n) {}
  u64 count() const { return n_ < 2 ? 0 : n_ * (n_ - 1) / 2; }
  std::vector<u64> rows(unsigned parts) const {
    std::vector<u64> b{0};
    u64 row = 0, done = 0;
    for (unsigned p = 1; p < parts; ++p) {
      while (row < n_ && done < count() * p / parts) done += n_ - 1 - row++;
      b.push_back(row);
    }
    b.push_back(n_);
    return b;
  }
  template <typename Emit>
  void each(const double* v, u64 lo, u64 hi, Emit&& emit) const {
    for (u64 i = lo; i < hi; ++i)
      for (u64 j = i + 1; j < n_; ++j) emit(tag(i, j), v[i] - v[j]);
  }

 private:
  u64 n_;
};

// Pairs given by two (checked) index arrays.
class GivenPairs : public PairTags {
 public:
  using Tag = u64;
  GivenPairs(u64 n, const arma::Col<arma::sword>& first, const arma::Col<arma::sword>& second)
      : PairTags(n), first_(first.memptr()), second_(second.memptr()), m_(first.n_elem) {}
  u64 count() const { return m_; }
  std::vector<u64> rows(unsigned parts) const { return shares(m_, parts); }
  template <typename Emit>
  void each(const double* v, u64 lo, u64 hi, Emit&& emit) const {
    for (u64 k = lo; k < hi; ++k) emit(tag(u64(first_[k]), u64(second_[k])), v[first_[k]] - v[second_[k]]);
  }

 private:
  const arma::sword* first_;
  const arma::sword* second_;
  u64 m_;
};

// Given pairs among more units than tags can hold: a pair is tagged by its
// place, and its units are looked up (at random, so more slowly).
class IndexedPairs {
 public:
  using Tag = u64;
  IndexedPairs(const arma::Col<arma::sword>& first, const arma::Col<arma::sword>& second)
      : first_(first.memptr()), second_(second.memptr()), m_(first.n_elem) {}
  u64 count() const { return m_; }
  unsigned tag_bits() const { return std::max(1u, bit_width(m_ - 1)); }
  double diff(const double* v, u64 tag) const { return v[first_[tag]] - v[second_[tag]]; }
  std::vector<u64> rows(unsigned parts) const { return shares(m_, parts); }
  template <typename Emit>
  void each(const double* v, u64 lo, u64 hi, Emit&& emit) const {
    for (u64 k = lo; k < hi; ++k) emit(k, diff(v, k));
  }

 private:
  const arma::sword* first_;
  const arma::sword* second_;
  u64 m_;
};

// Maps values monotonically onto keys below 2^bits: equal values always
// share a key, close distinct ones may. Values lie within [-span, span]
// (span = max - min of what was differenced, rounded as every difference
// is), so a linear map spreads them over all the bits; where that scale is
// not finite (infinite or subnormal spans) the double's own bit order serves.
class Quantizer {
 public:
  Quantizer(double span, unsigned bits)
      : span_(span), scale_(std::ldexp(1.0, int(bits) - 1) / span), limit_(std::ldexp(1.0, int(bits))),
        top_((u64{1} << bits) - 1), drop_(64 - bits),
        linear_(span > 0.0 && std::isfinite(2.0 * span) && std::isfinite(scale_)) {}
  u64 operator()(double d) const {
    if (linear_) {
      const double t = std::max((d + span_) * scale_, 0.0);
      return std::min(static_cast<u64>(static_cast<std::int64_t>(std::min(t, limit_))), top_);
    }
    d += 0.0;  // -0.0 becomes +0.0
    u64 b;
    std::memcpy(&b, &d, sizeof b);
    b = (b >> 63) ? ~b : (b | (u64{1} << 63));
    return b >> drop_;
  }

 private:
  double span_, scale_, limit_;
  u64 top_;
  unsigned drop_;
  bool linear_;
};

void insertion_sort(u64* a, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    const u64 v = a[i];
    std::size_t j = i;
    for (; j > 0 && a[j - 1] > v; --j) a[j] = a[j - 1];
    a[j] = v;
  }
}

// In-place radix sort of items by their key bits (tag_bits and up), most
// significant differing bits first, up to a byte at a time (fewer for few
// items); items of one key stay in any order.
void sort_items(u64* a, std::size_t n, unsigned tag_bits) {
  if (n <= 32) return insertion_sort(a, n);
  u64 differ = 0;
  for (std::size_t i = 1; i < n; ++i) differ |= a[i] ^ a[0];
  const unsigned high = bit_width(differ >> tag_bits);
  if (high == 0) return;
  const unsigned width = std::min({8u, high, bit_width(n) - 4});
  const unsigned shift = tag_bits + high - width;
  const std::size_t buckets = std::size_t{1} << width;
  const auto digit = [shift, buckets](u64 v) { return std::size_t(v >> shift) & (buckets - 1); };
  std::array<std::size_t, 257> start{};
  for (std::size_t i = 0; i < n; ++i) ++start[digit(a[i]) + 1];
  for (std::size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
  std::array<std::size_t, 256> next;
  std::copy(start.begin(), start.begin() + buckets, next.begin());
  // Cycle every misplaced item into its bucket (American flag sort).
  for (std::size_t b = 0; b < buckets; ++b) {
    while (next[b] < start[b + 1]) {
      u64 v = a[next[b]];
      for (std::size_t d = digit(v); d != b; d = digit(v)) std::swap(v, a[next[d]++]);
      a[next[b]++] = v;
    }
  }
  for (std::size_t b = 0; b < buckets; ++b) sort_items(a + start[b], start[b + 1] - start[b], tag_bits);
}

// Sorts a bucket of items whose key bits from lo_bit up are equal by their
// key bits (tag_bits .. lo_bit - 1), least significant digit first through
// scratch (at least n long); digits that do not vary are skipped.
void radix_sort_bucket(u64* a, std::size_t n, unsigned tag_bits, unsigned lo_bit, u64* scratch) {
  if (n <= 32) return insertion_sort(a, n);
  // Digits of at most 12 bits keep every count in the first-level cache.
  const unsigned span = lo_bit - tag_bits, passes = (span + 11) / 12, width = (span + passes - 1) / passes;
  const u64 mask = (u64{1} << width) - 1;
  std::vector<std::size_t> count(std::size_t(passes) << width, 0);
  for (std::size_t i = 0; i < n; ++i)
    for (unsigned d = 0; d < passes; ++d)
      ++count[(std::size_t(d) << width) + ((a[i] >> (tag_bits + d * width)) & mask)];
  u64* from = a;
  u64* to = scratch;
  for (unsigned d = 0; d < passes; ++d) {
    const unsigned shift = tag_bits + d * width;
    std::size_t* at = count.data() + (std::size_t(d) << width);
    if (at[(a[0] >> shift) & mask] == n) continue;
    std::size_t sum = 0;
    for (std::size_t b = 0; b <= mask; ++b) sum += std::exchange(at[b], sum);
    for (std::size_t i = 0; i < n; ++i) to[at[(from[i] >> shift) & mask]++] = from[i];
    std::swap(from, to);
  }
  if (from != a) std::copy(from, from + n, a);
}

// m values, each known by a tag below 2^tag_bits, in exact ascending order:
// items[k] holds the k-th value's key and tag. value(tag) gives the exact
// value of a tagged item.
template <typename Value>
class Ranking {
 public:
  Ranking(u64* items, u64 m, unsigned tag_bits, unsigned parts, Value value)
      : items_(items), m_(m), tag_bits_(tag_bits), parts_(parts), value_(value) {}

  u64 tag(u64 k) const { return items_[k] & ((u64{1} << tag_bits_) - 1); }

  // each(p, emit) calls emit(tag, value) for part p's share of the values,
  // the same way every time; all values lie within [-span, span].
  template <typename Each>
  void sort(double span, Each&& each) {
    const Quantizer key(span, 63 - tag_bits_);
    // The leading bits of an item pick its bucket; few enough buckets that
    // their write positions stay in cache.
    const unsigned bits = std::clamp(bit_width(m_), 15u, 23u) - 11, top = 63 - bits;
    const std::size_t buckets = std::size_t{1} << bits;
    const auto item = [&](u64 tag, double v) { return (key(v) << tag_bits_) | tag; };
    std::vector<std::vector<u64>> at(parts_, std::vector<u64>(buckets, 0));
    in_parallel(parts_, [&](unsigned p) {
      each(p, [&](u64 tag, double v) { ++at[p][item(tag, v) >> top]; });
    });
    std::vector<u64> start(buckets + 1, 0);
    for (std::size_t b = 0; b < buckets; ++b) {
      start[b + 1] = start[b];
      for (unsigned p = 0; p < parts_; ++p) {
        const u64 count = at[p][b];
        at[p][b] = start[b + 1];
        start[b + 1] += count;
      }
    }
    in_parallel(parts_, [&](unsigned p) {
      each(p, [&](u64 tag, double v) {
        const u64 it = item(tag, v);
        items_[at[p][it >> top]++] = it;
      });
    });
    // Each part sorts the buckets that start in its share (through scratch
    // memory up to a size, in place beyond), then puts runs of merged keys
    // in exact order.
    const std::vector<u64> share = shares(m_, parts_);
    u64 largest = 0;
    for (std::size_t b = 0; b < buckets; ++b) largest = std::max(largest, start[b + 1] - start[b]);
    const u64 scratch_size = std::min<u64>(largest, kScratchItems);
    std::vector<std::vector<u64>> scratch(parts_, std::vector<u64>(scratch_size));
    in_parallel(parts_, [&](unsigned p) {
      for (std::size_t b = 0; b < buckets; ++b) {
        const u64 n = start[b + 1] - start[b];
        if (start[b] < share[p] || start[b] >= share[p + 1]) continue;
        if (n <= scratch_size)
          radix_sort_bucket(items_ + start[b], n, tag_bits_, top, scratch[p].data());
        else
          sort_items(items_ + start[b], n, tag_bits_);
      }
    });
    const std::vector<u64> cut = run_cuts();
    in_parallel(parts_, [&](unsigned p) {
      for (u64 a = cut[p]; a < cut[p + 1];) {
        const u64 e = key_run_end(a);
        if (e - a > 1)
          std::sort(items_ + a, items_ + e,
                    [&](u64 l, u64 r) { return value_(l & mask()) < value_(r & mask()); });
        a = e;
      }
    });
  }

  // visit(p, first, end) for every run of tied values, each part's runs in
  // order; returns the sum of t^3 - t over runs of t tied values.
  template <typename Visit>
  i128 each_tie_run(Visit&& visit) const {
    const std::vector<u64> cut = run_cuts();
    std::vector<i128> ties(parts_, 0);
    in_parallel(parts_, [&](unsigned p) {
      for (u64 c = cut[p]; c < cut[p + 1];) {
        const u64 key_end = key_run_end(c);
        u64 e = c + 1;
        if (key_end > e) {
          const double v = value_(tag(c));
          while (e < key_end && value_(tag(e)) == v) ++e;
        }
        visit(p, c, e);
        if (e - c > 1) {
          const i128 t = e - c;
          ties[p] += t * t * t - t;
        }
        c = e;
      }
    });
    i128 total = 0;
    for (const i128 t : ties) total += t;
    return total;
  }

 private:
  u64 mask() const { return (u64{1} << tag_bits_) - 1; }
  u64 key_run_end(u64 a) const {
    u64 e = a + 1;
    while (e < m_ && (items_[e] >> tag_bits_) == (items_[a] >> tag_bits_)) ++e;
    return e;
  }
  // Equal shares of the items, each moved on to the start of a run of keys.
  std::vector<u64> run_cuts() const {
    std::vector<u64> cut = shares(m_, parts_);
    for (unsigned p = 1; p < parts_; ++p) {
      cut[p] = std::max(cut[p], cut[p - 1]);
      while (cut[p] > 0 && cut[p] < m_ && (items_[cut[p]] >> tag_bits_) == (items_[cut[p] - 1] >> tag_bits_))
        ++cut[p];
    }
    return cut;
  }

  u64* items_;
  u64 m_;
  unsigned tag_bits_;
  unsigned parts_;
  Value value_;
};

template <typename Value>
Ranking<Value> ranking(u64* items, u64 m, unsigned tag_bits, unsigned parts, Value value) {
  return Ranking<Value>(items, m, tag_bits, parts, value);
}

unsigned part_count(u64 m, int threads) {
  if (threads > 0) return unsigned(std::min<u64>(u64(threads), std::max<u64>(1, m / 2)));
  const unsigned cores = std::max(1u, std::min(std::thread::hardware_concurrency(), 4u));
  return unsigned(std::min<u64>(cores, std::max<u64>(1, m >> 16)));
}

template <typename Pairs>
double spearman_over(const Pairs& pairs, const arma::vec& x, const arma::vec& y, int threads) {
  const u64 m = pairs.count();
  if (m < 2 || !x.is_finite() || !y.is_finite()) return kNaN;
  const unsigned parts = part_count(m, threads);
  const double *xs = x.memptr(), *ys = y.memptr();
  arma::Col<u64> items = pair_array<u64>(m);
  // The pair at each place in x order.
  arma::Col<typename Pairs::Tag> pair_at = pair_array<typename Pairs::Tag>(m);

  // By x, each pair tagged with its units.
  const auto x_diff = [&](u64 tag) { return pairs.diff(xs, tag); };
  auto by_x = ranking(items.memptr(), m, pairs.tag_bits(), parts, x_diff);
  const std::vector<u64> rows = pairs.rows(parts);
  by_x.sort(x.max() - x.min(), [&](unsigned p, auto&& emit) { pairs.each(xs, rows[p], rows[p + 1], emit); });
  // Untied, the doubled x rank at place t is 2t + 2. Places in runs of ties
  // are marked in a bitmap small enough to stay in cache and only their
  // ranks are stored: the walk in y order below reads memory at random only
  // for tied places, where a rank per place would be read for every one.
  arma::Col<u32> rank_at = pair_array<u32>(m);  // pages only where written
  std::vector<std::vector<std::pair<u64, u64>>> runs(parts);
  const i128 ties_x = by_x.each_tie_run([&](unsigned p, u64 c, u64 e) {
    for (u64 k = c; k < e; ++k) pair_at[k] = typename Pairs::Tag(by_x.tag(k));
    if (e - c < 2) return;
    std::fill(rank_at.begin() + c, rank_at.begin() + e, u32(c + e + 1));
    runs[p].emplace_back(c, e);
  });
  // Parts may end and start runs within one word: the bits are set here.
  std::vector<u64> tied((m + 63) / 64, 0);
  for (const auto& part : runs)
    for (const auto& [c, e] : part)
      for (u64 k = c; k < e; ++k) tied[k >> 6] |= u64{1} << (k & 63);
  const auto x_rank = [&](u64 t) -> u64 {
    return ((tied[t >> 6] >> (t & 63)) & 1) ? rank_at[t] : 2 * t + 2;
  };

  // By y, each pair tagged with its place in x order; the items are reused.
  const auto y_diff = [&](u64 t) { return pairs.diff(ys, pair_at[t]); };
  auto by_y = ranking(items.memptr(), m, std::max(1u, bit_width(m - 1)), parts, y_diff);
  const std::vector<u64> cut = shares(m, parts);
  by_y.sort(y.max() - y.min(), [&](unsigned p, auto&& emit) {
    for (u64 t = cut[p]; t < cut[p + 1]; ++t) emit(t, y_diff(t));
  });
  std::vector<i128> products(parts, 0);
  const i128 ties_y = by_y.each_tie_run([&](unsigned p, u64 c, u64 e) {
    u64 sum = 0;
    for (u64 k = c; k < e; ++k) sum += x_rank(by_y.tag(k));
    products[p] += i128(c + e + 1) * i128(sum);
  });

  // With doubled ranks the mean is m + 1, sum r_x = m(m + 1), and
  // sum (r - m - 1)^2 = (m^3 - m - sum over tie runs of (t^3 - t)) / 3.
  const i128 mm = m, untied = mm * mm * mm - mm;
  i128 sab = -mm * (mm + 1) * (mm + 1);
  for (const i128 s : products) sab += s;
  const i128 saa = (untied - ties_x) / 3, sbb = (untied - ties_y) / 3;
  if (saa == 0 || sbb == 0) return kNaN;
  using real = long double;
  const real rho = real(sab) / std::sqrt(real(saa) * real(sbb));
  return double(std::clamp(rho, -1.0L, 1.0L));
}

void check_pair_arguments(const arma::vec& x, const arma::vec& y, u64 pairs, int threads) {
  if (y.n_elem != x.n_elem)
    throw std::invalid_argument("pair_spearman: y has " + std::to_string(y.n_elem) + " values and x " +
                                std::to_string(x.n_elem) + "; give one value per unit in both");
  if (threads < 0 || threads > kMaxThreads)
    throw std::invalid_argument("pair_spearman: threads must be from 0 to " + std::to_string(kMaxThreads) +
                                ", not " + std::to_string(threads));
  if (pairs > kMaxPairs)
    throw std::length_error("pair_spearman: " + std::to_string(pairs) + " pairs are more than the " +
                            std::to_string(kMaxPairs) + " that can be ranked");
}

void check_indices(const arma::Col<arma::sword>& index, const char* name, u64 n) {
  for (arma::uword k = 0; k < index.n_elem; ++k)
    if (index[k] < 0 || u64(index[k]) >= n)
      throw std::out_of_range("pair_spearman: " + std::string(name) + "[" + std::to_string(k) + "] = " +
                              std::to_string(index[k]) + " is outside the " + std::to_string(n) +
                              " values of x");
}

}  // namespace

double pair_spearman(const arma::vec& x, const arma::vec& y, const arma::Col<arma::sword>& first,
                     const arma::Col<arma::sword>& second, int threads) {
  if (second.n_elem != first.n_elem)
    throw std::invalid_argument("pair_spearman: first has " + std::to_string(first.n_elem) +
                                " entries and second " + std::to_string(second.n_elem) +
                                "; give one of each per pair");
  check_pair_arguments(x, y, first.n_elem, threads);
  check_indices(first, "first", x.n_elem);
  check_indices(second, "second", x.n_elem);
  if (x.n_elem > kMaxTaggedUnits) return spearman_over(IndexedPairs(first, second), x, y, threads);
  return spearman_over(GivenPairs(x.n_elem, first, second), x, y, threads);
}

double pair_spearman(const arma::vec& x, const arma::vec& y, int threads) {
  const AllPairs pairs(x.n_elem);
  check_pair_arguments(x, y, pairs.count(), threads);
  return spearman_over(pairs, x, y, threads);
}

}  // namespace vorn
