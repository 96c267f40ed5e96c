#pragma once
// Per-observation value and partials of the uniform log-density, distribution function and quantile on
// [a, b]. Bounds are not validated: an empty or reversed interval goes through the same formulas.

#include <cmath>

#include "kernels/univariate/univariate.hpp"
#include "math/elementary.hpp"

namespace corvane::univariate {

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
  template <class V>
  static Partials<2, V> partials(V x, V a, V b) {
    const V r = 1.0 / (b - a);
    const auto out = (x < a) | (x > b);
    const V zero = math::splat<V>(0.0);
    return {zero, math::select(out, zero, r), math::select(out, zero, V(-r))};
  }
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
  template <class V>
  static Partials<2, V> partials(V x, V a, V b) {
    const V w = b - a;
    const V w2 = w * w;
    const V inv_w = 1.0 / w;
    const auto out = (x <= a) | (x >= b);  // open interval, unlike the density
    const V da = (-(b - x)) / w2;
    const V db = (-(x - a)) / w2;
    const V zero = math::splat<V>(0.0);
    return {math::select(out, zero, inv_w), math::select(out, zero, da), math::select(out, zero, db)};
  }
};

struct QUniform {
  static constexpr int params = 2;
  template <class V>
  static V value(V p, V a, V b) {
    return p * (b - a) + a;
  }
  template <class V>
  static Partials<2, V> partials(V p, V a, V b) {
    return {b - a, 1.0 - p, p};
  }
};

}  // namespace corvane::univariate
