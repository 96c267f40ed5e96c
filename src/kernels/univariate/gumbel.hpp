#pragma once
// Per-observation value and partials of the Gumbel (maximum) log-density, distribution function and
// quantile (location mu, scale beta).

#include <cmath>

#include "kernels/univariate/probability_clamp.hpp"
#include "kernels/univariate/univariate.hpp"
#include "math/elementary.hpp"

namespace corvane::density {

struct LogpGumbel {
  static constexpr int params = 2;
  static auto bind(double mu, double beta) {
    const double log_beta = math::log(beta);
    return [=](auto x) {
      const auto t = -(x - mu) / beta;
      return (t - math::exp(t)) - log_beta;
    };
  }
  template <class V>
  static V value(V x, V mu, V beta) {
    const V t = -(x - mu) / beta;
    return (t - math::exp(t)) - math::log(beta);
  }
  static Partials<2> partials(double x, double mu, double beta) {
    const double z = (x - mu) / beta;
    const double o = math::exp(-z) - 1.0;
    return {o / beta, -o / beta, (-1.0 - z * o) / beta};
  }
};

struct CdfGumbel {
  static constexpr int params = 2;
  template <class V>
  static V value(V x, V mu, V beta) {
    const V t = -(x - mu) / beta;
    return math::exp(-math::exp(t));
  }
  // Where F underflows to 0 at a finite z the density is 0 too; forming F*e there would give
  // 0*inf = NaN once exp(-z) overflows (z below about -709.78) and poison shared-parameter sums.
  static Partials<2> partials(double x, double mu, double beta) {
    const double z = (x - mu) / beta;
    const double e = math::exp(-z);
    const double f = math::exp(-e);
    const double g = (f == 0.0 && std::isfinite(z)) ? 0.0 : (f * e) / beta;
    return {g, -g, z * (-g)};
  }
};

struct QGumbel {
  static constexpr int params = 2;
  template <class V>
  static V value(V p, V mu, V beta) {
    return mu - math::log(-math::log(clamp_probability(p))) * beta;
  }
  static Partials<2> partials(double p, double /*mu*/, double beta) {
    const double pc = clamp_probability(p);
    const double l = -math::log(pc);
    return {beta / (l * pc), 1.0, -math::log(l)};
  }
};

}  // namespace corvane::density
