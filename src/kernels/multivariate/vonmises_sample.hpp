#pragma once
// Von Mises sampling by Best and Fisher's rejection method from caller-supplied uniforms (equal inputs
// give equal samples), and the reparameterisation gradient of the samples by implicit differentiation
// of the distribution function: dx/dmu = 1, dx/dkappa = -(dF/dkappa) / p(x), kept accurate in the tails
// and for large kappa by math/vonmises_quantile_dkappa.hpp. Sequential on the caller's thread; f32
// operands are widened on load and every step runs in f64.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "base/error.hpp"
#include "kernels/operands.hpp"
#include "math/atan.hpp"
#include "math/elementary.hpp"
#include "math/reduce.hpp"
#include "math/trig.hpp"
#include "math/vonmises_quantile_dkappa.hpp"

namespace corvane::multivariate {

inline constexpr double kVonMisesPi = 3.141592653589793;
inline constexpr double kVonMisesTwoPi = 6.283185307179586;

// v wrapped into [-pi, pi).
inline double wrap_angle(double v) {
  double r = std::fmod(v + kVonMisesPi, kVonMisesTwoPi);
  if (r < 0.0) r = r + kVonMisesTwoPi;
  return r - kVonMisesPi;
}

// The concentration actually used: at least 1e-6; NaN stays NaN (the sample and its derivatives are then
// NaN, never those of a near-uniform draw).
inline double vonmises_concentration(double kappa) { return kappa > 1e-6 || std::isnan(kappa) ? kappa : 1e-6; }

// Parameter i of an operand holding one shared value or one value per sample.
template <class T>
double per_sample(std::span<const T> p, std::size_t i) {
  return static_cast<double>(p.size() == 1 ? p[0] : p[i]);
}

// One sample from the attempts' uniform triples; NaN when no attempt is accepted, when k is NaN, and
// when a uniform that the draw reads (those of the attempts up to the accepted one) is NaN.
template <class T>
double vonmises_draw(const T* u, std::size_t attempts, double m, double k) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (std::isnan(k)) return kNaN;
  const double tau = std::sqrt((k * 4.0) * k + 1.0) + 1.0;
  const double rho = (tau - std::sqrt(tau + tau)) / (k + k);
  const double r = (rho * rho + 1.0) / (rho + rho);
  for (std::size_t a = 0; a < attempts; ++a) {
    const double u1 = u[3 * a], u2 = u[3 * a + 1];
    if (std::isnan(u1) || std::isnan(u2)) return kNaN;
    const double z = math::cos(kVonMisesPi * u1);
    const double s = r + z;
    const double f = s > 0.0 ? (z * r + 1.0) / s : -1.0;
    const double c = (r - f) * k;
    const bool accept = (2.0 - c) * c > u2 || (math::log(c / (u2 > 1e-12 ? u2 : 1e-12)) + 1.0) - c >= 0.0;
    if (!accept) continue;
    if (std::isnan(u[3 * a + 2])) return kNaN;
    const double clamped = f > -1.0 ? (f < 1.0 ? f : 1.0) : -1.0;
    double theta = math::acos(clamped);
    if (u[3 * a + 2] < T(0.5)) theta = -theta;
    return wrap_angle(theta + m);
  }
  return kNaN;
}

template <class T>
Status vonmises_sample(std::span<const T> u, std::span<const T> mu, std::span<const T> kappa, std::span<T> x) {
  const std::size_t n = x.size();
  const std::size_t per = 3 * std::max<std::size_t>(n, 1);
  const std::size_t attempts = u.size() / per;
  if (u.size() != size_product(n, 3 * attempts)) return KernelError{"vonmises sampler uniform-buffer mismatch"};
  if ((mu.size() != 1 && mu.size() != n) || (kappa.size() != 1 && kappa.size() != n))
    return KernelError{"vonmises sampler parameter length mismatch"};
  for (std::size_t i = 0; i < n; ++i)
    x[i] = static_cast<T>(vonmises_draw(u.data() + i * 3 * attempts, attempts, per_sample(mu, i),
                                        vonmises_concentration(per_sample(kappa, i))));
  return std::nullopt;
}

// d x / d kappa of a sample x at location m and concentration k.
inline double vonmises_sample_dkappa(double x, double m, double k) {
  return vonmises_quantile_dkappa(wrap_angle(x - m), k);
}

template <class T>
Status vonmises_sample_bwd(std::span<const T> mu, std::span<const T> kappa, std::span<const T> x,
                           std::span<const T> cot, std::span<T> dmu, std::span<T> dkappa) {
  const std::size_t n = x.size();
  if (cot.size() != n) return KernelError{"vonmises_sample_bwd: cotangent length mismatch"};
  if ((mu.size() != 1 && mu.size() != n) || (kappa.size() != 1 && kappa.size() != n) ||
      dmu.size() != mu.size() || dkappa.size() != kappa.size())
    return KernelError{"vonmises_sample_bwd: parameter length mismatch"};
  if (mu.size() == 1) {
    dmu[0] = static_cast<T>(pairwise_sum_of(n, [&](std::size_t i) { return static_cast<double>(cot[i]); }));
  } else {
    for (std::size_t i = 0; i < n; ++i) dmu[i] = cot[i];
  }
  // A sample without an accepted attempt (NaN) adds nothing, so that it does not spoil a shared kappa's
  // cotangent; a NaN location or concentration gives a NaN term.
  auto term = [&](std::size_t i) {
    const double m = per_sample(mu, i), k = per_sample(kappa, i);
    if (std::isnan(m) || std::isnan(k)) return static_cast<double>(cot[i]) * std::numeric_limits<double>::quiet_NaN();
    const double g = vonmises_sample_dkappa(static_cast<double>(x[i]), m, vonmises_concentration(k));
    return static_cast<double>(cot[i]) * g;
  };
  if (kappa.size() == 1) {
    dkappa[0] = static_cast<T>(pairwise_sum_of(n, term));
  } else {
    for (std::size_t i = 0; i < n; ++i) dkappa[i] = static_cast<T>(term(i));
  }
  return std::nullopt;
}

}  // namespace corvane::multivariate
