#pragma once
// Per-observation value and partials of the gamma (shape k, rate lambda) and beta (alpha, beta)
// log-densities.

#include <cmath>

#include "kernels/univariate/univariate.hpp"
#include "math/digamma.hpp"
#include "math/log_gamma.hpp"

namespace corvane::density {

struct LogpGamma {
  static constexpr int params = 2;
  static auto bind(double k, double rate) {
    const double log_rate_k = std::log(rate) * k;
    const double log_gamma_k = log_gamma(k);
    return [=](double x) -> double {
      if (x <= 0.0) return -INFINITY;
      return ((std::log(x) * (k - 1.0) + log_rate_k) - x * rate) - log_gamma_k;
    };
  }
  static double value(double x, double k, double rate) { return bind(k, rate)(x); }
  static auto bind_partials(double k, double rate) {
    const double log_rate = std::log(rate);
    const double psi_k = digamma(k);
    const double k_over_rate = k / rate;
    return [=](double x) -> Partials<2> {
      if (x <= 0.0) return {0.0, 0.0, 0.0};
      return {(k - 1.0) / x - rate, (std::log(x) + log_rate) - psi_k, k_over_rate - x};
    };
  }
  static Partials<2> partials(double x, double k, double rate) { return bind_partials(k, rate)(x); }
};

struct LogpBeta {
  static constexpr int params = 2;
  static auto bind(double alpha, double beta) {
    const double lnb = (log_gamma(alpha) + log_gamma(beta)) - log_gamma(alpha + beta);
    return [=](double x) -> double {
      if (!(0.0 < x && x < 1.0)) return -INFINITY;  // NaN x is cut as well
      return ((beta - 1.0) * std::log1p(-x) + (alpha - 1.0) * std::log(x)) - lnb;
    };
  }
  static double value(double x, double alpha, double beta) { return bind(alpha, beta)(x); }
  static auto bind_partials(double alpha, double beta) {
    const double s = digamma(alpha + beta);
    const double psi_a = digamma(alpha);
    const double psi_b = digamma(beta);
    return [=](double x) -> Partials<2> {
      if (!(0.0 < x && x < 1.0)) return {0.0, 0.0, 0.0};
      return {(alpha - 1.0) / x - (beta - 1.0) / (1.0 - x), s + (std::log(x) - psi_a),
              (std::log1p(-x) - psi_b) + s};
    };
  }
  static Partials<2> partials(double x, double alpha, double beta) { return bind_partials(alpha, beta)(x); }
};

}  // namespace corvane::density
