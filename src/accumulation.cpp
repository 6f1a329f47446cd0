#include "vorn/accumulation.hpp"

#include "vorn/adjacency.hpp"
#include "numeric.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>


namespace vorn {

namespace {

using arma::uword;

// Start of column j; unlike colptr it is also fine on matrices without rows,
// whose storage may be null.
inline const double* column(const arma::mat& m, uword j) { return m.memptr() + j * m.n_rows; }
inline double* column(arma::mat& m, uword j) { return m.memptr() + j * m.n_rows; }

// Writes the p x p connection matrix of ground g and response r column by
// column into out. Every accumulator goes through here so that all of them
// share one evaluation order.
void connection_block(const double* g, const double* r, uword p, double w, bool ordered,
                      double* out) {
  if (ordered) {
    const double half = w * 0.5;
    for (uword b = 0; b < p; ++b) {
      const double rb = r[b];
      double* col = out + b * p;
      for (uword a = 0; a < p; ++a) col[a] = (r[a] * rb) * half + g[a] * rb;
      // The response's own diagonal is zeroed before scaling: 0*(w/2) keeps a
      // NaN weight visible, as the matrix form does.
      col[b] = 0.0 * half + g[b] * rb;
    }
  } else {
    for (uword b = 0; b < p; ++b) {
      const double rb = r[b], gb = g[b];
      double* col = out + b * p;
      for (uword a = 0; a < p; ++a) col[a] = (r[a] * rb) * w + g[a] * rb + r[a] * gb;
    }
  }
}

// Entry (j, i) of the fold is m[j + i*n] + m[i + j*n]: A->B + B->A.
void fold_into(const double* m, uword n, double* out) {
  for (uword i = 1; i < n; ++i) {
    const double* col = m + i * n;
    for (uword j = 0; j < i; ++j) *out++ = col[j] + m[i + j * n];
  }
}

// A large result is written once, front to back, right after allocation;
// asking for transparent huge pages there turns ~250,000 page faults per
// gigabyte into ~500 (NumPy gives its own large arrays the same advice).
arma::mat new_block(uword rows, uword cols) {
  arma::mat out(rows, cols, arma::fill::none);
  detail::advise_huge_pages(out.memptr(), out.n_elem * sizeof(double));
  return out;
}

inline double binarize(double v) { return v > 0.0 ? 1.0 : v; }

// How the window sums of a code block may be formed. Running sums (add the
// rows entering, subtract the rows leaving) are kept only when that
// arithmetic is exact: integer values whose absolute sums per code stay below
// 2^53. Real values are summed afresh so a window that is exactly zero stays
// exactly zero. Exact sums of nonnegative values are zero exactly where no
// code is present, so only the codes present need a visit (sparse).
struct SumKind {
  bool exact, sparse;
};

// One pass over the codes (xt holds one row per column), in arithmetic
// alone so that it vectorises: a value below 2^52 is an integer when rounding
// it at 2^52 leaves it unchanged (some larger ones, all integers, are taken
// as real: the rows come out the same, only slower); a - v is positive only for
// a negative v; infinities and NaN leave a sum that is not finite.
SumKind sum_kind(const arma::mat& xt) {
  constexpr double limit = 9007199254740992.0;  // 2^53
  constexpr double shift = 4503599627370496.0;  // 2^52
  const uword p = xt.n_rows;
  // Per code, so that no sum waits on the one before.
  std::vector<double> total(p, 0.0), off(p, 0.0), below(p, 0.0);
  double *sums = total.data(), *offs = off.data(), *negs = below.data();
  for (uword k = 0; k < xt.n_cols; ++k) {
    const double* row = column(xt, k);
    for (uword c = 0; c < p; ++c) {
      const double v = row[c], a = std::fabs(v);
      offs[c] += std::fabs(((a + shift) - shift) - a);
      negs[c] += a - v;
      sums[c] += a;
    }
  }
  bool nonnegative = true;
  for (uword c = 0; c < p; ++c) {
    // below 2^53 every partial sum was exact
    if (!(off[c] == 0.0) || !(total[c] < limit)) return {false, false};
    nonnegative = nonnegative && below[c] == 0.0;
  }
  return {true, nonnegative};
}

// Sums per code of the row range [lo, hi) of the transposed codes (one row
// per column), for a sequence of ranges whose ends never move backwards. A
// range that keeps its start is extended by adding the new rows, which is the
// same arithmetic as summing it afresh; a moved start is handled by
// subtraction only in exact mode.
class RowRangeSum {
 public:
  RowRangeSum(const arma::mat& xt, bool exact) : xt_(xt), exact_(exact), sum_(xt.n_rows, 0.0) {}

  const double* move_to(uword lo, uword hi) {
    if (hi <= lo) {
      std::fill(sum_.begin(), sum_.end(), 0.0);
      lo_ = hi_ = lo;
      return sum_.data();
    }
    const bool have = hi_ > lo_ && hi >= hi_;
    if (have && lo == lo_) {
      add(hi_, hi);
    } else if (have && exact_ && lo > lo_ && lo <= hi_) {
      add(hi_, hi);
      subtract(lo_, lo);
    } else {
      std::fill(sum_.begin(), sum_.end(), 0.0);
      add(lo, hi);
    }
    lo_ = lo;
    hi_ = hi;
    return sum_.data();
  }

 private:
  // Row by row, so each code's sum still takes its rows in order.
  void add(uword from, uword to) {
    const uword p = sum_.size();
    double* s = sum_.data();
    for (uword k = from; k < to; ++k) {
      const double* row = column(xt_, k);
      for (uword c = 0; c < p; ++c) s[c] += row[c];
    }
  }
  void subtract(uword from, uword to) {
    const uword p = sum_.size();
    double* s = sum_.data();
    for (uword k = from; k < to; ++k) {
      const double* row = column(xt_, k);
      for (uword c = 0; c < p; ++c) s[c] -= row[c];
    }
  }

