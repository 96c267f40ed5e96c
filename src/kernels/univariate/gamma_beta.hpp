/*
 * Computes the gamma and beta log-densities and their partials, ordered argument first, then the
 * parameters in signature order. In both types the formulas live in value_with and partials_with,
 * which take the costly parameter-only terms ready made. The bind forms compute those terms once
 * as doubles and capture them for repeated calls, while the plain forms compute them per lane and
 * call the same formulas. A change to a formula therefore reaches shared and per-observation
 * parameters alike.
 */
#pragma once
// Per-observation value and partials of the gamma (shape k, rate lambda) and beta (alpha, beta)
// log-densities.

#include <cmath>

#include "kernels/univariate/univariate.hpp"
#include "math/elementary.hpp"
#include "math/digamma.hpp"
#include "math/log_gamma.hpp"

namespace corvane::univariate {

struct LogpGamma {
  static constexpr int params = 2;
  // The forms below take the parameter-only terms formed beforehand: once for shared parameters, per
  // lane for parameters per observation.
  template <class V>
  static V value_with(V x, V k, V rate, V log_rate_k, V log_gamma_k) {
    // log_rate_k is k * log(rate), already multiplied. For k 2, rate 3 and x 1 the sum is 0 +
    // 2.197 - 3 - 0, about -0.803.
    const V y = ((math::log(x) * (k - 1.0) + log_rate_k) - x * rate) - log_gamma_k;
    // x = 0 counts as outside for every k. The select also discards the NaN that 0 * log(0)
    // produces there when k is 1.
    return math::select(x <= 0.0, math::splat<V>(-INFINITY), y);
  }
  template <class V>
  static Partials<2, V> partials_with(V x, V k, V rate, V log_rate, V psi_k, V k_over_rate) {
    const auto out = x <= 0.0;
    const V zero = math::splat<V>(0.0);
    // psi_k is the derivative of log_gamma_k in k, so the two must stay consistent. Outside the
    // support all three partials are 0.
    return {math::select(out, zero, V((k - 1.0) / x - rate)),
            math::select(out, zero, V((math::log(x) + log_rate) - psi_k)), math::select(out, zero, V(k_over_rate - x))};
  }
  static auto bind(double k, double rate) {
    const double log_rate_k = math::log(rate) * k;
    const double log_gamma_k = log_gamma(k);
    return [=](auto x) {
      using V = decltype(x);
      return value_with(x, math::splat<V>(k), math::splat<V>(rate), math::splat<V>(log_rate_k),
                        math::splat<V>(log_gamma_k));
    };
  }
  template <class V>
  static V value(V x, V k, V rate) {
    return value_with(x, k, rate, V(math::log(rate) * k), each_lane<V>([](double a) { return log_gamma(a); }, k));
  }
  static auto bind_partials(double k, double rate) {
    // Here the bare log(rate) is kept, unlike bind's product with k, because the derivative in k
    // needs it alone. The terms all share one type, so the compiler will not catch a swapped
    // argument.
    const double log_rate = math::log(rate);
    const double psi_k = digamma(k);
    const double k_over_rate = k / rate;
    return [=](auto x) {
      using V = decltype(x);
      return partials_with(x, math::splat<V>(k), math::splat<V>(rate), math::splat<V>(log_rate), math::splat<V>(psi_k),
                           math::splat<V>(k_over_rate));
    };
  }
  template <class V>
  static Partials<2, V> partials(V x, V k, V rate) {
    return partials_with(x, k, rate, math::log(rate), each_lane<V>([](double a) { return digamma(a); }, k),
                         V(k / rate));
  }
};

struct LogpBeta {
  static constexpr int params = 2;
  template <class V>
  static V value_with(V x, V alpha, V beta, V lnb) {
    // log1p(-x) keeps precision for small x. For alpha 2, beta 3 and x 0.5 the bracket is -2.079
    // and lnb is -2.485, giving 0.405, the log of the density 1.5.
    const V y = ((beta - 1.0) * math::log1p(-x) + (alpha - 1.0) * math::log(x)) - lnb;
    // Both end points are outside whatever the parameters, so even alpha = beta = 1 gives
    // -infinity at 0 and 1.
    return math::select((x <= 0.0) | (x >= 1.0), math::splat<V>(-INFINITY), y);  // NaN x stays NaN
  }
  template <class V>
  static Partials<2, V> partials_with(V x, V alpha, V beta, V s, V psi_a, V psi_b) {
    const auto out = (x <= 0.0) | (x >= 1.0);  // false for NaN, whose partials are NaN
    const V zero = math::splat<V>(0.0);
    // s, the digamma of alpha + beta, enters both parameter partials with a plus sign because
    // log_beta subtracts log_gamma(alpha + beta) and is itself subtracted from the density.
    return {math::select(out, zero, V((alpha - 1.0) / x - (beta - 1.0) / (1.0 - x))),
            math::select(out, zero, V(s + (math::log(x) - psi_a))), math::select(out, zero, V((math::log1p(-x) - psi_b) + s))};
  }
  static double log_beta(double alpha, double beta) {
    return (log_gamma(alpha) + log_gamma(beta)) - log_gamma(alpha + beta);
  }
  static auto bind(double alpha, double beta) {
    const double lnb = log_beta(alpha, beta);
    return [=](auto x) {
      using V = decltype(x);
      return value_with(x, math::splat<V>(alpha), math::splat<V>(beta), math::splat<V>(lnb));
    };
  }
  template <class V>
  static V value(V x, V alpha, V beta) {
    return value_with(x, alpha, beta, each_lane<V>(log_beta, alpha, beta));
  }
  static auto bind_partials(double alpha, double beta) {
    // These three digammas depend on the parameters alone, so a shared pair pays for them once per
    // bind.
    const double s = digamma(alpha + beta);
    const double psi_a = digamma(alpha);
    const double psi_b = digamma(beta);
    return [=](auto x) {
      using V = decltype(x);
      return partials_with(x, math::splat<V>(alpha), math::splat<V>(beta), math::splat<V>(s), math::splat<V>(psi_a),
                           math::splat<V>(psi_b));
    };
  }
  template <class V>
  static Partials<2, V> partials(V x, V alpha, V beta) {
    const auto psi = [](double a) { return digamma(a); };
    // The order s, psi_a, psi_b must match partials_with, since swapping them would still compile.
    return partials_with(x, alpha, beta, each_lane<V>([](double a, double b) { return digamma(a + b); }, alpha, beta),
                         each_lane<V>(psi, alpha), each_lane<V>(psi, beta));
  }
};

}  // namespace corvane::univariate
