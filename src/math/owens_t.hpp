#pragma once
// Owen's T function T(h, a) = (1/2pi) * int_0^a exp(-h^2 (1+u^2)/2)/(1+u^2) du.

#include <cmath>

#include "math/gauss_legendre.hpp"
#include "math/normal.hpp"
#include "math/elementary.hpp"

namespace corvane {

// T(h, a) by the 48-point rule; valid for h >= 0 and 0 < a <= 1. Where c = h*a
// exceeds 10 the range shrinks to [0, 12/c]: beyond it the integrand is below
// about exp(-72) of its peak. An infinite h (also one reached as a*h overflowing
// in the a > 1 identity) gives the limit 0, not the 0 * inf of the scaled range.
inline double owens_t_quadrature(double h, double a) {
  if (std::isinf(h)) return 0.0;
  const double c = h * a;
  const double d = c <= 10.0 ? 1.0 : 12.0 / c;
  double sum = 0.0;
  for (std::size_t i = 0; i < 48; ++i) {
    const double t = gauss_legendre_48.nodes[i] * d;
    const double g = c * t;
    const double ta = t * a;
    sum = sum + math::exp((g * (-0.5)) * g) * gauss_legendre_48.weights[i] / (ta * ta + 1.0);
  }
  return ((exp_neg_half_square(h) * (a / 6.283185307179586)) * d) * sum;
}

// T(h, a) for any f64 h, a; even in h, odd in a. a > 1 goes through
// T(h, a) = Q(h)/2 + Q(ah)/2 - Q(h)Q(ah) - T(ah, 1/a) so the quadrature only
// ever sees a parameter in (0, 1]. An infinite h with finite a != 0 is 0.
inline double owens_t(double h, double a) {
  if (std::isnan(h) || std::isnan(a)) return NAN;
  const bool negate = a < 0.0;
  const double aa = negate ? -a : a;
  const double ah = std::fabs(h);
  double r;
  if (aa == 0.0) {
    return 0.0;
  } else if (aa <= 1.0) {
    r = owens_t_quadrature(ah, aa);
  } else if (std::isinf(aa)) {
    r = normal_cdf(-ah) * 0.5;
  } else {
    const double g = ah * aa;
    const double qh = normal_cdf(-ah);
    const double qg = normal_cdf(-g);
    const double s = (0.5 * qg + qh * 0.5) - qh * qg;
    r = s - owens_t_quadrature(g, 1.0 / aa);
  }
  return negate ? -r : r;
}

}  // namespace corvane
