#pragma once
// The op_dense reverse over a run of lane groups at once (rows below four): every row of every group
// first gets its g = dy f'(z) and its input cotangent as in `reverse_dense`, then the weight
// cotangents are added tile by tile, each tile of dW held in registers while it gains the run's rows
// in their order. Each dW[o][k] and b[o] thus sums the same terms in the same order as a pass per
// group would; only the sweep over memory changes (once per run instead of once per group).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

#include "kernels/nn/exec/reverse_dense.hpp"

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

// The lanes below `used` set, as a mask of the lane vector's width.
template <class S, std::size_t L>
inline auto lanes_below(std::size_t used) {
  using I = std::conditional_t<sizeof(S) == 8, std::int64_t, std::int32_t>;
  using IV = lane_vec_t<I, L>;
  const IV index = []<std::size_t... J>(std::index_sequence<J...>) {
    return IV{static_cast<I>(J)...};
  }(std::make_index_sequence<L>{});
  return index < static_cast<I>(used);
}

// a where the mask is set, else b.
template <class V, class M>
inline V select_lanes(M mask, V a, V b) {
  return reinterpret_cast<V>((reinterpret_cast<M>(a) & mask) | (reinterpret_cast<M>(b) & ~mask));
}

template <class S, std::size_t L>
inline lane_vec_t<S, L> run_start(const Lanes<S, L>* base, u64 at, bool fresh) {
  return fresh ? lane_vec_t<S, L>{} : load_vec(base[at]);
}

template <class S, std::size_t L>
inline double lane_sum(lane_vec_t<S, L> v) {
  double t = 0.0;
  for (std::size_t l = 0; l < L; ++l) t = t + static_cast<double>(v[l]);
  return t;
}

