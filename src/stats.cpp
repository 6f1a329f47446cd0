#include "vorn/stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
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

}  // namespace vorn
