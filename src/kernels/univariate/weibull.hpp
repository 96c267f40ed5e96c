#pragma once
// Per-observation value and partials of the Weibull log-density, distribution function and quantile
// (scale lambda, shape k).

#include <cmath>

#include "kernels/univariate/probability_clamp.hpp"
#include "kernels/univariate/univariate.hpp"

namespace corvane::density {

struct LogpWeibull {
  static constexpr int params = 2;
  static auto bind(double scale, double shape) {
    const double log_scale = std::log(scale);
    const double log_norm = std::log(shape) - log_scale;
    return [=](double x) -> double {
      if (x <= 0.0) return -INFINITY;
      const double u = std::log(x) - log_scale;
      return ((shape - 1.0) * u + log_norm) - std::exp(shape * u);
    };
  }
  static double value(double x, double scale, double shape) { return bind(scale, shape)(x); }
  static auto bind_partials(double scale, double shape) {
    const double log_scale = std::log(scale);
    const double inv_shape = 1.0 / shape;
    return [=](double x) -> Partials<2> {
      if (x <= 0.0) return {0.0, 0.0, 0.0};
      const double u = std::log(x) - log_scale;
      const double t = std::exp(shape * u);
      return {((shape - 1.0) - shape * t) / x, (shape * t - shape) / scale, (inv_shape + u) - u * t};
    };
  }
  static Partials<2> partials(double x, double scale, double shape) { return bind_partials(scale, shape)(x); }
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
    const double g = std::exp(-t);
    return {(t * (g * shape)) / x, (t * (-g * shape)) / scale, std::log(r) * (t * g)};
  }
};

struct QWeibull {
  static constexpr int params = 2;
  static auto bind(double scale, double shape) {
    const double inv_shape = 1.0 / shape;
    return [=](double p) { return scale * std::pow(-std::log1p(-clamp_probability(p)), inv_shape); };
  }
  static double value(double p, double scale, double shape) { return bind(scale, shape)(p); }
  static Partials<2> partials(double p, double scale, double shape) {
    const double pc = clamp_probability(p);
    const double l = -std::log1p(-pc);
    const double w = std::pow(l, 1.0 / shape);
    return {(scale * w) / ((1.0 - pc) * (l * shape)), w, (std::log(l) * (-scale * w)) / (shape * shape)};
  }
};

}  // namespace corvane::density
