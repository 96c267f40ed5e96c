#pragma once
// Reverse rules of the weighted layers: op_dense (row step `dense_row_reverse`), its low-rank,
// monotone and Lipschitz variants, the input-convex layer and op_activation (these two one rule for
// lane groups and jets), with the activation derivative they share, and the op_dense record as the
// jet reverses read it. Pre-activations are recomputed with the forward's own row kernel (the same
// f32 fusing), so they equal the forward's bits.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kernels/nn/exec/cotangent.hpp"
#include "kernels/nn/exec/ops_dense.hpp"
#include "kernels/nn/exec/reverse_frame.hpp"
#include "kernels/nn/lanes/lane_act.hpp"
#include "kernels/nn/lanes/lane_vec.hpp"
#include "math/trig.hpp"

namespace corvane::nn {

// ---- activation derivative -----------------------------------------------------------------------

// f'(x) of an activation code in the f64 kinds; codes outside 1..9 are the identity.
inline double activation_derivative_f64(std::uint32_t code, double x) {
  switch (code) {
    case act_relu:
      return x > 0.0 ? 1.0 : 0.0;
    case act_silu:
    case act_tanh:
    case act_softplus:
    case act_elu:
      return activation_with_derivatives(code, x)[1];
    case act_sigmoid: {
      const double s = math::sigmoid(x);
      return (1.0 - s) * s;
    }
    case act_gelu:
      return gelu_derivatives(x, true)[0];
    case act_sin:
      return math::cos(x);
    case act_leaky_relu:
      return x > 0.0 ? 1.0 : 0.01;
    default:
      return 1.0;
  }
}

// f'(x) in the f32 kinds: the single-precision routines for the codes the forward computes with them,
// the f64 rule on the widened lane for softplus, sine and ELU.
inline float activation_derivative_f32(std::uint32_t code, float x) {
  switch (code) {
    case act_relu:
      return x > 0.0f ? 1.0f : 0.0f;
    case act_silu: {
      const float s = lane_sigmoid_f32(x);
      return s + (x * s) * (1.0f - s);
    }
    case act_tanh: {
      const float t = lane_tanh_f32(x);
      return 1.0f - t * t;
    }
    case act_sigmoid: {
      const float s = lane_sigmoid_f32(x);
      return s * (1.0f - s);
    }
    case act_gelu:
      return gelu_derivative_f32(x);
    case act_softplus:
    case act_sin:
    case act_elu:
      return static_cast<float>(activation_derivative_f64(code, static_cast<double>(x)));
    case act_leaky_relu:
      return x > 0.0f ? 1.0f : 0.01f;
    default:
      return 1.0f;
  }
}

template <class S>
inline S activation_derivative(std::uint32_t code, S x) {
  if constexpr (std::is_same_v<S, double>)
    return activation_derivative_f64(code, x);
  else
    return activation_derivative_f32(code, x);
}

template <class S, std::size_t L>
inline Lanes<S, L> activation_derivative(std::uint32_t code, const Lanes<S, L>& x) {
  Lanes<S, L> d;
  for (std::size_t l = 0; l < L; ++l) d.v[l] = activation_derivative<S>(code, x.v[l]);
  return d;
}

// Codes whose derivative the dense reverse reads from the stored output y = f(z).
constexpr bool derivative_from_output(std::uint32_t code) {
  return code == act_identity || code == act_relu || code == act_tanh || code == act_sigmoid ||
         code == act_leaky_relu || !is_activation(code);
}

// ---- op_dense --------------------------------------------------------------------------------------

// The fixed arguments of one op_dense record's row step.
template <class S, std::size_t L>
struct DenseRowReverseArgs {
  std::span<const Lanes<S, L>> x;   // the input stage
  u64 in = 0;
  bool from_output = false;
  std::span<const Lanes<S, L>> y;   // the output stage's values
  u64 out = 0;
  std::span<const Lanes<S, L>> dy;  // the output stage's cotangent
  std::uint32_t act = 0;
  const double* w = nullptr;        // out x in, checked by the caller (null when in or out is 0)
  const double* b = nullptr;        // out entries or null
};

// A frame's stages for one op_dense record (the weights and bias are the caller's).
template <class S, std::size_t L>
DenseRowReverseArgs<S, L> dense_row_args(const ReverseFrame<Lanes<S, L>>& f, u64 in, u64 out, std::uint32_t act) {
  DenseRowReverseArgs<S, L> a;
  a.x = f.x;
  a.in = in;
  a.from_output = derivative_from_output(act);
  a.y = f.yv;
  a.out = out;
  a.dy = f.dy;
  a.act = act;
  return a;
}

// g[o] = dy[r][o] f'(z[r][o]) for one row: f' from the stored output where the code allows it,
// otherwise at z recomputed by the forward's row kernel (four units per pass, the f32 kinds fused).
template <class S, std::size_t L>
void dense_row_reverse(const DenseRowReverseArgs<S, L>& a, u64 r, std::span<Lanes<S, L>> g) {
  using E = Lanes<S, L>;
  const u64 out = a.out, in = a.in;
  check_range(mul_or_fault(r, in), in, a.x.size());
  check_range(0, out, g.size());
  const u64 at = mul_or_fault(r, out);
  check_range(at, out, a.dy.size());
  const E* dy = a.dy.data() + at;
  if (a.from_output) {
    check_range(at, out, a.y.size());
    const E* y = a.y.data() + at;
    // The code is taken once; each loop is a straight loop over whole lane elements.
    auto each = [&](auto rule) {
      for (u64 o = 0; o < out; ++o)
        for (std::size_t l = 0; l < L; ++l) g[o].v[l] = dy[o].v[l] * rule(y[o].v[l]);
    };
    switch (a.act) {
      case act_relu:
      case act_leaky_relu: {
        const S low = a.act == act_relu ? S(0) : static_cast<S>(0.01);
        each([low](S v) { return v > S(0) ? S(1) : low; });
        break;
      }
      case act_tanh:
        each([](S v) { return S(1) - v * v; });
        break;
      case act_sigmoid:
        each([](S v) { return (S(1) - v) * v; });
        break;
      default:
        each([](S) { return S(1); });
        break;
    }
    return;
  }
  const E* xr = a.x.data() + r * in;
  u64 o = 0;
  for (; o + 4 <= out; o += 4)
    detail::dense_units<4>(xr, in, a.w ? a.w + o * in : nullptr, a.b ? a.b + o : nullptr, g.data() + o);
  for (; o < out; ++o)
    detail::dense_units<1>(xr, in, a.w ? a.w + o * in : nullptr, a.b ? a.b + o : nullptr, g.data() + o);
  for (u64 j = 0; j < out; ++j) g[j] = dy[j] * activation_derivative<S, L>(a.act, g[j]);
}

namespace detail {
// dx[k] += sum_o g[o] W[o][k], eight (elements of one register) or four units per pass over the row;
// each step dx + g W rounded once in the f32 kinds, product then sum in the f64 kinds.
template <class S, std::size_t L, class W>
void dense_input_cotangent(const Lanes<S, L>* g, const W* w, u64 in, u64 out, Lanes<S, L>* dx) {
  using V = lane_vec_t<S, L>;
  auto step = [](V acc, V gv, S wv) {
    if constexpr (std::is_same_v<S, float>)
      return fused_step<L>(acc, gv, wv);
    else
      return acc + gv * wv;
  };
  // U units per pass over dx: each dx[k] still takes the units in ascending order.
  u64 q = 0;
  const auto pass = [&]<std::size_t U>() {
    V gq[U];
    const W* wq[U];
    for (std::size_t u = 0; u < U; ++u) {
      gq[u] = load_vec(g[q + u]);
      wq[u] = w + (q + u) * in;
    }
    for (u64 k = 0; k < in; ++k) {
      V acc = load_vec(dx[k]);
      for (std::size_t u = 0; u < U; ++u) acc = step(acc, gq[u], static_cast<S>(wq[u][k]));
      store_vec(dx[k], acc);
    }
    q += U;
  };
  if constexpr (L / kPartLanes<S, L> == 1)
    while (q + 8 <= out) pass.template operator()<8>();
  while (q + 4 <= out) pass.template operator()<4>();
  for (; q < out; ++q) {
    const V gq = load_vec(g[q]);
    const W* wq = w + q * in;
    for (u64 k = 0; k < in; ++k) store_vec(dx[k], step(load_vec(dx[k]), gq, static_cast<S>(wq[k])));
  }
}

// dW[k] += x[k] g for one unit, product then sum in every kind.
template <class S, std::size_t L>
inline void add_outer(Lanes<S, L>* dw, const Lanes<S, L>* x, const Lanes<S, L>& g, u64 in) {
  using V = lane_vec_t<S, L>;
  const V gv = load_vec(g);
  for (u64 k = 0; k < in; ++k) store_vec(dw[k], load_vec(dw[k]) + load_vec(x[k]) * gv);
}
}  // namespace detail

template <class S, std::size_t L>
void reverse_dense(const ReverseFrame<Lanes<S, L>>& f) {
  using E = Lanes<S, L>;
  const u64 in = f.field(2), out = f.field(3), w_ref = f.field(4);
  const OptionalRef b = f.opt(5);
  const std::uint32_t act = f.act(6);
  const u64 rows = f.rx;
  if (rows == 0) return;
  DenseRowReverseArgs<S, L> a = dense_row_args<S, L>(f, in, out, act);
  const u64 nw = mul_or_fault(out, in);
  a.w = nw > 0 ? f.param_block(w_ref, nw) : nullptr;
  a.b = b.present && out > 0 ? f.param_block(b.offset, out) : nullptr;
  E* gw = nw > 0 ? f.g_block(w_ref, nw) : nullptr;
  E* gb = a.b ? f.g_block(b.offset, out) : nullptr;
  check_range(0, mul_or_fault(rows, in), f.dx.size());
  if (rows < 4) {
    const auto g = f.take_scratch(out);
    for (u64 r = 0; r < rows; ++r) {
      dense_row_reverse<S, L>(a, r, g);
      const E* xr = f.x.data() + r * in;
      for (u64 o = 0; o < out; ++o) {
        if (gb) gb[o] = gb[o] + g[o];
        detail::add_outer<S, L>(gw + o * in, xr, g[o], in);
      }
      if (nw > 0) detail::dense_input_cotangent<S, L>(g.data(), a.w, in, out, f.dx.data() + r * in);
    }
    return;
  }
  const u64 block = std::min<u64>(rows, 64);
  const auto buf = f.take_scratch(add_or_fault(mul_or_fault(block, out), in));
  const auto acc = buf.subspan(block * out, in);
  for (u64 r0 = 0; r0 < rows; r0 += block) {
    const u64 nb = std::min<u64>(block, rows - r0);
    for (u64 j = 0; j < nb; ++j) {
      const auto g = buf.subspan(j * out, out);
      dense_row_reverse<S, L>(a, r0 + j, g);
      if (nw > 0)
        detail::dense_input_cotangent<S, L>(g.data(), a.w, in, out, f.dx.data() + (r0 + j) * in);
    }
    for (u64 o = 0; o < out; ++o) {
      std::fill(acc.begin(), acc.end(), E{});
      E s{};
      for (u64 j = 0; j < nb; ++j) {
        const E& gj = buf[j * out + o];
        detail::add_outer<S, L>(acc.data(), f.x.data() + (r0 + j) * in, gj, in);
        s = s + gj;
      }
      if (gb) gb[o] = gb[o] + s;
      for (u64 k = 0; k < in; ++k) gw[o * in + k] = gw[o * in + k] + acc[k];
    }
  }
}

// The fields of an op_dense record as the jet reverses read them, then (bind_blocks, once the rule
// has rows and units) its weight and bias blocks with their cotangents, null when empty or absent,
// and every row's views checked.
template <class P, class G>
struct DenseReverseRecord {
  u64 in = 0, out = 0, w_ref = 0;
  OptionalRef b;
  std::uint32_t act = 0;
  const P* wt = nullptr;
  G* gw = nullptr;
  G* gb = nullptr;

