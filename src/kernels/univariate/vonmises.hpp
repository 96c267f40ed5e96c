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

namespace corvane::density {

struct LogpVonmises {
  static constexpr int params = 2;
  // For kappa < 0 the fold is kappa*(cos d + 1) (|kappa| = -kappa); kappa*(cos d - 1) there would be
  // off by 2|kappa| and disagree with the derivative below.
  static auto bind(double mu, double kappa) {
    const double b = math::log(bessel_i0e(kappa) * kTwoPi);
    const double shift = kappa < 0.0 ? 1.0 : -1.0;
    return [=](auto x) {
      const auto d = x - mu;
      return (math::cos(d) + shift) * kappa - b;
    };
  }
  static double value(double x, double mu, double kappa) { return bind(mu, kappa)(x); }
  static auto bind_partials(double mu, double kappa) {
    const double r1 = bessel_i1e(kappa) / bessel_i0e(kappa) - 1.0;
    return [=](auto x) {
      using V = decltype(x);
      const V d = x - mu;
      const V s = math::sin(d);
      const V c = math::cos(d);
      return Partials<2, V>{(-kappa) * s, kappa * s, (c - 1.0) - r1};
    };
  }
  // Per-observation mu and kappa: the Bessel ratio of each kappa, one at a time.
  template <class V>
  static Partials<2, V> partials(V x, V mu, V kappa) {
    return bound_lane_by_lane<LogpVonmises>(x, mu, kappa);
  }
};

}  // namespace corvane::density
