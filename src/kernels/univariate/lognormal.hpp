/*
 * Evaluates the lognormal by taking log x and applying the Gaussian formulas to z = (log x - mu) /
 * sigma. The density and distribution function compute every lane, then use select to overwrite
 * those with x <= 0, outside the support. The quantile goes the other way, from a normal score
 * through exp, and inherits its block loops from NormalScoreQuantile.
 */
#pragma once
// Per-observation value and partials of the lognormal log-density, distribution function and quantile
// (mu and sigma of log x).

#include <cmath>

#include "kernels/univariate/gaussian.hpp"
#include "kernels/univariate/univariate.hpp"
#include "math/normal.hpp"
#include "math/normal_block.hpp"
#include "math/sorted_lanes.hpp"

namespace corvane::univariate {

struct LogpLognormal {
  static constexpr int params = 2;
  // Takes log sigma once for all observations; the operations keep value's order, so the bits
  // match.
  static auto bind(double mu, double sigma) {
    const double log_sigma = math::log(sigma);
    return [=](auto x) {
      using V = decltype(x);
      const V l = math::log(x);
      const V z = (l - mu) / sigma;
      // At x = 0 the formula meets -inf + inf = NaN, so the select is needed. A NaN x fails the
      // comparison and stays NaN.
      return math::select(x <= 0.0, math::splat<V>(-INFINITY), V((((z * (-0.5)) * z - l) - log_sigma) - kLogSqrt2Pi));
    };
  }
  template <class V>
  static V value(V x, V mu, V sigma) {
    const V l = math::log(x);
    const V z = (l - mu) / sigma;
    const V y = (((z * (-0.5)) * z - l) - math::log(sigma)) - kLogSqrt2Pi;
    return math::select(x <= 0.0, math::splat<V>(-INFINITY), y);
  }
  template <class V>
  static Partials<2, V> partials(V x, V mu, V sigma) {
    const auto out = x <= 0.0;
    const V zero = math::splat<V>(0.0);
    const V z = (math::log(x) - mu) / sigma;
    const V dmu = z / sigma;
    // The + 1 comes from the -log x term: at x = e, mu = 0, sigma = 1, z is 1 and dx is -2/e.
    return {math::select(out, zero, V(-(dmu + 1.0) / x)), math::select(out, zero, dmu),
            math::select(out, zero, V((z * z - 1.0) / sigma))};
  }
};

struct CdfLognormal {
  static constexpr int params = 2;
  template <class V>
  static V standard(V x, V mu, V sigma) {
    return (math::log(x) - mu) / sigma;
  }
  template <class V>
  static V value(V x, V mu, V sigma) {
    return math::select(x <= 0.0, math::splat<V>(0.0), normal_cdf(standard(x, mu, sigma)));
  }
  // Whole blocks: Phi by arm.
  template <class T>
  static void value_block(std::size_t count, const T* x, const std::array<const double*, 2>& q, T* y, double* z) {
    math::for_each_run<LaneVec>(count, [&](std::size_t i, std::size_t m) {
      math::store_lanes(z, i, m,
                        standard(math::load_lanes<LaneVec>(x, i, m), math::load_lanes<LaneVec>(q[0], i, m),
                                 math::load_lanes<LaneVec>(q[1], i, m)));
    });
    // Phi stays in the scratch z because the next pass reads x again for its mask; y receives only
    // masked values.
    normal_cdf_block(count, z, z);
    math::for_each_run<LaneVec>(count, [&](std::size_t i, std::size_t m) {
      const LaneVec v = math::load_lanes<LaneVec>(x, i, m);
      math::store_lanes(y, i, m, math::select(v <= 0.0, math::splat<LaneVec>(0.0), math::load_lanes<LaneVec>(z, i, m)));
    });
  }
  template <class V>
  static Partials<2, V> partials(V x, V mu, V sigma) {
    const auto out = x <= 0.0;
    const V zero = math::splat<V>(0.0);
    const V z = standard(x, mu, sigma);
    // g carries the minus sign, so it is the mu partial itself, and dx is -g / x.
    const V g = (exp_neg_half_square(z) * (-kInvSqrt2Pi)) / sigma;
    return {math::select(out, zero, V((-g) / x)), math::select(out, zero, g), math::select(out, zero, V(z * g))};
  }
};

struct QLognormal : NormalScoreQuantile<QLognormal> {
  template <class V>
  static V at_score(V z, V mu, V sigma) {
    return math::exp_tested(mu + sigma * z);
  }
  template <class V>
  static Partials<2, V> partials_at_score(V z, V mu, V sigma) {
    const V v = math::exp_tested(mu + sigma * z);
    // dz/dp is 1 / phi; the 1e-300 floor on p keeps |z| near 37 at most, so phi does not reach 0.
    // At p = 0.5, mu = 0, sigma = 1 the partials are about {2.507, 1, 0}.
    const V phi = exp_neg_half_square(z) * kInvSqrt2Pi;
    return {(sigma * v) / phi, v, z * v};
  }
};

}  // namespace corvane::univariate
