#pragma once
// Logarithm of the standard normal distribution function and the ratio
// phi/Phi (its derivative). Both stay finite far into the lower tail, where
// Phi itself underflows, by working from erfcx with exp(-x^2/2) cancelled.

#include <cmath>

#include "math/normal.hpp"
#include "math/elementary.hpp"

namespace corvane {

// The branches of ln Phi and phi/Phi below, each written over the value type (the same bits for a
// scalar and every lane), for callers that sort arguments by branch.
namespace normal_log_range {

template <math::F64Value V>
inline V log_cdf_upper(V x) {  // x > 0: log1p(-Q(x))
  return math::log1p(-normal_cdf(-x));
}

template <math::F64Value V>
inline V log_cdf_middle(V x) {  // -5 < x <= 0
  return math::log(normal_cdf(x));
}

template <math::F64Value V>
inline V log_cdf_lower(V x) {  // x <= -5 (and -inf)
  return math::log(erfcx_range::positive(x * (-kInvSqrt2)) * 0.5) - (0.5 * x) * x;
}

template <math::F64Value V>
inline V pdf_over_cdf_upper(V x) {  // x > -5
  const V p = exp_neg_half_square(x) * kInvSqrt2Pi;
  return p / normal_cdf(x);
}

template <math::F64Value V>
inline V pdf_over_cdf_lower(V x) {  // x <= -5 and NaN
  constexpr double sqrt_two_over_pi = 0.79788456080286541;  // sqrt(2/pi) rounded to nearest
  return sqrt_two_over_pi / erfcx_range::positive(x * (-kInvSqrt2));
}

}  // namespace normal_log_range

// ln Phi(x) for any f64 x; NaN -> NaN, -inf -> -inf, +inf -> -0.
inline double normal_log_cdf(double x) {
  if (std::isnan(x)) return x;
  if (x > 0.0) return normal_log_range::log_cdf_upper(x);
  if (x > -5.0) return normal_log_range::log_cdf_middle(x);
  return normal_log_range::log_cdf_lower(x);
}

// phi(x) / Phi(x) for any f64 x; tends to -x as x -> -inf, to 0 as x -> +inf.
inline double normal_pdf_over_cdf(double x) {
  if (x > -5.0) return normal_log_range::pdf_over_cdf_upper(x);
  return normal_log_range::pdf_over_cdf_lower(x);
}

}  // namespace corvane
