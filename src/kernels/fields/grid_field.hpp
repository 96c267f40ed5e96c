#pragma once
// Multilinear sampling of a scalar field on a regular grid of D = 2 (bilinear) or D = 3 (trilinear)
// dimensions, batched over grids and query sets, with its vector-Jacobian product. Each axis follows
// the axis rule of grid_axis.hpp; value cotangents are never masked, coordinate cotangents are kept
// on the closed range of the axis.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/checked.hpp"
#include "base/parallel.hpp"
#include "base/error.hpp"
#include "kernels/buffers.hpp"
#include "kernels/batch.hpp"
#include "kernels/fields/grid_axis.hpp"
#include "math/slots.hpp"

namespace corvane::fields {

// nodes[a] nodes along axis a (x first); node (.., iy, ix) at origin + i * cell per axis. Values are
// row-major with x fastest: [nz,] ny, nx.
template <int D>
struct GridSpec {
  std::array<std::uint64_t, D> nodes{};
  std::array<double, D> origin{}, cell{};

  // Elements between neighbours along axis a.
  std::uint64_t stride(int a) const {
    std::uint64_t s = 1;
    for (int i = 0; i < a; ++i) s *= nodes[i];
    return s;
  }
  // Elements of one grid: the product of the extents, nullopt when it overflows.
  std::optional<std::uint64_t> block() const {
    std::optional<std::uint64_t> n = nodes[0];
    for (int a = 1; a < D && n; ++a) n = checked_mul(*n, nodes[a]);
    return n;
  }
};

// One call's operands after the shape checks: `batch` items of `n` queries each.
template <int D, class T>
struct FieldCall {
  GridSpec<D> grid;
  BatchView<T> values;  // inner: one grid
  BatchView<T> points;  // inner: D * n
  std::uint64_t n = 0;
  std::uint64_t batch = 0;
};

// The cell of a point and its 2^D corners, corner k offset by bit a of k along axis a (x fastest).
template <int D>
struct GridCell {
  std::array<AxisCell, D> axis;
  std::uint64_t first = 0;  // flat index of the lowest corner within the grid

