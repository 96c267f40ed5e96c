#pragma once
// The weighted layers of the executors: op_dense, its low-rank, monotone and Lipschitz variants,
// the input-convex layer and op_activation. Each accumulates from the bias (or +0) over the inputs
// in ascending order, one accumulator per output unit and lane, so any blocking of units gives the
// same bits as computing them one by one.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "kernels/nn/exec/record_frame.hpp"
#include "kernels/nn/lanes/element.hpp"
#include "kernels/nn/lanes/lane_act.hpp"
#include "kernels/nn/lanes/lane_vec.hpp"

namespace corvane::nn {

namespace detail {
// U units of one row from weights wt (row-major, `in` per unit; f64 as stored, or already rounded to
// the lane scalar) and optional bias. `Fused` selects the f32 fused step of op_dense; otherwise (and
// always in f64) each product is rounded before the sum. An element wider than a register is held as
// kLaneParts registers, so each weight loaded serves every part.
template <std::size_t U, class S, std::size_t L, bool Fused = true, class W>
inline void dense_units(const Lanes<S, L>* x, u64 in, const W* wt, const double* bias, Lanes<S, L>* y) {
  constexpr std::size_t PL = kPartLanes<S, L>, P = L / PL;
  static_assert(P * PL == L, "an element is a whole number of registers");
  using V = lane_vec_t<S, PL>;
  V acc[U][P];
  for (std::size_t k = 0; k < U; ++k) {
    const V b = splat_vec<S, PL>(bias ? static_cast<S>(bias[k]) : S(0));
    for (std::size_t p = 0; p < P; ++p) acc[k][p] = b;
  }
  for (u64 i = 0; i < in; ++i) {
    V xi[P];
    for (std::size_t p = 0; p < P; ++p) xi[p] = load_part<PL>(x[i], p);
    for (std::size_t k = 0; k < U; ++k) {
      const S w = static_cast<S>(wt[k * in + i]);
      for (std::size_t p = 0; p < P; ++p) {
        if constexpr (Fused && std::is_same_v<S, float>)
          acc[k][p] = fused_step<PL>(acc[k][p], xi[p], w);
        else
          acc[k][p] = acc[k][p] + xi[p] * w;
      }
    }
  }
  for (std::size_t k = 0; k < U; ++k)
    for (std::size_t p = 0; p < P; ++p) store_part<PL>(y[k], p, acc[k][p]);
}

// Units per block: as many as keep the accumulators in half the target's registers (each element
// spans kLaneParts of them), at least four and at most eight.
inline constexpr std::size_t kAccumulatorRegisters = kRegisterBytes == 64 ? 16 : 8;
template <class S, std::size_t L>
inline constexpr std::size_t kDenseUnits =
    std::clamp<std::size_t>(kAccumulatorRegisters / (L / kPartLanes<S, L>), 4, 8);

// Units o .. out - 1 of one row, kDenseUnits at a time, then four, then one at a time; done(o, N) after
// each block of N units from o.
template <class S, std::size_t L, class W, class Done>
inline void dense_row(const Lanes<S, L>* xr, u64 in, u64 out, const W* wt, const double* bias, Lanes<S, L>* yr,
                      Done&& done) {
  constexpr std::size_t U = kDenseUnits<S, L>;
  u64 o = 0;
  const auto block = [&]<std::size_t N>() {
    dense_units<N>(xr, in, wt ? wt + o * in : nullptr, bias ? bias + o : nullptr, yr + o);
    done(o, N);
    o += N;
  };
  while (o + U <= out) block.template operator()<U>();
  if constexpr (U > 4)
    if (o + 4 <= out) block.template operator()<4>();
  while (o < out) block.template operator()<1>();
}
}  // namespace detail

// y = act(W x + b) per row. Also the row kernel the reverse pass recomputes pre-activations with
// (pass act 0 for the linear part alone).
template <class S, std::size_t L>
void dense_layer_rows(const RecordFrame<Lanes<S, L>>& f, u64 in, u64 out, u64 w_ref, OptionalRef b,
                      std::uint32_t act) {
  if (f.rx == 0) return;
  const double* wt = in > 0 && out > 0 ? f.param_block(w_ref, mul_or_fault(out, in)) : nullptr;
  // The weights as the lane scalar where the call rounded them once (the same values as rounding here).
  const S* ws = wt ? f.param_block_lanes(w_ref, out * in) : nullptr;
  const double* bias = b.present && out > 0 ? f.param_block(b.offset, out) : nullptr;
  const u64 ny = f.y.size(), nx = f.x.size();
  for (u64 r = 0; r < f.rx; ++r) {
    check_range(mul_or_fault(r, out), out, ny);
    check_range(mul_or_fault(r, in), in, nx);
    const Lanes<S, L>* xr = f.x.data() + r * in;
    Lanes<S, L>* yr = f.y.data() + r * out;
    // f32: each block's outputs take the activation at once, so its divisions overlap the next block's
    // products. f64: the row's numbers are taken together, as the f64 tanh sorts them by arm and a
    // longer run sorts into fuller registers. Every element's value is the same either way.
    constexpr bool per_block = std::is_same_v<S, float>;
    const auto activate = [&](u64 o, std::size_t units) {
      if constexpr (per_block) apply_activation<S, L>(act, std::span<Lanes<S, L>>(yr + o, units));
    };
    if (ws)
      detail::dense_row(xr, in, out, ws, bias, yr, activate);
    else
      detail::dense_row(xr, in, out, wt, bias, yr, activate);
    if constexpr (!per_block) apply_activation<S, L>(act, std::span<Lanes<S, L>>(yr, out));
  }
}

template <class S, std::size_t L>
void op_dense_case(const RecordFrame<Lanes<S, L>>& f) {
  const u64 in = f.field(2), out = f.field(3), w = f.field(4);
  const OptionalRef b = f.opt(5);
  const std::uint32_t act = f.act(6);
  dense_layer_rows<S, L>(f, in, out, w, b, act);
}

// op_dense_lowrank (2), op_dense_monotone (3), op_dense_lipschitz (5): rounded products and sums in
// every lane kind; weights are transformed in f64 and then rounded to the lane scalar.
template <class S, std::size_t L>
void op_dense_variant_case(const RecordFrame<Lanes<S, L>>& f, u64 code) {
  using E = Lanes<S, L>;
  const u64 in = f.field(2), out = f.field(3), w_ref = f.field(4);
  const OptionalRef b = f.opt(5);
  const std::uint32_t act = f.act(6);
  double scale = 1.0;
  if (code == op_dense_lipschitz) {
    const double cap = f.raw(7);
    double n = 0.0;
    if (out > 0 && in > 0) {
      const double* wt = f.param_block(w_ref, mul_or_fault(out, in));
      for (u64 j = 0; j < out; ++j) {
        double s = 0.0;
        for (u64 i = 0; i < in; ++i) s = s + std::fabs(wt[j * in + i]);
        if (s > n) n = s;
      }
    }
    if (n > cap) scale = cap / n;
  }
  if (f.rx == 0) return;
  const double* wt = in > 0 && out > 0 ? f.param_block(w_ref, mul_or_fault(out, in)) : nullptr;
  const double* bias = b.present && out > 0 ? f.param_block(b.offset, out) : nullptr;
  // Monotone masks are read from the record; the record must hold all of them.
  if (code == op_dense_monotone && in > 0 && out > 0) (void)f.raw(add_or_fault(6, in));
  // Low-rank fields are read once: every unit would read the same values.
  u64 rank = 0;
  const double *a_blk = nullptr, *b_blk = nullptr;
  double alpha = 0.0;
  if (code == op_dense_lowrank && out > 0) {
    rank = f.field(7);
    const u64 a_ref = f.field(8), b_ref = f.field(9);
    alpha = f.raw(10);
    if (rank > 0) {
      a_blk = in > 0 ? f.param_block(a_ref, mul_or_fault(rank, in)) : nullptr;
      b_blk = f.param_block(b_ref, mul_or_fault(out, rank));
    }
  }
  const u64 g = out / 3 + (out % 3 != 0 ? 1 : 0);
  const u64 ny = f.y.size();
  for (u64 r = 0; r < f.rx; ++r) {
    check_range(mul_or_fault(r, in), in, f.x.size());
    const E* xr = f.x.data() + r * in;
    for (u64 j = 0; j < out; ++j) {
      E z = E::splat(bias ? static_cast<S>(bias[j]) : S(0));
      for (u64 i = 0; i < in; ++i) {
        double w = wt[j * in + i];
        if (code == op_dense_monotone) {
          const double m = f.program[f.start + 7 + i];
          if (m != 0.0) w = m * std::fabs(w);
        } else if (code == op_dense_lipschitz) {
          w = w * scale;
        }
        const S ws = static_cast<S>(w);
        for (std::size_t l = 0; l < L; ++l) z.v[l] = z.v[l] + ws * xr[i].v[l];
      }
      for (u64 k = 0; k < rank; ++k) {
        E t = E::splat(S(0));
        for (u64 i = 0; i < in; ++i) {
          const S a = static_cast<S>(a_blk[k * in + i]);
          for (std::size_t l = 0; l < L; ++l) t.v[l] = t.v[l] + a * xr[i].v[l];
        }
        const S c = static_cast<S>(b_blk[j * rank + k] * alpha);
        for (std::size_t l = 0; l < L; ++l) z.v[l] = z.v[l] + t.v[l] * c;
      }
      if (code == op_dense_monotone) {
        if (act != 0) {
          const int group = j < g ? 0 : j < 2 * g ? 1 : 2;
          for (std::size_t l = 0; l < L; ++l) {
            const double v = static_cast<double>(z.v[l]);
            double y;
            if (group == 0) {
              y = activation_value_f64(act, v);
            } else if (group == 1) {
              y = -activation_value_f64(act, -v);
            } else if (v < 0.0) {
              y = activation_value_f64(act, v + 1.0) - activation_value_f64(act, 1.0);
            } else {
              y = activation_value_f64(act, 1.0) - activation_value_f64(act, 1.0 - v);
            }
            z.v[l] = static_cast<S>(y);
          }
        }
      } else if (is_activation(act)) {
        for (std::size_t l = 0; l < L; ++l) z.v[l] = activation_value<S>(act, z.v[l]);
      }
      const u64 at = add_or_fault(mul_or_fault(r, out), j);
      if (at >= ny) fault(format_message("output element {} out of range for {}", at, ny));
      f.y[at] = z;
    }
  }
}

// The pre-activation b + |Wz| z + Wx x0 of unit o of row r (z the row's input, x0 the program
// input's row): each weight rounded once to the lane scalar or taken as a constant jet, every product
// and sum rounded.
template <class E, class P>
E icnn_pre(const RecordFrame<E, P>& f, u64 r, u64 o, u64 zw, const P* wz, const P* wx, const P* bias) {
  E a = constant<E>(bias ? static_cast<double>(bias[o]) : 0.0);
  for (u64 j = 0; j < zw; ++j) a += scaled(f.x[r * zw + j], std::fabs(static_cast<double>(wz[o * zw + j])));
  for (u64 j = 0; j < f.w0; ++j) a += scaled(f.x0[r * f.w0 + j], static_cast<double>(wx[o * f.w0 + j]));
  return a;
}

// op_icnn: y = act(b + |Wz| z + Wx x0).
template <class S, std::size_t L>
void op_icnn_case(const RecordFrame<Lanes<S, L>>& f) {
  using E = Lanes<S, L>;
  const u64 zw = f.field(2), out = f.field(3), wz_ref = f.field(4), wx_ref = f.field(5);
  const OptionalRef b = f.opt(6);
  const std::uint32_t act = f.act(7);
  if (f.rx == 0 || out == 0) return;
  const u64 w0 = f.w0;
  const double* wz = zw > 0 ? f.param_block(wz_ref, mul_or_fault(out, zw)) : nullptr;
  const double* wx = w0 > 0 ? f.param_block(wx_ref, mul_or_fault(out, w0)) : nullptr;
  const double* bias = b.present ? f.param_block(b.offset, out) : nullptr;
  for (u64 r = 0; r < f.rx; ++r) {
    if (zw > 0) check_range(mul_or_fault(r, zw), zw, f.x.size());
    if (w0 > 0) check_range(mul_or_fault(r, w0), w0, f.x0.size());
    check_range(mul_or_fault(r, out), out, f.y.size());
    for (u64 o = 0; o < out; ++o) {
      E a = icnn_pre(f, r, o, zw, wz, wx, bias);
      if (is_activation(act))
        for (std::size_t l = 0; l < L; ++l) a.v[l] = activation_value<S>(act, a.v[l]);
      f.y[r * out + o] = a;
    }
  }
}

// op_activation: the stage as one run of elements.
template <class S, std::size_t L>
void op_activation_case(const RecordFrame<Lanes<S, L>>& f) {
  const std::uint32_t act = f.act(2);
  const u64 n = mul_or_fault(f.rx, f.ex);
  if (n == 0) return;
  const u64 m = n < f.y.size() ? n : f.y.size();
  std::copy(f.x.begin(), f.x.begin() + m, f.y.begin());
  apply_activation<S, L>(act, f.y.subspan(0, m));
  if (m < n) fault(format_message("output element {} out of range for {}", m, f.y.size()));
}

}  // namespace corvane::nn
