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

// exp(-t^2/2) with the rounding error of the square compensated.
template <math::F64Value V>
inline V exp_neg_half_square(V t) {
  const V s = t * t;
  const auto exact = math::abs(t) < 1e100;  // false for NaN
  const V c = math::select(exact, square_error(math::select(exact, t, math::splat<V>(0.0)), s) * -0.5,
                           math::splat<V>(-0.0));
  const V e = math::exp(s * -0.5);
  return math::select(e == 0.0, math::splat<V>(0.0), math::exp(c) * e);
}

// exp(x^2) erfc(x).
template <math::F64Value V>
inline V erfcx(V x) {
  return math::erfcx(x);
}

// The arms of the normal distribution function and of the quantile's steps, each written over the
// value type, for callers that sort arguments by arm (the select forms below pick one arm per lane and
// call the same bodies, so running only a lane's arm gives its bits).
namespace normal_range {

// Phi(x) for x < -3: erfcx(-x/sqrt 2) exp(-x^2/2) / 2.
template <math::F64Value V>
inline V cdf_lower(V x) {
  return math::erfc_range::erfcx_nonnegative(x * -kInvSqrt2) * (exp_neg_half_square(x) * 0.5);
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
