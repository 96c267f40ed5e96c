#pragma once
// Multivariate normal log-density N(mu, L L^T) at n points of dimension d, and its VJP with respect to
// the points, the mean and the lower-triangular factor L (entries above the diagonal are never read).
// f32 operands are widened on load; every step runs in f64.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "kernels/operands.hpp"
#include "math/elementary.hpp"
#include "math/reduce.hpp"

namespace corvane::multivariate {

inline constexpr double kLog2Pi = 1.8378770664093453;

// z = L^-1 (x - mu) by forward substitution on the signed diagonal; returns sum z_j^2.
template <class T>
double mvn_whiten(const T* x, std::span<const T> mu, std::span<const T> L, std::size_t d, double* z) {
  double q = 0.0;
  for (std::size_t j = 0; j < d; ++j) {
    double r = static_cast<double>(x[j]) - static_cast<double>(mu[j]);
    const T* row = L.data() + j * d;
    for (std::size_t k = 0; k < j; ++k) r = r - static_cast<double>(row[k]) * z[k];
    z[j] = r / static_cast<double>(row[j]);
    q = q + z[j] * z[j];
  }
  return q;
}

// Sum of ln|L_jj|, in ascending j.
template <class T>
double mvn_log_det(std::span<const T> L, std::size_t d) {
  double s = 0.0;
  for (std::size_t j = 0; j < d; ++j) s = s + math::log(std::fabs(static_cast<double>(L[j * d + j])));
  return s;
}

template <class T>
Status mvn_logp_fwd(std::span<const T> x, std::span<const T> mu, std::span<const T> L, std::span<T> logp) {
  const std::size_t d = mu.size();
  const std::size_t n = logp.size();
  if (L.size() != size_product(d, d) || x.size() != size_product(n, d))
    return KernelError{"mvn shape mismatch"};
  const double logdet = mvn_log_det(L, d);
  const double norm = (static_cast<double>(d) * 0.5) * kLog2Pi;
  const std::size_t grain = std::max<std::size_t>(1, 2048 / (d * d + 1));
  parallel_for_ranges(n, grain, [&](std::size_t begin, std::size_t end) {
    std::vector<double> z(d);
    for (std::size_t i = begin; i < end; ++i) {
      const double q = mvn_whiten(x.data() + i * d, mu, L, d, z.data());
      logp[i] = static_cast<T>(((-0.5 * q) - logdet) - norm);
    }
  });
  return std::nullopt;
}

template <class T>
Status mvn_logp_vjp(std::span<const T> x, std::span<const T> mu, std::span<const T> L, std::span<const T> cot,
                    std::span<T> dx, std::span<T> dmu, std::span<T> dL) {
  const std::size_t d = mu.size();
  const std::size_t n = cot.size();
  const std::uint64_t dd = size_product(d, d);
  // L is compared as well: a short factor would be read past its end.
  if (x.size() != size_product(n, d) || dx.size() != x.size() || dmu.size() != d || dL.size() != dd ||
      L.size() != dd)
    return KernelError{"mvn vjp shape mismatch"};
  if (d == 0) return KernelError{"mvn vjp: dimension must be at least 1"};
  // Row i: z_i = L^-1 (x_i - mu), then w_i = L^-T z_i.
  const std::size_t width = 2 * d;
  std::vector<double> scratch(size_product(n, width));
  const std::size_t grain = std::max<std::size_t>(1, 1024 / (d * d + 1));
  parallel_for_ranges(n, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double* z = scratch.data() + i * width;
      double* w = z + d;
      mvn_whiten(x.data() + i * d, mu, L, d, z);
      for (std::size_t a = d; a-- > 0;) {
        double r = z[a];
        for (std::size_t b = a + 1; b < d; ++b) r = r - static_cast<double>(L[b * d + a]) * w[b];
        w[a] = r / static_cast<double>(L[a * d + a]);
      }
    }
  });
  if (n == 0) {
    for (auto& v : dmu) v = T(0);
    for (auto& v : dL) v = T(0);
    return std::nullopt;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double c = -static_cast<double>(cot[i]);
    const double* w = scratch.data() + i * width + d;
    for (std::size_t j = 0; j < d; ++j) dx[i * d + j] = static_cast<T>(w[j] * c);
  }
  // One pairwise sum per entry, each over the points in order; the entries are independent, so they
  // are formed on the pool.
  parallel_for(d, [&](std::size_t j) {
    dmu[j] = static_cast<T>(pairwise_sum_of(n, [&](std::size_t i) {
      return static_cast<double>(cot[i]) * scratch[i * width + d + j];
    }));
  });
  parallel_for(dd, [&](std::size_t e) {
    const std::size_t a = e / d, b = e % d;
    if (b > a) {
      dL[e] = T(0);
      return;
    }
    double sum;
    if (a == b) {
      const double inv = -1.0 / static_cast<double>(L[a * d + a]);
      sum = pairwise_sum_of(n, [&](std::size_t i) {
        const double* z = scratch.data() + i * width;
        return static_cast<double>(cot[i]) * (z[d + a] * z[a] + inv);
      });
    } else {
      sum = pairwise_sum_of(n, [&](std::size_t i) {
        const double* z = scratch.data() + i * width;
        return static_cast<double>(cot[i]) * (z[d + a] * z[b]);
      });
    }
    dL[e] = static_cast<T>(sum);
  });
  return std::nullopt;
}

}  // namespace corvane::multivariate
