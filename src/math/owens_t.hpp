#pragma once
// Owen's T function T(h, a) = (1/2pi) * int_0^a exp(-h^2 (1+u^2)/2)/(1+u^2) du.
//
// The two forms (the quadrature for |a| <= 1, the identity through 1/a above) are written once over the
// value type (math/value.hpp), so a kernel that sorts its arguments by form runs each a lane vector at
// a time with the same bits as `owens_t`.

#include <cmath>

#include "math/elementary.hpp"
#include "math/gauss_legendre.hpp"
#include "math/normal.hpp"
#include "math/value.hpp"

namespace corvane {

namespace owens_t_range {
// T(h, a) by the 48-point rule; valid for h >= 0 and 0 < a <= 1. Where c = h*a
// exceeds 10 the range shrinks to [0, 12/c]: beyond it the integrand is below
// about exp(-72) of its peak. An infinite h (also one reached as a*h overflowing
// in the a > 1 identity) gives the limit 0, not the 0 * inf of the scaled range.
// The exponent -(c t)^2 / 2 lies in [-72, 0] (c t is at most 12), where exp_normal
// is exp; an infinite h takes c = 0 there, its result replaced by 0 at the end.
template <math::F64Value V>
inline V quadrature(V h, V a) {
  const V c = math::select(h == __builtin_inf(), math::splat<V>(0.0), h * a);
  const V d = math::select(c <= 10.0, math::splat<V>(1.0), 12.0 / c);
  V sum = math::splat<V>(0.0);
  for (std::size_t i = 0; i < 48; ++i) {
    const V t = gauss_legendre_48.nodes[i] * d;
    const V g = c * t;
    const V ta = t * a;
    sum = sum + math::exp_normal((g * (-0.5)) * g) * gauss_legendre_48.weights[i] / (ta * ta + 1.0);
  }
  const V r = ((exp_neg_half_square(h) * (a / 6.283185307179586)) * d) * sum;
  return math::select(h == __builtin_inf(), math::splat<V>(0.0), r);
}

// T(h, a) for h >= 0 (h = |h|, even in h) and aa = |a| in (0, 1], with the sign of a.
template <math::F64Value V>
inline V small(V h, V a) {
  const V r = quadrature(h, math::abs(a));
  return math::select(a < 0.0, -r, r);
}

// T(h, a) for h >= 0 and 1 < |a| < inf: T(h, a) = Q(h)/2 + Q(ah)/2 - Q(h)Q(ah) - T(ah, 1/a).
template <math::F64Value V>
inline V large(V h, V a) {
  const V aa = math::abs(a);
  const V g = h * aa;
  const V qh = normal_cdf(-h);
  const V qg = normal_cdf(-g);
  const V s = (0.5 * qg + qh * 0.5) - qh * qg;
  const V r = s - quadrature(g, 1.0 / aa);
  return math::select(a < 0.0, -r, r);
}
}  // namespace owens_t_range

// T(h, a) for any f64 h, a; even in h, odd in a. An infinite h with finite a != 0 is 0.
inline double owens_t(double h, double a) {
  if (std::isnan(h) || std::isnan(a)) return NAN;
  const double aa = std::fabs(a);
  const double ah = std::fabs(h);
  if (aa == 0.0) return 0.0;
  if (aa <= 1.0) return owens_t_range::small(ah, a);
  if (std::isinf(aa)) return a < 0.0 ? -(normal_cdf(-ah) * 0.5) : normal_cdf(-ah) * 0.5;
  return owens_t_range::large(ah, a);
}

}  // namespace corvane
