#pragma once
// hypot(x, y) = sqrt(x^2 + y^2) of f64 without undue overflow or underflow, written once over the value
// type V (math/value.hpp). The usual C library method for a correctly rounded sqrt of a sum of squares
// without fused multiply-add: the operands ordered (a >= b), scaled by a power of two when they approach
// the ends of the range, h = sqrt(a^2 + b^2), then one correction step (Borges, "An Improved Algorithm
// for hypot(a, b)", 2019) that cancels the rounding of the squares and of the sum. Within 1 ulp.
// hypot(+-inf, anything) = +inf (also with NaN), NaN otherwise for NaN, |x| for y = 0.

#include "math/value.hpp"

namespace corvane::math {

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
  const V ax = big * scale, ay = small * scale;
  const V h = sqrt(ax * ax + ay * ay);
  // Both arrangements of the correction are formed and one is selected.
  const V d1 = h - ay;
  const V t1a = ax * (2.0 * d1 - ax);
  const V t2a = (d1 - 2.0 * (ax - ay)) * d1;
  const V d2 = h - ax;
  const V t1b = 2.0 * d2 * (ax - 2.0 * ay);
  const V t2b = (4.0 * d2 - ay) * ay + d2 * d2;
  const auto near_diagonal = h <= 2.0 * ay;
  const V t1 = select(near_diagonal, t1a, t1b);
  const V t2 = select(near_diagonal, t2a, t2b);
  V r = (h - (t1 + t2) / (2.0 * h)) * unscale;
  // Past a ratio of 2^27 the smaller operand no longer reaches the rounding of the larger.
  r = select(small <= big * 0x1p-27, big, r);
  r = select((x != x) | (y != y), x + y, r);
  return select((fx == __builtin_inf()) | (fy == __builtin_inf()), splat<V>(__builtin_inf()), r);
}

}  // namespace corvane::math
