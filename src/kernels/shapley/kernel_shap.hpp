#pragma once
// Kernel SHAP: Shapley values of d players for K outputs from M sampled coalitions, by the weighted
// least-squares fit of values(m, k) - base on the mask rows with the last player eliminated through the
// efficiency constraint (the estimates sum to full - base).
//
// The normal matrix depends on the masks and weights only, so it is accumulated and factored once per
// call; each output then needs only its right-hand side and two triangular solves. Every entry keeps
// its own sequence of operations (samples in ascending order, then the Cholesky order), so the bits
// are those of forming and factoring the matrix anew for every output.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "kernels/operands.hpp"
#include "math/cholesky.hpp"

namespace corvane::shapley {

namespace detail {

// Shapley kernel weight (d - 1) / (C(d, s) s (d - s)) of a coalition of s present players; 0 when
// the binomial coefficient overflows, which drops the sample.
inline double shapley_kernel_weight(std::size_t d, std::size_t s) {
  double c = 1.0;
  for (std::size_t i = 1; i <= s; ++i) c = (static_cast<double>(d - i + 1) * c) / static_cast<double>(i);
  return static_cast<double>(d - 1) / (static_cast<double>(d - s) * (static_cast<double>(s) * c));
}

// The normal matrix has (d - 1)^2 entries: at most 8192^2 doubles (512 MiB), far beyond any sampled
// explanation, so a mis-shaped masks operand is refused instead of exhausting memory.
inline constexpr std::uint64_t kKernelShapMaxPlayers = 8193;

// Pivots at or below this (or NaN) mean the sampled coalitions leave some player's value undetermined.
inline constexpr double kMinPivot = 1e-300;

}  // namespace detail

// masks [M, d], values [M, K], ends [2, K] (base row, full row), ctl [1]; output [d, K].
template <class T>
Status shapley_kernel(std::span<const T> masks, std::span<const T> values, std::span<const T> ends,
                      std::span<const T> ctl, std::span<T> out) {
  using namespace detail;
  const std::uint64_t n_ends = ends.size();
  const std::uint64_t K = n_ends / 2;
  if (n_ends % 2 != 0 || n_ends < 2 || values.size() % K != 0 || ctl.size() != 1)
    return KernelError{"kernel shap: ends must be [2, K], values [M, K] and ctl [1]"};
  const std::uint64_t M = values.size() / K;
  // No players at all (an empty masks operand) cannot be fitted: refused with the same message.
  if (M == 0 || masks.size() % M != 0 || masks.empty())
    return KernelError{"kernel shap: masks must be [M, d]"};
  const std::uint64_t d = masks.size() / M;
  if (out.size() != size_product(d, K)) return KernelError{"kernel shap: output must be [d, K]"};

  if (d > kKernelShapMaxPlayers)
    return kernel_error("kernel shap: {} players exceed the limit of {}", d, kKernelShapMaxPlayers);

  const T* base = ends.data();
  const T* full = ends.data() + K;
  if (d == 1) {
    for (std::size_t k = 0; k < K; ++k)
      out[k] = static_cast<T>(static_cast<double>(full[k]) - static_cast<double>(base[k]));
    return std::nullopt;
  }
  // A mask that is NaN is no coalition: the fit, and every estimate, is NaN (not a fit that fails).
  for (T v : masks)
    if (v != v) {
      for (T& o : out) o = std::numeric_limits<T>::quiet_NaN();
      return std::nullopt;
    }

  const bool unit_weights = ctl[0] != T(0);
  const std::size_t n = static_cast<std::size_t>(d) - 1;
  // Work storage: A (n x n, column-major, lower triangle used), the right-hand sides of every output
  // (n x K), one sample's centred mask entries e and products q, and delta per output.
  std::vector<double> a(n * n, 0.0), b(n * K, 0.0), e(n), q(n), delta(K), t(K);
  for (std::size_t k = 0; k < K; ++k) delta[k] = static_cast<double>(full[k]) - static_cast<double>(base[k]);

  for (std::size_t m = 0; m < M; ++m) {
    const T* row = masks.data() + m * d;
    std::size_t s = 0;
    for (std::size_t j = 0; j < d; ++j) s += row[j] != T(0);
    if (s == 0 || s == d) continue;
    const double w = unit_weights ? 1.0 : shapley_kernel_weight(d, s);
    if (w == 0.0) continue;
    const double z = static_cast<double>(row[d - 1]);
    const T* vrow = values.data() + m * K;
    for (std::size_t k = 0; k < K; ++k)
      t[k] = (static_cast<double>(vrow[k]) - static_cast<double>(base[k])) - delta[k] * z;
    for (std::size_t j = 0; j < n; ++j) {
      e[j] = static_cast<double>(row[j]) - z;
      q[j] = e[j] * w;
    }
    // Row j takes this sample only where its entry differs from the last player's.
    for (std::size_t j = 0; j < n; ++j) {
      if (e[j] == 0.0) continue;
      double* bj = b.data() + j * K;
      for (std::size_t k = 0; k < K; ++k) bj[k] = t[k] * q[j] + bj[k];
    }
    for (std::size_t l = 0; l < n; ++l) {
      double* col = a.data() + l * n;
      const double el = e[l];
      for (std::size_t r = l; r < n; ++r) col[r] = e[r] != 0.0 ? el * q[r] + col[r] : col[r];
    }
  }

  if (!cholesky_factor_in_place(a, n, n >= 256, kMinPivot))
    return KernelError{"kernel shap: coalitions do not identify every player, add more samples"};
  std::vector<double> x(n);
  for (std::size_t k = 0; k < K; ++k) {
    for (std::size_t j = 0; j < n; ++j) x[j] = b[j * K + k];
    cholesky_solve_in_place(a, n, x);
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      out[j * K + k] = static_cast<T>(x[j]);
      sum = sum + x[j];
    }
    out[n * K + k] = static_cast<T>(delta[k] - sum);
  }
  return std::nullopt;
}

}  // namespace corvane::shapley