  const arma::mat& xt_;
  bool exact_;
  std::vector<double> sum_;
  uword lo_ = 0, hi_ = 0;
};

// The undirected window of one focal row: rows [start, end] summed, minus the
// co-occurrences of the first `lead` rows and of the rows after the focal row
// when `trail` is set.
struct StanzaWindow {
  std::int64_t start, end, lead;
  bool trail;
};

StanzaWindow stanza_window(std::int64_t i, std::int64_t n, int back, int forward) {
  StanzaWindow w{};
  w.start = back == unbounded_window ? 0
            : back == 0              ? i
                                     : std::max<std::int64_t>(0, i - back + 1);
  if (forward == unbounded_window || i + forward >= n)
    w.end = n - 1;
  else
    w.end = forward <= 0 ? i : i + forward;
  // The same range checks as selecting these rows from the matrix would make.
  if (w.start > w.end)
    throw std::out_of_range("Mat::rows(): indices out of bounds or incorrectly used");
  const std::int64_t rows = w.end - w.start + 1;
  w.lead = 0;
  if (back > 1 && i != 0) {
    const std::int64_t t = (w.end - w.start) - forward;
    if (t > rows) throw std::out_of_range("Mat::head_rows(): size out of bounds");
    if (t > 0) w.lead = t;
  }
  w.trail = forward > 0 && w.end - i > 0;
  if (w.trail && w.end - i > rows) throw std::out_of_range("Mat::tail_rows(): size out of bounds");
  return w;
}

// Where each stanza row goes: stored in column i of the row block, or added
// onto the column of its key (the running total of that key). A row whose
// key is negative goes nowhere and is not computed.
struct StoreRows {
  static constexpr bool add = false;
  arma::mat& out;
  double* operator()(uword i) const { return column(out, i); }
  void prefetch(uword) const {}  // written in order: the hardware sees it coming
};

// Only keys in [lo, hi) are taken, so that threads owning disjoint key
// ranges never write the same column.
struct AddByKey {
  static constexpr bool add = true;
  const arma::Col<arma::sword>& keys;
  arma::mat& out;
  arma::sword lo, hi;
  double* operator()(uword i) const {
    const arma::sword k = keys[i];
    return k < lo || k >= hi ? nullptr : column(out, static_cast<uword>(k));
  }
  // The sums are reached at random; asking for row i's sum a few rows ahead
  // lets its cache lines arrive while earlier rows are being added.
  void prefetch(uword i) const {
    if (i >= keys.n_elem) return;
    const double* sum = (*this)(i);
    if (sum == nullptr) return;
    constexpr uword per_line = 64 / sizeof(double);
    for (uword k = 0; k < out.n_rows; k += per_line) __builtin_prefetch(sum + k, 1);
  }
};

// How far ahead of the row being added its destination is fetched.
constexpr uword prefetch_rows = 8;

template <bool Add>
inline void put(double* out, double v) {
  *out = Add ? *out + v : v;
}

// V(a, b) = S_a*S_b - L_a*L_b - T_a*T_b in pair order, the optional terms
// only when given, stored or added onto out. Specialised so that the inner
// loop has no branches and vectorises.
template <bool Add, bool Lead, bool Trail, bool Binary>
void cooccurrence_row(const double* s, const double* lead, const double* trail, uword p, double* out) {
  for (uword b = 1; b < p; ++b) {
    const double sb = s[b], lb = Lead ? lead[b] : 0.0, tb = Trail ? trail[b] : 0.0;
    for (uword a = 0; a < b; ++a) {
      double v = s[a] * sb;
      if (Lead) v -= lead[a] * lb;
      if (Trail) v -= trail[a] * tb;
      put<Add>(out + a, Binary ? binarize(v) : v);
    }
    out += b;
  }
}

// The same entries for window sums that are exact and nonnegative, visiting
// only the pairs of codes nz (ascending) present in the window: any other pair
// has S_a = L_a = T_a = 0 (or the same for b), whose entry is exactly +0 and
// is left as it is. lead and trail point at zeros when not given; subtracting
// an exact +0 changes nothing, so the entries equal cooccurrence_row's.
//
// With core (ascending, r codes) given, the window has no lead or no trail:
// then S = L + C + T with C the rows from the lead's end through the focal
// row, and a pair with C_a = C_b = 0 has S_a S_b - L_a L_b - T_a T_b =
// L_a T_b + T_a L_b = 0 exactly, so only pairs with a code of the core are
// visited.
template <bool Add, bool Binary>
void sparse_cooccurrence_row(const double* s, const double* lead, const double* trail, const uword* nz,
                             uword m, const uword* core, uword r, double* out) {
  for (uword jb = 1; jb < m; ++jb) {
    const uword b = nz[jb];
    const double sb = s[b], lb = lead[b], tb = trail[b];
    double* col = out + b * (b - 1) / 2;
    const auto pair = [&](uword a) {
      double v = s[a] * sb;
      v -= lead[a] * lb;
      v -= trail[a] * tb;
      // v is integer-valued here, so the binary rule is min(v, 1), which
      // needs no branch.
      put<Add>(col + a, Binary ? (v < 1.0 ? v : 1.0) : v);
    };
    if (core == nullptr || (sb - lb) - tb != 0.0) {
      for (uword ja = 0; ja < jb; ++ja) pair(nz[ja]);
    } else {
      for (uword jc = 0; jc < r && core[jc] < b; ++jc) pair(core[jc]);
    }
  }
}

template <bool Add, bool Lead, bool Trail>
void cooccurrence_row(const double* s, const double* lead, const double* trail, uword p, bool binary,
                      double* out) {
  if (binary)
    cooccurrence_row<Add, Lead, Trail, true>(s, lead, trail, p, out);
  else
    cooccurrence_row<Add, Lead, Trail, false>(s, lead, trail, p, out);
}

template <bool Add>
void cooccurrence_row(const double* s, const double* lead, const double* trail, uword p, bool binary,
                      double* out) {
  if (lead && trail)
    cooccurrence_row<Add, true, true>(s, lead, trail, p, binary, out);
  else if (lead)
    cooccurrence_row<Add, true, false>(s, lead, trail, p, binary, out);
  else if (trail)
    cooccurrence_row<Add, false, true>(s, lead, trail, p, binary, out);
  else
    cooccurrence_row<Add, false, false>(s, lead, trail, p, binary, out);
}

// The directed connection matrix with weight 1 (as connection_block), with
// the binary rule applied as each entry is formed, stored or added onto out.
template <bool Add, bool Binary>
void directed_block(const double* g, const double* r, uword p, double* out) {
  for (uword b = 0; b < p; ++b) {
    const double rb = r[b];
    double* col = out + b * p;
    // The diagonal is written once, from the ground alone, so that it can
    // also be added on.
    const auto off_diagonal = [&](uword a) {
      const double v = (r[a] * rb) * 0.5 + g[a] * rb;
      put<Add>(col + a, Binary ? binarize(v) : v);
    };
    for (uword a = 0; a < b; ++a) off_diagonal(a);
    const double d = 0.0 * 0.5 + g[b] * rb;
    put<Add>(col + b, Binary ? binarize(d) : d);
    for (uword a = b + 1; a < p; ++a) off_diagonal(a);
  }
}

template <class Dest>
void directed_stanza(const arma::mat& xt, int back, bool binary, bool exact, const Dest& dest) {
  const uword p = xt.n_rows, n = xt.n_cols;
  RowRangeSum ground(xt, exact);
  for (uword i = 0; i < n; ++i) {
    dest.prefetch(i + prefetch_rows);
    double* out = dest(i);
    if (out == nullptr) continue;
    const std::int64_t si = static_cast<std::int64_t>(i);
    const std::int64_t start = back == unbounded_window ? 0
                               : back == 0              ? si
                                                        : std::max<std::int64_t>(0, si - back + 1);
    // A start past the focal row (negative window_back) leaves the ground empty.
    const uword lo = static_cast<uword>(std::min(start, si));
    const double* g = ground.move_to(lo, i);
    if (binary)
      directed_block<Dest::add, true>(g, column(xt, i), p, out);
    else
      directed_block<Dest::add, false>(g, column(xt, i), p, out);
  }
}

// Writes (or adds onto out) the undirected stanza row of a window from its
// sums: s over the whole window, l over its lead and t over its trail (null
// when the window has none).
class UndirectedRow {
 public:
  UndirectedRow(uword p, bool binary, bool sparse)
      : p_(p), K_(static_cast<uword>(choose_two(static_cast<int>(p)))), binary_(binary), sparse_(sparse),
        zeros_(p, 0.0), nz_(p), core_(p) {}

