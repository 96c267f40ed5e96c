#pragma once
// Per-observation value and partials of the Gaussian log-density, distribution function and quantile.

#include "kernels/univariate/probability_clamp.hpp"
#include "kernels/univariate/univariate.hpp"
#include "math/elementary.hpp"
#include "math/normal.hpp"

namespace corvane::density {

// Quantile probabilities are clamped to [2^-1022, 1 - 2^-53] and raised to at least 1e-300; NaN
// stays NaN.
template <class V>
inline V clamped_normal_score(V p) {
  const V clamped = clamp_probability(p);
  const V q = math::select(clamped > 1e-300, clamped, math::splat<V>(1e-300));
  const auto upper = q > 0.5;
  const V z = normal_quantile(math::select(upper, 1.0 - q, q));
  return math::select(p != p, p, math::select(upper, -z, z));
}

struct LogpGaussian {
  static constexpr int params = 2;
  static auto bind(double mu, double sigma) {
    const double log_sigma = math::log(sigma);
    return [=](auto x) {
      const auto z = (x - mu) / sigma;
      return (((z * (-0.5)) * z) - log_sigma) - kLogSqrt2Pi;
    };
  }
  template <class V>
  static V value(V x, V mu, V sigma) {
    const V z = (x - mu) / sigma;
    return (((z * (-0.5)) * z) - math::log(sigma)) - kLogSqrt2Pi;
  }
  template <class V>
  static Partials<2, V> partials(V x, V mu, V sigma) {
    const V z = (x - mu) / sigma;
    return {(-z) / sigma, z / sigma, (z * z - 1.0) / sigma};
  }
};

struct CdfGaussian {
  static constexpr int params = 2;
  template <class V>
  static V value(V x, V mu, V sigma) {
    return normal_cdf((x - mu) / sigma);
  }
  template <class V>
  static Partials<2, V> partials(V x, V mu, V sigma) {
    const V z = (x - mu) / sigma;
    const V g = (exp_neg_half_square(z) * kInvSqrt2Pi) / sigma;
    return {g, -g, z * (-g)};
  }
};

struct QGaussian {
  static constexpr int params = 2;
  template <class V>
  static V value(V p, V mu, V sigma) {
    return mu + sigma * clamped_normal_score(p);
  }
  template <class V>
  static Partials<2, V> partials(V p, V /*mu*/, V sigma) {
    const V z = clamped_normal_score(p);
    const V phi = exp_neg_half_square(z) * kInvSqrt2Pi;
    return {sigma / phi, math::splat<V>(1.0), z};
  }
};

}  // namespace corvane::density
