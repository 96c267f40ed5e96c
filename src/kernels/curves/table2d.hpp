#pragma once
// Bilinear interpolation in a rectilinear [ny, nx] table, flat beyond its border, and its VJP.
// Serial loops on the caller's thread; f32 operands are widened and every step runs in f64.

#include <cstddef>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "kernels/curves/locate.hpp"
#include "math/slots.hpp"

namespace corvane::curves {

inline bool table2d_shape_ok(std::size_t nx, std::size_t ny, std::size_t table_count) {
  // nx * ny cannot wrap: both count elements of real buffers, and nx, ny >= 2 keeps the product
  // at least their sum.
  return nx >= 2 && ny >= 2 && table_count / nx == ny && table_count % nx == 0;
}

// The table cell around (x, y): the indices of its lower corners in rows y0 and y1, the fractions f
// and their complements g along each axis, and the four corner values t[x][y].
struct TableCell {
  GridCell cx, cy;
  std::size_t i00, i01;
  double fx, fy, gx, gy;
  double t00, t10, t01, t11;
};

template <class T>
TableCell table_cell(std::span<const T> xs, std::span<const T> ys, std::span<const T> table, double x,
                     double y) {
  TableCell c;
  const std::size_t nx = xs.size();
  c.cx = locate_on_grid(xs, x);
  c.cy = locate_on_grid(ys, y);
  c.i00 = c.cx.index + nx * c.cy.index;
  c.i01 = c.cx.index + nx * (c.cy.index + 1);
  c.fx = c.cx.fraction;
  c.fy = c.cy.fraction;
  c.gx = 1.0 - c.fx;
  c.gy = 1.0 - c.fy;
  c.t00 = table[c.i00];
  c.t10 = table[c.i00 + 1];
  c.t01 = table[c.i01];
  c.t11 = table[c.i01 + 1];
  return c;
}

template <class T>
Status table2d_fwd(std::span<const T> x, std::span<const T> y, std::span<const T> xs,
                   std::span<const T> ys, std::span<const T> table, std::span<T> z) {
  const std::size_t n = x.size();
  const std::size_t nx = xs.size();
  if (!table2d_shape_ok(nx, ys.size(), table.size()) || y.size() != n || z.size() != n) {
    return KernelError{"table2d shape mismatch"};
  }
  for (std::size_t j = 0; j < n; ++j) {
    const TableCell c = table_cell(xs, ys, table, static_cast<double>(x[j]), static_cast<double>(y[j]));
    z[j] = static_cast<T>((((c.t00 * c.gy) * c.gx + (c.t10 * c.gy) * c.fx) + (c.t01 * c.fy) * c.gx) +
                          (c.t11 * c.fy) * c.fx);
  }
  return std::nullopt;
}

template <class T>
Status table2d_vjp(std::span<const T> x, std::span<const T> y, std::span<const T> xs,
                   std::span<const T> ys, std::span<const T> table, std::span<const T> g,
                   std::span<T> dx, std::span<T> dy, std::span<T> dtable) {
  const std::size_t n = x.size();
  const std::size_t nx = xs.size();
  if (!table2d_shape_ok(nx, ys.size(), table.size()) || y.size() != n || dx.size() != n ||
      dy.size() != n) {
    return KernelError{"table2d shape mismatch"};
  }
  if (g.size() != n || dtable.size() != table.size()) return KernelError{"cotangent length mismatch"};
  SlotAccumulator acc(table.size(), 4 * n);
  for (std::size_t j = 0; j < n; ++j) {
    const double xj = x[j], yj = y[j], c = g[j];
    const TableCell cell = table_cell(xs, ys, table, xj, yj);
    const auto [cx, cy, i00, i01, fx, fy, gx, gy, t00, t10, t01, t11] = cell;
    acc.push(i00, (gx * gy) * c);
    acc.push(i00 + 1, (fx * gy) * c);
    acc.push(i01, (gx * fy) * c);
    acc.push(i01 + 1, (fx * fy) * c);
    // Outside the grid the surface is flat; on its border the adjacent cell's slope holds.
    const bool x_out = xj < static_cast<double>(xs.front()) || xj > static_cast<double>(xs.back());
    const bool y_out = yj < static_cast<double>(ys.front()) || yj > static_cast<double>(ys.back());
    dx[j] = x_out ? T(0) : static_cast<T>((((t11 - t01) * fy + gy * (t10 - t00)) * c) / cx.width);
    dy[j] = y_out ? T(0) : static_cast<T>(((fx * (t11 - t10) + gx * (t01 - t00)) * c) / cy.width);
  }
  const std::vector<double> sums = std::move(acc).finish();
  for (std::size_t i = 0; i < sums.size(); ++i) dtable[i] = static_cast<T>(sums[i]);
  return std::nullopt;
}

}  // namespace corvane::curves
