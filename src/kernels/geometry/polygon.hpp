#pragma once
// Polygon kernels over closed vertex rings (the last vertex joins the first, either orientation):
// area, perimeter, and the signed distance from points (negative inside by the even-odd rule).

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/checked.hpp"
#include "base/parallel.hpp"
#include "kernels/batch.hpp"
#include "kernels/geometry/bvh.hpp"
#include "kernels/geometry/cache.hpp"
#include "kernels/geometry/near_end.hpp"
#include "kernels/geometry/nearer_segment.hpp"
#include "kernels/geometry/points.hpp"
#include "math/exact.hpp"
#include "math/exact_sign.hpp"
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

// Which side of the crossing of edge (x0, y0) -> (x1, y1) with the horizontal line through q the query
// lies on, for an edge that straddles that line (y0 != y1): +1 left of it, -1 right of it, 0 on the
// edge's line. The rounded crossing decides where q lies clear of its rounding error; within it, the
// exact side of q from the edge's line does, so that a query an ulp from a vertex is counted where it
// lies, not where the crossing, formed from the edge's far end, rounds to.
inline int ray_crossing_side(double qx, double qy, double x0, double y0, double x1, double y1) {
  const double x_cross = ((x1 - x0) * ((qy - y0) / (y1 - y0))) + x0;
  // Six roundings of at most 2^-53 each, the quotient within [0, 1]: well inside the family's margin
  // for six of these terms.
  const double slack =
      ((std::fabs(x1 - x0) + std::fabs(x0)) + std::fabs(x_cross)) * math::rounding_margin(6) + math::kUnderflowMargin;
  if (!(std::fabs(qx - x_cross) <= slack) || !std::isfinite(slack))
    return qx < x_cross ? 1 : qx > x_cross ? -1 : 0;
  // x_cross - qx has the sign of ((x1 - x0) (qy - y0) - (y1 - y0) (qx - x0)) / (y1 - y0).
  const int cross = math::exact_cross_sign(x1, x0, y1, y0, qx, x0, qy, y0);
  return y1 > y0 ? cross : -cross;
}

// The even-odd count over a ring of v vertices, vertex k at height y(k): 64 vertices at a time, which of
// them lie above q's height, as bits without a branch; only the edges whose two ends differ (the few
// that straddle that height) are looked at further, `crosses(k)` saying whether edge k's crossing lies
// right of q. The count's parity does not depend on the order the edges are taken in.
template <class Height, class Crosses>
bool even_odd_count(std::size_t v, double qy, Height y, Crosses crosses) {
  bool inside = false;
  for (std::size_t k0 = 0; k0 < v; k0 += 64) {
    const std::size_t m = v - k0 < 64 ? v - k0 : 64;
    std::uint64_t above = 0;
    for (std::size_t j = 0; j < m; ++j) above |= static_cast<std::uint64_t>(qy < y(k0 + j)) << j;
    const std::uint64_t after_above = qy < y(k0 + m == v ? 0 : k0 + m);
    std::uint64_t straddle = above ^ ((above >> 1) | (after_above << (m - 1)));
    while (straddle != 0) {
      const std::size_t k = k0 + static_cast<std::size_t>(std::countr_zero(straddle));
      straddle &= straddle - 1;
      if (crosses(k)) inside = !inside;
    }
  }
  return inside;
}

// Whether q is inside the ring by the even-odd rule: the horizontal ray from q towards +x crosses an odd
// count of edges, an edge counting where it straddles q's height (a vertex exactly at that height
// counts as below it; horizontal edges never count) and q lies strictly left of its crossing. A NaN
// query is outside.
template <class T>
bool point_in_ring_even_odd(double qx, double qy, std::span<const T> ring) {
  const std::size_t v = ring.size() / 2;
  return even_odd_count(
      v, qy, [&](std::size_t k) { return static_cast<double>(ring[2 * k + 1]); },
      [&](std::size_t k) {
        const std::size_t n = k + 1 == v ? 0 : k + 1;
        return ray_crossing_side(qx, qy, ring[2 * k], ring[2 * k + 1], ring[2 * n], ring[2 * n + 1]) > 0;
      });
}

