#pragma once
// Per-observation value and partials of the lognormal log-density, distribution function and quantile
// (mu and sigma of log x).

#include <cmath>

#include "kernels/univariate/gaussian.hpp"
#include "kernels/univariate/univariate.hpp"
#include "math/normal.hpp"

namespace corvane::density {

struct LogpLognormal {
  static constexpr int params = 2;
  static auto bind(double mu, double sigma) {
    const double log_sigma = std::log(sigma);
    return [=](double x) -> double {
      if (x <= 0.0) return -INFINITY;
      const double l = std::log(x);
      const double z = (l - mu) / sigma;
      return (((z * (-0.5)) * z - l) - log_sigma) - kLogSqrt2Pi;
    };
  }
  static double value(double x, double mu, double sigma) { return bind(mu, sigma)(x); }
  static Partials<2> partials(double x, double mu, double sigma) {
    if (x <= 0.0) return {0.0, 0.0, 0.0};
    const double z = (std::log(x) - mu) / sigma;
    const double dmu = z / sigma;
    return {-(dmu + 1.0) / x, dmu, (z * z - 1.0) / sigma};
  }
};

struct CdfLognormal {
  static constexpr int params = 2;
  static double value(double x, double mu, double sigma) {
    if (x <= 0.0) return 0.0;
    return normal_cdf((std::log(x) - mu) / sigma);
  }
  static Partials<2> partials(double x, double mu, double sigma) {
    if (x <= 0.0) return {0.0, 0.0, 0.0};
    const double z = (std::log(x) - mu) / sigma;
    const double g = (exp_neg_half_square(z) * (-kInvSqrt2Pi)) / sigma;
    return {(-g) / x, g, z * g};
  }
};

struct QLognormal {
  static constexpr int params = 2;
  static double value(double p, double mu, double sigma) {
    return std::exp(mu + sigma * clamped_normal_score(p));
  }
  static Partials<2> partials(double p, double mu, double sigma) {
    const double z = clamped_normal_score(p);
    const double v = std::exp(mu + sigma * z);
    const double phi = exp_neg_half_square(z) * kInvSqrt2Pi;
    return {(sigma * v) / phi, v, z * v};
  }
};

}  // namespace corvane::density