  template <class E, class C>
  void bind_blocks(const ReverseFrame<E, P, G, C>& f) {
    const u64 nw = mul_or_fault(out, in);
    wt = nw > 0 ? f.param_block(w_ref, nw) : nullptr;
    gw = nw > 0 ? f.g_block(w_ref, nw) : nullptr;
    gb = b.present ? f.g_block(b.offset, out) : nullptr;
    check_range(0, mul_or_fault(f.rx, in), f.x.size());
    check_range(0, mul_or_fault(f.rx, in), f.dx.size());
    check_range(0, mul_or_fault(f.rx, out), f.dy.size());
  }
};
template <class E, class P, class G, class C>
DenseReverseRecord<P, G> dense_reverse_record(const ReverseFrame<E, P, G, C>& f) {
  DenseReverseRecord<P, G> d;
  d.in = f.field(2);
  d.out = f.field(3);
  d.w_ref = f.field(4);
  d.b = f.opt(5);
  d.act = f.act(6);
  return d;
}

// ---- op_dense_lowrank, op_dense_monotone, op_dense_lipschitz ---------------------------------------

template <class S, std::size_t L>
void reverse_dense_variant(const ReverseFrame<Lanes<S, L>>& f, u64 code) {
  using E = Lanes<S, L>;
  const u64 in = f.field(2), out = f.field(3), w_ref = f.field(4);
  const OptionalRef b = f.opt(5);
  const std::uint32_t act = f.act(6);
  const u64 nw = mul_or_fault(out, in);
  const double* wt = nw > 0 ? f.param_block(w_ref, nw) : nullptr;
  const double* bias = b.present && out > 0 ? f.param_block(b.offset, out) : nullptr;
  E* gw = nw > 0 ? f.g_block(w_ref, nw) : nullptr;
  E* gb = bias ? f.g_block(b.offset, out) : nullptr;
  // Low-rank part.
  u64 rank = 0;
  const double *a_blk = nullptr, *b_blk = nullptr;
  E *ga = nullptr, *gbb = nullptr;
  double alpha = 0.0;
  if (code == op_dense_lowrank) {
    rank = f.field(7);
    if (rank > 0) {
      const u64 a_ref = f.field(8), b_ref = f.field(9);
      alpha = f.raw(10);
      const u64 na = mul_or_fault(rank, in), nb = mul_or_fault(out, rank);
      a_blk = na > 0 ? f.param_block(a_ref, na) : nullptr;
      ga = na > 0 ? f.g_block(a_ref, na) : nullptr;
      b_blk = nb > 0 ? f.param_block(b_ref, nb) : nullptr;
      gbb = nb > 0 ? f.g_block(b_ref, nb) : nullptr;
    }
  }
  // Lipschitz scale: N the largest row sum of |W|, k* the first row attaining it.
  double norm = 0.0, scale = 1.0;
  u64 kstar = 0;
  if (code == op_dense_lipschitz) {
    const double cap = f.raw(7);
    for (u64 k = 0; k < out && in > 0; ++k) {
      double s = 0.0;
      for (u64 j = 0; j < in; ++j) s = s + std::fabs(wt[k * in + j]);
      if (s > norm) {
        norm = s;
        kstar = k;
      }
    }
    if (norm > cap) scale = cap / norm;
  }
  if (code == op_dense_monotone && in > 0) (void)f.raw(add_or_fault(6, in));
  // Scratch: z, delta, then t and dt (low rank) or G (Lipschitz).
  auto rest = f.scratch;
  const auto z = split_front(rest, out);
  const auto delta = split_front(rest, out);
  std::span<E> t, dt, gsum;
  if (rank > 0) {
    t = split_front(rest, rank);
    dt = split_front(rest, rank);
  }
  if (code == op_dense_lipschitz) {
    gsum = split_front(rest, nw);
    std::fill(gsum.begin(), gsum.end(), E{});
  }
  // Effective weights in f64, rounded once to the lane scalar.
  auto mask = [&](u64 j) { return f.program[f.start + 7 + j]; };
  auto weight = [&](u64 k, u64 j) -> double {
    const double w = wt[k * in + j];
    if (code == op_dense_monotone) {
      const double m = mask(j);
      return m != 0.0 ? m * std::fabs(w) : w;
    }
    if (code == op_dense_lipschitz) return w * scale;
    return w;
  };
  const u64 h = out / 3 + (out % 3 != 0 ? 1 : 0);
  check_range(0, mul_or_fault(f.rx, in), f.x.size());
  check_range(0, mul_or_fault(f.rx, in), f.dx.size());
  check_range(0, mul_or_fault(f.rx, out), f.dy.size());
  for (u64 r = 0; r < f.rx; ++r) {
    const E* x = f.x.data() + r * in;
    E* dx = f.dx.data() + r * in;
    const E* dy = f.dy.data() + r * out;
    for (u64 u = 0; u < rank; ++u) {
      E acc{};
      for (u64 j = 0; j < in; ++j) acc = acc + E::splat(static_cast<S>(a_blk[u * in + j])) * x[j];
      t[u] = acc;
      dt[u] = E{};
    }
    if (out == 0) continue;
    for (u64 k = 0; k < out; ++k) {
      E acc = E::splat(bias ? static_cast<S>(bias[k]) : S(0));
      for (u64 j = 0; j < in; ++j) acc = acc + E::splat(static_cast<S>(weight(k, j))) * x[j];
      for (u64 u = 0; u < rank; ++u)
        acc = acc + t[u] * E::splat(static_cast<S>(b_blk[k * rank + u] * alpha));
      z[k] = acc;
    }
    for (u64 k = 0; k < out; ++k) {
      E d;
      if (code != op_dense_monotone) {
        d = activation_derivative<S, L>(act, z[k]);
      } else if (act == 0) {
        d = E::splat(S(1));
      } else {
        for (std::size_t l = 0; l < L; ++l) {
          const double v = static_cast<double>(z[k].v[l]);
          double dv;
          if (k < h)
            dv = activation_with_derivatives(act, v)[1];
          else if (k < 2 * h)
            dv = activation_with_derivatives(act, -v)[1];
          else if (v < 0.0)
            dv = activation_with_derivatives(act, v + 1.0)[1];
          else
            dv = activation_with_derivatives(act, 1.0 - v)[1];
          d.v[l] = static_cast<S>(dv);
        }
      }
      delta[k] = d * dy[k];
    }
    for (u64 k = 0; k < out; ++k) {
      const E dk = delta[k];
      if (gb) gb[k] = gb[k] + dk;
      for (u64 j = 0; j < in; ++j) {
        const double w = wt[k * in + j];
        E& gwk = gw[k * in + j];
        if (code == op_dense_lowrank) {
          gwk = gwk + x[j] * dk;
          dx[j] = dx[j] + dk * E::splat(static_cast<S>(w));
        } else if (code == op_dense_monotone) {
          const double m = mask(j);
          if (m == 0.0) {
            gwk = gwk + (x[j] * dk) * E::splat(S(1));
            dx[j] = dx[j] + dk * E::splat(static_cast<S>(w));
          } else {
            const double sg = w > 0.0 ? 1.0 : w < 0.0 ? -1.0 : 0.0;
            gwk = gwk + (x[j] * dk) * E::splat(static_cast<S>(m * sg));
            dx[j] = dx[j] + dk * E::splat(static_cast<S>(m * std::fabs(w)));
          }
        } else {
          gsum[k * in + j] = gsum[k * in + j] + x[j] * dk;
          dx[j] = dx[j] + dk * E::splat(static_cast<S>(w * scale));
        }
      }
      for (u64 u = 0; u < rank; ++u) {
        const double bku = b_blk[k * rank + u];
        gbb[k * rank + u] = gbb[k * rank + u] + (t[u] * dk) * E::splat(static_cast<S>(alpha));
        dt[u] = dt[u] + dk * E::splat(static_cast<S>(bku * alpha));
      }
    }
    for (u64 u = 0; u < rank; ++u)
      for (u64 j = 0; j < in; ++j) {
        ga[u * in + j] = ga[u * in + j] + x[j] * dt[u];
        dx[j] = dx[j] + dt[u] * E::splat(static_cast<S>(a_blk[u * in + j]));
      }
  }
  if (code == op_dense_lipschitz && nw > 0) {
    E gamma{};
    for (u64 k = 0; k < out; ++k)
      for (u64 j = 0; j < in; ++j) {
        const E gk = gsum[k * in + j];
        gw[k * in + j] = gw[k * in + j] + E::splat(static_cast<S>(scale)) * gk;
        gamma = gamma + gk * E::splat(static_cast<S>(wt[k * in + j]));
      }
    if (scale < 1.0) {
      gamma = gamma * E::splat(static_cast<S>(-scale / norm));
      for (u64 j = 0; j < in; ++j) {
        const double w = wt[kstar * in + j];
        const S sg = w > 0.0 ? S(1) : w < 0.0 ? S(-1) : S(0);
        gw[kstar * in + j] = gw[kstar * in + j] + gamma * E::splat(sg);
      }
    }
  }
}

// ---- op_icnn ---------------------------------------------------------------------------------------

template <class E, class P, class G>
void reverse_icnn(const ReverseFrame<E, P, G>& f) {
  const u64 zw = f.field(2), out = f.field(3), wz_ref = f.field(4), wx_ref = f.field(5);
  const OptionalRef b = f.opt(6);
  const std::uint32_t act = f.act(7);
  if (f.rx == 0 || out == 0) return;
  const u64 w0 = f.w0;
  const P* wz = zw > 0 ? f.param_block(wz_ref, mul_or_fault(out, zw)) : nullptr;
  const P* wx = w0 > 0 ? f.param_block(wx_ref, mul_or_fault(out, w0)) : nullptr;
  const P* bias = b.present ? f.param_block(b.offset, out) : nullptr;
  G* gz = wz ? f.g_block(wz_ref, mul_or_fault(out, zw)) : nullptr;
  G* gx = wx ? f.g_block(wx_ref, mul_or_fault(out, w0)) : nullptr;
  G* gb = bias ? f.g_block(b.offset, out) : nullptr;
  const auto dx0 = f.dx0();
  for (u64 r = 0; r < f.rx; ++r) {
    if (zw > 0) {
      check_range(mul_or_fault(r, zw), zw, f.x.size());
      check_range(r * zw, zw, f.dx.size());
    }
    if (w0 > 0) check_range(mul_or_fault(r, w0), w0, f.x0.size());
    check_range(mul_or_fault(r, out), out, f.dy.size());
    for (u64 o = 0; o < out; ++o) {
      const E g = f.dy[r * out + o] * activation_derivative(act, icnn_pre(f, r, o, zw, wz, wx, bias));
      if (gb) add_term(gb[o], g);
      for (u64 j = 0; j < zw; ++j) {
        const double w = static_cast<double>(wz[o * zw + j]);
        add_factor_scaled(gz[o * zw + j], g, f.x[r * zw + j], w > 0.0 ? 1.0 : w < 0.0 ? -1.0 : 0.0);
        f.dx[r * zw + j] += scaled(g, std::fabs(w));
      }
      for (u64 j = 0; j < w0; ++j) {
        add_factor(gx[o * w0 + j], g, f.x0[r * w0 + j]);
        dx0[r * w0 + j] += scaled(g, static_cast<double>(wx[o * w0 + j]));
      }
    }
  }
}

// ---- op_activation ---------------------------------------------------------------------------------

template <class E, class P, class G>
void reverse_activation(const ReverseFrame<E, P, G>& f) {
  const std::uint32_t act = f.act(2);
  const u64 n = mul_or_fault(f.rx, f.ex);
  if (n == 0) return;
  check_range(0, n, f.dy.size());
  check_range(0, n, f.dx.size());
  for (u64 i = 0; i < n; ++i) f.dx[i] += f.dy[i] * activation_derivative(act, f.x[i]);
}

}  // namespace corvane::nn