// The same rule over a ring's segment set (edge k is segment k, from vertex k to vertex k + 1).
inline bool point_in_ring_even_odd(double qx, double qy, std::span<const Segment2> edges) {
  return even_odd_count(
      edges.size(), qy, [&](std::size_t k) { return edges[k].ay; },
      [&](std::size_t k) {
        const Segment2& e = edges[k];
        return ray_crossing_side(qx, qy, e.ax, e.ay, e.bx, e.by) > 0;
      });
}

// Whether the side to the left of edge e (its direction turned a quarter counter-clockwise) is inside
// by the even-odd rule at the point p of the edge: the rule's count at p moved an infinitesimal step
// along the edge (`along` = +1 from its first vertex, -1 from its second, 0 inside it), so that a
// point on a vertex reads this edge's side and not a neighbour's, then a smaller step to the left.
// Every comparison is the rule's own (ray_crossing_side) where p lies off an edge's line, and exact in
// the steps where it lies on it; edge e itself is taken through p and is crossed when it runs upwards.
template <class T>
bool edge_left_inside(std::span<const T> ring, std::size_t e, double px, double py, double along) {
  const std::size_t v = ring.size() / 2;
  const std::size_t en = e + 1 == v ? 0 : e + 1;
  const double fx0 = ring[2 * e], fy0 = ring[2 * e + 1], fx1 = ring[2 * en], fy1 = ring[2 * en + 1];
  const double ay = along * (fy1 - fy0), my = fx1 - fx0;  // the steps' heights, by sign
  auto below = [&](double y) { return py < y || (py == y && (ay < 0.0 || (ay == 0.0 && my < 0.0))); };
  bool inside = false;
  for (std::size_t k = 0; k < v; ++k) {
    const std::size_t n = k + 1 == v ? 0 : k + 1;
    const double x0 = ring[2 * k], y0 = ring[2 * k + 1], x1 = ring[2 * n], y1 = ring[2 * n + 1];
    if (below(y0) == below(y1)) continue;
    int side = k == e ? 0 : ray_crossing_side(px, py, x0, y0, x1, y1);
    if (side == 0) {
      // p on the edge's line: the steps' cross products with the edge, exactly, decide
      int turn = along == 0.0 ? 0 : math::exact_cross_sign(x1, x0, y1, y0, fx1, fx0, fy1, fy0);
      if (along < 0.0) turn = -turn;
      if (turn == 0) turn = math::exact_cross_sign(x1, x0, y1, y0, fy0, fy1, fx1, fx0);
      side = y1 > y0 ? turn : -turn;
    }
    if (side > 0) inside = !inside;
  }
  return inside;
}

// The signed distance's gradient times the cotangent `cot` for a query q nearest to edge e, as the
// forward target measured it (segment_nearest_offset): off the boundary, the distance's own gradient
// (nearest_gradient), signed by q's side by the even-odd rule (`inside`). On the edge, where the
// distance has no direction of its own, the edge's outward normal: the derivative from either side of
// the edge's interior, and at a vertex the derivative along edge e.
template <class T>
std::pair<double, double> polygon_sd_gradient(std::span<const T> ring, std::size_t e, double qx, double qy,
                                              const NearestOffset& o, bool inside, double cot) {
  const std::size_t v = ring.size() / 2;
  const std::size_t en = e + 1 == v ? 0 : e + 1;
  const Segment2 s{static_cast<double>(ring[2 * e]), static_cast<double>(ring[2 * e + 1]),
                   static_cast<double>(ring[2 * en]), static_cast<double>(ring[2 * en + 1])};
  if (const auto grad = nearest_gradient(s, o, qx, qy, inside ? -cot : cot)) return *grad;
  const double ex = s.bx - s.ax, ey = s.by - s.ay;
  if (planar_hypot(ex, ey) == 0.0) return {0.0, 0.0};
  const double px = o.end == 1 ? s.bx : o.end == 0 ? s.ax : qx, py = o.end == 1 ? s.by : o.end == 0 ? s.ay : qy;
  const double along = o.end == 1 ? -1.0 : o.end == 0 ? 1.0 : 0.0;
  return left_normal_times(ex, ey, edge_left_inside(ring, e, px, py, along) ? -cot : cot);
}

