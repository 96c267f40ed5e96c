#pragma once
// Jet reverse rules over several directions at once: the forward jets are the tape's JetLanes (one
// value per sample, a lane per direction), the cotangent jets are CotangentLanes (every entry per
// direction). What depends on the sample alone (pre-activations, activation derivatives) is formed
// once for all directions; each lane then takes the steps of the one-direction rule. A parameter's
// cotangent gains its directions' pairings in lane order, each where it is formed.
//
// Only the operations below run this way; a program with any other runs one direction at a time
// (jet_reverse.hpp).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "kernels/nn/exec/exec.hpp"
#include "kernels/nn/exec/jet_kernels.hpp"
#include "kernels/nn/exec/records.hpp"
#include "kernels/nn/exec/reverse_dense.hpp"
#include "kernels/nn/exec/reverse_frame.hpp"
#include "kernels/nn/lanes/jet.hpp"
#include "kernels/nn/lanes/lane_vec.hpp"

namespace corvane::nn {

using JetTape = JetLanes<kJetDirections>;
using JetCotangents = CotangentLanes<kJetDirections>;

template <class P>
struct JetLaneReverseFrame : ReverseFrame<JetTape, P, double, JetCotangents> {
  std::span<JetCotangents> cot_scratch;  // beside the tape's scratch, as long
  u64 active = kJetDirections;           // the lanes that carry a direction
  std::vector<double>* rows = nullptr;   // f64 work rows a rule may resize (kept across calls)

