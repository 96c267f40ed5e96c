#pragma once
// Permutation Shapley values: for M chains, each an order in which the d players join with the values
// of the d + 1 growing coalitions, a player's estimate is the mean of its marginal contributions and
// its standard error that of the mean. Every row must be a permutation: a player listed twice would
// be credited twice and a missing one nothing, which estimates no Shapley value.
//
// All K outputs are accumulated together (the chain values of one coalition are contiguous); each
// player's sums still take their terms chain by chain, position by position.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/checked.hpp"
#include "kernels/operands.hpp"

namespace corvane::shapley {

// A perms row that is no permutation of 0 ... d - 1, quoted as given with its row number.
template <class T>
KernelError refused_row(std::span<const T> row, std::uint64_t m) {
  std::string text = "[";
  for (std::size_t l = 0; l < row.size(); ++l) text += format_message(l ? ", {}" : "{}", Given<T>{row[l]});
  return kernel_error("permutation: perms rows must be permutations of 0 ... {}, got {}] (row {})", row.size() - 1,
                      text, m);
}

// perms [M, d] (last dimension d), chain [M, d + 1, K] (last dimension K); outputs [d, K] twice.
template <class T>
Status shapley_permutation(std::span<const T> perms, std::uint64_t d, std::span<const T> chain,
                           std::uint64_t K, std::span<T> mean_out, std::span<T> se_out) {
  if (d == 0 || K == 0 || perms.size() % d != 0) return KernelError{"permutation shapley: perms must be [M, d]"};
  const std::uint64_t M = perms.size() / d;
  const std::uint64_t dk = size_product(d, K);
  if (M == 0 || chain.size() != size_product(size_product(d + 1, K), M) || mean_out.size() != dk ||
      se_out.size() != dk)
    return KernelError{"permutation shapley: chain must be [M, d + 1, K] and outputs [d, K]"};
  // Player indices, all checked before any work, refused as the wrapper refuses them: a fraction, NaN
  // or a negative value quoted as given, then a row that is no permutation of 0 ... d - 1 quoted whole.
  // d whole indices in [0, d) (-0 is player 0) are a permutation exactly when none repeats.
  std::vector<std::uint32_t> player(perms.size());
  for (std::size_t x = 0; x < perms.size(); ++x) {
    const double v = static_cast<double>(perms[x]);
    if (!(v >= 0.0) || !is_whole(v) || std::isinf(v))
      return refused_value("permutation", "perms", "whole numbers of at least 0", perms[x]);
  }
  std::vector<std::uint64_t> seen_in(d, M);
  for (std::uint64_t m = 0; m < M; ++m)
    for (std::uint64_t l = 0; l < d; ++l) {
      const auto p = exact_int_in(static_cast<double>(perms[m * d + l]), 0, static_cast<std::int64_t>(d) - 1);
      if (!p || seen_in[*p] == m) return refused_row(perms.subspan(m * d, d), m);
      seen_in[*p] = m;
      player[m * d + l] = static_cast<std::uint32_t>(*p);
    }

  std::vector<double> sum(dk, 0.0), c(K);
  // Marginal contributions of position l of chain m, for every output.
  auto contributions = [&](std::size_t m, std::size_t l) {
    const T* lo = chain.data() + (m * (d + 1) + l) * K;
    const T* hi = lo + K;
    for (std::size_t k = 0; k < K; ++k) c[k] = static_cast<double>(hi[k]) - static_cast<double>(lo[k]);
  };
  for (std::size_t m = 0; m < M; ++m)
    for (std::size_t l = 0; l < d; ++l) {
      contributions(m, l);
      double* s = sum.data() + player[m * d + l] * K;
      for (std::size_t k = 0; k < K; ++k) s[k] = c[k] + s[k];
    }
  const double count = static_cast<double>(M);
  for (double& s : sum) s = s / count;  // now the means
  if (M == 1) {
    for (std::size_t x = 0; x < dk; ++x) {
      mean_out[x] = static_cast<T>(sum[x]);
      se_out[x] = T(0);
    }
    return std::nullopt;
  }
  std::vector<double> sq(dk, 0.0);
  for (std::size_t m = 0; m < M; ++m)
    for (std::size_t l = 0; l < d; ++l) {
      contributions(m, l);
      const std::size_t p = player[m * d + l] * K;
      for (std::size_t k = 0; k < K; ++k) {
        const double dev = c[k] - sum[p + k];
        sq[p + k] = dev * dev + sq[p + k];
      }
    }
  const double divisor = static_cast<double>(M - 1) * count;
  for (std::size_t x = 0; x < dk; ++x) {
    mean_out[x] = static_cast<T>(sum[x]);
    se_out[x] = static_cast<T>(std::sqrt(sq[x] / divisor));
  }
  return std::nullopt;
}

}  // namespace corvane::shapley