// One edge's part of a query's gradient: the edge, the parameter t of its nearest point and the
// query's gradient (gx, gy) from its distance.
struct EdgeGradient {
  std::size_t edge;
  double t, gx, gy;
};

// The vertices of a ring that lie at one point (a ring closed by repeating its first vertex, a doubled
// point, a ring that touches itself): each vertex's next copy, in a cycle over its copies. Empty where
// no vertex repeats; a vertex with a NaN coordinate has no copy.
struct VertexCopies {
  std::vector<std::size_t> next;
  std::size_t after(std::size_t k) const { return next.empty() ? k : next[k]; }
};

template <class T>
VertexCopies vertex_copies(std::span<const T> ring) {
  const std::size_t v = ring.size() / 2;
  std::vector<std::size_t> order;
  order.reserve(v);
  for (std::size_t k = 0; k < v; ++k)
    if (!std::isnan(ring[2 * k]) && !std::isnan(ring[2 * k + 1])) order.push_back(k);
  auto x = [&](std::size_t k) { return static_cast<double>(ring[2 * k]); };
  auto y = [&](std::size_t k) { return static_cast<double>(ring[2 * k + 1]); };
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return x(a) < x(b) || (x(a) == x(b) && (y(a) < y(b) || (y(a) == y(b) && a < b)));
  });
  VertexCopies copies;
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    while (j < order.size() && x(order[j]) == x(order[i]) && y(order[j]) == y(order[i])) ++j;
    if (j - i > 1) {
      if (copies.next.empty()) {
        copies.next.resize(v);
        for (std::size_t k = 0; k < v; ++k) copies.next[k] = k;
      }
      for (std::size_t m = i; m < j; ++m) copies.next[order[m]] = order[m + 1 == j ? i : m + 1];
    }
    i = j;
  }
  return copies;
}

// Calls visit(k) once for every edge k other than e with an end where edge e has one, whatever its
// index: e's two neighbours, and where a vertex repeats, every edge at any of its copies.
template <class T, class Visit>
void edges_meeting(std::span<const T> ring, const VertexCopies& copies, std::size_t e, Visit visit) {
  const std::size_t v = ring.size() / 2;
  const std::size_t en = e + 1 == v ? 0 : e + 1;
  auto same = [&](std::size_t a, std::size_t b) {
    return ring[2 * a] == ring[2 * b] && ring[2 * a + 1] == ring[2 * b + 1];
  };
  for (const std::size_t end : {e, en}) {
    if (end == en && (en == e || same(e, en))) break;  // a zero-length edge e: one point
    std::size_t j = end;
    do {
      if (j != e) visit(j);  // the edge from copy j
      // the edge into copy j, unless it starts at an end of edge e, where it is visited from
      const std::size_t p = j == 0 ? v - 1 : j - 1;
      if (p != e && !same(p, e) && !same(p, en)) visit(p);
      j = copies.after(j);
    } while (j != end);
  }
}

// The edges whose distances tie at q: edge e and those that meet it, up to four (left unset beyond
// `count`: most queries have one).
struct TiedEdges {
  static constexpr int kCapacity = 4;
  EdgeGradient edge[kCapacity];
  int count;
};

