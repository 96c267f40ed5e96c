#pragma once
// Exponentially scaled modified Bessel functions of orders 0 and 1. Only the
// scaled forms exist: they stay finite where I grows or K decays like e^|x|.
//
// Each function has two ranges, each one Chebyshev series; the range forms are written once over the
// value type (math/value.hpp), so a kernel that sorts its arguments by range runs each range a lane
// vector at a time with the same bits as the functions below.

#include <cmath>

#include "math/bessel_tables.hpp"
#include "math/chebyshev.hpp"
#include "math/elementary.hpp"
#include "math/value.hpp"

namespace corvane {

namespace bessel_range {
// z = |x|: e^-z I0(z) for z <= 8, and for z > 8 (or NaN).
template <math::F64Value V>
inline V i0e_lower(V z) {
  return chebyshev_series(bessel_tables::kI0Lower, 0.25 * z - 1.0);
}
template <math::F64Value V>
inline V i0e_upper(V z) {
  return chebyshev_series(bessel_tables::kI0Upper, 16.0 / z - 1.0) / math::sqrt(z);
}
// z = |x|: e^-z I1(z) for z <= 8, and for z > 8 (or NaN).
template <math::F64Value V>
inline V i1e_lower(V z) {
  return chebyshev_series(bessel_tables::kI1Lower, 0.25 * z - 1.0) * z;
}
template <math::F64Value V>
inline V i1e_upper(V z) {
  return chebyshev_series(bessel_tables::kI1Upper, 16.0 / z - 1.0) / math::sqrt(z);
}
// e^x K0(x) for 0 < x <= 2, and for x > 2.
template <math::F64Value V>
inline V k0e_lower(V x) {
  const V s = chebyshev_series(bessel_tables::kK0Lower, x * (0.5 * x) - 1.0);
  const V e = math::exp(x);
  return s * e - ((i0e_lower(x) * math::log(0.5 * x)) * e) * e;
}
template <math::F64Value V>
inline V k0e_upper(V x) {
  return chebyshev_series(bessel_tables::kK0Upper, 4.0 / x - 1.0) / math::sqrt(x);
}
// e^x K1(x) for 0 < x <= 2, and for x > 2.
template <math::F64Value V>
inline V k1e_lower(V x) {
  const V s = chebyshev_series(bessel_tables::kK1Lower, x * (0.5 * x) - 1.0);
  const V e = math::exp(x);
  return (s * e) / x + ((i1e_lower(x) * math::log(0.5 * x)) * e) * e;
}
template <math::F64Value V>
inline V k1e_upper(V x) {
  return chebyshev_series(bessel_tables::kK1Upper, 4.0 / x - 1.0) / math::sqrt(x);
}
}  // namespace bessel_range

// e^-|x| I0(x) for any f64 x; even; 1 at 0, 0 at +-inf, NaN at NaN.
inline double bessel_i0e(double x) {
  const double z = std::fabs(x);
  return z <= 8.0 ? bessel_range::i0e_lower(z) : bessel_range::i0e_upper(z);
}

// e^-|x| I1(x) for any f64 x; odd (-0 gives +0); 0 at 0 and +-inf.
inline double bessel_i1e(double x) {
  const double z = std::fabs(x);
  const double r = z <= 8.0 ? bessel_range::i1e_lower(z) : bessel_range::i1e_upper(z);
  return x < 0.0 ? -r : r;
}

// e^x K0(x) for x > 0; +inf at 0 (either sign), NaN for x < 0 or NaN.
inline double bessel_k0e(double x) {
  if (x < 0.0 || std::isnan(x)) return NAN;
  if (x == 0.0) return INFINITY;
  return x <= 2.0 ? bessel_range::k0e_lower(x) : bessel_range::k0e_upper(x);
}

// e^x K1(x) for x > 0; +inf at 0 (either sign), NaN for x < 0 or NaN.
inline double bessel_k1e(double x) {
  if (x < 0.0 || std::isnan(x)) return NAN;
  if (x == 0.0) return INFINITY;
  return x <= 2.0 ? bessel_range::k1e_lower(x) : bessel_range::k1e_upper(x);
}

}  // namespace corvane
