#pragma once
// hypot(x, y) with the module's result (math/hypot_core.hpp), bit for bit, at a fraction of its cost for
// the operands the planar kernels meet: for finite operands of comparable size, far from overflow and
// underflow, that routine needs no scaling, and its correction step (Borges, "An Improved Algorithm for
// hypot(a, b)", the form without fused multiply-add) is written out here at the row's vector width.
// Every other operand (zeros, NaN, infinities, ratios beyond 2^26, magnitudes beyond 2^+-300) goes to
// math::hypot. A native test compares the two on millions of operands.
//
// Valid for f64 operands; f32 kernels widen first.

#include <cmath>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>

#include "math/hypot_core.hpp"
#endif

namespace corvane {

namespace detail {

// The operand pair the correction step serves: |x| >= |y| after ordering, ratio and range bounded.
inline bool hypot_fast_operands(double ax, double ay) {
  return ay > ax * 0x1p-26 && ax <= 0x1p300 && ay >= 0x1p-300;
}

// Both branches of the correction are formed and one is selected, so loops over rows vectorise.
inline double hypot_corrected(double ax, double ay) {
  const double h = std::sqrt(ax * ax + ay * ay);
  const double d1 = h - ay;
  const double t1a = ax * (2.0 * d1 - ax);
  const double t2a = (d1 - 2.0 * (ax - ay)) * d1;
  const double d2 = h - ax;
  const double t1b = 2.0 * d2 * (ax - 2.0 * ay);
  const double t2b = (4.0 * d2 - ay) * ay + d2 * d2;
  const bool near_diagonal = h <= 2.0 * ay;
  const double t1 = near_diagonal ? t1a : t1b;
  const double t2 = near_diagonal ? t2a : t2b;
  return h - (t1 + t2) / (2.0 * h);
}

}  // namespace detail

inline double planar_hypot(double x, double y) {
  const double fx = std::fabs(x);
  const double fy = std::fabs(y);
  const double ax = fx < fy ? fy : fx;
  const double ay = fx < fy ? fx : fy;
  if (!detail::hypot_fast_operands(ax, ay)) return math::hypot(x, y);
  return detail::hypot_corrected(ax, ay);
}

// The widest f64 vector the build's target has (each wider x86-64 level compiles this again).
#if defined(__AVX512F__)
inline constexpr std::size_t kHypotLanes = 8;
#elif defined(__AVX__)
inline constexpr std::size_t kHypotLanes = 4;
#else
inline constexpr std::size_t kHypotLanes = 2;
#endif

namespace detail {
using HypotVec = double __attribute__((vector_size(8 * kHypotLanes)));
using HypotMask = long long __attribute__((vector_size(8 * kHypotLanes)));

inline HypotVec hypot_sqrt(HypotVec v) {
#if defined(__AVX512F__)
  return (HypotVec)_mm512_sqrt_pd((__m512d)v);
#elif defined(__AVX__)
  return (HypotVec)_mm256_sqrt_pd((__m256d)v);
#elif defined(__SSE2__)
  return (HypotVec)_mm_sqrt_pd((__m128d)v);
#else
  for (std::size_t k = 0; k < kHypotLanes; ++k) v[k] = std::sqrt(v[k]);
  return v;
#endif
}
}  // namespace detail

// out[j] = hypot(qx - p[2j], qy - p[2j + 1]) for j < m, kHypotLanes points at a time: the same IEEE
// operations as the scalar form, lane by lane; a lane the fast form does not serve takes the library.
template <class T, class Out>
void hypot_row(double qx, double qy, const T* p, std::size_t m, Out* out) {
  using detail::HypotMask;
  using detail::HypotVec;
  constexpr std::size_t W = kHypotLanes;
  std::size_t j = 0;
  for (; j + W <= m; j += W) {
    HypotVec dx, dy;
    for (std::size_t k = 0; k < W; ++k) {
      dx[k] = qx - static_cast<double>(p[2 * (j + k)]);
      dy[k] = qy - static_cast<double>(p[2 * (j + k) + 1]);
    }
    const HypotMask magnitude = HypotMask{} + 0x7fffffffffffffffLL;
    const HypotVec fx = (HypotVec)((HypotMask)dx & magnitude);
    const HypotVec fy = (HypotVec)((HypotMask)dy & magnitude);
    const HypotMask swap = fx < fy;
    const HypotVec ax = swap ? fy : fx;
    const HypotVec ay = swap ? fx : fy;
    const HypotMask fast = (ay > ax * 0x1p-26) & (ax <= 0x1p300) & (ay >= 0x1p-300);
    const HypotVec h = detail::hypot_sqrt(ax * ax + ay * ay);
    const HypotVec d1 = h - ay;
    const HypotVec t1a = ax * (2.0 * d1 - ax);
    const HypotVec t2a = (d1 - 2.0 * (ax - ay)) * d1;
    const HypotVec d2 = h - ax;
    const HypotVec t1b = 2.0 * d2 * (ax - 2.0 * ay);
    const HypotVec t2b = (4.0 * d2 - ay) * ay + d2 * d2;
    const HypotMask near_diagonal = h <= 2.0 * ay;
    const HypotVec t1 = near_diagonal ? t1a : t1b;
    const HypotVec t2 = near_diagonal ? t2a : t2b;
    HypotVec r = h - (t1 + t2) / (2.0 * h);
    long long served = -1;
    for (std::size_t k = 0; k < W; ++k) served &= fast[k];
    if (!served) {
      for (std::size_t k = 0; k < W; ++k)
        if (!fast[k]) r[k] = math::hypot(dx[k], dy[k]);
    }
    for (std::size_t k = 0; k < W; ++k) out[j + k] = static_cast<Out>(r[k]);
  }
  for (; j < m; ++j) {
    out[j] = static_cast<Out>(
        planar_hypot(qx - static_cast<double>(p[2 * j]), qy - static_cast<double>(p[2 * j + 1])));
  }
}

}  // namespace corvane
