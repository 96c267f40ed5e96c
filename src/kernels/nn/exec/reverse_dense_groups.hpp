#pragma once
// The op_dense reverse over a run of lane groups at once (rows below four): every row of every group
// first gets its g = dy f'(z) and its input cotangent as in `reverse_dense`, then the weight
// cotangents are added tile by tile, each tile of dW held in registers while it gains the run's rows
// in their order. Each dW[o][k] and b[o] thus sums the same terms in the same order as a pass per
// group would; only the sweep over memory changes (once per run instead of once per group).

#include <algorithm>
#include <cstdint>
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
// read); with `sums`, the run is the block's last, and each cotangent's lane sum (in f64, lane 0
// first) goes to sums[p] for parameter p (taken relative to the block's first cotangent) instead of
// back to the buffer.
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
inline lane_vec_t<S, L> run_start(const Lanes<S, L>& e, bool fresh) {
  return fresh ? lane_vec_t<S, L>{} : load_vec(e);
}

template <class S, std::size_t L>
inline void run_end(Lanes<S, L>& e, lane_vec_t<S, L> v, double* sum) {
  if (!sum) return store_vec(e, v);
  double t = 0.0;
  for (std::size_t l = 0; l < L; ++l) t = t + static_cast<double>(v[l]);
  *sum = t;
}

// dW[o0 + i][k0 + j] += x[k0 + j] g[o0 + i] over the run's rows in order, product then sum.
template <std::size_t O, std::size_t K, class S, std::size_t L>
inline void weight_tile(Lanes<S, L>* gw, u64 in, u64 o0, u64 k0, const DenseRunRows<S, L>& rows) {
  using V = lane_vec_t<S, L>;
  V acc[O][K];
  for (std::size_t i = 0; i < O; ++i)
    for (std::size_t j = 0; j < K; ++j) acc[i][j] = run_start(gw[(o0 + i) * in + k0 + j], rows.fresh);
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
  for (std::size_t i = 0; i < O; ++i)
    for (std::size_t j = 0; j < K; ++j) {
      const u64 p = (o0 + i) * in + k0 + j;
      run_end(gw[p], acc[i][j], rows.sums ? rows.sums + p : nullptr);
    }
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
    auto acc = run_start(gb[o], rows.fresh);
    for (u64 s = 0; s < rows.full; ++s) acc = acc + load_vec(rows.g[s][o]);
    if (rows.full < rows.count) {
      const auto mask = lanes_below<S, L>(rows.used);
      for (u64 s = rows.full; s < rows.count; ++s) acc = select_lanes(mask, acc + load_vec(rows.g[s][o]), acc);
    }
    run_end(gb[o], acc, rows.sums ? rows.sums + o : nullptr);
  }
}

}  // namespace detail

// One op_dense record over the run's groups `frames` (rows below four in each), `g_rows` holding at
// least groups x rows x out elements and `row_ptrs` twice groups x rows pointers.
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
  const double* bias = b.present && out > 0 ? f0.param_block(b.offset, out) : nullptr;
  E* gw = nw > 0 ? f0.g_block(w_ref, nw) : nullptr;
  E* gb = bias ? f0.g_block(b.offset, out) : nullptr;
  const E** xs = row_ptrs.data();
  const E** gs = row_ptrs.data() + count;
  for (u64 t = 0; t < groups; ++t) {
    const ReverseFrame<E>& f = frames[t];
    if (f.rx != rows) fault("groups of one run differ in rows");
    DenseRowReverseArgs<S, L> a;
    a.x = f.x;
    a.in = in;
    a.from_output = derivative_from_output(act);
    a.y = f.yv;
    a.out = out;
    a.dy = f.dy;
    a.act = act;
    a.w = w;
    a.b = bias;
    check_range(0, mul_or_fault(rows, in), f.x.size());
    check_range(0, mul_or_fault(rows, in), f.dx.size());
    for (u64 r = 0; r < rows; ++r) {
      const u64 s = t * rows + r;
      const auto g = g_rows.subspan(s * out, out);
      dense_row_reverse<S, L>(a, r, g);
      if (nw > 0) detail::dense_input_cotangent<S, L>(g.data(), w, in, out, f.dx.data() + r * in);
      xs[s] = f.x.data() + r * in;
      gs[s] = g.data();
    }
  }
  const std::size_t used = ends.used;
  detail::DenseRunRows<S, L> run{xs, gs, count, used < L ? count - rows : count, used, ends.fresh, nullptr};
  if (gb) {
    if (!ends.sums.empty()) {
      check_range(b.offset, out, ends.sums.size());
      run.sums = ends.sums.data() + b.offset;
    }
    detail::bias_cotangents<S, L>(gb, out, run);
  }
  if (gw) {
    if (!ends.sums.empty()) {
      check_range(w_ref, nw, ends.sums.size());
      run.sums = ends.sums.data() + w_ref;
    }
    detail::weight_cotangents<S, L>(gw, in, out, run);
  }
}

}  // namespace corvane::nn
