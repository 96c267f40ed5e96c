/*
 * Carries cotangents back from an operation's output to the stage it read and, where one took
 * part, to a slot, the network input or shift and scale parameters. reverse_stage_move picks the
 * plain moves by code and reports whether it handled one; reverse_shared_rule asks it first and
 * then calls the pooling, slot statistics, standardising and quantile rules itself.
 * reverse_channel_stats stands apart, being written for lane groups only. Every rule accumulates
 * instead of assigning, because a buffer may already hold contributions from other readers that
 * must survive.
 */
#pragma once
// Reverse rules of the operations without weights that move, copy, pool or standardise stages:
// slots, reshape, input concatenation, grid coordinates, patches, mean pooling, channel and slot
// statistics, standardisation and quantile rows. Each adds dy into what the forward read; the rules
// written over E serve lane groups and jets alike.

#include <cmath>
#include <cstdint>

#include "kernels/nn/exec/cotangent.hpp"
#include "kernels/nn/exec/ops_stage.hpp"
#include "kernels/nn/exec/reverse_frame.hpp"
#include "kernels/nn/lanes/lane_act.hpp"

namespace corvane::nn {

// op_slot_store (7), op_reshape (22).
template <class E, class P, class G, class C>
void reverse_copy(const ReverseFrame<E, P, G, C>& f) {
  // Neither operation reorders elements, so index k of the input pairs with index k of the output
  // whatever the two shapes are.
  const u64 n = f.x.size();
  check_range(0, n, f.dy.size());
  for (u64 k = 0; k < n; ++k) f.dx[k] = f.dx[k] + f.dy[k];
}

// The forward's sum has slope 1 in both operands, so the input stage and the slot's stage each
// receive dy unscaled.
template <class E, class P, class G, class C>
void reverse_slot_add(const ReverseFrame<E, P, G, C>& f) {
  // Stage entries are three apart in the table, so slot stage 2 is looked up at entry 6; the value
  // found is the offset of its cotangents.
  const u64 os = f.table->entry(mul_or_fault(f.slot_stage(), 3));
  const u64 n = f.x.size();
  const auto ds = f.cotangent_at(os, n);
  check_range(0, n, f.dy.size());
  // When the slot holds the input stage, both additions land in the same element.
  for (u64 k = 0; k < n; ++k) {
    f.dx[k] = f.dx[k] + f.dy[k];
    ds[k] = ds[k] + f.dy[k];
  }
}

// An output row is the ex stage columns followed by w0 columns of the network input, and dy is
// split at that seam. With ex = 3, w0 = 2 and ey = 5, row 1 starts at 5: dy[5..7] go to dx[3..5]
// and dy[8..9] to dx0[2..3].
template <class E, class P, class G, class C>
void reverse_concat_input(const ReverseFrame<E, P, G, C>& f) {
  const auto dx0 = f.dx0();
  for (u64 r = 0; r < f.rx; ++r) {
    const u64 at = mul_or_fault(r, f.ey);
    check_range(at, add_or_fault(f.ex, f.w0), f.dy.size());
    check_range(mul_or_fault(r, f.ex), f.ex, f.dx.size());
    for (u64 c = 0; c < f.ex; ++c) f.dx[r * f.ex + c] = f.dx[r * f.ex + c] + f.dy[at + c];
    if (f.w0 > 0) check_range(mul_or_fault(r, f.w0), f.w0, dx0.size());
    for (u64 c = 0; c < f.w0; ++c) dx0[r * f.w0 + c] = dx0[r * f.w0 + c] + f.dy[at + f.ex + c];
  }
}

// Only the first ex columns of an output row depend on the stage; cotangents of the columns after
// them are dropped. With ex = 3 and ey = 5, row 2 sends dy[10..12] to dx[6..8] and ignores
// dy[13..14].
template <class E, class P, class G, class C>
void reverse_grid_coords(const ReverseFrame<E, P, G, C>& f) {
  for (u64 r = 0; r < f.rx; ++r) {
    const u64 at = mul_or_fault(r, f.ey);
    check_range(at, f.ex, f.dy.size());
    check_range(mul_or_fault(r, f.ex), f.ex, f.dx.size());
    for (u64 c = 0; c < f.ex; ++c) f.dx[r * f.ex + c] = f.dx[r * f.ex + c] + f.dy[at + c];
  }
}

// The forward's gather and scatter, with the addition running the other way.
template <class E, class P, class G, class C>
void reverse_patchify(const ReverseFrame<E, P, G, C>& f) {
  patchify_pairs(f.field(3), f.field(4), f.field(5), f.ry, f.ey, f.ex, f.dx.size(), f.dy.size(),
                 [&](u64 src, u64 dst) { f.dx[src] = f.dx[src] + f.dy[dst]; });
}

// The stage's own rows and width lead here, where reverse_patchify passes the output's, since the
// patch side has changed ends.
template <class E, class P, class G, class C>
void reverse_unpatchify(const ReverseFrame<E, P, G, C>& f) {
  unpatchify_pairs(f.field(3), f.field(4), f.rx, f.ex, f.ey, f.dx.size(), f.dy.size(),
                   [&](u64 src, u64 dst) { f.dx[src] = f.dx[src] + f.dy[dst]; });
}

// op_slot_load (25): the slot's stage gains dy; the input stage gets nothing.
template <class E, class P, class G, class C>
void reverse_slot_load(const ReverseFrame<E, P, G, C>& f) {
  const auto s = f.slot_cotangent();
  // The length comes from dy, not x: the output has the slot's shape, which the input stage need
  // not share.
  const u64 n = f.dy.size();
  check_range(0, n, s.cot.size());
  for (u64 k = 0; k < n; ++k) s.cot[k] = s.cot[k] + f.dy[k];
}

// The stage moves reverse alike for every element and cotangent type; true when `code` was one.
template <class F>
bool reverse_stage_move(const F& f, std::uint32_t code) {
  switch (code) {
    case op_slot_store:
    case op_reshape: reverse_copy(f); return true;
    case op_slot_add: reverse_slot_add(f); return true;
    case op_concat_input: reverse_concat_input(f); return true;
    case op_slot_load: reverse_slot_load(f); return true;
    case op_grid_coords: reverse_grid_coords(f); return true;
    case op_patchify: reverse_patchify(f); return true;
    case op_unpatchify: reverse_unpatchify(f); return true;
    // Nothing has been written when this is reached, so the caller can still try its own rules.
    default: return false;
  }
}

// Each row entered the mean with weight 1/rx, so the single pooled row of cotangents goes back to
// all rows scaled by it: with rx = 4, every row gains 0.25 dy.
template <class E, class P, class G>
void reverse_mean_pool(const ReverseFrame<E, P, G>& f) {
  if (f.rx == 0 || f.ex == 0) return;
  check_range(0, f.ex, f.dy.size());
  check_range(0, mul_or_fault(f.rx, f.ex), f.dx.size());
  const double inv = 1.0 / static_cast<double>(f.rx);
  for (u64 r = 0; r < f.rx; ++r)
    for (u64 c = 0; c < f.ex; ++c) f.dx[r * f.ex + c] += scaled(f.dy[c], inv);
}

// Means and deviations recomputed from the input with the forward's steps (without the 1e-6, which
// has no derivative).
template <class S, std::size_t L>
void reverse_channel_stats(const ReverseFrame<Lanes<S, L>>& f) {
  using E = Lanes<S, L>;
  // dy holds two rows of width elements: cotangents of the means first, then those of the
  // deviations at width + j.
  const u64 rows = f.rx, width = f.ex;
  if (width == 0) return;
  check_range(0, mul_or_fault(rows, width), f.x.size());
  check_range(0, mul_or_fault(width, 2), f.dy.size());
  const E inv_r = E::splat(static_cast<S>(1.0 / static_cast<double>(rows)));
  const E inv_q = E::splat(static_cast<S>(1.0 / static_cast<double>(rows - 1)));
  if (rows == 0) return;
  for (u64 j = 0; j < width; ++j) {
    E sum{};
    for (u64 r = 0; r < rows; ++r) sum = sum + f.x[r * width + j];
    const E mean = sum * inv_r;
    E q{};
    for (u64 r = 0; r < rows; ++r) {
      const E d = f.x[r * width + j] - mean;
      q = q + d * d;
    }
    const E var = q * inv_q;
    E sigma;
    for (std::size_t l = 0; l < L; ++l) sigma.v[l] = static_cast<S>(std::sqrt(static_cast<double>(var.v[l])));
    const E gm = f.dy[j] * inv_r;
    // The slope of sigma in x is (x - mean) / (sigma (rows - 1)); the mean's own dependence on x
    // cancels because the deviations sum to zero. For x = 1, 2, 3, sigma is 1 and inv_q 0.5, so a
    // deviation cotangent of 1 adds -0.5, 0 and 0.5.
    const E gs = ((E::splat(S(1)) / sigma) * inv_q) * f.dy[width + j];
    for (u64 r = 0; r < rows; ++r) {
      E& d = f.dx[r * width + j];
      d = (f.x[r * width + j] - mean) * gs + (d + gm);
    }
  }
}

// op_apply_stats (27) and op_scale_shift (32): cotangents of the input and of the slot's statistics.
template <class E, class P, class G>
void reverse_slot_statistics(const ReverseFrame<E, P, G>& f, u64 code) {
  const auto s = f.slot_cotangent();
  const u64 rows = f.rx, width = f.ex;
  const u64 n = mul_or_fault(rows, width);
  check_range(0, n, f.dy.size());
  check_range(0, n, f.dx.size());
  check_range(0, n, f.x.size());
  // Here y = x sc + shift, with the scales in the slot's first width elements and the shifts after
  // them. The shift's value has no part in any slope, so it is never read.
  if (code == op_scale_shift) {
    if (width == 0) return;
    check_range(0, mul_or_fault(width, 2), s.values.size());
    for (u64 j = 0; j < width; ++j) {
      const E sc = s.values[j];
      E s1{}, s2{};
      for (u64 r = 0; r < rows; ++r) {
        const u64 k = r * width + j;
        f.dx[k] += f.dy[k] * sc;
        s1 += f.dy[k] * f.x[k];
        s2 += f.dy[k];
      }
      s.cot[j] += s1;
      s.cot[width + j] += s2;
    }
    return;
  }
  const u64 mode = f.field(3);
  if (width == 0) return;
  // The slot is means then deviations, c of each, and columns wrap around it: with c = 3, columns
  // 1 and 4 share statistics 1, and both add to its cotangents.
  const u64 c = s.values.size() / 2;
  if (c == 0) fault("statistics slot holds fewer than two elements");
  for (u64 j = 0; j < width; ++j) {
    const u64 p = j % c;
    const E mean = s.values[p], dev = s.values[p + c];
    E s1{}, s2{};
    // A nonzero mode reverses y = x dev + mean, zero reverses y = (x - mean) / dev.
    if (mode != 0) {
      for (u64 r = 0; r < rows; ++r) {
        const u64 k = r * width + j;
        f.dx[k] += f.dy[k] * dev;
        s1 += f.dy[k];
        s2 += f.dy[k] * f.x[k];
      }
      s.cot[p] += s1;
      s.cot[p + c] += s2;
    } else {
      // For x = 5, mean = 1, dev = 2 and dy = 1, g is 0.5 and s2 gains 0.5 (4 * 0.5) = 1. Both
      // slopes are negative, so the sums are subtracted below: -0.5 for the mean, -1 for the
      // deviation.
      const E inv = reciprocal(dev);
      for (u64 r = 0; r < rows; ++r) {
        const u64 k = r * width + j;
        const E g = f.dy[k] * inv;
        f.dx[k] += g;
        s1 += g;
        s2 += g * ((f.x[k] - mean) * inv);
      }
      s.cot[p] = s.cot[p] - s1;
      s.cot[p + c] = s.cot[p + c] - s2;
    }
  }
}

// A nonzero dir reverses y = x sc + sh, zero reverses y = (x - sh) / sc. Parameters are shared by
// all rows, so their cotangents gather one term per row.
template <class E, class P, class G>
void reverse_standardize(const ReverseFrame<E, P, G>& f) {
  const u64 w = f.field(2), a = f.field(3), b = f.field(4), dir = f.field(5);
  if (f.rx == 0 || w == 0) return;
  const P* sh = f.param_block(a, w);
  const P* sc = f.param_block(b, w);
  G* gsh = f.g_block(a, w);
  G* gsc = f.g_block(b, w);
  const u64 n = mul_or_fault(f.rx, w);
  check_range(0, n, f.x.size());
  check_range(0, n, f.dx.size());
  check_range(0, n, f.dy.size());
  for (u64 r = 0; r < f.rx; ++r)
    for (u64 j = 0; j < w; ++j) {
      const u64 k = r * w + j;
      const E dy = f.dy[k];
      const double scale = static_cast<double>(sc[j]);
      if (dir != 0) {
        add_factor(gsc[j], dy, f.x[k]);
        add_term(gsh[j], dy);
        f.dx[k] += scaled(dy, scale);
      } else {
        const double rho = 1.0 / scale;
        add_term(gsh[j], scaled(dy, -rho));
        // The slope in the scale is -(x - sh) / sc^2: x = 5, sh = 1, sc = 2 and dy = 1 give 4 *
        // -0.25 = -1.
        add_factor_scaled(gsc[j], dy, shifted(f.x[k], -static_cast<double>(sh[j])), -rho * rho);
        f.dx[k] += scaled(dy, rho);
      }
    }
}

// The softplus of every column but the first has slope sigmoid(x).
template <class E, class P, class G>
void reverse_quantile(const ReverseFrame<E, P, G>& f) {
  const u64 width = f.ex, n = mul_or_fault(f.rx, width);
  if (n == 0) return;
  check_range(0, n, f.x.size());
  check_range(0, n, f.dx.size());
  check_range(0, n, f.dy.size());
  auto softplus = [](double v) { return smooth_activation_with_derivatives(act_softplus, v); };
  for (u64 r = 0; r < f.rx; ++r) {
    E s{};
    // Outputs are running sums along the row, so column j reaches outputs j and later. Walking
    // backwards lets s hold exactly their cotangents: dy = 1, 2, 3 gives s = 3, 5, 6 for columns
    // 2, 1, 0.
    for (u64 j = width; j-- > 0;) {
      const u64 k = r * width + j;
      s += f.dy[k];
      if (j == 0)
        f.dx[k] += s;
      else
        f.dx[k] += s * slope_at(f.x[k], softplus);
    }
  }
}

}  // namespace corvane::nn
