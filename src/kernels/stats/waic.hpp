#pragma once
// Widely applicable information criterion from an S x N matrix of pointwise log-likelihoods.
// Runs on the caller's thread; f32 log-likelihoods are widened, summed in f64 and the results narrowed
// once, so the error does not grow with the number of draws.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "kernels/stats/criterion.hpp"
#include "kernels/stats/refined_mean.hpp"
#include "math/elementary.hpp"

namespace corvane::stats {

template <class T>
Status waic(std::span<const T> ll, std::span<const std::int64_t> dims, std::span<T> summary,
            std::span<T> pointwise_out) {
  CORVANE_TRY_ASSIGN(shape, check_log_likelihood_shape("waic", dims, ll.size()));
  const std::size_t S = shape.draws, N = shape.observations;
  const double log_s = math::log(static_cast<double>(S));
  const double s_count = static_cast<double>(S);
  const double s_less = static_cast<double>(S - 1);
  std::vector<double> column(S);
  std::vector<double> pointwise(N);
  double p = 0;
  for (std::size_t i = 0; i < N; ++i) {
    double sum = 0;
    for (std::size_t s = 0; s < S; ++s) {
      column[s] = static_cast<double>(ll[s * N + i]);
      sum += column[s];
    }
    const double lse = finite_log_sum_exp(column);
    // About the refined mean, so a constant column has no variance (about sum / S it kept the residue
    // the rounded sum shares with every draw).
    const double mean = refined_mean(std::span<const double>(column), sum / s_count);
    double ss = 0;
    for (double x : column) ss += (x - mean) * (x - mean);
    const double v = ss / s_less;
    pointwise[i] = (lse - log_s) - v;
    p += v;
  }
  CriterionSummary result{};
  if (auto e = criterion_summary<T>("waic", pointwise, pointwise_out, p, result)) return e;
  return write_criterion_summary(summary, result);
}

}  // namespace corvane::stats
