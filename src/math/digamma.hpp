#pragma once
// The digamma function psi(x) = d/dx ln Gamma(x).

#include <cmath>
#include "math/elementary.hpp"
#include "math/trig.hpp"

namespace corvane {

namespace detail {
// psi(x) for x > 0: recurrence up to x >= 10, then the asymptotic series
// ln x - 1/(2x) - sum B_2k/(2k x^2k) with seven terms.
inline double digamma_positive(double x) {
  double s = 0.0;
  while (x < 10.0) {
    s = s - 1.0 / x;
    x = x + 1.0;
  }
  const double u = 1.0 / (x * x);
  double p = ((((u / 12.0 - 691.0 / 32760.0) * u + 1.0 / 132.0) * u - 1.0 / 240.0) * u +
              1.0 / 252.0) * u - 1.0 / 120.0;
  p = p * u;
  return ((math::log(x) + s) - 0.5 / x) - u * (1.0 / 12.0 + p);
}
}  // namespace detail

// psi(x) for any f64 x: NaN at NaN, 0, the negative integers and -inf; +inf at
// +inf. Negative x reflect through psi(1 - x) - pi / tan(pi * frac(x)), the
// tangent taken of the fractional part so no multiple of pi is lost.
inline double digamma(double x) {
  if (std::isnan(x)) return x;
  if (x > 0.0) return detail::digamma_positive(x);
  if (std::fabs(x) >= 4503599627370496.0) return NAN;  // 2^52: all integers, and -inf
  const double fl = std::floor(x);
  if (x == fl) return NAN;
  const double y = 1.0 - x;
  return detail::digamma_positive(y) - 3.141592653589793 / math::tan(3.141592653589793 * (x - fl));
}

}  // namespace corvane
