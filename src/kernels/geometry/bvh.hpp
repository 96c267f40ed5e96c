#pragma once
// A bounding-volume hierarchy over planar points or segments, built once per reference set and then
// queried read-only by many threads for the nearest item to a query point.
//
// Ties between equally near items go to the smaller item index; items whose distance is NaN are never
// returned. The squared-distance and clamped-parameter formulas here are the ones the nearest-element
// kernels use for their own outputs and gradients, so an answer and its gradient describe one point.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "math/exact.hpp"

namespace corvane::geometry {

struct Point2 {
  double x, y;
};

// Start point a, end point b.
struct Segment2 {
  double ax, ay, bx, by;
};

struct BvhNode {
  enum Kind : std::uint8_t { kLeaf = 0, kInternal = 1 };
  Kind kind = kLeaf;
  std::uint64_t first = 0;   // leaf: first order position; internal: left child
  std::uint64_t second = 0;  // leaf: item count (0..8); internal: right child
  double min_x, min_y, max_x, max_y;
};

// Nodes in pre-order (root first, a left child right after its parent); order maps leaf positions to
// item indices.
struct Bvh {
  std::vector<BvhNode> nodes;
  std::vector<std::uint64_t> order;
};

// The query form: one entry per node in node order; `second` is the right child of an internal node
// and the bitwise NOT of the item count of a leaf (negative marks a leaf).
struct FlatBvh {
  std::vector<std::array<double, 2>> box_min;
  std::vector<std::array<double, 2>> box_max;
  std::vector<std::uint64_t> first;
  std::vector<std::int64_t> second;
  std::vector<std::uint64_t> order;
};

struct NearestHit {
  bool found = false;
  std::uint64_t index = 0;  // the item's index in its set
  double dist2 = 0.0;
};

inline constexpr std::size_t kBvhLeafSize = 8;
inline constexpr std::size_t kBvhStackSize = 128;

Bvh bvh_build_points(std::span<const Point2> points);
Bvh bvh_build_segments(std::span<const Segment2> segments);
// Takes the tree's leaf order over (a caller that keeps its tree passes a copy).
FlatBvh bvh_flatten(Bvh bvh);

NearestHit bvh_nearest_point(std::span<const Point2> points, const FlatBvh& bvh, double qx, double qy);
NearestHit bvh_nearest_segment(std::span<const Segment2> segments, const FlatBvh& bvh, double qx,
                               double qy);

// The same queries on the items rearranged into leaf order (bvh_leaf_order), so that each leaf's items
// are adjacent in memory; the answers are those of the queries above.
template <class Item>
std::vector<Item> bvh_leaf_order(std::span<const Item> items, const FlatBvh& bvh);
NearestHit bvh_nearest_point_leaf_order(std::span<const Point2> leaf_points, const FlatBvh& bvh,
                                        double qx, double qy);
NearestHit bvh_nearest_segment_leaf_order(std::span<const Segment2> leaf_segments,
                                          const FlatBvh& bvh, double qx, double qy);

// Squared distance from q to the box of node `node` (0 inside it).
inline double bvh_box_dist2(const FlatBvh& bvh, std::size_t node, double qx, double qy) {
  const auto& lo = bvh.box_min[node];
  const auto& hi = bvh.box_max[node];
  double gx = 0.0;
  if (lo[0] > qx) {
    gx = lo[0] - qx;
  } else if (qx > hi[0]) {
    gx = qx - hi[0];
  }
  double gy = 0.0;
  if (lo[1] > qy) {
    gy = lo[1] - qy;
  } else if (qy > hi[1]) {
    gy = qy - hi[1];
  }
  return gx * gx + gy * gy;
}

// The parameter of the point of segment s nearest to q, clamped to [0, 1] (NaN stays NaN). A zero-length
// segment divides by +inf and so gets t = 0.
inline double segment_parameter(const Segment2& s, double qx, double qy) {
  const double ex = s.bx - s.ax;
  const double ey = s.by - s.ay;
  double len2 = ex * ex + ey * ey;
  if (len2 == 0.0) len2 = INFINITY;
  double t = ((qx - s.ax) * ex + (qy - s.ay) * ey) / len2;
  if (t < 0.0) {
    t = 0.0;
  } else if (t > 1.0) {
    t = 1.0;
  }
  return t;
}

// A power of two that lifts a subnormal step (wx, wy) from an end (q an ulp from an end at zero) clear
// of underflow, so that its products with a segment keep their digits; 1 for any other step.
inline double step_scale(double wx, double wy) {
  return std::fabs(wx) + std::fabs(wy) < 0x1p-900 ? 0x1p600 : 1.0;
}

// The nearest point of segment s to q, measured from the segment's nearer end v (the second where
// (q - a) . (b - a) exceeds half of |b - a|^2) with w = q - v, which is exact to one rounding: where q
// lies behind v, or beyond the other end o, the nearest point is that end itself; beside the segment,
// it is the foot of q on the segment's line, and q's offset from it is the part of w across u = o - v,
// by the cross product u x w. So the error follows q's distance from v, not the segment's length nor
// its coordinates (formed from the first end as a + (b - a) t, the nearest point erred by ulps of the
// coordinates even at t = 1). With `carried`, a subnormal w is lifted clear of underflow and the cross
// product carries u's rounding error and the products' errors, so q may lie as near the line as its
// ulp allows (the measures near an end and the gradients); without, it is the rounded one (the
// hierarchy's search, which those measures check near an end). A segment with a NaN coordinate, or
// whose squared length overflows, takes the point a + (b - a) t.
struct NearestOffset {
  int end;        // 0 or 1: the nearest point is that end; -1: beside the segment (or its measure overflows)
  double dx, dy;  // q minus the nearest point
  double cross;   // beside the segment: u x (w k), u from the nearer end to the other
  double scale;   // k, the power of two that lifts a subnormal w (step_scale)
  double ux, uy;  // u
};

inline NearestOffset segment_nearest_offset(const Segment2& s, double qx, double qy, bool carried) {
  const double ex = s.bx - s.ax, ey = s.by - s.ay;
  const double len2 = ex * ex + ey * ey;
  const bool second = (qx - s.ax) * ex + (qy - s.ay) * ey > 0.5 * len2;
  const double vx = second ? s.bx : s.ax, vy = second ? s.by : s.ay;
  const double ox = second ? s.ax : s.bx, oy = second ? s.ay : s.by;
  const double ux = second ? -ex : ex, uy = second ? -ey : ey;
  const double wx = qx - vx, wy = qy - vy;
  const double k = carried ? step_scale(wx, wy) : 1.0;
  const double kx = wx * k, ky = wy * k;
  const double along = kx * ux + ky * uy;
  if (len2 < INFINITY && along > 0.0 && along < len2 * k) {
    double cross = ux * ky - uy * kx;
    // below 2^995 the products split exactly
    if (carried && std::fmax(std::fabs(ux) + std::fabs(uy), std::fabs(kx) + std::fabs(ky)) < 0x1p995) {
      double uxl = 0.0, uyl = 0.0, pl = 0.0, rl = 0.0;
      const double uxh = math::two_sum(ox, -vx, uxl), uyh = math::two_sum(oy, -vy, uyl);
      const double ph = math::two_product(uxh, ky, pl), rh = math::two_product(uyh, kx, rl);
      cross = (ph - rh) + ((pl - rl) + (uxl * ky - uyl * kx));
    }
    const double c = (cross / len2) / k;
    return {-1, -uy * c, ux * c, cross, k, ux, uy};
  }
  if (len2 < INFINITY && along > 0.0) return {second ? 0 : 1, qx - ox, qy - oy, 0.0, k, ux, uy};
  if (len2 < INFINITY && along <= 0.0) return {second ? 1 : 0, wx, wy, 0.0, k, ux, uy};
  const double t = segment_parameter(s, qx, qy);
  return {-1, qx - (s.ax + ex * t), qy - (s.ay + ey * t), std::numeric_limits<double>::quiet_NaN(), 1.0, ex, ey};
}

// Squared distance from q to segment s, as the search measures it.
inline double segment_dist2(const Segment2& s, double qx, double qy) {
  const NearestOffset o = segment_nearest_offset(s, qx, qy, false);
  return o.dx * o.dx + o.dy * o.dy;
}

// The index of the first item with a NaN coordinate, the item count when none has one.
inline std::size_t first_nan_item(std::span<const Point2> points) {
  for (std::size_t i = 0; i < points.size(); ++i)
    if (std::isnan(points[i].x) || std::isnan(points[i].y)) return i;
  return points.size();
}

inline std::size_t first_nan_item(std::span<const Segment2> segments) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment2& s = segments[i];
    if (std::isnan(s.ax) || std::isnan(s.ay) || std::isnan(s.bx) || std::isnan(s.by)) return i;
  }
  return segments.size();
}

inline double point_dist2(const Point2& p, double qx, double qy) {
  const double dx = qx - p.x;
  const double dy = qy - p.y;
  return dx * dx + dy * dy;
}

}  // namespace corvane::geometry
