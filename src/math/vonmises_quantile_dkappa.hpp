#pragma once
// d x / d kappa of a von Mises angle x (mean 0) held at its probability: -(dF/dkappa)/p(x), the
// reparameterisation gradient of a sample.
//
// The distribution function's series (math/vonmises_cdf.hpp) is accurate only in absolute terms, and
// the density divides it: in the tails, where p is a tiny fraction of its peak, the quotient is lost
// (kappa = 30, x = 2 gave -45.85 for -0.0536), and as kappa grows the series' rounding grows with it
// and its length with sqrt(kappa). It is kept where it is accurate to about 1e-13 (kappa <= 32 and
// 2 kappa sin^2(x/2) <= 3, away from +-pi; measured against 60-digit quadrature); everywhere else two
// integrals whose integrands keep one sign give the result to a few ulps. With A = I1/I0, g = dx/dkappa and 0 < x < pi:
//   g(x) = -int_0^x (cos t - A) e^(kappa (cos t - cos x)) dt   (core: cos x >= A, integrand >= 0)
//        =  int_x^pi (cos t - A) e^(kappa (cos t - cos x)) dt  (tail: cos x < A, integrand <= 0)
// (the two agree since int_0^pi (cos t - A) e^(kappa cos t) dt = pi (I1 - A I0) = 0); g is odd in x.

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "math/bessel.hpp"
#include "math/elementary.hpp"
#include "math/gauss_legendre.hpp"
#include "math/hypot.hpp"
#include "math/sorted_lanes.hpp"
#include "math/trig.hpp"
#include "math/value.hpp"
#include "math/vonmises_cdf.hpp"

