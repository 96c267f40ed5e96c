#pragma once
// Pieces shared by the information criteria (WAIC, PSIS-LOO): the log-likelihood shape check, the
// finite log-sum-exp and the five-value summary of pointwise elpd values.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "math/elementary.hpp"

namespace corvane::stats {

struct LogLikelihoodShape {
  std::size_t draws;         // S
  std::size_t observations;  // N
};

// S x N row-major: N is the last dimension, S the one before; leading dimensions must be 1.
inline ErrorOr<LogLikelihoodShape> check_log_likelihood_shape(std::string_view kernel,
                                                               std::span<const std::int64_t> dims,
                                                               std::size_t count) {
  const std::uint64_t n = dim_from_end(dims, 1, 1);
  const std::uint64_t s = dim_from_end(dims, 2, 1);
  if (n == 0 || s < 2) {
    return kernel_error("{}: need at least 2 draws and 1 observation, got {} x {}", kernel, s, n);
  }
  if (checked_mul(s, n) != count) {
    return kernel_error("{}: log-likelihood buffer holds {} values, expected {} x {}", kernel, count,
                        s, n);
  }
  return LogLikelihoodShape{static_cast<std::size_t>(s), static_cast<std::size_t>(n)};
}

// log(sum exp(x)) anchored at the largest finite value. With no finite value the result is -inf;
// otherwise a +inf term gives +inf, a NaN gives NaN and -inf adds nothing. The criteria pass f64
// values (f32 log-likelihoods widened), so the sum of the exponentials stays accurate over many draws.
inline double finite_log_sum_exp(std::span<const double> values) {
  double m = -std::numeric_limits<double>::infinity();
  for (double v : values) {
    if (std::isfinite(v) && v > m) m = v;
  }
  if (!std::isfinite(m)) return m;
  double s = 0;
  for (double v : values) s += math::exp(v - m);
  return m + math::log(s);
}

struct CriterionSummary {
  double elpd;
  double se;
  double p;
  double criterion;  // deviance scale, -2 elpd
  std::uint64_t n;
};

// Copies the pointwise values into `dest` (narrowed to its type) and summarises them; p is the
// kernel's effective number of parameters. Sums run left to right in f64.
template <class T>
Status criterion_summary(std::string_view kernel, const std::vector<double>& pointwise, std::span<T> dest,
                         double p, CriterionSummary& out) {
  const std::size_t n = pointwise.size();
  if (dest.size() != n) {
    return kernel_error("{}: pointwise buffer has length {} but there are {} observations", kernel,
                        dest.size(), n);
  }
  double total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    dest[i] = static_cast<T>(pointwise[i]);
    total += pointwise[i];
  }
  const double mean = total / static_cast<double>(n);
  double se2;
  if (n == 0) {
    total = 0;
    se2 = std::numeric_limits<double>::quiet_NaN();
  } else if (n == 1) {
    se2 = 0;
  } else {
    double ss = 0;
    for (double v : pointwise) ss += (v - mean) * (v - mean);
    se2 = (ss / static_cast<double>(n - 1)) * static_cast<double>(n);
  }
  out = {total, std::sqrt(se2), p, -2.0 * total, n};
  return std::nullopt;
}

template <class T>
Status write_criterion_summary(std::span<T> dest, const CriterionSummary& s) {
  if (dest.size() != 5) return KernelError{"information criterion: expected a 5-element summary output"};
  dest[0] = static_cast<T>(s.elpd);
  dest[1] = static_cast<T>(s.se);
  dest[2] = static_cast<T>(s.p);
  dest[3] = static_cast<T>(s.criterion);
  dest[4] = static_cast<T>(static_cast<double>(s.n));
  return std::nullopt;
}

}  // namespace corvane::stats
