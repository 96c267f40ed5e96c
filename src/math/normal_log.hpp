#pragma once
// Logarithm of the standard normal distribution function and the ratio
// phi/Phi (its derivative). Both stay finite far into the lower tail, where
// Phi itself underflows, by working from erfcx with exp(-x^2/2) cancelled.

#include <cmath>

#include "math/normal.hpp"
#include "math/elementary.hpp"

namespace corvane {

// ln Phi(x) for any f64 x; NaN -> NaN, -inf -> -inf, +inf -> -0.
inline double normal_log_cdf(double x) {
  if (std::isnan(x)) return x;
  if (x > 0.0) return math::log1p(-normal_cdf(-x));  // log1p(-Q(x))
  if (x > -5.0) return math::log(normal_cdf(x));
  return math::log(erfcx(x * (-kInvSqrt2)) * 0.5) - (0.5 * x) * x;
}

// phi(x) / Phi(x) for any f64 x; tends to -x as x -> -inf, to 0 as x -> +inf.
inline double normal_pdf_over_cdf(double x) {
  if (x > -5.0) {
    const double p = exp_neg_half_square(x) * kInvSqrt2Pi;
    return p / normal_cdf(x);
  }
  static const double sqrt_two_over_pi = std::sqrt(0.6366197723675814);
  return sqrt_two_over_pi / erfcx(x * (-kInvSqrt2));
}

}  // namespace corvane
