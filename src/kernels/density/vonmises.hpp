#pragma once
// Per-observation value and partials of the von Mises log-density (mean direction mu, concentration
// kappa). I0 enters only scaled, ln I0(kappa) = ln i0e(kappa) + |kappa|, and the |kappa| is folded into
// the cosine term, so the value stays finite for every finite kappa.

#include <cmath>

#include "kernels/density/univariate.hpp"
#include "math/bessel.hpp"
#include "math/normal.hpp"

namespace corvane::density {

struct LogpVonmises {
  static constexpr int params = 2;
  // For kappa < 0 the fold is kappa*(cos d + 1) (|kappa| = -kappa); kappa*(cos d - 1) there would be
  // off by 2|kappa| and disagree with the derivative below.
  static double value(double x, double mu, double kappa) {
    const double d = x - mu;
    const double a = kappa < 0.0 ? (std::cos(d) + 1.0) * kappa : (std::cos(d) - 1.0) * kappa;
    const double b = std::log(bessel_i0e(kappa) * kTwoPi);
    return a - b;
  }
  static Partials<2> partials(double x, double mu, double kappa) {
    const double d = x - mu;
    const double s = std::sin(d);
    const double c = std::cos(d);
    const double r = bessel_i1e(kappa) / bessel_i0e(kappa);
    return {(-kappa) * s, kappa * s, (c - 1.0) - (r - 1.0)};
  }
};

}  // namespace corvane::density
