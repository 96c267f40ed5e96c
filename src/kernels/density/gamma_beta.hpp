/*
 * Evaluates two log-densities one observation at a time, giving -inf outside the open support and
 * zero partials there. Partials run x first, then the parameters in argument order. log_gamma
 * supplies the normalisers of the values, and digamma, its derivative, replaces it in the
 * partials.
 */
#pragma once
// Per-observation value and partials of the gamma (shape k, rate lambda) and beta (alpha, beta)
// log-densities.

#include <cmath>

#include "kernels/density/univariate.hpp"
#include "math/digamma.hpp"
#include "math/log_gamma.hpp"

namespace corvane::density {

struct LogpGamma {
  static constexpr int params = 2;
  static double value(double x, double k, double rate) {
    // A NaN x fails this test and propagates through the logarithm, unlike in the beta below.
    if (x <= 0.0) return -INFINITY;
    return ((std::log(x) * (k - 1.0) + std::log(rate) * k) - x * rate) - log_gamma(k);
  }
  static Partials<2> partials(double x, double k, double rate) {
    if (x <= 0.0) return {0.0, 0.0, 0.0};
    return {(k - 1.0) / x - rate, (std::log(x) + std::log(rate)) - digamma(k), k / rate - x};
  }
};

struct LogpBeta {
  static constexpr int params = 2;
  static double value(double x, double alpha, double beta) {
    if (!(0.0 < x && x < 1.0)) return -INFINITY;  // NaN x is cut as well
    const double lnb = (log_gamma(alpha) + log_gamma(beta)) - log_gamma(alpha + beta);
    return ((beta - 1.0) * std::log1p(-x) + (alpha - 1.0) * std::log(x)) - lnb;
  }
  static Partials<2> partials(double x, double alpha, double beta) {
    if (!(0.0 < x && x < 1.0)) return {0.0, 0.0, 0.0};
    // Shared by both parameter partials, since log_gamma(alpha + beta) depends on each.
    const double s = digamma(alpha + beta);
    return {(alpha - 1.0) / x - (beta - 1.0) / (1.0 - x), s + (std::log(x) - digamma(alpha)),
            (std::log1p(-x) - digamma(beta)) + s};
  }
};

}  // namespace corvane::density
