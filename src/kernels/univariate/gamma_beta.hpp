#pragma once
// Per-observation value and partials of the gamma (shape k, rate lambda) and beta (alpha, beta)
// log-densities.

#include <cmath>

#include "kernels/univariate/univariate.hpp"
#include "math/elementary.hpp"
#include "math/digamma.hpp"
#include "math/log_gamma.hpp"

namespace corvane::density {

struct LogpGamma {
  static constexpr int params = 2;
  static auto bind(double k, double rate) {
    const double log_rate_k = math::log(rate) * k;
    const double log_gamma_k = log_gamma(k);
    return [=](auto x) {
      using V = decltype(x);
      const V y = ((math::log(x) * (k - 1.0) + log_rate_k) - x * rate) - log_gamma_k;
      return math::select(x <= 0.0, math::splat<V>(-INFINITY), y);
    };
  }
  static double value(double x, double k, double rate) { return bind(k, rate)(x); }
  static auto bind_partials(double k, double rate) {
    const double log_rate = math::log(rate);
    const double psi_k = digamma(k);
    const double k_over_rate = k / rate;
    return [=](double x) -> Partials<2> {
      if (x <= 0.0) return {0.0, 0.0, 0.0};
      return {(k - 1.0) / x - rate, (math::log(x) + log_rate) - psi_k, k_over_rate - x};
    };
  }
  static Partials<2> partials(double x, double k, double rate) { return bind_partials(k, rate)(x); }
};

struct LogpBeta {
  static constexpr int params = 2;
  static auto bind(double alpha, double beta) {
    const double lnb = (log_gamma(alpha) + log_gamma(beta)) - log_gamma(alpha + beta);
    return [=](auto x) {
      using V = decltype(x);
      const V y = ((beta - 1.0) * math::log1p(-x) + (alpha - 1.0) * math::log(x)) - lnb;
      return math::select((x > 0.0) & (x < 1.0), y, math::splat<V>(-INFINITY));  // NaN x is cut as well
    };
  }
  static double value(double x, double alpha, double beta) { return bind(alpha, beta)(x); }
  static auto bind_partials(double alpha, double beta) {
    const double s = digamma(alpha + beta);
    const double psi_a = digamma(alpha);
    const double psi_b = digamma(beta);
    return [=](double x) -> Partials<2> {
      if (!(0.0 < x && x < 1.0)) return {0.0, 0.0, 0.0};
      return {(alpha - 1.0) / x - (beta - 1.0) / (1.0 - x), s + (math::log(x) - psi_a),
              (math::log1p(-x) - psi_b) + s};
    };
  }
  static Partials<2> partials(double x, double alpha, double beta) { return bind_partials(alpha, beta)(x); }
};

}  // namespace corvane::density
