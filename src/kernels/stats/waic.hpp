#pragma once
// Widely applicable information criterion from an S x N matrix of pointwise log-likelihoods.
// Runs on the caller's thread; f32 log-likelihoods are widened, summed in f64 and the results narrowed
// once, so the error does not grow with the number of draws.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "kernels/stats/criterion.hpp"
#include "kernels/stats/refined_mean.hpp"
#include "math/elementary.hpp"
#include "math/sorted_lanes.hpp"
#include "math/value.hpp"

namespace corvane::stats {

namespace detail {

// The columns a pass over the draws takes at a time, a lane each.
using WaicLanes = math::RegisterVec;

// Columns i0 .. i0 + w (w at most the lane count): the log-sum-exp of each column's draws (as
// finite_log_sum_exp) and the sum of squared deviations about its refined mean. The columns' dependent
// add chains run side by side, where a column alone waited on every step of its own; the first pass
// copies the block's draws to `rows` (S w values, a draw's w values contiguous) for the later ones.
// Each lane takes its column's steps in draw order, so a column has the bits it has alone.
template <class T>
void waic_columns(const T* ll, std::size_t S, std::size_t N, std::size_t i0, std::size_t w, double* rows,
                  double* lse, double* squares) {
  using V = WaicLanes;
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double s_count = static_cast<double>(S);
  const auto draw = [&](std::size_t s) { return math::load_lanes<V>(rows, s * w, w); };
  V sum = math::splat<V>(0.0), top = math::splat<V>(-inf);
  for (std::size_t s = 0; s < S; ++s) {
    const V x = math::load_lanes<V>(ll + s * N, i0, w);  // widened
    math::store_lanes(rows, s * w, w, x);
    sum = sum + x;
    top = math::select((math::abs(x) < inf) & (x > top), x, top);  // the largest finite value
  }
  const V mean = sum / s_count;
  V exps = math::splat<V>(0.0), deviations = math::splat<V>(0.0);
  for (std::size_t s = 0; s < S; ++s) {
    const V x = draw(s);
    exps = exps + math::exp_tested(x - top);  // exp's bits, as finite_log_sum_exp takes them
    deviations = deviations + (x - mean);
  }
  // About the refined mean, so a constant column has no variance (about sum / S it kept the residue
  // the rounded sum shares with every draw).
  const V centre = refined_mean_from(mean, deviations, s_count);
  V ss = math::splat<V>(0.0);
  for (std::size_t s = 0; s < S; ++s) {
    const V d = draw(s) - centre;
    ss = ss + d * d;
  }
  math::store_lanes(squares, 0, w, ss);
  double tops[math::lanes_of<V>], sums[math::lanes_of<V>];
  math::store_lanes(tops, 0, w, top);
  math::store_lanes(sums, 0, w, exps);
  // A column without a finite value has -inf (its exponentials are discarded).
  for (std::size_t b = 0; b < w; ++b) lse[b] = std::isfinite(tops[b]) ? tops[b] + math::log(sums[b]) : tops[b];
}

}  // namespace detail

template <class T>
Status waic(std::span<const T> ll, std::span<const std::int64_t> dims, std::span<T> summary,
            std::span<T> pointwise_out) {
  CORVANE_TRY_ASSIGN(shape, check_log_likelihood_shape("waic", dims, ll.size()));
  const std::size_t S = shape.draws, N = shape.observations;
  constexpr std::size_t W = math::lanes_of<detail::WaicLanes>;
  const double log_s = math::log(static_cast<double>(S));
  const double s_less = static_cast<double>(S - 1);
  std::vector<double> rows(S * std::min(W, N)), pointwise(N), variance(N);
  for (std::size_t i0 = 0; i0 < N; i0 += W) {
    const std::size_t w = std::min(W, N - i0);
    double lse[W];
    detail::waic_columns(ll.data(), S, N, i0, w, rows.data(), lse, variance.data() + i0);
    for (std::size_t b = 0; b < w; ++b) {
      const double v = variance[i0 + b] / s_less;
      variance[i0 + b] = v;
      pointwise[i0 + b] = (lse[b] - log_s) - v;
    }
  }
  // A loop of its own, so the total stays the left operand of each sum (the NaN it holds is kept).
  double p = 0;
  for (double v : variance) p += v;
  CriterionSummary result{};
  if (auto e = criterion_summary<T>("waic", pointwise, pointwise_out, p, result)) return e;
  return write_criterion_summary(summary, result);
}

}  // namespace corvane::stats
