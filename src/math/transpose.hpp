#pragma once
// Squares of lanes turned in registers, a row to a register or several (the mixture's f32 square), for
// any lane type (f64 or f32 lanes, or their integer twins): the one transpose the lane loops, the
// network reverse and the mixture share. Values only move, so their bits are kept.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <utility>

namespace corvane::math {

// The lanes of a compiler vector type.
template <class V>
inline constexpr std::size_t vector_lanes_v = sizeof(V) / sizeof(std::declval<V&>()[0]);

// The lanes of a and b merged in runs of H: within every run of 2H lanes, Hi = 0 takes a's first H lanes
// then b's first H, Hi = 1 their second H. One shuffle.
template <std::size_t H, std::size_t Hi, class V>
inline V merge_runs(V a, V b) {
  constexpr std::size_t L = vector_lanes_v<V>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return V(__builtin_shufflevector(
        a, b, ((I % (2 * H) < H ? 0 : L - H) + I / (2 * H) * 2 * H + Hi * H + I % (2 * H))...));
  }(std::make_index_sequence<L>{});
}

// Turns squares of N registers: within every run of N lanes (the lanes a multiple of N, N a power of
// two), lane j of register k becomes lane k of register j; runs of N lanes are squares of their own.
// log2 N rounds of merges, N shuffles each.
template <std::size_t N, class V>
inline void transpose_squares(V* v) {
  static_assert(std::has_single_bit(N) && vector_lanes_v<V> % N == 0);
  [&]<std::size_t... S>(std::index_sequence<S...>) {
    (([&] {
       constexpr std::size_t H = std::size_t{1} << S;
       for (std::size_t a = 0; a < N; ++a) {
         if (a & H) continue;
         const V lo = merge_runs<H, 0>(v[a], v[a + H]), hi = merge_runs<H, 1>(v[a], v[a + H]);
         v[a] = lo;
         v[a + H] = hi;
       }
     }()),
     ...);
  }(std::make_index_sequence<std::bit_width(N) - 1>{});
}

// Transposes a square of registers: lane j of register k becomes lane k of register j (L registers of
// L lanes).
template <class V>
inline void transpose_lanes(V* v) {
  transpose_squares<vector_lanes_v<V>>(v);
}

namespace transpose_detail {
// An entry of an N x N square held R rows to a register, n = log2 N and r = log2 R. Its row and column
// split into a low field of r bits and a high field of n - r bits. Held as rows (layout 0), register
// `row >> r` holds it at lane N (row mod R) + col. Round t of transpose_packed trades bit t - 1 of the
// register number for bit r + t - 1 of the lane, so after t rounds the high field's bits below t stand
// for the column in the register number and for the row in the lane. The last round also trades the
// lane's two low fields, leaving the square held as columns: register `col >> r`, lane N (col mod R) + row.
// A square in one register (R = N) is turned by one shuffle of its own lanes.
struct Place {
  std::size_t reg, lane;
};
struct Entry {
  std::size_t row, col;
};

template <std::size_t N, std::size_t R>
inline constexpr std::size_t kRounds = std::max<std::size_t>(std::bit_width(N / R) - 1, 1);

template <std::size_t N, std::size_t R>
constexpr Place place(std::size_t t, std::size_t row, std::size_t col) {
  constexpr std::size_t r = std::bit_width(R) - 1;
  if (t == kRounds<N, R>) return {col >> r, N * (col & (R - 1)) + row};
  const std::size_t traded = ((std::size_t{1} << t) - 1) << r;
  return {((col & traded) | (row & ~traded)) >> r, N * (row & (R - 1)) + ((col & ~traded) | (row & traded))};
}

// The entry at a place of layout t: the inverse of place.
template <std::size_t N, std::size_t R>
constexpr Entry entry(std::size_t t, std::size_t reg, std::size_t lane) {
  for (std::size_t row = 0; row < N; ++row)
    for (std::size_t col = 0; col < N; ++col) {
      const Place p = place<N, R>(t, row, col);
      if (p.reg == reg && p.lane == lane) return {row, col};
    }
  return {N, N};
}

// Round t's shuffle of a pair a, b into the register whose bit t - 1 is Hi: lane `lane` comes from the
// pair's register and lane that held its entry in layout t - 1 (b's lanes numbered from L).
template <std::size_t N, std::size_t R, std::size_t t, std::size_t Hi>
constexpr std::size_t round_source(std::size_t lane) {
  const Entry e = entry<N, R>(t, Hi << (t - 1), lane);
  const Place from = place<N, R>(t - 1, e.row, e.col);
  return (from.reg >> (t - 1) & 1) * N * R + from.lane;
}

template <std::size_t N, std::size_t R, std::size_t t, std::size_t Hi, class V>
inline V round_shuffle(V a, V b) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return V(__builtin_shufflevector(a, b, round_source<N, R, t, Hi>(I)...));
  }(std::make_index_sequence<vector_lanes_v<V>>{});
}
}  // namespace transpose_detail

// Transposes an N x N square held R = L / N rows to a register, in N / R registers of L lanes: lane
// N q + c of register k holds entry (R k + q, c) before and entry (c, R k + q) after. log2(N / R)
// rounds of N / R two-source shuffles (with R = 1, the rounds of transpose_lanes), or one shuffle where
// the square fills one register.
template <std::size_t N, class V>
inline void transpose_packed(V* v) {
  constexpr std::size_t L = vector_lanes_v<V>;
  static_assert(std::has_single_bit(N) && L % N == 0 && N * N >= L);
  constexpr std::size_t R = L / N, M = N / R;
  if constexpr (M == 1) {
    v[0] = transpose_detail::round_shuffle<N, R, 1, 0>(v[0], v[0]);
  } else {
    [&]<std::size_t... S>(std::index_sequence<S...>) {
      (([&] {
         constexpr std::size_t H = std::size_t{1} << S;
         for (std::size_t a = 0; a < M; ++a) {
           if (a & H) continue;
           const V lo = transpose_detail::round_shuffle<N, R, S + 1, 0>(v[a], v[a + H]);
           const V hi = transpose_detail::round_shuffle<N, R, S + 1, 1>(v[a], v[a + H]);
           v[a] = lo;
           v[a + H] = hi;
         }
       }()),
       ...);
    }(std::make_index_sequence<std::bit_width(M) - 1>{});
  }
}

// The pairwise sums of L registers' lanes, L a power of two: lane q of the result is register q's
// lanes summed as a balanced tree, exactly the block the pairwise sum of lanes 0 .. L-1 one by one
// forms (IEEE addition commutes; of two NaNs, the sum may keep the other's payload). The transpose's
// rounds with each merged pair added: half its shuffles, where turning the square to add it row by row
// takes a whole transpose. v is left unspecified.
template <class V>
inline V pairwise_lane_sums(V* v) {
  constexpr std::size_t L = vector_lanes_v<V>;
  [&]<std::size_t... S>(std::index_sequence<S...>) {
    (([&] {
       constexpr std::size_t H = std::size_t{1} << S;
       for (std::size_t a = 0; a < L; a += 2 * H) {
         const V lo = merge_runs<H, 0>(v[a], v[a + H]), hi = merge_runs<H, 1>(v[a], v[a + H]);
         v[a] = lo + hi;
       }
     }()),
     ...);
  }(std::make_index_sequence<std::bit_width(L) - 1>{});
  return v[0];
}

}  // namespace corvane::math
