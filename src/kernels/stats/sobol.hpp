#pragma once
// First-order (Saltelli et al. 2010) and total-effect (Jansen 1999) Sobol indices from pick-and-freeze
// model evaluations. Runs on the caller's thread; f32 outputs are widened, every sum runs in f64 and
// the indices are narrowed once.

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "kernels/stats/refined_mean.hpp"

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

// The first-order and total-effect sums of G factors from k0 on, in one pass over the rows: each
// factor's sums still add their terms in row order, but G factors' additions overlap instead of
// waiting on one another.
template <std::size_t G, class T>
void sobol_sums(std::span<const T> y_a, std::span<const T> y_b, std::span<const T> y_ab, double mean,
                std::size_t k0, double* first, double* total) {
  const std::size_t n = y_a.size();
  double f[G] = {}, t[G] = {};
  for (std::size_t j = 0; j < n; ++j) {
    const double a = static_cast<double>(y_a[j]);
    const double b = static_cast<double>(y_b[j]) - mean;
    for (std::size_t q = 0; q < G; ++q) {
      const double z = static_cast<double>(y_ab[(k0 + q) * n + j]);
      f[q] += b * (z - a);
      t[q] += (a - z) * (a - z);
    }
  }
  for (std::size_t q = 0; q < G; ++q) {
    first[k0 + q] = f[q];
    total[k0 + q] = t[q];
  }
}

// The first-order sum takes y_b about the pooled mean m: sum (y_b - m)(z - y_a) has the expectation of
// sum y_b (z - y_a), but its variance does not grow with the output's mean squared, so an output with a
// large offset (a temperature in kelvin) gets the indices of the same output without it.
template <class T>
Status sobol_indices(std::span<const T> y_a, std::span<const T> y_b, std::span<const T> y_ab,
                     std::size_t d, std::vector<SobolIndex<double>>& out) {
  const std::size_t n = y_a.size();
  if (n < 2) return kernel_error("sobol_indices: need at least 2 sample rows, got {}", n);
  if (y_b.size() != n) return kernel_error("sobol_indices: y_a has {} rows but y_b has {}", n, y_b.size());
  if (d == 0) return KernelError{"sobol_indices: no factors requested"};
  if (y_ab.size() / n != d || y_ab.size() % n != 0) {
    return kernel_error("sobol_indices: y_ab holds {} values, expected {} factors x {} rows",
                        y_ab.size(), d, n);
  }
  const double tn = static_cast<double>(n);
  const double two_n = 2.0 * tn;
  const double two_n_less = 2.0 * tn - 1.0;
  double sum = 0;
  for (T v : y_a) sum += static_cast<double>(v);
  for (T v : y_b) sum += static_cast<double>(v);
  // The pooled mean refined by the outputs' deviations from it, so a constant output has no variance
  // and fails below.
  const double plain = sum / two_n;
  const double mean = plain + (deviation_sum(y_a, plain) + deviation_sum(y_b, plain)) / two_n;
  double ss = 0;
  for (T v : y_a) ss += (static_cast<double>(v) - mean) * (static_cast<double>(v) - mean);
  for (T v : y_b) ss += (static_cast<double>(v) - mean) * (static_cast<double>(v) - mean);
  const double var = ss / two_n_less;
  if (!(var > 0.0)) {
    return KernelError{
        "sobol_indices: the model output has zero variance across the sample, so no share of it can "
        "be attributed to any input"};
  }
  std::vector<double> first(d), total(d);
  std::size_t k = 0;
  for (; k + 4 <= d; k += 4) sobol_sums<4>(y_a, y_b, y_ab, mean, k, first.data(), total.data());
  switch (d - k) {
    case 3: sobol_sums<3>(y_a, y_b, y_ab, mean, k, first.data(), total.data()); break;
    case 2: sobol_sums<2>(y_a, y_b, y_ab, mean, k, first.data(), total.data()); break;
    case 1: sobol_sums<1>(y_a, y_b, y_ab, mean, k, first.data(), total.data()); break;
    default: break;
  }
  out.resize(d);
  for (std::size_t q = 0; q < d; ++q) {
    out[q] = {bound_sobol_index((first[q] / tn) / var), bound_sobol_index((total[q] / two_n) / var)};
  }
  return std::nullopt;
}

template <class T>
Status sobol(std::span<const T> y_a, std::span<const T> y_b, std::span<const T> y_ab,
             std::span<T> first_order, std::span<T> total_effect) {
  const std::size_t d = first_order.size();
  std::vector<SobolIndex<double>> indices;
  if (auto e = sobol_indices(y_a, y_b, y_ab, d, indices)) return e;
  if (total_effect.size() != d) return KernelError{"stats_sobol: both index outputs must have the same length"};
  for (std::size_t k = 0; k < d; ++k) {
    first_order[k] = static_cast<T>(indices[k].first_order);
    total_effect[k] = static_cast<T>(indices[k].total_effect);
  }
  return std::nullopt;
}

}  // namespace corvane::stats