namespace corvane {

namespace vonmises_dkappa_range {

// beta(kappa) = kappa (1 - I1(kappa)/I0(kappa)), which tends to 1/2. From 32 on, its asymptotic series
// in 1/kappa (the quotient of the Hankel expansions of I1 and I0, exact rationals from Python's
// fractions, the first fourteen exactly representable) with 18 terms: within 1.1e-16 of 50-digit
// mpmath for kappa in [32, 1e6] and better beyond. Below 32 the scaled Bessel functions' quotient
// (only the tail form uses it there, and it needs A to absolute accuracy alone).
inline double beta(double k) {
  if (k < 32.0) return k * (1.0 - bessel_i1e(k) / bessel_i0e(k));
  static constexpr double c[18] = {
      0.5,
      0.125,
      0.125,
      0.1953125,
      0.40625,
      1.0478515625,
      3.21875,
      11.466461181640625,
      46.478515625,
      211.27614974975586,
      1064.67822265625,
      5892.0457146167755,
      35528.87744140625,
      231884.6359563172,
      1628749.4532470703,
      12251067.63286615,
      98252781.81546783,
      836956449.7799761,
  };
  const double x = 1.0 / k;
  double s = c[17];
  for (std::size_t i = 17; i-- > 0;) s = s * x + c[i];
  return s;
}

// Where the integrands below have fallen to e^-44 of their value at t = x, the rest is dropped.
inline constexpr double kCut = 44.0;

using Lanes = math::f64v<8>;

// sum_i w_i f(t_i) over the 48-point rule on [0, 1] in node order, f of eight nodes at a time (lane
// vectors give each node the bits it has alone, so the sum does not depend on the lane width).
template <class F>
inline double rule_sum(F&& f) {
  double terms[48];
  for (std::size_t i = 0; i < 48; i += 8) {
    const Lanes t = math::load_lanes<Lanes>(gauss_legendre_48.nodes.data(), i, 8);
    const Lanes w = math::load_lanes<Lanes>(gauss_legendre_48.weights.data(), i, 8);
    math::store_lanes(terms, i, 8, Lanes(w * f(t)));
  }
  double sum = 0.0;
  for (const double term : terms) sum = sum + term;
  return sum;
}

// The core form for 0 < x with z2 = 2 kappa sin^2(x/2) <= beta, through sigma = sin(t/2) = s u:
// g = -2 s (beta/kappa) int_0^1 (1 - (z2/beta) u^2) (1 - s^2 u^2)^(-1/2) e^(z2 (1 - u^2)) du, whose
// exponent stays below beta (about 1/2) and whose integrand is smooth and positive.
inline double core(double s, double z2, double k, double b) {
  const double q = z2 / b;
  const double s2 = s * s;
  const double sum = rule_sum([&](Lanes u) {
    const Lanes u2 = u * u;
    return Lanes((1.0 - q * u2) / math::sqrt(1.0 - s2 * u2) * math::exp(z2 * (1.0 - u2)));
  });
  return -(((2.0 * s) * sum) * b) / k;
}

// The tail form for 0 < x <= pi with 2 kappa sin^2(x/2) > beta, from sx = sin(x/2), cx = cos(x/2) and
// cos_x = cos x. The exponent kappa (cos t - cos x) is -r (2 rho_x + r) in rho = sqrt(2 kappa) sin(t/2)
// = rho_x + r for t up to pi/2, and -r (2 gamma_x - r) in gamma = sqrt(2 kappa) cos(t/2) = gamma_x - r
// beyond (each variable keeps its weight 1/sqrt(1 - sigma^2) away from its singularity). Both pieces
// are measured from t = x, so their ends come without cancellation for any kappa: the split t = pi/2
// lies at exponent kappa cos x (where gamma = sqrt(kappa)), the cut at exponent kCut. Each piece takes
// the 48-point rule; the exponent spans at most kCut over either.
inline double tail(double sx, double cx, double cos_x, double k, double b) {
  const double bk = b / k;    // 1 - A
  const double a = 1.0 - bk;  // A
  const double rk = 1.4142135623730951 * std::sqrt(k);
  const double inv_rk = 1.0 / rk;
  const double split = k * cos_x;  // the exponent's depth at t = pi/2
  double sum = 0.0;
  if (split > 0.0) {
    const double depth = std::min(split, kCut);
    const double rho = rk * sx;
    const double len = depth / (math::hypot(rho, std::sqrt(depth)) + rho);
    sum = len * rule_sum([&](Lanes t) {
      const Lanes r = len * t;
      const Lanes sigma = (rho + r) * inv_rk;
      return Lanes((bk - (2.0 * sigma) * sigma) / math::sqrt(1.0 - sigma * sigma) *
                   math::exp(-(r * (2.0 * rho + r))));
    });
  }
  if (split < kCut) {
    const double gamma = rk * cx;
    const double gamma2 = gamma < 1e150 ? gamma * gamma : HUGE_VAL;
    const double from = std::max(split, 0.0);
    const double to = std::min(kCut, gamma2);  // gamma^2 is the depth at t = pi
    if (from < to) {
      const double r0 = split > 0.0 ? from / (gamma + std::sqrt(k)) : 0.0;
      const double root = gamma < 1e150 ? std::sqrt(gamma2 - to) : gamma;  // gamma at the cut
      const double r1 = to == gamma2 ? gamma : to / (gamma + root);
      const double len = r1 - r0;
      sum = sum + len * rule_sum([&](Lanes t) {
        const Lanes r = r0 + len * t;
        const Lanes c = (gamma - r) * inv_rk;
        return Lanes((((2.0 * c) * c - 1.0) - a) / math::sqrt(1.0 - c * c) * math::exp(-(r * (2.0 * gamma - r))));
      });
    }
  }
  return (2.0 * sum) / rk;
}

}  // namespace vonmises_dkappa_range

// g(x, kappa) = d x / d kappa for x in [-pi, pi] (the kernel's wrapped angles) and kappa > 0. Where
// the series suffices (and for a non-finite x or kappa, where it gives -0) the quotient of the series
// and the density exp(kappa (cos x - 1)) / (2 pi e^-kappa I0(kappa)), held at 1e-300 or above (also
// when NaN); elsewhere the core or tail form.
inline double vonmises_quantile_dkappa(double x, double k) {
  const double cx = math::cos(x);
  // Near x = +-pi, where g ~ -(1 + A)(pi - |x|), the series' absolute error (about 1e-17 kappa^2 there)
  // stays below 1e-13 of g while cos^2(x/2) = (1 + cos x)/2 >= 2.5e-7 kappa^4; with kappa (1 - cos x)
  // <= 3 this only binds below kappa = 1.6.
  if (!std::isfinite(x) || !std::isfinite(k) ||
      (k <= 32.0 && k * (1.0 - cx) <= 3.0 && 1.0 + cx >= 5e-7 * ((k * k) * (k * k)))) {
    const double p = math::exp((cx - 1.0) * k) / (bessel_i0e(k) * 6.283185307179586);
    return -vonmises_cdf_dkappa(x, k) / (p > 1e-300 ? p : 1e-300);
  }
  if (x == 0.0) return -0.0;  // the sign the quotient gives at the mode
  double s = 0.0;
  double c = 0.0;
  math::sincos(0.5 * std::fabs(x), s, c);
  const double z2 = (k * s) * (2.0 * s);  // kappa (1 - cos x) without cancellation
  const double b = vonmises_dkappa_range::beta(k);
  const double g =
      z2 <= b ? vonmises_dkappa_range::core(s, z2, k, b) : vonmises_dkappa_range::tail(s, c, cx, k, b);
  return x < 0.0 ? -g : g;
}

}  // namespace corvane
