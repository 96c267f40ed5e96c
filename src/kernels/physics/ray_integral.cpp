/*
 * Computes the value of M line segments crossing B rasters, and the gradient of those values by
 * the raster entries and the segment end points. Both entry points pass their operands through one
 * shared reader, which checks them and derives B, M and the raster size that later loops index
 * with. The forward pass treats each raster-segment pair on its own. The backward pass has two
 * halves: raster entries collect cotangents through weight lists built per segment, or through the
 * winning cell in MAX, while end points go through four-partial duals that are then summed over
 * the rasters.
 */
#include "kernels/physics/ray_integral.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <vector>

#include "base/checked.hpp"
#include "base/parallel.hpp"
#include "kernels/operands.hpp"
#include "math/hypot.hpp"
#include "math/reduce.hpp"
#include "math/slots.hpp"

namespace corvane::physics {
namespace {

// The counts are derived from operand lengths by read_ray_call, and the loops below index with
// them without further bounds checks.
struct RayCall {
  RayRaster raster;
  double threshold = 0;
  std::uint64_t rasters = 0, segments = 0, block = 0;  // B, M, nx * ny
};

// Checks shared by both targets, in this order: threshold, mode, raster, cell sizes, values and segments.
template <class T>
ErrorOr<RayCall> read_ray_call(const FrameOperands& ops) {
  RayCall call;
  const auto threshold = input_span<T>(ops, 4), mode = input_span<T>(ops, 5);
  // Required in every mode, including those other than ABOVE.
  if (threshold.empty()) return KernelError{"missing threshold"};
  call.threshold = static_cast<double>(threshold[0]);
  if (mode.empty()) return KernelError{"missing code argument"};
  RayRaster& g = call.raster;
  g.mode = read_whole_code(mode[0]);
  const auto origin = input_span<T>(ops, 1), cell = input_span<T>(ops, 2);
  if (origin.size() != 2 || cell.size() != 2) return KernelError{"ray_integral: origin and cell must have 2 entries"};
  const BufferView& values = ops.args[0];
  // The last dimension runs along x and the one before it along y; whatever leads them ends up in
  // the raster count. Values of [3, 4, 5] give nx = 5, ny = 4, block = 20 and 60 / 20 = 3 rasters.
  g.nx = values.dims.empty() ? 1 : dim_from_end(values, 1, 1);
  g.ny = dim_from_end(values, 2, 1);
  // One message per fault, each naming what is wrong in the caller's terms.
  if (g.mode > kRayThreshold)
    return refused_value("ray_integral", "mode", "CELL, NODE, MAX or ABOVE (0 to 3)", mode[0]);
  // Nodes sit on cell corners, so two along each axis are needed to enclose a single cell.
  if (g.mode == kRayNode && (g.nx < 2 || g.ny < 2))
    return kernel_error("ray_integral: values of {}x{} nodes hold no cell; mode NODE needs at least 2x2", g.ny,
                        g.nx);
  if (g.nx < 1 || g.ny < 1) return kernel_error("ray_integral: values of {}x{} cells hold no cell", g.ny, g.nx);
  // Negating the comparison refuses NaN sizes as well as zero and negative ones.
  if (!(cell[0] > T(0)) || !(cell[1] > T(0)))
    return kernel_error("ray_integral: cell sizes must be greater than 0, got ({}, {})", Given{cell[0]},
                        Given{cell[1]});
  g.ox = static_cast<double>(origin[0]);
  g.oy = static_cast<double>(origin[1]);
  g.cw = static_cast<double>(cell[0]);
  g.ch = static_cast<double>(cell[1]);
  const std::uint64_t q = length_of(values);
  const auto block = checked_mul(g.nx, g.ny);
  // The tests run left to right: an overflowing product and a zero block are ruled out before the
  // block is used as a divisor.
  if (q == 0 || !block || *block == 0 || q % *block != 0) return KernelError{"ray_integral: values must be [B, ny, nx]"};
  call.block = *block;
  call.rasters = q / *block;
  const std::uint64_t s = length_of(ops.args[3]);
  // No segments at all is accepted and gives M = 0.
  if (s % 4 != 0) return KernelError{"ray_integral: segments must be [M, 2, 2]"};
  call.segments = s / 4;
  return call;
}

// A segment's walk visits at most nx + ny + 2 cells.
std::size_t ray_grain(const RayCall& c) {
  // Aims at about 256 visited cells per task. A 10 x 10 raster gives 256 / 22 = 11 rays, and from
  // 254 cells of nx + ny upwards each ray is a grain of its own.
  const std::uint64_t work = c.raster.nx + c.raster.ny + 2;
  return work >= 256 ? 1 : 256 / work;
}

template <class T>
void ray_forward(const FrameOperands& ops, const RayCall& call, std::span<T> out) {
  const auto values = input_span<T>(ops, 0), seg = input_span<T>(ops, 3);
  const RayRaster& g = call.raster;
  parallel_for_ranges(out.size(), ray_grain(call), [&](std::size_t begin, std::size_t end) {
    for (std::size_t e = begin; e < end; ++e) {
      // Outputs are laid out raster by raster: with M = 3, entry 7 is raster 2, segment 1. With M
      // = 0 the output is empty, by the length check in ray_integral_fwd, so the division is not
      // reached.
      const std::uint64_t b = e / call.segments, m = e % call.segments;
      const T* z = values.data() + b * call.block;
      const double x0 = static_cast<double>(seg[4 * m]), y0 = static_cast<double>(seg[4 * m + 1]);
      const double x1 = static_cast<double>(seg[4 * m + 2]), y1 = static_cast<double>(seg[4 * m + 3]);
      double r;
      if (ray_undefined(g, seg, m)) {
        r = std::numeric_limits<double>::quiet_NaN();
      } else if (g.mode == kRayMax) {
        const RayMax best = ray_max(g, z, x0, y0, x1, y1);
        // A ray that meets no cell has maximum 0, and the backward pass correspondingly pushes no
        // cotangent for it.
        r = best.found ? best.value : 0.0;
      } else {
        r = ray_sum<double>(g, z, x0, y0, x1, y1, call.threshold);
      }
      out[e] = static_cast<T>(r);
    }
  });
}

// The derivative of a segment's ray value by one values element of a raster; it depends only on the
// segment and the raster geometry, so one list per segment serves every raster.
struct CellWeight {
  // Index within one raster, without the raster's own offset, which is what lets the list be
  // shared.
  std::uint64_t slot;
  double weight;
};

template <class T>
std::vector<CellWeight> ray_cell_weights(const RayRaster& g, std::span<const T> seg, std::uint64_t m) {
  std::vector<CellWeight> list;
  // The maximum's cell depends on the raster's values, so ray_backward looks it up per raster;
  // ABOVE keeps an empty list and so yields zero cotangents.
  if (g.mode != kRayCell && g.mode != kRayNode) return list;
  RayPiece<double> p;
  // A segment without a defined place makes the values cotangent NaN throughout (ray_backward).
  if (ray_place(g, static_cast<double>(seg[4 * m]), static_cast<double>(seg[4 * m + 1]),
                static_cast<double>(seg[4 * m + 2]), static_cast<double>(seg[4 * m + 3]), p) != RayPlace::walk)
    return list;
  const double x0 = p.x0, y0 = p.y0, dx = p.dx, dy = p.dy;
  if (dx == 0.0 && dy == 0.0) return list;  // length zero: no cell (ray_point_rate)
  const double length = math::hypot(dx, dy);
  ray_walk(g, p, [&](std::uint64_t i, std::uint64_t j, double t0, double t1) {
    if (!(t1 > t0)) return;  // a corner's side cell, passed for no length: weight 0
    // t runs along the segment as a fraction, so the length turns the interval into distance.
    const double s = (t1 - t0) * length;
    const std::uint64_t k = j * g.nx + i;
    if (g.mode == kRayCell) {
      list.push_back({k, s});
      return;
    }
    // Simpson's rule of the forward, differentiated by each corner node.
    auto fx = [&](double t) { return ((dx * t + x0) - (static_cast<double>(i) * g.cw + g.ox)) / g.cw; };
    auto fy = [&](double t) { return ((dy * t + y0) - (static_cast<double>(j) * g.ch + g.oy)) / g.ch; };
    // Index 0 holds the midpoint, which takes Simpson's weight 4; indices 1 and 2 hold the ends,
    // with weight 1 each.
    const double tm = (t0 + t1) * 0.5;
    const double ax[3] = {fx(tm), fx(t0), fx(t1)}, ay[3] = {fy(tm), fy(t0), fy(t1)};
    auto weight = [&](auto basis) {
      return (((4.0 * basis(ax[0], ay[0]) + basis(ax[1], ay[1])) + basis(ax[2], ay[2])) * s) / 6.0;
    };
    // The four bases add up to 1, so the four weights add up to s. A ray crossing the cell level
    // at v = 0.5 gives this node (4 x 0.25 + 0.5 + 0) s / 6 = s / 4.
    list.push_back({k, weight([](double u, double v) { return (1.0 - u) * (1.0 - v); })});
    list.push_back({k + 1, weight([](double u, double v) { return (1.0 - v) * u; })});
    list.push_back({k + g.nx, weight([](double u, double v) { return (1.0 - u) * v; })});
    list.push_back({k + g.nx + 1, weight([](double u, double v) { return u * v; })});
  });
  return list;
}

using RayDual = Dual<4>;  // partials by x0, y0, x1, y1

// c times the partials of ray value (b, m) by the segment's end points.
template <class T>
void ray_endpoint_record(const RayCall& call, std::span<const T> values, std::span<const T> seg, double c,
                         std::uint64_t b, std::uint64_t m, double* out) {
  for (int k = 0; k < 4; ++k) out[k] = 0.0;
  if (ray_undefined(call.raster, seg, m)) {
    // Multiplying keeps the result NaN even for a zero cotangent.
    for (int k = 0; k < 4; ++k) out[k] = c * std::numeric_limits<double>::quiet_NaN();
    return;
  }
  // The maximum is one entry's value, constant while the end points move within the same cells, so
  // the zeros set above stand.
  if (call.raster.mode == kRayMax) return;
  RayDual p[4];
  for (std::size_t k = 0; k < 4; ++k) p[k] = RayDual::seeded(static_cast<double>(seg[4 * m + k]), k);
  const RayDual r = ray_sum<RayDual>(call.raster, values.data() + b * call.block, p[0], p[1], p[2], p[3],
                                     call.threshold);
  for (int k = 0; k < 4; ++k) out[k] = c * r.d[k];
}

template <class T>
void ray_backward(const FrameOperands& ops, const RayCall& call) {
  const auto values = input_span<T>(ops, 0), seg = input_span<T>(ops, 3), cot = input_span<T>(ops, 6);
  const RayRaster& g = call.raster;
  const std::uint64_t B = call.rasters, M = call.segments;
  // Each task fills only its own entry, and the lists are only read once the rasters are
  // processed.
  std::vector<std::vector<CellWeight>> lists(M);
  parallel_for(M, [&](std::size_t m) { lists[m] = ray_cell_weights(g, seg, m); });
  // A segment without a place on the raster (ray_undefined) has a NaN value, which every values element
  // may have entered, except in mode 3 where the values enter only through comparisons.
  bool undefined = false;
  if (g.mode != kRayThreshold)
    for (std::uint64_t m = 0; m < M && !undefined; ++m)
      undefined = ray_undefined(g, seg, m);

  const auto d_values = output_span<T>(ops, 0);
  // With an undefined segment this loop runs zero times and the NaN fill after it writes the whole
  // output instead.
  parallel_for(undefined ? 0 : B, [&](std::size_t b) {
    SlotAccumulator slots(call.block, 0);
    const T* z = values.data() + b * call.block;
    for (std::uint64_t m = 0; m < M; ++m) {
      const double c = static_cast<double>(cot[b * M + m]);
      if (g.mode == kRayMax) {
        const RayMax best = ray_max(g, z, static_cast<double>(seg[4 * m]), static_cast<double>(seg[4 * m + 1]),
                                    static_cast<double>(seg[4 * m + 2]), static_cast<double>(seg[4 * m + 3]));
        // The whole cotangent goes to the one winning entry.
        if (best.found) slots.push(best.slot, c);
      } else {
        for (const CellWeight& w : lists[m]) slots.push(w.slot, w.weight * c);
      }
    }
    const std::vector<double> sums = std::move(slots).finish();
    for (std::uint64_t k = 0; k < call.block; ++k) d_values[b * call.block + k] = static_cast<T>(sums[k]);
  });
  if (undefined) std::fill(d_values.begin(), d_values.end(), std::numeric_limits<T>::quiet_NaN());

  // Kept per pair and reduced afterwards, so the order of the sums over rasters does not depend on
  // how the work was split. With M = 3, raster 1, segment 2, coordinate 1 sits at 4 x 5 + 1 = 21.
  std::vector<double> records(B * M * 4);
  parallel_for_ranges(B * M, ray_grain(call), [&](std::size_t begin, std::size_t end) {
    for (std::size_t e = begin; e < end; ++e)
      ray_endpoint_record(call, values, seg, static_cast<double>(cot[e]), e / M, e % M, records.data() + 4 * e);
  });
  const auto d_seg = output_span<T>(ops, 1);
  for (std::uint64_t m = 0; m < M; ++m)
    for (std::uint64_t k = 0; k < 4; ++k)
      d_seg[4 * m + k] = static_cast<T>(pairwise_sum_of(B, [&](std::size_t b) { return records[4 * (b * M + m) + k]; }));
}

}  // namespace

Status ray_integral_fwd(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(call, read_ray_call<T>(ops));
    // Has to come before ray_forward, which takes its loop bound from the output's length.
    if (length_of(ops.rets[0]) != size_product(call.rasters, call.segments))
      return KernelError{"ray_integral: output length mismatch"};
    ray_forward(ops, call, output_span<T>(ops, 0));
    return std::nullopt;
  });
}

Status ray_integral_vjp(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(call, read_ray_call<T>(ops));
    if (length_of(ops.args[6]) != size_product(call.rasters, call.segments))
      return KernelError{"ray_integral: cotangent length mismatch"};
    // Only the values and the segments receive gradients, in that order; both lengths must match
    // because ray_backward writes by index.
    if (length_of(ops.rets[0]) != length_of(ops.args[0]) || length_of(ops.rets[1]) != length_of(ops.args[3]))
      return KernelError{"ray_integral: gradient output length mismatch"};
    ray_backward<T>(ops, call);
    return std::nullopt;
  });
}

}  // namespace corvane::physics
