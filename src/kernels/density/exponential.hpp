/*
 * Three stateless types for the exponential, each pairing a scalar value with its derivatives,
 * first by the leading argument and then by the rate. The quantile clamps its probability before
 * taking a logarithm, in the value and the partials alike.
 */
#pragma once
// Per-observation value and partials of the exponential log-density, distribution function and quantile
// (rate lambda).

#include <cmath>

#include "kernels/density/probability_clamp.hpp"
#include "kernels/density/univariate.hpp"

namespace corvane::density {

struct LogpExponential {
  static constexpr int params = 1;
  static auto bind(double rate) {
    // Taken once per bind, so evaluating many x at one rate repeats no logarithm.
    const double log_rate = std::log(rate);
    return [=](double x) -> double {
      if (x < 0.0) return -INFINITY;  // -0 is inside the support
      return log_rate - x * rate;
    };
  }
  static double value(double x, double rate) { return bind(rate)(x); }
  static Partials<1> partials(double x, double rate) {
    if (x < 0.0) return {0.0, 0.0};
    return {-rate, 1.0 / rate - x};
  }
};

struct CdfExponential {
  static constexpr int params = 1;
  static double value(double x, double rate) {
    if (x <= 0.0) return 0.0;
    // expm1 keeps digits that 1 - exp would lose: rate * x = 1e-20 gives 1e-20, not 0.
    return -std::expm1(x * (-rate));
  }
  static Partials<1> partials(double x, double rate) {
    if (x <= 0.0) return {0.0, 0.0};
    const double e = std::exp(-rate * x);
    return {e * rate, e * x};
  }
};

struct QExponential {
  static constexpr int params = 1;
  static double value(double p, double rate) {
    return (-std::log1p(-clamp_probability(p))) / rate;
  }
  static Partials<1> partials(double p, double rate) {
    const double pc = clamp_probability(p);
    const double l = std::log1p(-pc);
    // l = ln(1 - p) is already negative, so the rate partial of -l / rate needs no further sign.
    return {1.0 / ((1.0 - pc) * rate), l / (rate * rate)};
  }
};

}  // namespace corvane::density
