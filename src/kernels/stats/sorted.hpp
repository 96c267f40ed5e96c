#pragma once
// The ascending finite values of a sample, and type-7 quantiles read off them by linear interpolation
// between order statistics. Shared by the CRPS, Monte Carlo error and calibration kernels.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <type_traits>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace corvane::stats {

// NaN and infinities are dropped; equal values (-0 and +0 included) keep their input order.
template <class T>
std::vector<T> sorted_finite(std::span<const T> values) {
  std::vector<T> out;
  out.reserve(values.size());
  for (T v : values) {
    if (std::isfinite(v)) out.push_back(v);
  }
  std::stable_sort(out.begin(), out.end(), [](T a, T b) { return a < b; });
  return out;
}

// Ascending sort of finite values by their bit patterns, least significant byte first: O(n) per
// pass, and only the passes whose byte differs between values are run. Orders -0 before +0, so
// callers use it only where the order of equal values cannot change their result.
template <class T>
void radix_sort_finite(std::vector<T>& values, std::vector<T>& scratch) {
  using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  constexpr Bits sign = Bits{1} << (8 * sizeof(T) - 1);
  // Map to unsigned keys that order like the numbers: flip every bit of negatives, the sign of the rest.
  const auto key = [](T v) {
    const Bits b = std::bit_cast<Bits>(v);
    return (b & sign) ? ~b : (b | sign);
  };
  const std::size_t n = values.size();
  scratch.resize(n);
  T* src = values.data();
  T* dst = scratch.data();
  for (unsigned shift = 0; shift < 8 * sizeof(T); shift += 8) {
    std::size_t count[257] = {};
    for (std::size_t i = 0; i < n; ++i) ++count[((key(src[i]) >> shift) & 0xff) + 1];
    if (count[((key(src[0]) >> shift) & 0xff) + 1] == n) continue;  // one byte value: nothing moves
    for (std::size_t b = 0; b < 256; ++b) count[b + 1] += count[b];
    for (std::size_t i = 0; i < n; ++i) dst[count[(key(src[i]) >> shift) & 0xff]++] = src[i];
    std::swap(src, dst);
  }
  if (src != values.data()) std::copy(src, src + n, values.data());
}

// Type-7 quantile (Hyndman and Fan): position (m - 1) p on 0-based order statistics, p clamped to
// [0, 1]. Whole positions return the order statistic itself, so p = 0 and p = 1 give the extremes bit
// for bit. Position, fraction and interpolation are f64, an f32 sample's values read widened.
template <class T>
double interpolated_quantile(std::span<const T> sorted, double p) {
  require(!sorted.empty(), "quantile of an empty sample");
  const double pc = p < 0.0 ? 0.0 : (p > 1.0 ? 1.0 : p);
  const double pos = static_cast<double>(sorted.size() - 1) * pc;
  const double lo_f = std::floor(pos);
  const double hi_f = std::ceil(pos);
  // NaN (never passed by the callers) reads the first order statistic.
  const std::size_t lo = lo_f > 0.0 ? static_cast<std::size_t>(lo_f) : 0;
  const std::size_t hi = hi_f > 0.0 ? static_cast<std::size_t>(hi_f) : 0;
  require(hi < sorted.size(), "quantile position within the sample");
  const double low = static_cast<double>(sorted[lo]);
  if (lo == hi) return low;
  return low + (static_cast<double>(sorted[hi]) - low) * (pos - static_cast<double>(lo));
}

}  // namespace corvane::stats
