/*
 * Carries the cotangent dy of a record's output back to its input and parameters. Each rule
 * rebuilds the forward intermediates it needs from f.x, in scratch or in locals, and shares
 * nothing with the other rules but the frame. Where a normalisation couples entries, a first sweep
 * gathers the sums over a row or group, and only then does a second sweep write dx. Input
 * cotangents are added to, not assigned, because other records may contribute to the same stage.
 */
#pragma once
// Reverse rules of the row normalisations and feature maps: layer norm, group norm, softmax, bounds,
// Fourier and random Fourier features. Normalised rows, statistics and probabilities are recomputed
// with the forward's own kernels, so they equal the forward's bits. The rules written over E serve
// lane groups and jets alike.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kernels/nn/exec/cotangent.hpp"
#include "kernels/nn/exec/ops_features.hpp"
#include "kernels/nn/exec/ops_norm.hpp"
#include "kernels/nn/exec/reverse_frame.hpp"
#include "kernels/nn/lanes/element_act.hpp"
#include "kernels/nn/lanes/lane_act.hpp"
#include "math/elementary.hpp"
#include "math/trig.hpp"

namespace corvane::nn {

// For y = gamma xhat + beta, each row gets dx = (gy - mean(gy) - mean(gy xhat) xhat) rho, with gy
// = gamma dy. With xhat = (-1, -1, 1, 1) and gy = (4, 0, 0, 0), m1 = 1 and m2 = -1, so dx gains
// (2, -2, 0, 0) rho, which sums to zero as a shift of the row leaves xhat unchanged.
template <class E, class P, class G>
void reverse_layer_norm(const ReverseFrame<E, P, G>& f) {
  const u64 w = f.field(2);
  const OptionalRef a = f.opt(3), b = f.opt(4);
  auto rest = f.scratch;
  // Both buffers are cut from the same local span, so they do not overlap; the rule needs 2w
  // scratch elements, reused for every row.
  const auto xhat = split_front(rest, w);
  const auto gy = split_front(rest, w);
  if (f.rx == 0 || w == 0) return;
  const P* gamma = a.present ? f.param_block(a.offset, w) : nullptr;
  G* gg = gamma ? f.g_block(a.offset, w) : nullptr;
  G* gb = b.present ? f.g_block(b.offset, w) : nullptr;
  const double inv_w = 1.0 / static_cast<double>(w);
  for (u64 r = 0; r < f.rx; ++r) {
    const u64 at = mul_or_fault(r, w);
    check_range(at, w, f.x.size());
    check_range(at, w, f.dx.size());
    check_range(at, w, f.dy.size());
    const E rho = layer_norm_row(f.x.data() + at, w, xhat);
    E s1{}, s2{};
    for (u64 c = 0; c < w; ++c) {
      const E u = f.dy[at + c];
      // The gain and offset act after the normalisation, so their cotangents take the raw u. Only
      // the path back into xhat carries gamma, through gy.
      if (gg) add_factor(gg[c], u, xhat[c]);
      if (gb) add_term(gb[c], u);
      gy[c] = gamma ? scaled(u, static_cast<double>(gamma[c])) : u;
      s1 += gy[c];
      s2 += gy[c] * xhat[c];
    }
    // m1 accounts for the row mean moving with x and m2 for its deviation. Both need the complete
    // row, hence the separate loop below.
    const E m1 = scaled(s1, inv_w), m2 = scaled(s2, inv_w);
    for (u64 c = 0; c < w; ++c) f.dx[at + c] += ((gy[c] - m1) - m2 * xhat[c]) * rho;
  }
}

// Works like the layer norm, but the statistics span all rows of a group's columns. Parameter
// cotangents are summed column by column first, then dx is formed group by group.
template <class E, class P, class G>
void reverse_group_norm(const ReverseFrame<E, P, G>& f) {
  const u64 groups = f.field(2);
  const OptionalRef a = f.opt(3), b = f.opt(4);
  // Two elements per group: the mean at 2j and the factor that scales the centred value at 2j + 1.
  const auto stats = f.take_scratch(mul_or_fault(groups, 2));
  group_norm_statistics(f.x, f.rx, f.ex, groups, stats);
  const u64 rows = f.rx, width = f.ex;
  if (width == 0) return;
  // Columns per group: 8 columns in 2 groups give 4, so column 5 belongs to group 5 / 4 = 1.
  const u64 cpg = width / groups;
  if (cpg == 0) fault("group norm with more groups than columns (division by zero)");
  if (width % groups != 0) fault("group norm groups do not split the columns");
  const P* gamma = a.present ? f.param_block(a.offset, width) : nullptr;
  G* gg = gamma ? f.g_block(a.offset, width) : nullptr;
  G* gb = b.present ? f.g_block(b.offset, width) : nullptr;
  const u64 n = mul_or_fault(rows, width);
  check_range(0, n, f.x.size());
  check_range(0, n, f.dx.size());
  check_range(0, n, f.dy.size());
  auto xhat = [&](u64 k, u64 j) { return (f.x[k] - stats[2 * j]) * stats[2 * j + 1]; };
  for (u64 c = 0; c < width; ++c) {
    const u64 j = c / cpg;
    G* ga = gg ? gg + c : nullptr;
    G* gbc = gb ? gb + c : nullptr;
    E sa{}, sb{};
    for (u64 r = 0; r < rows; ++r) {
      const u64 k = r * width + c;
      sum_factor(sa, ga, f.dy[k], xhat(k, j));
      sum_term(sb, gbc, f.dy[k]);
    }
    sum_done(ga, sa);
    sum_done(gbc, sb);
  }
  // Must come before the reciprocal below, which would divide by zero without rows.
  if (rows == 0) return;
  // A group's mean runs over its columns and all rows: 4 columns and 3 rows make 12 entries.
  const double inv_n = 1.0 / static_cast<double>(mul_or_fault(cpg, rows));
  // Computed afresh in both sweeps, so scratch holds nothing but the statistics.
  auto gy = [&](u64 k, u64 c) { return gamma ? scaled(f.dy[k], static_cast<double>(gamma[c])) : f.dy[k]; };
  for (u64 j = 0; j < groups; ++j) {
    E s1{}, s2{};
    for (u64 r = 0; r < rows; ++r)
      for (u64 c = j * cpg; c < (j + 1) * cpg; ++c) {
        const u64 k = r * width + c;
        const E g = gy(k, c);
        s1 += g;
        s2 += g * xhat(k, j);
      }
    const E m1 = scaled(s1, inv_n), m2 = scaled(s2, inv_n);
    for (u64 r = 0; r < rows; ++r)
      for (u64 c = j * cpg; c < (j + 1) * cpg; ++c) {
        const u64 k = r * width + c;
        f.dx[k] += ((gy(k, c) - m1) - m2 * xhat(k, j)) * stats[2 * j + 1];
      }
  }
}

// dz_j = (dp_j - sum_k dp_k p_k) p_j c, the probabilities p recomputed from the input row.
template <class E, class P, class G>
void reverse_softmax(const ReverseFrame<E, P, G>& f) {
  // With p = (0.25, 0.75), dy = (1, 0) and scale 1, s is 0.25 and dx gains (0.1875, -0.1875).
  const u64 width = f.ex;
  const auto p = f.take_scratch(width);
  if (f.rx == 0 || width == 0) return;
  // The softmax is taken of x times this scale, so the same factor returns in the chain rule at
  // the end.
  const double scale = 1.0 / f.raw(2);
  for (u64 r = 0; r < f.rx; ++r) {
    const u64 at = mul_or_fault(r, width);
    check_range(at, width, f.x.size());
    check_range(at, width, f.dx.size());
    check_range(at, width, f.dy.size());
    // The probabilities are formed in place, so the row is copied first and the stage values stay
    // intact.
    std::copy_n(f.x.data() + at, width, p.data());
    softmax_scaled(p.data(), width, constant<E>(scale));
    E s{};
    for (u64 c = 0; c < width; ++c) s += f.dy[at + c] * p[c];
    for (u64 c = 0; c < width; ++c) f.dx[at + c] += scaled((f.dy[at + c] - s) * p[c], scale);
  }
}

// The sigmoid's slope: (1 - s) s per lane from the lane kinds' sigmoid s, or the derivative jet.
template <class E>
E sigmoid_slope(const E& x) {
  // For a jet the slope is itself a jet in x, so the sigmoid's second and third derivatives are
  // needed to carry its higher coefficients.
  if constexpr (is_jet_v<E>) {
    const Derivatives4 s = smooth_activation_with_derivatives(act_sigmoid, x.c0);
    return derivative_jet(x, s[1], s[2], s[3]);
  } else {
    const E s = sigmoid_of(x);
    return (constant<E>(1.0) - s) * s;
  }
}

// The output is a sigmoid stretched over an interval of width d, so dx gains dy times the slope
// times d. For bounds -1 and 3 at x = 0 that factor is 0.25 x 4 = 1.
template <class E, class P, class G>
void reverse_bounds(const ReverseFrame<E, P, G>& f) {
  const double d = f.raw(3) - f.raw(2);
  const u64 n = mul_or_fault(f.rx, f.ex);
  if (n == 0) return;
  check_range(0, n, f.dy.size());
  check_range(0, n, f.dx.size());
  for (u64 k = 0; k < n; ++k) f.dx[k] += scaled(f.dy[k] * sigmoid_slope(f.x[k]), d);
}

// An output row holds k sines, then k cosines, then the inputs themselves if they are kept. With k
// = 3 and in = 2 these are entries 0 to 2, 3 to 5 and 6 to 7.
template <class E, class P, class G>
void reverse_fourier(const ReverseFrame<E, P, G>& f) {
  const u64 in = f.field(2), k = f.field(3), b_ref = f.field(4);
  (void)f.raw(5);
  if (f.rx == 0) return;
  const bool keep = f.field(5) != 0 && in != 0;
  const u64 nb = mul_or_fault(k, in);
  const P* bw = nb > 0 ? f.param_block(b_ref, nb) : nullptr;
  G* gbw = nb > 0 ? f.g_block(b_ref, nb) : nullptr;
  const u64 k2 = mul_or_fault(k, 2);
  for (u64 r = 0; r < f.rx; ++r) {
    check_range(mul_or_fault(r, in), in, f.x.size());
    check_range(mul_or_fault(r, in), in, f.dx.size());
    const u64 at = mul_or_fault(r, f.ey);
    check_range(at, add_or_fault(k2, keep ? in : 0), f.dy.size());
    const E* xr = f.x.data() + r * in;
    E* dx = f.dx.data() + r * in;
    // Without inputs both weight pointers are null, so the loop must not run.
    for (u64 m = 0; m < k && in > 0; ++m) {
      // The weight 2 pi B formed in f64 (rounded once to the lane scalar).
      auto weight = [&](u64 j) { return static_cast<double>(bw[m * in + j]) * kTwoPi; };
      E v{};
      for (u64 j = 0; j < in; ++j) v += scaled(xr[j], weight(j));
      // d sin v = cos v, d cos v = -sin v.
      const E t = f.dy[at + m] * cos_of(v) - f.dy[at + k + m] * sin_of(v);
      for (u64 j = 0; j < in; ++j) {
        // The stored weight is B without the 2 pi, so its cotangent needs that factor explicitly,
        // while dx gets it through weight(j).
        add_factor_scaled(gbw[m * in + j], t, xr[j], kTwoPi);
        dx[j] += scaled(t, weight(j));
      }
    }
    // Kept inputs are copied through with slope one, so their cotangents pass on unchanged.
    if (keep)
      for (u64 j = 0; j < in; ++j) dx[j] += f.dy[at + k2 + j];
  }
}

// The argument is formed as u s + phase with the unscaled projection u, so the length-scale cotangent
// comes from the same u.
template <class S, std::size_t L>
void reverse_rff(const ReverseFrame<Lanes<S, L>>& f) {
  using E = Lanes<S, L>;
  const u64 in = f.field(2), m = f.field(3), o_ref = f.field(4), ph_ref = f.field(5), th_ref = f.field(6);
  // The parameter is the log of the length scale, so s = exp(-theta) and ds/dtheta = -s, which
  // gives the minus sign in `acc`.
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
      // The feature is c cos(v), so this is the cotangent of v; the phase, frequencies, input and
      // length scale all take their shares from it.
      const E gv = (f.dy[r * m + i] * (-sn)) * c;
      gph[i] = gph[i] + gv;
      for (u64 j = 0; j < in; ++j) {
        gom[i * in + j] = gom[i * in + j] + (xr[j] * gv) * s;
        // The product is formed in f64 and rounded once to the lane scalar, unlike the line above,
        // which multiplies by the already rounded s.
        dx[j] = dx[j] + gv * E::splat(static_cast<S>(om[i * in + j] * s64));
      }
      // Since v = u s + phase, dv/dtheta = -u s: u = 2, s = 0.5 and gv = 3 subtract 3. The row's
      // total is gathered here and added to the shared cotangent once per row.
      acc = acc - (u * gv) * s;
    }
    gth = gth + acc;
  }
}

}  // namespace corvane::nn
