#pragma once
// The normal family with tails kept accurate: wherever exp(-x^2/2) or exp(x^2) multiplies a tail value
// the square is formed exactly (value plus its rounding error). Written once over the value type
// (one double or a vector of f64 lanes, math/value.hpp) on the module's elementary functions.

#include <cstddef>

#include "math/constants.hpp"
#include "math/elementary.hpp"
#include "math/value.hpp"

namespace corvane {

using math::square_error;

// exp(-t^2/2) with the rounding error of the square compensated. Wherever exp(-s/2) is not 0, |t| < 39
// and the correction c is below 2^-40, where exp(c) is exp's own polynomial.
template <math::F64Value V>
inline V exp_neg_half_square(V t) {
  const V s = t * t;
  const auto exact = math::abs(t) < 1e100;  // false for NaN
  const V c = math::select(exact, square_error(math::select(exact, t, math::splat<V>(0.0)), s) * -0.5,
                           math::splat<V>(-0.0));
  const V e = math::exp(s * -0.5);
  return math::select(e == 0.0, math::splat<V>(0.0), math::exp_near_zero(c) * e);
}

// The arms of erfcx = exp(x^2) erfc(x), each written over the value type, for callers that sort
// arguments by arm (the select form erfcx below picks one arm per lane and calls the same bodies).
namespace erfcx_range {

// erfc_x exp(x^2) with x^2 = s + e split exactly (|x| < 27), so the exponent carries no rounding.
// exp(e) is exp's own polynomial (e is below an ulp of 729); exp(s) is exp_of(s), exp or exp_normal.
template <math::F64Value V, class Exp>
inline V times_exp_square(V x, V erfc_x, Exp exp_of) {
  const V s = x * x;
  const V e = square_error(x, s);
  return erfc_x * (math::exp_near_zero(e) * exp_of(s));
}

// erfcx(x) for -26.7 <= x < 26: erfc(x) exp(x^2).
template <math::F64Value V>
inline V product(V x) {
  return times_exp_square(x, math::erfc(x), math::exp<V>);
}

// The same for 0.5 <= |x| and x^2 <= 709 (erfc's far arm alone; exp(x^2) is a normal number there).
template <math::F64Value V>
inline V product_far(V x) {
  return times_exp_square(x, math::erfc_range::erfc_far(x, math::abs(x)), math::exp_normal<V>);
}

// erfcx(x) for x >= 26 (+inf included): the asymptotic series 1 + sum_k (-1)^k (2k-1)!! c^k, c = 1/(2x^2),
// to eight terms (the ninth is below 3e-21), over x sqrt(pi).
template <math::F64Value V>
inline V series(V x) {
  const V c = 1.0 / ((x + x) * x);
  V term = -c;
  V sum = 1.0 - c;
  for (int k = 2; k <= 8; ++k) {
    term = (c * -static_cast<double>(2 * k - 1)) * term;
    sum = sum + term;
  }
  return sum / (x * kSqrtPi);
}

// erfcx(a) for a >= 0.5 or NaN (the lower tails of the normal family), without erfc's near arm.
template <math::F64Value V>
inline V positive(V a) {
  const auto near = a < 26.0;
  const V m = math::select(near, a, math::splat<V>(1.0));
  return math::select(near, product_far(m), series(a));
}

}  // namespace erfcx_range

// exp(x^2) erfc(x): erfc(x) exp(x^2) below 26, the asymptotic series from 26 up (erfcx(26) =
// 0.021683584850562904 from arithmetic alone). Within 5 ulp below 26 (erfc's error and exp's), 2.5 ulp
// from 26 up; +inf below about -26.64 (exp(x^2) overflows), 0 at +inf, NaN for NaN.
template <math::F64Value V>
inline V erfcx(V x) {
  const auto near = (x >= -26.7) & (x < 26.0);
  const V y = math::select(near, erfcx_range::product(math::select(near, x, math::splat<V>(0.0))),
                           erfcx_range::series(x));
  return math::select(x < -26.7, math::splat<V>(__builtin_inf()), math::select(x != x, x, y));
}

// The arms of the normal distribution function and of the quantile's steps, each written over the
// value type, for callers that sort arguments by arm (the select forms below pick one arm per lane and
// call the same bodies, so running only a lane's arm gives its bits).
namespace normal_range {

// Phi(x) for x < -3: erfcx(-x/sqrt 2) exp(-x^2/2) / 2.
template <math::F64Value V>
inline V cdf_lower(V x) {
  return erfcx_range::positive(x * -kInvSqrt2) * (exp_neg_half_square(x) * 0.5);
}

// Phi(x) = erfc(w)/2 for w = -x/sqrt 2 with |w| < 0.5.
template <math::F64Value V>
inline V cdf_near(V w) {
  return math::erfc_range::erfc_near(w) * 0.5;
}

// Phi(x) = erfc(w)/2 for x >= -3 and |w| >= 0.5 (not NaN).
template <math::F64Value V>
inline V cdf_far(V w) {
  return math::erfc_range::erfc_far(w, math::erfc_range::far_argument(w)) * 0.5;
}

// The arm normal_cdf takes at x: 0 below -3 (cdf_lower), 1 where |w| < 1/2 (cdf_near), 2 elsewhere
// (cdf_far), 3 for NaN (the select form itself, which keeps NaN's payload). Computed without a jump.
inline std::size_t cdf_arm(double x) {
  const double w = x * -kInvSqrt2;
  const bool lower = x < -3.0, near = math::abs(w) < 0.5, nan = w != w;
  return std::size_t{!lower} * (1 + std::size_t{!near} * (1 + std::size_t{nan}));
}

// Acklam's rational start for the quantile: below 0.02425 in q = sqrt(-2 ln p), above in p - 1/2.
template <math::F64Value V>
inline V quantile_start_low(V p) {
  const V q = math::sqrt(math::log(p) * -2.0);
  const V num = ((((q * -0.007784894002430293 + -0.3223964580411365) * q + -2.400758277161838) * q +
                  -2.549732539343734) * q + 4.374664141464968) * q + 2.938163982698783;
  const V den = (((q * 0.007784695709041462 + 0.3224671290700398) * q + 2.445134137142996) * q +
                 3.754408661907416) * q + 1.0;
  return num / den;
}

template <math::F64Value V>
inline V quantile_start_central(V p) {
  const V q = p - 0.5;
  const V r = q * q;
  const V a = ((((r * -39.69683028665376 + 220.9460984245205) * r + -275.9285104469687) * r +
                138.3577518672690) * r + -30.66479806614716) * r + 2.506628277459239;
  const V b = ((((r * -54.47609879822406 + 161.5858368580409) * r + -155.6989798598866) * r +
                66.80131188771972) * r + -13.28068155288572) * r + 1.0;
  return (a * q) / b;
}

// One Halley step from x toward Phi^-1(p), given cdf = Phi(x).
template <math::F64Value V>
inline V quantile_step(V x, V cdf, V p) {
  const V e = cdf - p;
  const V u = math::exp(x * (x * 0.5)) * (e * 2.5066282746310002);  // sqrt(2 pi)
  return x - u / ((x * 0.5) * u + 1.0);
}

}  // namespace normal_range

// Standard normal distribution function; below -3 as a product of erfcx and exp(-x^2/2).
template <math::F64Value V>
inline V normal_cdf(V x) {
  return math::select(x < -3.0, normal_range::cdf_lower(x), math::erfc(x * -kInvSqrt2) * 0.5);
}

// Standard normal quantile for 0 < p <= 0.5: Acklam's rational approximation and one Halley step.
template <math::F64Value V>
inline V normal_quantile(V p) {
  const auto low = p < 0.02425;
  const V x = math::select(low, normal_range::quantile_start_low(math::select(low, p, math::splat<V>(0.01))),
                           normal_range::quantile_start_central(p));
  return normal_range::quantile_step(x, normal_cdf(x), p);
}

}  // namespace corvane
