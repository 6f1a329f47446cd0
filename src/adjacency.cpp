#include "vorn/adjacency.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace vorn {

int choose_two(int n) {
  // The count is a 32-bit value by contract; a larger product would be
  // undefined behaviour, so it is refused instead.
  const std::int64_t product = static_cast<std::int64_t>(n) * (static_cast<std::int64_t>(n) - 1);
  if (product > INT32_MAX)
    throw std::overflow_error("choose_two: n*(n-1) = " + std::to_string(product) +
                              " does not fit in a 32-bit integer");
  return static_cast<int>(product) / 2;
}

arma::umat connection_indices(int len, int row) {
  const arma::uword k = static_cast<arma::uword>(std::max(choose_two(len), 0));
  arma::umat pairs(2, k, arma::fill::zeros);
  arma::umat picked(1, k, arma::fill::zeros);
  arma::uword t = 0;
  for (int i = 1; i < len; ++i) {
    for (int j = 0; j < i; ++j, ++t) {
      pairs(0, t) = j;
      pairs(1, t) = i;
      if (row == 0) picked(0, t) = j;
      if (row == 1) picked(0, t) = i;
    }
  }
  return row == -1 ? pairs : picked;
}

arma::rowvec code_connections(const arma::rowvec& v) {
  const int n = static_cast<int>(std::min<arma::uword>(v.n_elem, INT32_MAX));
  if (n < 2) return arma::rowvec();
  arma::rowvec out(choose_two(n), arma::fill::none);
  double* dst = out.memptr();
  for (int i = 1; i < n; ++i)
    for (int j = 0; j < i; ++j) *dst++ = v[j] * v[i];
  return out;
}

arma::rowvec fold_directed_network(const arma::vec& v) {
  const int n = static_cast<int>(std::round(std::sqrt(static_cast<double>(v.n_elem))));
  arma::mat m(n, n, arma::fill::zeros);
  const arma::uword used = std::min<arma::uword>(v.n_elem, m.n_elem);
  std::copy(v.memptr(), v.memptr() + used, m.memptr());
  const arma::mat s = m + m.t();
  // trimatu_ind rejects offset 1 on matrices below 2 x 2 (out_of_range).
  return s.elem(arma::trimatu_ind(arma::size(s), 1)).as_row();
}

arma::rowvec network_to_vector(const arma::mat& x, bool full) {
  if (full) return arma::vectorise(x).as_row();
  // The lower part is formed but never reaches the strict upper positions, so
  // the result is the upper triangle of x as it stands.
  const arma::mat both = arma::trimatu(x, 1) + arma::trimatl(x, -1);
  return both.elem(arma::trimatu_ind(arma::size(both), 1)).as_row();
}

std::vector<std::string> connection_names(const std::vector<std::string>& v) {
  const int n = static_cast<int>(std::min<std::size_t>(v.size(), INT32_MAX));
  std::vector<std::string> names;
  if (n < 2) return names;
  names.reserve(static_cast<std::size_t>(choose_two(n)));
  for (int i = 1; i < n; ++i)
    for (int j = 0; j < i; ++j) names.push_back(v[j] + " & " + v[i]);
  return names;
}

}  // namespace vorn
