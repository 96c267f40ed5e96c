#pragma once
// Trilinear sampling of a scalar field on a regular 3-D grid (`GridSpec3`), batched over grids and
// query sets, with its vector-Jacobian product. Same conventions as the bilinear grid: the axis
// rule on each axis, unmasked value cotangents, coordinate cotangents kept on the closed range.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/parallel.hpp"
#include "ffi/frame.hpp"
#include "kernels/batch.hpp"
#include "kernels/fields/grid_axis.hpp"
#include "math/slots.hpp"

namespace corvane::fields {

// nz layers, ny rows, nx columns; node (iz, iy, ix) at (x0 + ix*dx, y0 + iy*dy, z0 + iz*dz).
struct GridSpec3 {
  std::uint64_t nz = 0, ny = 0, nx = 0;
  std::array<double, 3> origin{}, cell{};  // x, y, z
};

template <class T>
struct FieldCall3 {
  GridSpec3 grid;
  BatchView<T> values;  // inner nz*ny*nx
  BatchView<T> points;  // inner 3n
  std::uint64_t n = 0;
  std::uint64_t batch = 0;
};

struct GridLocation3 {
  AxisCell z, y, x;
  std::uint64_t i000;  // flat index of corner (iz, iy, ix) within the grid
};

inline GridLocation3 grid3_locate(const GridSpec3& g, const double* p) {
  const AxisCell cx = locate_axis(p[0], g.origin[0], g.cell[0], g.nx);
  const AxisCell cy = locate_axis(p[1], g.origin[1], g.cell[1], g.ny);
  const AxisCell cz = locate_axis(p[2], g.origin[2], g.cell[2], g.nz);
  return {cz, cy, cx, (cz.k * g.ny + cy.k) * g.nx + cx.k};
}

// The eight corners in the order c000, c001, c010, c011, c100, c101, c110, c111 (x offset fastest).
template <class T>
std::array<double, 8> grid3_corners(const T* v, const GridSpec3& g, std::uint64_t i000) {
  const std::uint64_t row = g.nx, layer = g.ny * g.nx;
  std::array<double, 8> c;
  for (int k = 0; k < 8; ++k)
    c[k] = static_cast<double>(v[i000 + (k >> 2) * layer + ((k >> 1) & 1) * row + (k & 1)]);
  return c;
}

// Each term is (y weight * z weight) * x weight * value, added one at a time to +0 in corner order.
template <class T>
double trilinear_value(const T* v, const GridSpec3& g, const GridLocation3& at) {
  const std::array<double, 8> c = grid3_corners(v, g, at.i000);
  const double wx[2] = {1.0 - at.x.f, at.x.f}, wy[2] = {1.0 - at.y.f, at.y.f}, wz[2] = {1.0 - at.z.f, at.z.f};
  double out = 0.0;
  for (int k = 0; k < 8; ++k) out = out + ((wy[(k >> 1) & 1] * wz[k >> 2]) * wx[k & 1]) * c[k];
  return out;
}

template <class T>
void read_point3(const T* p, std::uint64_t j, double* q) {
  for (int a = 0; a < 3; ++a) q[a] = static_cast<double>(p[3 * j + a]);
}

template <class T>
void trilinear_forward(const FieldCall3<T>& call, std::span<T> out) {
  const std::uint64_t n = call.n;
  parallel_for_ranges(call.batch * n, 4096, [&](std::size_t begin, std::size_t end) {
    std::uint64_t b = begin / n, j = begin % n;
    const T* v = call.values.item(b).data();
    const T* p = call.points.item(b).data();
    for (std::size_t q = begin; q < end; ++q) {
      double pt[3];
      read_point3(p, j, pt);
      out[q] = static_cast<T>(trilinear_value(v, call.grid, grid3_locate(call.grid, pt)));
      if (++j == n && q + 1 < end) {
        j = 0;
        ++b;
        v = call.values.item(b).data();
        p = call.points.item(b).data();
      }
    }
  });
}

template <class T>
void trilinear_vjp(const FieldCall3<T>& call, std::span<const T> cot, std::span<T> d_values, std::span<T> d_points) {
  const GridSpec3& g = call.grid;
  const std::uint64_t n = call.n, block = g.nz * g.ny * g.nx, row = g.nx, layer = g.ny * g.nx;
  SlotAccumulator slots(d_values.size(), 8 * call.batch * n);
  std::vector<double> dp(d_points.size(), 0.0);
  for (std::uint64_t b = 0; b < call.batch; ++b) {
    const T* v = call.values.item(b).data();
    const T* p = call.points.item(b).data();
    const std::uint64_t slot_base = call.values.count == 1 ? 0 : b * block;
    const std::uint64_t point_base = call.points.count == 1 ? 0 : b * 3 * n;
    for (std::uint64_t j = 0; j < n; ++j) {
      double pt[3];
      read_point3(p, j, pt);
      const GridLocation3 at = grid3_locate(g, pt);
      const double gq = static_cast<double>(cot[b * n + j]);
      const double wx0 = 1.0 - at.x.f, wx1 = at.x.f, wy0 = 1.0 - at.y.f, wy1 = at.y.f;
      const double wz0 = 1.0 - at.z.f, wz1 = at.z.f;
      const double wx[2] = {wx0, wx1}, wy[2] = {wy0, wy1}, wz[2] = {wz0, wz1};
      for (int k = 0; k < 8; ++k) {
        const std::uint64_t slot = slot_base + at.i000 + (k >> 2) * layer + ((k >> 1) & 1) * row + (k & 1);
        slots.push(slot, ((wz[k >> 2] * wy[(k >> 1) & 1]) * wx[k & 1]) * gq);
      }
      const auto [c000, c001, c010, c011, c100, c101, c110, c111] = grid3_corners(v, g, at.i000);
      double tx = ((wz0 * (wy0 * (c001 - c000) + wy1 * (c011 - c010)) + wz1 * (wy0 * (c101 - c100) + wy1 * (c111 - c110))) * gq) / g.cell[0];
      double ty = ((wz0 * (wx0 * (c010 - c000) + wx1 * (c011 - c001)) + wz1 * (wx0 * (c110 - c100) + wx1 * (c111 - c101))) * gq) / g.cell[1];
      double tz = ((wy0 * (wx0 * (c100 - c000) + wx1 * (c101 - c001)) + wy1 * (wx0 * (c110 - c010) + wx1 * (c111 - c011))) * gq) / g.cell[2];
      if (!axis_keeps_gradient(at.x.r, g.nx)) tx = 0.0;
      if (!axis_keeps_gradient(at.y.r, g.ny)) ty = 0.0;
      if (!axis_keeps_gradient(at.z.r, g.nz)) tz = 0.0;
      const std::uint64_t e = point_base + 3 * j;
      if (e + 2 >= dp.size()) fault("points cotangent shorter than the points");
      dp[e] = dp[e] + tx;
      dp[e + 1] = dp[e + 1] + ty;
      dp[e + 2] = dp[e + 2] + tz;
    }
  }
  const std::vector<double> dv = std::move(slots).finish();
  for (std::size_t i = 0; i < dv.size(); ++i) d_values[i] = static_cast<T>(dv[i]);
  for (std::size_t i = 0; i < dp.size(); ++i) d_points[i] = static_cast<T>(dp[i]);
}

Status field3_interp_fwd(FrameOperands& ops, ElementType type);
Status field3_interp_vjp(FrameOperands& ops, ElementType type);

}  // namespace corvane::fields
