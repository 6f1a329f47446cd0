// Small numeric kernels shared by several library sources (not installed).
#pragma once

#include <cmath>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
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

}  // namespace vorn::detail
