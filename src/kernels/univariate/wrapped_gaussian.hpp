#pragma once
// Per-observation value and partials of the wrapped normal log-density on the circle (mean mu, standard
// deviation sigma of the unwrapped normal).

#include <cmath>
#include <cstdint>

#include "kernels/univariate/univariate.hpp"
#include "math/elementary.hpp"
#include "math/normal.hpp"
#include "math/trig.hpp"

namespace corvane::univariate {

struct WrappedNormalTerms {
  double logp;
  double dx;
  double dsigma;
};

// The log-density with its x- and sigma-derivatives. Below sigma = 2.5 a sum over windings scaled by
// exp(r^2/2sigma^2) (the k = 0 term is exactly 1); from 2.5 up the Fourier series
// 2pi p(r) = 1 + 2 sum exp(-n^2 sigma^2/2) cos(nr). Both truncations leave terms below exp(-112).
inline WrappedNormalTerms wrapped_normal_logpdf(double x, double mu, double sigma) {
  if (!std::isfinite(mu) || !std::isfinite(x) || !(sigma > 0.0)) return {NAN, NAN, NAN};
  constexpr double pi = 3.141592653589793;
  const double r0 = std::fmod((x - mu) + pi, kTwoPi);
  const double r = (r0 < 0.0 ? r0 + kTwoPi : r0) + (-pi);
  const double v = sigma * sigma;
  if (sigma < 2.5) {
    // sigma < 2.5 bounds the winding count: K <= 5.
    const auto windings = static_cast<std::int64_t>(std::ceil(std::sqrt(2.08 * v + 0.25) + 0.5));
    double s0 = 0.0, s1 = 0.0, s2 = 0.0;
    for (std::int64_t k = -(windings + 1); k <= windings + 1; ++k) {
      const double y = (static_cast<double>(k) * kTwoPi) + r;
      const double e = math::exp(-(y * y - r * r) / (v + v));
      s0 = s0 + e;
      s1 = s1 + e * y;
      s2 = s2 + (e * y) * y;
    }
    const double logp = ((math::log(s0) - (r * r) / (v + v)) - math::log(sigma)) + (-kLogSqrt2Pi);
    return {logp, ((-s1) / s0) / v, (s2 / s0) / (sigma * v) - 1.0 / sigma};
  }
  // sigma >= 2.5 bounds the term count: N <= 4 (and 0 at sigma = +inf).
  const auto terms = static_cast<std::uint64_t>(std::ceil(9.1 / sigma));
  double g = 1.0, a = 0.0, b = 0.0;
  for (std::uint64_t n = 1; n <= terms + 1; ++n) {
    const double dn = static_cast<double>(n);
    const double w = math::exp(((dn * dn) * v) * (-0.5));
    const double w2 = w + w;
    const double c = math::cos(r * dn);
    const double s = math::sin(r * dn);
    g = g + c * w2;
    a = a - s * (dn * w2);
    b = b - sigma * (dn * ((c * w2) * dn));
  }
  // At sigma = +inf the last line forms inf * 0; the limit of the derivative is 0.
  const double dsigma = std::isinf(sigma) ? 0.0 : b / g;
  return {math::log(g) + (-1.8378770664093453), a / g, dsigma};
}

struct LogpWrappedGaussian {
  static constexpr bool scalar_only = true;  // a data-dependent winding sum
  static constexpr int params = 2;
  static double value(double x, double mu, double sigma) { return wrapped_normal_logpdf(x, mu, sigma).logp; }
  static Partials<2> partials(double x, double mu, double sigma) {
    const WrappedNormalTerms t = wrapped_normal_logpdf(x, mu, sigma);
    return {t.dx, -t.dx, t.dsigma};
  }
};

}  // namespace corvane::univariate
