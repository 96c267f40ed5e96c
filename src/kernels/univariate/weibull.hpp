#pragma once
// Per-observation value and partials of the Weibull log-density, distribution function and quantile
// (scale lambda, shape k).

#include <cmath>

#include "kernels/univariate/probability_clamp.hpp"
#include "kernels/univariate/univariate.hpp"
#include "math/elementary.hpp"
#include "math/pow.hpp"

namespace corvane::density {

struct LogpWeibull {
  static constexpr int params = 2;
  static auto bind(double scale, double shape) {
    const double log_scale = math::log(scale);
    const double log_norm = math::log(shape) - log_scale;
    return [=](auto x) {
      using V = decltype(x);
      const V u = math::log(x) - log_scale;
      const V y = ((shape - 1.0) * u + log_norm) - math::exp(shape * u);
      return math::select(x <= 0.0, math::splat<V>(-INFINITY), y);
    };
  }
  template <class V>
  static V value(V x, V scale, V shape) {
    const V log_scale = math::log(scale);
    const V u = math::log(x) - log_scale;
    const V y = ((shape - 1.0) * u + (math::log(shape) - log_scale)) - math::exp(shape * u);
    return math::select(x <= 0.0, math::splat<V>(-INFINITY), y);
  }
  static auto bind_partials(double scale, double shape) {
    const double log_scale = math::log(scale);
    const double inv_shape = 1.0 / shape;
    return [=](double x) -> Partials<2> {
      if (x <= 0.0) return {0.0, 0.0, 0.0};
      const double u = math::log(x) - log_scale;
      const double t = math::exp(shape * u);
      return {((shape - 1.0) - shape * t) / x, (shape * t - shape) / scale, (inv_shape + u) - u * t};
    };
  }
  static Partials<2> partials(double x, double scale, double shape) { return bind_partials(scale, shape)(x); }
};

struct CdfWeibull {
  static constexpr int params = 2;
  template <class V>
  static V value(V x, V scale, V shape) {
    return math::select(x <= 0.0, math::splat<V>(0.0), -math::expm1(-math::pow(x / scale, shape)));
  }
  static Partials<2> partials(double x, double scale, double shape) {
    if (x <= 0.0) return {0.0, 0.0, 0.0};
    const double r = x / scale;
    const double t = math::pow(r, shape);
    const double g = math::exp(-t);
    return {(t * (g * shape)) / x, (t * (-g * shape)) / scale, math::log(r) * (t * g)};
  }
};

struct QWeibull {
  static constexpr int params = 2;
  static auto bind(double scale, double shape) {
    const double inv_shape = 1.0 / shape;
    return [=](auto p) {
      using V = decltype(p);
      return scale * math::pow(-math::log1p(-clamp_probability(p)), math::splat<V>(inv_shape));
    };
  }
  template <class V>
  static V value(V p, V scale, V shape) {
    return scale * math::pow(-math::log1p(-clamp_probability(p)), 1.0 / shape);
  }
  static Partials<2> partials(double p, double scale, double shape) {
    const double pc = clamp_probability(p);
    const double l = -math::log1p(-pc);
    const double w = math::pow(l, 1.0 / shape);
    return {(scale * w) / ((1.0 - pc) * (l * shape)), w, (math::log(l) * (-scale * w)) / (shape * shape)};
  }
};

}  // namespace corvane::density