// The signed distance is the smallest of the edges' distances (its negative inside), with a kink
// where two edges tie: in a notch beside a reflex vertex, on the inner bisector of a convex one. Where
// an edge that meets edge e (at either end, whatever its index: a neighbour, or an edge at a copy of a
// repeated vertex) ties with it, the gradient is the mean of the tied edges' whole gradients (each its
// own nearest point's share on its own two vertices, the query's along its own direction): a mean of
// the derivatives of equally near edges, so every component lies between the one-sided derivatives
// of the distance. An edge whose nearest point is the point where the nearest edge's lies (a vertex
// they share, or copies of one) has that edge's gradient and is left out: that vertex takes it whole.
// An edge exactly nearer than edge e (the forward's rounding chose e) takes its place.
// Edges that do not meet (a query midway between two arms of the ring) are not compared: that would
// cost a scan of the ring per query, and there the gradient stays edge e's, one tied edge's derivative
// for every operand. `first` is edge e's (its t and the query's gradient from it), for q at offset `o`
// from it; `g` is the cotangent signed by q's side. The rounded distances only filter: within the
// rounding of their operands (a few units of it, taken from the farthest vertex), the exact
// distances decide, so a tie is an exact one.
namespace tied_detail {

// q's distance d from edge e, and d_near, no less than it within a few ulps: a plain root of the
// offset's square where that is safe (d then taken to full precision only once an edge passes the quick
// test, negative until then); nullopt where the distance is not a positive finite number.
struct EdgeDistance {
  double d, d_near;
};

inline std::optional<EdgeDistance> edge_distance(const NearestOffset& o) {
  const double d2 = o.dx * o.dx + o.dy * o.dy;
  const bool plain = d2 > 0x1p-900 && d2 < 0x1p900 && std::isfinite(o.cross + o.dx + o.dy);
  const double d = plain ? -1.0 : nearest_distance(o);
  if (!plain && (!(d > 0.0) || !std::isfinite(d))) return std::nullopt;
  return EdgeDistance{d, plain ? std::sqrt(d2) * (1.0 + 0x1p-40) : d};
}

// Whether edge s, which meets edge e (se), lies clearly farther from q than `lim`. Most edges do: q's
// rounded distance from the edge's line (no farther than from the edge), then from the edge as the
// search measures it, within a few units of the coordinates' rounding (which bound `lim` too), sets
// them aside at once (not near underflow or overflow): |u x (q - a)| > lim |u|, then a square beyond
// lim^2.
inline bool clearly_farther(const Segment2& s, const Segment2& se, double qx, double qy, double lim) {
  const double ux = s.bx - s.ax, uy = s.by - s.ay;
  const double across = (qx - s.ax) * uy - (qy - s.ay) * ux, bound = (lim * lim) * (ux * ux + uy * uy);
  if (across * across > bound && bound > 0x1p-900 && across * across < kInfinity) return true;
  // q behind the end edge s shares with edge e: s's nearest point is that end, no nearer than edge e's
  // (the same point where as near)
  const bool from_shared = (s.ax == se.ax && s.ay == se.ay) || (s.ax == se.bx && s.ay == se.by);
  if (from_shared || (s.bx == se.ax && s.by == se.ay) || (s.bx == se.bx && s.by == se.by)) {
    const double px = from_shared ? s.ax : s.bx, py = from_shared ? s.ay : s.by;
    const double wx = qx - px, wy = qy - py, ox = from_shared ? ux : -ux, oy = from_shared ? uy : -uy;
    const double ahead = wx * ox + wy * oy;
    if (ahead < -((std::fabs(wx) + std::fabs(wy)) + lim) * (std::fabs(ox) + std::fabs(oy)) * 0x1p-40) return true;
  }
  if (lim * lim > 0x1p-900 && lim * lim < kInfinity) {
    const double far2 = segment_dist2(s, qx, qy);
    if (far2 > lim * lim && far2 < kInfinity) return true;
  }
  return false;
}

// The size the exact comparison's window scales with: d, or q's largest offset from an end of either
// edge where larger.
inline double comparison_reach(double d, const Segment2& se, const Segment2& s, double qx, double qy) {
  double reach = d;
  for (const double c : {qx - se.ax, qy - se.ay, qx - se.bx, qy - se.by, qx - s.ax, qy - s.ay, qx - s.bx, qy - s.by})
    reach = std::fabs(c) > reach ? std::fabs(c) : reach;
  return reach;
}

}  // namespace tied_detail

