#pragma once
// The jet forward cases of the weighted layers, on J elements with parameters of type P: each
// computes the lane kinds' function with its value coefficient and carries the first and second
// Taylor coefficients along; parameters, literals and program constants are constant jets. Every
// other operation's case is written once for lane groups and jets (ops_*.hpp, spectral_mixer.hpp).
// The jet tape pass runs these same cases, and the jet reverse recomputes its intermediates with them.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include "kernels/nn/exec/jet_kernels.hpp"
#include "kernels/nn/exec/ops_attention.hpp"
#include "kernels/nn/exec/ops_dense.hpp"
#include "kernels/nn/exec/ops_features.hpp"
#include "kernels/nn/exec/ops_norm.hpp"
#include "kernels/nn/exec/ops_physics.hpp"
#include "kernels/nn/exec/ops_stage.hpp"
#include "kernels/nn/exec/record_frame.hpp"
#include "kernels/nn/lanes/phys.hpp"
#include "kernels/nn/lanes/physics_rules.hpp"
#include "math/elementary.hpp"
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
  dense_rows(*f.params, f.x, f.rx, in, w, b, out, f.y);
  activation_jet_row(act, f.y.data(), mul_or_fault(f.rx, out));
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
    for (u64 o = 0; o < out; ++o) f.y[r * out + o] = activation_jet(act, icnn_pre(f, r, o, zw, wz, wx, bias));
  }
}

template <class J, class P>
void jet_activation_case(const JetFrame<P, J>& f) {
  const std::uint32_t act = f.act(2);
  const u64 n = mul_or_fault(f.rx, f.ex);
  if (n == 0) return;
  check_range(0, n, f.y.size());
  check_range(0, n, f.x.size());
  std::copy_n(f.x.data(), n, f.y.data());
  activation_jet_row(act, f.y.data(), n);
}

}  // namespace corvane::nn
