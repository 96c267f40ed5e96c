#pragma once
// Which of two segments lies nearer a point, in exact arithmetic on the coordinates as given: the sign
// of d(q, s)^2 - d(q, r)^2. Where two edges tie, the gradient takes both; a tie within rounding only
// is no tie, so the rounded distances cannot decide it.
//
// Each squared distance is a quotient N / D of polynomials in the coordinates: to an end, |q - a|^2
// over 1; beside the segment, ((q - a) x (b - a))^2 over |b - a|^2; which of them, from the exact signs
// of (q - a) . (b - a) and (q - b) . (b - a). Every difference is carried exactly as its rounded value
// and error (two_sum), and the polynomials are sums of products of those parts (math::ProductSum),
// whose signs math/exact_sign.hpp forms exactly. For coordinates whose differences are exact (grids, decimals of
// one scale) each polynomial has only a few terms.

#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

#include "kernels/geometry/bvh.hpp"
#include "math/exact_sign.hpp"
#include "math/product_sum.hpp"

namespace corvane::geometry {

namespace nearer_detail {

using math::difference;
using math::plus;
using math::times;
using math::ProductSum;

// The squared distance from q to segment s as N / D.
inline void squared_distance(const Segment2& s, double qx, double qy, ProductSum& n, ProductSum& d) {
  const ProductSum px = difference(qx, s.ax), py = difference(qy, s.ay);
  const ProductSum ux = difference(s.bx, s.ax), uy = difference(s.by, s.ay);
  const ProductSum rx = difference(qx, s.bx), ry = difference(qy, s.by);
  if (math::exact_sign(plus(times(px, ux), times(py, uy))) <= 0) {
    n = plus(times(px, px), times(py, py));
    d = math::product_sum_one();
  } else if (math::exact_sign(plus(times(rx, ux), times(ry, uy))) >= 0) {
    n = plus(times(rx, rx), times(ry, ry));
    d = math::product_sum_one();
  } else {
    const ProductSum cross = plus(times(px, uy), times(py, ux), true);
    n = times(cross, cross);
    d = plus(times(ux, ux), times(uy, uy));
  }
}

inline bool finite(const Segment2& s, double qx, double qy) {
  return std::isfinite(s.ax) && std::isfinite(s.ay) && std::isfinite(s.bx) && std::isfinite(s.by) &&
         std::isfinite(qx) && std::isfinite(qy);
}

}  // namespace nearer_detail

// The sign of d(q, s)^2 - d(q, r)^2 exactly: -1 where s is nearer, 0 at a tie, +1 where r is nearer.
// Coordinates whose differences overflow give 0 (no sign to take): the caller's rounded rule stands.
inline int nearer_segment_sign(const Segment2& s, const Segment2& r, double qx, double qy, bool& decided) {
  using namespace nearer_detail;
  decided = false;
  if (!finite(s, qx, qy) || !finite(r, qx, qy)) return 0;
  for (const double v : {s.bx - s.ax, s.by - s.ay, r.bx - r.ax, r.by - r.ay, qx - s.ax, qy - s.ay, qx - s.bx,
                         qy - s.by, qx - r.ax, qy - r.ay, qx - r.bx, qy - r.by})
    if (!std::isfinite(v)) return 0;
  ProductSum ns, ds, nr, dr;
  squared_distance(s, qx, qy, ns, ds);
  squared_distance(r, qx, qy, nr, dr);
  decided = true;
  return math::exact_sign(plus(times(ns, dr), times(nr, ds), true));
}

// Whether segments s and r share an end (by its coordinates) that is the nearest point to q of both,
// in exact arithmetic: the projection of q onto each stops at that end, (q - p) . (o - p) <= 0 with o
// the segment's other end.
inline bool nearest_at_shared_end(const Segment2& s, const Segment2& r, double qx, double qy) {
  auto stops_at = [&](const Segment2& a, double px, double py) {
    const bool first = a.ax == px && a.ay == py;
    const double ox = first ? a.bx : a.ax, oy = first ? a.by : a.ay;
    // (q - p) . (o - p) as the cross product of q - p with (o - p) turned a quarter clockwise
    return math::exact_cross_sign(qx, px, qy, py, py, oy, ox, px) <= 0;
  };
  for (const auto& [px, py] : {std::pair{s.ax, s.ay}, std::pair{s.bx, s.by}}) {
    const bool shared = (r.ax == px && r.ay == py) || (r.bx == px && r.by == py);
    if (shared && stops_at(s, px, py) && stops_at(r, px, py)) return true;
  }
  return false;
}

}  // namespace corvane::geometry
