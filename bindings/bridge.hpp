// The one place where Python values become native matrices and back.
#pragma once

#include "vorn/rotation.hpp"

#include <armadillo>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <memory>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace nb = nanobind;
using namespace nb::literals;

namespace bridge {

// Argument kinds. The framework converts other dtypes, memory orders and
// strided views into a temporary array of these kinds for the call.
using F1 = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using F2 = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using I2 = nb::ndarray<const int32_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using I1 = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
// An index array of any integer type, as the caller holds it (see index_col).
using AnyI1 = nb::ndarray<nb::ro, nb::ndim<1>, nb::device::cpu>;
// A float64 array written in place; registered with noconvert() so that it is
// the caller's own array, never a converted temporary.
using W2 = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// Result kinds: fresh capsule-owned row-major buffers.
using R1 = nb::ndarray<nb::numpy, double, nb::ndim<1>>;
using R2 = nb::ndarray<nb::numpy, double, nb::ndim<2>>;
using RI2 = nb::ndarray<nb::numpy, int64_t, nb::ndim<2>>;

using IntList = std::vector<int>;
using StrList = std::vector<std::string>;
using BoolOrStr = std::variant<bool, std::string>;

// array[i, j] becomes matrix (i, j).
arma::mat to_mat(const F2& a);
arma::vec to_col(const F1& a);
arma::rowvec to_row(const F1& a);
arma::Mat<arma::sword> to_imat(const I2& a);
// Borrows the array's memory (never written; valid while the argument lives).
arma::Col<arma::sword> to_icol(const I1& a);
// Indices of any integer type and width, widened (int64 side by side is read
// in place, like to_icol's, while the argument lives); an array of another kind
// (floats would be truncated) is refused with TypeError naming the argument,
// and unsigned values beyond int64 with IndexError.
arma::Col<arma::sword> index_col(const AnyI1& a, const char* name);

R2 from_mat(const arma::mat& m);

// Result buffers are left uninitialised (every element is written before
// NumPy sees them) and freed by the capsule that owns them.
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using Buffer = std::unique_ptr<T[], FreeDeleter>;

// Large buffers ask for huge pages, as NumPy does for its own arrays: a
// result of hundreds of megabytes otherwise costs a page fault every 4 KiB.
inline void advise_huge_pages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t page = 4096, at_least = std::size_t{4} << 20;
  if (bytes < at_least) return;
  const std::size_t offset = (page - reinterpret_cast<std::uintptr_t>(p) % page) % page;
  // Advice only: where it is refused, nothing changes.
  madvise(static_cast<char*>(p) + offset, bytes - offset, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

template <typename T>
Buffer<T> new_buffer(std::size_t n) {
  const std::size_t bytes = std::max<std::size_t>(n, 1) * sizeof(T);
  void* p = std::malloc(bytes);
  if (p == nullptr) throw std::bad_alloc();
  advise_huge_pages(p, bytes);
  return Buffer<T>(static_cast<T*>(p));
}

template <typename T>
nb::capsule hand_to_capsule(Buffer<T>& buffer) {
  return nb::capsule(buffer.release(), [](void* p) noexcept { std::free(p); });
}

// Runs native work without the interpreter lock, so other Python threads run
// meanwhile. work() may read argument arrays in place and build plain C++
// values, but must not create, read or destroy any Python object: arguments
// are converted before and results wrapped after, with the lock held. A
// callback into Python takes the lock back itself (nb::gil_scoped_acquire).
// An exception leaving work() is rethrown with the lock held again.
template <typename Work>
auto unlocked(Work&& work) -> decltype(work()) {
  nb::gil_scoped_release release;
  return work();
}

// Row-oriented routines (rows are networks or events) run fastest on the
// transpose: a C-order r x c array is exactly the column-major storage of its
// c x r transpose. transposed_view borrows the array's memory without a copy
// (valid while the argument lives; never written); new_transposed_result
// allocates an r x c result, lets fill write its c x r transpose in place and
// hands the buffer to NumPy without another copy. fill runs unlocked.
arma::mat transposed_view(const F2& a);
// The same view of an array written in place (its rows are the columns).
arma::mat transposed_target(W2& a);
// Whether two arrays' memory overlaps.
bool overlaps(const F2& a, const W2& b);
template <typename Fill>
R2 new_transposed_result(std::size_t rows, std::size_t cols, Fill&& fill);
// Runs routine(in_t, out_t), written for the transposed layout (one record per
// column), on an array whose rows are records; the result has the same shape.
template <typename Routine>
R2 call_on_transposed(const F2& x, Routine&& routine);
// For routines that return their row block transposed (K x n) after checking
// their own arguments: the n x K array takes over the matrix's buffer.
R2 rows_from_transposed(arma::mat&& transposed);
R1 from_vec(const double* data, std::size_t n);
inline R1 from_vec(const arma::vec& v) { return from_vec(v.memptr(), v.n_elem); }
inline R1 from_vec(const arma::rowvec& v) { return from_vec(v.memptr(), v.n_elem); }
RI2 from_umat(const arma::umat& m);
// A one-dimensional int64 array (indices handed to Python callbacks).
nb::object index_object(const arma::uvec& v);

// Python objects for result-class attributes, made once per record.
inline nb::object obj(R1 a) { return nb::cast(std::move(a)); }
inline nb::object obj(R2 a) { return nb::cast(std::move(a)); }
inline nb::object mat_object(const arma::mat& m) { return obj(from_mat(m)); }
// "3x4"-style shape of a stored array attribute, for result-class reprs.
std::string shape_text(const nb::object& array);
template <typename V>
nb::object vec_object(const V& v) { return obj(from_vec(v)); }

// Converts a Python object as an F1/F2 argument with conversion allowed (list
// items, callback results). A Python error raised on the way propagates; a
// failure that leaves none raises std::bad_cast, which reaches Python as
// RuntimeError.
arma::vec cast_col(nb::handle h);
arma::mat cast_mat(nb::handle h);

// Every item of a list converted as an F2 argument (cast_mat), in order.
std::vector<arma::mat> cast_mat_list(const nb::list& items);
// list[int] as row or column indices: a negative value wraps to a huge index,
// which the library's bounds checks refuse.
arma::uvec to_index(const IntList& v);
// A list of (a, b) pairs of row-index sequences; RuntimeError for an item that
// is not a length-2 sequence, the bridge's cast error for a non-sequence.
std::vector<vorn::GroupPair> to_group_pairs(const nb::list& group_pairs);

// Rejects NaN and +-Inf with the library's documented message.
void require_finite(const arma::mat& m, const char* name);
[[noreturn]] void throw_non_finite(const char* name);

template <typename Fill>
R2 new_transposed_result(std::size_t rows, std::size_t cols, Fill&& fill) {
  Buffer<double> buffer = new_buffer<double>(rows * cols);
  double* data = buffer.get();
  unlocked([&] {
    arma::mat transposed(data, cols, rows, false, true);
    fill(transposed);
  });
  return R2(data, {rows, cols}, hand_to_capsule(buffer));
}

template <typename Routine>
R2 call_on_transposed(const F2& x, Routine&& routine) {
  return new_transposed_result(x.shape(0), x.shape(1),
                               [&](arma::mat& out) { routine(transposed_view(x), out); });
}

}  // namespace bridge

// One registration unit per submodule.
void register_adjacency(nb::module_& m);
void register_normalization(nb::module_& m);
void register_modeling(nb::module_& m);
void register_accumulation(nb::module_& m);
void register_rotation(nb::module_& m);
void register_door(nb::module_& m);
void register_trajectory(nb::module_& m);
void register_ccd(nb::module_& m);
// Classes that live on the root module but are registered in the sequence of
// another submodule.
void register_network_classes(nb::module_& root);
void register_rotation_class(nb::module_& root);
