#pragma once
// One-dimensional Gaussian kernel density estimate: log p(x) for p(x) = (1/(M h)) sum_j phi((x - s_j)/h),
// shifted by the nearest sample so that distant queries stay finite, and its VJP with respect to the
// queries, the samples and the bandwidth. f32 operands are widened on load; every step runs in f64.
// The VJP keeps only each query's shift and normaliser and recomputes the weights where it needs them.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "kernels/multivariate/block_sum.hpp"
#include "math/elementary.hpp"
#include "math/normal.hpp"
#include "math/reduce.hpp"

namespace corvane {

// Shift and normaliser of one query: m = the smallest non-NaN z_j^2 (+inf if none), and
// ln S with S = sum_j exp(-(z_j^2 - m)/2).
struct KdeQueryTerms {
  double m;
  double log_s;
};

template <class T>
KdeQueryTerms kde_query_terms(double x, std::span<const T> samples, double h) {
  double m = std::numeric_limits<double>::infinity();
  for (T s : samples) {
    const double z = (x - static_cast<double>(s)) / h;
    const double q = z * z;
    if (q < m) m = q;
  }
  const double sum = pairwise_sum_blocked(samples.size(), [&](std::size_t j) {
    const double z = (x - static_cast<double>(samples[j])) / h;
    return math::exp((z * z - m) * (-0.5));
  });
  return {m, math::log(sum)};
}

// z and its normalised weight exp(-(z^2 - m)/2 - ln S) for query x and sample s.
struct KdeWeight {
  double z;
  double w;
};

inline KdeWeight kde_weight(double x, double s, double h, const KdeQueryTerms& t) {
  const double z = (x - s) / h;
  return {z, math::exp(((z * z - t.m) * (-0.5)) - t.log_s)};
}

inline std::size_t kde_grain(std::size_t m) { return std::max<std::size_t>(1, 8192 / (m + 1)); }

template <class T>
Status kde_fwd(std::span<const T> x, std::span<const T> samples, std::span<const T> h_in, std::span<T> logp) {
  if (h_in.size() != 1 || logp.size() != x.size()) return KernelError{"kde shape mismatch"};
  const double h = h_in[0];
  const double log_mh = math::log(static_cast<double>(samples.size()) * h);
  parallel_for_ranges(x.size(), kde_grain(samples.size()), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const KdeQueryTerms q = kde_query_terms(static_cast<double>(x[i]), samples, h);
      const double t = q.log_s + q.m * (-0.5);
      logp[i] = static_cast<T>((t - log_mh) + (-kLogSqrt2Pi));
    }
  });
  return std::nullopt;
}

template <class T>
Status kde_vjp(std::span<const T> x, std::span<const T> samples, std::span<const T> h_in,
               std::span<const T> cot, std::span<T> dx, std::span<T> dsamples, std::span<T> dh) {
  const std::size_t n = x.size();
  const std::size_t M = samples.size();
  if (cot.size() != n || dx.size() != n || dsamples.size() != M || h_in.size() != 1 || dh.size() != 1)
    return KernelError{"kde vjp shape mismatch"};
  const double h = h_in[0];
  const std::size_t grain = kde_grain(M);
  std::vector<KdeQueryTerms> terms(n);
  std::vector<double> bandwidth(n);
  parallel_for_ranges(n, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) terms[i] = kde_query_terms(static_cast<double>(x[i]), samples, h);
  });
  // Per query: dx from sum_j w z, the bandwidth term from sum_j w z^2 (one pass, both sums).
  parallel_for_ranges(n, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const double xi = x[i];
      const double c = cot[i];
      PairwiseSum d_sum, q_sum;
      for (std::size_t j = 0; j < M; ++j) {
        const KdeWeight k = kde_weight(xi, static_cast<double>(samples[j]), h, terms[i]);
        const double wz = k.w * k.z;
        d_sum.add(wz);
        q_sum.add(wz * k.z);
      }
      dx[i] = static_cast<T>(((-d_sum.total()) / h) * c);
      bandwidth[i] = c * ((q_sum.total() + (-1.0)) / h);
    }
  });
  parallel_for_ranges(M, kde_grain(n), [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      const double s = samples[j];
      dsamples[j] = static_cast<T>(pairwise_sum_blocked(n, [&](std::size_t i) {
        const KdeWeight k = kde_weight(static_cast<double>(x[i]), s, h, terms[i]);
        return ((k.w * k.z) / h) * static_cast<double>(cot[i]);
      }));
    }
  });
  dh[0] = static_cast<T>(pairwise_sum(bandwidth));
  return std::nullopt;
}

}  // namespace corvane
