/*
 * Builds the Weibull functions on t = (x / scale)^shape, with closed-form derivatives returned in
 * the order x (or p), scale, shape. The value and partials templates take parameters of the same
 * type as the observation, while the bind forms take plain doubles, work out the parameter-only
 * terms once and return a closure to run per observation. Both routes must keep the same formula,
 * so a change to one belongs in the other.
 */
#pragma once
// Per-observation value and partials of the Weibull log-density, distribution function and quantile
// (scale lambda, shape k).

#include <cmath>

#include "kernels/univariate/probability_clamp.hpp"
#include "kernels/univariate/univariate.hpp"
#include "math/elementary.hpp"
#include "math/pow.hpp"

namespace corvane::univariate {

struct LogpWeibull {
  static constexpr int params = 2;
  static constexpr std::size_t partial_registers = math::kChainRegisters;
  static constexpr std::size_t registers = math::kChainRegisters;  // log, then exp
  // Takes the logarithms of the parameters outside the closure, so each observation costs one log
  // and one exp.
  static auto bind(double scale, double shape) {
    const double log_scale = math::log(scale);
    const double log_norm = math::log(shape) - log_scale;
    return [=](auto x) {
      using V = decltype(x);
      const V u = math::log(x) - log_scale;
      // With u = ln(x/scale) this is ln(shape/scale) + (shape-1)u - exp(shape*u). For x = 2, scale
      // = 2, shape = 3, u is 0 and the result is ln 1.5 - 1, about -0.595.
      const V y = ((shape - 1.0) * u + log_norm) - math::exp_tested(shape * u);
      return math::select(x <= 0.0, math::splat<V>(-INFINITY), y);
    };
  }
  template <class V>
  static V value(V x, V scale, V shape) {
    const V log_scale = math::log(scale);
    const V u = math::log(x) - log_scale;
    const V y = ((shape - 1.0) * u + (math::log(shape) - log_scale)) - math::exp_tested(shape * u);
    // The select comes last because the log was taken of x whatever its sign; it replaces the
    // result wherever x is zero or negative.
    return math::select(x <= 0.0, math::splat<V>(-INFINITY), y);
  }
  static auto bind_partials(double scale, double shape) {
    const double log_scale = math::log(scale);
    const double inv_shape = 1.0 / shape;
    return [=](auto x) {
      using V = decltype(x);
      return partials_with(x, math::splat<V>(scale), math::splat<V>(shape), math::splat<V>(log_scale),
                           math::splat<V>(inv_shape));
    };
  }
  template <class V>
  static Partials<2, V> partials(V x, V scale, V shape) {
    return partials_with(x, scale, shape, math::log(scale), 1.0 / shape);
  }
  template <class V>
  static Partials<2, V> partials_with(V x, V scale, V shape, V log_scale, V inv_shape) {
    const auto out = x <= 0.0;
    const V zero = math::splat<V>(0.0);
    const V u = math::log(x) - log_scale;
    const V t = math::exp_tested(shape * u);
    // Outside the support all three derivatives are 0, although the value there is -infinity. For
    // x = 2, scale = 2, shape = 3, t is 1 and they are -0.5, 0 and 1/3.
    return {math::select(out, zero, V(((shape - 1.0) - shape * t) / x)),
            math::select(out, zero, V((shape * t - shape) / scale)), math::select(out, zero, V((inv_shape + u) - u * t))};
  }
};

struct CdfWeibull {
  static constexpr int params = 2;
  static constexpr std::size_t partial_registers = math::kChainRegisters;
  // pow (a table logarithm and an exponential in double-double), then expm1: one long chain.
  static constexpr std::size_t registers = math::kChainRegisters;
  template <class V>
  static V value(V x, V scale, V shape) {
    // 1 - exp(-t) goes through expm1 so that a tiny t keeps its digits instead of cancelling
    // against 1.
    return math::select(x <= 0.0, math::splat<V>(0.0), -math::expm1(-math::pow(x / scale, shape)));
  }
  template <class V>
  static Partials<2, V> partials(V x, V scale, V shape) {
    const auto out = x <= 0.0;
    const V zero = math::splat<V>(0.0);
    const V r = x / scale;
    const V t = math::pow(r, shape);
    const V g = math::exp_tested(-t);
    // Here g = exp(-t), so t*g is the factor common to the three derivatives; the scale one is
    // negative because a larger scale moves mass to the right.
    return {math::select(out, zero, V((t * (g * shape)) / x)), math::select(out, zero, V((t * (-g * shape)) / scale)),
            math::select(out, zero, V(math::log(r) * (t * g)))};
  }
};

struct QWeibull {
  static constexpr int params = 2;
  static constexpr std::size_t partial_registers = math::kChainRegisters;
  static constexpr std::size_t registers = math::kChainRegisters;  // log1p, then pow
  static auto bind(double scale, double shape) {
    const double inv_shape = 1.0 / shape;
    return [=](auto p) {
      using V = decltype(p);
      // Inverts the distribution function: -log1p(-p) recovers t, and the power 1/shape undoes the
      // exponent.
      return scale * math::pow(-math::log1p(-clamp_probability(p)), math::splat<V>(inv_shape));
    };
  }
  template <class V>
  static V value(V p, V scale, V shape) {
    return scale * math::pow(-math::log1p(-clamp_probability(p)), 1.0 / shape);
  }
  template <class V>
  static Partials<2, V> partials(V p, V scale, V shape) {
    const V pc = clamp_probability(p);
    const V l = -math::log1p(-pc);
    const V w = math::pow(l, V(1.0 / shape));
    // Uses the clamped p throughout, as value does, so the slope belongs to the value returned.
    // For p = 0.5, scale = 2, shape = 1, l is 0.693, the quantile 1.386 and the p-derivative 1.386
    // / (0.5 * 0.693) = 4.
    return {(scale * w) / ((1.0 - pc) * (l * shape)), w, (math::log(l) * (-scale * w)) / (shape * shape)};
  }
};

}  // namespace corvane::univariate
