#pragma once
// Exponentially scaled modified Bessel functions of orders 0 and 1. Only the
// scaled forms exist: they stay finite where I grows or K decays like e^|x|.

#include <cmath>

#include "math/bessel_tables.hpp"
#include "math/chebyshev.hpp"
#include "math/elementary.hpp"

namespace corvane {

// e^-|x| I0(x) for any f64 x; even; 1 at 0, 0 at +-inf, NaN at NaN.
inline double bessel_i0e(double x) {
  const double z = std::fabs(x);
  if (z <= 8.0) return chebyshev_series(bessel_tables::kI0Lower, 0.25 * z - 1.0);
  return chebyshev_series(bessel_tables::kI0Upper, 16.0 / z - 1.0) / std::sqrt(z);
}

// e^-|x| I1(x) for any f64 x; odd (-0 gives +0); 0 at 0 and +-inf.
inline double bessel_i1e(double x) {
  const double z = std::fabs(x);
  double r;
  if (z <= 8.0) {
    r = chebyshev_series(bessel_tables::kI1Lower, 0.25 * z - 1.0) * z;
  } else {
    r = chebyshev_series(bessel_tables::kI1Upper, 16.0 / z - 1.0) / std::sqrt(z);
  }
  return x < 0.0 ? -r : r;
}

// e^x K0(x) for x > 0; +inf at 0 (either sign), NaN for x < 0 or NaN.
inline double bessel_k0e(double x) {
  if (x < 0.0 || std::isnan(x)) return NAN;
  if (x == 0.0) return INFINITY;
  if (x <= 2.0) {
    const double s = chebyshev_series(bessel_tables::kK0Lower, x * (0.5 * x) - 1.0);
    const double e = math::exp(x);
    return s * e - ((bessel_i0e(x) * math::log(0.5 * x)) * e) * e;
  }
  return chebyshev_series(bessel_tables::kK0Upper, 4.0 / x - 1.0) / std::sqrt(x);
}

// e^x K1(x) for x > 0; +inf at 0 (either sign), NaN for x < 0 or NaN.
inline double bessel_k1e(double x) {
  if (x < 0.0 || std::isnan(x)) return NAN;
  if (x == 0.0) return INFINITY;
  if (x <= 2.0) {
    const double s = chebyshev_series(bessel_tables::kK1Lower, x * (0.5 * x) - 1.0);
    const double e = math::exp(x);
    return (s * e) / x + ((bessel_i1e(x) * math::log(0.5 * x)) * e) * e;
  }
  return chebyshev_series(bessel_tables::kK1Upper, 4.0 / x - 1.0) / std::sqrt(x);
}

}  // namespace corvane
