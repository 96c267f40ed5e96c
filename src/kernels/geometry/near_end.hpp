#pragma once
// A query within rounding of a segment's end, measured from that end. There q minus the end is exact,
// while the usual measure forms the nearest point from the segment's first end: its error follows the
// segment's length and coordinates, not the distance, and may pick the wrong one of the segments that
// meet there. The closest-segment and ring signed-distance targets share these decisions, forward and
// in their gradients.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "kernels/geometry/bvh.hpp"
#include "kernels/geometry/cache.hpp"
#include "math/exact.hpp"
#include "math/exact_sign.hpp"
#include "math/hypot.hpp"

namespace corvane::geometry {

// How near to edge (x0, y0) -> (x1, y1) the query lies within rounding: 16 units of rounding `unit`
// (2^-48 in f64) of the coordinates' magnitudes.
inline double rounding_reach(double qx, double qy, double x0, double y0, double x1, double y1,
                             double unit = std::numeric_limits<double>::epsilon()) {
  const double scale = ((std::fabs(x0) + std::fabs(y0)) + (std::fabs(x1) + std::fabs(y1))) +
                       (std::fabs(qx) + std::fabs(qy));
  return (16.0 * unit) * scale;
}

// Which end of edge (x0, y0) -> (x1, y1) the query lies within rounding of: 0 the first, 1 the second,
// -1 neither; the nearer where both. There q minus that end is exact, and the distance and the side
// are measured from it: formed from the far end, their error would follow the coordinates, not the
// distance.
inline int end_within_rounding(double qx, double qy, double x0, double y0, double x1, double y1,
                               double unit = std::numeric_limits<double>::epsilon()) {
  const double near = rounding_reach(qx, qy, x0, y0, x1, y1, unit);
  const double d0 = std::fabs(qx - x0) + std::fabs(qy - y0), d1 = std::fabs(qx - x1) + std::fabs(qy - y1);
  if (d0 <= near && d0 <= d1) return 0;
  return d1 <= near ? 1 : -1;
}

// A power of two that lifts a subnormal step (wx, wy) from a vertex (q an ulp from a vertex at zero)
// clear of underflow, so that its products with an edge keep their digits; 1 for any other step.
inline double step_scale(double wx, double wy) {
  return std::fabs(wx) + std::fabs(wy) < 0x1p-900 ? 0x1p600 : 1.0;
}

// The distance from q = v + (wx, wy) to the edge from v to (ox, oy), for q within rounding of v: to v
// where q lies behind it, else to the edge's line. The edge's direction is carried with its rounding
// error and the cross product with its products' errors: q may lie as near the line as its ulp allows.
inline double distance_from_end(double wx, double wy, double vx, double vy, double ox, double oy) {
  const double k = step_scale(wx, wy);
  wx = wx * k;
  wy = wy * k;
  double uxl = 0.0, uyl = 0.0, ax = 0.0, ay = 0.0;
  const double ux = math::two_sum(ox, -vx, uxl), uy = math::two_sum(oy, -vy, uyl);
  if (wx * ux + wy * uy <= 0.0) return planar_hypot(wx, wy) / k;
  const double a = math::two_product(ux, wy, ax), b = math::two_product(uy, wx, ay);
  const double cross = (a - b) + ((ax - ay) + (uxl * wy - uyl * wx));
  return (std::fabs(cross) / planar_hypot(ux, uy)) / k;
}

// The unit normal of direction (ex, ey) != 0, turned a quarter counter-clockwise, times s: the gradient
// of the distance from q beside an edge's interior, s carrying q's side.
inline std::pair<double, double> left_normal_times(double ex, double ey, double s) {
  const double len = planar_hypot(ex, ey);
  return {((-ey) * s) / len, (ex * s) / len};
}

// The unit vector along (dx, dy) != 0 times g: the gradient of the distance from an end to q.
inline std::pair<double, double> unit_step_times(double dx, double dy, double g) {
  const double len = planar_hypot(dx, dy);
  const double w = g / len;
  // q a subnormal step from the end: g / len overflows where the unit vector does not
  if (std::isinf(w) && std::isfinite(g)) return {(dx / len) * g, (dy / len) * g};
  return {dx * w, dy * w};
}

// The gradient times g of the distance from q to segment (x0, y0) -> (x1, y1), for q within rounding of
// its end `end` (0 the first, 1 the second), decided by q minus that end as distance_from_end measures:
// beside the segment's interior, its unit normal towards q's side (exactly decided); beyond the end,
// the unit vector from the end to q. Nothing where q lies on the segment's line beside it or on the end
// itself, where the distance has no direction of its own.
inline std::optional<std::pair<double, double>> gradient_from_end(double qx, double qy, double x0, double y0,
                                                                  double x1, double y1, int end, double g) {
  const double vx = end == 1 ? x1 : x0, vy = end == 1 ? y1 : y0, along = end == 1 ? -1.0 : 1.0;
  const double wx = qx - vx, wy = qy - vy;
  if (wx == 0.0 && wy == 0.0) return std::nullopt;
  const double ex = x1 - x0, ey = y1 - y0;
  const double k = step_scale(wx, wy);
  if (((wx * k) * ex + (wy * k) * ey) * along > 0.0) {
    const int side = math::exact_cross_sign(x1, x0, y1, y0, qx, vx, qy, vy);
    if (side == 0) return std::nullopt;
    return left_normal_times(ex, ey, side > 0 ? g : -g);
  }
  return unit_step_times(wx, wy, g);
}

// The nearest segment of a set to q, and its distance, given the hierarchy's answer `hit`, for a query
// within rounding of a segment's end: every segment with an end within rounding of q is measured from
// that end, every other segment near q as the hierarchy measures it, and the smallest distance wins
// (equally near: the smaller index). The hierarchy's answer stands where no segment has an end within
// rounding of q, which the hit's own distance shows for almost every query. `unit` is the operands'
// rounding: an f32 query an f32 ulp from a vertex lies farther from it than f64 rounds, but its
// distance from a nearly parallel segment may still be smaller than the usual measure's f64 error.
struct NearestSegment {
  std::uint64_t index;
  double dist;
};

inline NearestSegment nearest_segment_from_ends(const SegmentSet& set, double qx, double qy,
                                                const NearestHit& hit,
                                                double unit = std::numeric_limits<double>::epsilon()) {
  const FlatBvh& bvh = set.flat;
  const NearestSegment former{hit.found ? hit.index : 0, hit.found ? std::sqrt(hit.dist2) : std::nan("")};
  if (!hit.found || bvh.box_min.empty() || hit.index >= set.segments.size()) return former;
  // Four reaches of every segment a node's box holds: one for the end, the rest bound the usual
  // measure's error (near an end it exceeds the true distance by a few ulps of the coordinates).
  auto node_reach = [&](std::size_t node) {
    const auto& lo = bvh.box_min[node];
    const auto& hi = bvh.box_max[node];
    const double scale = std::fmax(std::fabs(lo[0]), std::fabs(hi[0])) + std::fmax(std::fabs(lo[1]), std::fabs(hi[1]));
    return 4.0 * rounding_reach(qx, qy, scale, scale, 0.0, 0.0, unit);
  };
  // A segment with an end within its reach of q lies within two reaches of it by the usual measure.
  const double root_reach = node_reach(0);
  if (!(former.dist <= 0.5 * root_reach) || !std::isfinite(root_reach)) return former;
  NearestSegment best{hit.index, std::numeric_limits<double>::infinity()};
  bool from_end = false;
  auto consider = [&](std::uint64_t index, const Segment2& s) {
    double d = std::nan("");
    if (const int end = end_within_rounding(qx, qy, s.ax, s.ay, s.bx, s.by, unit); end >= 0) {
      d = end == 1 ? distance_from_end(qx - s.bx, qy - s.by, s.bx, s.by, s.ax, s.ay)
                   : distance_from_end(qx - s.ax, qy - s.ay, s.ax, s.ay, s.bx, s.by);
      from_end = from_end || std::isfinite(d);
    }
    if (!std::isfinite(d)) d = std::sqrt(segment_dist2(s, qx, qy));  // beyond 2^995: the usual measure
    if (d < best.dist || (d == best.dist && index < best.index)) best = {index, d};
  };
  consider(hit.index, set.segments[hit.index]);
  std::uint64_t stack[kBvhStackSize];
  std::size_t depth = 0;
  stack[depth++] = 0;
  while (depth > 0) {
    const std::uint64_t node = stack[--depth];
    if (node >= bvh.box_min.size() || node >= bvh.second.size()) return former;
    const double r = node_reach(node);
    if (!(bvh_box_dist2(bvh, node, qx, qy) <= r * r)) continue;
    const std::int64_t second = bvh.second[node];
    if (second < 0) {
      const std::uint64_t first = bvh.first[node], count = ~static_cast<std::uint64_t>(second);
      for (std::uint64_t p = first; p < first + count && p < bvh.order.size(); ++p)
        consider(bvh.order[p], set.leaf_segments[p]);
      continue;
    }
    if (depth + 2 > kBvhStackSize) return former;  // deeper than any built hierarchy
    stack[depth++] = static_cast<std::uint64_t>(second);
    stack[depth++] = bvh.first[node];
  }
  return from_end ? best : former;
}

}  // namespace corvane::geometry
