#pragma once
// Exact Shapley values and pairwise Shapley interaction values from the complete table of coalition
// values: row S of the table [2^d, K] is the coalition whose players are the set bits of S (bit 0 is
// player 0).
//
// Each accumulator adds its terms for S in ascending order, starting from 0. Player i's task owns
// phi_i and the interactions of i with every later player j, and reads the coalitions lacking i once
// in ascending order; all K outputs of a row are handled together (they are contiguous). The tasks
// share nothing they write, so they run on the pool with the bits of the one-at-a-time order.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"

namespace corvane::shapley {

inline constexpr std::uint64_t kShapleyMaxPlayers = 24;

namespace detail {

// w(s) = s! (d - 1 - s)! / d! for s = 0 ... d - 1, by the recurrence w(s) = (w(s - 1) s) / (d - s).
// With players = d - 1 and the start 1 / (d - 1) the same recurrence gives the interaction weights.
inline void weight_table(std::size_t players, std::span<double> w) {
  const double n = static_cast<double>(players);
  w[0] = 1.0 / n;
  for (std::size_t s = 1; s < players; ++s)
    w[s] = (w[s - 1] * static_cast<double>(s)) / static_cast<double>(players - s);
}

// Rows of the table as f64: f64 rows are read in place, f32 rows widened into one of `slots` buffers.
template <class T>
class RowReader {
 public:
  RowReader(std::span<const T> table, std::size_t K, std::size_t slots)
      : table_(table), K_(K), scratch_(std::is_same_v<T, double> ? 0 : K * slots) {}
  const double* row(std::size_t S, std::size_t slot) {
    if constexpr (std::is_same_v<T, double>) {
      (void)slot;
      return table_.data() + S * K_;
    } else {
      const T* src = table_.data() + S * K_;
      double* dst = scratch_.data() + slot * K_;
      for (std::size_t k = 0; k < K_; ++k) dst[k] = static_cast<double>(src[k]);
      return dst;
    }
  }

 private:
  std::span<const T> table_;
  std::size_t K_;
  std::vector<double> scratch_;
};

// phi_i and the interactions (i, j), j > i, accumulated into phi[k] and inter[(j - i - 1) K + k].
template <class T>
void accumulate_player(std::span<const T> table, std::size_t d, std::size_t K, std::size_t i,
                       std::span<const double> w, std::span<const double> u, double* phi, double* inter) {
  RowReader<T> rows(table, K, 4);
  const std::size_t bi = std::size_t{1} << i;
  const std::size_t low = bi - 1;
  const std::size_t later = ((std::size_t{1} << d) - 1) & ~((bi << 1) - 1);  // players above i
  for (std::size_t t = 0; t < (std::size_t{1} << (d - 1)); ++t) {
    const std::size_t S = ((t & ~low) << 1) | (t & low);
    const std::size_t pc = static_cast<std::size_t>(std::popcount(S));
    const double* v = rows.row(S, 0);
    const double* vi = rows.row(S | bi, 1);
    const double ws = w[pc];
    for (std::size_t k = 0; k < K; ++k) phi[k] = phi[k] + (vi[k] - v[k]) * ws;
    if (pc + 2 > d) continue;
    const double us = u[pc];
    for (std::size_t m = later & ~S; m != 0; m &= m - 1) {
      const std::size_t j = static_cast<std::size_t>(std::countr_zero(m));
      const std::size_t bj = std::size_t{1} << j;
      const double* vj = rows.row(S | bj, 2);
      const double* vij = rows.row(S | bi | bj, 3);
      double* acc = inter + (j - i - 1) * K;
      for (std::size_t k = 0; k < K; ++k) acc[k] = acc[k] + (((vij[k] - vi[k]) - vj[k]) + v[k]) * us;
    }
  }
}

// Below this many players the whole table is a few cache lines per player: no pool.
inline constexpr std::size_t kShapleyParallelPlayers = 12;

}  // namespace detail

// `values` holds n elements with last dimension K. Outputs: phi [d, K] and interactions [d, d, K].
template <class T>
Status shapley_exact(std::span<const T> values, std::uint64_t K, std::span<T> phi_out,
                     std::span<T> inter_out) {
  using namespace detail;
  const std::uint64_t n = values.size();
  if (K == 0 || n % K != 0) return KernelError{"shapley: values must be [2^d, K]"};
  const std::uint64_t rows = n / K;
  if (rows < 2 || rows > (std::uint64_t{1} << kShapleyMaxPlayers) || !std::has_single_bit(rows))
    return KernelError{"shapley: value count must be 2^d with 1 <= d <= 24"};
  const std::size_t d = static_cast<std::size_t>(std::countr_zero(rows));
  if (phi_out.size() != d * K || inter_out.size() != d * d * K)
    return KernelError{"shapley: outputs must be [d, K] and [d, d, K]"};

  std::vector<double> w(d + 1), u(d + 1);
  weight_table(d, w);
  if (d >= 2) weight_table(d - 1, u);
  // Accumulators: phi at i K + k, the interaction of i < j at (i d + j) K + k (upper triangle).
  std::vector<double> phi(d * K, 0.0), inter(d * d * K, 0.0);
  auto task = [&](std::size_t i) {
    accumulate_player(values, d, K, i, w, u, phi.data() + i * K, inter.data() + (i * d + i + 1) * K);
  };
  if (d >= kShapleyParallelPlayers)
    parallel_for(d, task);
  else
    for (std::size_t i = 0; i < d; ++i) task(i);
  for (std::size_t x = 0; x < d * K; ++x) phi_out[x] = static_cast<T>(phi[x]);
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t j = 0; j < d; ++j)
      for (std::size_t k = 0; k < K; ++k) {
        const double x = i < j ? inter[(i * d + j) * K + k] : j < i ? inter[(j * d + i) * K + k] : 0.0;
        inter_out[(i * d + j) * K + k] = static_cast<T>(x);
      }
  return std::nullopt;
}

}  // namespace corvane::shapley
