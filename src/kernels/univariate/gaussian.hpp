#pragma once
// Per-observation value and partials of the Gaussian log-density, distribution function and quantile.

#include <algorithm>
#include <cmath>

#include "kernels/univariate/univariate.hpp"
#include "math/normal.hpp"

namespace corvane::density {

// Quantile probabilities are clamped to [2^-1022, 1 - 2^-53] and raised to at least 1e-300.
inline double clamped_normal_score(double p) {
  double clamped;
  if (p < 2.2250738585072014e-308)
    clamped = 2.2250738585072014e-308;
  else if (p > 0.9999999999999999)
    clamped = 0.9999999999999999;
  else if (std::isnan(p))
    return p;
  else
    clamped = p;
  const double q = std::max(1e-300, clamped);
  return q > 0.5 ? -normal_quantile(1.0 - q) : normal_quantile(q);
}

struct LogpGaussian {
  static constexpr int params = 2;
  static auto bind(double mu, double sigma) {
    const double log_sigma = std::log(sigma);
    return [=](double x) {
      const double z = (x - mu) / sigma;
      return (((z * (-0.5)) * z) - log_sigma) - kLogSqrt2Pi;
    };
  }
  static double value(double x, double mu, double sigma) { return bind(mu, sigma)(x); }
  static Partials<2> partials(double x, double mu, double sigma) {
    const double z = (x - mu) / sigma;
    return {(-z) / sigma, z / sigma, (z * z - 1.0) / sigma};
  }
};

struct CdfGaussian {
  static constexpr int params = 2;
  static double value(double x, double mu, double sigma) {
    const double w = (mu - x) / sigma;
    if (w > 3.0) return erfcx(w * kInvSqrt2) * (exp_neg_half_square(w) * 0.5);
    return std::erfc(w * kInvSqrt2) * 0.5;
  }
  static Partials<2> partials(double x, double mu, double sigma) {
    const double z = (x - mu) / sigma;
    const double g = (exp_neg_half_square(z) * kInvSqrt2Pi) / sigma;
    return {g, -g, z * (-g)};
  }
};

struct QGaussian {
  static constexpr int params = 2;
  static double value(double p, double mu, double sigma) {
    return mu + sigma * clamped_normal_score(p);
  }
  static Partials<2> partials(double p, double /*mu*/, double sigma) {
    const double z = clamped_normal_score(p);
    const double phi = exp_neg_half_square(z) * kInvSqrt2Pi;
    return {sigma / phi, 1.0, z};
  }
};

}  // namespace corvane::density
