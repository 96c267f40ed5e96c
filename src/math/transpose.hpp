#pragma once
// Squares of lanes turned in registers, for any lane type (f64 or f32 lanes, or their integer twins):
// the one transpose the lane loops, the network reverse and the mixture share. Values only move, so
// their bits are kept.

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
