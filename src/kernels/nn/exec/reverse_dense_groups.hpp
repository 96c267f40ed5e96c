#pragma once
// The op_dense reverse over a run of lane groups at once (rows below four): every row of every group
// first gets its g = dy f'(z); then the input cotangents dx = g W in register tiles over pairs of
// rows, and the weight cotangents tile by tile, each tile of dW held in registers while it gains the
// run's rows in their order. Each dx[k] takes the units, and each dW[o][k] and b[o] the rows, in the
// same order as a pass per group would; only the sweep over memory changes (once per run instead of
// once per group).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

#include "kernels/nn/exec/reverse_dense.hpp"
#include "kernels/nn/exec/weight_lane_sums.hpp"
#include "math/transpose.hpp"

namespace corvane::nn {

namespace detail {

// Accumulator registers of one dW tile: about three quarters of the target's (32 or 16), the rest
// for the rows' x and g.
inline constexpr std::size_t kTileRegisters = kRegisterBytes == 64 ? 24 : 12;

// The rows of a run as the weight tile reads them: x (in entries) and g (out entries) per row; the
// rows from `full` on belong to the run's short group, whose lanes from `used` on must not change.
// A `fresh` run starts every cotangent from zero (nothing has been added yet: the buffer is not
// read); with `sums`, the run is the block's last, and the lane sum (in f64, lane 0 first) of the
// cotangent at offset p of the weight (or bias) block goes to sums[p] instead of back to the buffer.
template <class S, std::size_t L>
struct DenseRunRows {
  const Lanes<S, L>* const* x = nullptr;
  const Lanes<S, L>* const* g = nullptr;
  u64 count = 0, full = 0;
  std::size_t used = L;
  bool fresh = false;
  double* sums = nullptr;
};

// An element as the registers the tiles hold it in: P parts of PL lanes (one part where a register
// holds the whole element). Each lane's arithmetic is the same whichever part it lies in.
template <class S, std::size_t L>
struct TileParts {
  static constexpr std::size_t PL = kPartLanes<S, L>, P = L / PL;
  static_assert(P * PL == L, "an element is a whole number of registers");
  using V = lane_vec_t<S, PL>;
};

// The lanes of part p below `used` set, as a mask of the part's width.
template <class S, std::size_t L>
inline auto part_lanes_below(std::size_t used, std::size_t p) {
  constexpr std::size_t PL = TileParts<S, L>::PL;
  using I = std::conditional_t<sizeof(S) == 8, std::int64_t, std::int32_t>;
  using IV = lane_vec_t<I, PL>;
  const IV index = []<std::size_t... J>(std::index_sequence<J...>) {
    return IV{static_cast<I>(J)...};
  }(std::make_index_sequence<PL>{});
  const std::size_t below = used > p * PL ? used - p * PL : 0;
  return index < static_cast<I>(std::min(below, PL));
}

// a where the mask is set, else b.
template <class V, class M>
inline V select_lanes(M mask, V a, V b) {
  return reinterpret_cast<V>((reinterpret_cast<M>(a) & mask) | (reinterpret_cast<M>(b) & ~mask));
}

// Part p of the cotangent at `at`, or zero where the run is fresh (the buffer is not read).
template <class S, std::size_t L>
inline typename TileParts<S, L>::V run_start(const Lanes<S, L>* base, u64 at, std::size_t p, bool fresh) {
  return fresh ? typename TileParts<S, L>::V{} : load_part<TileParts<S, L>::PL>(base[at], p);
}

// The lane sum of one element held in parts: from +0, in f64, over the lanes in order.
template <class V, std::size_t P>
inline double lane_sum(const V (&v)[P]) {
  double t = 0.0;
  for (std::size_t p = 0; p < P; ++p)
    for (std::size_t l = 0; l < math::vector_lanes_v<V>; ++l) t = t + static_cast<double>(v[p][l]);
  return t;
}

using F64x8 = lane_vec_t<double, 8>;
using F32x16 = lane_vec_t<float, 16>;

// Half h (lanes 8h .. 8h + 7) of sixteen f32, widened to f64 (one conversion of the whole half: the
// generic form is split into quarters by some compilers).
inline F64x8 widen_half(F32x16 v, std::size_t h) {
  const lane_vec_t<float, 8> part = h == 0 ? __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7)
                                           : __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
#if defined(__AVX512F__)
  // Every lane kept by the mask: the unmasked intrinsic's undefined pass-through reads as uninitialised
  // to g++ 12 once inlined.
  return (F64x8)_mm512_maskz_cvtps_pd(static_cast<__mmask8>(0xff), (__m256)part);
#else
  return __builtin_convertvector(part, F64x8);
#endif
}

// The lane sums of R rows of eight elements of one 64-byte register each: row r's sums in t[r], the
// rows' chains side by side. Each sum runs from +0 over the lanes in order, in f64.
template <std::size_t R, class S, std::size_t L>
inline void lane_sums_of_rows(const lane_vec_t<S, L> (&a)[R][8][1], F64x8 (&t)[R]) {
  static_assert(L == 64 / sizeof(S));
  for (std::size_t r = 0; r < R; ++r) t[r] = F64x8{};
  if constexpr (std::is_same_v<S, double>) {
    F64x8 c[R][8];
    for (std::size_t r = 0; r < R; ++r) {
      for (std::size_t m = 0; m < 8; ++m) c[r][m] = a[r][m][0];
      math::transpose_lanes(c[r]);
    }
    for (std::size_t l = 0; l < 8; ++l)
      for (std::size_t r = 0; r < R; ++r) t[r] = t[r] + c[r][l];
  } else {
    F32x16 c[R][8];
    for (std::size_t r = 0; r < R; ++r) {
      for (std::size_t m = 0; m < 8; ++m) c[r][m] = a[r][m][0];
      // c[r][m]: lanes m (low half) and m + 8 (high half) of elements 0 .. 7.
      math::transpose_squares<8>(c[r]);
    }
    for (std::size_t h = 0; h < 2; ++h)
      for (std::size_t l = 0; l < 8; ++l)
        for (std::size_t r = 0; r < R; ++r) t[r] = t[r] + widen_half(c[r][l], h);
  }
}

// An O x K tile of accumulators (each element in its parts) at unit o0, input k0.
template <std::size_t O, std::size_t K, class S, std::size_t L>
using Tile = typename TileParts<S, L>::V[O][K][TileParts<S, L>::P];

// Ends a run for an O x K tile of accumulators at unit o0, input k0: back to the buffer, or (the
// block's last run) their lane sums to sums[(o0 + i) in + k0 + j].
template <std::size_t O, std::size_t K, class S, std::size_t L>
inline void run_end(Lanes<S, L>* base, const Tile<O, K, S, L>& v, double* sums, u64 in, u64 o0, u64 k0) {
  constexpr std::size_t PL = TileParts<S, L>::PL, P = TileParts<S, L>::P;
  if (!sums) {
    for (std::size_t i = 0; i < O; ++i)
      for (std::size_t j = 0; j < K; ++j)
        for (std::size_t p = 0; p < P; ++p) store_part<PL>(base[(o0 + i) * in + k0 + j], p, v[i][j][p]);
    return;
  }
  if constexpr (K == 8 && P == 1 && sizeof(S) * L == 64) {
    F64x8 t[O];
    lane_sums_of_rows<O, S, L>(v, t);
    for (std::size_t i = 0; i < O; ++i) std::memcpy(sums + (o0 + i) * in + k0, &t[i], sizeof t[i]);
  } else {
    for (std::size_t i = 0; i < O; ++i)
      for (std::size_t j = 0; j < K; ++j) sums[(o0 + i) * in + k0 + j] = lane_sum(v[i][j]);
  }
}

// dW[o0 + i][k0 + j] += x[k0 + j] g[o0 + i] over the run's rows in order, product then sum; part by
// part within a row, so a part's g stays in registers while the tile's x pass over it.
template <std::size_t O, std::size_t K, class S, std::size_t L>
inline void weight_tile(Lanes<S, L>* gw, u64 in, u64 o0, u64 k0, const DenseRunRows<S, L>& rows) {
  using T = TileParts<S, L>;
  using V = typename T::V;
  constexpr std::size_t PL = T::PL, P = T::P;
  Tile<O, K, S, L> acc;
  // Unrolled before the compiler can turn a fresh tile's zeros into a memset of a tile on the stack.
  for (std::size_t i = 0; i < O; ++i)
#pragma GCC unroll 64
    for (std::size_t j = 0; j < K; ++j)
#pragma GCC unroll 8
      for (std::size_t p = 0; p < P; ++p) acc[i][j][p] = run_start(gw, (o0 + i) * in + k0 + j, p, rows.fresh);
  for (u64 s = 0; s < rows.full; ++s) {
    const Lanes<S, L>* x = rows.x[s] + k0;
    const Lanes<S, L>* g = rows.g[s] + o0;
    for (std::size_t p = 0; p < P; ++p) {
      V gv[O];
      for (std::size_t i = 0; i < O; ++i) gv[i] = load_part<PL>(g[i], p);
      for (std::size_t j = 0; j < K; ++j) {
        const V xv = load_part<PL>(x[j], p);
        for (std::size_t i = 0; i < O; ++i) acc[i][j][p] = acc[i][j][p] + xv * gv[i];
      }
    }
  }
  if (rows.full < rows.count) {
    for (std::size_t p = 0; p < P; ++p) {
      const auto mask = part_lanes_below<S, L>(rows.used, p);
      for (u64 s = rows.full; s < rows.count; ++s) {
        const Lanes<S, L>* x = rows.x[s] + k0;
        const Lanes<S, L>* g = rows.g[s] + o0;
        for (std::size_t i = 0; i < O; ++i) {
          const V gv = load_part<PL>(g[i], p);
          for (std::size_t j = 0; j < K; ++j)
            acc[i][j][p] = select_lanes(mask, acc[i][j][p] + load_part<PL>(x[j], p) * gv, acc[i][j][p]);
        }
      }
    }
  }
  run_end<O, K, S, L>(gw, acc, rows.sums, in, o0, k0);
}

// Bytes of x rows a panel of inputs holds: the panel's rows stay in the first-level data cache while
// every unit tile passes over them, so only the g rows come from further out.
inline constexpr std::size_t kPanelBytes = 24 << 10;

inline constexpr u64 kLaneSumsMinWeights = 4096;

// Every tile of an out x in weight cotangent: panels of inputs, in each O units by K inputs, then the
// edges one unit or one input wide. Each element lies in one tile, whatever the panel.
template <class S, std::size_t L>
void weight_cotangents(Lanes<S, L>* gw, u64 in, u64 out, const DenseRunRows<S, L>& rows) {
  // A block's only run goes straight to the lane sums, lane by lane, where the weights are many enough
  // to pay for repacking the rows (from 64 x 64 on; below, the tiles' transposes cost less).
  if (rows.fresh && rows.sums && in * out >= kLaneSumsMinWeights) {
    weight_lane_sums<S, L>(rows.x, rows.g, rows.count, rows.full, rows.used, in, out, rows.sums);
    return;
  }
  constexpr std::size_t parts = L / kPartLanes<S, L>;
  // Rows of eight inputs where a register holds a whole element: each row's lane sums then end the
  // block as one transpose and one store.
  constexpr std::size_t O = parts == 1 ? 3 : parts == 2 ? 2 : 1;
  constexpr std::size_t K = std::max<std::size_t>(kTileRegisters / (O * parts), 1);
  const u64 row_bytes = std::max<u64>(rows.count, 1) * K * sizeof(Lanes<S, L>);
  const u64 panel = std::max<u64>(kPanelBytes / row_bytes, 1) * K;
  for (u64 k0 = 0; k0 < in; k0 += panel) {
    const u64 k1 = std::min(in, k0 + panel);
    u64 o = 0;
    for (; o + O <= out; o += O) {
      u64 k = k0;
      for (; k + K <= k1; k += K) weight_tile<O, K>(gw, in, o, k, rows);
      for (; k < k1; ++k) weight_tile<O, 1>(gw, in, o, k, rows);
    }
    for (; o < out; ++o) {
      u64 k = k0;
      for (; k + K <= k1; k += K) weight_tile<1, K>(gw, in, o, k, rows);
      for (; k < k1; ++k) weight_tile<1, 1>(gw, in, o, k, rows);
    }
  }
}

// b[o0 + j] += g[o0 + j] over the run's rows in order, for K units at once (K chains side by side,
// and the lane sums of eight as one transpose at the block's end).
template <std::size_t K, class S, std::size_t L>
inline void bias_tile(Lanes<S, L>* gb, u64 o0, const DenseRunRows<S, L>& rows) {
  constexpr std::size_t PL = TileParts<S, L>::PL, P = TileParts<S, L>::P;
  Tile<1, K, S, L> acc;
  // Unrolled as the weight tile's.
#pragma GCC unroll 64
  for (std::size_t j = 0; j < K; ++j)
#pragma GCC unroll 8
    for (std::size_t p = 0; p < P; ++p) acc[0][j][p] = run_start(gb, o0 + j, p, rows.fresh);
  for (u64 s = 0; s < rows.full; ++s)
    for (std::size_t j = 0; j < K; ++j)
      for (std::size_t p = 0; p < P; ++p) acc[0][j][p] = acc[0][j][p] + load_part<PL>(rows.g[s][o0 + j], p);
  if (rows.full < rows.count)
    for (std::size_t p = 0; p < P; ++p) {
      const auto mask = part_lanes_below<S, L>(rows.used, p);
      for (u64 s = rows.full; s < rows.count; ++s)
        for (std::size_t j = 0; j < K; ++j)
          acc[0][j][p] = select_lanes(mask, acc[0][j][p] + load_part<PL>(rows.g[s][o0 + j], p), acc[0][j][p]);
    }
  run_end<1, K, S, L>(gb, acc, rows.sums, 0, 0, o0);
}

// b[o] += g[o] over the run's rows in order: eight units at a time where an element is one register
// (their lane sums one transpose), else as many as fill eight registers.
template <class S, std::size_t L>
void bias_cotangents(Lanes<S, L>* gb, u64 out, const DenseRunRows<S, L>& rows) {
  constexpr std::size_t K = std::max<std::size_t>(8 / TileParts<S, L>::P, 1);
  u64 o = 0;
  for (; o + K <= out; o += K) bias_tile<K>(gb, o, rows);
  for (; o < out; ++o) bias_tile<1>(gb, o, rows);
}

// dx[s][k0 + j] += sum_o g[s][o] W[o][k0 + j] for R rows and K inputs at once, the tile in
// registers: each element still takes the units in ascending order, each step rounded as the row
// kernel's (fused in the f32 kinds, product then sum in the f64 kinds).
template <std::size_t R, std::size_t K, class S, std::size_t L, class W>
inline void input_tile(const Lanes<S, L>* const (&g)[R], Lanes<S, L>* const (&dx)[R], const W* w, u64 in, u64 out,
                       u64 k0) {
  using V = lane_vec_t<S, L>;
  V acc[R][K];
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t j = 0; j < K; ++j) acc[r][j] = load_vec(dx[r][k0 + j]);
  for (u64 o = 0; o < out; ++o) {
    const W* wo = w + o * in + k0;
    V gv[R];
    for (std::size_t r = 0; r < R; ++r) gv[r] = load_vec(g[r][o]);
    for (std::size_t j = 0; j < K; ++j) {
      const S wj = static_cast<S>(wo[j]);
      for (std::size_t r = 0; r < R; ++r) {
        if constexpr (std::is_same_v<S, float>)
          acc[r][j] = fused_step<L>(acc[r][j], gv[r], wj);
        else
          acc[r][j] = acc[r][j] + gv[r] * wj;
      }
    }
  }
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t j = 0; j < K; ++j) store_vec(dx[r][k0 + j], acc[r][j]);
}

