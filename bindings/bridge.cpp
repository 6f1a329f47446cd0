/*
 * Converts between NumPy arrays and Armadillo matrices. The two store matrices in opposite orders,
 * so a conversion either reorders elements into a new buffer or reinterprets the same memory as
 * the transpose. Borrowed views do not own their memory and depend on the argument staying alive,
 * while result arrays hold a capsule that frees their storage. Functions that create or inspect
 * Python objects need the interpreter lock; the view and copy helpers for array arguments can run
 * without it.
 */
#include "bridge.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace bridge {

namespace {

// Copies a row-major rows x cols block into column-major order. Tiles keep
// both sides in cache; Armadillo's own transpose is elementwise for narrow
// matrices, which are the common shape here (many rows, few columns).
template <typename T>
void transpose_copy(const T* src, std::size_t rows, std::size_t cols, T* dst) {
  // A 32x32 tile of doubles is 8 KiB. The std::min calls shorten the last tile, so 70 rows are
  // handled as 0-31, 32-63 and 64-69.
  constexpr std::size_t tile = 32;
  for (std::size_t i0 = 0; i0 < rows; i0 += tile) {
    const std::size_t i1 = std::min(i0 + tile, rows);
    for (std::size_t j0 = 0; j0 < cols; j0 += tile) {
      const std::size_t j1 = std::min(j0 + tile, cols);
      // In a 2x3 block, element (1, 0) moves from src[3] to dst[1].
      for (std::size_t i = i0; i < i1; ++i)
        for (std::size_t j = j0; j < j1; ++j) dst[i + j * rows] = src[i * cols + j];
    }
  }
}

template <typename T>
arma::Mat<T> from_row_major(const T* data, std::size_t rows, std::size_t cols) {
  // Zeroing is skipped because transpose_copy writes every element.
  arma::Mat<T> out(rows, cols, arma::fill::none);
  transpose_copy(data, rows, cols, out.memptr());
  return out;
}

template <typename T>
nb::ndarray<nb::numpy, T, nb::ndim<2>> to_row_major(const arma::Mat<T>& m) {
  const std::size_t rows = m.n_rows, cols = m.n_cols;
  Buffer<T> buffer = new_buffer<T>(rows * cols);
  // The pointer is taken now because hand_to_capsule releases the buffer and leaves it null.
  T* data = buffer.get();
  // Column-major rows x cols storage, read as row-major cols x rows.
  transpose_copy(m.memptr(), cols, rows, data);
  return nb::ndarray<nb::numpy, T, nb::ndim<2>>(data, {rows, cols}, hand_to_capsule(buffer));
}

}  // namespace

arma::mat to_mat(const F2& a) { return from_row_major(a.data(), a.shape(0), a.shape(1)); }

// A 3x4 array becomes a 4x3 matrix on the same memory. The last two constructor arguments mean no
// copy and a fixed size. Armadillo accepts only a non-const pointer here, hence the const_cast;
// callers must treat the matrix as read-only.
arma::mat transposed_view(const F2& a) {
  // An empty array may have no usable data pointer, so an owned empty matrix carries the swapped
  // dimensions instead.
  if (a.size() == 0) return arma::mat(a.shape(1), a.shape(0));
  return arma::mat(const_cast<double*>(a.data()), a.shape(1), a.shape(0), false, true);
}

arma::mat transposed_target(W2& a) {
  // Nothing can be written to an empty target, so an unconnected matrix of the right shape is
  // enough.
  if (a.size() == 0) return arma::mat(a.shape(1), a.shape(0));
  return arma::mat(a.data(), a.shape(1), a.shape(0), false, true);
}

bool overlaps(const F2& a, const W2& b) {
  // Without this test, an empty array whose pointer lies inside the other would count as
  // overlapping.
  if (a.size() == 0 || b.size() == 0) return false;
  const auto* a0 = reinterpret_cast<const char*>(a.data());
  const auto* b0 = reinterpret_cast<const char*>(b.data());
  // Half-open byte ranges: blocks that merely touch, such as [0, 80) and [80, 160), do not
  // overlap.
  return a0 < b0 + b.size() * sizeof(double) && b0 < a0 + a.size() * sizeof(double);
}

// This constructor form copies, so the vector outlives the array.
arma::vec to_col(const F1& a) { return arma::vec(a.data(), a.shape(0)); }

arma::rowvec to_row(const F1& a) { return arma::rowvec(a.data(), a.shape(0)); }

