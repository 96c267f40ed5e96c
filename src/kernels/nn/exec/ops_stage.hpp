#pragma once
// Operations that move, copy, rearrange or summarise stages without learned weights: slots,
// reshape, concatenation of the program input, mean pooling, column statistics, grid coordinates
// and patches. Copies move whole lane elements.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/checked.hpp"
#include "kernels/nn/exec/jet_kernels.hpp"
#include "kernels/nn/exec/record_frame.hpp"
#include "kernels/nn/lanes/element.hpp"

namespace corvane::nn {

// ---- statistics kernels, shared with the reverse pass --------------------------------------------

// Per column: mean, then sqrt(sample variance) + 1e-6, into one row of 2E elements.
template <class S, std::size_t L>
void channel_statistics(std::span<const Lanes<S, L>> x, u64 rows, u64 width,
                        std::span<Lanes<S, L>> out) {
  using E = Lanes<S, L>;
  if (width == 0) return;
  check_range(0, mul_or_fault(rows, width), x.size());
  check_range(0, mul_or_fault(width, 2), out.size());
  const S q = static_cast<S>(1.0 / static_cast<double>(rows));
  const S q1 = static_cast<S>(1.0 / static_cast<double>(rows - 1));
  const S eps = static_cast<S>(1e-6);
  for (u64 j = 0; j < width; ++j) {
    E sum = E::splat(S(0));
    for (u64 r = 0; r < rows; ++r) sum = sum + x[r * width + j];
    const E mean = sum * E::splat(q);
    E acc = E::splat(S(0));
    for (u64 r = 0; r < rows; ++r) {
      const E d = x[r * width + j] - mean;
      acc = acc + d * d;
    }
    E dev;
    for (std::size_t l = 0; l < L; ++l) {
      const S v = acc.v[l] * q1;
      dev.v[l] = static_cast<S>(std::sqrt(static_cast<double>(v))) + eps;
    }
    out[j] = mean;
    out[width + j] = dev;
  }
}

// Standardise (mode 0) or restore (any other mode) with the (mean, deviation) pairs of a slot.
template <class E>
void apply_slot_statistics(std::span<const E> x, u64 rows, u64 width, std::span<const E> slot, u64 mode,
                           std::span<E> y) {
  if (width == 0) return;
  if (slot.size() < 2) fault("statistics slot holds fewer than two elements");
  const u64 n = mul_or_fault(rows, width);
  check_range(0, n, x.size());
  check_range(0, n, y.size());
  const u64 c = slot.size() / 2;
  for (u64 j = 0; j < width; ++j) {
    const u64 p = j % c;
    const E mean = slot[p], dev = slot[c + p];
    if (mode == 0) {
      const E inv = reciprocal(dev);
      for (u64 r = 0; r < rows; ++r) y[r * width + j] = (x[r * width + j] - mean) * inv;
    } else {
      for (u64 r = 0; r < rows; ++r) y[r * width + j] = x[r * width + j] * dev + mean;
    }
  }
}

// y = x s_j + t_j with s and t the two halves of one slot row.
template <class E>
void scale_shift_from_slot(std::span<const E> x, u64 rows, u64 width, std::span<const E> slot, std::span<E> y) {
  if (width == 0) return;
  check_range(0, mul_or_fault(width, 2), slot.size());
  const u64 n = mul_or_fault(rows, width);
  check_range(0, n, x.size());
  check_range(0, n, y.size());
  for (u64 r = 0; r < rows; ++r)
    for (u64 j = 0; j < width; ++j) y[r * width + j] = x[r * width + j] * slot[j] + slot[width + j];
}

// ---- cases ---------------------------------------------------------------------------------------

// op_slot_store (7) and op_reshape (22): a copy of the input, seen with the output's shape.
template <class E, class P>
void op_copy_case(const RecordFrame<E, P>& f) {
  const u64 n = mul_or_fault(f.rx, f.ex);
  if (n != f.y.size()) fault(format_message("copy of {} elements into {}", n, f.y.size()));
  std::copy(f.x.begin(), f.x.end(), f.y.begin());
}

template <class E, class P>
void op_slot_add_case(const RecordFrame<E, P>& f) {
  const u64 t = f.slot_stage();
  const u64 os = f.table->entry(mul_or_fault(t, 3));
  const u64 n = f.x.size();
  const auto slot = f.slot_view(os, n);
  if (n == 0) return;
  if (n > f.y.size()) fault(format_message("output element {} out of range for {}", f.y.size(), f.y.size()));
  for (u64 k = 0; k < n; ++k) f.y[k] = f.x[k] + slot[k];
}

template <class E, class P>
void op_concat_input_case(const RecordFrame<E, P>& f) {
  for (u64 r = 0; r < f.rx; ++r) {
    const u64 at = mul_or_fault(r, f.ey);
    check_range(mul_or_fault(r, f.ex), f.ex, f.x.size());
    check_range(at, add_or_fault(f.ex, f.w0), f.y.size());
    std::copy_n(f.x.begin() + r * f.ex, f.ex, f.y.begin() + at);
    if (f.w0 > 0) {
      check_range(mul_or_fault(r, f.w0), f.w0, f.x0.size());
      std::copy_n(f.x0.begin() + r * f.w0, f.w0, f.y.begin() + at + f.ex);
    }
  }
}

template <class E, class P>
void op_mean_pool_case(const RecordFrame<E, P>& f) {
  if (f.ex == 0) return;
  check_range(0, f.ex, f.y.size());
  check_range(0, mul_or_fault(f.rx, f.ex), f.x.size());
  const double q = 1.0 / static_cast<double>(f.rx);
  for (u64 c = 0; c < f.ex; ++c) {
    E sum = constant<E>(0.0);
    for (u64 r = 0; r < f.rx; ++r) sum = sum + f.x[r * f.ex + c];
    f.y[c] = scaled(sum, q);
  }
}

// op_slot_load (25), op_apply_stats (27), op_scale_shift (32).
template <class E, class P>
void op_slot_read_case(const RecordFrame<E, P>& f, u64 code) {
  const auto slot = f.slot_with_shape();
  if (code == op_slot_load) {
    if (slot.view.size() != f.y.size())
      fault(format_message("slot of {} elements loaded into {}", slot.view.size(), f.y.size()));
    std::copy(slot.view.begin(), slot.view.end(), f.y.begin());
  } else if (code == op_apply_stats) {
    apply_slot_statistics<E>(f.x, f.rx, f.ex, slot.view, f.field(3), f.y);
  } else {
    scale_shift_from_slot<E>(f.x, f.rx, f.ex, slot.view, f.y);
  }
}

template <class E, class P>
void op_channel_stats_case(const RecordFrame<E, P>& f) {
  if constexpr (is_jet_v<E>)
    channel_statistics_jet(f.x, f.rx, f.ex, f.y);
  else
    channel_statistics<typename E::scalar, E::lanes>(f.x, f.rx, f.ex, f.y);
}

// Coordinate of index i in a dimension of n points: 0 for n < 2, 1 at the end, else i/(n-1) as an f32.
inline double grid_coordinate(u64 i, u64 n, double inv) {
  if (n < 2) return 0.0;
  if (i == n - 1) return 1.0;
  return static_cast<double>(static_cast<float>(static_cast<double>(i) * inv));
}

template <class E, class P>
void op_grid_coords_case(const RecordFrame<E, P>& f) {
  const u64 gx = f.field(2), gy = f.field(3), gz = f.field(4);
  if (f.rx == 0) return;
  if (gz == 0 || gy == 0) fault("grid dimension of zero (division by zero)");
  const double ax = 1.0 / static_cast<double>(gx - 1), ay = 1.0 / static_cast<double>(gy - 1),
               az = 1.0 / static_cast<double>(gz - 1);
  u64 z = 0, q = 0;
  for (u64 r = 0; r < f.rx; ++r) {
    const u64 yq = q % gy, xq = q / gy;
    const u64 at = mul_or_fault(r, f.ey);
    check_range(at, add_or_fault(f.ex, 3), f.y.size());
    check_range(mul_or_fault(r, f.ex), f.ex, f.x.size());
    std::copy_n(f.x.begin() + r * f.ex, f.ex, f.y.begin() + at);
    f.y[at + f.ex] = constant<E>(grid_coordinate(xq, gx, ax));
    f.y[at + f.ex + 1] = constant<E>(grid_coordinate(yq, gy, ay));
    f.y[at + f.ex + 2] = constant<E>(grid_coordinate(z, gz, az));
    if (++z == gz) {
      z = 0;
      ++q;
    }
  }
}

// op_patchify's gather: visit(src, dst) for every output entry dst (rows of ey, ry of them) and the
// input entry src it copies, both checked against the stage sizes nx and ny. The reverse pass walks
// the same pairs the other way.
template <class Visit>
void patchify_pairs(u64 w, u64 d, u64 p, u64 ry, u64 ey, u64 ex, u64 nx, u64 ny, Visit&& visit) {
  if (ry == 0 || ey == 0) return;
  const auto pp_checked = checked_mul(p, p);
  if (p == 0 || d == 0 || w < p || !pp_checked || *pp_checked == 0) fault("patch sizes divide by zero");
  const u64 pp = *pp_checked;
  const u64 wp = w / p;
  u64 dd = 0;
  for (u64 o = 0; o < ry; ++o) {
    const u64 patch = o / d, pr = patch / wp, pc = patch % wp;
    const u64 at = mul_or_fault(o, ey);
    check_range(at, ey, ny);
    for (u64 j = 0; j < ey; ++j) {
      const u64 c = j / pp, k = j % pp, kh = k / p, kw = k % p;
      // (((pr P + kh) W + pc P + kw) D + d) Ex + c, every step checked.
      u64 row = add_or_fault(mul_or_fault(pr, p), kh);
      row = add_or_fault(add_or_fault(mul_or_fault(row, w), mul_or_fault(pc, p)), kw);
      row = add_or_fault(mul_or_fault(row, d), dd);
      const u64 src = add_or_fault(mul_or_fault(row, ex), c);
      if (src >= nx) fault(format_message("input element {} out of range for {}", src, nx));
      visit(src, at + j);
    }
    if (++dd == d) dd = 0;
  }
}

// op_unpatchify's scatter: visit(src, dst) for every input entry src (rows of ex, rx of them) and the
// output entry dst it lands in, both checked against the stage sizes nx and ny.
template <class Visit>
void unpatchify_pairs(u64 b, u64 p, u64 rx, u64 ex, u64 ey, u64 nx, u64 ny, Visit&& visit) {
  if (rx == 0 || ex == 0) return;
  if (b == 0 || ey == 0 || p == 0) fault("patch sizes divide by zero");
  u64 pc = 0;
  const u64 bp = mul_or_fault(b, p);
  for (u64 yrow = 0; yrow < rx; ++yrow) {
    const u64 pr = yrow / b;
    check_range(mul_or_fault(yrow, ex), ex, nx);
    for (u64 x = 0; x < ex; ++x) {
      const u64 c = x % ey, t = x / ey, kh = t / p, kw = t % p;
      u64 row = add_or_fault(mul_or_fault(pr, p), kh);
      row = add_or_fault(add_or_fault(mul_or_fault(row, bp), mul_or_fault(pc, p)), kw);
      const u64 dst = add_or_fault(mul_or_fault(row, ey), c);
      if (dst >= ny) fault(format_message("output element {} out of range for {}", dst, ny));
      visit(yrow * ex + x, dst);
    }
    if (++pc == b) pc = 0;
  }
}

template <class E, class P>
void op_patchify_case(const RecordFrame<E, P>& f) {
  patchify_pairs(f.field(3), f.field(4), f.field(5), f.ry, f.ey, f.ex, f.x.size(), f.y.size(),
                 [&](u64 src, u64 dst) { f.y[dst] = f.x[src]; });
}

template <class E, class P>
void op_unpatchify_case(const RecordFrame<E, P>& f) {
  unpatchify_pairs(f.field(3), f.field(4), f.rx, f.ex, f.ey, f.x.size(), f.y.size(),
                   [&](u64 src, u64 dst) { f.y[dst] = f.x[src]; });
}

}  // namespace corvane::nn