template <class T>
TiedEdges tied_edges(std::span<const T> ring, const VertexCopies& copies, std::size_t e, double qx, double qy,
                     const NearestOffset& o, const EdgeGradient& first, double g) {
  using namespace tied_detail;
  TiedEdges tied;
  tied.edge[0] = first;
  tied.count = 1;
  const std::optional<EdgeDistance> distance = edge_distance(o);
  if (!distance) return tied;
  double d = distance->d;
  const std::size_t v = ring.size() / 2;
  auto segment = [&](std::size_t k) {
    const std::size_t kn = k + 1 == v ? 0 : k + 1;
    return Segment2{static_cast<double>(ring[2 * k]), static_cast<double>(ring[2 * k + 1]),
                    static_cast<double>(ring[2 * kn]), static_cast<double>(ring[2 * kn + 1])};
  };
  const Segment2 se = segment(e);
  const double e_scale = rounding_reach(qx, qy, se.ax, se.ay, se.bx, se.by, 0x1p-40);
  Segment2 nearest = se;
  NearestOffset nearest_offset = o;
  // Each edge that meets edge e (its two neighbours but where a vertex repeats), in turn.
  edges_meeting(ring, copies, e, [&](std::size_t k) {
    const Segment2 s = segment(k);
    const double lim = distance->d_near + (e_scale + rounding_reach(0.0, 0.0, s.ax, s.ay, s.bx, s.by, 0x1p-40));
    if (clearly_farther(s, se, qx, qy, lim)) return;
    if (d < 0.0) d = nearest_distance(o);
    const double reach = comparison_reach(d, se, s, qx, qy);
    const NearestOffset ok = segment_nearest_offset(s, qx, qy, true);
    // the nearest edge's own nearest point: its gradient, already taken
    if (nearest_offset.end >= 0 && ok.end >= 0 && ok.dx == nearest_offset.dx && ok.dy == nearest_offset.dy) return;
    // Within rounding of edge e's distance (each measured from a vertex no farther than `reach`, to a
    // few units of its rounding) the exact distances decide. A window on values, not a sign filter:
    // the distances come through square roots, and the window only chooses which edges are compared
    // exactly (one outside it is farther by far more than any rounding of either distance).
    if (!(std::fabs(nearest_distance(ok) - d) <= reach * 0x1p-44)) return;
    bool decided = false;
    const int side = nearer_segment_sign(nearest, s, qx, qy, decided);
    if (decided && side < 0) return;
    // a tie at a vertex both share, whichever way the rounded offsets went: the same point
    if (decided && side == 0 && nearest_at_shared_end(nearest, s, qx, qy)) return;
    const auto grad = nearest_gradient(s, ok, qx, qy, g);
    if (!grad) return;
    const double t = ok.end == 0 ? 0.0 : ok.end == 1 ? 1.0 : segment_parameter(s, qx, qy);
    // an edge exactly nearer than the nearest so far takes its place
    if (decided && side > 0) {
      tied.count = 0;
      nearest = s;
      nearest_offset = ok;
    }
    // beyond four, a mean of some of the tied edges is still between the one-sided derivatives
    if (tied.count < TiedEdges::kCapacity) tied.edge[tied.count++] = {k, t, grad->first, grad->second};
  });
  return tied;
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
    // Within rounding of a vertex, the edges near q are measured again to full precision.
    const auto [e, d] = nearest_segment_from_ends(ring, qx, qy, hit, std::numeric_limits<T>::epsilon());
    const double sign = point_in_ring_even_odd(qx, qy, std::span<const Segment2>(ring.segments))
                            ? -1.0
                            : 1.0;
    dist[i] = static_cast<T>(sign * d);
    edge[i] = static_cast<T>(static_cast<double>(e));
    param[i] = static_cast<T>(segment_parameter(ring.segments[e], qx, qy));
  });
}

}  // namespace corvane::geometry