  std::span<JetCotangents> take_cot_scratch(u64 n) const {
    if (n > cot_scratch.size()) fault("mid > len");
    return cot_scratch.subspan(0, n);
  }
  // g += the first `active` lanes of v, lane 0 first.
  void add_lanes(double& g, const Lanes<double, kJetDirections>& v) const {
    for (u64 l = 0; l < active; ++l) g += v[l];
  }
};

// The operations that have a rule here.
constexpr bool jet_reverse_on_lanes(std::uint32_t code) {
  switch (code) {
    case op_dense:
    case op_activation:
    case op_slot_store:
    case op_reshape:
    case op_slot_add:
    case op_concat_input:
    case op_slot_load:
    case op_grid_coords:
    case op_patchify:
    case op_unpatchify: return true;
    default: return false;
  }
}

// use(k, dy[k] * f'(a[k])) for the n pre-activations a, the derivative jets formed once per sample.
template <class Use>
void activation_cotangent_row(std::uint32_t act, const JetTape* a, const JetCotangents* dy, u64 n, Use&& use) {
  if (!is_activation(act)) {
    for (u64 k = 0; k < n; ++k) use(k, dy[k] * jet_const<JetTape>(1.0));
    return;
  }
  activation_derivatives_row(act, a, n, [&](u64 k, const Derivatives4& d) {
    use(k, dy[k] * derivative_jet(a[k], d[1], d[2], d[3]));
  });
}

template <class P>
void lane_reverse_dense(const JetLaneReverseFrame<P>& f) {
  auto d = dense_reverse_record(f);
  const u64 in = d.in, out = d.out;
  const auto pre = f.take_scratch(out);
  const auto g = f.take_cot_scratch(out);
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
      dense_rows(*f.params, f.x.subspan(r * in, in), 1, in, d.w_ref, d.b, out, pre);
      activation_cotangent_row(d.act, pre.data(), f.dy.data() + at, out,
                               [&](u64 k, const JetCotangents& t) { g[k] = t; });
    }
    const JetTape* xr = f.x.data() + r * in;
    JetCotangents* dx = f.dx.data() + r * in;
    // The weights' cotangents eight inputs at a time: the input row transposed (values, then each
    // lane's c1 and c2), so lane l's pairings of eight weights are one vector, added in lane order.
    using V8 = lane_vec_t<double, 8>;
    const u64 in8 = in - in % 8;
    if (in8 > 0) {
      const u64 l_count = kJetDirections;
      f.rows->resize(mul_or_fault(in8, 1 + 2 * l_count));
      double* t0 = f.rows->data();
      double* t1 = t0 + in8;
      double* t2 = t1 + l_count * in8;
      for (u64 k = 0; k < in8; ++k) {
        t0[k] = xr[k].c0;
        for (u64 l = 0; l < l_count; ++l) {
          t1[l * in8 + k] = xr[k].c1[l];
          t2[l * in8 + k] = xr[k].c2[l];
        }
      }
      auto load = [](const double* p) {
        V8 v;
        std::memcpy(&v, p, sizeof v);
        return v;
      };
      for (u64 o = 0; o < out; ++o) {
        const JetCotangents& go = g[o];
        double* gwo = gw + o * in;
        for (u64 k = 0; k < in8; k += 8) {
          V8 acc = load(gwo + k);
          const V8 x0 = load(t0 + k);
          for (u64 l = 0; l < f.active; ++l)
            acc = acc + ((go.c0[l] * load(t2 + l * in8 + k) + go.c1[l] * load(t1 + l * in8 + k)) + go.c2[l] * x0);
          std::memcpy(gwo + k, &acc, sizeof acc);
        }
      }
    }
    for (u64 o = 0; o < out; ++o) {
      if (gb) f.add_lanes(gb[o], g[o].c2);
      for (u64 k = in8; k < in; ++k) f.add_lanes(gw[o * in + k], pairing(g[o], xr[k]));
    }
    // dx[k] gains its units' terms in unit order, four units per pass over dx.
    u64 o = 0;
    for (; o + 4 <= out; o += 4) {
      const P *w0 = wt + o * in, *w1 = w0 + in, *w2 = w1 + in, *w3 = w2 + in;
      const auto g00 = part_vec(g[o].c0), g01 = part_vec(g[o].c1), g02 = part_vec(g[o].c2);
      const auto g10 = part_vec(g[o + 1].c0), g11 = part_vec(g[o + 1].c1), g12 = part_vec(g[o + 1].c2);
      const auto g20 = part_vec(g[o + 2].c0), g21 = part_vec(g[o + 2].c1), g22 = part_vec(g[o + 2].c2);
      const auto g30 = part_vec(g[o + 3].c0), g31 = part_vec(g[o + 3].c1), g32 = part_vec(g[o + 3].c2);
      for (u64 k = 0; k < in; ++k) {
        auto a0 = part_vec(dx[k].c0), a1 = part_vec(dx[k].c1), a2 = part_vec(dx[k].c2);
        const double v0 = static_cast<double>(w0[k]), v1 = static_cast<double>(w1[k]);
        const double v2 = static_cast<double>(w2[k]), v3 = static_cast<double>(w3[k]);
        a0 = a0 + v0 * g00;
        a1 = a1 + v0 * g01;
        a2 = a2 + v0 * g02;
        a0 = a0 + v1 * g10;
        a1 = a1 + v1 * g11;
        a2 = a2 + v1 * g12;
        a0 = a0 + v2 * g20;
        a1 = a1 + v2 * g21;
        a2 = a2 + v2 * g22;
        a0 = a0 + v3 * g30;
        a1 = a1 + v3 * g31;
        a2 = a2 + v3 * g32;
        part_store(dx[k].c0, a0);
        part_store(dx[k].c1, a1);
        part_store(dx[k].c2, a2);
      }
    }
    for (; o < out; ++o)
      for (u64 k = 0; k < in; ++k) dx[k] += static_cast<double>(wt[o * in + k]) * g[o];
  }
}

template <class P>
void lane_reverse_activation(const JetLaneReverseFrame<P>& f) {
  const std::uint32_t act = f.act(2);
  const u64 n = mul_or_fault(f.rx, f.ex);
  if (n == 0) return;
  check_range(0, n, f.x.size());
  check_range(0, n, f.dy.size());
  check_range(0, n, f.dx.size());
  activation_cotangent_row(act, f.x.data(), f.dy.data(), n,
                           [&](u64 k, const JetCotangents& t) { f.dx[k] += t; });
}

}  // namespace corvane::nn
