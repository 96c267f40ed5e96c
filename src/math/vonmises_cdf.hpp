#pragma once
// Derivative of the von Mises distribution function with respect to the
// concentration.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "math/trig.hpp"

namespace corvane {

// dF(x; kappa)/dkappa for the von Mises distribution function with mean 0,
// F = (x + pi)/2pi + (1/pi) sum_n (I_n/I_0) sin(nx)/n. The ratios I_n/I_0 come
// from Miller's backward recurrence started at n = ceil(9 sqrt(kappa)) + 16
// (at most 10^7 + 16), rescaled by 1e-150 whenever a value passes 1e150; only
// ratios enter, so the seed and the rescaling cancel. 0 unless x is finite and
// kappa finite and > 0.
inline double vonmises_cdf_dkappa(double x, double kappa) {
  if (!std::isfinite(x) || !std::isfinite(kappa) || !(kappa > 0.0)) return 0.0;
  const double root = std::ceil(9.0 * std::sqrt(kappa));
  const std::uint64_t top = (root < 1e7 ? static_cast<std::uint64_t>(root) : 10000000u) + 16;
  double i_next = 0.0;    // I_(n+1)
  double i_n = 1e-280;    // I_n
  double s = 0.0;
  double t = 0.0;
  for (std::uint64_t n = top; n >= 1; --n) {
    const double dn = static_cast<double>(n);
    const double sn = math::sin(x * dn);
    double i_prev = i_n * ((2.0 * dn) / kappa) + i_next;  // I_(n-1)
    t = i_n * (sn / dn) + t;
    s = (i_next + i_prev) * (sn / dn) + s;
    if (std::fabs(i_prev) > 1e150) {
      s = s * 1e-150;
      t = t * 1e-150;
      i_n = i_n * 1e-150;
      i_prev = i_prev * 1e-150;
    }
    i_next = i_n;
    i_n = i_prev;
  }
  const double i0 = i_n;
  const double i1 = i_next;
  return (s / i0 - ((2.0 * i1 / i0) * t) / i0) / 6.283185307179586;
}

}  // namespace corvane
