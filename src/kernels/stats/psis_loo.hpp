#pragma once
// Pareto-smoothed importance-sampling leave-one-out cross-validation (PSIS-LOO): the importance
// ratios 1 / p(y_i | draw) of each observation get their largest values replaced by quantiles of a
// generalized Pareto fit (Zhang and Stephens 2009, with a weakly informative shape adjustment).
// Smoothing, tail fit, per-observation elpd and the totals are f64 on both element types, narrowed
// on store. Observations are smoothed in parallel on the pool.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "kernels/stats/criterion.hpp"
#include "math/elementary.hpp"

namespace corvane::stats {

struct ParetoFit {
  double k;
  double sigma;
};

// Exceedances ascending and not negative (0 only where a ratio above the cutoff rounds to the cutoff's).
// (NaN, NaN) when no fit is possible.
inline ParetoFit fit_generalized_pareto(std::span<const double> x) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const std::size_t n = x.size();
  if (n < 5) return {nan, nan};
  const double nd = static_cast<double>(n);
  const std::size_t m = 30 + static_cast<std::size_t>(std::floor(std::sqrt(nd)));
  const double iq_f = std::floor(nd / 4.0 + 0.5) - 1.0;
  const std::size_t iq = iq_f > 0.0 ? static_cast<std::size_t>(iq_f) : 0;
  const double x_star = x[iq];
  const double x_max = x[n - 1];
  // The grid is scaled by the first quartile: none when it is 0.
  if (!(x_star > 0.0)) return {nan, nan};
  std::vector<double> theta(m), loglik(m);
  for (std::size_t j = 0; j < m; ++j) {
    theta[j] = 1.0 / x_max +
               (1.0 - std::sqrt(static_cast<double>(m) / (static_cast<double>(j) + 0.5))) /
                   (3.0 * x_star);
    double a = -0.0;
    for (double xi : x) a += math::log1p(-theta[j] * xi);
    a /= nd;
    loglik[j] = (std::isfinite(a) && theta[j] / a < 0.0)
                    ? nd * (math::log(-theta[j] / a) - a - 1.0)
                    : -std::numeric_limits<double>::infinity();
  }
  double l_max = -std::numeric_limits<double>::infinity();
  for (double l : loglik) {
    if (!std::isnan(l) && l > l_max) l_max = l;
  }
  double z = -0.0;
  for (double l : loglik) z += math::exp(l - l_max);
  double w_sum = 0.0, t_sum = 0.0;
  for (std::size_t j = 0; j < m; ++j) {
    const double e = math::exp(loglik[j] - l_max);
    if (e / z < 2.220446049250313e-15) continue;  // 10 eps: negligible candidates
    w_sum += e;
    t_sum += theta[j] * e;
  }
  if (!(w_sum > 0.0) || !std::isfinite(w_sum) || !std::isfinite(t_sum)) return {nan, nan};
  const double theta_hat = t_sum / w_sum;
  double k0 = -0.0;
  for (double xi : x) k0 += math::log1p(-theta_hat * xi);
  k0 /= nd;
  const double k = (k0 * nd + 5.0) / (nd + 10.0);
  if (!std::isfinite(k)) return {nan, nan};
  const double sigma = -k0 / theta_hat;
  if (!(sigma > 0.0) || !std::isfinite(sigma) || !(x[0] >= 0.0)) return {nan, nan};
  return {k, sigma};
}

// Ascending order of the draws by log-ratio, ties in index order, NaN last (in index order): a strict
// total order, so the sort never sees an inconsistent comparison and any sort gives the stable order.
struct LogRatioBefore {
  std::span<const double> r;
  bool operator()(std::size_t a, std::size_t b) const {
    const bool na = std::isnan(r[a]), nb = std::isnan(r[b]);
    if (na || nb) return na == nb ? a < b : nb;
    if (r[a] != r[b]) return r[a] < r[b];
    return a < b;
  }
};

