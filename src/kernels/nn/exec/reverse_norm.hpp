#pragma once
// Reverse rules of the row normalisations and feature maps: layer norm, group norm, softmax, bounds,
// Fourier and random Fourier features. Normalised rows, statistics and probabilities are recomputed
// with the forward's own kernels, so they equal the forward's bits.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kernels/nn/exec/ops_features.hpp"
#include "kernels/nn/exec/ops_norm.hpp"
#include "kernels/nn/exec/reverse_frame.hpp"
#include "math/elementary.hpp"
#include "math/lanes/lane_act.hpp"
#include "math/trig.hpp"

namespace corvane::nn {

template <class S, std::size_t L>
void reverse_layer_norm(const ReverseFrame<Lanes<S, L>>& f) {
  using E = Lanes<S, L>;
  const u64 w = f.field(2);
  const OptionalRef a = f.opt(3), b = f.opt(4);
  auto rest = f.scratch;
  const auto xhat = split_front(rest, w);
  const auto gy = split_front(rest, w);
  if (f.rx == 0) return;
  const double* gamma = a.present && w > 0 ? f.param_block(a.offset, w) : nullptr;
  E* gg = gamma ? f.g_block(a.offset, w) : nullptr;
  E* gb = b.present && w > 0 ? f.g_block(b.offset, w) : nullptr;
  const E inv_w = E::splat(static_cast<S>(1.0 / static_cast<double>(w)));
  for (u64 r = 0; r < f.rx; ++r) {
    const u64 at = mul_or_fault(r, w);
    check_range(at, w, f.x.size());
    check_range(at, w, f.dy.size());
    const E rho = layer_norm_row<S, L>(f.x.data() + at, w, xhat);
    E s1{}, s2{};
    for (u64 c = 0; c < w; ++c) {
      const E u = f.dy[at + c];
      if (gg) gg[c] = gg[c] + xhat[c] * u;
      if (gb) gb[c] = gb[c] + u;
      gy[c] = gamma ? u * E::splat(static_cast<S>(gamma[c])) : u;
      s1 = s1 + gy[c];
      s2 = s2 + xhat[c] * gy[c];
    }
    const E m1 = s1 * inv_w, m2 = s2 * inv_w;
    for (u64 c = 0; c < w; ++c) f.dx[at + c] = f.dx[at + c] + ((gy[c] - m1) - xhat[c] * m2) * rho;
  }
}

template <class S, std::size_t L>
void reverse_group_norm(const ReverseFrame<Lanes<S, L>>& f) {
  using E = Lanes<S, L>;
  const u64 groups = f.field(2);
  const OptionalRef a = f.opt(3), b = f.opt(4);
  const auto stats = f.take_scratch(mul_or_fault(groups, 2));
  group_norm_statistics<S, L>(f.x, f.rx, f.ex, groups, stats);
  const u64 rows = f.rx, width = f.ex;
  if (width == 0) return;
  const u64 cpg = width / groups;
  if (cpg == 0) fault("group norm with more groups than columns (division by zero)");
  if (width % groups != 0) fault("group norm groups do not split the columns");
  const double* gamma = a.present ? f.param_block(a.offset, width) : nullptr;
  E* gg = gamma ? f.g_block(a.offset, width) : nullptr;
  E* gb = b.present ? f.g_block(b.offset, width) : nullptr;
  const u64 n = mul_or_fault(rows, width);
  check_range(0, n, f.x.size());
  check_range(0, n, f.dy.size());
  auto xhat = [&](u64 k, u64 j) { return (f.x[k] - stats[2 * j]) * stats[2 * j + 1]; };
  for (u64 c = 0; c < width; ++c) {
    const u64 j = c / cpg;
    E sa{}, sb{};
    for (u64 r = 0; r < rows; ++r) {
      const u64 k = r * width + c;
      sa = sa + xhat(k, j) * f.dy[k];
      sb = sb + f.dy[k];
    }
    if (gg) gg[c] = gg[c] + sa;
    if (gb) gb[c] = gb[c] + sb;
  }
  if (rows == 0) return;
  const E inv_n = E::splat(static_cast<S>(1.0 / static_cast<double>(mul_or_fault(cpg, rows))));
  auto gy = [&](u64 k, u64 c) { return gamma ? f.dy[k] * E::splat(static_cast<S>(gamma[c])) : f.dy[k]; };
  for (u64 j = 0; j < groups; ++j) {
    E s1{}, s2{};
    for (u64 r = 0; r < rows; ++r)
      for (u64 c = j * cpg; c < (j + 1) * cpg; ++c) {
        const u64 k = r * width + c;
        const E g = gy(k, c);
        s1 = s1 + g;
        s2 = s2 + xhat(k, j) * g;
      }
    const E m1 = s1 * inv_n, m2 = s2 * inv_n;
    for (u64 r = 0; r < rows; ++r)
      for (u64 c = j * cpg; c < (j + 1) * cpg; ++c) {
        const u64 k = r * width + c;
        f.dx[k] = f.dx[k] + ((gy(k, c) - m1) - xhat(k, j) * m2) * stats[2 * j + 1];
      }
  }
}

template <class S, std::size_t L>
void reverse_softmax(const ReverseFrame<Lanes<S, L>>& f) {
  using E = Lanes<S, L>;
  const u64 width = f.ex;
  const auto p = f.take_scratch(width);
  if (f.rx == 0 || width == 0) return;
  const S invt = static_cast<S>(1.0 / f.raw(2));
  const E scale = E::splat(invt);
  for (u64 r = 0; r < f.rx; ++r) {
    const u64 at = mul_or_fault(r, width);
    check_range(at, width, f.x.size());
    check_range(at, width, f.dy.size());
    std::copy_n(f.x.data() + at, width, p.data());
    softmax_scaled<S, L>(p.data(), width, scale);
    E s{};
    for (u64 c = 0; c < width; ++c) s = s + p[c] * f.dy[at + c];
    for (u64 c = 0; c < width; ++c) f.dx[at + c] = f.dx[at + c] + ((f.dy[at + c] - s) * p[c]) * scale;
  }
}

template <class S, std::size_t L>
void reverse_bounds(const ReverseFrame<Lanes<S, L>>& f) {
  using E = Lanes<S, L>;
  const E d = E::splat(static_cast<S>(f.raw(3) - f.raw(2)));
  const u64 n = mul_or_fault(f.rx, f.ex);
  if (n == 0) return;
  check_range(0, n, f.dy.size());
  for (u64 k = 0; k < n; ++k) {
    E s = f.x[k];
    if constexpr (std::is_same_v<S, double>)
      sigmoid_lanes<L>(s);
    else
      for (std::size_t l = 0; l < L; ++l) s.v[l] = lane_sigmoid_f32(s.v[l]);
    f.dx[k] = f.dx[k] + (((E::splat(S(1)) - s) * s) * f.dy[k]) * d;
  }
}

template <class S, std::size_t L>
void reverse_fourier(const ReverseFrame<Lanes<S, L>>& f) {
  using E = Lanes<S, L>;
  const u64 in = f.field(2), k = f.field(3), b_ref = f.field(4);
  (void)f.raw(5);
  if (f.rx == 0) return;
  const bool keep = f.field(5) != 0 && in != 0;
  const u64 nb = mul_or_fault(k, in);
  const double* bw = nb > 0 ? f.param_block(b_ref, nb) : nullptr;
  E* gbw = nb > 0 ? f.g_block(b_ref, nb) : nullptr;
  // The factor of the B cotangent: 2 pi in the lane scalar.
  const E two_pi = E::splat(static_cast<S>(kTwoPi));
  const u64 k2 = mul_or_fault(k, 2);
  for (u64 r = 0; r < f.rx; ++r) {
    check_range(mul_or_fault(r, in), in, f.x.size());
    const u64 at = mul_or_fault(r, f.ey);
    check_range(at, add_or_fault(k2, keep ? in : 0), f.dy.size());
    const E* xr = f.x.data() + r * in;
    E* dx = f.dx.data() + r * in;
    for (u64 m = 0; m < k; ++m) {
      E v{};
      for (u64 j = 0; j < in; ++j) v = v + E::splat(static_cast<S>(bw[m * in + j] * kTwoPi)) * xr[j];
      if (in == 0) continue;
      const E gs = f.dy[at + m], gc = f.dy[at + k + m];
      E cs, sn;
      for (std::size_t l = 0; l < L; ++l) {
        const double vv = static_cast<double>(v.v[l]);
        cs.v[l] = static_cast<S>(math::cos(vv));
        sn.v[l] = static_cast<S>(math::sin(vv));
      }
      const E t = gs * cs - sn * gc;
      for (u64 j = 0; j < in; ++j) {
        gbw[m * in + j] = gbw[m * in + j] + (t * xr[j]) * two_pi;
        dx[j] = dx[j] + t * E::splat(static_cast<S>(bw[m * in + j] * kTwoPi));
      }
    }
    if (keep)
      for (u64 j = 0; j < in; ++j) dx[j] = dx[j] + f.dy[at + k2 + j];
  }
}

// The argument is formed as u s + phase with the unscaled projection u, so the length-scale cotangent
// comes from the same u.
template <class S, std::size_t L>
void reverse_rff(const ReverseFrame<Lanes<S, L>>& f) {
  using E = Lanes<S, L>;
  const u64 in = f.field(2), m = f.field(3), o_ref = f.field(4), ph_ref = f.field(5), th_ref = f.field(6);
  const double s64 = math::exp(-f.param64(th_ref));
  E& gth = f.g(th_ref);
  const E s = E::splat(static_cast<S>(s64));
  const E c = E::splat(static_cast<S>(std::sqrt(2.0 / static_cast<double>(m))));
  if (f.rx == 0) return;
  const u64 no = mul_or_fault(m, in);
  const double* om = no > 0 ? f.param_block(o_ref, no) : nullptr;
  E* gom = no > 0 ? f.g_block(o_ref, no) : nullptr;
  const double* ph = m > 0 ? f.param_block(ph_ref, m) : nullptr;
  E* gph = m > 0 ? f.g_block(ph_ref, m) : nullptr;
  for (u64 r = 0; r < f.rx; ++r) {
    check_range(mul_or_fault(r, in), in, f.x.size());
    check_range(mul_or_fault(r, m), m, f.dy.size());
    const E* xr = f.x.data() + r * in;
    E* dx = f.dx.data() + r * in;
    E acc{};
    for (u64 i = 0; i < m; ++i) {
      E u{};
      for (u64 j = 0; j < in; ++j) u = u + E::splat(static_cast<S>(om[i * in + j])) * xr[j];
      const E v = u * s + E::splat(static_cast<S>(ph[i]));
      E sn;
      for (std::size_t l = 0; l < L; ++l) sn.v[l] = static_cast<S>(math::sin(static_cast<double>(v.v[l])));
      const E gv = (f.dy[r * m + i] * (-sn)) * c;
      gph[i] = gph[i] + gv;
      for (u64 j = 0; j < in; ++j) {
        gom[i * in + j] = gom[i * in + j] + (xr[j] * gv) * s;
        dx[j] = dx[j] + gv * E::splat(static_cast<S>(om[i * in + j] * s64));
      }
      acc = acc - (u * gv) * s;
    }
    gth = gth + acc;
  }
}

}  // namespace corvane::nn
