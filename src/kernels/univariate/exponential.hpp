#pragma once
// Per-observation value and partials of the exponential log-density, distribution function and quantile
// (rate lambda).

#include <cmath>

#include "kernels/univariate/probability_clamp.hpp"
#include "kernels/univariate/univariate.hpp"
#include "math/elementary.hpp"

namespace corvane::density {

struct LogpExponential {
  static constexpr int params = 1;
  static auto bind(double rate) {
    const double log_rate = math::log(rate);
    return [=](auto x) {
      using V = decltype(x);
      return math::select(x < 0.0, math::splat<V>(-INFINITY), V(log_rate - x * rate));  // -0 is inside
    };
  }
  template <class V>
  static V value(V x, V rate) {
    return math::select(x < 0.0, math::splat<V>(-INFINITY), V(math::log(rate) - x * rate));
  }
  static auto bind_partials(double rate) {
    const double inv_rate = 1.0 / rate;
    return [=](double x) -> Partials<1> {
      const bool out = x < 0.0;
      const double drate = inv_rate - x;
      return {out ? 0.0 : -rate, out ? 0.0 : drate};
    };
  }
  static Partials<1> partials(double x, double rate) { return bind_partials(rate)(x); }
};

struct CdfExponential {
  static constexpr int params = 1;
  template <class V>
  static V value(V x, V rate) {
    return math::select(x <= 0.0, math::splat<V>(0.0), V(-math::expm1(x * (-rate))));
  }
  static Partials<1> partials(double x, double rate) {
    if (x <= 0.0) return {0.0, 0.0};
    const double e = math::exp(-rate * x);
    return {e * rate, e * x};
  }
};

struct QExponential {
  static constexpr int params = 1;
  template <class V>
  static V value(V p, V rate) {
    return (-math::log1p(-clamp_probability(p))) / rate;
  }
  static Partials<1> partials(double p, double rate) {
    const double pc = clamp_probability(p);
    const double l = math::log1p(-pc);
    return {1.0 / ((1.0 - pc) * rate), l / (rate * rate)};
  }
};

}  // namespace corvane::density
