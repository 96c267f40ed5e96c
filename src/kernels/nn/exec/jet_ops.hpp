#pragma once
// The jet forward cases: every operation of network programs but the spectral mixer (whose kernels
// serve lanes and jets alike, spectral_mixer.hpp), on J elements with parameters of type P. Each computes the lane kinds' function with its value
// coefficient and carries the first and second Taylor coefficients along; parameters, literals and
// program constants are constant jets. The jet tape pass runs these same cases, and the jet reverse
// recomputes its intermediates with them.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include "kernels/nn/exec/jet_kernels.hpp"
#include "kernels/nn/exec/ops_attention.hpp"
#include "kernels/nn/exec/ops_features.hpp"
#include "kernels/nn/exec/ops_norm.hpp"
#include "kernels/nn/exec/ops_physics.hpp"
#include "kernels/nn/exec/ops_stage.hpp"
#include "kernels/nn/exec/record_frame.hpp"
#include "math/elementary.hpp"
#include "math/lanes/phys.hpp"
#include "math/lanes/physics_rules.hpp"
#include "math/trig.hpp"

namespace corvane::nn {

template <class P, class J = Jet2>
using JetFrame = RecordFrame<J, P>;

// ---- weighted layers -----------------------------------------------------------------------------

template <class J, class P>
void jet_dense_case(const JetFrame<P, J>& f) {
  const u64 in = f.field(2), out = f.field(3), w = f.field(4);
  const OptionalRef b = f.opt(5);
  const std::uint32_t act = f.act(6);
  if (f.rx == 0) return;
  dense_rows_jet<J, P>(*f.params, f.x, f.rx, in, w, b, out, f.y);
  const u64 n = mul_or_fault(f.rx, out);
  for (u64 k = 0; k < n; ++k) f.y[k] = activation_jet(act, f.y[k]);
}

// The weight of input i of unit j in the low-rank, monotone and Lipschitz layers.
template <class P>
struct DenseVariant {
  u64 code = 0, in = 0, out = 0, rank = 0;
  const P* wt = nullptr;
  const P* bias = nullptr;
  const P* a_blk = nullptr;
  const P* b_blk = nullptr;
  double alpha = 0.0, scale = 1.0;
  std::span<const double> program;
  u64 start = 0;

