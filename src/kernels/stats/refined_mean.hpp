#pragma once
// The mean of a sample to the rounding of its own values, for the deviations that variances and
// autocorrelations are formed of. A mean m formed by a rounded sum over n misses equal values that are
// no binary fraction (0.1 a thousand times) by a residue they all share, which then reads as a spread;
// m + sum(x - m) / n takes that residue back, so equal values deviate from it by exactly 0 and nearly
// equal ones by their own spread.

#include <cstddef>
#include <span>

namespace corvane::stats {

// sum of x - m in index order, the values read widened to f64.
template <class T>
double deviation_sum(std::span<const T> x, double m) {
  double r = 0;
  for (T v : x) r += static_cast<double>(v) - m;
  return r;
}

// The refined mean from the sum d of n deviations about m; V is one number or a vector of lanes (a
// sample each).
template <class V>
V refined_mean_from(V m, V d, double n) {
  return m + d / n;
}

template <class T>
double refined_mean(std::span<const T> x, double m) {
  return refined_mean_from(m, deviation_sum(x, m), static_cast<double>(x.size()));
}

}  // namespace corvane::stats
