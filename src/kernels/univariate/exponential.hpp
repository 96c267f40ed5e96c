/*
 * Evaluates the exponential log-density, distribution function and quantile on whatever lane type
 * it is given, with partials ordered argument first, then rate. Both arms of a support test are
 * computed and one is selected per lane, so lanes inside and outside the support can share a
 * vector. The log-density also has bound forms that compute the rate-only terms once for a shared
 * rate.
 */
#pragma once
// Per-observation value and partials of the exponential log-density, distribution function and quantile
// (rate lambda).

#include <cmath>

#include "kernels/univariate/probability_clamp.hpp"
#include "kernels/univariate/univariate.hpp"
#include "math/elementary.hpp"

namespace corvane::univariate {

struct LogpExponential {
  static constexpr int params = 1;
  static auto bind(double rate) {
    const double log_rate = math::log(rate);
    return [=](auto x) {
      using V = decltype(x);
      return math::select(x < 0.0, math::splat<V>(-INFINITY), V(log_rate - x * rate));  // -0 is inside
    };
  }
  template <class V>
  static V value(V x, V rate) {
    // For rate 2 and x 0.5 this is log 2 - 1, about -0.307. A NaN x fails the comparison and so
    // stays NaN.
    return math::select(x < 0.0, math::splat<V>(-INFINITY), V(math::log(rate) - x * rate));
  }
  static auto bind_partials(double rate) {
    const double inv_rate = 1.0 / rate;
    return [=](auto x) { return partials_with(x, math::splat<decltype(x)>(rate), math::splat<decltype(x)>(inv_rate)); };
  }
  template <class V>
  static Partials<1, V> partials(V x, V rate) {
    return partials_with(x, rate, 1.0 / rate);
  }
  template <class V>
  static Partials<1, V> partials_with(V x, V rate, V inv_rate) {
    const auto out = x < 0.0;
    const V zero = math::splat<V>(0.0);
    // Below 0 the log-density is constantly -infinity, so both partials are set to 0 there.
    return {math::select(out, zero, V(-rate)), math::select(out, zero, V(inv_rate - x))};
  }
};

struct CdfExponential {
  static constexpr int params = 1;
  static constexpr std::size_t partial_registers = math::kChainRegisters;
  static constexpr std::size_t registers = math::kChainRegisters;  // expm1's polynomial and exp's
  template <class V>
  static V value(V x, V rate) {
    // expm1 keeps the digits that 1 - exp would cancel: at x * rate = 1e-20 the latter gives 0.
    return math::select(x <= 0.0, math::splat<V>(0.0), V(-math::expm1(x * (-rate))));
  }
  template <class V>
  static Partials<1, V> partials(V x, V rate) {
    const auto out = x <= 0.0;
    const V zero = math::splat<V>(0.0);
    const V e = math::exp_tested(-rate * x);
    return {math::select(out, zero, V(e * rate)), math::select(out, zero, V(e * x))};
  }
};

struct QExponential {
  static constexpr int params = 1;
  template <class V>
  static V value(V p, V rate) {
    // For p 0.5 and rate 2 the result is 0.693 / 2, about 0.347.
    return (-math::log1p(-clamp_probability(p))) / rate;
  }
  template <class V>
  static Partials<1, V> partials(V p, V rate) {
    const V pc = clamp_probability(p);
    const V l = math::log1p(-pc);
    // l is negative, so the quantile falls as the rate grows. Both partials use the same clamped p
    // as the value.
    return {1.0 / ((1.0 - pc) * rate), l / (rate * rate)};
  }
};

}  // namespace corvane::univariate