// c[l][m] = c[m][l] for eight vectors of eight f64.
using F64x8 = lane_vec_t<double, 8>;
inline void transpose_eight(F64x8 (&c)[8]) {
  F64x8 u[8], v[8];
  for (std::size_t p = 0; p < 8; p += 2) {
    u[p] = __builtin_shufflevector(c[p], c[p + 1], 0, 8, 2, 10, 4, 12, 6, 14);
    u[p + 1] = __builtin_shufflevector(c[p], c[p + 1], 1, 9, 3, 11, 5, 13, 7, 15);
  }
  for (std::size_t p = 0; p < 8; p += 4)
    for (std::size_t q = 0; q < 2; ++q) {
      v[p + q] = __builtin_shufflevector(u[p + q], u[p + q + 2], 0, 1, 8, 9, 4, 5, 12, 13);
      v[p + q + 2] = __builtin_shufflevector(u[p + q], u[p + q + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    }
  for (std::size_t q = 0; q < 4; ++q) {
    c[q] = __builtin_shufflevector(v[q], v[q + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    c[q + 4] = __builtin_shufflevector(v[q], v[q + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// lane_sum of eight elements of a wide kind at once: the same additions in the same order (from +0,
// lane 0 first), eight elements side by side.
template <class S, std::size_t L>
inline F64x8 lane_sums_of_eight(const lane_vec_t<S, L>* a) {
  static_assert(L % 8 == 0);
  F64x8 t = {};
  for (std::size_t h = 0; h < L; h += 8) {
    F64x8 c[8];
    for (std::size_t m = 0; m < 8; ++m) {
      if constexpr (std::is_same_v<S, double>) {
        c[m] = a[m];
      } else {
        lane_vec_t<S, 8> part;
        std::memcpy(&part, reinterpret_cast<const S*>(&a[m]) + h, sizeof part);
        c[m] = __builtin_convertvector(part, F64x8);
      }
    }
    transpose_eight(c);
    for (std::size_t l = 0; l < 8; ++l) t = t + c[l];
  }
  return t;
}

// Ends a run for N accumulators of one element each: back to the buffer, or (the block's last run)
// their lane sums to sums[at[m]].
template <class S, std::size_t L, std::size_t N>
inline void run_end(Lanes<S, L>* base, const lane_vec_t<S, L> (&v)[N], double* sums, const u64 (&at)[N]) {
  if (!sums) {
    for (std::size_t m = 0; m < N; ++m) store_vec(base[at[m]], v[m]);
    return;
  }
  std::size_t m = 0;
  if constexpr (L % 8 == 0 && sizeof(S) * L == 64)
    for (; m + 8 <= N; m += 8) {
      const F64x8 t = lane_sums_of_eight<S, L>(v + m);
      for (std::size_t k = 0; k < 8; ++k) sums[at[m + k]] = t[k];
    }
  for (; m < N; ++m) sums[at[m]] = lane_sum<S, L>(v[m]);
}

// dW[o0 + i][k0 + j] += x[k0 + j] g[o0 + i] over the run's rows in order, product then sum.
template <std::size_t O, std::size_t K, class S, std::size_t L>
inline void weight_tile(Lanes<S, L>* gw, u64 in, u64 o0, u64 k0, const DenseRunRows<S, L>& rows) {
  using V = lane_vec_t<S, L>;
  V acc[O][K];
  for (std::size_t i = 0; i < O; ++i)
    for (std::size_t j = 0; j < K; ++j) acc[i][j] = run_start(gw, (o0 + i) * in + k0 + j, rows.fresh);
  for (u64 s = 0; s < rows.full; ++s) {
    const Lanes<S, L>* x = rows.x[s] + k0;
    const Lanes<S, L>* g = rows.g[s] + o0;
    V xv[K];
    for (std::size_t j = 0; j < K; ++j) xv[j] = load_vec(x[j]);
    for (std::size_t i = 0; i < O; ++i) {
      const V gv = load_vec(g[i]);
      for (std::size_t j = 0; j < K; ++j) acc[i][j] = acc[i][j] + xv[j] * gv;
    }
  }
  if (rows.full < rows.count) {
    const auto mask = lanes_below<S, L>(rows.used);
    for (u64 s = rows.full; s < rows.count; ++s) {
      const Lanes<S, L>* x = rows.x[s] + k0;
      const Lanes<S, L>* g = rows.g[s] + o0;
      for (std::size_t i = 0; i < O; ++i) {
        const V gv = load_vec(g[i]);
        for (std::size_t j = 0; j < K; ++j) acc[i][j] = select_lanes(mask, acc[i][j] + load_vec(x[j]) * gv, acc[i][j]);
      }
    }
  }
  V flat[O * K];
  u64 at[O * K];
  for (std::size_t i = 0; i < O; ++i)
    for (std::size_t j = 0; j < K; ++j) {
      at[i * K + j] = (o0 + i) * in + k0 + j;
      flat[i * K + j] = acc[i][j];
    }
  run_end<S, L, O * K>(gw, flat, rows.sums, at);
}

// Every tile of an out x in weight cotangent: O units by K inputs, then the edges one unit or one
// input wide.
template <class S, std::size_t L>
void weight_cotangents(Lanes<S, L>* gw, u64 in, u64 out, const DenseRunRows<S, L>& rows) {
  constexpr std::size_t parts = L / kPartLanes<S, L>;
  constexpr std::size_t O = parts == 1 ? (kTileRegisters >= 24 ? 4 : 3) : parts == 2 ? 2 : 1;
  constexpr std::size_t K = std::max<std::size_t>(kTileRegisters / (O * parts), 1);
  u64 o = 0;
  for (; o + O <= out; o += O) {
    u64 k = 0;
    for (; k + K <= in; k += K) weight_tile<O, K>(gw, in, o, k, rows);
    for (; k < in; ++k) weight_tile<O, 1>(gw, in, o, k, rows);
  }
  for (; o < out; ++o) {
    u64 k = 0;
    for (; k + K <= in; k += K) weight_tile<1, K>(gw, in, o, k, rows);
    for (; k < in; ++k) weight_tile<1, 1>(gw, in, o, k, rows);
  }
}

// b[o] += g[o] over the run's rows in order.
template <class S, std::size_t L>
void bias_cotangents(Lanes<S, L>* gb, u64 out, const DenseRunRows<S, L>& rows) {
  for (u64 o = 0; o < out; ++o) {
    auto acc = run_start(gb, o, rows.fresh);
    for (u64 s = 0; s < rows.full; ++s) acc = acc + load_vec(rows.g[s][o]);
    if (rows.full < rows.count) {
      const auto mask = lanes_below<S, L>(rows.used);
      for (u64 s = rows.full; s < rows.count; ++s) acc = select_lanes(mask, acc + load_vec(rows.g[s][o]), acc);
    }
    const lane_vec_t<S, L> flat[1] = {acc};
    const u64 at[1] = {o};
    run_end<S, L, 1>(gb, flat, rows.sums, at);
  }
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
  if (rows == 0) return;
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
      if (ws)
        detail::dense_input_cotangent<S, L>(g.data(), ws, in, out, f.dx.data() + r * in);
      else if (nw > 0)
        detail::dense_input_cotangent<S, L>(g.data(), w, in, out, f.dx.data() + r * in);
      xs[s] = f.x.data() + r * in;
      gs[s] = g.data();
    }
  }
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
