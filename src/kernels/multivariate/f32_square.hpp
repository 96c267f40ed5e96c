#pragma once
// A square of f32 entries, a register's lanes of rows by as many entries, turned between rows in memory
// and f64 columns (column c of the rows in one register, a row a lane): 8 x 8 on AVX-512, 4 x 4 on AVX.
// The square is turned while it is f32, then widened; the inverse narrows first. On AVX-512 two rows to
// a register (math::transpose_packed: two rounds of four two-source shuffles, where turning the widened
// square takes three rounds of eight); on AVX a row to a 128-bit register (eight shuffles within them,
// where the widened square's turn takes four that cross the 256-bit halves). Widening is exact and
// narrowing rounds as a cast does, so the values are those of load_columns and store_lanes.

#include <cstddef>

#if defined(__AVX__)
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
#elif defined(__AVX__)
inline constexpr bool kF32Square = true;

// Rows l = 0 .. 3 of four entries at p + l * stride widened into columns: v[c] holds entry c of the
// four rows, row l in lane l.
inline void load_f32_square(const float* p, std::size_t stride, math::f64v<4>* v) {
  __m128 r0 = _mm_loadu_ps(p), r1 = _mm_loadu_ps(p + stride);
  __m128 r2 = _mm_loadu_ps(p + 2 * stride), r3 = _mm_loadu_ps(p + 3 * stride);
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  v[0] = math::from_native<math::f64v<4>>(_mm256_cvtps_pd(r0));
  v[1] = math::from_native<math::f64v<4>>(_mm256_cvtps_pd(r1));
  v[2] = math::from_native<math::f64v<4>>(_mm256_cvtps_pd(r2));
  v[3] = math::from_native<math::f64v<4>>(_mm256_cvtps_pd(r3));
}

// The inverse: columns v[c] (row l in lane l) narrowed and stored as rows of four at p + l * stride.
inline void store_f32_square(float* p, std::size_t stride, const math::f64v<4>* v) {
  __m128 c0 = _mm256_cvtpd_ps(math::to_native(v[0])), c1 = _mm256_cvtpd_ps(math::to_native(v[1]));
  __m128 c2 = _mm256_cvtpd_ps(math::to_native(v[2])), c3 = _mm256_cvtpd_ps(math::to_native(v[3]));
  _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
  _mm_storeu_ps(p, c0);
  _mm_storeu_ps(p + stride, c1);
  _mm_storeu_ps(p + 2 * stride, c2);
  _mm_storeu_ps(p + 3 * stride, c3);
}
#else
inline constexpr bool kF32Square = false;
#endif

}  // namespace corvane::multivariate
