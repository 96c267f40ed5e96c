#pragma once
// Per-observation value and partials of the Gumbel (maximum) log-density, distribution function and
// quantile (location mu, scale beta).

#include <cmath>

#include "kernels/univariate/probability_clamp.hpp"
#include "kernels/univariate/univariate.hpp"

namespace corvane::density {

struct LogpGumbel {
  static constexpr int params = 2;
  static auto bind(double mu, double beta) {
    const double log_beta = std::log(beta);
    return [=](double x) -> double {
      const double t = -(x - mu) / beta;
      return (t - std::exp(t)) - log_beta;
    };
  }
  static double value(double x, double mu, double beta) { return bind(mu, beta)(x); }
  static Partials<2> partials(double x, double mu, double beta) {
    const double z = (x - mu) / beta;
    const double o = std::exp(-z) - 1.0;
    return {o / beta, -o / beta, (-1.0 - z * o) / beta};
  }
};

struct CdfGumbel {
  static constexpr int params = 2;
  static double value(double x, double mu, double beta) {
    const double t = -(x - mu) / beta;
    return std::exp(-std::exp(t));
  }
  // Where F underflows to 0 at a finite z the density is 0 too; forming F*e there would give
  // 0*inf = NaN once exp(-z) overflows (z below about -709.78) and poison shared-parameter sums.
  static Partials<2> partials(double x, double mu, double beta) {
    const double z = (x - mu) / beta;
    const double e = std::exp(-z);
    const double f = std::exp(-e);
    const double g = (f == 0.0 && std::isfinite(z)) ? 0.0 : (f * e) / beta;
    return {g, -g, z * (-g)};
  }
};

struct QGumbel {
  static constexpr int params = 2;
  static double value(double p, double mu, double beta) {
    return mu - std::log(-std::log(clamp_probability(p))) * beta;
  }
  static Partials<2> partials(double p, double /*mu*/, double beta) {
    const double pc = clamp_probability(p);
    const double l = -std::log(pc);
    return {beta / (l * pc), 1.0, -std::log(l)};
  }
};

}  // namespace corvane::density
