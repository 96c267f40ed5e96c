#pragma once
// Lower-triangular Cholesky factor of an h x h correlation matrix from h(h-1)/2 unconstrained values:
// row by row each value is squashed by tanh into (-1, 1) and scaled by the part of the row's unit norm
// still left, and the diagonal takes the rest. The factor carries one forward tangent, the derivative
// by one chosen value, which the gradient targets (this one and the Gaussian copula's) read. The
// factor is built on the caller's thread; the pullback's values are independent of each other and
// run on the pool. f32 operands are widened and every step runs in f64.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "kernels/operands.hpp"
#include "math/dual.hpp"

namespace corvane::multivariate {

using Tangent = Dual<1>;

// h(h-1)/2, or nullopt when it does not fit 64 bits.
inline std::optional<std::uint64_t> corr_param_count(std::uint64_t h) {
  if (h == 0) return 0;
  const auto p = checked_mul(h, h - 1);
  if (!p) return std::nullopt;
  return *p / 2;
}

// The h x h factor, row-major, with the tangent by theta[seed] (no seed: zero tangents).
inline std::vector<Tangent> corr_cholesky(std::span<const double> theta, std::size_t h,
                                          std::optional<std::size_t> seed) {
  std::vector<Tangent> L(h * h);
  for (std::size_t i = 0; i < h; ++i) L[i * h + i] = Tangent::constant(1.0);
  for (std::size_t i = 1; i < h; ++i) {
    const std::size_t first = i * (i - 1) / 2;
    double w = 1.0, dw = 0.0;  // squared norm still free in the row, and its tangent
    for (std::size_t j = 0; j < i; ++j) {
      const std::size_t k = first + j;
      const Tangent x = seed == k ? Tangent::seeded(theta[k], 0) : Tangent::constant(theta[k]);
      const Tangent z = tanh(x);
      const double dz = z.d[0];
      // sqrt(w) with its tangent floored away from a zero root
      const double r = std::sqrt(w);
      const Tangent root = dual_from<1>(r, [&](std::size_t) { return (0.5 * dw) / (r > 1e-150 ? r : 1e-150); });
      L[i * h + j] = z * root;
      const double shrink = 1.0 - z.v * z.v;
      dw = dw * shrink - ((2.0 * z.v) * dz) * w;
      w = w * shrink;
    }
    // The floor keeps a row that tanh saturates invertible; a NaN row stays NaN, diagonal included.
    const double diag = std::sqrt(w > 1e-12 || std::isnan(w) ? w : 1e-12);
    L[i * h + i] = dual_from<1>(diag, [&](std::size_t) { return (0.5 * dw) / diag; });
  }
  return L;
}

// (a loop of ours, not vector's range constructor: that is std's, one body for every level, which a
// wider level's object may be the only one to emit)
template <class T>
std::vector<double> widened(std::span<const T> v) {
  std::vector<double> w(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) w[i] = static_cast<double>(v[i]);
  return w;
}

template <class T>
Status corr_chol_fwd(std::span<const T> theta, std::span<T> L, std::uint64_t h) {
  const auto P = corr_param_count(h);
  if (L.size() != size_product(h, h) || !P || theta.size() != *P) return KernelError{"corr_chol shape mismatch"};
  const std::vector<Tangent> work = corr_cholesky(widened(theta), h, std::nullopt);
  for (std::size_t m = 0; m < work.size(); ++m) L[m] = static_cast<T>(work[m].v);
  return std::nullopt;
}

// sum_m g[m] * (tangent of entry m by theta[b]) for every b, in ascending m. Each b is its own factor
// pass (h^2 work), so the values run on the pool; each sum keeps its order, whatever the thread count.
template <class G>
void corr_cholesky_pullback(std::span<const double> theta, std::size_t h, G&& g, std::span<double> out) {
  const std::size_t grain = std::max<std::size_t>(1, 4096 / (h * h + 1));
  parallel_for_ranges(out.size(), grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      const std::vector<Tangent> work = corr_cholesky(theta, h, b);
      double sum = 0.0;
      for (std::size_t m = 0; m < work.size(); ++m) sum = sum + g(m) * work[m].d[0];
      out[b] = sum;
    }
  });
}

template <class T>
Status corr_chol_vjp(std::span<const T> theta, std::span<const T> cot, std::span<T> dtheta, std::uint64_t h) {
  const auto P = corr_param_count(h);
  if (cot.size() != size_product(h, h) || dtheta.size() != theta.size() || !P || theta.size() != *P)
    return KernelError{"corr_chol vjp shape mismatch"};
  std::vector<double> grad(theta.size());
  corr_cholesky_pullback(widened(theta), h, [&](std::size_t m) { return static_cast<double>(cot[m]); }, grad);
  for (std::size_t b = 0; b < grad.size(); ++b) dtheta[b] = static_cast<T>(grad[b]);
  return std::nullopt;
}

}  // namespace corvane::multivariate
