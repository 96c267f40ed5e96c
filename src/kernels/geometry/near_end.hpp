#pragma once
// A query within rounding of a segment's end: which end, the distance to full precision (the
// hierarchy compares squares, which lose their digits below 1e-154, where q lies an ulp from an end
// near zero), and the gradient. The closest-segment and ring signed-distance targets share these
// decisions, forward and in their gradients, and take the nearest point from segment_nearest_offset.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "kernels/geometry/bvh.hpp"
#include "kernels/geometry/cache.hpp"
#include "math/exact_sign.hpp"
#include "math/hypot.hpp"

namespace corvane::geometry {

// How near to edge (x0, y0) -> (x1, y1) the query lies within rounding: the coordinates' magnitudes
// times the larger of the operands' rounding unit `unit` (an ulp neighbour of an end lies within it)
// and 2^-48, sixteen units of the f64 arithmetic's own rounding.
inline double rounding_reach(double qx, double qy, double x0, double y0, double x1, double y1, double unit) {
  const double scale = ((std::fabs(x0) + std::fabs(y0)) + (std::fabs(x1) + std::fabs(y1))) +
                       (std::fabs(qx) + std::fabs(qy));
  return (unit > 0x1p-48 ? unit : 0x1p-48) * scale;
}

// Which end of edge (x0, y0) -> (x1, y1) the query lies within rounding of: 0 the first, 1 the second,
// -1 neither; the nearer where both.
inline int end_within_rounding(double qx, double qy, double x0, double y0, double x1, double y1, double unit) {
  const double near = rounding_reach(qx, qy, x0, y0, x1, y1, unit);
  const double d0 = std::fabs(qx - x0) + std::fabs(qy - y0), d1 = std::fabs(qx - x1) + std::fabs(qy - y1);
  if (d0 <= near && d0 <= d1) return 0;
  return d1 <= near ? 1 : -1;
}

// The distance that segment_nearest_offset measures, to full precision also where it is subnormal:
// from the end itself, or across the segment as |u x w| / |u|.
inline double nearest_distance(const NearestOffset& o) {
  if (o.end >= 0 || !std::isfinite(o.cross)) return planar_hypot(o.dx, o.dy);
  return (std::fabs(o.cross) / planar_hypot(o.ux, o.uy)) / o.scale;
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

// The gradient times g of the distance from q to segment s as segment_nearest_offset `o` measures it:
// beside the segment, its unit normal towards q's side (decided exactly); at an end, the unit vector
// from that end to q. Nothing where q lies on the segment, where the distance has no direction of its
// own.
inline std::optional<std::pair<double, double>> nearest_gradient(const Segment2& s, const NearestOffset& o,
                                                                 double qx, double qy, double g) {
  if (o.end < 0 && std::isfinite(o.cross)) {
    const int side = math::exact_cross_sign(s.bx, s.ax, s.by, s.ay, qx, s.ax, qy, s.ay);
    if (side == 0) return std::nullopt;
    return left_normal_times(s.bx - s.ax, s.by - s.ay, side > 0 ? g : -g);
  }
  if (o.dx == 0.0 && o.dy == 0.0) return std::nullopt;
  return unit_step_times(o.dx, o.dy, g);
}

// The nearest segment of a set to q, and its distance, given the hierarchy's answer `hit`, for a query
// within rounding of a segment's end: every segment with an end within rounding of q is measured again
// to full precision (nearest_distance), every other segment near q as the hierarchy measures it, and
// the smallest distance wins (equally near: the smaller index). The
// hierarchy's answer stands where no segment has an end within rounding of q, which the hit's own
// distance shows for almost every query. `unit` is the operands' rounding unit (rounding_reach).
struct NearestSegment {
  std::uint64_t index;
  double dist;
};

inline NearestSegment nearest_segment_from_ends(const SegmentSet& set, double qx, double qy,
                                                const NearestHit& hit, double unit) {
  const FlatBvh& bvh = set.flat;
  const NearestSegment former{hit.found ? hit.index : 0, hit.found ? std::sqrt(hit.dist2) : std::nan("")};
  if (!hit.found || bvh.box_min.empty() || hit.index >= set.segments.size()) return former;
  // Four reaches of every segment a node's box holds: one for the end, the rest a margin for the
  // hierarchy's squared measure.
  auto node_reach = [&](std::size_t node) {
    const auto& lo = bvh.box_min[node];
    const auto& hi = bvh.box_max[node];
    const double scale = std::fmax(std::fabs(lo[0]), std::fabs(hi[0])) + std::fmax(std::fabs(lo[1]), std::fabs(hi[1]));
    return 4.0 * rounding_reach(qx, qy, scale, scale, 0.0, 0.0, unit);
  };
  // A segment with an end within its reach of q lies within two reaches of it by the hierarchy's measure.
  const double root_reach = node_reach(0);
  if (!(former.dist <= 0.5 * root_reach) || !std::isfinite(root_reach)) return former;
  NearestSegment best{hit.index, std::numeric_limits<double>::infinity()};
  bool from_end = false;
  auto consider = [&](std::uint64_t index, const Segment2& s) {
    const bool near = end_within_rounding(qx, qy, s.ax, s.ay, s.bx, s.by, unit) >= 0;
    from_end = from_end || near;
    const double d = near ? nearest_distance(segment_nearest_offset(s, qx, qy, true))
                          : std::sqrt(segment_dist2(s, qx, qy));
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
