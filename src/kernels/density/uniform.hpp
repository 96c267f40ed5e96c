#pragma once
// Per-observation value and partials of the uniform log-density, distribution function and quantile on
// [a, b]. Bounds are not validated: an empty or reversed interval goes through the same formulas.

#include <cmath>

#include "kernels/density/univariate.hpp"

namespace corvane::density {

struct LogpUniform {
  static constexpr int params = 2;
  static auto bind(double a, double b) {
    const double inside = -std::log(b - a);
    return [=](double x) -> double {
      if (x < a || x > b) return -INFINITY;  // closed interval; NaN x is inside
      return inside;
    };
  }
  static double value(double x, double a, double b) { return bind(a, b)(x); }
  static Partials<2> partials(double x, double a, double b) {
    if (x < a || x > b) return {0.0, 0.0, 0.0};
    const double r = 1.0 / (b - a);
    return {0.0, r, -r};
  }
};

struct CdfUniform {
  static constexpr int params = 2;
  static double value(double x, double a, double b) {
    const double t = (x - a) / (b - a);
    if (t < 0.0) return 0.0;
    if (t > 1.0) return 1.0;
    return t;
  }
  static Partials<2> partials(double x, double a, double b) {
    if (x <= a || x >= b) return {0.0, 0.0, 0.0};  // open interval, unlike the density
    const double w = b - a;
    const double w2 = w * w;
    return {1.0 / w, (-(b - x)) / w2, (-(x - a)) / w2};
  }
};

struct QUniform {
  static constexpr int params = 2;
  static double value(double p, double a, double b) { return p * (b - a) + a; }
  static Partials<2> partials(double p, double a, double b) { return {b - a, 1.0 - p, p}; }
};

}  // namespace corvane::density
