#pragma once
// Polygon kernels over closed vertex rings (the last vertex joins the first, either orientation):
// area, perimeter, and the signed distance from points (negative inside by the even-odd rule).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "base/checked.hpp"
#include "base/parallel.hpp"
#include "kernels/batch.hpp"
#include "kernels/geometry/bvh.hpp"
#include "kernels/geometry/cache.hpp"
#include "kernels/geometry/points.hpp"
#include "math/hypot.hpp"

namespace corvane::geometry {

// Twice the signed area (positive counter-clockwise), summed in vertex order about the first vertex:
// terms about the origin cancel once the ring lies far from it compared with its size, terms about a
// vertex of its own keep the error in step with the ring's extent.
template <class T>
double shoelace_sum(std::span<const T> ring) {
  const std::size_t v = ring.size() / 2;
  const double ox = ring[0], oy = ring[1];
  double s = 0.0;
  for (std::size_t j = 0; j < v; ++j) {
    const std::size_t k = j + 1 == v ? 0 : j + 1;
    const double xj = static_cast<double>(ring[2 * j]) - ox, yj = static_cast<double>(ring[2 * j + 1]) - oy;
    const double xk = static_cast<double>(ring[2 * k]) - ox, yk = static_cast<double>(ring[2 * k + 1]) - oy;
    s = s + (xj * yk - yj * xk);
  }
  return s;
}

template <class T>
void polygon_area_forward(const BatchView<T>& rings, std::span<T> out) {
  for (std::uint64_t b = 0; b < rings.count; ++b) {
    out[b] = static_cast<T>(std::fabs(0.5 * shoelace_sum(rings.item(b))));
  }
}

// Writes each vertex's gradient straight to its own position, faulting at the first position past the
// output.
template <class T>
void polygon_area_vjp(const BatchView<T>& rings, std::span<const T> cot, std::span<T> grad) {
  const std::size_t v = rings.inner / 2;
  for (std::uint64_t b = 0; b < rings.count; ++b) {
    const auto ring = rings.item(b);
    const double s = shoelace_sum(ring);
    const double c = cot[b];
    const double h = s >= 0.0 ? c * 0.5 : (-c) * 0.5;
    for (std::size_t k = 0; k < v; ++k) {
      const std::size_t next = k + 1 == v ? 0 : k + 1;
      const std::size_t prev = k == 0 ? v - 1 : k - 1;
      const double gx = (static_cast<double>(ring[2 * next + 1]) - ring[2 * prev + 1]) * h;
      const double gy = (static_cast<double>(ring[2 * prev]) - ring[2 * next]) * h;
      const std::uint64_t pos = b * rings.inner + 2 * k;
      at(grad, pos) = static_cast<T>(gx);
      at(grad, pos + 1) = static_cast<T>(gy);
    }
  }
}

template <class T>
double ring_perimeter(std::span<const T> ring) {
  const std::size_t v = ring.size() / 2;
  double p = 0.0;
  for (std::size_t j = 0; j < v; ++j) {
    const std::size_t k = j + 1 == v ? 0 : j + 1;
    p = p + planar_hypot(static_cast<double>(ring[2 * k]) - ring[2 * j],
                       static_cast<double>(ring[2 * k + 1]) - ring[2 * j + 1]);
  }
  return p;
}

template <class T>
void polygon_perimeter_forward(const BatchView<T>& rings, std::span<T> out) {
  for (std::uint64_t b = 0; b < rings.count; ++b) out[b] = static_cast<T>(ring_perimeter(rings.item(b)));
}

// `acc` has the output's element count (at least the rings'), starts at zero.
template <class T>
void polygon_perimeter_vjp(const BatchView<T>& rings, std::span<const T> cot, std::span<double> acc) {
  const std::size_t v = rings.inner / 2;
  for (std::uint64_t b = 0; b < rings.count; ++b) {
    const auto ring = rings.item(b);
    const double c = cot[b];
    double* base = acc.data() + b * rings.inner;
    for (std::size_t j = 0; j < v; ++j) {
      const std::size_t k = j + 1 == v ? 0 : j + 1;
      const double dx = static_cast<double>(ring[2 * k]) - ring[2 * j];
      const double dy = static_cast<double>(ring[2 * k + 1]) - ring[2 * j + 1];
      double len = planar_hypot(dx, dy);
      if (len == 0.0) len = kInfinity;
      const double gx = (dx * c) / len;
      const double gy = (dy * c) / len;
      base[2 * k] = base[2 * k] + gx;
      base[2 * k + 1] = base[2 * k + 1] + gy;
      base[2 * j] = base[2 * j] - gx;
      base[2 * j + 1] = base[2 * j + 1] - gy;
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Signed distance

// Even-odd crossing count of the horizontal ray from q towards +x over edges (x0, y0) -> (x1, y1).
// A vertex exactly at the query's height counts as below it; horizontal edges never count; a NaN
// query is outside.
struct CrossingCount {
  double qx, qy;
  bool inside = false;

  void edge(double x0, double y0, double x1, double y1) {
    if ((qy < y0) != (qy < y1)) {
      const double x_cross = ((x1 - x0) * ((qy - y0) / (y1 - y0))) + x0;
      if (qx < x_cross) inside = !inside;
    }
  }
};

template <class T>
bool point_in_ring_even_odd(double qx, double qy, std::span<const T> ring) {
  const std::size_t v = ring.size() / 2;
  CrossingCount cc{qx, qy};
  for (std::size_t k = 0; k < v; ++k) {
    const std::size_t n = k + 1 == v ? 0 : k + 1;
    cc.edge(ring[2 * k], ring[2 * k + 1], ring[2 * n], ring[2 * n + 1]);
  }
  return cc.inside;
}

// The same rule over a ring's segment set (edge k is segment k).
inline bool point_in_ring_even_odd(double qx, double qy, std::span<const Segment2> edges) {
  CrossingCount cc{qx, qy};
  for (const Segment2& e : edges) cc.edge(e.ax, e.ay, e.bx, e.by);
  return cc.inside;
}

// Whether the side to the left of edge e (its direction turned a quarter counter-clockwise) is inside
// by the even-odd rule, next to a query q on the edge: the crossing count of q moved an infinitesimal
// step along the edge (`along` = +1 from its first vertex, -1 from its second, 0 inside it), so that a
// query on a vertex reads this edge's side and not a neighbour's, then a smaller step to the left. Each
// comparison the steps decide is the rule's own limit; edge e itself is crossed when it runs upwards.
template <class T>
bool edge_left_inside(std::span<const T> ring, std::size_t e, double qx, double qy, double along) {
  const std::size_t v = ring.size() / 2;
  const std::size_t en = e + 1 == v ? 0 : e + 1;
  const double ex = static_cast<double>(ring[2 * en]) - ring[2 * e];
  const double ey = static_cast<double>(ring[2 * en + 1]) - ring[2 * e + 1];
  const double ax = along * ex, ay = along * ey;   // first step
  const double mx = -ey, my = ex;                  // second step
  auto below = [&](double y) { return qy < y || (qy == y && (ay < 0.0 || (ay == 0.0 && my < 0.0))); };
  bool inside = false;
  for (std::size_t k = 0; k < v; ++k) {
    const std::size_t n = k + 1 == v ? 0 : k + 1;
    const double x0 = ring[2 * k], y0 = ring[2 * k + 1], x1 = ring[2 * n], y1 = ring[2 * n + 1];
    if (below(y0) == below(y1)) continue;
    double c = 0.0;  // q's offset from the edge's crossing with the ray; zero on edge e
    if (k != e) {
      const double x_cross = qy == y0 ? x0 : qy == y1 ? x1 : ((x1 - x0) * ((qy - y0) / (y1 - y0))) + x0;
      c = qx - x_cross;
    }
    bool counts = c < 0.0;
    if (c == 0.0) {
      const double dx = x1 - x0, dy = y1 - y0;
      double turn = dx * ay - dy * ax;
      if (turn == 0.0) turn = dx * my - dy * mx;
      counts = turn != 0.0 && (turn > 0.0) == (dy > 0.0);
    }
    if (counts) inside = !inside;
  }
  return inside;
}

// The signed distance's gradient times the cotangent `cot` for a query q nearest to edge e = (P0, P1)
// at parameter t (the kernel's own, computed wide). Off the edge's line with t inside the edge, the
// unit normal towards q's side, signed by q's own sign (`inside`, by the even-odd rule): exact in
// direction however close q lies. At an end, the unit vector from that end to q. On the edge (within
// rounding of it), where the distance has no direction of its own, the edge's outward normal: the
// derivative from either side of the edge's interior, and at a vertex the derivative along edge e.
template <class T>
std::pair<double, double> polygon_sd_gradient(std::span<const T> ring, std::size_t e, double qx, double qy,
                                              double t, bool inside, double cot) {
  const std::size_t v = ring.size() / 2;
  const std::size_t en = e + 1 == v ? 0 : e + 1;
  const double x0 = ring[2 * e], y0 = ring[2 * e + 1], x1 = ring[2 * en], y1 = ring[2 * en + 1];
  const double ex = x1 - x0, ey = y1 - y0;
  const double g = inside ? -cot : cot;
  auto outward = [&](double along) {
    const double len = planar_hypot(ex, ey);
    if (len == 0.0) return std::pair{0.0, 0.0};
    const double s = edge_left_inside(ring, e, qx, qy, along) ? -cot : cot;
    return std::pair{((-ey) * s) / len, (ex * s) / len};
  };
  if (t > 0.0 && t < 1.0) {
    // Within rounding of the edge's line, q's sign by the crossing rule and its side by this cross
    // product are two roundings of one question: there the side is taken from the ring, once.
    const double cross = ex * (qy - y0) - ey * (qx - x0);
    const double len = planar_hypot(ex, ey);
    const double scale = ((std::fabs(x0) + std::fabs(y0)) + (std::fabs(x1) + std::fabs(y1))) +
                         (std::fabs(qx) + std::fabs(qy));
    if (std::fabs(cross) <= (16.0 * std::numeric_limits<double>::epsilon()) * (len * scale)) return outward(0.0);
    const double s = cross > 0.0 ? g : -g;
    return {((-ey) * s) / len, (ex * s) / len};
  }
  const double dx = t == 1.0 ? qx - x1 : qx - x0;
  const double dy = t == 1.0 ? qy - y1 : qy - y0;
  const double len = planar_hypot(dx, dy);
  if (len == 0.0) return outward(t == 1.0 ? -1.0 : 1.0);
  const double w = g / len;
  return {dx * w, dy * w};
}

template <class T>
void polygon_sd_queries(std::span<const T> q, const SegmentSet& ring, std::span<T> dist,
                        std::span<T> edge, std::span<T> param) {
  // A vertex with a NaN coordinate puts its edges at a NaN distance from every query (the hierarchy
  // would skip them): every query gets distance NaN, the first such edge and parameter NaN.
  const std::size_t nan_edge = first_nan_item(std::span<const Segment2>(ring.segments));
  if (nan_edge < ring.segments.size()) {
    std::fill(dist.begin(), dist.end(), std::numeric_limits<T>::quiet_NaN());
    std::fill(edge.begin(), edge.end(), static_cast<T>(static_cast<double>(nan_edge)));
    std::fill(param.begin(), param.end(), std::numeric_limits<T>::quiet_NaN());
    return;
  }
  parallel_for(q.size() / 2, [&](std::size_t i) {
    const double qx = q[2 * i];
    const double qy = q[2 * i + 1];
    const NearestHit hit = bvh_nearest_segment_leaf_order(ring.leaf_segments, ring.flat, qx, qy);
    const std::uint64_t e = hit.found ? hit.index : 0;
    const double sign = point_in_ring_even_odd(qx, qy, std::span<const Segment2>(ring.segments))
                            ? -1.0
                            : 1.0;
    dist[i] = static_cast<T>(sign * (hit.found ? std::sqrt(hit.dist2) : std::nan("")));
    edge[i] = static_cast<T>(static_cast<double>(e));
    param[i] = static_cast<T>(segment_parameter(ring.segments[e], qx, qy));
  });
}

}  // namespace corvane::geometry
