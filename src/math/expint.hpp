#pragma once
// The exponential integral E1(x) = int_1^inf e^(-xt)/t dt.
//
// Up to x = 1 the power series -gamma - ln x - sum (-x)^k/(k k!) with 28 terms; above it the continued
// fraction e^-x/(x + 1 - 1/(x + 3 - 4/...)) evaluated backward from the partial numerator 120^2. Both
// forms are written once over the value type (math/value.hpp), so a kernel that sorts its arguments by
// form runs each a lane vector at a time with the same bits as `expint_e1`.

#include <cmath>

#include "math/elementary.hpp"
#include "math/value.hpp"

namespace corvane {

namespace expint_range {
// 0 < x <= 1.
template <math::F64Value V>
inline V e1_series(V x) {
  V t = math::splat<V>(1.0);
  V s = math::splat<V>(0.0);
  for (int k = 1; k <= 28; ++k) {
    const double dk = static_cast<double>(k);
    t = ((-x) / dk) * t;
    s = t / dk + s;
  }
  return (-0.5772156649015329 - math::log(x)) - s;
}
// x > 1 (+inf included).
template <math::F64Value V>
inline V e1_fraction(V x) {
  V f = 241.0 + x;
  for (int m = 120; m >= 2; m -= 2) {
    const double g = static_cast<double>(2 * m - 1);
    const double dm = static_cast<double>(m);
    const double dm1 = static_cast<double>(m - 1);
    f = ((g - 2.0) + x) - (dm1 * dm1) / ((g + x) - (dm * dm) / f);
  }
  return math::exp(-x) * (1.0 / f);
}
}  // namespace expint_range

// E1(x) for any f64 x: NaN for x < 0 and NaN, +inf at 0 (either sign), 0 at +inf.
inline double expint_e1(double x) {
  if (x < 0.0 || std::isnan(x)) return NAN;
  if (x == 0.0) return INFINITY;
  return x <= 1.0 ? expint_range::e1_series(x) : expint_range::e1_fraction(x);
}

}  // namespace corvane
