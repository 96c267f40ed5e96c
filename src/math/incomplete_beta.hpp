#pragma once
// The regularized incomplete beta function I_x(a, b).

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "math/log_gamma.hpp"
#include "math/elementary.hpp"

namespace corvane {

namespace detail {

// log1p(f) - f; a fixed 20-term atanh series where |f| <= 0.5 to avoid the
// cancellation of the two terms near f = 0.
inline double log1p_minus(double f) {
  if (std::fabs(f) > 0.5) return math::log1p(f) - f;
  const double h = f / (2.0 + f);
  const double h2 = h * h;
  double p = h * h2;
  double sum = 0.0;
  for (int k = 1; k <= 20; ++k) {
    sum = sum + p / (2.0 * k + 1.0);
    p = p * h2;
  }
  return 2.0 * sum - (f * f) / (2.0 + f);
}

// Remainder of Stirling's series: ln Gamma(z) - ((z - 1/2) ln z - z + ln sqrt(2pi)).
inline double stirling_remainder(double z) {
  if (z >= 10.0) {
    const double r = 1.0 / z;
    const double b = r * r;
    return ((((b / 1188.0 - 1.0 / 1680.0) * b + 1.0 / 1260.0) * b - 1.0 / 360.0) * b + 1.0 / 12.0) *
           r;
  }
  return log_gamma(z) - ((z - 0.5) * math::log(z) - z + 0.9189385332046727);
}

// The continued fraction 1 + d1/(1 + d2/(1 + ...)) of I_x(a, b), evaluated
// backward over exactly `terms` terms (no convergence test, so the cost is a
// function of the arguments alone).
inline double incbeta_fraction(double x, double a, double b, std::uint64_t terms) {
  double f = 1.0;
  for (std::uint64_t n = terms; n >= 1; --n) {
    const double j = static_cast<double>(n / 2);
    double delta;
    if (n % 2 == 1) {
      delta = (-(a + j)) * ((a + b) + j) * x / ((a + 2.0 * j) * ((a + 2.0 * j) + 1.0));
    } else {
      delta = (b - j) * j * x / (((a + 2.0 * j) - 1.0) * (a + 2.0 * j));
    }
    f = 1.0 + delta / f;
    if (std::fabs(f) < 1e-300) f = 1e-300;
  }
  return f;
}

}  // namespace detail

// ln(x^a (1-x)^b / B(a, b)) for 0 < x < 1, a, b > 0. From a + b = 20 up a
// Stirling form keeps the large log-gammas from cancelling.
inline double log_incbeta_prefactor(double x, double a, double b) {
  const double s = a + b;
  if (s < 20.0) {
    return ((log_gamma(s) - log_gamma(a)) - log_gamma(b) + a * math::log(x)) +
           b * math::log1p(-x);
  }
  const double ma = a / s;
  const double f1 = (x - ma) / ma;
  const double f2 = (ma - x) / (b / s);
  // a (log1p(f1) - f1), as a (ln x - ln ma) - s (x - ma) where f1 passes 2^1000 (a tiny beside b,
  // where f1 would overflow: q n below 1e-305 in the quantile's error)
  const double t1 = f1 < 0x1p1000 ? a * detail::log1p_minus(f1) : a * (math::log(x) - math::log(ma)) - s * (x - ma);
  double l = t1 + b * detail::log1p_minus(f2);
  l = 0.5 * math::log((a * b) / (6.283185307179586 * s)) + l;
  l = l + detail::stirling_remainder(s);
  l = l - detail::stirling_remainder(a);
  l = l - detail::stirling_remainder(b);
  return l;
}

// I_x(a, b) and its upper tail 1 - I_x(a, b), each from the side the fraction is taken on, so that the
// smaller one keeps its own digits (1 - I formed from I near 1 would keep only I's rounding): NaN for NaN
// or infinite arguments and for a <= 0 or b <= 0; (0, 1) for x <= 0, (1, 0) for x >= 1. Both are
// clamped to [0, 1]: callers take differences of them as probability weights, and the fraction's
// rounding may otherwise step just outside.
struct BetaTails {
  double lower;
  double upper;
};

inline BetaTails incomplete_beta_tails(double x, double a, double b) {
  if (!std::isfinite(x) || !std::isfinite(a) || !std::isfinite(b) || a <= 0.0 || b <= 0.0) {
    return {NAN, NAN};
  }
  if (x <= 0.0) return {0.0, 1.0};
  if (x >= 1.0) return {1.0, 0.0};
  const double lp = log_incbeta_prefactor(x, a, b);
  const double m = (1.0 + a) / (2.0 + (a + b));
  if (lp < -800.0) return x < m ? BetaTails{0.0, 1.0} : BetaTails{1.0, 0.0};
  const double root = std::ceil(std::sqrt(std::max(a, b)));
  const std::uint64_t half = root < 1e7 ? static_cast<std::uint64_t>(root) : 10000000u;
  const std::uint64_t terms = 2 * half + 128;
  const double e = math::exp(lp);
  if (x < m) {
    const double r = (e * (1.0 / detail::incbeta_fraction(x, a, b, terms))) / a;
    return {std::clamp(r, 0.0, 1.0), std::clamp(1.0 - r, 0.0, 1.0)};
  }
  const double t = (e * (1.0 / detail::incbeta_fraction(1.0 - x, b, a, terms))) / b;
  return {std::clamp(1.0 - t, 0.0, 1.0), std::clamp(t, 0.0, 1.0)};
}

// I_x(a, b) for f64 arguments (incomplete_beta_tails' lower value).
inline double incomplete_beta(double x, double a, double b) { return incomplete_beta_tails(x, a, b).lower; }

}  // namespace corvane
