#include "bridge.hpp"

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <typeinfo>

namespace bridge {

namespace {

// A row-major buffer of r x c is the column-major storage of the c x r
// transpose, so one cache-blocked transpose moves the data in either direction.
template <typename T>
arma::Mat<T> from_row_major(const T* data, std::size_t rows, std::size_t cols) {
  if (rows == 0 || cols == 0) return arma::Mat<T>(rows, cols, arma::fill::zeros);
  const arma::Mat<T> transposed(const_cast<T*>(data), cols, rows, false, true);
  return transposed.t();
}

template <typename T>
nb::ndarray<nb::numpy, T, nb::ndim<2>> to_row_major(const arma::Mat<T>& m) {
  const std::size_t rows = m.n_rows, cols = m.n_cols;
  auto buffer = std::make_unique<T[]>(std::max<std::size_t>(rows * cols, 1));
  if (rows * cols > 0) {
    arma::Mat<T> transposed(buffer.get(), cols, rows, false, true);
    transposed = m.t();
  }
  T* raw = buffer.release();
  nb::capsule owner(raw, [](void* p) noexcept { delete[] static_cast<T*>(p); });
  return nb::ndarray<nb::numpy, T, nb::ndim<2>>(raw, {rows, cols}, owner);
}

}  // namespace

arma::mat to_mat(const F2& a) { return from_row_major(a.data(), a.shape(0), a.shape(1)); }

arma::mat transposed_view(const F2& a) {
  if (a.size() == 0) return arma::mat(a.shape(1), a.shape(0));
  return arma::mat(const_cast<double*>(a.data()), a.shape(1), a.shape(0), false, true);
}

arma::vec to_col(const F1& a) { return arma::vec(a.data(), a.shape(0)); }

arma::rowvec to_row(const F1& a) { return arma::rowvec(a.data(), a.shape(0)); }

arma::Mat<arma::sword> to_imat(const I2& a) {
  const std::size_t rows = a.shape(0), cols = a.shape(1);
  arma::Mat<arma::sword> out(rows, cols, arma::fill::none);
  const int32_t* data = a.data();
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) out(i, j) = data[i * cols + j];
  return out;
}

R2 from_mat(const arma::mat& m) { return to_row_major(m); }

RI2 from_umat(const arma::umat& m) {
  return to_row_major(arma::conv_to<arma::Mat<int64_t>>::from(m));
}

R1 from_vec(const double* data, std::size_t n) {
  auto buffer = std::make_unique<double[]>(std::max<std::size_t>(n, 1));
  if (n > 0) std::memcpy(buffer.get(), data, n * sizeof(double));
  double* raw = buffer.release();
  nb::capsule owner(raw, [](void* p) noexcept { delete[] static_cast<double*>(p); });
  return R1(raw, {n}, owner);
}

namespace {

template <typename Array>
Array cast_array(nb::handle h) {
  Array out;
  if (!nb::try_cast(h, out, true)) {
    if (PyErr_Occurred()) throw nb::python_error();
    throw std::bad_cast();
  }
  return out;
}

}  // namespace

arma::vec cast_col(nb::handle h) { return to_col(cast_array<F1>(h)); }

arma::mat cast_mat(nb::handle h) { return to_mat(cast_array<F2>(h)); }

void require_finite(const arma::mat& m, const char* name) {
  if (!m.is_finite())
    throw std::invalid_argument(std::string(name) +
                                " contains NaN or Inf — filter or impute rows with non-finite "
                                "values before calling");
}

}  // namespace bridge
