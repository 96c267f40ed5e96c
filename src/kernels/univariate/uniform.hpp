#pragma once
// Per-observation value and partials of the uniform log-density, distribution function and quantile on
// [a, b]. Bounds are not validated: an empty or reversed interval goes through the same formulas.

#include <cmath>

#include "kernels/univariate/univariate.hpp"
#include "math/elementary.hpp"

namespace corvane::density {

struct LogpUniform {
  static constexpr int params = 2;
  static auto bind(double a, double b) {
    const double inside = -math::log(b - a);
    // Selects on whole lanes, narrowed after the select: where observations fall is data, not a
    // predictable pattern.
    return [=](auto x) {
      using V = decltype(x);
      return math::select((x < a) | (x > b), math::splat<V>(-INFINITY), math::splat<V>(inside));
    };
  }
  template <class V>
  static V value(V x, V a, V b) {
    return math::select((x < a) | (x > b), math::splat<V>(-INFINITY), V(-math::log(b - a)));
  }
  static auto bind_partials(double a, double b) {
    const double r = 1.0 / (b - a);
    return [=](double x) -> Partials<2> {
      const bool out = (x < a) | (x > b);
      return {0.0, out ? 0.0 : r, out ? 0.0 : -r};
    };
  }
  static Partials<2> partials(double x, double a, double b) { return bind_partials(a, b)(x); }
};

struct CdfUniform {
  static constexpr int params = 2;
  static auto bind(double a, double b) {
    const double w = b - a;
    return [=](auto x) {
      using V = decltype(x);
      const V t = (x - a) / w;
      // NaN t passes both tests
      return math::select(t < 0.0, math::splat<V>(0.0), math::select(t > 1.0, math::splat<V>(1.0), t));
    };
  }
  template <class V>
  static V value(V x, V a, V b) {
    const V t = (x - a) / (b - a);
    return math::select(t < 0.0, math::splat<V>(0.0), math::select(t > 1.0, math::splat<V>(1.0), t));
  }
  static auto bind_partials(double a, double b) {
    const double w = b - a;
    const double w2 = w * w;
    const double inv_w = 1.0 / w;
    return [=](double x) -> Partials<2> {
      const bool out = (x <= a) | (x >= b);  // open interval, unlike the density
      const double da = (-(b - x)) / w2;
      const double db = (-(x - a)) / w2;
      return {out ? 0.0 : inv_w, out ? 0.0 : da, out ? 0.0 : db};
    };
  }
  static Partials<2> partials(double x, double a, double b) { return bind_partials(a, b)(x); }
};

struct QUniform {
  static constexpr int params = 2;
  template <class V>
  static V value(V p, V a, V b) {
    return p * (b - a) + a;
  }
  static Partials<2> partials(double p, double a, double b) { return {b - a, 1.0 - p, p}; }
};

}  // namespace corvane::density