  template <bool Add>
  void write(const double* s, const double* l, const double* t, double* out) {
    if (!sparse_) {
      cooccurrence_row<Add>(s, l, t, p_, binary_, out);
      return;
    }
    // Coded rows are mostly zeros: with exact nonnegative sums only the pairs
    // of codes present in the window need a visit. Which codes are present is
    // unpredictable, so they are found without a branch per code.
    uword m = 0;
    for (uword c = 0; c < p_; ++c) {
      nz_[m] = c;
      m += s[c] != 0.0;
    }
    if (!Add) std::fill(out, out + K_, 0.0);
    const double* lz = l ? l : zeros_.data();
    const double* tz = t ? t : zeros_.data();
    // Without a lead or a trail only pairs with a code of the core count.
    const bool by_core = l == nullptr || t == nullptr;
    uword r = 0;
    if (by_core)
      for (uword j = 0; j < m; ++j) {
        const uword c = nz_[j];
        core_[r] = c;
        r += (s[c] - lz[c]) - tz[c] != 0.0;
      }
    const uword* cz = by_core ? core_.data() : nullptr;
    if (binary_)
      sparse_cooccurrence_row<Add, true>(s, lz, tz, nz_.data(), m, cz, r, out);
    else
      sparse_cooccurrence_row<Add, false>(s, lz, tz, nz_.data(), m, cz, r, out);
  }

