#pragma once
// The probability clamp of the quantile kernels: p is held inside
// [2^-1022, 1 - 2^-53] so every quantile and its partials stay finite at and
// beyond 0 and 1; ordered comparisons let NaN through unchanged.

#include "math/value.hpp"

namespace corvane::univariate {

template <class V>
inline V clamp_probability(V p) {
  const V lo = math::select(p < 2.2250738585072014e-308, math::splat<V>(2.2250738585072014e-308), p);
  return math::select(p > 0.9999999999999999, math::splat<V>(0.9999999999999999), lo);
}

}  // namespace corvane::univariate
