#pragma once
// Continuous ranked probability score of ensemble forecasts, in the standard form or the fair
// (unbiased) form. Runs on the caller's thread in the operand precision.

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "ffi/error.hpp"
#include "kernels/stats/sorted.hpp"

namespace corvane {

// One observation: E|X - y| - E|X - X'| / 2 over the finite members. On sorted members the pair term
// is a weighted sum, sum (2k - n + 1) v_k = half the sum of |v_a - v_b| over ordered pairs.
template <class T>
Status crps_ensemble(std::span<const T> members, T y, bool fair, T& score) {
  const std::vector<T> v = sorted_finite(members);
  const std::size_t n = v.size();
  if (n == 0) return KernelError{"crps_ensemble: no finite ensemble members"};
  if (!std::isfinite(y)) return KernelError{"crps_ensemble: observation is not finite"};
  if (n == 1) {
    score = std::abs(v[0] - y);
    return std::nullopt;
  }
  T a = 0, b = 0;
  const double nd = static_cast<double>(n);
  for (std::size_t k = 0; k < n; ++k) {
    a += std::abs(v[k] - y);
    const double kd = static_cast<double>(k);
    b += static_cast<T>((kd + kd) - nd + 1.0) * v[k];
  }
  const T tn = static_cast<T>(nd);
  const T denom = fair ? static_cast<T>(nd - 1.0) * tn : tn * tn;
  score = a / tn - b / denom;
  return std::nullopt;
}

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
  for (std::size_t i = 0; i < n_obs; ++i) {
    T score{};
    if (auto e = crps_ensemble(ensemble.subspan(i * m, m), observations[i], fair, score)) return e;
    scores[i] = score;
  }
  return std::nullopt;
}

}  // namespace corvane
