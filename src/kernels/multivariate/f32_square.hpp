#pragma once
// An 8 x 8 square of f32 entries (eight rows of eight) turned between rows in memory and f64 columns
// (column c of the eight rows in one register, a row a lane), on AVX-512. The square is turned while it
// is f32, two rows to a register (math::transpose_packed: two rounds of four two-source shuffles, where
// turning the widened square takes three rounds of eight), then widened; the inverse narrows first.
// Widening is exact and narrowing rounds as a cast does, so the values are those of load_columns and
// store_lanes.

#include <cstddef>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

#include "math/transpose.hpp"
#include "math/value.hpp"

namespace corvane::multivariate {

#if defined(__AVX512F__)
inline constexpr bool kF32Square = true;

namespace f32_square_detail {
// Halves of a register and a register of two halves, without the casts' undefined lanes (GCC 12
// reports them as maybe uninitialized).
inline __m256 low_half(__m512 a) {
  return __builtin_shufflevector(a, a, 0, 1, 2, 3, 4, 5, 6, 7);
}
inline __m256 high_half(__m512 a) {
  return _mm512_maskz_extractf32x8_ps(0xff, a, 1);
}
inline __m512 halves(__m256 lo, __m256 hi) {
  return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

inline math::f64v<8> widen(__m256 x) {
  return math::from_native<math::f64v<8>>(_mm512_maskz_cvtps_pd(math::kAllLanes, x));
}

inline __m256 narrow(math::f64v<8> v) { return _mm512_maskz_cvtpd_ps(math::kAllLanes, math::to_native(v)); }
}  // namespace f32_square_detail

// Rows l = 0 .. 7 of eight entries at p + l * stride widened into columns: v[c] holds entry c of the
// eight rows, row l in lane l.
inline void load_f32_square(const float* p, std::size_t stride, math::f64v<8>* v) {
  using namespace f32_square_detail;
  __m512 r[4];
  for (std::size_t m = 0; m < 4; ++m)
    r[m] = halves(_mm256_loadu_ps(p + 2 * m * stride), _mm256_loadu_ps(p + (2 * m + 1) * stride));
  math::transpose_packed<8>(r);
  for (std::size_t m = 0; m < 4; ++m) {
    v[2 * m] = widen(low_half(r[m]));
    v[2 * m + 1] = widen(high_half(r[m]));
  }
}

// The inverse: columns v[c] (row l in lane l) narrowed and stored as rows of eight at p + l * stride.
inline void store_f32_square(float* p, std::size_t stride, const math::f64v<8>* v) {
  using namespace f32_square_detail;
  __m512 c[4];
  for (std::size_t m = 0; m < 4; ++m) c[m] = halves(narrow(v[2 * m]), narrow(v[2 * m + 1]));
  math::transpose_packed<8>(c);
  for (std::size_t m = 0; m < 4; ++m) {
    _mm256_storeu_ps(p + 2 * m * stride, low_half(c[m]));
    _mm256_storeu_ps(p + (2 * m + 1) * stride, high_half(c[m]));
  }
}
#else
inline constexpr bool kF32Square = false;
#endif

}  // namespace corvane::multivariate
