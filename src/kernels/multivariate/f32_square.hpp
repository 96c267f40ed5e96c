#pragma once
// An 8 x 8 square of f32 entries (eight rows of eight) turned between rows in memory and f64 columns
// (column c of the eight rows in one register, a row a lane), on AVX-512. The square is turned while it
// is f32, two rows to a register: two rounds of four two-source permutes, where turning the widened
// square takes three rounds of eight. Widening is exact and narrowing rounds as a cast does, so the
// values are those of load_columns and store_lanes.

#include <cstddef>
#include <utility>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

#include "math/value.hpp"

namespace corvane::multivariate {

#if defined(__AVX512F__)
inline constexpr bool kF32Square = true;

namespace f32_square_detail {
// Element (c, l), column c = 4 c2 + 2 c1 + c0 of row l = 4 l2 + 2 l1 + l0, is held in three layouts:
// - columns: register j = 2 c1 + c0 holds columns j and j + 4, lane 8 c2 + l;
// - half-turned: register 2 c1 + l1, lane 8 c2 + 4 l2 + 2 c0 + l0;
// - rows: register m = 2 l2 + l1 holds rows 2m and 2m + 1, lane 8 l0 + c.
// Each step's permute takes two registers (the second's lanes numbered from 16) and returns one.

// columns -> half-turned (sources: columns registers 2 c1 and 2 c1 + 1, output l1 fixed)
template <std::size_t L1>
constexpr int to_half(std::size_t lane) {
  const std::size_t c2 = lane >> 3 & 1, l2 = lane >> 2 & 1, c0 = lane >> 1 & 1, l0 = lane & 1;
  return static_cast<int>(c0 * 16 + c2 * 8 + l2 * 4 + L1 * 2 + l0);
}
// half-turned -> rows (sources: half-turned registers l1 and 2 + l1, output l2 fixed)
template <std::size_t L2>
constexpr int to_rows(std::size_t lane) {
  const std::size_t l0 = lane >> 3 & 1, c2 = lane >> 2 & 1, c1 = lane >> 1 & 1, c0 = lane & 1;
  return static_cast<int>(c1 * 16 + c2 * 8 + L2 * 4 + c0 * 2 + l0);
}
// rows -> half-turned (sources: rows registers l1 and 2 + l1, output c1 fixed)
template <std::size_t C1>
constexpr int from_rows(std::size_t lane) {
  const std::size_t c2 = lane >> 3 & 1, l2 = lane >> 2 & 1, c0 = lane >> 1 & 1, l0 = lane & 1;
  return static_cast<int>(l2 * 16 + l0 * 8 + c2 * 4 + C1 * 2 + c0);
}
// half-turned -> columns (sources: half-turned registers 2 c1 and 2 c1 + 1, output c0 fixed)
template <std::size_t C0>
constexpr int from_half(std::size_t lane) {
  const std::size_t c2 = lane >> 3 & 1, l = lane & 7;
  return static_cast<int>((l >> 1 & 1) * 16 + c2 * 8 + (l >> 2 & 1) * 4 + C0 * 2 + (l & 1));
}

// The permute of two registers by Index, one vpermt2ps (the index a constant).
template <int (*Index)(std::size_t)>
inline __m512 permute(__m512 a, __m512 b) {
  typedef int I32x16 __attribute__((vector_size(64)));
  const __m512i index = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return reinterpret_cast<__m512i>(I32x16{Index(I)...});
  }(std::make_index_sequence<16>{});
  return _mm512_maskz_permutex2var_ps(0xffff, a, index, b);
}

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
  __m512 r[4], h[4];
  for (std::size_t m = 0; m < 4; ++m)
    r[m] = halves(_mm256_loadu_ps(p + 2 * m * stride), _mm256_loadu_ps(p + (2 * m + 1) * stride));
  h[0] = permute<from_rows<0>>(r[0], r[2]);
  h[1] = permute<from_rows<0>>(r[1], r[3]);
  h[2] = permute<from_rows<1>>(r[0], r[2]);
  h[3] = permute<from_rows<1>>(r[1], r[3]);
  for (std::size_t c1 = 0; c1 < 2; ++c1) {
    const __m512 even = permute<from_half<0>>(h[2 * c1], h[2 * c1 + 1]);
    const __m512 odd = permute<from_half<1>>(h[2 * c1], h[2 * c1 + 1]);
    v[2 * c1] = widen(low_half(even));
    v[2 * c1 + 4] = widen(high_half(even));
    v[2 * c1 + 1] = widen(low_half(odd));
    v[2 * c1 + 5] = widen(high_half(odd));
  }
}

// The inverse: columns v[c] (row l in lane l) narrowed and stored as rows of eight at p + l * stride.
inline void store_f32_square(float* p, std::size_t stride, const math::f64v<8>* v) {
  using namespace f32_square_detail;
  __m512 col[4], h[4];
  for (std::size_t j = 0; j < 4; ++j)
    col[j] = halves(narrow(v[j]), narrow(v[j + 4]));
  h[0] = permute<to_half<0>>(col[0], col[1]);
  h[1] = permute<to_half<1>>(col[0], col[1]);
  h[2] = permute<to_half<0>>(col[2], col[3]);
  h[3] = permute<to_half<1>>(col[2], col[3]);
  for (std::size_t l1 = 0; l1 < 2; ++l1) {
    // rows 2 m and 2 m + 1 of m = l1 and m = 2 + l1
    const __m512 out[2] = {permute<to_rows<0>>(h[l1], h[2 + l1]), permute<to_rows<1>>(h[l1], h[2 + l1])};
    for (std::size_t q = 0; q < 2; ++q) {
      const std::size_t m = 2 * q + l1;
      _mm256_storeu_ps(p + 2 * m * stride, low_half(out[q]));
      _mm256_storeu_ps(p + (2 * m + 1) * stride, high_half(out[q]));
    }
  }
}
#else
inline constexpr bool kF32Square = false;
#endif

}  // namespace corvane::multivariate
