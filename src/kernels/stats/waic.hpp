#pragma once
// Widely applicable information criterion from an S x N matrix of pointwise log-likelihoods.
// Runs on the caller's thread in the operand precision.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "kernels/stats/criterion.hpp"
#include "math/elementary.hpp"

namespace corvane::stats {

template <class T>
Status waic(std::span<const T> ll, std::span<const std::int64_t> dims, std::span<T> summary,
            std::span<T> pointwise_out) {
  CORVANE_TRY_ASSIGN(shape, check_log_likelihood_shape("waic", dims, ll.size()));
  const std::size_t S = shape.draws, N = shape.observations;
  const T log_s = static_cast<T>(math::log(static_cast<double>(S)));
  const T s_count = static_cast<T>(static_cast<double>(S));
  const T s_less = static_cast<T>(static_cast<double>(S - 1));
  std::vector<T> column(S);
  std::vector<T> pointwise(N);
  T p = 0;
  for (std::size_t i = 0; i < N; ++i) {
    T sum = 0;
    for (std::size_t s = 0; s < S; ++s) {
      column[s] = ll[s * N + i];
      sum += column[s];
    }
    const T lse = finite_log_sum_exp(std::span<const T>(column));
    const T mean = sum / s_count;
    T ss = 0;
    for (T x : column) ss += (x - mean) * (x - mean);
    const T v = ss / s_less;
    pointwise[i] = (lse - log_s) - v;
    p += v;
  }
  CriterionSummary<T> result{};
  if (auto e = criterion_summary<T>("waic", std::move(pointwise), pointwise_out, p, result)) return e;
  return write_criterion_summary(summary, result);
}

}  // namespace corvane::stats
