/*
 * Three independent templates that judge forecasts against what was observed. One reduces a sorted
 * copy of the PIT values to six summary numbers, one places each observation within its own
 * ensemble as a fraction in [0, 1], and one bins such fractions into counts. They share no state
 * and need no call order. Each accumulates in f64 or integers, narrows to T on store, and returns
 * nullopt on success.
 */
#pragma once
// Calibration diagnostics of probabilistic forecasts: uniformity statistics of PIT values
// (Kolmogorov-Smirnov, Cramer-von Mises, Anderson-Darling, mean, variance), randomized ensemble
// ranks and the rank histogram. Runs on the caller's thread.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "kernels/stats/refined_mean.hpp"
#include "kernels/stats/sorted.hpp"
#include "math/elementary.hpp"

namespace corvane::stats {

// The test statistics see PIT values clamped into (0, 1) so the logarithms stay finite; the mean and
// variance see the raw values. All arithmetic in f64; the variance is taken about the refined mean, so
// equal values (0.1 three times) have none.
template <class T>
Status uniformity(std::span<const T> pit, std::span<T> out) {
  const std::vector<T> sorted = sorted_finite(pit);
  const std::size_t n = sorted.size();
  if (n < 2) return KernelError{"uniformity: need at least 2 finite PIT values"};
  const auto clamp = [](double v) { return std::min(std::max(v, 1e-12), 0.999999999999); };
  const double nd = static_cast<double>(n);
  double d = 0, w = 0, a = 0, s1 = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const double x = sorted[k];
    const double u = clamp(x);
    // Anderson-Darling pairs the k-th smallest value with the k-th largest, so a single pass over
    // the ascending order serves both logarithms.
    const double mirrored = clamp(static_cast<double>(sorted[n - 1 - k]));
    const double kd = static_cast<double>(k);
    // The empirical distribution steps from k/n to (k+1)/n at u, so the gap is checked on both
    // sides of the step. For 0.2 and 0.6 the gaps are 0.3, 0.2, 0.4 and 0.1, giving d = 0.4.
    d = std::max(d, (kd + 1.0) / nd - u);
    d = std::max(d, u - kd / nd);
    const double dev = u - (2.0 * kd + 1.0) / (2.0 * nd);
    w += dev * dev;
    a += (math::log(u) + math::log(1.0 - mirrored)) * (2.0 * kd + 1.0);
    s1 += x;
  }
  const double mean = s1 / nd;
  const double c = refined_mean(std::span<const T>(sorted), mean);
  double ss = 0;
  for (T v : sorted) ss += (static_cast<double>(v) - c) * (static_cast<double>(v) - c);
  const double variance = ss / (nd - 1.0);
  // Checked before the first store, so a failed call leaves out untouched.
  if (out.size() != 6) return KernelError{"stats_uniformity: expected a 6-element summary output"};
  const double summary[6] = {d, w + 1.0 / (12.0 * nd), -nd - a / nd, mean, variance, nd};
  for (std::size_t i = 0; i < 6; ++i) out[i] = static_cast<T>(summary[i]);
  return std::nullopt;
}

// Rank = (members below + ties * fraction) / finite members. With members 1, 2, 2, 4, observation
// 2 and fraction 0.5 this is (1 + 2 * 0.5) / 4 = 0.5.
template <class T>
Status ensemble_ranks(std::span<const T> ensemble, std::span<const T> observations,
                      std::span<const T> ties_frac, std::span<T> ranks) {
  const std::size_t n_obs = observations.size();
  if (n_obs == 0) return KernelError{"ensemble_ranks: no observations"};
  if (ties_frac.size() != n_obs || ranks.size() != n_obs) {
    return kernel_error("ensemble_ranks: output/tie-fraction lengths must match the {} observations",
                        n_obs);
  }
  if (ensemble.size() % n_obs != 0) {
    return kernel_error(
        "ensemble_ranks: ensemble buffer of {} values is not a whole multiple of {} observations",
        ensemble.size(), n_obs);
  }
  // Zero values pass the multiple check above, so they are refused here; from here on m is at
  // least 1.
  if (ensemble.empty()) return KernelError{"ensemble_ranks: empty ensembles"};
  const std::size_t m = ensemble.size() / n_obs;
  for (std::size_t i = 0; i < n_obs; ++i) {
    const T y = observations[i];
    std::uint64_t finite = 0, below = 0, ties = 0;
    for (T member : ensemble.subspan(i * m, m)) {
      if (!std::isfinite(member)) continue;
      ++finite;
      if (y > member) ++below;
      if (member == y) ++ties;
    }
    // Ranks of earlier observations are already written when this returns.
    if (finite == 0) {
      return kernel_error("ensemble_ranks: observation {} has no finite ensemble members", i);
    }
    double t = static_cast<double>(ties_frac[i]);
    if (t < 0.0) t = 0.0;
    if (t > 1.0) t = 1.0;
    ranks[i] = static_cast<T>((static_cast<double>(below) + static_cast<double>(ties) * t) /
                              static_cast<double>(finite));
  }
  return std::nullopt;
}

template <class T>
Status rank_histogram(std::span<const T> pit, std::size_t bins, std::span<T> counts) {
  if (bins == 0) return KernelError{"rank_histogram: need at least one bin"};
  std::vector<std::uint64_t> counter(bins, 0);
  const double kd = static_cast<double>(bins);
  std::uint64_t seen = 0;
  for (T v : pit) {
    if (!std::isfinite(v)) continue;
    const double w = std::min(std::max(static_cast<double>(v), 0.0), 1.0) * kd;
    // The min keeps a value of exactly 1 in the last bin: with 10 bins, 1.0 scales to 10 and lands
    // in bin 9, while 0.37 lands in bin 3. Finite values outside [0, 1] count in the edge bins.
    const std::size_t index = std::min(static_cast<std::size_t>(w), bins - 1);
    ++counter[index];
    ++seen;
  }
  if (seen == 0) return KernelError{"rank_histogram: no finite PIT values"};
  if (counts.size() != bins) {
    return KernelError{"stats_rank_histogram: output length must match the bin count"};
  }
  for (std::size_t j = 0; j < bins; ++j) counts[j] = static_cast<T>(static_cast<double>(counter[j]));
  return std::nullopt;
}

}  // namespace corvane::stats
