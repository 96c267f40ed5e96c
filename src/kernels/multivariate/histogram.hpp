#pragma once
// Log-density of a histogram (B bins between B + 1 ascending edges, real-valued counts) at n points,
// and its VJP with respect to the counts. Sequential on the caller's thread. f32 operands are widened
// on load except the bin width, which is formed in the operands' own precision; the bin search compares
// in that precision too.

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "math/elementary.hpp"
#include "math/reduce.hpp"
#include "math/slots.hpp"

namespace corvane::multivariate {

// The last bin whose lower edge is at most x: an inner edge belongs to the bin above it, points below
// the first edge (and NaN) to bin 0, points at or beyond the last inner edge to bin B - 1. B >= 1.
template <class T>
std::size_t histogram_bin(T x, std::span<const T> edges, std::size_t bins) {
  std::size_t lo = 0, hi = bins;
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    if (x >= edges[mid])
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

template <class T>
double histogram_bin_log_density(std::span<const T> edges, std::span<const T> counts, std::size_t b,
                                 double total) {
  const double width = static_cast<T>(edges[b + 1] - edges[b]);
  return math::log(((static_cast<double>(counts[b]) / total) / width) + 1e-300);
}

template <class T>
double histogram_total(std::span<const T> counts) {
  return pairwise_sum_of(counts.size(), [&](std::size_t b) { return static_cast<double>(counts[b]); });
}

// Counts that are all 0 have no total to divide by: every density would be 0 / 0. (No bins at all are
// refused with the points that need one.)
template <class T>
Status histogram_counts_refused(std::span<const T> counts) {
  if (counts.empty()) return std::nullopt;
  for (const T c : counts)
    if (c != T{0}) return std::nullopt;  // NaN too: it propagates
  return kernel_error("histogram_logp: counts must not all be 0 (the density divides by their total), got {} "
                      "counts of 0",
                      counts.size());
}

template <class T>
Status histogram_fwd(std::span<const T> x, std::span<const T> edges, std::span<const T> counts,
                     std::span<T> logp) {
  const std::size_t B = counts.size();
  const std::size_t n = x.size();
  if (edges.size() != B + 1 || logp.size() != n) return KernelError{"histogram shape mismatch"};
  if (auto e = histogram_counts_refused(counts)) return e;
  if (n == 0) return std::nullopt;
  if (B == 0) return kernel_error("histogram: {} points but no bins", n);
  const double total = histogram_total(counts);
  if (B == 1) {
    const T v = static_cast<T>(histogram_bin_log_density(edges, counts, 0, total));
    for (auto& out : logp) out = v;
    return std::nullopt;
  }
  for (std::size_t i = 0; i < n; ++i)
    logp[i] = static_cast<T>(histogram_bin_log_density(edges, counts, histogram_bin(x[i], edges, B), total));
  return std::nullopt;
}

template <class T>
Status histogram_vjp(std::span<const T> x, std::span<const T> edges, std::span<const T> counts,
                     std::span<const T> cot, std::span<T> dcounts) {
  const std::size_t B = counts.size();
  const std::size_t n = x.size();
  if (cot.size() != n || edges.size() != B + 1 || dcounts.size() != B)
    return KernelError{"histogram vjp shape mismatch"};
  if (B == 0) {
    if (n == 0) return std::nullopt;
    return kernel_error("histogram vjp: {} points but no bins", n);
  }
  const double total = histogram_total(counts);
  SlotAccumulator acc(B, n);
  for (std::size_t i = 0; i < n; ++i)
    acc.push(B == 1 ? 0 : histogram_bin(x[i], edges, B), static_cast<double>(cot[i]));
  const std::vector<double> g = std::move(acc).finish();
  const double f = pairwise_sum_of(n, [&](std::size_t i) { return static_cast<double>(cot[i]); }) / total;
  for (std::size_t b = 0; b < B; ++b) {
    const double c = counts[b];
    dcounts[b] = static_cast<T>((g[b] / (c > 1e-300 ? c : 1e-300)) - f);
  }
  return std::nullopt;
}

}  // namespace corvane::multivariate
