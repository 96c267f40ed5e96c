#pragma once
// Bilinear sampling of a scalar field on a regular 2-D grid (`GridSpec2`), batched over grids and
// query sets, with its vector-Jacobian product.

#include <cstdint>
#include <span>
#include <vector>

#include "base/parallel.hpp"
#include "ffi/frame.hpp"
#include "kernels/batch.hpp"
#include "kernels/fields/grid_axis.hpp"
#include "math/slots.hpp"

namespace corvane::fields {

// ny rows by nx columns of nodes, node (iy, ix) at (x0 + ix*dx, y0 + iy*dy); values row-major.
struct GridSpec2 {
  std::uint64_t ny = 0, nx = 0;
  double x0 = 0, y0 = 0, dx = 0, dy = 0;
};

// One call's operands after the shape checks: `batch` items of `n` queries each.
template <class T>
struct FieldCall2 {
  GridSpec2 grid;
  BatchView<T> values;  // inner ny*nx
  BatchView<T> points;  // inner 2n
  std::uint64_t n = 0;
  std::uint64_t batch = 0;
};

struct BilinearCell {
  AxisCell x, y;
  std::uint64_t i00;  // flat index of corner (iy, ix) within the grid
};

inline BilinearCell bilinear_cell(const GridSpec2& g, double x, double y) {
  const AxisCell cx = locate_axis(x, g.x0, g.dx, g.nx);
  const AxisCell cy = locate_axis(y, g.y0, g.dy, g.ny);
  return {cx, cy, cy.k * g.nx + cx.k};
}

// Each product formed as value times y weight, then times x weight; the four terms added left to right.
template <class T>
double bilinear_value(const T* v, const GridSpec2& g, const BilinearCell& c) {
  const double fx = c.x.f, fy = c.y.f;
  const double c00 = static_cast<double>(v[c.i00]), c01 = static_cast<double>(v[c.i00 + 1]);
  const double c10 = static_cast<double>(v[c.i00 + g.nx]), c11 = static_cast<double>(v[c.i00 + g.nx + 1]);
  return (c00 * (1.0 - fy)) * (1.0 - fx) + (c01 * (1.0 - fy)) * fx + (c10 * fy) * (1.0 - fx) +
         (c11 * fy) * fx;
}

inline constexpr std::size_t kQueryGrain = 4096;  // queries per task: a few microseconds of work

// Every query writes only its own output element, so the queries run in parallel.
template <class T>
void bilinear_forward(const FieldCall2<T>& call, std::span<T> out) {
  const std::uint64_t n = call.n;
  parallel_for_ranges(call.batch * n, kQueryGrain, [&](std::size_t begin, std::size_t end) {
    std::uint64_t b = begin / n, j = begin % n;
    const T* v = call.values.item(b).data();
    const T* p = call.points.item(b).data();
    for (std::size_t q = begin; q < end; ++q) {
      const BilinearCell c = bilinear_cell(call.grid, static_cast<double>(p[2 * j]), static_cast<double>(p[2 * j + 1]));
      out[q] = static_cast<T>(bilinear_value(v, call.grid, c));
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
template <class T>
void bilinear_vjp(const FieldCall2<T>& call, std::span<const T> cot, std::span<T> d_values,
                  std::span<T> d_points) {
  const GridSpec2& g = call.grid;
  const std::uint64_t n = call.n, block = g.ny * g.nx;
  SlotAccumulator slots(d_values.size(), 4 * call.batch * n);
  std::vector<double> dp(d_points.size(), 0.0);
  for (std::uint64_t b = 0; b < call.batch; ++b) {
    const T* v = call.values.item(b).data();
    const T* p = call.points.item(b).data();
    const std::uint64_t slot_base = call.values.count == 1 ? 0 : b * block;
    const std::uint64_t point_base = call.points.count == 1 ? 0 : b * 2 * n;
    for (std::uint64_t j = 0; j < n; ++j) {
      const BilinearCell c = bilinear_cell(g, static_cast<double>(p[2 * j]), static_cast<double>(p[2 * j + 1]));
      const double gq = static_cast<double>(cot[b * n + j]);
      const double fx = c.x.f, fy = c.y.f;
      const std::uint64_t s = slot_base + c.i00;
      slots.push(s, ((1.0 - fx) * (1.0 - fy)) * gq);
      slots.push(s + 1, (fx * (1.0 - fy)) * gq);
      slots.push(s + g.nx, ((1.0 - fx) * fy) * gq);
      slots.push(s + g.nx + 1, (fx * fy) * gq);
      const double c00 = static_cast<double>(v[c.i00]), c01 = static_cast<double>(v[c.i00 + 1]);
      const double c10 = static_cast<double>(v[c.i00 + g.nx]), c11 = static_cast<double>(v[c.i00 + g.nx + 1]);
      double tx = ((fy * (c11 - c10) + (1.0 - fy) * (c01 - c00)) * gq) / g.dx;
      double ty = ((fx * (c11 - c01) + (1.0 - fx) * (c10 - c00)) * gq) / g.dy;
      if (!axis_keeps_gradient(c.x.r, g.nx)) tx = 0.0;
      if (!axis_keeps_gradient(c.y.r, g.ny)) ty = 0.0;
      const std::uint64_t e = point_base + 2 * j;
      if (e + 1 >= dp.size()) fault("points cotangent shorter than the points");
      dp[e] = dp[e] + tx;
      dp[e + 1] = dp[e + 1] + ty;
    }
  }
  const std::vector<double> dv = std::move(slots).finish();
  for (std::size_t i = 0; i < dv.size(); ++i) d_values[i] = static_cast<T>(dv[i]);
  for (std::size_t i = 0; i < dp.size(); ++i) d_points[i] = static_cast<T>(dp[i]);
}

Status field_interp_fwd(FrameOperands& ops, ElementType type);
Status field_interp_vjp(FrameOperands& ops, ElementType type);

}  // namespace corvane::fields
