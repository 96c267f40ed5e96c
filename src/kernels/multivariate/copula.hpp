#pragma once
// Log-density of the Gaussian copula with correlation R = L L^T, L the correlation Cholesky factor of
// theta: for normal scores z_j = Phi^-1(u_j) and y = L^-1 z, -(y^T y - z^T z)/2 - sum_j ln L_jj. The
// VJP returns the cotangents of u and theta (through the factor's tangents). f32 operands are widened
// on load; every step runs in f64.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "kernels/multivariate/corr_cholesky.hpp"
#include "kernels/operands.hpp"
#include "math/elementary.hpp"
#include "math/normal.hpp"
#include "math/normal_block.hpp"
#include "math/reduce.hpp"

namespace corvane::multivariate {

// Phi^-1 of u clamped into [1e-300, 1 - 2^-53], from the smaller tail; NaN stays NaN. u[0 .. count)
// into z at once, the quantile by arm (the bits of normal_quantile at each).
template <class T>
inline void copula_normal_scores(const T* u, std::size_t count, double* z) {
  const auto clamped = [](double v) { return std::min(std::max(v, 1e-300), 0.9999999999999999); };
  for (std::size_t k = 0; k < count; ++k) {
    const double p = clamped(static_cast<double>(u[k]));
    z[k] = p > 0.5 ? 1.0 - p : p;
  }
  normal_quantile_block(count, z, z);
  for (std::size_t k = 0; k < count; ++k) {
    const double v = static_cast<double>(u[k]);
    z[k] = std::isnan(v) ? v : clamped(v) > 0.5 ? -z[k] : z[k];
  }
}

// Rows per call of copula_normal_scores: a few thousand scores at a time.
inline std::size_t copula_score_rows(std::size_t d) {
  return std::max<std::size_t>(1, 2048 / std::max<std::size_t>(d, 1));
}

// Writes y = L^-1 z and returns the row's log copula density.
inline double gaussian_copula_log_density(const double* z, std::span<const double> L, std::size_t d, double* y) {
  if (d == 0) return -0.0;
  double yy = 0.0, zz = 0.0, logdet = 0.0;
  for (std::size_t i = 0; i < d; ++i) {
    double c = z[i];
    for (std::size_t j = 0; j < i; ++j) c = c - L[i * d + j] * y[j];
    y[i] = c / L[i * d + i];
    yy = yy + y[i] * y[i];
    zz = zz + z[i] * z[i];
    logdet = logdet + math::log(L[i * d + i]);
  }
  return ((yy - zz) * (-0.5)) - logdet;
}

// The factor's values (no tangents).
inline std::vector<double> copula_factor(std::span<const double> theta, std::size_t d) {
  const std::vector<Tangent> work = corr_cholesky(theta, d, std::nullopt);
  std::vector<double> L(work.size());
  for (std::size_t m = 0; m < work.size(); ++m) L[m] = work[m].v;
  return L;
}

template <class T>
Status copula_fwd(std::span<const T> u, std::span<const T> theta, std::span<T> logp, std::uint64_t d) {
  const std::size_t n = logp.size();
  const auto P = corr_param_count(d);
  if (u.size() != size_product(n, d) || !P || theta.size() != *P) return KernelError{"copula shape mismatch"};
  std::vector<double> wide;
  const std::vector<double> L = copula_factor(widened(theta, wide), d);
  const std::size_t grain = std::max<std::size_t>(1, 1024 / (d * d + 1));
  parallel_for_ranges(n, grain, [&](std::size_t begin, std::size_t end) {
    const std::size_t rows = copula_score_rows(d);
    std::vector<double> z(std::min(rows, end - begin) * d), y(d);
    for (std::size_t r = begin; r < end; r += rows) {
      const std::size_t stop = std::min(end, r + rows);
      copula_normal_scores(u.data() + r * d, (stop - r) * d, z.data());
      for (std::size_t i = r; i < stop; ++i)
        logp[i] = static_cast<T>(gaussian_copula_log_density(z.data() + (i - r) * d, L, d, y.data()));
    }
  });
  return std::nullopt;
}

template <class T>
Status copula_vjp(std::span<const T> u, std::span<const T> theta, std::span<const T> cot, std::span<T> du,
                  std::span<T> dtheta, std::uint64_t d) {
  const std::size_t n = cot.size();
  const auto P = corr_param_count(d);
  if (u.size() != size_product(n, d) || du.size() != u.size() || dtheta.size() != theta.size() || !P ||
      theta.size() != *P)
    return KernelError{"copula vjp shape mismatch"};
  if (d == 0) return KernelError{"copula vjp: dimension must be at least 1"};
  std::vector<double> wide;
  const std::span<const double> th = widened(theta, wide);
  const std::vector<double> L = copula_factor(th, d);
  // Row i: z_i (scores), y_i = L^-1 z_i, v_i = L^-T y_i.
  const std::size_t width = 3 * d;
  std::vector<double> scratch(size_product(n, width));
  const std::size_t grain = std::max<std::size_t>(1, 512 / (d * d + 1));
  parallel_for_ranges(n, grain, [&](std::size_t begin, std::size_t end) {
    const std::size_t rows = copula_score_rows(d);
    std::vector<double> scores(std::min(rows, end - begin) * d);
    for (std::size_t i = begin; i < end; ++i) {
      if ((i - begin) % rows == 0) copula_normal_scores(u.data() + i * d, std::min(rows, end - i) * d, scores.data());
      double* z = scratch.data() + i * width;
      double* y = z + d;
      double* v = y + d;
      std::copy_n(scores.data() + ((i - begin) % rows) * d, d, z);
      gaussian_copula_log_density(z, L, d, y);
      for (std::size_t a = d; a-- > 0;) {
        double c = y[a];
        for (std::size_t m = a + 1; m < d; ++m) c = c - L[m * d + a] * v[m];
        v[a] = c / L[a * d + a];
      }
    }
  });
  for (std::size_t i = 0; i < n; ++i) {
    const double c = cot[i];
    const double* z = scratch.data() + i * width;
    const double* v = z + 2 * d;
    for (std::size_t k = 0; k < d; ++k) {
      const double phi = exp_neg_half_square(z[k]) * kInvSqrt2Pi;
      du[i * d + k] = static_cast<T>(((z[k] - v[k]) / (phi > 1e-300 ? phi : 1e-300)) * c);
    }
  }
  // Cotangent of the factor: one pairwise sum over the rows per entry on and below the diagonal.
  std::vector<double> G(d * d, 0.0);
  parallel_for(d * d, [&](std::size_t e) {
    const std::size_t a = e / d, b = e % d;
    if (b > a) return;
    const double diag = a == b ? -1.0 / L[a * d + a] : 0.0;
    G[e] = pairwise_sum_of(n, [&](std::size_t i) {
      const double* y = scratch.data() + i * width + d;
      const double t = a == b ? y[d + a] * y[a] + diag : y[d + a] * y[b];
      return static_cast<double>(cot[i]) * t;
    });
  });
  std::vector<double> grad(th.size());
  corr_cholesky_pullback(th, d, [&](std::size_t m) { return G[m]; }, grad);
  for (std::size_t b = 0; b < grad.size(); ++b) dtheta[b] = static_cast<T>(grad[b]);
  return std::nullopt;
}

}  // namespace corvane::multivariate