  std::uint64_t corner(const GridSpec<D>& g, int k) const {
    std::uint64_t i = first;
    for (int a = 0; a < D; ++a)
      if ((k >> a) & 1) i += g.stride(a);
    return i;
  }
  // Weight of corner k's side along axis a: 1 - f on the low side, f on the high side.
  double weight(int a, int k) const { return ((k >> a) & 1) ? axis[a].f : 1.0 - axis[a].f; }
};

template <int D>
GridCell<D> locate_cell(const GridSpec<D>& g, const double* p) {
  GridCell<D> c;
  for (int a = 0; a < D; ++a) c.axis[a] = locate_axis(p[a], g.origin[a], g.cell[a], g.nodes[a]);
  for (int a = D - 1; a >= 0; --a) c.first = c.first * g.nodes[a] + c.axis[a].k;
  return c;
}

template <int D, class T>
std::array<double, (1 << D)> cell_corners(const T* v, const GridSpec<D>& g, const GridCell<D>& c) {
  std::array<double, (1 << D)> out;
  for (int k = 0; k < (1 << D); ++k) out[k] = static_cast<double>(v[c.corner(g, k)]);
  return out;
}

// The interpolated value. The operation order of each dimension is fixed (bit-exact results):
// 2-D: each term value * y weight * x weight, the four added left to right; 3-D: each term
// (y weight * z weight) * x weight * value, added one at a time to +0 in corner order.
template <int D>
double multilinear_value(const std::array<double, (1 << D)>& c, const GridCell<D>& at) {
  if constexpr (D == 2) {
    double out = (c[0] * at.weight(1, 0)) * at.weight(0, 0);
    for (int k = 1; k < 4; ++k) out = out + (c[k] * at.weight(1, k)) * at.weight(0, k);
    return out;
  } else {
    double out = 0.0;
    for (int k = 0; k < (1 << D); ++k) out = out + ((at.weight(1, k) * at.weight(2, k)) * at.weight(0, k)) * c[k];
    return out;
  }
}

// The share of the cotangent that goes to corner k: the weights multiplied from the top axis down.
template <int D>
double corner_weight(const GridCell<D>& at, int k) {
  double w = at.weight(D - 1, k);
  for (int a = D - 2; a >= 0; --a) w = w * at.weight(a, k);
  return w;
}

// The derivative of the value along each axis in grid units (before the cotangent and the cell size),
// as the weighted differences across the cell, in each dimension's fixed order.
template <int D>
std::array<double, D> multilinear_slopes(const std::array<double, (1 << D)>& c, const GridCell<D>& at) {
  const double x0 = at.weight(0, 0), x1 = at.weight(0, 1), y0 = at.weight(1, 0), y1 = at.weight(1, 2);
  if constexpr (D == 2) {
    return {y1 * (c[3] - c[2]) + y0 * (c[1] - c[0]), x1 * (c[3] - c[1]) + x0 * (c[2] - c[0])};
  } else {
    const double z0 = at.weight(2, 0), z1 = at.weight(2, 4);
    return {z0 * (y0 * (c[1] - c[0]) + y1 * (c[3] - c[2])) + z1 * (y0 * (c[5] - c[4]) + y1 * (c[7] - c[6])),
            z0 * (x0 * (c[2] - c[0]) + x1 * (c[3] - c[1])) + z1 * (x0 * (c[6] - c[4]) + x1 * (c[7] - c[5])),
            y0 * (x0 * (c[4] - c[0]) + x1 * (c[5] - c[1])) + y1 * (x0 * (c[6] - c[2]) + x1 * (c[7] - c[3]))};
  }
}

template <int D, class T>
void read_point(const T* p, std::uint64_t j, double* q) {
  for (int a = 0; a < D; ++a) q[a] = static_cast<double>(p[D * j + a]);
}

inline constexpr std::size_t kQueryGrain = 4096;  // queries per task: a few microseconds of work

// Every query writes only its own output element, so the queries run in parallel.
template <int D, class T>
void multilinear_forward(const FieldCall<D, T>& call, std::span<T> out) {
  const std::uint64_t n = call.n;
  parallel_for_ranges(call.batch * n, kQueryGrain, [&](std::size_t begin, std::size_t end) {
    std::uint64_t b = begin / n, j = begin % n;
    const T* v = call.values.item(b).data();
    const T* p = call.points.item(b).data();
    for (std::size_t q = begin; q < end; ++q) {
      double pt[D];
      read_point<D>(p, j, pt);
      const GridCell<D> at = locate_cell(call.grid, pt);
      out[q] = static_cast<T>(multilinear_value<D>(cell_corners(v, call.grid, at), at));
      if (++j == n && q + 1 < end) {
        j = 0;
        ++b;
        v = call.values.item(b).data();
        p = call.points.item(b).data();
      }
    }
  });
}

// Cotangents of the grid values (one slot per element of d_values, summed pairwise per node in
// query order) and of the points (a running sum per coordinate in batch order). Outputs are written
// only once every slot and entry has been found in range.
template <int D, class T>
void multilinear_vjp(const FieldCall<D, T>& call, std::span<const T> cot, std::span<T> d_values,
                     std::span<T> d_points) {
  const GridSpec<D>& g = call.grid;
  const std::uint64_t n = call.n, block = g.block().value_or(0);
  SlotAccumulator slots(d_values.size(), (1u << D) * call.batch * n);
  std::vector<double> dp(d_points.size(), 0.0);
  for (std::uint64_t b = 0; b < call.batch; ++b) {
    const T* v = call.values.item(b).data();
    const T* p = call.points.item(b).data();
    const std::uint64_t slot_base = call.values.count == 1 ? 0 : b * block;
    const std::uint64_t point_base = call.points.count == 1 ? 0 : b * D * n;
    for (std::uint64_t j = 0; j < n; ++j) {
      double pt[D];
      read_point<D>(p, j, pt);
      const GridCell<D> at = locate_cell(g, pt);
      const double gq = static_cast<double>(cot[b * n + j]);
      for (int k = 0; k < (1 << D); ++k) slots.push(slot_base + at.corner(g, k), corner_weight(at, k) * gq);
      const std::array<double, D> slope = multilinear_slopes<D>(cell_corners(v, g, at), at);
      const std::uint64_t e = point_base + D * j;
      if (e + (D - 1) >= dp.size()) fault("points cotangent shorter than the points");
      for (int a = 0; a < D; ++a) {
        const double t = axis_keeps_gradient(at.axis[a].r, g.nodes[a]) ? (slope[a] * gq) / g.cell[a] : 0.0;
        dp[e + a] = dp[e + a] + t;
      }
    }
  }
  const std::vector<double> dv = std::move(slots).finish();
  for (std::size_t i = 0; i < dv.size(); ++i) d_values[i] = static_cast<T>(dv[i]);
  for (std::size_t i = 0; i < dp.size(); ++i) d_points[i] = static_cast<T>(dp[i]);
}

Status field_interp_fwd(FrameOperands& ops, ElementType type);
Status field_interp_vjp(FrameOperands& ops, ElementType type);
Status field3_interp_fwd(FrameOperands& ops, ElementType type);
Status field3_interp_vjp(FrameOperands& ops, ElementType type);

}  // namespace corvane::fields
