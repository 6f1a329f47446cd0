// Small numeric kernels shared by several library sources (not installed).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vorn::detail {

// Square roots of v[0..n) in place. std::sqrt may set errno, which keeps the
// compiler from vectorising it; the packed instruction is the same correctly
// rounded operation (a negative value gives the same NaN).
inline void sqrt_in_place(double* v, std::size_t n) {
  std::size_t j = 0;
#if defined(__SSE2__)
  for (; j + 2 <= n; j += 2) _mm_storeu_pd(v + j, _mm_sqrt_pd(_mm_loadu_pd(v + j)));
#endif
  for (; j < n; ++j) v[j] = std::sqrt(v[j]);
}

// Asks for transparent huge pages over the whole 2 MiB pages of a large
// buffer about to be written: a page fault per 2 MiB instead of per 4 KiB.
// Advice only: where it is refused, nothing changes.
inline void advise_huge_pages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t huge = std::uintptr_t(1) << 21;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1), last = (begin + bytes) & ~(huge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace vorn::detail