// The input cotangents of R rows: tiles of K inputs, then eight, four, one.
template <std::size_t R, class S, std::size_t L, class W>
inline void input_rows(const Lanes<S, L>* const (&g)[R], Lanes<S, L>* const (&dx)[R], const W* w, u64 in, u64 out) {
  constexpr std::size_t K = kTileRegisters / R;
  u64 k = 0;
  for (; k + K <= in; k += K) input_tile<R, K>(g, dx, w, in, out, k);
  if constexpr (K > 8)
    for (; k + 8 <= in; k += 8) input_tile<R, 8>(g, dx, w, in, out, k);
  for (; k + 4 <= in; k += 4) input_tile<R, 4>(g, dx, w, in, out, k);
  for (; k < in; ++k) input_tile<R, 1>(g, dx, w, in, out, k);
}

// The input cotangents of a run's rows, two rows at a time where an element is one register (each
// weight read then serves both); wider elements row by row.
template <class S, std::size_t L, class W, class Dx>
void input_cotangents(const Lanes<S, L>* const* g, u64 count, Dx dx_of, const W* w, u64 in, u64 out) {
  u64 s = 0;
  if constexpr (L == kPartLanes<S, L>) {
    for (; s + 2 <= count; s += 2) {
      const Lanes<S, L>* const gp[2] = {g[s], g[s + 1]};
      Lanes<S, L>* const dp[2] = {dx_of(s), dx_of(s + 1)};
      input_rows<2, S, L>(gp, dp, w, in, out);
    }
  }
  for (; s < count; ++s) dense_input_cotangent<S, L>(g[s], w, in, out, dx_of(s));
}

}  // namespace detail