arma::Mat<arma::sword> to_imat(const I2& a) {
  return arma::conv_to<arma::Mat<arma::sword>>::from(from_row_major(a.data(), a.shape(0), a.shape(1)));
}

namespace {

// int64 indices side by side are already the native layout: an index array
// of millions of entries is read in place rather than copied.
arma::Col<arma::sword> borrowed_indices(const void* data, std::size_t n) {
  // The cast below reinterprets memory without converting values, so both types must have the same
  // width.
  static_assert(sizeof(arma::sword) == sizeof(int64_t), "indices are 64-bit");
  if (n == 0) return arma::Col<arma::sword>();
  return arma::Col<arma::sword>(static_cast<arma::sword*>(const_cast<void*>(data)), n, false, true);
}

}  // namespace

arma::Col<arma::sword> to_icol(const I1& a) { return borrowed_indices(a.data(), a.shape(0)); }

namespace {

template <typename T>
arma::Col<arma::sword> widened(const AnyI1& a, const char* name) {
  const T* data = static_cast<const T*>(a.data());
  // nanobind counts strides in elements, not bytes, and a reversed view has a negative one, hence
  // the signed arithmetic.
  const int64_t step = a.stride(0);
  arma::Col<arma::sword> out(a.shape(0));
  for (std::size_t i = 0; i < a.shape(0); ++i) {
    const T v = data[static_cast<int64_t>(i) * step];
    // Only 64-bit unsigned values can exceed int64, so the check is compiled for that type alone:
    // 2^63 is refused, 2^63 - 1 passes. Negative signed values go through unchanged.
    if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8)
      if (v > static_cast<T>(std::numeric_limits<int64_t>::max()))
        throw nb::index_error((std::string(name) + "[" + std::to_string(i) + "] = " + std::to_string(v) +
                               " is not a valid index").c_str());
    out[i] = static_cast<arma::sword>(v);
  }
  return out;
}

}  // namespace

arma::Col<arma::sword> index_col(const AnyI1& a, const char* name) {
  const nb::dlpack::dtype t = a.dtype();
  const auto code = static_cast<nb::dlpack::dtype_code>(t.code);
  if (t.lanes == 1 && code == nb::dlpack::dtype_code::Int) {
    switch (t.bits) {
      case 8: return widened<int8_t>(a, name);
      case 16: return widened<int16_t>(a, name);
      case 32: return widened<int32_t>(a, name);
      case 64:
        // With fewer than two elements the stride is irrelevant, so such arrays can be borrowed
        // too.
        if (a.stride(0) == 1 || a.shape(0) < 2) return borrowed_indices(a.data(), a.shape(0));
        return widened<int64_t>(a, name);
    }
  }
  if (t.lanes == 1 && code == nb::dlpack::dtype_code::UInt) {
    switch (t.bits) {
      case 8: return widened<uint8_t>(a, name);
      case 16: return widened<uint16_t>(a, name);
      case 32: return widened<uint32_t>(a, name);
      case 64: return widened<uint64_t>(a, name);
    }
  }
  // Floats, booleans and integer widths not listed above end up here.
  throw nb::type_error((std::string(name) + " must be an array of integers (indices), not of another kind").c_str());
}

R2 from_mat(const arma::mat& m) { return to_row_major(m); }

RI2 from_umat(const arma::umat& m) {
  return to_row_major(arma::conv_to<arma::Mat<int64_t>>::from(m));
}

R2 rows_from_transposed(arma::mat&& transposed) {
  const std::size_t rows = transposed.n_cols, cols = transposed.n_rows;
  // An empty matrix may have no buffer to hand over, so a new array keeps the shape, for instance
  // 0x6.
  if (transposed.n_elem == 0) return from_mat(arma::mat(rows, cols));
  // The matrix object itself moves to the heap. Armadillo stores small matrices inside the object,
  // so the data pointer must be read after this move, not before.
  auto held = std::make_unique<arma::mat>(std::move(transposed));
  double* data = held->memptr();
  // held keeps ownership until the capsule exists; if creating it throws, the matrix is still
  // freed. Releasing afterwards prevents a second delete.
  nb::capsule owner(held.get(), [](void* p) noexcept { delete static_cast<arma::mat*>(p); });
  held.release();
  return R2(data, {rows, cols}, owner);
}

nb::object index_object(const arma::uvec& v) {
  const std::size_t n = v.n_elem;
  Buffer<int64_t> buffer = new_buffer<int64_t>(n);
  int64_t* data = buffer.get();
  for (std::size_t k = 0; k < n; ++k) data[k] = static_cast<int64_t>(v[k]);
  return nb::cast(nb::ndarray<nb::numpy, int64_t, nb::ndim<1>>(data, {n}, hand_to_capsule(buffer)));
}

