#pragma once
// Per-observation value and partials of the Gumbel (maximum) log-density, distribution function and
// quantile (location mu, scale beta).

#include <cmath>

#include "kernels/univariate/probability_clamp.hpp"
#include "kernels/univariate/univariate.hpp"
#include "math/elementary.hpp"

namespace corvane::univariate {

struct LogpGumbel {
  static constexpr int params = 2;
  static constexpr std::size_t partial_registers = math::kChainRegisters;
  static constexpr std::size_t registers = math::kChainRegisters;  // a division, then exp
  static auto bind(double mu, double beta) {
    const double log_beta = math::log(beta);
    return [=](auto x) {
      const auto t = -(x - mu) / beta;
      return (t - math::exp_tested(t)) - log_beta;
    };
  }
  template <class V>
  static V value(V x, V mu, V beta) {
    const V t = -(x - mu) / beta;
    return (t - math::exp_tested(t)) - math::log(beta);
  }
  template <class V>
  static Partials<2, V> partials(V x, V mu, V beta) {
    const V z = (x - mu) / beta;
    const V o = math::exp_tested(-z) - 1.0;
    return {o / beta, -o / beta, (-1.0 - z * o) / beta};
  }
};

struct CdfGumbel {
  static constexpr int params = 2;
  static constexpr std::size_t partial_registers = math::kChainRegisters;
  static constexpr std::size_t registers = math::kChainRegisters;  // a division, then exp of exp
  template <class V>
  static V value(V x, V mu, V beta) {
    const V t = -(x - mu) / beta;
    return math::exp_tested(-math::exp_tested(t));
  }
  // Where F underflows to 0 at a finite z the density is 0 too; forming F*e there would give
  // 0*inf = NaN once exp(-z) overflows (z below about -709.78) and poison shared-parameter sums.
  template <class V>
  static Partials<2, V> partials(V x, V mu, V beta) {
    const V z = (x - mu) / beta;
    const V e = math::exp_tested(-z);
    const V f = math::exp_tested(-e);
    const V g = math::select((f == 0.0) & (math::abs(z) < INFINITY), math::splat<V>(0.0), V((f * e) / beta));
    return {g, -g, z * (-g)};
  }
};

struct QGumbel {
  static constexpr int params = 2;
  static constexpr std::size_t partial_registers = math::kChainRegisters;
  static constexpr std::size_t registers = math::kChainRegisters;  // log of log
  template <class V>
  static V value(V p, V mu, V beta) {
    return mu - math::log(-math::log(clamp_probability(p))) * beta;
  }
  template <class V>
  static Partials<2, V> partials(V p, V /*mu*/, V beta) {
    const V pc = clamp_probability(p);
    const V l = -math::log(pc);
    return {beta / (l * pc), math::splat<V>(1.0), -math::log(l)};
  }
};

}  // namespace corvane::univariate
