/*
 * Evaluates the Weibull through t = (x / scale)^shape, which the density forms from logarithms and
 * the distribution function by pow. The quantile inverts that relation after clamping p. Partials
 * run x or p first, then scale, then shape, and are zero for x <= 0.
 */
#pragma once
// Per-observation value and partials of the Weibull log-density, distribution function and quantile
// (scale lambda, shape k).

#include <cmath>

#include "kernels/density/probability_clamp.hpp"
#include "kernels/density/univariate.hpp"

namespace corvane::density {

struct LogpWeibull {
  static constexpr int params = 2;
  static double value(double x, double scale, double shape) {
    if (x <= 0.0) return -INFINITY;
    // Subtracting logarithms avoids the quotient x / scale, which could overflow or underflow.
    const double u = std::log(x) - std::log(scale);
    return ((shape - 1.0) * u + (std::log(shape) - std::log(scale))) - std::exp(shape * u);
  }
  static Partials<2> partials(double x, double scale, double shape) {
    if (x <= 0.0) return {0.0, 0.0, 0.0};
    const double u = std::log(x) - std::log(scale);
    // For x = 4, scale = 2, shape = 2: t = 4, so the x partial is (1 - 8) / 4 = -1.75.
    const double t = std::exp(shape * u);
    return {((shape - 1.0) - shape * t) / x, (shape * t - shape) / scale, (1.0 / shape + u) - u * t};
  }
};

struct CdfWeibull {
  static constexpr int params = 2;
  static double value(double x, double scale, double shape) {
    if (x <= 0.0) return 0.0;
    return -std::expm1(-std::pow(x / scale, shape));
  }
  static Partials<2> partials(double x, double scale, double shape) {
    if (x <= 0.0) return {0.0, 0.0, 0.0};
    const double r = x / scale;
    const double t = std::pow(r, shape);
    // The value is 1 - exp(-t), so each partial is g times the matching partial of t.
    const double g = std::exp(-t);
    return {(t * (g * shape)) / x, (t * (-g * shape)) / scale, std::log(r) * (t * g)};
  }
};

struct QWeibull {
  static constexpr int params = 2;
  static double value(double p, double scale, double shape) {
    const double l = -std::log1p(-clamp_probability(p));
    return scale * std::pow(l, 1.0 / shape);
  }
  static Partials<2> partials(double p, double scale, double shape) {
    const double pc = clamp_probability(p);
    const double l = -std::log1p(-pc);
    const double w = std::pow(l, 1.0 / shape);
    // Needs l > 0: at l = 0 with a positive shape the first entry would be 0 / 0 and the last
    // would take ln 0.
    return {(scale * w) / ((1.0 - pc) * (l * shape)), w, (std::log(l) * (-scale * w)) / (shape * shape)};
  }
};

}  // namespace corvane::density