// One op_dense record over the run's groups `frames` (rows below four in each), `g_rows` holding at
// least groups x rows x out elements and `row_ptrs` twice groups x rows pointers; `ends` says where
// the run stands in its block.
template <class S, std::size_t L>
void reverse_dense_run(std::span<const ReverseFrame<Lanes<S, L>>> frames, const RunEnds& ends,
                       std::span<Lanes<S, L>> g_rows, std::span<const Lanes<S, L>*> row_ptrs) {
  using E = Lanes<S, L>;
  if (frames.empty()) return;
  const ReverseFrame<E>& f0 = frames[0];
  const u64 in = f0.field(2), out = f0.field(3), w_ref = f0.field(4);
  const OptionalRef b = f0.opt(5);
  const std::uint32_t act = f0.act(6);
  const u64 rows = f0.rx, groups = frames.size();
  if (rows == 0) {
    // Nothing to add; the block's last run still writes every sum of its blocks (the block's record
    // is not cleared beforehand where a run writes it).
    if (!ends.sums.empty()) {
      const u64 nw = mul_or_fault(out, in);
      if (nw > 0) {
        check_range(w_ref, nw, ends.sums.size());
        std::fill_n(ends.sums.data() + w_ref, nw, 0.0);
      }
      if (b.present && out > 0) {
        check_range(b.offset, out, ends.sums.size());
        std::fill_n(ends.sums.data() + b.offset, out, 0.0);
      }
    }
    return;
  }
  const u64 count = mul_or_fault(groups, rows);
  check_range(0, mul_or_fault(count, out), g_rows.size());
  check_range(0, mul_or_fault(count, 2), row_ptrs.size());
  const u64 nw = mul_or_fault(out, in);
  const double* w = nw > 0 ? f0.param_block(w_ref, nw) : nullptr;
  // The weights as the lane scalar where the call rounded them once (the same values as rounding here).
  const S* ws = w ? f0.param_block_lanes(w_ref, nw) : nullptr;
  const double* bias = b.present && out > 0 ? f0.param_block(b.offset, out) : nullptr;
  // The block's only run neither reads nor writes the cotangent lanes (null then).
  const bool lanes_unused = ends.fresh && !ends.sums.empty();
  E* gw = nw > 0 && !lanes_unused ? f0.g_block(w_ref, nw) : nullptr;
  E* gb = bias && !lanes_unused ? f0.g_block(b.offset, out) : nullptr;
  const E** xs = row_ptrs.data();
  const E** gs = row_ptrs.data() + count;
  for (u64 t = 0; t < groups; ++t) {
    const ReverseFrame<E>& f = frames[t];
    if (f.rx != rows) fault("groups of one run differ in rows");
    DenseRowReverseArgs<S, L> a = dense_row_args<S, L>(f, in, out, act);
    a.w = w;
    a.b = bias;
    check_range(0, mul_or_fault(rows, in), f.x.size());
    check_range(0, mul_or_fault(rows, in), f.dx.size());
    for (u64 r = 0; r < rows; ++r) {
      const u64 s = t * rows + r;
      const auto g = g_rows.subspan(s * out, out);
      dense_row_reverse<S, L>(a, r, g);
      xs[s] = f.x.data() + r * in;
      gs[s] = g.data();
    }
  }
  // Each row's dx takes the units in ascending order whichever rows are worked on together.
  const auto dx_of = [&](u64 s) { return frames[s / rows].dx.data() + (s % rows) * in; };
  if (ws)
    detail::input_cotangents<S, L>(gs, count, dx_of, ws, in, out);
  else if (nw > 0)
    detail::input_cotangents<S, L>(gs, count, dx_of, w, in, out);
  const std::size_t used = ends.used;
  detail::DenseRunRows<S, L> run{xs, gs, count, used < L ? count - rows : count, used, ends.fresh, nullptr};
  if (bias) {
    if (!ends.sums.empty()) {
      check_range(b.offset, out, ends.sums.size());
      run.sums = ends.sums.data() + b.offset;
    }
    detail::bias_cotangents<S, L>(gb, out, run);
  }
  if (nw > 0) {
    if (!ends.sums.empty()) {
      check_range(w_ref, nw, ends.sums.size());
      run.sums = ends.sums.data() + w_ref;
    }
    detail::weight_cotangents<S, L>(gw, in, out, run);
  }
}

}  // namespace corvane::nn
