#pragma once
// Per-observation value and partials of the exponential log-density, distribution function and quantile
// (rate lambda).

#include <cmath>

#include "kernels/univariate/probability_clamp.hpp"
#include "kernels/univariate/univariate.hpp"

namespace corvane::density {

struct LogpExponential {
  static constexpr int params = 1;
  static auto bind(double rate) {
    const double log_rate = std::log(rate);
    return [=](double x) -> double {
      const double inside = log_rate - x * rate;
      return x < 0.0 ? -INFINITY : inside;  // -0 is inside the support
    };
  }
  static double value(double x, double rate) { return bind(rate)(x); }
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
  static double value(double x, double rate) {
    if (x <= 0.0) return 0.0;
    return -std::expm1(x * (-rate));
  }
  static Partials<1> partials(double x, double rate) {
    if (x <= 0.0) return {0.0, 0.0};
    const double e = std::exp(-rate * x);
    return {e * rate, e * x};
  }
};

struct QExponential {
  static constexpr int params = 1;
  static double value(double p, double rate) {
    return (-std::log1p(-clamp_probability(p))) / rate;
  }
  static Partials<1> partials(double p, double rate) {
    const double pc = clamp_probability(p);
    const double l = std::log1p(-pc);
    return {1.0 / ((1.0 - pc) * rate), l / (rate * rate)};
  }
};

}  // namespace corvane::density
