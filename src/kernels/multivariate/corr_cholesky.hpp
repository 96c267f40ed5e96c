#pragma once
// Lower-triangular Cholesky factor of an h x h correlation matrix from h(h-1)/2 unconstrained values:
// row by row each value is squashed by tanh into (-1, 1) and scaled by the part of the row's unit norm
// still left, and the diagonal takes the rest, the product of the row's sech^2 (floored). The factor
// carries one forward tangent, the derivative by one chosen value, which the gradient targets (this
// one and the Gaussian copula's) read. The factor is built on the caller's thread; the pullback's
// values are independent of each other and run on the pool. f32 operands are widened and every step
// runs in f64.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "kernels/multivariate/widened.hpp"
#include "kernels/operands.hpp"
#include "math/dual.hpp"
#include "math/elementary.hpp"
#include "math/sorted_lanes.hpp"
#include "math/value.hpp"

namespace corvane::multivariate {

using Tangent = Dual<1>;

// h(h-1)/2, or nullopt when it does not fit 64 bits.
inline std::optional<std::uint64_t> corr_param_count(std::uint64_t h) {
  if (h == 0) return 0;
  const auto p = checked_mul(h, h - 1);
  if (!p) return std::nullopt;
  return *p / 2;
}

// sech^2 x = 1 - tanh^2 x as 4 e / (1 + e)^2 with e = exp(-2|x|): within a few ulps of itself at every
// x (1 - tanh^2 x loses its digits as cosh^2 x grows); 0 at +-inf, NaN at NaN.
template <class V>
inline V sech_squared(V x) {
  const V e = math::exp(-2.0 * math::abs(x));
  const V s = 1.0 + e;
  return (4.0 * e) / (s * s);
}

// tanh and sech^2 of every value, formed once for all the passes of a pullback.
struct CorrSquash {
  std::vector<double> z, shrink;
};

// A register of values at a time (the lane forms give each value the bits of the scalar ones).
inline CorrSquash corr_squash(std::span<const double> theta) {
  using Lanes = math::RegisterVec;
  constexpr std::size_t L = math::kRegisterLanes;
  CorrSquash s{std::vector<double>(theta.size()), std::vector<double>(theta.size())};
  for (std::size_t k = 0; k < theta.size(); k += L) {
    const std::size_t count = std::min(L, theta.size() - k);
    const Lanes t = math::load_lanes<Lanes>(theta.data(), k, count);
    math::store_lanes(s.z.data(), k, count, math::tanh(t));
    math::store_lanes(s.shrink.data(), k, count, sech_squared(t));
  }
  return s;
}

// The h x h factor, row-major, with the tangent by theta[seed] (no seed: zero tangents). In a row, w is
// the squared norm still free after j values, the product of their sech^2, and entry j is
// tanh(theta_j) sqrt(w). As d ln sech^2(t) / dt = -2 tanh t, the tangent of sqrt(w) is sqrt(w) q with
// q = -tanh(theta_seed) once the row has passed its seed (else 0): no quotient by a vanishing root. The
// floor that keeps a saturated row invertible is a constant, its tangent 0; a NaN row stays NaN,
// diagonal included.
inline std::vector<Tangent> corr_cholesky(const CorrSquash& s, std::size_t h, std::optional<std::size_t> seed) {
  std::vector<Tangent> L(h * h);
  for (std::size_t i = 0; i < h; ++i) L[i * h + i] = Tangent::constant(1.0);
  for (std::size_t i = 1; i < h; ++i) {
    const std::size_t first = i * (i - 1) / 2;
    double w = 1.0, q = 0.0;
    for (std::size_t j = 0; j < i; ++j) {
      const std::size_t k = first + j;
      const double z = s.z[k], r = std::sqrt(w);
      const double dz = seed == k ? s.shrink[k] : 0.0;
      L[i * h + j] = dual_from<1>(z * r, [&](std::size_t) { return dz * r + z * (r * q); });
      if (seed == k) q = -z;
      w = w * s.shrink[k];
    }
    const bool floored = w <= 1e-12;
    const double diag = std::sqrt(floored ? 1e-12 : w);
    L[i * h + i] = floored ? Tangent::constant(diag) : dual_from<1>(diag, [&](std::size_t) { return diag * q; });
  }
  return L;
}

inline std::vector<Tangent> corr_cholesky(std::span<const double> theta, std::size_t h,
                                          std::optional<std::size_t> seed) {
  return corr_cholesky(corr_squash(theta), h, seed);
}

template <class T>
Status corr_chol_fwd(std::span<const T> theta, std::span<T> L, std::uint64_t h) {
  const auto P = corr_param_count(h);
  if (L.size() != size_product(h, h) || !P || theta.size() != *P) return KernelError{"corr_chol shape mismatch"};
  std::vector<double> wide;
  const std::vector<Tangent> work = corr_cholesky(widened(theta, wide), h, std::nullopt);
  for (std::size_t m = 0; m < work.size(); ++m) L[m] = static_cast<T>(work[m].v);
  return std::nullopt;
}

// sum_m g[m] * (tangent of entry m by theta[b]) for every b, in ascending m. Each b is its own factor
// pass (h^2 work, on tanh and sech^2 formed once), so the values run on the pool; each sum keeps its
// order, whatever the thread count.
template <class G>
void corr_cholesky_pullback(std::span<const double> theta, std::size_t h, G&& g, std::span<double> out) {
  const CorrSquash squash = corr_squash(theta);
  const std::size_t grain = std::max<std::size_t>(1, 4096 / (h * h + 1));
  parallel_for_ranges(out.size(), grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      const std::vector<Tangent> work = corr_cholesky(squash, h, b);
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
  std::vector<double> wide, grad(theta.size());
  corr_cholesky_pullback(widened(theta, wide), h, [&](std::size_t m) { return static_cast<double>(cot[m]); }, grad);
  for (std::size_t b = 0; b < grad.size(); ++b) dtheta[b] = static_cast<T>(grad[b]);
  return std::nullopt;
}

}  // namespace corvane::multivariate
