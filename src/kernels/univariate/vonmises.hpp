#pragma once
// Per-observation value and partials of the von Mises log-density (mean direction mu, concentration
// kappa). I0 enters only scaled, ln I0(kappa) = ln i0e(kappa) + |kappa|, and the |kappa| is folded into
// the cosine term, so the value stays finite for every finite kappa.

#include <cmath>

#include "kernels/univariate/univariate.hpp"
#include "math/bessel.hpp"
#include "math/elementary.hpp"
#include "math/normal.hpp"
#include "math/trig.hpp"

namespace corvane::univariate {

struct LogpVonmises {
  static constexpr int params = 2;
  // For kappa < 0 the fold is kappa*(cos d + 1) (|kappa| = -kappa); kappa*(cos d - 1) there would be
  // off by 2|kappa| and disagree with the derivative below.
  template <class V>
  static V value_with(V x, V mu, V kappa, V b, V shift) {
    const V d = x - mu;
    return (math::cos(d) + shift) * kappa - b;
  }
  // The Bessel terms of kappa (one number at a time).
  static double log_norm(double kappa) { return math::log(bessel_i0e(kappa) * kTwoPi); }
  static double fold(double kappa) { return kappa < 0.0 ? 1.0 : -1.0; }
  static double ratio(double kappa) { return bessel_i1e(kappa) / bessel_i0e(kappa) - 1.0; }
  static auto bind(double mu, double kappa) {
    const double b = log_norm(kappa);
    const double shift = fold(kappa);
    return [=](auto x) {
      using V = decltype(x);
      return value_with(x, math::splat<V>(mu), math::splat<V>(kappa), math::splat<V>(b), math::splat<V>(shift));
    };
  }
  template <class V>
  static V value(V x, V mu, V kappa) {
    return value_with(x, mu, kappa, each_lane<V>(log_norm, kappa), each_lane<V>(fold, kappa));
  }
  template <class V>
  static Partials<2, V> partials_with(V x, V mu, V kappa, V r1) {
    const V d = x - mu;
    const V s = math::sin(d);
    const V c = math::cos(d);
    return {(-kappa) * s, kappa * s, (c - 1.0) - r1};
  }
  static auto bind_partials(double mu, double kappa) {
    const double r1 = ratio(kappa);
    return [=](auto x) {
      using V = decltype(x);
      return partials_with(x, math::splat<V>(mu), math::splat<V>(kappa), math::splat<V>(r1));
    };
  }
  template <class V>
  static Partials<2, V> partials(V x, V mu, V kappa) {
    return partials_with(x, mu, kappa, each_lane<V>(ratio, kappa));
  }
};

}  // namespace corvane::univariate