// order[S - tail - 1 .. S) as a full stable argsort would leave them: only the tail and the draw just
// below it are read, so the rest is only partitioned (O(S) instead of O(S log S)).
inline void argsort_log_ratio_tail(std::vector<std::size_t>& order, std::span<const double> r,
                                   std::size_t tail) {
  order.resize(r.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const LogRatioBefore before{r};
  const auto cut = order.end() - static_cast<std::ptrdiff_t>(tail);
  std::nth_element(order.begin(), cut - 1, order.end(), before);
  std::sort(cut, order.end(), before);
}

// Shifts r so its largest value is 0 and smooths its M largest values in place; returns the fitted
// shape k, or NaN when no tail was fitted.
inline double psis_smooth(std::span<double> r, std::size_t tail, std::vector<std::size_t>& order) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const std::size_t S = r.size();
  double c = -std::numeric_limits<double>::infinity();
  for (double v : r) {
    if (!std::isnan(v) && v > c) c = v;
  }
  if (std::isinf(c)) return nan;
  for (double& v : r) v -= c;
  if (tail < 5 || tail >= S) return nan;
  argsort_log_ratio_tail(order, r, tail);
  const std::size_t cut = S - tail;
  const double u = r[order[cut - 1]];
  const double exp_u = math::exp(u);
  // The tail is the draws above the cutoff: draws tied with it (rounded or discrete log-likelihoods,
  // a chain stuck at a value) lead the sorted tail and are left to the body, so a tail that ties fill
  // in part is fitted on the rest, and one with fewer than 5 draws above the cutoff is not fitted.
  // An exceedance of 0 from a draw above the cutoff is kept; a negative, infinite or NaN one refuses.
  std::size_t first = cut;
  while (first < S && r[order[first]] == u) ++first;
  const std::size_t fitted = S - first;
  if (fitted < 5) return nan;
  std::vector<double> x(fitted);
  for (std::size_t j = 0; j < fitted; ++j) {
    x[j] = math::exp(r[order[first + j]]) - exp_u;
    if (!(x[j] >= 0.0) || !std::isfinite(x[j])) return nan;
  }
  const ParetoFit fit = fit_generalized_pareto(x);
  if (!std::isfinite(fit.k)) return nan;
  const double r_max = r[order[S - 1]];
  const double md = static_cast<double>(fitted);
  for (std::size_t j = 0; j < fitted; ++j) {
    const double t = math::log1p(-(static_cast<double>(j) + 0.5) / md);
    const double w = std::abs(fit.k) < 1e-8 ? -t * fit.sigma
                                            : math::expm1(t * -fit.k) * fit.sigma / fit.k;
    const double v = w + exp_u;
    if (v > 0.0 && std::isfinite(v)) {
      const double lv = math::log(v);
      r[order[first + j]] = std::isnan(r_max) ? lv : std::min(lv, r_max);
    }
  }
  return fit.k;
}

inline std::size_t psis_tail_length(std::size_t draws) {
  const double s = static_cast<double>(draws);
  return static_cast<std::size_t>(std::floor(std::min(s / 5.0, 3.0 * std::sqrt(s))));
}

template <class T>
Status psis_loo(std::span<const T> ll, std::span<const std::int64_t> dims, std::span<T> summary,
                std::span<T> pointwise_out, std::span<T> pareto_k) {
  CORVANE_TRY_ASSIGN(shape, check_log_likelihood_shape("psis_loo", dims, ll.size()));
  const std::size_t S = shape.draws, N = shape.observations;
  if (S < 10) {
    return kernel_error("psis_loo: need at least 10 draws to fit an importance-weight tail, got {}", S);
  }
  if (pareto_k.size() != N) {
    return kernel_error("psis_loo: pareto_k has length {} but there are {} observations",
                        pareto_k.size(), N);
  }
  const double log_s = math::log(static_cast<double>(S));
  const std::size_t tail = psis_tail_length(S);
  std::vector<double> pointwise(N);
  std::vector<double> k_values(N);
  std::vector<double> column_lse(N);
  // Observations are independent: each is smoothed on the pool; only lppd, a running total in
  // observation order, is formed afterwards, so the result is the serial one bit for bit.
  const std::size_t grain = std::max<std::size_t>(1, 16384 / S);
  parallel_for_ranges(N, grain, [&](std::size_t begin, std::size_t end) {
    std::vector<double> col(S), r(S), sum(S);
    std::vector<std::size_t> order;
    for (std::size_t i = begin; i < end; ++i) {
      for (std::size_t s = 0; s < S; ++s) {
        col[s] = static_cast<double>(ll[s * N + i]);
        r[s] = -col[s];
      }
      k_values[i] = psis_smooth(r, tail, order);
      for (std::size_t s = 0; s < S; ++s) sum[s] = r[s] + col[s];
      const double a = finite_log_sum_exp(std::span<const double>(sum));
      const double b = finite_log_sum_exp(std::span<const double>(r));
      pointwise[i] = (std::isfinite(a) && std::isfinite(b)) ? a - b
                                                            : -std::numeric_limits<double>::infinity();
      column_lse[i] = finite_log_sum_exp(std::span<const double>(col));  // full-sample predictive density
    }
  });
  // The totals over observations run in f64 on both element types and are narrowed on store.
  double lppd = 0;
  for (std::size_t i = 0; i < N; ++i) lppd = (lppd + column_lse[i]) - log_s;
  double elpd_sum = 0;
  for (double v : pointwise) elpd_sum += v;
  const double p_loo = lppd - elpd_sum;
  for (std::size_t i = 0; i < N; ++i) pareto_k[i] = static_cast<T>(k_values[i]);
  CriterionSummary result{};
  if (auto e = criterion_summary<T>("psis_loo", pointwise, pointwise_out, p_loo, result)) {
    return e;
  }
  return write_criterion_summary(summary, result);
}

}  // namespace corvane::stats
