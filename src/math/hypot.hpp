#pragma once
// hypot(x, y) with the C library's result, bit for bit, at a fraction of its cost for the operands the
// planar kernels meet. For finite operands of comparable size, far from overflow and underflow, the
// library computes sqrt(x^2 + y^2) and then one correction step (Borges, "An Improved Algorithm for
// hypot(a, b)", the form without fused multiply-add); that step is written out here, branch-free, so
// that it inlines and vectorises. Every other operand (zeros, NaN, infinities, ratios beyond 2^26,
// magnitudes beyond 2^+-300) goes to std::hypot. A native test compares the two on millions of operands,
// so a C library that computes differently fails the tests instead of changing results.
//
// Valid for f64 operands; f32 kernels widen first.

#include <cmath>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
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
  if (!detail::hypot_fast_operands(ax, ay)) return std::hypot(x, y);
  return detail::hypot_corrected(ax, ay);
}

// out[j] = hypot(qx - p[2j], qy - p[2j + 1]) for j < m. Two lanes at a time with SSE2 (the same IEEE
// operations as the scalar form, lane by lane); a lane the fast form does not serve takes the library.
template <class T, class Out>
void hypot_row(double qx, double qy, const T* p, std::size_t m, Out* out) {
  std::size_t j = 0;
#if defined(__SSE2__)
  const __m128d vqx = _mm_set1_pd(qx);
  const __m128d vqy = _mm_set1_pd(qy);
  const __m128d sign = _mm_set1_pd(-0.0);
  const __m128d two = _mm_set1_pd(2.0);
  const __m128d four = _mm_set1_pd(4.0);
  auto select = [](__m128d mask, __m128d a, __m128d b) {
    return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b));
  };
  for (; j + 2 <= m; j += 2) {
    const __m128d px = _mm_set_pd(static_cast<double>(p[2 * j + 2]), static_cast<double>(p[2 * j]));
    const __m128d py = _mm_set_pd(static_cast<double>(p[2 * j + 3]), static_cast<double>(p[2 * j + 1]));
    const __m128d dx = _mm_sub_pd(vqx, px);
    const __m128d dy = _mm_sub_pd(vqy, py);
    const __m128d fx = _mm_andnot_pd(sign, dx);
    const __m128d fy = _mm_andnot_pd(sign, dy);
    const __m128d swap = _mm_cmplt_pd(fx, fy);
    const __m128d ax = select(swap, fy, fx);
    const __m128d ay = select(swap, fx, fy);
    const __m128d fast = _mm_and_pd(
        _mm_cmpgt_pd(ay, _mm_mul_pd(ax, _mm_set1_pd(0x1p-26))),
        _mm_and_pd(_mm_cmple_pd(ax, _mm_set1_pd(0x1p300)), _mm_cmpge_pd(ay, _mm_set1_pd(0x1p-300))));
    const __m128d h = _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(ax, ax), _mm_mul_pd(ay, ay)));
    const __m128d d1 = _mm_sub_pd(h, ay);
    const __m128d t1a = _mm_mul_pd(ax, _mm_sub_pd(_mm_mul_pd(two, d1), ax));
    const __m128d t2a = _mm_mul_pd(_mm_sub_pd(d1, _mm_mul_pd(two, _mm_sub_pd(ax, ay))), d1);
    const __m128d d2 = _mm_sub_pd(h, ax);
    const __m128d t1b = _mm_mul_pd(_mm_mul_pd(two, d2), _mm_sub_pd(ax, _mm_mul_pd(two, ay)));
    const __m128d t2b =
        _mm_add_pd(_mm_mul_pd(_mm_sub_pd(_mm_mul_pd(four, d2), ay), ay), _mm_mul_pd(d2, d2));
    const __m128d near_diagonal = _mm_cmple_pd(h, _mm_mul_pd(two, ay));
    const __m128d t1 = select(near_diagonal, t1a, t1b);
    const __m128d t2 = select(near_diagonal, t2a, t2b);
    const __m128d r = _mm_sub_pd(h, _mm_div_pd(_mm_add_pd(t1, t2), _mm_mul_pd(two, h)));
    alignas(16) double lanes[2];
    _mm_store_pd(lanes, r);
    const int served = _mm_movemask_pd(fast);
    if (served != 3) {
      alignas(16) double ex[2], ey[2];
      _mm_store_pd(ex, dx);
      _mm_store_pd(ey, dy);
      if (!(served & 1)) lanes[0] = std::hypot(ex[0], ey[0]);
      if (!(served & 2)) lanes[1] = std::hypot(ex[1], ey[1]);
    }
    out[j] = static_cast<Out>(lanes[0]);
    out[j + 1] = static_cast<Out>(lanes[1]);
  }
#endif
  for (; j < m; ++j) {
    out[j] = static_cast<Out>(
        planar_hypot(qx - static_cast<double>(p[2 * j]), qy - static_cast<double>(p[2 * j + 1])));
  }
}

}  // namespace corvane
