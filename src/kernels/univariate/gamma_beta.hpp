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
    return [=](auto x) {
      using V = decltype(x);
      const auto out = x <= 0.0;
      const V zero = math::splat<V>(0.0);
      return Partials<2, V>{math::select(out, zero, V((k - 1.0) / x - rate)),
                            math::select(out, zero, V((math::log(x) + log_rate) - psi_k)),
                            math::select(out, zero, V(k_over_rate - x))};
    };
  }
  // Per-observation shape and rate: the digamma of each shape, one at a time.
  template <class V>
  static Partials<2, V> partials(V x, V k, V rate) {
    return bound_lane_by_lane<LogpGamma>(x, k, rate);
  }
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
    return [=](auto x) {
      using V = decltype(x);
      const auto in = (x > 0.0) & (x < 1.0);  // false for NaN
      const V zero = math::splat<V>(0.0);
      return Partials<2, V>{math::select(in, V((alpha - 1.0) / x - (beta - 1.0) / (1.0 - x)), zero),
                            math::select(in, V(s + (math::log(x) - psi_a)), zero),
                            math::select(in, V((math::log1p(-x) - psi_b) + s), zero)};
    };
  }
  // Per-observation alpha and beta: the digammas of each pair, one at a time.
  template <class V>
  static Partials<2, V> partials(V x, V alpha, V beta) {
    return bound_lane_by_lane<LogpBeta>(x, alpha, beta);
  }
};

}  // namespace corvane::density
