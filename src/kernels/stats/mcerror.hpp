#pragma once
// Monte Carlo errors of a stream of draws: the mean with its batch-means standard error and
// integrated autocorrelation time, the conditional value at risk with its influence-function
// standard error, and a quantile with its Beta-weighted (Maritz-Jarrett) standard error.
// Runs on the caller's thread; NaN and infinite draws are dropped first. f32 draws are widened and
// everything is computed in f64, narrowed once on store: summed one after another in f32, a million
// draws near 1000 drift by about 9 from their mean, thousands of the standard errors reported beside it.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "kernels/stats/refined_mean.hpp"
#include "kernels/stats/sorted.hpp"
#include "math/incomplete_beta.hpp"

namespace corvane::stats {

// The batch-count setting: nearest integer (halves up), saturating; zero, negative, NaN or absent
// select the automatic floor(sqrt(n)).
template <class T>
std::uint64_t read_batch_count(std::span<const T> batches) {
  if (batches.empty()) return 0;
  const double b = static_cast<double>(batches[0]);
  if (!(b > 0.0)) return 0;
  const double r = b + 0.49999999999999994;
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

template <class T>
T count_as(std::uint64_t n) {
  return static_cast<T>(static_cast<double>(n));
}

// Integrated autocorrelation time by Geyer's initial positive sequence over lag pairs, lags capped at
// 1000. Lag sums are formed only as far as the sequence stays positive.
template <class T>
double autocorrelation_time(std::span<const T> x, double mean, double ss) {
  const std::size_t n = x.size();
  if (n < 8) return 1.0;
  const double v = ss / count_as<double>(n - 1);
  if (!(v > 0.0)) return 1.0;
  const double norm = ((v * count_as<double>(n - 1)) / count_as<double>(n)) * count_as<double>(n);
  const auto lag_sum = [&](std::size_t k) {
    double c = 0;
    for (std::size_t t = 0; t + k < n; ++t) {
      c += (static_cast<double>(x[t]) - mean) * (static_cast<double>(x[t + k]) - mean);
    }
    return c;
  };
  const std::size_t max_lag = std::min<std::size_t>(n / 2, 1000);
  const std::size_t pairs = (max_lag - 3) / 2 + 1;
  double s = 0;
  for (std::size_t k = 1; k <= pairs; ++k) {
    const double gamma = lag_sum(2 * k + 1) / norm + lag_sum(2 * k) / norm;
    if (gamma <= 0.0) break;
    s += gamma;
  }
  const double tau = (s + lag_sum(1) / norm) * 2.0 + 1.0;
  if (!std::isfinite(tau)) return 1.0;
  return std::max(tau, 1.0);
}

struct ChainSummary {
  double mean, se, tau, ess;
  bool overflowed;  // a sum of the draws or of their squared deviations passed the f64 range
};

// The mean, its batch-means standard error, the autocorrelation time and the effective sample size of
// n > 0 finite draws.
template <class T>
ChainSummary chain_summary(std::span<const T> x, std::uint64_t batch_setting) {
  const std::size_t n = x.size();
  double sum = 0;
  for (T v : x) sum += static_cast<double>(v);
  const double tn = count_as<double>(n);
  ChainSummary r{sum / tn, 0, 1, 1, !std::isfinite(sum)};
  if (n > 1) {
    // Every spread is taken about the refined mean c, so a constant chain has none (tau 1, ESS n,
    // se 0): about the plain mean, the residue it shares with every draw reads as an autocorrelation of
    // 1 at every lag.
    const double c = refined_mean(x, r.mean);
    double ss = 0;
    for (T v : x) ss += (static_cast<double>(v) - c) * (static_cast<double>(v) - c);
    // The lag sums are bounded by ss up to rounding: room below the range keeps them finite too.
    if (!(ss < 0x1p1000)) r.overflowed = true;
    r.tau = autocorrelation_time(x, c, ss);
    r.ess = tn / r.tau;
    if (n < 4) {
      r.se = std::sqrt(ss / count_as<double>(n - 1) / tn);
    } else {
      const std::uint64_t auto_batches =
          static_cast<std::uint64_t>(std::floor(std::sqrt(static_cast<double>(n))));
      const std::uint64_t k_b = batch_setting > 0 ? std::min<std::uint64_t>(n / 2, batch_setting)
                                                  : auto_batches;
      const std::uint64_t nb = std::max<std::uint64_t>(k_b, 2);
      const std::uint64_t len = n / nb;
      const double tlen = count_as<double>(len);
      // Batch means as deviations from c, so their sums do not round at the scale of the chain's level.
      std::vector<double> means(nb);
      double mean_sum = 0;
      for (std::uint64_t j = 0; j < nb; ++j) {
        means[j] = deviation_sum(x.subspan(j * len, len), c) / tlen;
        mean_sum += means[j];
      }
      const double mu = mean_sum / count_as<double>(nb);
      double bss = 0;
      for (double m : means) bss += (m - mu) * (m - mu);
      if (!std::isfinite(bss)) r.overflowed = true;
      r.se = std::sqrt(bss / count_as<double>(nb - 1) / count_as<double>(nb));
    }
  }
  return r;
}

template <class T>
Status mean_error(std::span<const T> draws, std::span<const T> batches, std::span<T> out) {
  const std::uint64_t batch_setting = read_batch_count(batches);
  std::vector<T> x;  // read widened
  x.reserve(draws.size());
  for (T v : draws) {
    if (std::isfinite(v)) x.push_back(v);
  }
  const std::size_t n = x.size();
  if (n == 0) return KernelError{"mean_error: no finite draws"};
  ChainSummary r = chain_summary(std::span<const T>(x), batch_setting);
  if (r.overflowed) {
    // Draws near the f64 limit (|x| above about 1e154 for the squares): the same steps on the draws
    // scaled by a power of two that brings the largest to [0.5, 1). Scaling by a power of two is exact
    // but for draws it pushes below the normal range, which are nothing beside the largest; the
    // autocorrelation time and ESS do not depend on the scale, mean and se are scaled back.
    double top = 0;
    for (T v : x) top = std::max(top, std::abs(static_cast<double>(v)));
    int e = 0;
    std::frexp(top, &e);
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = std::ldexp(static_cast<double>(x[i]), -e);
    r = chain_summary(std::span<const double>(y), batch_setting);
    const double y_top = std::ldexp(top, -e);  // the rounded mean may pass the largest draw by an ulp
    r.mean = std::ldexp(std::min(std::max(r.mean, -y_top), y_top), e);
    r.se = std::ldexp(r.se, e);
  }
  if (out.size() != 5) return KernelError{"stats_mean_error: expected a 5-element summary output"};
  out[0] = static_cast<T>(r.mean);
  out[1] = static_cast<T>(r.se);
  out[2] = static_cast<T>(r.tau);
  out[3] = static_cast<T>(r.ess);
  out[4] = count_as<T>(n);
  return std::nullopt;
}

template <class T>
Status cvar_error(std::span<const T> draws, std::span<const T> alpha_buf, std::span<T> out) {
  if (alpha_buf.empty()) return KernelError{"stats_cvar_error: missing alpha"};
  const T alpha_given = alpha_buf[0];
  if (!(alpha_given >= T(0) && alpha_given < T(1))) {
    return kernel_error("cvar_error: alpha must lie in [0, 1), got {}", Given<T>{alpha_given});
  }
  const double alpha = static_cast<double>(alpha_given);
  const std::vector<T> x = sorted_finite(draws);  // read widened
  const std::size_t n = x.size();
  if (n < 2) return kernel_error("cvar_error: need at least 2 finite draws, got {}", n);
  const double q = interpolated_quantile(std::span<const T>(x), alpha);
  const double tail_mass = 1.0 - alpha;
  const double tn = count_as<double>(n);
  const auto first_in_tail =
      std::partition_point(x.begin(), x.end(), [&](T v) { return static_cast<double>(v) < q; });
  const auto tail = static_cast<std::uint64_t>(x.end() - first_in_tail);
  double cvar, se;
  if (tail_mass * tn < 1.0) {
    // Less than one draw in the tail: the empirical tail's mean is the largest draw, which the formula
    // below, about the interpolated q, overshoots. The formula's standard error is here, for every such
    // alpha, (n - 1) / n times the gap between the two largest draws: that is formed directly.
    const double top = static_cast<double>(x[n - 1]);
    cvar = top;
    se = (top - static_cast<double>(x[n - 2])) * (count_as<double>(n - 1) / tn);
  } else {
    // The excess over q and the influence values are formed afresh in each pass instead of stored.
    const auto excess = [&](std::size_t i) {
      const double e = static_cast<double>(x[i]) - q;
      return e >= 0.0 ? e : 0.0;
    };
    double excess_sum = 0;
    for (std::size_t i = 0; i < n; ++i) excess_sum += excess(i);
    cvar = excess_sum / tn / tail_mass + q;
    const auto influence = [&](std::size_t i) { return excess(i) / tail_mass + q - cvar; };
    double phi_sum = 0;
    for (std::size_t i = 0; i < n; ++i) phi_sum += influence(i);
    const double phi_mean = phi_sum / tn;
    double ss = 0;
    for (std::size_t i = 0; i < n; ++i) ss += (influence(i) - phi_mean) * (influence(i) - phi_mean);
    se = std::sqrt(ss / count_as<double>(n - 1) / tn);
    // About the interpolated q the formula can still pass the largest draw while the tail holds one to
    // a few draws (ten draws 0, 0, ..., 1, 1 at alpha 0.85 gave 1.117); no tail mean of the draws lies
    // above their largest, so it is the bound. The standard error does not depend on the CVaR (the
    // influence values are taken about their mean).
    cvar = std::min(cvar, static_cast<double>(x[n - 1]));
  }
  if (out.size() != 5) return KernelError{"stats_cvar_error: expected a 5-element summary output"};
  out[0] = static_cast<T>(q);
  out[1] = static_cast<T>(cvar);
  out[2] = static_cast<T>(se);
  out[3] = count_as<T>(tail);
  out[4] = count_as<T>(n);
  return std::nullopt;
}

// The q-quantile with its Maritz-Jarrett standard error: order statistic i carries the weight
// I_{i/n}(qn, (1-q)n + 1) - I_{(i-1)/n}(...), the mass a Beta-distributed rank puts on it.
// The quantile is interpolated in f64, so it is the one the CVaR error reports for alpha = q.
// The moments are taken about that quantile: about the origin, C2 - C1^2 cancels to nothing for draws
// far from 0 (a million draws at 1e5 gave a standard error of 0).
template <class T>
Status quantile_error(std::span<const T> draws, std::span<const T> q_buf, std::span<T> out) {
  if (q_buf.empty()) return KernelError{"stats_quantile_error: missing q"};
  const double q = static_cast<double>(q_buf[0]);
  if (!(q >= 0.0 && q <= 1.0)) return kernel_error("quantile_error: q must lie in [0, 1], got {}", Given<T>{q_buf[0]});
  const std::vector<T> x = sorted_finite(draws);  // read widened
  const std::size_t n = x.size();
  if (n < 2) return kernel_error("quantile_error: need at least 2 finite draws, got {}", n);
  const double value = interpolated_quantile(std::span<const T>(x), q);
  const double nd = static_cast<double>(n);
  double se = std::numeric_limits<double>::quiet_NaN();
  const double a = q * nd;
  const double b = (1.0 - q) * nd + 1.0;
  if (a == 0.0) {
    // q = 0: I_x(0, b) is not defined, but its limit as a -> 0 is 1 for every x > 0, which puts the
    // whole weight on the smallest draw; that draw is the quantile itself, so nothing is left to spread.
    se = 0.0;
  } else if (a > 0.0 && b > 0.0) {
    // Once the distribution function has passed 1/2, each weight is the difference of its upper tails,
    // which keeps its digits near I = 1, where a difference of lower values keeps only their rounding
    // (with q n tiny, every weight but the smallest draw's lies there).
    double prev = 0.0, prev_upper = 1.0, c1 = 0.0, c2 = 0.0;
    for (std::size_t i = 1; i <= n; ++i) {
      const BetaTails c = incomplete_beta_tails(static_cast<double>(i) / nd, a, b);
      const double w = prev >= 0.5 ? prev_upper - c.upper : c.lower - prev;
      if (w != 0.0) {  // NaN counts as a weight
        const double xi = static_cast<double>(x[i - 1]) - value;
        c1 += w * xi;
        c2 += (w * xi) * xi;
      }
      prev = c.lower;
      prev_upper = c.upper;
    }
    const double d = c2 - c1 * c1;
    se = d > 0.0 ? std::sqrt(d) : 0.0;
  }
  if (out.size() != 3) return KernelError{"stats_quantile_error: expected a 3-element summary output"};
  out[0] = static_cast<T>(value);
  out[1] = static_cast<T>(se);
  out[2] = count_as<T>(n);
  return std::nullopt;
}

}  // namespace corvane::stats
