#pragma once
// hypot(x, y) = sqrt(x^2 + y^2) of f64 without undue overflow or underflow, written once over the value
// type V (math/value.hpp). The usual C library method for a correctly rounded sqrt of a sum of squares
// without fused multiply-add: the operands ordered (a >= b), scaled by a power of two when they approach
// the ends of the range, h = sqrt(a^2 + b^2), then one correction step (Borges, "An Improved Algorithm
// for hypot(a, b)", 2019) that cancels the rounding of the squares and of the sum. Within 1 ulp.
// hypot(+-inf, anything) = +inf (also with NaN), NaN otherwise for NaN, |x| for y = 0.
//
// The planar kernels' forms (`planar_hypot`, `hypot_row`) give the same bits at a fraction of the cost
// for the operands they meet: finite, of comparable size, far from overflow and underflow, where no
// scaling is needed and only the correction step remains, at the row's full vector width. Every other
// operand (zeros, NaN, infinities, ratios beyond 2^26, magnitudes beyond 2^+-300) goes to math::hypot.
// A native test compares them on millions of operands. f32 kernels widen first.

#include <cmath>
#include <cstddef>

#include "math/sorted_lanes.hpp"
#include "math/value.hpp"

namespace corvane::math {

namespace detail {
// sqrt(ax^2 + ay^2) for ax >= ay >= 0 with both squares normal and finite, corrected. Both
// arrangements of the correction are formed and one is selected, so loops over rows vectorise.
template <F64Value V>
inline V hypot_corrected(V ax, V ay) {
  const V h = sqrt(ax * ax + ay * ay);
  const V d1 = h - ay;
  const V t1a = ax * (2.0 * d1 - ax);
  const V t2a = (d1 - 2.0 * (ax - ay)) * d1;
  const V d2 = h - ax;
  const V t1b = 2.0 * d2 * (ax - 2.0 * ay);
  const V t2b = (4.0 * d2 - ay) * ay + d2 * d2;
  const auto near_diagonal = h <= 2.0 * ay;
  const V t1 = select(near_diagonal, t1a, t1b);
  const V t2 = select(near_diagonal, t2a, t2b);
  return h - (t1 + t2) / (2.0 * h);
}

// The operands the planar forms serve without scaling: |x| >= |y| after ordering, ratio and range
// bounded.
template <F64Value V>
inline auto hypot_fast_operands(V ax, V ay) {
  return (ay > ax * 0x1p-26) & (ax <= 0x1p300) & (ay >= 0x1p-300);
}
}  // namespace detail

template <F64Value V>
inline V hypot(V x, V y) {
  const V fx = abs(x), fy = abs(y);
  const auto swap = fx < fy;
  const V big = select(swap, fy, fx), small = select(swap, fx, fy);
  // Powers of two keep the squares normal and finite: down past 2^500, up below 2^-500.
  const auto down = big > 0x1p500;
  const auto up = (small < 0x1p-500) & !down;
  const V scale = select(down, splat<V>(0x1p-600), select(up, splat<V>(0x1p600), splat<V>(1.0)));
  const V unscale = select(down, splat<V>(0x1p600), select(up, splat<V>(0x1p-600), splat<V>(1.0)));
  V r = detail::hypot_corrected(big * scale, small * scale) * unscale;
  // Past a ratio of 2^27 the smaller operand no longer reaches the rounding of the larger.
  r = select(small <= big * 0x1p-27, big, r);
  r = select((x != x) | (y != y), x + y, r);
  return select((fx == __builtin_inf()) | (fy == __builtin_inf()), splat<V>(__builtin_inf()), r);
}

}  // namespace corvane::math

namespace corvane {

inline double planar_hypot(double x, double y) {
  const double fx = std::fabs(x);
  const double fy = std::fabs(y);
  const double ax = fx < fy ? fy : fx;
  const double ay = fx < fy ? fx : fy;
  if (!math::detail::hypot_fast_operands(ax, ay)) return math::hypot(x, y);
  return math::detail::hypot_corrected(ax, ay);
}

// out[j] = hypot(qx - p[2j], qy - p[2j + 1]) for j < m, one vector register of points at a time: the
// same IEEE operations as the scalar form, lane by lane; a lane the fast form does not serve takes
// math::hypot.
template <class T, class Out>
void hypot_row(double qx, double qy, const T* p, std::size_t m, Out* out) {
  constexpr std::size_t W = math::kRegisterLanes;
  using Vec = math::f64v<W>;
  std::size_t j = 0;
  for (; j + W <= m; j += W) {
    // The W points' x and y: the even and odd lanes of two registers.
    const Vec first = math::load_lanes<Vec>(p, 2 * j, W), second = math::load_lanes<Vec>(p, 2 * j + W, W);
    const Vec dx = qx - math::alternate_lanes<0>(first, second);
    const Vec dy = qy - math::alternate_lanes<1>(first, second);
    const Vec fx = math::abs(dx), fy = math::abs(dy);
    const auto swap = fx < fy;
    const Vec ax = swap ? fy : fx;
    const Vec ay = swap ? fx : fy;
    const auto fast = math::detail::hypot_fast_operands(ax, ay);
    Vec r = math::detail::hypot_corrected(ax, ay);
    if (!math::all_lanes(fast)) {
      for (std::size_t k = 0; k < W; ++k)
        if (!fast[k]) r[k] = math::hypot(dx[k], dy[k]);
    }
    math::store_lanes(out, j, W, r);
  }
  for (; j < m; ++j) {
    out[j] = static_cast<Out>(
        planar_hypot(qx - static_cast<double>(p[2 * j]), qy - static_cast<double>(p[2 * j + 1])));
  }
}

}  // namespace corvane
