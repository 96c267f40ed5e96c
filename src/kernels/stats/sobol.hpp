#pragma once
// First-order (Saltelli et al. 2010) and total-effect (Jansen 1999) Sobol indices from pick-and-freeze
// model evaluations. Runs on the caller's thread in the operand precision.

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace corvane::stats {

template <class T>
struct SobolIndex {
  T first_order;
  T total_effect;
};

// Estimates are bounded to [0, 1]. A non-finite estimate becomes NaN rather than 0: 0 would claim
// the factor has no effect when the sample simply cannot tell.
template <class T>
T bound_sobol_index(T v) {
  if (!std::isfinite(v)) return std::numeric_limits<T>::quiet_NaN();
  if (v < T(0)) return T(0);
  if (v > T(1)) return T(1);
  return v;
}

template <class T>
Status sobol_indices(std::span<const T> y_a, std::span<const T> y_b, std::span<const T> y_ab,
                     std::size_t d, std::vector<SobolIndex<T>>& out) {
  const std::size_t n = y_a.size();
  if (n < 2) return kernel_error("sobol_indices: need at least 2 sample rows, got {}", n);
  if (y_b.size() != n) return kernel_error("sobol_indices: y_a has {} rows but y_b has {}", n, y_b.size());
  if (d == 0) return KernelError{"sobol_indices: no factors requested"};
  if (y_ab.size() / n != d || y_ab.size() % n != 0) {
    return kernel_error("sobol_indices: y_ab holds {} values, expected {} factors x {} rows",
                        y_ab.size(), d, n);
  }
  const T tn = static_cast<T>(static_cast<double>(n));
  const T two_n = static_cast<T>(2.0 * static_cast<double>(n));
  const T two_n_less = static_cast<T>(2.0 * static_cast<double>(n) - 1.0);
  T sum = 0;
  for (T v : y_a) sum += v;
  for (T v : y_b) sum += v;
  const T mean = sum / two_n;
  T ss = 0;
  for (T v : y_a) ss += (v - mean) * (v - mean);
  for (T v : y_b) ss += (v - mean) * (v - mean);
  const T var = ss / two_n_less;
  if (!(var > T(0))) {
    return KernelError{
        "sobol_indices: the model output has zero variance across the sample, so no share of it can "
        "be attributed to any input"};
  }
  out.assign(d, SobolIndex<T>{});
  for (std::size_t k = 0; k < d; ++k) {
    const T* z = y_ab.data() + k * n;
    T f = 0, t = 0;
    for (std::size_t j = 0; j < n; ++j) {
      f += y_b[j] * (z[j] - y_a[j]);
      t += (y_a[j] - z[j]) * (y_a[j] - z[j]);
    }
    out[k] = {bound_sobol_index((f / tn) / var), bound_sobol_index((t / two_n) / var)};
  }
  return std::nullopt;
}

template <class T>
Status sobol(std::span<const T> y_a, std::span<const T> y_b, std::span<const T> y_ab,
             std::span<T> first_order, std::span<T> total_effect) {
  const std::size_t d = first_order.size();
  std::vector<SobolIndex<T>> indices;
  if (auto e = sobol_indices(y_a, y_b, y_ab, d, indices)) return e;
  if (total_effect.size() != d) return KernelError{"stats_sobol: both index outputs must have the same length"};
  for (std::size_t k = 0; k < d; ++k) {
    first_order[k] = indices[k].first_order;
    total_effect[k] = indices[k].total_effect;
  }
  return std::nullopt;
}

}  // namespace corvane::stats
