#pragma once
// Continuous ranked probability score of ensemble forecasts, in the standard form or the fair
// (unbiased) form. f32 members are sorted as they are, then widened: the sums run in f64 and the score
// is narrowed once, so its error does not grow with the ensemble.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "kernels/stats/sorted.hpp"

namespace corvane::stats {

enum class CrpsOutcome : std::uint8_t { Scored, NoFiniteMember, ObservationNotFinite };

inline KernelError crps_error(CrpsOutcome outcome) {
  if (outcome == CrpsOutcome::NoFiniteMember) return KernelError{"crps_ensemble: no finite ensemble members"};
  return KernelError{"crps_ensemble: observation is not finite"};
}

// One observation: E|X - y| - E|X - X'| / 2 over the finite members. On sorted members the pair term
// is a weighted sum, sum (2k - n + 1) v_k = half the sum of |v_a - v_b| over ordered pairs. The weights
// sum to 0, so it is taken about y, sum (2k - n + 1) (v_k - y): the same value, but summed from the
// differences both terms share, whose size is the spread, not the distance from the origin (members
// at 101325 +- 1 in f32 would otherwise lose most digits of a score near 0.2).
// `scratch` and `sort_buffer` are reused between calls. The members need no stable sort: the only equal finite values
// with different bits are -0 and +0, and their order changes neither sum (each starts from +0).
template <class T>
CrpsOutcome crps_ensemble(std::span<const T> members, T y, bool fair, std::vector<T>& scratch,
                          std::vector<T>& sort_buffer, T& score) {
  scratch.clear();
  for (T v : members) {
    if (std::isfinite(v)) scratch.push_back(v);
  }
  const std::size_t n = scratch.size();
  if (n == 0) return CrpsOutcome::NoFiniteMember;
  if (!std::isfinite(y)) return CrpsOutcome::ObservationNotFinite;
  if (n == 1) {
    score = static_cast<T>(std::abs(static_cast<double>(scratch[0]) - static_cast<double>(y)));
    return CrpsOutcome::Scored;
  }
  // Counting passes pay off from a few hundred members; below that a comparison sort is faster.
  if (n < 256) {
    std::sort(scratch.begin(), scratch.end());
  } else {
    radix_sort_finite(scratch, sort_buffer);
  }
  double a = 0, b = 0;
  const double nd = static_cast<double>(n);
  const double yd = static_cast<double>(y);
  double kd = 0.0;  // k, counted exactly in f64
  for (std::size_t k = 0; k < n; ++k, kd += 1.0) {
    const double d = static_cast<double>(scratch[k]) - yd;
    a += std::abs(d);
    b += ((kd + kd) - nd + 1.0) * d;
  }
  const double denom = fair ? (nd - 1.0) * nd : nd * nd;
  score = static_cast<T>(a / nd - b / denom);
  return CrpsOutcome::Scored;
}

// Observations are scored independently on the pool into a staging vector; the scores are then
// written in order up to the first observation that fails, exactly as a serial loop would leave them.
template <class T>
Status crps_batch(std::span<const T> ensemble, std::span<const T> observations, bool fair,
                  std::span<T> scores) {
  const std::size_t n_obs = observations.size();
  if (n_obs == 0) return KernelError{"crps_batch: no observations"};
  if (scores.size() != n_obs) {
    return kernel_error("crps_batch: output length {} does not match {} observations", scores.size(),
                        n_obs);
  }
  if (ensemble.size() % n_obs != 0) {
    return kernel_error(
        "crps_batch: ensemble buffer of {} values is not a whole multiple of {} observations",
        ensemble.size(), n_obs);
  }
  const std::size_t m = ensemble.size() / n_obs;
  std::vector<T> staged(n_obs);
  std::vector<CrpsOutcome> outcome(n_obs);
  // About 4096 members per task: small ensembles are batched, large ones get a task each.
  const std::size_t grain = std::max<std::size_t>(1, 4096 / std::max<std::size_t>(m, 1));
  parallel_for_ranges(n_obs, grain, [&](std::size_t begin, std::size_t end) {
    std::vector<T> scratch, sort_buffer;
    scratch.reserve(m);
    for (std::size_t i = begin; i < end; ++i) {
      outcome[i] = crps_ensemble(ensemble.subspan(i * m, m), observations[i], fair, scratch, sort_buffer,
                                 staged[i]);
    }
  });
  for (std::size_t i = 0; i < n_obs; ++i) {
    if (outcome[i] != CrpsOutcome::Scored) return crps_error(outcome[i]);
    scores[i] = staged[i];
  }
  return std::nullopt;
}

}  // namespace corvane::stats
