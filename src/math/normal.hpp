#pragma once
// The normal family with tails kept accurate: wherever exp(-x^2/2) or exp(x^2) multiplies a tail value
// the square is formed exactly (value plus its rounding error). Written once over the value type
// (one double or a vector of f64 lanes, math/value.hpp) on the module's elementary functions.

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

// Standard normal distribution function; below -3 as a product of erfcx and exp(-x^2/2).
template <math::F64Value V>
inline V normal_cdf(V x) {
  const V w = x * -kInvSqrt2;
  const V far = erfcx(w) * (exp_neg_half_square(x) * 0.5);
  return math::select(x < -3.0, far, math::erfc(w) * 0.5);
}

// Standard normal quantile for 0 < p <= 0.5: Acklam's rational approximation and one Halley step.
template <math::F64Value V>
inline V normal_quantile(V p) {
  const auto low = p < 0.02425;
  const V q_low = math::sqrt(math::log(math::select(low, p, math::splat<V>(0.01))) * -2.0);
  const V num = ((((q_low * -0.007784894002430293 + -0.3223964580411365) * q_low + -2.400758277161838) * q_low +
                  -2.549732539343734) * q_low + 4.374664141464968) * q_low + 2.938163982698783;
  const V den = (((q_low * 0.007784695709041462 + 0.3224671290700398) * q_low + 2.445134137142996) * q_low +
                 3.754408661907416) * q_low + 1.0;
  const V q = p - 0.5;
  const V r = q * q;
  const V a = ((((r * -39.69683028665376 + 220.9460984245205) * r + -275.9285104469687) * r +
                138.3577518672690) * r + -30.66479806614716) * r + 2.506628277459239;
  const V b = ((((r * -54.47609879822406 + 161.5858368580409) * r + -155.6989798598866) * r +
                66.80131188771972) * r + -13.28068155288572) * r + 1.0;
  const V x = math::select(low, num / den, (a * q) / b);
  const V e = normal_cdf(x) - p;
  const V u = math::exp(x * (x * 0.5)) * (e * 2.5066282746310002);  // sqrt(2 pi)
  return x - u / ((x * 0.5) * u + 1.0);
}

}  // namespace corvane
