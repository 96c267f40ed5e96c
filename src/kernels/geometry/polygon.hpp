#pragma once
// Polygon kernels over closed vertex rings (the last vertex joins the first, either orientation):
// area, perimeter, and the signed distance from points (negative inside by the even-odd rule).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/checked.hpp"
#include "base/parallel.hpp"
#include "kernels/batch.hpp"
#include "kernels/geometry/bvh.hpp"
#include "kernels/geometry/cache.hpp"
#include "kernels/geometry/points.hpp"
#include "math/hypot.hpp"

namespace corvane::geometry {

// Twice the signed area (positive counter-clockwise), summed in vertex order.
template <class T>
double shoelace_sum(std::span<const T> ring) {
  const std::size_t v = ring.size() / 2;
  double s = 0.0;
  for (std::size_t j = 0; j < v; ++j) {
    const std::size_t k = j + 1 == v ? 0 : j + 1;
    const double xj = ring[2 * j], yj = ring[2 * j + 1];
    const double xk = ring[2 * k], yk = ring[2 * k + 1];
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
