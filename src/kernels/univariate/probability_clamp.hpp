#pragma once
// The probability clamp of the quantile kernels: p is held inside
// [2^-1022, 1 - 2^-53] so every quantile and its partials stay finite at and
// beyond 0 and 1; ordered comparisons let NaN through unchanged.

namespace corvane::density {

inline double clamp_probability(double p) {
  if (p < 2.2250738585072014e-308) return 2.2250738585072014e-308;
  if (p > 0.9999999999999999) return 0.9999999999999999;
  return p;
}

}  // namespace corvane::density
