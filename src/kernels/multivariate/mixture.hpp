#pragma once
// Log-likelihood of a finite mixture, logp_i = ln sum_k softmax(logw)_k exp(loglik_ik), and its VJP
// (responsibilities scaled by the cotangent, and their excess over the weights). f32 operands are
// widened on load; every step runs in f64.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "kernels/operands.hpp"
#include "math/elementary.hpp"
#include "math/reduce.hpp"

namespace corvane::multivariate {

// ln sum_k exp(logw_k), shifted by the largest weight (NaN weights never win the maximum).
template <class T>
double mixture_log_norm(std::span<const T> logw) {
  double mx = -std::numeric_limits<double>::infinity();
  for (T v : logw)
    if (static_cast<double>(v) > mx) mx = static_cast<double>(v);
  double s = 0.0;
  for (T v : logw) s = s + math::exp(static_cast<double>(v) - mx);
  return math::log(s) + mx;
}

// a_k = (loglik_k + logw_k) - norm for one row, and its largest (non-NaN) value.
template <class T>
double mixture_row_shift(const T* loglik, std::span<const T> logw, double norm) {
  double t = -std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < logw.size(); ++k) {
    const double a = (static_cast<double>(loglik[k]) + static_cast<double>(logw[k])) - norm;
    if (a > t) t = a;
  }
  return t;
}

// The shift of a row whose largest term is t: t, or 0 where t is infinite, so that a row of -inf terms
// sums to 0 (log-likelihood -inf) and a +inf term to +inf, where exp(inf - inf) would make either NaN.
inline double row_shift(double t) { return std::isinf(t) ? 0.0 : t; }

// A term's responsibility before normalising: exp(a - t), with a term equal to an infinite t counting
// as 1, so that an infinite row's gradient is shared by its terms at t (all of a -inf row's, the +inf
// ones). At finite t this is exp(a - t) exactly (exp(0) is 1).
inline double shifted_exp(double a, double t) { return a == t ? 1.0 : math::exp(a - t); }

template <class T>
Status mixture_fwd(std::span<const T> loglik, std::span<const T> logw, std::span<T> logp) {
  const std::size_t K = logw.size();
  const std::size_t N = logp.size();
  if (loglik.size() != size_product(N, K)) return KernelError{"mixture shape mismatch"};
  const double norm = mixture_log_norm(logw);
  const std::size_t grain = std::max<std::size_t>(1, 4096 / (K + 1));
  parallel_for_ranges(N, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const T* row = loglik.data() + i * K;
      if (K == 0) {
        logp[i] = static_cast<T>(-std::numeric_limits<double>::infinity());
        continue;
      }
      const double t = row_shift(mixture_row_shift(row, logw, norm));
      double u = 0.0;
      for (std::size_t k = 0; k < K; ++k)
        u = u + math::exp(((static_cast<double>(row[k]) + static_cast<double>(logw[k])) - norm) - t);
      logp[i] = static_cast<T>(math::log(u) + t);
    }
  });
  return std::nullopt;
}

template <class T>
Status mixture_vjp(std::span<const T> loglik, std::span<const T> logw, std::span<const T> cot,
                   std::span<T> dloglik, std::span<T> dlogw) {
  const std::size_t K = logw.size();
  const std::size_t N = cot.size();
  if (loglik.size() != size_product(N, K) || dloglik.size() != loglik.size() || dlogw.size() != K)
    return KernelError{"mixture vjp shape mismatch"};
  if (K == 0) return std::nullopt;  // no component: both gradients are empty
  const double norm = mixture_log_norm(logw);
  // Row i of the scratch holds the responsibilities r_ik.
  std::vector<double> r(loglik.size());
  const std::size_t grain = std::max<std::size_t>(1, 4096 / (K + 1));
  parallel_for_ranges(N, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const T* row = loglik.data() + i * K;
      double* out = r.data() + i * K;
      const double b = mixture_row_shift(row, logw, norm);
      double g = 0.0;
      for (std::size_t k = 0; k < K; ++k) {
        out[k] = shifted_exp((static_cast<double>(row[k]) + static_cast<double>(logw[k])) - norm, b);
        g = g + out[k];
      }
      for (std::size_t k = 0; k < K; ++k) out[k] = out[k] / g;
    }
  });
  if (N == 0) {
    for (auto& v : dlogw) v = T(0);
    return std::nullopt;
  }
  for (std::size_t i = 0; i < N; ++i) {
    const double c = static_cast<double>(cot[i]);
    for (std::size_t k = 0; k < K; ++k) dloglik[i * K + k] = static_cast<T>(r[i * K + k] * c);
  }
  parallel_for(K, [&](std::size_t k) {
    const double pi = math::exp(static_cast<double>(logw[k]) - norm);
    dlogw[k] = static_cast<T>(pairwise_sum_of(N, [&](std::size_t i) {
      return (r[i * K + k] - pi) * static_cast<double>(cot[i]);
    }));
  });
  return std::nullopt;
}

}  // namespace corvane::multivariate
