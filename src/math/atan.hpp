#pragma once
// atan, atan2 and acos of f64, written once over the value type V (math/value.hpp). The usual C library
// method (fdlibm's): |t| is moved into [0, 7/16] by one of atan(t) = atan(c) + atan((t - c) / (1 + t c))
// for c = 0.5, 1, 1.5, infinity, then the odd polynomial t - t^3 A(t^2).
//
// A is the Chebyshev interpolant of degree 11 of (sqrt z - atan(sqrt z)) / z^1.5 on [0, (7/16)^2]
// (mpmath.chebyfit at 50 digits; error 3.9e-18). The atan(c) are double-doubles from mpmath.

#include "math/exact.hpp"
#include "math/value.hpp"

namespace corvane::math {

namespace detail {
inline constexpr double kPiHi = 3.141592653589793, kPiLo = 1.2246467991473532e-16;
inline constexpr double kPio2HiA = 1.5707963267948966, kPio2LoA = 6.123233995736766e-17;

// atan(t + d) = hi + lo for t >= 0 (or NaN) and a correction d far below t (first order in d); hi is
// the rounded sum.
template <class V>
inline V atan_nonnegative(V t, V d, V& lo_out) {
  static constexpr double a[] = {
      -0.014773184616983806, 0.033128134256069586, -0.04492259293193656, 0.05216679739313656,
      -0.05876946456755061,  0.06666241923359964,  -0.07692285554889286, 0.09090908355602592,
      -0.11111111096645038,  0.14285714285566806,  -0.1999999999999941,  0.3333333333333333};
  const auto r0 = t < 0.4375;
  const auto r1 = t < 0.6875;
  const auto r2 = t < 1.1875;
  const auto r3 = t < 2.4375;
  // Reduced argument (num / den) and atan(c) per range; the last range (and NaN) takes -1/t.
  V num = select(r3, t - 1.5, splat<V>(-1.0));
  V den = select(r3, t * 1.5 + 1.0, t);
  V hi = select(r3, splat<V>(0.982793723247329), splat<V>(kPio2HiA));
  V lo = select(r3, splat<V>(1.3903311031230998e-17), splat<V>(kPio2LoA));
  num = select(r2, t - 1.0, num);
  den = select(r2, t + 1.0, den);
  hi = select(r2, splat<V>(0.7853981633974483), hi);
  lo = select(r2, splat<V>(3.061616997868383e-17), lo);
  num = select(r1, t * 2.0 - 1.0, num);
  den = select(r1, t + 2.0, den);
  hi = select(r1, splat<V>(0.4636476090008061), hi);
  lo = select(r1, splat<V>(2.2698777452961687e-17), lo);
  num = select(r0, t, num);
  den = select(r0, splat<V>(1.0), den);
  hi = select(r0, splat<V>(0.0), hi);
  lo = select(r0, splat<V>(0.0), lo);
  const V x = num / den;
  const V z = x * x;
  const V p = z * horner(z, a);
  // d enters through the derivative 1 / (1 + t^2) (zero for infinite t).
  const V dl = d / (t * t + 1.0);
  return fast_two_sum(hi, -((x * p - (lo + dl)) - x), lo_out);  // |hi| >= the rest, or hi = 0
}
}  // namespace detail

// atan(x), f64. Within 1 ulp; x itself for |x| < 2^-27 (signed zeros and subnormals kept);
// +-pi/2 at +-infinity; NaN for NaN.
template <F64Value V>
inline V atan(V x) {
  const V t = abs(x);
  V lo;
  const V y = detail::atan_nonnegative(t, splat<V>(0.0), lo);
  return select(t < 0x1p-27, x, copysign(y, x));
}

// atan2(y, x), f64, the angle of (x, y) in [-pi, pi]. The quotient |y/x| is formed with its rounding
// error (an error-free product), which enters atan to first order, then the quadrant is applied with pi
// as a double-double. Within 1 ulp away from underflow; the C99 special values: +-0 or +-pi for y = +-0
// by the sign of x (also of x = -0), +-pi/2 for x = +-0, multiples of pi/4 for two infinities, NaN for NaN.
template <F64Value V>
inline V atan2(V y, V x) {
  const V ay = abs(y), ax = abs(x);
  const V q = ay / ax;
  // The rounding error of q: (|y| - q |x|) / |x|, exact products where they cannot over- or underflow.
  const auto exact = (ax < 0x1p990) & (ax > 0x1p-900) & (q < 0x1p990) & (q > 0x1p-900);
  V e;
  const V qs = select(exact, q, splat<V>(1.0)), axs = select(exact, ax, splat<V>(1.0));
  const V p = two_product(qs, axs, e);
  const V d = select(exact, ((select(exact, ay, splat<V>(1.0)) - p) - e) / axs, splat<V>(0.0));
  V z_lo;
  V z = detail::atan_nonnegative(q, d, z_lo);
  // Left half plane: pi - z, with z and pi as double-doubles.
  V w_err;
  const V w_hi = two_sum(splat<V>(detail::kPiHi), -z, w_err);
  V w = w_hi + (w_err + (detail::kPiLo - z_lo));
  // Two infinities: q is NaN, the angle a multiple of pi/4.
  const auto both_inf = (ax == __builtin_inf()) & (ay == __builtin_inf());
  z = select(both_inf, splat<V>(0.7853981633974483), z);
  w = select(both_inf, splat<V>(2.356194490192345), w);
  // Two zeros: 0 or pi; x = 0 alone: pi/2 on both sides.
  z = select((ax == 0.0) & (ay == 0.0), splat<V>(0.0), z);
  w = select(ax == 0.0, select(ay == 0.0, splat<V>(detail::kPiHi), splat<V>(detail::kPio2HiA)), w);
  const auto x_neg = bits_of(x) < 0;  // the sign bit, so x = -0 counts as negative
  z = copysign(select(x_neg, w, z), y);
  return select((x != x) | (y != y), x + y, z);
}

// acos(x), f64: atan2(sqrt((1 - x)(1 + x)), x), exact differences for |x| <= 1. Within 2 ulp; NaN
// beyond [-1, 1] and for NaN.
template <F64Value V>
inline V acos(V x) {
  const V y = atan2(sqrt((1.0 - x) * (1.0 + x)), x);
  return select(abs(x) <= 1.0, y, splat<V>(__builtin_nan("")));
}

}  // namespace corvane::math