R1 from_vec(const double* data, std::size_t n) {
  Buffer<double> buffer = new_buffer<double>(n);
  double* out = buffer.get();
  // memcpy must not receive a null pointer, which an empty source may have.
  if (n > 0) std::memcpy(out, data, n * sizeof(double));
  return R1(out, {n}, hand_to_capsule(buffer));
}

namespace {

template <typename Array>
Array cast_array(nb::handle h) {
  Array out;
  if (!nb::try_cast(h, out, true)) {
    // python_error may be built only while a Python error is set, and a failed cast does not
    // always set one.
    if (PyErr_Occurred()) throw nb::python_error();
    throw std::bad_cast();
  }
  return out;
}

}  // namespace

// The converted array lives until the end of this statement, long enough for to_col to copy it.
arma::vec cast_col(nb::handle h) { return to_col(cast_array<F1>(h)); }

arma::mat cast_mat(nb::handle h) { return to_mat(cast_array<F2>(h)); }

std::vector<arma::mat> cast_mat_list(const nb::list& items) {
  std::vector<arma::mat> out;
  // The length is read again on each pass, because converting an item can run Python code that
  // changes the list.
  for (std::size_t i = 0; i < nb::len(items); ++i) {
    nb::object item = items[i];
    out.push_back(cast_mat(item));
  }
  return out;
}

arma::uvec to_index(const IntList& v) {
  arma::uvec out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<arma::uword>(static_cast<arma::sword>(v[i]));
  return out;
}

namespace {

void require_sequence(nb::handle h) {
  // Sets and generators fail this check although they could be iterated.
  if (!PySequence_Check(h.ptr())) throw std::bad_cast();
}

std::size_t sequence_length(nb::handle h) {
  const Py_ssize_t n = PySequence_Size(h.ptr());
  if (n < 0) throw nb::python_error();
  return static_cast<std::size_t>(n);
}

arma::uvec to_row_indices(nb::handle h) {
  require_sequence(h);
  std::vector<arma::uword> rows;
  rows.reserve(sequence_length(h));
  // Iterated items are appended, so a sequence whose length disagrees with its
  // items cannot write past the storage.
  for (nb::handle item : h) {
    std::uint64_t index = 0;
    // Unlike in to_index, a negative number does not wrap: it fails the unsigned conversion and
    // raises.
    if (!nb::try_cast(item, index, true)) {
      if (PyErr_Occurred()) throw nb::python_error();
      throw std::bad_cast();
    }
    rows.push_back(static_cast<arma::uword>(index));
  }
  return arma::uvec(rows);
}

}  // namespace

std::vector<vorn::GroupPair> to_group_pairs(const nb::list& group_pairs) {
  std::vector<vorn::GroupPair> pairs;
  const std::size_t k = nb::len(group_pairs);
  pairs.reserve(k);
  for (std::size_t i = 0; i < k; ++i) {
    nb::object pair = group_pairs[i];
    require_sequence(pair);
    if (sequence_length(pair) != 2)
      throw std::runtime_error("group_pairs[" + std::to_string(i) +
                               "] must be a length-2 sequence (a, b)");
    // PySequence_GetItem returns a new reference, so steal takes it over without another
    // increment; a null result means a Python error is pending.
    nb::object a = nb::steal(PySequence_GetItem(pair.ptr(), 0));
    if (!a.is_valid()) throw nb::python_error();
    nb::object b = nb::steal(PySequence_GetItem(pair.ptr(), 1));
    if (!b.is_valid()) throw nb::python_error();
    vorn::GroupPair converted;
    converted.a = to_row_indices(a);
    converted.b = to_row_indices(b);
    pairs.push_back(std::move(converted));
  }
  return pairs;
}

std::string shape_text(const nb::object& array) {
  const nb::tuple shape = nb::borrow<nb::tuple>(array.attr("shape"));
  std::string text;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (k) text += "x";
    text += std::to_string(nb::cast<std::size_t>(shape[k]));
  }
  return text;
}

void throw_non_finite(const char* name) {
  throw std::invalid_argument(std::string(name) +
                              " contains NaN or Inf — filter or impute rows with non-finite "
                              "values before calling");
}

void require_finite(const arma::mat& m, const char* name) {
  if (!m.is_finite()) throw_non_finite(name);
}

}  // namespace bridge
