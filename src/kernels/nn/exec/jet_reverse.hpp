#pragma once
// The jet reverse rules that keep their own form beside the lane groups': dense rows, the dense
// variants, random Fourier features and channel statistics, where the lane rule rounds in another
// order (blocked rows and fused f32 steps, sums kept per row, the feature argument formed as
// u s + phase, another grouping of the statistics' terms). Each is the plain reverse rule evaluated
// in jet arithmetic (forward quantities recomputed from the stages with the jet forward's kernels,
// except the dense layer's derivative jet where its stored output gives it; every product of a
// cotangent and a forward jet truncated). A parameter is a constant jet, so its
// cotangent is entry 2 of its cotangent jet: the pairing of the incoming cotangent with what the
// parameter multiplied. Every other operation's rule serves lane groups and jets alike
// (reverse_*.hpp).

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kernels/nn/exec/jet_ops.hpp"
#include "kernels/nn/exec/reverse_dense.hpp"
#include "kernels/nn/exec/reverse_frame.hpp"
#include "kernels/nn/lanes/physics_rules.hpp"
#include "math/elementary.hpp"
#include "math/trig.hpp"

namespace corvane::nn {

template <class P>
using JetReverseFrame = ReverseFrame<Jet2, P, double>;

// ---- weighted layers -----------------------------------------------------------------------------

template <class P>
void jet_reverse_dense(const JetReverseFrame<P>& f) {
  auto d = dense_reverse_record(f);
  const u64 in = d.in, out = d.out;
  const auto g = f.take_scratch(out);
  if (f.rx == 0 || out == 0) return;
  d.bind_blocks(f);
  const P* wt = d.wt;
  double *gw = d.gw, *gb = d.gb;
  const bool from_output = derivative_from_output(d.act);
  for (u64 r = 0; r < f.rx; ++r) {
    const u64 at = mul_or_fault(r, out);
    check_range(at, out, f.dy.size());
    if (from_output) {
      cotangents_from_stored_output(f, d.act, at, out, g);
    } else {
      dense_rows(*f.params, f.x.subspan(r * in, in), 1, in, d.w_ref, d.b, out, g);
      for (u64 o = 0; o < out; ++o) g[o] = f.dy[at + o] * activation_derivative(d.act, g[o]);
    }
    const Jet2* xr = f.x.data() + r * in;
    Jet2* dx = f.dx.data() + r * in;
    for (u64 o = 0; o < out; ++o) {
      if (gb) gb[o] += g[o].c2;
      for (u64 k = 0; k < in; ++k) gw[o * in + k] += pairing(g[o], xr[k]);
      for (u64 k = 0; k < in; ++k) dx[k] += static_cast<double>(wt[o * in + k]) * g[o];
    }
  }
}

template <class P>
void jet_reverse_dense_variant(const JetReverseFrame<P>& f, u64 code) {
  const DenseVariant<P> v = decode_dense_variant(f, code);
  const std::uint32_t act = f.act(6);
  const u64 in = v.in, out = v.out, rank = v.rank;
  auto rest = f.scratch;
  const auto delta = split_front(rest, out);
  const auto t = split_front(rest, rank);
  const auto dt = split_front(rest, rank);
  if (f.rx == 0 || out == 0) return;
  const u64 nw = mul_or_fault(out, in);
  const u64 w_ref = f.field(4);
  double* gw = nw > 0 ? f.g_block(w_ref, nw) : nullptr;
  const OptionalRef b = f.opt(5);
  double* gb = v.bias ? f.g_block(b.offset, out) : nullptr;
  double *ga = nullptr, *gbb = nullptr;
  if (rank > 0) {
    if (in > 0) ga = f.g_block(f.field(8), mul_or_fault(rank, in));
    gbb = f.g_block(f.field(9), mul_or_fault(out, rank));
  }
  // Lipschitz: cotangent of the scaled weight (w s), kept as a pairing per weight.
  double norm = 0.0;
  u64 kstar = 0;
  if (code == op_dense_lipschitz)
    for (u64 k = 0; k < out && in > 0; ++k) {
      double s = 0.0;
      for (u64 j = 0; j < in; ++j) s = s + std::fabs(static_cast<double>(v.wt[k * in + j]));
      if (s > norm) {
        norm = s;
        kstar = k;
      }
    }
  double gamma = 0.0;  // cotangent of the scale s, summed over every weight
  check_range(0, mul_or_fault(f.rx, in), f.x.size());
  check_range(0, mul_or_fault(f.rx, in), f.dx.size());
  check_range(0, mul_or_fault(f.rx, out), f.dy.size());
  for (u64 r = 0; r < f.rx; ++r) {
    const Jet2* x = f.x.data() + r * in;
    Jet2* dx = f.dx.data() + r * in;
    for (u64 u = 0; u < rank; ++u) {
      Jet2 acc{};
      for (u64 j = 0; j < in; ++j) acc += static_cast<double>(v.a_blk[u * in + j]) * x[j];
      t[u] = acc;
      dt[u] = Jet2{};
    }
    for (u64 k = 0; k < out; ++k) {
      const Jet2 z = dense_variant_pre(v, x, k);
      const Derivatives4 d = variant_activation(code, act, k, out, z.c0);
      delta[k] = f.dy[r * out + k] * derivative_jet(z, d[1], d[2], d[3]);
    }
    for (u64 k = 0; k < out; ++k) {
      const Jet2 dk = delta[k];
      if (gb) gb[k] += dk.c2;
      for (u64 j = 0; j < in; ++j) {
        const double w = static_cast<double>(v.wt[k * in + j]);
        const double p = pairing(dk, x[j]);  // cotangent of the effective weight
        if (code == op_dense_monotone) {
          const double m = v.program[v.start + 7 + j];
          const double sg = w > 0.0 ? 1.0 : w < 0.0 ? -1.0 : 0.0;
          gw[k * in + j] += m == 0.0 ? p : p * (m * sg);
        } else if (code == op_dense_lipschitz) {
          gw[k * in + j] += v.scale * p;
          gamma += p * w;
        } else {
          gw[k * in + j] += p;
        }
        dx[j] += v.weight(k, j) * dk;
      }
      for (u64 u = 0; u < rank; ++u) {
        gbb[k * rank + u] += pairing(dk, t[u]) * v.alpha;
        dt[u] += (static_cast<double>(v.b_blk[k * rank + u]) * v.alpha) * dk;
      }
    }
    for (u64 u = 0; u < rank; ++u)
      for (u64 j = 0; j < in; ++j) {
        ga[u * in + j] += pairing(dt[u], x[j]);
        dx[j] += static_cast<double>(v.a_blk[u * in + j]) * dt[u];
      }
  }
  // s = cap / N when N exceeds the cap: ds/dW[k*][j] = -(s / N) sign(W[k*][j]).
  if (code == op_dense_lipschitz && nw > 0 && v.scale < 1.0) {
    const double c = gamma * (-v.scale / norm);
    for (u64 j = 0; j < in; ++j) {
      const double w = static_cast<double>(v.wt[kstar * in + j]);
      gw[kstar * in + j] += c * (w > 0.0 ? 1.0 : w < 0.0 ? -1.0 : 0.0);
    }
  }
}

// ---- features ------------------------------------------------------------------------------------

template <class P>
void jet_reverse_rff(const JetReverseFrame<P>& f) {
  const u64 in = f.field(2), m = f.field(3), o_ref = f.field(4), ph_ref = f.field(5), th_ref = f.field(6);
  const double s = math::exp(-f.param64(th_ref));
  double& gth = f.g(th_ref);
  const double c = std::sqrt(2.0 / static_cast<double>(m));
  if (f.rx == 0) return;
  const u64 no = mul_or_fault(m, in);
  const P* om = no > 0 ? f.param_block(o_ref, no) : nullptr;
  double* gom = no > 0 ? f.g_block(o_ref, no) : nullptr;
  const P* ph = m > 0 ? f.param_block(ph_ref, m) : nullptr;
  double* gph = m > 0 ? f.g_block(ph_ref, m) : nullptr;
  for (u64 r = 0; r < f.rx; ++r) {
    check_range(mul_or_fault(r, in), in, f.x.size());
    check_range(mul_or_fault(r, in), in, f.dx.size());
    check_range(mul_or_fault(r, m), m, f.dy.size());
    const Jet2* xr = f.x.data() + r * in;
    Jet2* dx = f.dx.data() + r * in;
    for (u64 i = 0; i < m; ++i) {
      // The forward's argument with the unscaled projection u kept for the length-scale cotangent.
      Jet2 t{}, u{};
      for (u64 j = 0; j < in; ++j) {
        t += (s * static_cast<double>(om[i * in + j])) * xr[j];
        u += static_cast<double>(om[i * in + j]) * xr[j];
      }
      const Jet2 gv = c * (f.dy[r * m + i] * (-sin_jet(add_const(t, static_cast<double>(ph[i])))));
      gph[i] += gv.c2;
      for (u64 j = 0; j < in; ++j) {
        gom[i * in + j] += pairing(gv, xr[j]) * s;
        dx[j] += (s * static_cast<double>(om[i * in + j])) * gv;
      }
      // d s / d theta = -s.
      gth += -(pairing(gv, u) * s);
    }
  }
}

// ---- statistics --------------------------------------------------------------------------------

template <class P>
void jet_reverse_channel_stats(const JetReverseFrame<P>& f) {
  const u64 rows = f.rx, width = f.ex;
  if (width == 0 || rows == 0) return;
  check_range(0, mul_or_fault(rows, width), f.x.size());
  check_range(0, mul_or_fault(rows, width), f.dx.size());
  check_range(0, mul_or_fault(width, 2), f.dy.size());
  const double q = 1.0 / static_cast<double>(rows);
  const double q1 = 1.0 / static_cast<double>(rows - 1);
  for (u64 j = 0; j < width; ++j) {
    const JetMoments mo = column_moments_jet(f.x, rows, width, j, q);
    const Jet2 w = q1 * reciprocal_jet(sqrt_jet(q1 * mo.sq));
    const Jet2 a = q * f.dy[j];
    const Jet2 k = f.dy[width + j] * w;
    for (u64 r = 0; r < rows; ++r) f.dx[r * width + j] += a + k * (f.x[r * width + j] - mo.mean);
  }
}

}  // namespace corvane::nn