 private:
  uword p_, K_;
  bool binary_, sparse_;
  std::vector<double> zeros_;
  std::vector<uword> nz_, core_;
};

// Undirected stanza rows, walking forward; all ranges have monotone ends, so
// rows that are skipped leave the others' window sums unchanged.
template <class Dest>
void undirected_stanza_forward(const arma::mat& xt, int back, int forward, bool binary, SumKind kind,
                               const Dest& dest) {
  const uword n = xt.n_cols;
  RowRangeSum whole(xt, kind.exact), lead(xt, kind.exact), trail(xt, kind.exact);
  UndirectedRow row(xt.n_rows, binary, kind.sparse);
  for (uword i = 0; i < n; ++i) {
    // Every window is checked, also those of rows that go nowhere.
    const StanzaWindow w = stanza_window(static_cast<std::int64_t>(i), n, back, forward);
    dest.prefetch(i + prefetch_rows);
    double* out = dest(i);
    if (out == nullptr) continue;
    const uword start = static_cast<uword>(w.start), end = static_cast<uword>(w.end);
    const double* s = whole.move_to(start, end + 1);
    const double* l = w.lead > 0 ? lead.move_to(start, start + static_cast<uword>(w.lead)) : nullptr;
    const double* t = w.trail ? trail.move_to(i + 1, end + 1) : nullptr;
    row.write<Dest::add>(s, l, t, out);
  }
}

// Undirected stanza rows with an unbounded forward window on real values:
// every window ends at the last row, so the sums are built backwards from it
// by additions only (no leading rows are ever removed in this case).
arma::mat undirected_stanza_backward(const arma::mat& xt, int back, bool binary) {
  const uword p = xt.n_rows, n = xt.n_cols;
  arma::mat out = new_block(choose_two(static_cast<int>(p)), n);
  for (uword i = 0; i < n; ++i)  // validates in the order rows are defined
    stanza_window(static_cast<std::int64_t>(i), n, back, unbounded_window);
  const auto add_row = [&](std::vector<double>& s, uword k) {
    const double* row = column(xt, k);
    for (uword c = 0; c < p; ++c) s[c] += row[c];
  };
  std::vector<double> after(p, 0.0), total(p, 0.0), s(p);
  for (uword k = n; k-- > 0;) add_row(total, k);
  for (uword i = n; i-- > 0;) {
    const StanzaWindow w = stanza_window(static_cast<std::int64_t>(i), n, back, unbounded_window);
    if (w.start == 0) {
      s = total;  // rows n-1 ... 0 summed in the same order
    } else {
      s = after;
      for (uword k = i + 1; k-- > static_cast<uword>(w.start);) add_row(s, k);
    }
    cooccurrence_row<false>(s.data(), nullptr, w.trail ? after.data() : nullptr, p, binary, column(out, i));
    add_row(after, i);
  }
  return out;
}

int code_count(const arma::mat& codes_t) {
  if (codes_t.n_rows > static_cast<uword>(std::numeric_limits<int>::max()))
    throw std::overflow_error("too many codes");
  return static_cast<int>(codes_t.n_rows);
}

// Width of the stanza rows: p*p directed, choose_two(p) undirected.
uword stanza_width(const arma::mat& xt, bool ordered) {
  const int p = code_count(xt);
  if (!ordered) return static_cast<uword>(choose_two(p));
  if (static_cast<double>(p) * p > static_cast<double>(std::numeric_limits<int>::max()))
    throw std::overflow_error("accumulate_stanza: n_codes^2 does not fit in a 32-bit integer");
  return static_cast<uword>(p) * static_cast<uword>(p);
}

// Rows built back to front (real values, unbounded forward window).
bool built_backwards(bool ordered, bool exact, int forward) {
  return !ordered && !exact && forward == unbounded_window;
}

// Threads for summing stanza rows by key: only for blocks large enough to
// pay for them, and not for rows built back to front.
unsigned stanza_threads(uword n_rows, bool ordered, bool exact, int forward) {
  constexpr uword rows_per_thread = 4096;
  if (built_backwards(ordered, exact, forward)) return 1;
  const unsigned cores = std::max(1u, std::min(std::thread::hardware_concurrency(), 4u));
  return static_cast<unsigned>(std::min<uword>(cores, std::max<uword>(1, n_rows / rows_per_thread)));
}

// Bounds of `parts` consecutive key ranges holding about equal numbers of
// rows: range t is [bounds[t], bounds[t + 1]).
std::vector<arma::sword> key_ranges(const arma::Col<arma::sword>& keys, arma::sword n_keys, unsigned parts) {
  std::vector<uword> count(static_cast<std::size_t>(n_keys), 0);
  uword total = 0;
  for (const arma::sword k : keys)
    if (k >= 0) ++count[static_cast<std::size_t>(k)], ++total;
  std::vector<arma::sword> bounds{0};
  uword seen = 0;
  for (arma::sword k = 0; k < n_keys && bounds.size() < parts; ++k) {
    seen += count[static_cast<std::size_t>(k)];
    if (seen * parts >= total * bounds.size()) bounds.push_back(k + 1);
  }
  while (bounds.size() <= parts) bounds.push_back(n_keys);
  bounds.back() = n_keys;
  return bounds;
}

// Runs work(0) .. work(parts - 1), each on a thread of its own where one can
// be had (this thread takes part 0 and any part left without one), and
// rethrows the first exception a part threw once all have ended.
template <typename Work>
void run_parts(unsigned parts, Work&& work) {
  std::vector<std::exception_ptr> failed(parts);
  const auto part = [&](unsigned t) {
    try {
      work(t);
    } catch (...) {
      failed[t] = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  unsigned started = 1;
  try {
    for (; started < parts; ++started) pool.emplace_back(part, started);
  } catch (const std::system_error&) {
    // No more threads to be had: the parts left over run here.
  }
  part(0);
  for (unsigned t = started; t < parts; ++t) part(t);
  for (std::thread& th : pool) th.join();
  for (const std::exception_ptr& e : failed)
    if (e) std::rethrow_exception(e);
}

// Every stanza row, in row order, to its destination.
template <class Dest>
void stanza_rows(const arma::mat& xt, int back, int forward, bool binary, bool ordered, SumKind kind,
                 const Dest& dest) {
  if (ordered) {
    directed_stanza(xt, back, binary, kind.exact, dest);
  } else if (built_backwards(ordered, kind.exact, forward)) {
    // The rows go to their destinations in row order all the same.
    const arma::mat rows = undirected_stanza_backward(xt, back, binary);
    for (uword i = 0; i < rows.n_cols; ++i) {
      double* out = dest(i);
      if (out == nullptr) continue;
      const double* row = column(rows, i);
      for (uword k = 0; k < rows.n_rows; ++k) put<Dest::add>(out + k, row[k]);
    }
  } else {
    undirected_stanza_forward(xt, back, forward, binary, kind, dest);
  }
}

// Index of the last valid row, for sizing buffers that serve every unit row.
uword widest_row(const std::vector<int>& unit_rows, uword n) {
  uword widest = 0;
  for (int h : unit_rows)
    if (h >= 0 && static_cast<uword>(h) < n) widest = std::max(widest, static_cast<uword>(h));
  return widest;
}

// The unit's vector from its summed connection matrix.
arma::rowvec unit_vector(const arma::mat& total, bool ordered) {
  const uword p = total.n_rows;
  if (ordered) return arma::vectorise(total).as_row();
  // One code has no pairs: width choose_two(1) = 0.
  arma::rowvec out(p < 2 ? 0 : static_cast<uword>(choose_two(static_cast<int>(p))), arma::fill::none);
  if (p >= 2) fold_into(total.memptr(), p, out.memptr());
  return out;
}

// g = sum_k w_k x_k over rows 0..h, minus the weighted response row, read
// from the transposed codes so that each context row is contiguous.
void weighted_ground(const arma::mat& xt, const arma::vec& w, uword h, double* g) {
  const uword p = xt.n_rows;
  std::fill(g, g + p, 0.0);
  const double* wk = w.memptr();
  uword k = 0;
  // Four context rows per pass over g; each code still adds its rows in order.
  for (; k + 4 <= h + 1; k += 4) {
    const double *r0 = column(xt, k), *r1 = column(xt, k + 1), *r2 = column(xt, k + 2), *r3 = column(xt, k + 3);
    const double w0 = wk[k], w1 = wk[k + 1], w2 = wk[k + 2], w3 = wk[k + 3];
    for (uword a = 0; a < p; ++a) g[a] = (((g[a] + w0 * r0[a]) + w1 * r1[a]) + w2 * r2[a]) + w3 * r3[a];
  }
  for (; k <= h; ++k) {
    const double* row = column(xt, k);
    const double w0 = wk[k];
    for (uword a = 0; a < p; ++a) g[a] += w0 * row[a];
  }
  const double wh = wk[h];
  const double* resp = column(xt, h);
  for (uword a = 0; a < p; ++a) g[a] -= wh * resp[a];
}

// Row u of rows = m flattened column by column, without a temporary.
void store_row(arma::mat& rows, uword u, const arma::mat& m) {
  const double* src = m.memptr();
  for (uword k = 0; k < m.n_elem; ++k) rows.at(u, k) = src[k];
}

void check_weights(const arma::vec& w, uword h, const char* routine) {
  if (w.n_elem != h + 1)
    throw std::logic_error(std::string(routine) + ": decay_fn returned " +
                           std::to_string(w.n_elem) + " weights for response row " +
                           std::to_string(h) + "; expected " + std::to_string(h + 1));
}

// Values that are truncated to 32-bit integers must be finite and in range.
int truncate_to_int(double v, const char* what) {
  if (!(v > -2147483649.0 && v < 2147483648.0))
    throw std::invalid_argument(std::string("apply_tensor_unit: ") + what + " " +
                                std::to_string(v) + " is not within the 32-bit integer range");
  return static_cast<int>(v);
}

}  // namespace

arma::mat connection_matrix(const arma::rowvec& ground, const arma::rowvec& response, bool ordered,
                            double response_weight) {
  const uword p = response.n_elem;
  if (ground.n_elem != p) {
    // The matrix form adds a ground x response and a response x response
    // product, so its size check reports those shapes.
    throw std::logic_error("addition: incompatible matrix dimensions: " + std::to_string(ground.n_elem) +
                           "x" + std::to_string(p) + " and " + std::to_string(p) + "x" +
                           std::to_string(p));
  }
  arma::mat m(p, p, arma::fill::none);
  if (p > 0) connection_block(ground.memptr(), response.memptr(), p, response_weight, ordered, m.memptr());
  return m;
}

arma::mat accumulate_stanza(const arma::mat& codes_t, int window_back, int window_forward,
                            bool binary, bool ordered) {
  const uword K = stanza_width(codes_t, ordered);
  const SumKind kind = sum_kind(codes_t);
  if (built_backwards(ordered, kind.exact, window_forward))
    return undirected_stanza_backward(codes_t, window_back, binary);
  arma::mat out = new_block(K, codes_t.n_cols);
  stanza_rows(codes_t, window_back, window_forward, binary, ordered, kind, StoreRows{out});
  return out;
}

void accumulate_stanza_into(const arma::mat& codes_t, const arma::Col<arma::sword>& keys, arma::mat& out_t,
                            int window_back, int window_forward, bool binary, bool ordered) {
  const uword K = stanza_width(codes_t, ordered);
  if (keys.n_elem != codes_t.n_cols)
    throw std::invalid_argument("accumulate_stanza_into: keys has " + std::to_string(keys.n_elem) +
                                " entries for " + std::to_string(codes_t.n_cols) + " rows of codes");
  if (out_t.n_rows != K)
    throw std::invalid_argument("accumulate_stanza_into: out has " + std::to_string(out_t.n_rows) +
                                " columns; " + std::to_string(codes_t.n_rows) + " codes make " +
                                std::to_string(K) + " connections");
  // Every key is checked before anything is written.
  for (uword i = 0; i < keys.n_elem; ++i)
    if (keys[i] >= static_cast<arma::sword>(out_t.n_cols))
      throw std::out_of_range("accumulate_stanza_into: keys[" + std::to_string(i) + "] = " +
                              std::to_string(keys[i]) + " is outside the " + std::to_string(out_t.n_cols) +
                              " rows of out");
  // So are the windows: no sum is left half made by a bad one.
  if (!ordered)
    for (uword i = 0; i < codes_t.n_cols; ++i)
      stanza_window(static_cast<std::int64_t>(i), static_cast<std::int64_t>(codes_t.n_cols), window_back,
                    window_forward);
  const SumKind kind = sum_kind(codes_t);
  const auto n_keys = static_cast<arma::sword>(out_t.n_cols);
  const unsigned threads = stanza_threads(codes_t.n_cols, ordered, kind.exact, window_forward);
  if (threads < 2) {
    stanza_rows(codes_t, window_back, window_forward, binary, ordered, kind, AddByKey{keys, out_t, 0, n_keys});
    return;
  }
  // Each thread owns a range of keys and adds that range's rows in row order,
  // so every sum is formed exactly as on one thread.
  const std::vector<arma::sword> bounds = key_ranges(keys, n_keys, threads);
  run_parts(threads, [&](unsigned t) {
    stanza_rows(codes_t, window_back, window_forward, binary, ordered, kind,
                AddByKey{keys, out_t, bounds[t], bounds[t + 1]});
  });
}

namespace {

void check_slices_arguments(const arma::mat& codes_t, const arma::Col<arma::sword>& bounds,
                            const arma::Col<arma::sword>& cells, arma::uword n_units, arma::uword n_slices,
                            const arma::mat& axes_t, int window_back, int window_forward) {
  const std::string name = "accumulate_stanza_slices: ";
  const uword n = codes_t.n_cols, K = stanza_width(codes_t, false);
  if (window_back < 1 || window_back == unbounded_window)
    throw std::invalid_argument(name + "window_back must be at least 1 and bounded, not " +
                                std::to_string(window_back));
  if (window_forward < 0 || window_forward == unbounded_window)
    throw std::invalid_argument(name + "window_forward must be at least 0 and bounded, not " +
                                std::to_string(window_forward));
  if (n_slices == 0) throw std::invalid_argument(name + "n_slices must be at least 1");
  if (axes_t.n_cols != K)
    throw std::invalid_argument(name + "axes has " + std::to_string(axes_t.n_cols) + " rows; " +
                                std::to_string(codes_t.n_rows) + " codes make " + std::to_string(K) +
                                " connections");
  if (cells.n_elem != n)
    throw std::invalid_argument(name + "cells has " + std::to_string(cells.n_elem) + " entries for " +
                                std::to_string(n) + " rows of codes");
  bool cut = bounds.n_elem >= 1 && bounds[0] == 0 && bounds[bounds.n_elem - 1] == static_cast<arma::sword>(n);
  for (uword c = 1; cut && c < bounds.n_elem; ++c) cut = bounds[c] >= bounds[c - 1];
  if (!cut)
    throw std::invalid_argument(name + "bounds must start at 0, never decrease and end at the " +
                                std::to_string(n) + " rows of codes");
  if (n_units > 0 && n_slices > std::numeric_limits<arma::sword>::max() / n_units)
    throw std::overflow_error(name + "too many cells");
  const auto n_cells = static_cast<arma::sword>(n_units * n_slices);
  for (uword i = 0; i < n; ++i)
    if (cells[i] < 0 || cells[i] >= n_cells)
      throw std::out_of_range(name + "cells[" + std::to_string(i) + "] = " + std::to_string(cells[i]) +
                              " is outside the " + std::to_string(n_cells) + " cells");
}

// Each cell's rows in row order: rows[first[c]] .. rows[first[c + 1] - 1].
struct CellRows {
  std::vector<uword> first, rows;
};

CellRows rows_by_cell(const arma::Col<arma::sword>& cells, uword n_cells) {
  CellRows out{std::vector<uword>(n_cells + 1, 0), std::vector<uword>(cells.n_elem)};
  for (const arma::sword c : cells) ++out.first[static_cast<uword>(c) + 1];
  for (uword c = 0; c < n_cells; ++c) out.first[c + 1] += out.first[c];
  std::vector<uword> next(out.first.begin(), out.first.end() - 1);
  for (uword i = 0; i < cells.n_elem; ++i) out.rows[next[static_cast<uword>(cells[i])]++] = i;
  return out;
}

// Sum of a[k] * b[k] in four interleaved partial sums, so that no addition
// waits on the one before.
double dot4(const double* a, const double* b, uword n) {
  double part[4] = {0.0, 0.0, 0.0, 0.0};
  uword k = 0;
  for (; k + 4 <= n; k += 4)
    for (uword j = 0; j < 4; ++j) part[j] += a[k + j] * b[k + j];
  for (; k < n; ++k) part[0] += a[k] * b[k];
  return (part[0] + part[1]) + (part[2] + part[3]);
}

// What placing a cell needs (see SlicedNetworks::cells), written to out;
// axes is K x D, one axis per column.
void cell_products(const double* cell, uword K, const arma::mat& axes, double* out) {
  const uword D = axes.n_cols;
  for (uword d = 0; d < D; ++d) out[d] = dot4(cell, column(axes, d), K);
  const double sq = dot4(cell, cell, K);
  // Only a zero square needs a look at the weights: tiny ones underflow.
  const bool active = sq != 0.0 || std::any_of(cell, cell + K, [](double v) { return v != 0.0; });
  double length = std::sqrt(sq);
  if (!std::isfinite(length) || (length == 0.0 && active))
    length = arma::norm(arma::vec(const_cast<double*>(cell), K, false, true));
  out[D] = sq;
  out[D + 1] = active ? 1.0 : 0.0;
  out[D + 2] = length;
}

// Units [u0, u1): their cells accumulated in a scratch block, folded into
// their networks and multiplied with the axes.
void accumulate_units(const arma::mat& xt, const std::vector<uword>& conv_start, const std::vector<uword>& conv_end,
                      const CellRows& by_cell, uword T, const arma::mat& axes, int back, int forward, bool binary,
                      SumKind kind, uword u0, uword u1, SlicedNetworks& out) {
  const uword K = out.networks.n_rows;
  RowRangeSum whole(xt, kind.exact), lead(xt, kind.exact), trail(xt, kind.exact);
  UndirectedRow row(xt.n_rows, binary, kind.sparse);
  arma::mat scratch(K, T, arma::fill::none);
  const uword b = static_cast<uword>(back - 1), f = static_cast<uword>(forward);
  for (uword u = u0; u < u1; ++u) {
    scratch.zeros();
    for (uword t = 0; t < T; ++t) {
      const uword c = u * T + t;
      for (uword j = by_cell.first[c]; j < by_cell.first[c + 1]; ++j) {
        const uword i = by_cell.rows[j], cs = conv_start[i], ce = conv_end[i];
        // The window of row i with zeros before and after its conversation:
        // rows i - b .. i + f, of which the lead is the b rows before i and
        // the trail the f rows after it.
        const uword lo = i - cs >= b ? i - b : cs, hi = std::min(ce, i + f + 1);
        const double* s = whole.move_to(lo, hi);
        const double* l = b > 0 ? lead.move_to(lo, i) : nullptr;
        const double* tr = f > 0 ? trail.move_to(i + 1, hi) : nullptr;
        row.write<true>(s, l, tr, column(scratch, t));
      }
    }
    double* net = column(out.networks, u);
    std::copy(column(scratch, 0), column(scratch, 0) + K, net);
    for (uword t = 1; t < T; ++t) {
      const double* cell = column(scratch, t);
      for (uword k = 0; k < K; ++k) net[k] += cell[k];
    }
    for (uword t = 0; t < T; ++t) cell_products(column(scratch, t), K, axes, column(out.cells, u * T + t));
  }
}

}  // namespace

SlicedNetworks accumulate_stanza_slices(const arma::mat& codes_t, const arma::Col<arma::sword>& bounds,
                                        const arma::Col<arma::sword>& cells, arma::uword n_units,
                                        arma::uword n_slices, const arma::mat& axes_t, int window_back,
                                        int window_forward, bool binary) {
  check_slices_arguments(codes_t, bounds, cells, n_units, n_slices, axes_t, window_back, window_forward);
  const uword n = codes_t.n_cols, K = stanza_width(codes_t, false), T = n_slices;
  SlicedNetworks out{new_block(K, n_units), arma::mat(axes_t.n_rows + 3, n_units * T, arma::fill::none)};
  std::vector<uword> conv_start(n), conv_end(n);
  for (uword c = 0; c + 1 < bounds.n_elem; ++c)
    for (auto i = static_cast<uword>(bounds[c]); i < static_cast<uword>(bounds[c + 1]); ++i) {
      conv_start[i] = static_cast<uword>(bounds[c]);
      conv_end[i] = static_cast<uword>(bounds[c + 1]);
    }
  const CellRows by_cell = rows_by_cell(cells, n_units * T);
  const SumKind kind = sum_kind(codes_t);
  const arma::mat axes = axes_t.t();  // each axis contiguous
  const auto work = [&](uword u0, uword u1) {
    accumulate_units(codes_t, conv_start, conv_end, by_cell, T, axes, window_back, window_forward, binary, kind,
                     u0, u1, out);
  };
  const unsigned threads = stanza_threads(n, false, true, window_forward);
  if (threads < 2 || n_units < 2) {
    work(0, n_units);
    return out;
  }
  // Ranges of units holding about equal numbers of rows.
  std::vector<uword> cut{0};
  for (uword u = 0; u < n_units && cut.size() < threads; ++u)
    if (by_cell.first[(u + 1) * T] * threads >= n * cut.size()) cut.push_back(u + 1);
  while (cut.size() <= threads) cut.push_back(n_units);
  cut.back() = n_units;
  run_parts(threads, [&](unsigned t) { work(cut[t], cut[t + 1]); });
  return out;
}

arma::mat row_connections(const arma::mat& codes_t, bool binary) {
  const uword p = static_cast<uword>(code_count(codes_t)), n = codes_t.n_cols;
  arma::mat out = new_block(choose_two(static_cast<int>(p)), n);
  for (uword i = 0; i < n; ++i)
    cooccurrence_row<false>(column(codes_t, i), nullptr, nullptr, p, binary, column(out, i));
  return out;
}

arma::mat rolling_window_sum(const arma::mat& codes_t, int window_size) {
  if (window_size <= 0) return codes_t;
  const uword p = codes_t.n_rows, n = codes_t.n_cols;
  arma::mat out_t(p, n, arma::fill::none);
  RowRangeSum window(codes_t, sum_kind(codes_t).exact);
  for (uword i = 0; i < n; ++i) {
    const std::int64_t start = std::max<std::int64_t>(0, static_cast<std::int64_t>(i) - window_size + 1);
    const double* s = window.move_to(static_cast<uword>(start), i + 1);
    std::copy(s, s + p, column(out_t, i));
  }
  return out_t;
}

int flat_index(const std::vector<int>& indices, const std::vector<int>& dims) {
  if (indices.size() != dims.size())
    throw std::invalid_argument("Number of indices must match number of dimensions.");
  // Unsigned arithmetic wraps where signed 64-bit would overflow; the low 32
  // bits, which are all that is returned, are the same.
  std::uint64_t index = 0, stride = 1;
  for (std::size_t k = 0; k < dims.size(); ++k) {
    index += static_cast<std::uint64_t>(static_cast<std::int64_t>(indices[k])) * stride;
    stride *= static_cast<std::uint64_t>(static_cast<std::int64_t>(dims[k]));
  }
  return static_cast<int>(static_cast<std::uint32_t>(index));
}

arma::rowvec accumulate_unit(const arma::mat& xt, const std::vector<int>& unit_rows,
                             const DecayFn& decay, bool ordered) {
  const uword n = xt.n_cols, p = xt.n_rows;
  arma::mat total(p, p, arma::fill::zeros), m(p, p, arma::fill::none);
  std::vector<double> g(p);
  // distances[k] = widest - k; the last h+1 entries are h, h-1, ..., 0.
  const uword widest = widest_row(unit_rows, n);
  arma::vec distances(widest + 1);
  for (uword k = 0; k <= widest; ++k) distances[k] = static_cast<double>(widest - k);
  for (int row : unit_rows) {
    if (row == 0) continue;
    if (row < 0 || static_cast<uword>(row) >= n)
      throw std::out_of_range("accumulate_unit: unit_rows entry " + std::to_string(row) +
                              " is outside the " + std::to_string(n) + " rows of codes");
    const uword h = static_cast<uword>(row);
    const arma::vec view(distances.memptr() + (widest - h), h + 1, false, true);
    const arma::vec w = decay(view);
    check_weights(w, h, "accumulate_unit");
    weighted_ground(xt, w, h, g.data());
    connection_block(g.data(), column(xt, h), p, 1.0, ordered, m.memptr());
    total += m;
  }
  return unit_vector(total, ordered);
}

UnitNetworks accumulate_unit_with_rows(const arma::mat& xt, const std::vector<int>& unit_rows,
                                       const RowDecayFn& decay, bool ordered) {
  const uword n = xt.n_cols, p = xt.n_rows;
  arma::mat total(p, p, arma::fill::zeros), m(p, p, arma::fill::none);
  arma::mat per_row(unit_rows.size(), p * p, arma::fill::zeros);
  std::vector<double> g(p);
  const uword widest = widest_row(unit_rows, n);
  const arma::uvec indices = arma::regspace<arma::uvec>(0, widest);
  for (uword u = 0; u < unit_rows.size(); ++u) {
    const int row = unit_rows[u];
    if (row < 0)
      throw std::logic_error("accumulate_unit_with_rows: unit_rows entry " + std::to_string(row) +
                             " is negative");
    // Checked before the callback so that a huge index never becomes a huge
    // index array.
    if (static_cast<uword>(row) >= n)
      throw std::out_of_range("accumulate_unit_with_rows: unit_rows entry " + std::to_string(row) +
                              " is outside the " + std::to_string(n) + " rows of codes");
    const uword h = static_cast<uword>(row);
    const arma::uvec view(const_cast<arma::uword*>(indices.memptr()), h + 1, false, true);
    const arma::vec w = decay(row, view);
    check_weights(w, h, "accumulate_unit_with_rows");
    weighted_ground(xt, w, h, g.data());
    connection_block(g.data(), column(xt, h), p, 1.0, ordered, m.memptr());
    total += m;
    store_row(per_row, u, m);
  }
  return UnitNetworks{unit_vector(total, ordered), std::move(per_row)};
}

TensorNetworks apply_tensor_unit(const arma::vec& tensor, const std::vector<int>& dims,
                                 const std::vector<int>& /*dims_sender*/,
                                 const std::vector<int>& dims_receiver,
                                 const std::vector<int>& /*dims_mode*/,
                                 const arma::Mat<arma::sword>& context_lookup,
                                 const std::vector<int>& unit_rows, const arma::mat& xt,
                                 const arma::vec& times, bool ordered) {
  const uword n = xt.n_cols, p = xt.n_rows, factors = context_lookup.n_cols;
  const bool single = dims.size() == 1 && dims[0] == 2;

  // Everything below indexes tensor, times, codes and context_lookup without
  // further checks, so every requirement is established here first.
  int single_weight = 0, single_window = 0;
  if (single) {
    if (tensor.n_elem < 2)
      throw std::invalid_argument("apply_tensor_unit: tensor must hold [weight, window] when dims is [2], got " +
                                  std::to_string(tensor.n_elem) + " entries");
    single_weight = truncate_to_int(tensor[0], "tensor weight");
    single_window = truncate_to_int(tensor[1], "tensor window");
  }
  for (int axis : dims_receiver)
    if (axis < 0 || static_cast<uword>(axis) > factors)
      throw std::invalid_argument("apply_tensor_unit: dims_receiver entry " + std::to_string(axis) +
                                  " is not a tensor axis 0 ... " + std::to_string(factors));
  if (times.n_elem < n)
    throw std::invalid_argument("apply_tensor_unit: times has " + std::to_string(times.n_elem) +
                                " entries for " + std::to_string(n) + " rows of codes");
  uword widest = 0;
  for (int row : unit_rows) {
    if (row < 0 || static_cast<uword>(row) >= n)
      throw std::out_of_range("apply_tensor_unit: unit_rows entry " + std::to_string(row) +
                              " is outside the " + std::to_string(n) + " rows of codes");
    if (factors > 0 && static_cast<uword>(row) >= context_lookup.n_rows)
      throw std::out_of_range("apply_tensor_unit: unit_rows entry " + std::to_string(row) +
                              " is outside the " + std::to_string(context_lookup.n_rows) +
                              " rows of context_lookup");
    widest = std::max(widest, static_cast<uword>(row));
  }
  if (!single && !unit_rows.empty() && dims.size() != factors + 1)
    throw std::invalid_argument("Number of indices must match number of dimensions.");

  // A flat index splits into the sender part (levels of the ground row on
  // non-receiver axes), the receiver part (levels of the response row) and
  // the kind; both parts are formed once per row, wrapping like flat_index.
  std::vector<std::uint64_t> sender, receiver;
  std::uint64_t kind_stride = 0;
  if (!single && !unit_rows.empty()) {
    std::vector<std::uint64_t> stride(factors + 1);
    std::vector<bool> is_receiver(factors + 1, false);
    for (int axis : dims_receiver) is_receiver[static_cast<uword>(axis)] = true;
    std::uint64_t s = 1;
    for (uword f = 0; f <= factors; ++f) {
      stride[f] = s;
      s *= static_cast<std::uint64_t>(static_cast<std::int64_t>(dims[f]));
    }
    kind_stride = stride[factors];
    sender.assign(widest + 1, 0);
    receiver.assign(widest + 1, 0);
    for (uword f = 0; f < factors; ++f) {
      for (uword k = 0; k <= widest; ++k) {
        const std::uint64_t term = static_cast<std::uint64_t>(context_lookup(k, f)) * stride[f];
        (is_receiver[f] ? receiver[k] : sender[k]) += term;
      }
    }
  }
  const double* t = tensor.memptr();
  const auto lookup = [&](std::uint64_t address, uword row) {
    const std::int64_t index = static_cast<std::int32_t>(static_cast<std::uint32_t>(address));
    if (index < 0 || static_cast<uword>(index) >= tensor.n_elem)
      throw std::out_of_range("apply_tensor_unit: tensor index " + std::to_string(index) + " for row " +
                              std::to_string(row) + " is outside the " + std::to_string(tensor.n_elem) +
                              " entries of tensor");
    return t[index];
  };

  arma::mat total(p, p, arma::fill::zeros), m(p, p, arma::fill::none);
  arma::mat per_row(unit_rows.size(), p * p, arma::fill::zeros);
  std::vector<double> g(p);
  const double* tm = times.memptr();
  for (uword u = 0; u < unit_rows.size(); ++u) {
    const uword r = static_cast<uword>(unit_rows[u]);
    const double tr = tm[r];
    std::fill(g.begin(), g.end(), 0.0);
    const std::uint64_t from_response = single ? 0 : receiver[r];
    for (uword k = r; k-- > 0;) {
      double weight;
      if (single) {
        if (!(tm[k] + static_cast<double>(single_window) > tr)) continue;
        weight = static_cast<double>(single_weight);
      } else {
        const std::uint64_t base = sender[k] + from_response;
        if (!(tm[k] + lookup(base + kind_stride, k) > tr)) continue;
        weight = lookup(base, k);
      }
      const double* row = column(xt, k);
      for (uword a = 0; a < p; ++a) g[a] += weight * row[a];
    }
    const int response_weight =
        single ? single_weight : truncate_to_int(lookup(sender[r] + receiver[r], r), "response weight");
    connection_block(g.data(), column(xt, r), p, static_cast<double>(response_weight), ordered, m.memptr());
    total += m;
    store_row(per_row, u, m);
  }
  return TensorNetworks{arma::vectorise(total).as_row(), std::move(per_row)};
}

WeightModel parse_weight_model(const std::variant<bool, std::string>& weight) {
  if (const bool* flag = std::get_if<bool>(&weight)) return *flag ? WeightModel::binary : WeightModel::product;
  const std::string& given = std::get<std::string>(weight);
  std::string name = given;
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (name == "binary") return WeightModel::binary;
  if (name == "product") return WeightModel::product;
  if (name == "sqrt") return WeightModel::sqrt;
  if (name == "log1p" || name == "log") return WeightModel::log1p;
  throw std::invalid_argument("Unknown weight model '" + given +
                              "'; expected one of 'binary', 'product', 'sqrt', 'log1p'.");
}

namespace {

// Shape of the per-row output and how an input row becomes one.
struct RowPlan {
  uword width;     // output entries per row
  uword side = 0;  // fold side (unordered)
  bool pad = false;  // unordered row not of length side*side
};

RowPlan plan_rows(const arma::mat& row_conn_t, int n_codes, bool ordered, const char* routine) {
  const std::int64_t p = n_codes;
  RowPlan plan{};
  if (ordered) {
    if (p * p > std::numeric_limits<int>::max())
      throw std::overflow_error(std::string(routine) + ": n_codes^2 does not fit in a 32-bit integer");
    plan.width = static_cast<uword>(p * p);
  } else {
    plan.width = static_cast<uword>(choose_two(n_codes));
  }
  if (row_conn_t.n_cols == 0) return plan;  // no row is stored, nothing to mismatch
  const uword given = row_conn_t.n_rows;
  if (ordered) {
    if (given != plan.width)
      throw std::logic_error(std::string(routine) + ": row_conn has " + std::to_string(given) +
                             " columns; expected n_codes^2 = " + std::to_string(plan.width));
    return plan;
  }
  plan.side = static_cast<uword>(std::round(std::sqrt(static_cast<double>(given))));
  // A side below 2 has no pairs; that is an error only when pairs are expected.
  if (plan.side < 2) {
    if (plan.width == 0) return plan;
    throw std::out_of_range("trimatu_ind(): requested diagonal is out of bounds");
  }
  const uword folded = plan.side * (plan.side - 1) / 2;
  if (folded != plan.width)
    throw std::logic_error(std::string(routine) + ": row_conn rows fold to " + std::to_string(folded) +
                           " pairs; expected choose_two(n_codes) = " + std::to_string(plan.width));
  plan.pad = given != plan.side * plan.side;
  return plan;
}

// log1p is the one costly transformation; count data repeat a handful of
// values, so results are remembered by bit pattern (exactly the same
// values, just not recomputed).
class Log1pMemo {
 public:
  Log1pMemo() {
    // log1p(+0) = +0, so the all-zero start is already a correct entry.
    std::fill(std::begin(key_), std::end(key_), std::uint64_t(0));
    std::fill(std::begin(value_), std::end(value_), 0.0);
  }
  double operator()(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const std::size_t slot = static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 56);
    if (key_[slot] != bits) {
      key_[slot] = bits;
      value_[slot] = std::log1p(v);
    }
    return value_[slot];
  }

 private:
  std::uint64_t key_[256];
  double value_[256];
};

void transform_row(double* v, uword k, WeightModel model, bool ordered, Log1pMemo& log1p) {
  switch (model) {
    case WeightModel::binary:
      if (!ordered)
        for (uword j = 0; j < k; ++j) v[j] = binarize(v[j]);
      break;
    case WeightModel::product: break;
    case WeightModel::sqrt: detail::sqrt_in_place(v, k); break;
    case WeightModel::log1p:
      for (uword j = 0; j < k; ++j) v[j] = log1p(v[j]);
      break;
  }
}

// Writes every finished row (fold + weight model) to row_out(i), in order,
// and hands it to done(row) once it is complete.
template <typename RowOut, typename Done>
void each_finished_row(const arma::mat& row_conn_t, const RowPlan& plan, bool ordered, WeightModel model,
                       RowOut row_out, Done done) {
  const uword n = row_conn_t.n_cols, given = row_conn_t.n_rows;
  std::vector<double> square(plan.pad ? plan.side * plan.side : 0);
  Log1pMemo log1p;
  for (uword i = 0; i < n; ++i) {
    const double* src = column(row_conn_t, i);
    double* dst = row_out(i);
    if (ordered) {
      std::copy(src, src + plan.width, dst);
    } else if (plan.width > 0) {
      if (plan.pad) {
        // The fold reads the first side*side values, zero-padded.
        const uword used = std::min<uword>(given, square.size());
        std::copy(src, src + used, square.begin());
        std::fill(square.begin() + used, square.end(), 0.0);
        src = square.data();
      }
      fold_into(src, plan.side, dst);
    }
    transform_row(dst, plan.width, model, ordered, log1p);
    done(static_cast<const double*>(dst));
  }
}

}  // namespace

arma::mat finalize_row_connections(const arma::mat& row_conn_t, int n_codes, bool ordered,
                                   WeightModel model) {
  const RowPlan plan = plan_rows(row_conn_t, n_codes, ordered, "finalize_row_connections");
  arma::mat out = new_block(plan.width, row_conn_t.n_cols);
  if (plan.width == 0 || row_conn_t.n_cols == 0) return out;
  each_finished_row(
      row_conn_t, plan, ordered, model, [&](uword i) { return column(out, i); }, [](const double*) {});
  return out;
}

arma::rowvec aggregate_row_connections(const arma::mat& row_conn_t, int n_codes, bool ordered,
                                       WeightModel model) {
  const RowPlan plan = plan_rows(row_conn_t, n_codes, ordered, "aggregate_row_connections");
  arma::rowvec total(plan.width, arma::fill::zeros);
  if (plan.width == 0 || row_conn_t.n_cols == 0) return total;
  double* acc = total.memptr();
  const uword k = plan.width;
  if (ordered && (model == WeightModel::binary || model == WeightModel::product)) {
    // Raw counts: the rows are summed as they stand.
    for (uword i = 0; i < row_conn_t.n_cols; ++i) {
      const double* src = column(row_conn_t, i);
      for (uword j = 0; j < k; ++j) acc[j] += src[j];
    }
    return total;
  }
  std::vector<double> scratch(k);
  each_finished_row(
      row_conn_t, plan, ordered, model, [&](uword) { return scratch.data(); },
      [&](const double* row) {
        for (uword j = 0; j < k; ++j) acc[j] += row[j];
      });
  return total;
}

}  // namespace vorn
