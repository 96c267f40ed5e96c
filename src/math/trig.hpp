#pragma once
// sin, cos and tan of f64, written once over the value type V (math/value.hpp). The usual C library
// method (fdlibm's): x = k pi/2 + r with r as a double-double (math/trig_reduce.hpp, exact enough for
// every double), then the sine or cosine polynomial on |r| <= pi/4 picked by k mod 4.
//
// Kernel coefficients: Chebyshev interpolants from mpmath.chebyfit at 50 digits on z = r^2 in
// [0, (pi/4)^2]: (sin(sqrt z) - sqrt z) / z^1.5 of degree 6 (error 1.2e-20), (cos(sqrt z) - 1 + z/2) / z^2
// of degree 5 (error 1.3e-18); both far below the rounding of the last steps.

#include "math/trig_reduce.hpp"
#include "math/value.hpp"

namespace corvane::math {

namespace detail {
// sin(x + y) for |x| <= pi/4 + a little, |y| below half an ulp of x (fdlibm's arrangement).
template <class V>
inline V sin_kernel(V x, V y) {
  static constexpr double s[] = {-7.586697117706918e-13, 1.6058531618986147e-10, -2.5052106232447578e-08,
                                 2.7557319219339167e-06, -0.00019841269841265065, 0.008333333333333331};
  constexpr double s1 = -0.16666666666666666;
  const V z = x * x;
  const V v = z * x;
  const V r = horner(z, s);
  return x - ((z * (y * 0.5 - v * r) - y) - v * s1);
}

// cos(x + y) for |x| <= pi/4 + a little: 1 - z/2 split so that its rounding error is kept.
template <class V>
inline V cos_kernel(V x, V y) {
  static constexpr double c[] = {-1.1382632425521717e-11, 2.08761462684032e-09, -2.7557317271729793e-07,
                                 2.480158729876569e-05,   -0.0013888888888887398, 0.041666666666666664};
  const V z = x * x;
  const V r = z * horner(z, c);
  const V hz = z * 0.5;
  const V w = 1.0 - hz;
  return w + (((1.0 - w) - hz) + (z * r - x * y));
}

// sin and cos of the reduced argument, with the quadrant applied.
template <class V>
inline void sin_cos_quadrant(V x, V& s, V& c) {
  V hi, lo;
  const int_of<V> n = reduce_pio2(x, hi, lo);
  const V ks = sin_kernel(hi, lo);
  const V kc = cos_kernel(hi, lo);
  const auto odd = (n & 1) != 0;
  const auto sin_neg = (n & 2) != 0;
  const auto cos_neg = ((n + 1) & 2) != 0;
  const V s0 = select(odd, kc, ks);
  const V c0 = select(odd, ks, kc);
  s = select(sin_neg, -s0, s0);
  c = select(cos_neg, -c0, c0);
}
}  // namespace detail

// sin(x), f64. Within 1 ulp for every finite x (huge arguments reduced exactly); x itself for
// |x| < 2^-27 (signed zeros and subnormals kept); NaN for infinities and NaN.
template <F64Value V>
inline V sin(V x) {
  V s, c;
  detail::sin_cos_quadrant(x, s, c);
  s = select(abs(x) < 0x1p-27, x, s);
  return select(abs(x) <= 0x1.fffffffffffffp1023, s, splat<V>(__builtin_nan("")));
}

// cos(x), f64. Within 1 ulp for every finite x; 1 for |x| < 2^-27; NaN for infinities and NaN.
template <F64Value V>
inline V cos(V x) {
  V s, c;
  detail::sin_cos_quadrant(x, s, c);
  c = select(abs(x) < 0x1p-27, splat<V>(1.0), c);
  return select(abs(x) <= 0x1.fffffffffffffp1023, c, splat<V>(__builtin_nan("")));
}

// sin(x) and cos(x) together (one reduction), with the bits of sin and cos.
template <F64Value V>
inline void sincos(V x, V& s, V& c) {
  detail::sin_cos_quadrant(x, s, c);
  const auto tiny = abs(x) < 0x1p-27;
  const auto finite = abs(x) <= 0x1.fffffffffffffp1023;
  s = select(finite, select(tiny, x, s), splat<V>(__builtin_nan("")));
  c = select(finite, select(tiny, splat<V>(1.0), c), splat<V>(__builtin_nan("")));
}

// tan(x), f64: the quotient of the two kernels (sin/cos, or -cos/sin in odd quadrants). Within 2 ulp
// for every finite x; x itself for |x| < 2^-27; NaN for infinities and NaN.
template <F64Value V>
inline V tan(V x) {
  V hi, lo;
  const int_of<V> n = detail::reduce_pio2(x, hi, lo);
  const V ks = detail::sin_kernel(hi, lo);
  const V kc = detail::cos_kernel(hi, lo);
  const auto odd = (n & 1) != 0;
  V t = select(odd, -kc / ks, ks / kc);
  t = select(abs(x) < 0x1p-27, x, t);
  return select(abs(x) <= 0x1.fffffffffffffp1023, t, splat<V>(__builtin_nan("")));
}

}  // namespace corvane::math