  double weight(u64 j, u64 i) const {
    double w = static_cast<double>(wt[j * in + i]);
    if (code == op_dense_monotone) {
      const double m = program[start + 7 + i];
      if (m != 0.0) w = m * std::fabs(w);
    } else if (code == op_dense_lipschitz) {
      w = w * scale;
    }
    return w;
  }
};

template <class J, class P>
DenseVariant<P> decode_dense_variant(const JetFrame<P, J>& f, u64 code) {
  DenseVariant<P> v;
  v.code = code;
  v.in = f.field(2);
  v.out = f.field(3);
  const u64 w_ref = f.field(4);
  const OptionalRef b = f.opt(5);
  v.program = f.program;
  v.start = f.start;
  if (code == op_dense_lipschitz) {
    const double cap = f.raw(7);
    double n = 0.0;
    if (v.out > 0 && v.in > 0) {
      const P* wt = f.param_block(w_ref, mul_or_fault(v.out, v.in));
      for (u64 j = 0; j < v.out; ++j) {
        double s = 0.0;
        for (u64 i = 0; i < v.in; ++i) s = s + std::fabs(static_cast<double>(wt[j * v.in + i]));
        if (s > n) n = s;
      }
    }
    if (n > cap) v.scale = cap / n;
  }
  if (f.rx == 0) return v;
  v.wt = v.in > 0 && v.out > 0 ? f.param_block(w_ref, mul_or_fault(v.out, v.in)) : nullptr;
  v.bias = b.present && v.out > 0 ? f.param_block(b.offset, v.out) : nullptr;
  if (code == op_dense_monotone && v.in > 0 && v.out > 0) (void)f.raw(add_or_fault(6, v.in));
  if (code == op_dense_lowrank && v.out > 0) {
    v.rank = f.field(7);
    const u64 a_ref = f.field(8), b_ref = f.field(9);
    v.alpha = f.raw(10);
    if (v.rank > 0) {
      v.a_blk = v.in > 0 ? f.param_block(a_ref, mul_or_fault(v.rank, v.in)) : nullptr;
      v.b_blk = f.param_block(b_ref, mul_or_fault(v.out, v.rank));
    }
  }
  return v;
}

// The pre-activation of unit j of a row: bias, the weighted inputs, then the low-rank terms.
template <class J, class P>
J dense_variant_pre(const DenseVariant<P>& v, const J* xr, u64 j) {
  J z = jet_const<J>(v.bias ? static_cast<double>(v.bias[j]) : 0.0);
  for (u64 i = 0; i < v.in; ++i) z += v.weight(j, i) * xr[i];
  for (u64 k = 0; k < v.rank; ++k) {
    J t{};
    for (u64 i = 0; i < v.in; ++i) t += static_cast<double>(v.a_blk[k * v.in + i]) * xr[i];
    z += (static_cast<double>(v.b_blk[j * v.rank + k]) * v.alpha) * t;
  }
  return z;
}

// (f, f', f'', f''') of the monotone layer's activation of unit j among `out`: the first third
// act(z), the second -act(-z), the last the bounded pair act(z + 1) - act(1) / act(1) - act(1 - z).
inline Derivatives4 monotone_activation(std::uint32_t act, u64 j, u64 out, double z) {
  const u64 g = out / 3 + (out % 3 != 0 ? 1 : 0);
  const int group = j < g ? 0 : j < 2 * g ? 1 : 2;
  if (group == 0) return activation_with_derivatives(act, z);
  if (group == 1) {
    const Derivatives4 d = activation_with_derivatives(act, -z);
    return {-d[0], d[1], -d[2], d[3]};
  }
  const double one = activation_value_f64(act, 1.0);
  if (z < 0.0) {
    const Derivatives4 d = activation_with_derivatives(act, z + 1.0);
    return {activation_value_f64(act, z + 1.0) - one, d[1], d[2], d[3]};
  }
  const Derivatives4 d = activation_with_derivatives(act, 1.0 - z);
  return {one - activation_value_f64(act, 1.0 - z), d[1], -d[2], d[3]};
}

// f(z), f', f'', f''' of a variant layer's unit j at pre-activation value z.
inline Derivatives4 variant_activation(u64 code, std::uint32_t act, u64 j, u64 out, double z) {
  if (code == op_dense_monotone) {
    if (act == 0) return {z, 1.0, 0.0, 0.0};
    return monotone_activation(act, j, out, z);
  }
  if (!is_activation(act)) return {z, 1.0, 0.0, 0.0};
  Derivatives4 d = activation_with_derivatives(act, z);
  d[0] = activation_value_f64(act, z);
  return d;
}

template <class J, class P>
void jet_dense_variant_case(const JetFrame<P, J>& f, u64 code) {
  const DenseVariant<P> v = decode_dense_variant(f, code);
  const std::uint32_t act = f.act(6);
  if (f.rx == 0) return;
  for (u64 r = 0; r < f.rx; ++r) {
    check_range(mul_or_fault(r, v.in), v.in, f.x.size());
    for (u64 j = 0; j < v.out; ++j) {
      const J z = dense_variant_pre(v, f.x.data() + r * v.in, j);
      const Derivatives4 d = variant_activation(code, act, j, v.out, z.c0);
      const u64 at = add_or_fault(mul_or_fault(r, v.out), j);
      if (at >= f.y.size()) fault(format_message("output element {} out of range for {}", at, f.y.size()));
      f.y[at] = pointwise(z, d[0], d[1], d[2]);
    }
  }
}

// op_icnn: y = act(b + |Wz| z + Wx x0).
template <class J, class P>
J icnn_pre(const JetFrame<P, J>& f, u64 r, u64 o, u64 zw, u64 out, const P* wz, const P* wx, const P* bias) {
  (void)out;
  J a = jet_const<J>(bias ? static_cast<double>(bias[o]) : 0.0);
  for (u64 j = 0; j < zw; ++j) a += std::fabs(static_cast<double>(wz[o * zw + j])) * f.x[r * zw + j];
  for (u64 j = 0; j < f.w0; ++j) a += static_cast<double>(wx[o * f.w0 + j]) * f.x0[r * f.w0 + j];
  return a;
}

template <class J, class P>
void jet_icnn_case(const JetFrame<P, J>& f) {
  const u64 zw = f.field(2), out = f.field(3), wz_ref = f.field(4), wx_ref = f.field(5);
  const OptionalRef b = f.opt(6);
  const std::uint32_t act = f.act(7);
  if (f.rx == 0 || out == 0) return;
  const P* wz = zw > 0 ? f.param_block(wz_ref, mul_or_fault(out, zw)) : nullptr;
  const P* wx = f.w0 > 0 ? f.param_block(wx_ref, mul_or_fault(out, f.w0)) : nullptr;
  const P* bias = b.present ? f.param_block(b.offset, out) : nullptr;
  for (u64 r = 0; r < f.rx; ++r) {
    if (zw > 0) check_range(mul_or_fault(r, zw), zw, f.x.size());
    if (f.w0 > 0) check_range(mul_or_fault(r, f.w0), f.w0, f.x0.size());
    check_range(mul_or_fault(r, out), out, f.y.size());
    for (u64 o = 0; o < out; ++o) f.y[r * out + o] = activation_jet(act, icnn_pre(f, r, o, zw, out, wz, wx, bias));
  }
}

template <class J, class P>
void jet_activation_case(const JetFrame<P, J>& f) {
  const std::uint32_t act = f.act(2);
  const u64 n = mul_or_fault(f.rx, f.ex);
  if (n == 0) return;
  check_range(0, n, f.y.size());
  for (u64 k = 0; k < n; ++k) f.y[k] = activation_jet(act, f.x[k]);
}

// ---- features ------------------------------------------------------------------------------------

// sin and cos of a jet: (sin t, cos t) with derivatives (cos, -sin) and (-sin, -cos).
template <class J>
J sin_jet(J t) {
  const double s = math::sin(t.c0), c = math::cos(t.c0);
  return pointwise(t, s, c, -s);
}
template <class J>
J cos_jet(J t) {
  const double s = math::sin(t.c0), c = math::cos(t.c0);
  return pointwise(t, c, -s, -c);
}

template <class J, class P>
void jet_fourier_case(const JetFrame<P, J>& f) {
  const u64 in = f.field(2), k = f.field(3), b_ref = f.field(4);
  (void)f.raw(5);
  if (f.rx == 0) return;
  const bool copy = f.field(5) != 0 && in != 0;
  const P* bw = in > 0 && k > 0 ? f.param_block(b_ref, mul_or_fault(k, in)) : nullptr;
  const u64 k2 = mul_or_fault(k, 2);
  for (u64 r = 0; r < f.rx; ++r) {
    check_range(mul_or_fault(r, in), in, f.x.size());
    const u64 at = mul_or_fault(r, f.ey);
    check_range(at, add_or_fault(k2, copy ? in : 0), f.y.size());
    const J* xr = f.x.data() + r * in;
    for (u64 q = 0; q < k; ++q) {
      J t{};
      for (u64 j = 0; j < in; ++j) t += (static_cast<double>(bw[q * in + j]) * kTwoPi) * xr[j];
      f.y[at + q] = sin_jet(t);
      f.y[at + k + q] = cos_jet(t);
    }
    if (copy) std::copy_n(xr, in, f.y.data() + at + k2);
  }
}

template <class J, class P>
void jet_rff_case(const JetFrame<P, J>& f) {
  const u64 in = f.field(2), m = f.field(3), o_ref = f.field(4), ph_ref = f.field(5), th_ref = f.field(6);
  const double s = math::exp(-f.param64(th_ref));
  const double c = std::sqrt(2.0 / static_cast<double>(m));
  if (f.rx == 0) return;
  const P* om = in > 0 && m > 0 ? f.param_block(o_ref, mul_or_fault(m, in)) : nullptr;
  const P* ph = m > 0 ? f.param_block(ph_ref, m) : nullptr;
  for (u64 r = 0; r < f.rx; ++r) {
    check_range(mul_or_fault(r, in), in, f.x.size());
    check_range(mul_or_fault(r, m), m, f.y.size());
    const J* xr = f.x.data() + r * in;
    for (u64 q = 0; q < m; ++q) {
      J t{};
      for (u64 j = 0; j < in; ++j) t += (s * static_cast<double>(om[q * in + j])) * xr[j];
      f.y[r * m + q] = c * cos_jet(add_const(t, static_cast<double>(ph[q])));
    }
  }
}

// ---- statistics, normalisations ------------------------------------------------------------------

template <class J, class P>
void jet_layer_norm_case(const JetFrame<P, J>& f) {
  const u64 w = f.field(2);
  const OptionalRef a = f.opt(3), b = f.opt(4);
  if (f.rx == 0) return;
  const auto xhat = f.take_scratch(w);
  const P* gamma = a.present && w > 0 ? f.param_block(a.offset, w) : nullptr;
  const P* beta = b.present && w > 0 ? f.param_block(b.offset, w) : nullptr;
  for (u64 r = 0; r < f.rx; ++r) {
    check_range(mul_or_fault(r, w), w, f.x.size());
    check_range(r * w, w, f.y.size());
    layer_norm_row_jet(f.x.data() + r * w, w, xhat);
    for (u64 c = 0; c < w; ++c) {
      const J g = gamma ? static_cast<double>(gamma[c]) * xhat[c] : xhat[c];
      f.y[r * w + c] = add_const(g, beta ? static_cast<double>(beta[c]) : 0.0);
    }
  }
}

template <class J, class P>
void jet_bounds_case(const JetFrame<P, J>& f) {
  const double lo = f.raw(2), d = f.raw(3) - lo;
  const u64 n = mul_or_fault(f.rx, f.ex);
  if (n == 0) return;
  check_range(0, n, f.y.size());
  for (u64 e = 0; e < n; ++e) {
    const Derivatives4 s = smooth_activation_with_derivatives(act_sigmoid, f.x[e].c0);
    f.y[e] = add_const(d * pointwise(f.x[e], s[0], s[1], s[2]), lo);
  }
}

template <class J, class P>
void jet_softmax_case(const JetFrame<P, J>& f) {
  const double scale = 1.0 / f.raw(2);
  if (f.rx == 0 || f.ex == 0) return;
  for (u64 r = 0; r < f.rx; ++r) {
    const u64 at = mul_or_fault(r, f.ex);
    check_range(at, f.ex, f.x.size());
    check_range(at, f.ex, f.y.size());
    std::copy_n(f.x.data() + at, f.ex, f.y.data() + at);
    softmax_jet(f.y.data() + at, f.ex, scale);
  }
}

template <class J, class P>
void jet_standardize_case(const JetFrame<P, J>& f) {
  const u64 w = f.field(2), h = f.field(3), k = f.field(4), dir = f.field(5);
  if (f.rx == 0 || w == 0) return;
  const P* sh = f.param_block(h, w);
  const P* sc = f.param_block(k, w);
  const u64 n = mul_or_fault(f.rx, w);
  check_range(0, n, f.x.size());
  check_range(0, n, f.y.size());
  for (u64 r = 0; r < f.rx; ++r)
    for (u64 c = 0; c < w; ++c) {
      const J x = f.x[r * w + c];
      const double shift = static_cast<double>(sh[c]), scale = static_cast<double>(sc[c]);
      f.y[r * w + c] = dir != 0 ? add_const(scale * x, shift) : (1.0 / scale) * add_const(x, -shift);
    }
}

template <class J>
J softplus_jet(J x) {
  const Derivatives4 d = smooth_activation_with_derivatives(act_softplus, x.c0);
  return pointwise(x, activation_value_f64(act_softplus, x.c0), d[1], d[2]);
}

template <class J, class P>
void jet_quantile_case(const JetFrame<P, J>& f) {
  if (f.ex == 0) return;
  const u64 n = mul_or_fault(f.rx, f.ex);
  check_range(0, n, f.x.size());
  check_range(0, n, f.y.size());
  for (u64 r = 0; r < f.rx; ++r) {
    const u64 at = r * f.ex;
    J p = f.x[at];
    f.y[at] = p;
    for (u64 j = 1; j < f.ex; ++j) {
      p += softplus_jet(f.x[at + j]);
      f.y[at + j] = p;
    }
  }
}

template <class J, class P>
void jet_group_norm_case(const JetFrame<P, J>& f) {
  const u64 groups = f.field(2);
  const OptionalRef a = f.opt(3), b = f.opt(4);
  const auto stats = f.take_scratch(mul_or_fault(groups, 2));
  group_norm_statistics_jet(f.x, f.rx, f.ex, groups, stats);
  const u64 c = f.ex / groups;
  if (f.rx == 0 || f.ex == 0) return;
  if (c == 0) fault("group norm with more groups than columns (division by zero)");
  const P* gamma = a.present ? f.param_block(a.offset, f.ex) : nullptr;
  const P* beta = b.present ? f.param_block(b.offset, f.ex) : nullptr;
  check_range(0, mul_or_fault(f.rx, f.ex), f.y.size());
  for (u64 r = 0; r < f.rx; ++r)
    for (u64 j = 0; j < f.ex; ++j) {
      const u64 q = j / c;
      if (2 * q + 1 >= stats.size()) fault("group statistics index out of range");
      const double g = gamma ? static_cast<double>(gamma[j]) : 1.0;
      const J z = (f.x[r * f.ex + j] - stats[2 * q]) * stats[2 * q + 1];
      f.y[r * f.ex + j] = add_const(g * z, beta ? static_cast<double>(beta[j]) : 0.0);
    }
}

template <class J, class P>
void jet_channel_stats_case(const JetFrame<P, J>& f) {
  channel_statistics_jet(f.x, f.rx, f.ex, f.y);
}

// ---- grid, table, time ---------------------------------------------------------------------------

// The parameter entry of table cell (row r, column c).
inline u64 table_entry(u64 r, u64 c, u64 groups, u64 per, u64 w, u64 layout, u64 width) {
  const u64 g = r / per;
  return layout == 1 ? add_or_fault(add_or_fault(w, g), mul_or_fault(c, groups))
                     : add_or_fault(add_or_fault(w, mul_or_fault(g, width)), c);
}

template <class J, class P>
void jet_table_case(const JetFrame<P, J>& f) {
  const u64 groups = f.field(2), per = f.field(3), w = f.field(4), layout = f.field(5);
  if (f.rx == 0 || f.ex == 0) return;
  if (per == 0) fault("table with zero rows per group (division by zero)");
  const u64 n = mul_or_fault(f.rx, f.ex);
  check_range(0, n, f.x.size());
  check_range(0, n, f.y.size());
  for (u64 r = 0; r < f.rx; ++r)
    for (u64 c = 0; c < f.ex; ++c)
      f.y[r * f.ex + c] = add_const(f.x[r * f.ex + c], f.param64(table_entry(r, c, groups, per, w, layout, f.ex)));
}

template <class J, class P>
void jet_time_aggregation_case(const JetFrame<P, J>& f) {
  const u64 steps = f.field(2), w = f.field(3);
  const OptionalRef freq = f.opt(4);
  time_aggregation_jet<J, P>(*f.params, f.x, f.ry, steps, f.ex, w, freq, f.y);
}

// ---- physics block -------------------------------------------------------------------------------

// The registers of one row as jets: the lane kinds' instructions, nonlinear ones by the pointwise
// rule, max, min and select routed on the values exactly as the lane kinds route them.
template <class J, class P>
void physics_registers_jet(const PhysicsBlock& block, std::span<const J> x, const ParameterView<P>& params,
                           std::span<J> regs) {
  check_range(0, block.n, regs.size());
  for (u64 k = 0; k < block.n; ++k) {
    const u64 b = block.first + 6 * k;
    const std::uint32_t code = physics_code(block.entry(b));
    auto reg = [&](u64 q) -> J { return regs[block.register_at(q)]; };
    J out;
    switch (code) {
      case phys_const:
        out = jet_const<J>(block.entry(b + 1));
        break;
      case phys_input: {
        const u64 c = physics_register_index(block.entry(b + 1));
        if (c >= x.size()) fault(format_message("physics column {} out of range for {}", c, x.size()));
        out = x[c];
        break;
      }
      case phys_param:
        out = jet_const<J>(params[physics_register_index(block.entry(b + 1))]);
        break;
      case phys_add: out = reg(b + 1) + reg(b + 2); break;
      case phys_sub: out = reg(b + 1) - reg(b + 2); break;
      case phys_mul: out = reg(b + 1) * reg(b + 2); break;
      case phys_div: out = reg(b + 1) * reciprocal_jet(reg(b + 2)); break;
      case phys_max: {
        const J a = reg(b + 1), c = reg(b + 2);
        out = phys_max_takes_first(a.c0, c.c0) ? a : c;
        break;
      }
      case phys_min: {
        const J a = reg(b + 1), c = reg(b + 2);
        out = phys_min_takes_first(a.c0, c.c0) ? a : c;
        break;
      }
      case phys_neg: out = -reg(b + 1); break;
      case phys_select: {
        const J r1 = reg(b + 1), r2 = reg(b + 2);
        const double a4 = block.entry(b + 4);
        const J r3 = reg(b + 3), r5 = reg(b + 5);
        out = phys_select_takes_third(r1.c0, r2.c0, a4) ? r3 : r5;
        break;
      }
      default: {
        const double p = block.entry(b + 2);
        const J x1 = reg(b + 1);
        const Derivatives4 d = physics_unary_with_derivatives(code, x1.c0, p);
        out = pointwise(x1, code == phys_tanh ? d[0] : physics_unary_value(code, x1.c0, p), d[1], d[2]);
        break;
      }
    }
    regs[k] = out;
  }
}

template <class J, class P>
void jet_physics_case(const JetFrame<P, J>& f) {
  const u64 n = f.field(4), m = f.field(3);
  const auto regs = f.take_scratch(n);
  if (f.rx == 0) return;
  const PhysicsBlock block{f.program, add_or_fault(f.start, 5), n};
  const u64 outputs = add_or_fault(block.first, mul_or_fault(n, 6));
  for (u64 row = 0; row < f.rx; ++row) {
    const u64 at = mul_or_fault(row, f.ex);
    check_range(at, f.ex, f.x.size());
    physics_registers_jet<J, P>(block, f.x.subspan(at, f.ex), *f.params, regs);
    for (u64 j = 0; j < m; ++j) {
      const u64 t = saturating_uint64(block.entry(add_or_fault(outputs, j)));
      if (t >= n) fault(format_message("physics output register {} out of range for {}", t, n));
      const u64 o = add_or_fault(mul_or_fault(row, m), j);
      if (o >= f.y.size()) fault(format_message("output element {} out of range for {}", o, f.y.size()));
      f.y[o] = regs[t];
    }
  }
}

// ---- attention -----------------------------------------------------------------------------------

// The softmax weights of query row t over nk keys in the head whose columns start at c0.
template <class J>
void attention_scores_row_jet(std::span<const J> q, std::span<const J> k, u64 t, u64 c0, u64 d,
                                     u64 width, u64 nk, double sigma, J* score) {
  const J* qt = q.data() + t * width + c0;
  for (u64 i = 0; i < nk; ++i) {
    const J* ki = k.data() + i * width + c0;
    J acc{};
    for (u64 c = 0; c < d; ++c) acc += ki[c] * qt[c];
    score[i] = sigma * acc;
  }
  softmax_jet(score, nk, 1.0);
}

template <class J, class P>
void attention_core_jet(const ParameterView<P>& params, const AttentionRecord& rec, std::span<const J> xq,
                        u64 nq, u64 xw, std::span<const J> kv, u64 nk, u64 kvw, std::span<J> q,
                        std::span<J> k, std::span<J> v, std::span<J> a, std::span<J> score) {
  const u64 width = rec.width;
  dense_rows_jet<J, P>(params, xq, nq, xw, rec.wq, rec.bq, width, q);
  dense_rows_jet<J, P>(params, kv, nk, kvw, rec.wk, rec.bk, width, k);
  dense_rows_jet<J, P>(params, kv, nk, kvw, rec.wv, rec.bv, width, v);
  if (rec.heads == 0) fault("attention with zero heads (division by zero)");
  const u64 d = width / rec.heads;
  const double sigma = 1.0 / std::sqrt(static_cast<double>(d));
  if (nq == 0) return;
  if (nk == 0) fault("attention without key rows");
  check_range(0, mul_or_fault(nq, width), a.size());
  check_range(0, nk, score.size());
  for (u64 t = 0; t < nq; ++t)
    for (u64 c = rec.heads * d; c < width; ++c) a[t * width + c] = J{};
  const std::span<const J> qc(q), kc(k);
  for (u64 h = 0; h < rec.heads; ++h) {
    const u64 c0 = h * d;
    for (u64 t = 0; t < nq; ++t) {
      attention_scores_row_jet(qc, kc, t, c0, d, width, nk, sigma, score.data());
      for (u64 c = 0; c < d; ++c) {
        J acc{};
        for (u64 i = 0; i < nk; ++i) acc += v[i * width + c0 + c] * score[i];
        a[t * width + c0 + c] = acc;
      }
    }
  }
}

// Q, K, V, the attention result and one score row, carved from the front of the scratch.
template <class J>
struct AttentionViewsJet {
  std::span<J> q, k, v, a, score, rest;
};
template <class J>
AttentionViewsJet<J> attention_views_jet(std::span<J> scratch, u64 nq, u64 nk, u64 width) {
  AttentionViewsJet<J> w;
  auto rest = scratch;
  w.q = split_front(rest, mul_or_fault(nq, width));
  w.k = split_front(rest, mul_or_fault(nk, width));
  w.v = split_front(rest, mul_or_fault(nk, width));
  w.a = split_front(rest, mul_or_fault(nq, width));
  w.score = split_front(rest, nk);
  w.rest = rest;
  return w;
}

template <class J, class P>
void attention_forward_jet(const ParameterView<P>& params, const AttentionRecord& rec, std::span<const J> xq,
                           u64 nq, u64 xw, std::span<const J> kv, u64 nk, u64 kvw, std::span<J> y,
                           std::span<J> scratch) {
  const AttentionViewsJet<J> w = attention_views_jet(scratch, nq, nk, rec.width);
  attention_core_jet<J, P>(params, rec, xq, nq, xw, kv, nk, kvw, w.q, w.k, w.v, w.a, w.score);
  if (nq == 0) return;
  dense_rows_jet<J, P>(params, std::span<const J>(w.a), nq, rec.width, rec.wo, rec.bo, rec.width, y);
}

// The query and key/value rows an attention record reads (the pooled seed row lives in `seed`).
template <class J>
struct AttentionOperands {
  std::span<const J> xq;
  u64 nq = 0, xw = 0;
  std::span<const J> kv;
  u64 nk = 0, kvw = 0;
  std::span<J> scratch;  // what remains after the seed row
};

template <class J, class P>
AttentionOperands<J> attention_operands(const JetFrame<P, J>& f, u64 code, const AttentionRecord& rec) {
  AttentionOperands<J> o{f.x, f.rx, f.ex, f.x, f.rx, f.ex, f.scratch};
  if (code == op_cross_attention) {
    o.kv = f.context;
    o.nk = f.plan->context_rows;
    o.kvw = f.plan->context_width;
  } else if (code == op_attention_pool) {
    const u64 seed = f.field(4);
    auto rest = f.scratch;
    const auto row = split_front(rest, rec.width);
    for (u64 i = 0; i < rec.width; ++i) row[i] = jet_const<J>(f.param64(add_or_fault(seed, i)));
    o.xq = row;
    o.nq = 1;
    o.xw = rec.width;
    o.scratch = rest;
  } else if (code == op_prefix_attention) {
    const u64 k = f.field(4);
    const u64 n = mul_or_fault(k, f.ex);
    if (n > f.x.size()) fault(format_message("prefix of {} rows beyond {} input rows", k, f.rx));
    o.kv = f.x.subspan(0, n);
    o.nk = k;
  }
  return o;
}

template <class J, class P>
void jet_attention_case(const JetFrame<P, J>& f, u64 code) {
  const bool extra = code == op_attention_pool || code == op_prefix_attention;
  const AttentionRecord rec = decode_attention_record(f.program, f.start, extra ? 3 : 2);
  const AttentionOperands<J> o = attention_operands(f, code, rec);
  attention_forward_jet<J, P>(*f.params, rec, o.xq, o.nq, o.xw, o.kv, o.nk, o.kvw, f.y, o.scratch);
}

// ---- slice attention -----------------------------------------------------------------------------

// Every step of slice attention before the output projection, each intermediate left in its view.
template <class J, class P>
void slice_attention_tape_jet(const ParameterView<P>& params, const SliceAttentionRecord& rec,
                              std::span<const J> x, u64 rows, const SliceAttentionViews<J>& v) {
  const u64 nh = rec.heads, d = rec.head_width, m = rec.slices, hd = nh * d;
  const std::span<const J> assign(v.assign_features), values(v.value_features);
  dense_rows_jet<J, P>(params, x, rows, rec.width, rec.wfx, rec.bfx, hd, v.assign_features);
  dense_rows_jet<J, P>(params, x, rows, rec.width, rec.wx, rec.bx, hd, v.value_features);
  for (u64 n = 0; n < rows; ++n)
    for (u64 h = 0; h < nh; ++h) {
      const auto w = v.slice_weights.subspan((n * nh + h) * m, m);
      dense_rows_jet<J, P>(params, assign.subspan(n * hd + h * d, d), 1, d, rec.wslice, rec.bslice, m, w);
      softmax_jet(w.data(), m, 1.0 / params[add_or_fault(rec.temperature, h)]);
    }
  const double c = 1.0 / std::sqrt(static_cast<double>(d));
  for (u64 h = 0; h < nh; ++h) {
    for (u64 g = 0; g < m; ++g) {
      J mass{};
      for (u64 n = 0; n < rows; ++n) mass += v.slice_weights[(n * nh + h) * m + g];
      mass = add_const(mass, 1e-5);
      v.slice_mass[h * m + g] = mass;
      const J r = reciprocal_jet(mass);
      for (u64 j = 0; j < d; ++j) {
        J t{};
        for (u64 n = 0; n < rows; ++n) t += v.slice_weights[(n * nh + h) * m + g] * values[n * hd + h * d + j];
        v.token_sums[(h * m + g) * d + j] = t;
        v.slice_tokens[(h * m + g) * d + j] = r * t;
      }
    }
    const std::span<const J> tokens = std::span<const J>(v.slice_tokens).subspan(h * m * d, m * d);
    const auto qh = v.slice_queries.subspan(h * m * d, m * d);
    const auto kh = v.slice_keys.subspan(h * m * d, m * d);
    const auto vh = v.slice_values.subspan(h * m * d, m * d);
    dense_rows_jet<J, P>(params, tokens, m, d, rec.wq, OptionalRef{}, d, qh);
    dense_rows_jet<J, P>(params, tokens, m, d, rec.wk, OptionalRef{}, d, kh);
    dense_rows_jet<J, P>(params, tokens, m, d, rec.wv, OptionalRef{}, d, vh);
    for (u64 i = 0; i < m; ++i) {
      J* sc = v.slice_scores.data() + (h * m + i) * m;
      for (u64 k = 0; k < m; ++k) {
        J acc{};
        for (u64 j = 0; j < d; ++j) acc += qh[i * d + j] * kh[k * d + j];
        sc[k] = c * acc;
      }
      softmax_jet(sc, m, 1.0);
      for (u64 j = 0; j < d; ++j) {
        J acc{};
        for (u64 k = 0; k < m; ++k) acc += sc[k] * vh[k * d + j];
        v.slice_outputs[(h * m + i) * d + j] = acc;
      }
    }
  }
  for (u64 n = 0; n < rows; ++n)
    for (u64 h = 0; h < nh; ++h)
      for (u64 j = 0; j < d; ++j) {
        J acc{};
        for (u64 g = 0; g < m; ++g)
          acc += v.slice_weights[(n * nh + h) * m + g] * v.slice_outputs[(h * m + g) * d + j];
        v.row_outputs[n * hd + h * d + j] = acc;
      }
}

template <class J, class P>
void jet_slice_attention_case(const JetFrame<P, J>& f) {
  const SliceAttentionRecord rec = decode_slice_attention_record(f.program, f.start);
  const auto views = slice_attention_views<J>(f.scratch, f.rx, rec);
  slice_attention_tape_jet<J, P>(*f.params, rec, f.x, f.rx, views);
  dense_rows_jet<J, P>(*f.params, std::span<const J>(views.row_outputs), f.rx,
                    mul_or_fault(rec.heads, rec.head_width), rec.wout, rec.bout, rec.width, f.y);
}

}  // namespace corvane::nn
