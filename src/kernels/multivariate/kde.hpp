#pragma once
// One-dimensional Gaussian kernel density estimate: log p(x) for p(x) = (1/(M h)) sum_j phi((x - s_j)/h),
// shifted by the nearest sample so that distant queries stay finite, and its VJP with respect to the
// queries, the samples and the bandwidth. f32 operands are widened on load; every step runs in f64.
// The VJP keeps only each query's shift and normaliser and recomputes the weights where it needs them.
//
// Each loop runs kLanes queries (or samples) at a time, one per lane, with its own sums: a lane's steps
// are those of the query alone, so the bits do not depend on the company.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "math/elementary.hpp"
#include "math/normal.hpp"
#include "math/reduce.hpp"
#include "math/value.hpp"

namespace corvane::multivariate {

namespace detail {

inline constexpr std::size_t kLanes = 8;
using Lanes = math::f64v<kLanes>;

// Up to kLanes values of v from index i on, widened; the spare lanes hold 0 (computed, never stored).
template <class T>
Lanes load(std::span<const T> v, std::size_t i) {
  Lanes r{};
  for (std::size_t l = 0; l < kLanes && i + l < v.size(); ++l) r[l] = static_cast<double>(v[i + l]);
  return r;
}

template <class T>
void store(std::span<T> v, std::size_t i, Lanes r) {
  for (std::size_t l = 0; l < kLanes && i + l < v.size(); ++l) v[i + l] = static_cast<T>(r[l]);
}

// The squared standardised distances of a lane vector of queries kept from the shift's pass for the
// sum's, up to kKept samples (512 KiB); beyond, the sum forms them again.
inline constexpr std::size_t kKept = 8192;

}  // namespace detail

// Shift and normaliser of one query per lane: m = the smallest non-NaN z_j^2 (+inf if none), and
// ln S with S = sum_j exp(-(z_j^2 - m)/2).
struct KdeQueryTerms {
  detail::Lanes m;
  detail::Lanes log_s;
};

inline KdeQueryTerms kde_query_terms(detail::Lanes x, std::span<const double> samples, double h,
                                     std::vector<detail::Lanes>& kept) {
  using detail::Lanes;
  const bool keep = samples.size() <= detail::kKept;
  if (keep) kept.resize(samples.size());
  Lanes m = math::splat<Lanes>(std::numeric_limits<double>::infinity());
  for (std::size_t j = 0; j < samples.size(); ++j) {
    const Lanes z = (x - samples[j]) / h;
    const Lanes q = z * z;
    if (keep) kept[j] = q;
    m = math::select(q < m, q, m);
  }
  const Lanes sum = pairwise_sum_by_eights<Lanes>(samples.size(), [&](std::size_t j) {
    Lanes q;
    if (keep) {
      q = kept[j];
    } else {
      const Lanes z = (x - samples[j]) / h;
      q = z * z;
    }
    return math::exp_tested((q - m) * (-0.5));
  });
  return {m, math::log(sum)};
}

// z and its normalised weight exp(-(z^2 - m)/2 - ln S) for query x and sample s, a lane each.
struct KdeWeight {
  detail::Lanes z;
  detail::Lanes w;
};

inline KdeWeight kde_weight(detail::Lanes x, detail::Lanes s, double h, detail::Lanes m,
                            detail::Lanes log_s) {
  const detail::Lanes z = (x - s) / h;
  return {z, math::exp_tested(((z * z - m) * (-0.5)) - log_s)};
}

inline std::size_t kde_grain(std::size_t m) { return std::max<std::size_t>(detail::kLanes, 8192 / (m + 1)); }

// The samples widened to f64 once (f64 samples are read where they are).
template <class T>
std::span<const double> widened(std::span<const T> v, std::vector<double>& store) {
  if constexpr (std::is_same_v<T, double>) {
    return v;
  } else {
    store.assign(v.begin(), v.end());
    return store;
  }
}

template <class T>
Status kde_fwd(std::span<const T> x, std::span<const T> samples_in, std::span<const T> h_in, std::span<T> logp) {
  using detail::Lanes;
  if (h_in.size() != 1 || logp.size() != x.size()) return KernelError{"kde shape mismatch"};
  const double h = h_in[0];
  std::vector<double> wide;
  const std::span<const double> samples = widened(samples_in, wide);
  const double log_mh = math::log(static_cast<double>(samples.size()) * h);
  const std::size_t groups = (x.size() + detail::kLanes - 1) / detail::kLanes;
  parallel_for_ranges(groups, kde_grain(samples.size()) / detail::kLanes, [&](std::size_t begin, std::size_t end) {
    std::vector<Lanes> kept;
    for (std::size_t g = begin; g < end; ++g) {
      const std::size_t i = g * detail::kLanes;
      const KdeQueryTerms q = kde_query_terms(detail::load(x, i), samples, h, kept);
      const Lanes t = q.log_s + q.m * (-0.5);
      detail::store(logp, i, (t - log_mh) + (-kLogSqrt2Pi));
    }
  });
  return std::nullopt;
}

template <class T>
Status kde_vjp(std::span<const T> x, std::span<const T> samples_in, std::span<const T> h_in,
               std::span<const T> cot, std::span<T> dx, std::span<T> dsamples, std::span<T> dh) {
  using detail::kLanes;
  using detail::Lanes;
  const std::size_t n = x.size();
  const std::size_t M = samples_in.size();
  if (cot.size() != n || dx.size() != n || dsamples.size() != M || h_in.size() != 1 || dh.size() != 1)
    return KernelError{"kde vjp shape mismatch"};
  const double h = h_in[0];
  std::vector<double> wide;
  const std::span<const double> samples = widened(samples_in, wide);
  const std::size_t groups = (n + kLanes - 1) / kLanes;
  // Per query: the shift and normaliser, then dx from sum_j w z and the bandwidth term from sum_j w z^2
  // (one pass, both sums).
  std::vector<double> shift(groups * kLanes), log_norm(groups * kLanes), bandwidth(n);
  parallel_for_ranges(groups, kde_grain(M) / kLanes, [&](std::size_t begin, std::size_t end) {
    std::vector<Lanes> kept;
    for (std::size_t g = begin; g < end; ++g) {
      const std::size_t i = g * kLanes;
      const Lanes xi = detail::load(x, i);
      const KdeQueryTerms t = kde_query_terms(xi, samples, h, kept);
      std::memcpy(shift.data() + i, &t.m, sizeof t.m);
      std::memcpy(log_norm.data() + i, &t.log_s, sizeof t.log_s);
      const Lanes c = detail::load(cot, i);
      PairwiseCounter<Lanes> d_sum, q_sum;
      std::size_t j = 0;
      for (; j + 8 <= M; j += 8) {
        Lanes wz[8], wzz[8];
        for (std::size_t k = 0; k < 8; ++k) {
          const KdeWeight w = kde_weight(xi, math::splat<Lanes>(samples[j + k]), h, t.m, t.log_s);
          wz[k] = w.w * w.z;
          wzz[k] = wz[k] * w.z;
        }
        d_sum.add_eight(wz);
        q_sum.add_eight(wzz);
      }
      for (; j < M; ++j) {
        const KdeWeight w = kde_weight(xi, math::splat<Lanes>(samples[j]), h, t.m, t.log_s);
        const Lanes wz = w.w * w.z;
        d_sum.add(wz);
        q_sum.add(wz * w.z);
      }
      detail::store(dx, i, ((-d_sum.total()) / h) * c);
      detail::store(std::span<double>(bandwidth), i, c * ((q_sum.total() + (-1.0)) / h));
    }
  });
  // Per sample, a lane each: the pairwise sum over the queries in order.
  const std::size_t sample_groups = (M + kLanes - 1) / kLanes;
  parallel_for_ranges(sample_groups, std::max<std::size_t>(1, kde_grain(n) / kLanes), [&](std::size_t begin,
                                                                                           std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      const std::size_t j = g * kLanes;
      const Lanes s = detail::load(samples, j);
      detail::store(dsamples, j, pairwise_sum_by_eights<Lanes>(n, [&](std::size_t i) {
        const KdeWeight k = kde_weight(math::splat<Lanes>(static_cast<double>(x[i])), s, h,
                                       math::splat<Lanes>(shift[i]), math::splat<Lanes>(log_norm[i]));
        return ((k.w * k.z) / h) * static_cast<double>(cot[i]);
      }));
    }
  });
  dh[0] = static_cast<T>(pairwise_sum(bandwidth));
  return std::nullopt;
}

}  // namespace corvane::multivariate
