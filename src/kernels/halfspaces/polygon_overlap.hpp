#pragma once
// Overlap area of two polygons and its gradient, as a sum over pairs of fan triangles. Each ring is
// fanned from one common point O near both: T_i = (O, p_i, p_i+1), signed s_i by its orientation, so
// that the sum of s_i over the triangles that hold a point is the ring's winding number about it. The
// overlap is then sigma_P sigma_Q sum_ij s_i s_j |T_i ∩ U_j|, each term the area of a convex polygon
// (a triangle clipped by the other's three half-planes).
//
// Each term is continuous in the vertices, and every decision the clipping takes (a vertex kept or
// dropped, an edge cut or not) changes its polygon by a point next to the vertex concerned when
// rounding flips it. So coincident polygons, shared edges and vertices on edges move the area by
// rounding only, however each decision falls; no decision has to agree with another. The coordinates
// are taken about O (the centre of the rings' common box, or of the overlap's own where that is far
// smaller: place_fans), so the error follows the shapes' own size, not their distance from the origin.
// Every clipped polygon lies in the common box, and each of its cut points is the meeting point of two
// lines (rays through O, or edges whose lines are formed from their ends as given, with error-free
// products), not a point placed along an edge from a far end: so a ring far larger than the other, or
// two long planks across each other, keep the digits of the answer, not of the longest edge.
//
// Only pairs whose angular ranges about O meet are clipped: both rings' ranges are sorted and swept
// together, so rings that turn about O once (convex or star-shaped about it) cost about
// (n + m) log(n + m), and others the pairs that meet. The gradient clips the same pairs on dual numbers
// with the same decisions; exact ties are broken by one symbolic perturbation (below), so that where
// the area has a kink the gradient is that of one side.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "kernels/halfspaces/overlap.hpp"
#include "math/dual.hpp"
#include "math/exact.hpp"

namespace corvane::halfspaces {

template <class N>
struct Point2 {
  N x, y;
};

template <class N>
N cross(const Point2<N>& a, const Point2<N>& b) {
  return a.x * b.y - a.y * b.x;
}

// Ties are broken by one symbolic perturbation for every decision: P moves by eps w(a) at each vertex
// a (about O), w(a) = -a + lambda J a with J a quarter turn, for an infinitesimal eps > 0. It shrinks P
// towards O, which puts P's vertices on a line of a Q triangle's edge inside that edge, and turns it a
// little, which takes P's vertices off Q's rays. Every number of the clipping carries its derivative in
// eps as its last partial; a decision reads the value, and where that is 0, the sign of that partial.
// So every pair sees the same perturbed configuration, and the gradient is that configuration's: one
// side's derivative where the area has a kink.
inline constexpr double kTurn = 0x1p-20;  // lambda

template <std::size_t K>
double eps_part(const Dual<K>& x) {
  return x.d[K - 1];
}

// A plain number has no perturbation: a decision on a value of 0 marks the pair, which is then
// clipped again on duals that carry it. (O, the first vertex of every clipped polygon, lies on the
// rays by construction, so its zeros mark nothing.)
inline int sign_of(double x) { return x > 0.0 ? 1 : (x < 0.0 ? -1 : 0); }
inline double& value_ref(double& x) { return x; }
inline double value_of(double x) { return x; }

template <std::size_t K>
double& value_ref(Dual<K>& x) {
  return x.v;
}
template <std::size_t K>
double value_of(const Dual<K>& x) {
  return x.v;
}

template <std::size_t K>
int sign_of(const Dual<K>& x) {
  const double v = x.v != 0.0 ? x.v : eps_part(x);
  return v > 0.0 ? 1 : (v < 0.0 ? -1 : 0);
}

// The perturbation's direction at a vertex of P.
inline Point2<double> perturbation(double x, double y) { return {-x - kTurn * y, kTurn * x - y}; }

// The sign of q x p, the cross product of two vertices (q of Q, p of P) as the pair loop reads it.
inline int ray_sign(double qxp, double qx, double qy, double px, double py) {
  if (qxp != 0.0) return qxp > 0.0 ? 1 : -1;
  const Point2<double> w = perturbation(px, py);
  const double d = qx * w.y - qy * w.x;
  return d > 0.0 ? 1 : (d < 0.0 ? -1 : 0);
}

// A line {x : cross(e, x) = k} about O. Every edge of a clipped polygon lies on one of six: the rays
// through a and b and the edge a -> b of the P triangle, and those through c, d and c -> d of the Q
// triangle. A ray's k is 0; an edge's k is minus its fan triangle's doubled area, formed from the
// input coordinates with error-free products, and its e is the difference of its ends as given. So an
// edge of a far vertex still passes near O where the input puts it, not where a vertex rounded to
// coordinates about O would.
template <class N>
struct Line {
  Point2<N> e;
  N k;
  const Point2<N>* ends = nullptr;  // an edge's two ends (none for a ray)
};

// The side of x from a line, s (cross(e, x) - k) on a ray or where x is far from both ends of the
// edge; next to an end u, s cross(e, x - u), which is exactly 0 at the end itself (so a vertex shared
// by both rings is a tie, decided by the perturbation) and keeps x's digits about u.
template <class N>
[[gnu::always_inline]] inline N side_of(const Line<N>& l, const Point2<N>& x, double s) {
  if (l.ends) {
    const double xx = value_of(x.x), xy = value_of(x.y);
    const double d0 = std::abs(xx - value_of(l.ends[0].x)) + std::abs(xy - value_of(l.ends[0].y));
    const double d1 = std::abs(xx - value_of(l.ends[1].x)) + std::abs(xy - value_of(l.ends[1].y));
    const Point2<N>& u = l.ends[d1 < d0 ? 1 : 0];
    if (std::min(d0, d1) <= std::abs(xx) + std::abs(xy)) return cross(l.e, Point2<N>{x.x - u.x, x.y - u.y}) * s;
  }
  return (cross(l.e, x) - l.k) * s;
}

// A convex polygon with O at the origin; line[k] is the line its edge from v[k] to v[k+1] lies on. A
// triangle clipped by three lines has at most six vertices; the room beyond that absorbs any extra
// crossings rounding could make, and a full polygon drops the rest rather than write past its end.
template <class N>
struct ClipPolygon {
  static constexpr int kRoom = 12;
  Point2<N> v[kRoom];
  int line[kRoom];
  int n = 0;
  void push(const Point2<N>& p, int l) {
    if (n < kRoom) v[n] = p, line[n] = l, ++n;
  }
};

// Where the edge p -> q, on line L, meets line M (h = hp at p and hq at q, of strictly opposite signs).
// It is the meeting point of the two lines, formed from their e and k, so its error is a few ulps of
// its own distance from O and of the lines' (the error follows the answer, not the far ends of the
// edge); kept within the edge's box, where the lines are too close to parallel for that. Only where
// they are parallel on values is it placed along the edge, from the end nearer to it.
template <class N>
[[gnu::always_inline]] inline Point2<N> meet(const Point2<N>& p, const Point2<N>& q, const N& hp, const N& hq,
                                             const Line<N>& L, const Line<N>& M) {
  if constexpr (!std::is_same_v<N, double>) {
    if (hp.v == 0.0 && hq.v == 0.0) {
      // The edge lies on the line and the perturbation tilts it across: the cut's place, held fixed.
      const N t = N::constant(eps_part(hp) / (eps_part(hp) - eps_part(hq)));
      return {p.x + (q.x - p.x) * t, p.y + (q.y - p.y) * t};
    }
  }
  const N den = cross(L.e, M.e);
  if (value_of(den) != 0.0) {
    const N inv = 1.0 / den;
    Point2<N> x{(L.k * M.e.x - M.k * L.e.x) * inv, (L.k * M.e.y - M.k * L.e.y) * inv};
    if (std::isfinite(value_of(x.x)) && std::isfinite(value_of(x.y))) {
      const double px = value_of(p.x), py = value_of(p.y), qx = value_of(q.x), qy = value_of(q.y);
      value_ref(x.x) = std::clamp(value_of(x.x), std::min(px, qx), std::max(px, qx));
      value_ref(x.y) = std::clamp(value_of(x.y), std::min(py, qy), std::max(py, qy));
      return x;
    }
  }
  if (std::abs(value_of(hp)) <= std::abs(value_of(hq))) {
    const N t = hp / (hp - hq);
    return {p.x + (q.x - p.x) * t, p.y + (q.y - p.y) * t};
  }
  const N t = hq / (hq - hp);
  return {q.x + (p.x - q.x) * t, q.y + (p.y - q.y) * t};
}

// The part of `in` where h = s (cross(e, x) - k) >= 0 for line m (Sutherland-Hodgman): a vertex is kept
// where h >= 0, an edge is cut where h changes sign strictly. A vertex on the line within rounding
// either stays or gives way to cut points beside it, which moves the area by rounding only. A cut at an
// end of the edge (h = 0 there, decided by the perturbation) takes that end's value, so later decisions
// see the vertex itself.
template <class N>
[[gnu::always_inline]] inline void clip_by(const ClipPolygon<N>& in, const Line<N>* lines, int m, double s,
                                            ClipPolygon<N>& out, bool& tie) {
  out.n = 0;
  if (in.n == 0) return;
  const Line<N>& M = lines[m];
  N hv[ClipPolygon<N>::kRoom];
  int sv[ClipPolygon<N>::kRoom];
  for (int k = 0; k < in.n; ++k) {
    hv[k] = side_of(M, in.v[k], s), sv[k] = sign_of(hv[k]);
    if constexpr (std::is_same_v<N, double>) tie = tie || (k > 0 && sv[k] == 0);
  }
  for (int k = 0; k < in.n; ++k) {
    const int l = k + 1 == in.n ? 0 : k + 1;
    const Point2<N>&p = in.v[k], &q = in.v[l];
    // A kept vertex's edge runs on along its line, or along m where the next vertex is dropped from
    // the line itself; a cut's edge runs along m where it leaves, along the cut edge where it enters.
    if (sv[k] >= 0) out.push(p, sv[k] == 0 && sv[l] < 0 ? m : in.line[k]);
    if (sv[k] * sv[l] < 0) {
      Point2<N> x = meet(p, q, hv[k], hv[l], lines[in.line[k]], M);
      if (value_of(hv[l]) == 0.0) value_ref(x.x) = value_of(q.x), value_ref(x.y) = value_of(q.y);
      if (value_of(hv[k]) == 0.0) value_ref(x.x) = value_of(p.x), value_ref(x.y) = value_of(p.y);
      out.push(x, sv[l] < 0 ? m : in.line[k]);
    }
  }
}

// Twice the area of a polygon about O.
template <class N>
N twice_area(const ClipPolygon<N>& poly) {
  N s = N{};
  for (int k = 0; k < poly.n; ++k) s = s + cross(poly.v[k], poly.v[k + 1 == poly.n ? 0 : k + 1]);
  return s;
}

// How a ray's clip meets the triangle (O, a, b), by the signs the pair loop read at a and b.
enum class RayClip {
  kInside,  // a and b on the inner side: the clip would keep every vertex, so it is skipped
  kCutAB,   // one of a, b strictly on each side, in the order the triangle's cone crosses the ray
  kAny,     // the general clip
};

// Where a sum's pieces reach, about O: the box of the points where an edge of P meets an edge of Q (each
// a vertex of the overlap's boundary, wherever O is), and the largest piece's reach from O.
struct AnswerReach {
  double x0 = __builtin_inf(), y0 = __builtin_inf(), x1 = -__builtin_inf(), y1 = -__builtin_inf();
  double piece = 0.0;
};

template <class N>
void add_reach(const ClipPolygon<N>& poly, int edge_p, int edge_q, AnswerReach& r) {
  for (int k = 0; k < poly.n; ++k) {
    const double x = value_of(poly.v[k].x), y = value_of(poly.v[k].y);
    r.piece = std::max(r.piece, std::max(std::abs(x), std::abs(y)));
    const int in = poly.line[k == 0 ? poly.n - 1 : k - 1], out = poly.line[k];
    if ((in == edge_p && out == edge_q) || (in == edge_q && out == edge_p))
      r.x0 = std::min(r.x0, x), r.x1 = std::max(r.x1, x), r.y0 = std::min(r.y0, y), r.y1 = std::max(r.y1, y);
  }
}

template <class N>
void add_reach(const Point2<N>& u, const Point2<N>& v, AnswerReach* r) {
  if (r) r->piece = std::max({r->piece, std::abs(value_of(u.x)), std::abs(value_of(u.y)), std::abs(value_of(v.x)),
                              std::abs(value_of(v.y))});
}

// The pair where the loop's signs settle how the rays meet the triangle (O, a, b): inside the cone of
// (c, d) it is (O, v1, v2), v1 = a or the cut x_c on a -> b, v2 = b or x_d, its edge v1 -> v2 on ab.
// Whether v1 lies beyond cd is read from a's side of cd, or from c's side of ab (x_c lies beyond cd
// exactly where c lies inside ab), and so for v2. Where both lie on O's side the piece is (O, v1, v2);
// where both lie beyond, (O, w1, w2) with w1 and w2 where cd meets the rays (c and d themselves on the
// rays through them): so a whole triangle takes no cut at all, and its area is the fan's own. Where
// the edges cross between the rays, false: the general clip takes it.
template <class N>
[[gnu::always_inline]] inline bool settled_pair_area(const Point2<N>& a, const Point2<N>& b, const Point2<N>& c,
                                                     const Point2<N>& d, const Line<N>& ab, const Line<N>& cd,
                                                     bool cut_c, bool cut_d, bool& tie, N& area, AnswerReach* reach) {
  const N zero{};
  const Point2<N> ends_ab[2] = {a, b}, ends_cd[2] = {c, d};
  const Line<N> eab{ab.e, ab.k, ends_ab}, ecd{cd.e, cd.k, ends_cd};
  const N s1 = cut_c ? side_of(eab, c, -1.0) : side_of(ecd, a, 1.0);
  const N s2 = cut_d ? side_of(eab, d, -1.0) : side_of(ecd, b, 1.0);
  const int g1 = sign_of(s1), g2 = sign_of(s2);
  if constexpr (std::is_same_v<N, double>) {
    if (g1 == 0 || g2 == 0) {
      tie = true;
      area = 0.0;
      return true;
    }
  }
  const bool in1 = g1 >= 0, in2 = g2 >= 0;
  if (in1 != in2) return false;
  if (in1) {
    if (!cut_c && !cut_d) {
      area = ab.k * -0.5;
      add_reach(a, b, reach);
      return true;
    }
    Point2<N> v1 = a, v2 = b;
    if (cut_c) {
      const Line<N> ray{c, zero};
      v1 = meet(a, b, side_of(ray, a, 1.0), side_of(ray, b, 1.0), eab, ray);
    }
    if (cut_d) {
      const Line<N> ray{d, zero};
      v2 = meet(a, b, side_of(ray, a, -1.0), side_of(ray, b, -1.0), eab, ray);
    }
    area = cross(v1, v2) * 0.5;
    add_reach(v1, v2, reach);
    return true;
  }
  if (cut_c && cut_d) {
    area = cd.k * -0.5;
    add_reach(c, d, reach);
    return true;
  }
  const Point2<N> o{zero, zero};
  const N ho = side_of(ecd, o, 1.0);
  Point2<N> w1 = c, w2 = d;
  if (!cut_c) w1 = meet(o, a, ho, s1, Line<N>{a, zero}, ecd);
  if (!cut_d) w2 = meet(o, b, ho, s2, Line<N>{b, zero}, ecd);
  area = cross(w1, w2) * 0.5;
  add_reach(w1, w2, reach);
  return true;
}

// The area of (O, a, b) ∩ (O, c, d), both counterclockwise about O, their edges a -> b and c -> d on the
// lines ab and cd. Where the pair loop's signs settle how the rays meet the triangle, the piece is
// written at once where it can be (above). Otherwise rays clip first: the triangle's part inside the
// cone of (c, d), then the edge c -> d; where a plain-number clip by a ray is known from the signs to
// cut only the edge a -> b, its polygon is written at once (the general clip gives the same). `tie` is
// set where a plain-number clip met a decision on a value of 0, and `reach` (if given) gains the
// clipped piece.
template <class N>
[[gnu::always_inline]] inline N clipped_pair_area(const Point2<N>& a, const Point2<N>& b, const Point2<N>& c,
                                                  const Point2<N>& d, const Line<N>& ab, const Line<N>& cd,
                                                  RayClip at_c, RayClip at_d, bool& tie,
                                                  AnswerReach* reach = nullptr) {
  if (at_c != RayClip::kAny && at_d != RayClip::kAny) {
    N area{};
    if (settled_pair_area(a, b, c, d, ab, cd, at_c == RayClip::kCutAB, at_d == RayClip::kCutAB, tie, area, reach))
      return area;
  }
  enum { kRayA, kEdgeAB, kRayB, kRayC, kRayD, kEdgeCD };
  constexpr bool kPlain = std::is_same_v<N, double>;
  const N zero{};
  const Point2<N> o{zero, zero};
  const Point2<N> ends_ab[2] = {a, b}, ends_cd[2] = {c, d};
  Line<N> lines[6] = {{a, zero}, ab, {b, zero}, {c, zero}, {d, zero}, cd};
  lines[kEdgeAB].ends = ends_ab, lines[kEdgeCD].ends = ends_cd;
  ClipPolygon<N> p0, p1;
  ClipPolygon<N>* cur = &p0;
  ClipPolygon<N>* spare = &p1;
  if (kPlain && at_c == RayClip::kCutAB) {
    // a is dropped and b kept: O, the cut on a -> b, b.
    const N ha = side_of(lines[kRayC], a, 1.0), hb = side_of(lines[kRayC], b, 1.0);
    p0.push(o, kRayC);
    p0.push(meet(a, b, ha, hb, lines[kEdgeAB], lines[kRayC]), kEdgeAB);
    p0.push(b, kRayB);
  } else if (kPlain && at_c == RayClip::kInside && at_d == RayClip::kCutAB) {
    // a is kept and b dropped: O, a, the cut on a -> b.
    const N ha = side_of(lines[kRayD], a, -1.0), hb = side_of(lines[kRayD], b, -1.0);
    p0.push(o, kRayA);
    p0.push(a, kEdgeAB);
    p0.push(meet(a, b, ha, hb, lines[kEdgeAB], lines[kRayD]), kRayD);
    at_d = RayClip::kInside;
  } else {
    p0.push(o, kRayA);
    p0.push(a, kEdgeAB);
    p0.push(b, kRayB);
    if (at_c != RayClip::kInside) {
      clip_by(*cur, lines, kRayC, 1.0, *spare, tie);
      std::swap(cur, spare);
    }
  }
  if (at_d != RayClip::kInside) {
    clip_by(*cur, lines, kRayD, -1.0, *spare, tie);
    std::swap(cur, spare);
  }
  clip_by(*cur, lines, kEdgeCD, 1.0, *spare, tie);
  if (reach) add_reach(*spare, kEdgeAB, kEdgeCD, *reach);
  return twice_area(*spare) * 0.5;
}

// Both rings about O: their vertices, their edges and each fan triangle's doubled signed area.
struct PolygonFans {
  std::uint64_t n = 0, m = 0;
  std::vector<double> p, q;    // local coordinates, x y per vertex
  std::vector<double> ep, eq;  // p_i+1 - p_i as given, x y per edge, and the same for q
  std::vector<double> tp, tq;  // (p_i - O) x (p_i+1 - O), and the same for q
  std::vector<double> low;     // scratch: the exact errors of one ring's coordinates about O
  double sigma_p = 1.0, sigma_q = 1.0;
  double ox = 0.0, oy = 0.0;  // O
  double frame = 0.0;         // the extent of the box O is the centre of
  bool finite = true;  // every doubled area about O finite
  // The join's scratch: the fan triangles' angular ranges, and those open at the sweep's place.
  struct Range {
    double lo, hi;
    std::uint64_t k;
    double shift;  // 0, or the turn by which a copy of a q range is moved
  };
  std::vector<Range> rp, rq, copies;
  std::vector<double> angle;  // each vertex's, for one ring at a time
  std::vector<std::uint64_t> open_p, open_q;
};

template <class T>
bool ring_is_finite(const Ring<T>& r) {
  bool finite = true;
  for (std::uint64_t k = 0; k < r.n; ++k) finite = finite & std::isfinite(r.x(k)) & std::isfinite(r.y(k));
  return finite;
}

struct Box {
  double x0 = __builtin_inf(), y0 = __builtin_inf(), x1 = -__builtin_inf(), y1 = -__builtin_inf();
};

template <class T>
Box box_of(const Ring<T>& r) {
  Box b;
  for (std::uint64_t k = 0; k < r.n; ++k) {
    b.x0 = std::min(b.x0, r.x(k)), b.x1 = std::max(b.x1, r.x(k));
    b.y0 = std::min(b.y0, r.y(k)), b.y1 = std::max(b.y1, r.y(k));
  }
  return b;
}

template <class T>
void fan_ring(const Ring<T>& r, double ox, double oy, std::vector<double>& xy, std::vector<double>& low,
              std::vector<double>& edge, std::vector<double>& tri, double& sigma) {
  const std::uint64_t n = r.n;
  xy.resize(2 * n);
  low.resize(2 * n);
  edge.resize(2 * n);
  tri.resize(n);
  // Each vertex about O and its exact error formed once; then each edge's doubled area, in loops of
  // their own (no value carried from one edge to the next).
  for (std::uint64_t k = 0; k < n; ++k) {
    xy[2 * k] = math::two_sum(r.x(k), -ox, low[2 * k]);
    xy[2 * k + 1] = math::two_sum(r.y(k), -oy, low[2 * k + 1]);
  }
  auto edge_of = [&](std::uint64_t k, std::uint64_t j) {
    edge[2 * k] = r.x(j) - r.x(k), edge[2 * k + 1] = r.y(j) - r.y(k);
    tri[k] = cross_about(Exact2{xy[2 * k], low[2 * k], xy[2 * k + 1], low[2 * k + 1]},
                         Exact2{xy[2 * j], low[2 * j], xy[2 * j + 1], low[2 * j + 1]});
  };
  for (std::uint64_t k = 0; k + 1 < n; ++k) edge_of(k, k + 1);
  if (n > 0) edge_of(n - 1, 0);
  double s = 0.0;
  for (std::uint64_t k = 0; k < n; ++k) s = s + tri[k];
  sigma = s < 0.0 ? -1.0 : 1.0;
}

// Whether the line of an edge (of non-zero length) runs through O or within rounding of it, at the
// scale of the vertices about O or of the common box: its fan triangle is flat, or so thin that the
// clipping's decisions about it are rounding's, and moving either end gives it area at once.
inline bool has_flat_triangle(const std::vector<double>& xy, const std::vector<double>& edge,
                              const std::vector<double>& tri, double frame) {
  const std::size_t n = tri.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t j = k + 1 == n ? 0 : k + 1;
    const double len = std::abs(edge[2 * k]) + std::abs(edge[2 * k + 1]);
    if (len == 0.0) continue;
    const double ends = (std::abs(xy[2 * k]) + std::abs(xy[2 * k + 1])) * (std::abs(xy[2 * j]) + std::abs(xy[2 * j + 1]));
    if (!(std::abs(tri[k]) > 0x1p-48 * std::min(ends, len * frame))) return true;
  }
  return false;
}

// Sets up both fans about (cx, cy), moved off it by fixed fractions (of sx and sy) where an edge's line
// runs through it within the rounding of `frame` (any O gives the same area); where every place has such
// an edge, about (cx, cy) itself.
template <class T>
void fans_about(const Ring<T>& P, const Ring<T>& Q, double cx, double cy, double sx, double sy, double frame,
                PolygonFans& f) {
  f.n = P.n, f.m = Q.n;
  f.frame = frame;
  constexpr double kShift[5][2] = {{0.0, 0.0}, {0.0731, 0.0419}, {-0.0613, 0.1187}, {0.1291, -0.0877}, {0.0, 0.0}};
  for (const auto& shift : kShift) {
    f.ox = cx + shift[0] * sx, f.oy = cy + shift[1] * sy;
    fan_ring(P, f.ox, f.oy, f.p, f.low, f.ep, f.tp, f.sigma_p);
    fan_ring(Q, f.ox, f.oy, f.q, f.low, f.eq, f.tq, f.sigma_q);
    if (!has_flat_triangle(f.p, f.ep, f.tp, f.frame) && !has_flat_triangle(f.q, f.eq, f.tq, f.frame)) break;
  }
  // Coordinates whose differences or doubled areas about O overflow (near the largest doubles) have no
  // fans to measure: the area is NaN, and no range without an angle reaches the sweep's sort.
  f.finite = true;
  for (const double t : f.tp) f.finite = f.finite && std::isfinite(t);
  for (const double t : f.tq) f.finite = f.finite && std::isfinite(t);
}

// Both fans about the centre of the rings' common box (long edges across the whole box, as of two
// crossing planks, run within its rounding of any point of it). False where the boxes share no interior
// (the overlap is 0, exactly).
template <class T>
bool make_fans(const Ring<T>& P, const Ring<T>& Q, PolygonFans& f) {
  const Box bp = box_of(P), bq = box_of(Q);
  const double x0 = std::max(bp.x0, bq.x0), x1 = std::min(bp.x1, bq.x1);
  const double y0 = std::max(bp.y0, bq.y0), y1 = std::min(bp.y1, bq.y1);
  if (!(x0 < x1 && y0 < y1)) return false;
  fans_about(P, Q, 0.5 * x0 + 0.5 * x1, 0.5 * y0 + 0.5 * y1, x1 - x0, y1 - y0, std::max(x1 - x0, y1 - y0), f);
  return true;
}

// One pair of fan triangles that may overlap: the P edge i -> i1 and the Q edge j -> j1, each read
// counterclockwise about O (swapped where its triangle is clockwise), and the product of their signs.
struct FanPair {
  std::uint64_t i, i1, j, j1;  // a = p_i, b = p_i1, c = q_j, d = q_j1 after the swaps
  bool swap_p, swap_q;
  double sign;
  RayClip at_c, at_d;  // how the rays through c and d meet the triangle (O, a, b)
};

// A number that grows with the angle of (x, y) about O, from 0 at the positive x axis to 4 at a full
// turn (x / (|x| + |y|) along each half), without a transcendental.
inline double pseudo_angle(double x, double y) {
  const double p = x / (std::abs(x) + std::abs(y));
  return y >= 0.0 ? 1.0 - p : 3.0 + p;
}

// The angular ranges of one ring's non-degenerate fan triangles, counterclockwise from the first ray
// to the second, widened by far more than their rounding (a range that would end below its start
// wraps past the full turn), sorted by their start.
inline void fan_ranges(const std::vector<double>& xy, const std::vector<double>& tri, double sigma,
                       std::vector<double>& angle, std::vector<PolygonFans::Range>& out) {
  constexpr double kMargin = 0x1p-30;
  const std::uint64_t n = tri.size();
  out.clear();
  angle.resize(n);
  for (std::uint64_t k = 0; k < n; ++k) angle[k] = pseudo_angle(xy[2 * k], xy[2 * k + 1]);
  // A ring turning about O once lists its ranges in order of their start, up to a rotation: walked in
  // its own sense, only a sort-free check is then needed.
  for (std::uint64_t s = 0; s < n; ++s) {
    const std::uint64_t i = sigma < 0.0 ? n - 1 - s : s;
    if (tri[i] == 0.0) continue;
    const std::uint64_t i1 = i + 1 == n ? 0 : i + 1;
    const std::uint64_t ia = tri[i] < 0.0 ? i1 : i, ib = tri[i] < 0.0 ? i : i1;
    const double lo = angle[ia];
    double hi = angle[ib];
    if (hi < lo) hi += 4.0;
    out.push_back({lo - kMargin, hi + kMargin, i, 0.0});
  }
  auto before = [](const PolygonFans::Range& u, const PolygonFans::Range& v) {
    return u.lo < v.lo || (u.lo == v.lo && u.k < v.k);
  };
  std::rotate(out.begin(), std::min_element(out.begin(), out.end(), before), out.end());
  if (!std::is_sorted(out.begin(), out.end(), before)) std::sort(out.begin(), out.end(), before);
}

inline bool ranges_meet(double lo0, double hi0, double lo1, double hi1) { return lo0 <= hi1 && lo1 <= hi0; }

// Calls f(pair) for every pair of non-degenerate fan triangles whose cones about O share interior by
// the rays' cross products; the rest have no area in common, or only a sliver of rounding's width.
// Only pairs whose angular ranges meet are looked at: both rings' ranges sorted by their start and
// swept together, so the cost is the sort and the pairs that meet, not n m. Pairs come in the sweep's
// fixed order.
template <class F>
void for_each_fan_pair(PolygonFans& fz, F&& f) {
  using Range = PolygonFans::Range;
  const double* p = fz.p.data();
  const double* q = fz.q.data();
  fan_ranges(fz.p, fz.tp, fz.sigma_p, fz.angle, fz.rp);
  fan_ranges(fz.q, fz.tq, fz.sigma_q, fz.angle, fz.rq);
  if (fz.rp.empty() || fz.rq.empty()) return;
  // A q range also meets p ranges a full turn away: copies moved by a turn join the list where some p
  // range reaches them (at most a few, for the ranges across the start of the turn).
  double p_lo = fz.rp.front().lo, p_hi = p_lo;
  for (const Range& r : fz.rp) p_hi = std::max(p_hi, r.hi);
  // The copies a turn back go first and those a turn on last, so the list stays sorted but where a
  // copy lands within the margin of an unmoved range.
  auto before = [](const Range& u, const Range& v) {
    return u.lo < v.lo || (u.lo == v.lo && (u.k < v.k || (u.k == v.k && u.shift < v.shift)));
  };
  const std::size_t nq = fz.rq.size();
  fz.copies.clear();
  for (std::size_t k = 0; k < nq; ++k) {
    const Range r = fz.rq[k];
    if (r.hi - 4.0 >= p_lo) fz.copies.push_back({r.lo - 4.0, r.hi - 4.0, r.k, -4.0});
  }
  const std::size_t back = fz.copies.size();
  for (std::size_t k = 0; k < nq; ++k) {
    const Range r = fz.rq[k];
    if (r.lo + 4.0 <= p_hi) fz.copies.push_back({r.lo + 4.0, r.hi + 4.0, r.k, 4.0});
  }
  if (!fz.copies.empty()) {
    std::sort(fz.copies.begin(), fz.copies.begin() + back, before);
    std::sort(fz.copies.begin() + back, fz.copies.end(), before);
    fz.rq.insert(fz.rq.begin(), fz.copies.begin(), fz.copies.begin() + back);
    fz.rq.insert(fz.rq.end(), fz.copies.begin() + back, fz.copies.end());
    if (!std::is_sorted(fz.rq.begin(), fz.rq.end(), before)) std::sort(fz.rq.begin(), fz.rq.end(), before);
  }
  const std::uint64_t n = fz.n, m = fz.m;
  auto visit = [&](const Range& rp, const Range& rq) {
    // A pair met through a copy is visited only where it meets no earlier form of the q range (the
    // range itself, then the copy a turn on).
    if (rq.shift != 0.0) {
      const double lo = rq.lo - rq.shift, hi = rq.hi - rq.shift;
      if (ranges_meet(rp.lo, rp.hi, lo, hi)) return;
      if (rq.shift < 0.0 && ranges_meet(rp.lo, rp.hi, lo + 4.0, hi + 4.0)) return;
    }
    const std::uint64_t i = rp.k, j = rq.k;
    const std::uint64_t i1 = i + 1 == n ? 0 : i + 1, j1 = j + 1 == m ? 0 : j + 1;
    const bool swap_p = fz.tp[i] < 0.0, swap_q = fz.tq[j] < 0.0;
    const std::uint64_t ia = swap_p ? i1 : i, ib = swap_p ? i : i1;
    const std::uint64_t jc = swap_q ? j1 : j, jd = swap_q ? j : j1;
    const double ax = p[2 * ia], ay = p[2 * ia + 1], bx = p[2 * ib], by = p[2 * ib + 1];
    const double cx = q[2 * jc], cy = q[2 * jc + 1], dx = q[2 * jd], dy = q[2 * jd + 1];
    const int ca = ray_sign(cx * ay - cy * ax, cx, cy, ax, ay), cb = ray_sign(cx * by - cy * bx, cx, cy, bx, by);
    const int da = ray_sign(dx * ay - dy * ax, dx, dy, ax, ay), db = ray_sign(dx * by - dy * bx, dx, dy, bx, by);
    // Apart when a separating line through O runs along one of the four rays.
    if ((ca <= 0 && cb <= 0) || (da >= 0 && db >= 0) || (ca >= 0 && da >= 0) || (cb <= 0 && db <= 0)) return;
    const RayClip at_c = ca >= 0 && cb >= 0 ? RayClip::kInside : (ca < 0 && cb > 0 ? RayClip::kCutAB : RayClip::kAny);
    const RayClip at_d = da <= 0 && db <= 0 ? RayClip::kInside : (da < 0 && db > 0 ? RayClip::kCutAB : RayClip::kAny);
    f(FanPair{ia, ib, jc, jd, swap_p, swap_q, swap_p == swap_q ? 1.0 : -1.0, at_c, at_d});
  };
  // The sweep: each range, taken in order of its start, meets the other ring's ranges still open.
  fz.open_p.clear();
  fz.open_q.clear();
  const std::vector<Range>&RP = fz.rp, &RQ = fz.rq;
  std::size_t kp = 0, kq = 0;
  auto close = [](std::vector<std::uint64_t>& open, const std::vector<Range>& ranges, double lo) {
    std::size_t w = 0;
    for (const std::uint64_t k : open)
      if (!(ranges[k].hi < lo)) open[w++] = k;
    open.resize(w);
  };
  while (kp < RP.size() || kq < RQ.size()) {
    if (kq == RQ.size() || (kp < RP.size() && RP[kp].lo <= RQ[kq].lo)) {
      close(fz.open_q, RQ, RP[kp].lo);
      for (const std::uint64_t k : fz.open_q) visit(RP[kp], RQ[k]);
      fz.open_p.push_back(kp++);
    } else {
      close(fz.open_p, RP, RQ[kq].lo);
      for (const std::uint64_t k : fz.open_p) visit(RP[k], RQ[kq]);
      fz.open_q.push_back(kq++);
    }
  }
}

// The pair's area on numbers N: plain values, or duals whose last partial is the perturbation's (a and
// b of P move with it, c and d of Q stay); seed(x, k) gives coordinate k (0 to 7) of a, b, c, d.
template <class N, class Seed>
N fan_pair_area(const PolygonFans& fz, const FanPair& pr, Seed&& seed, bool& tie, AnswerReach* reach = nullptr) {
  const double* p = fz.p.data();
  const double* q = fz.q.data();
  auto vertex_p = [&](std::uint64_t i, int slot) {
    Point2<N> a{seed(p[2 * i], 2 * slot), seed(p[2 * i + 1], 2 * slot + 1)};
    if constexpr (!std::is_same_v<N, double>) {
      const Point2<double> w = perturbation(p[2 * i], p[2 * i + 1]);
      a.x.d[N::size - 1] = w.x, a.y.d[N::size - 1] = w.y;
    }
    return a;
  };
  auto vertex_q = [&](std::uint64_t j, int slot) {
    return Point2<N>{seed(q[2 * j], 2 * slot), seed(q[2 * j + 1], 2 * slot + 1)};
  };
  // The line of the edge u -> v (edge k of its ring, read backwards where swapped): its e and k carry
  // the derivatives of v - u and u x v, their values those formed from the coordinates as given.
  auto edge_line = [](const Point2<N>& u, const Point2<N>& v, const std::vector<double>& edge,
                      const std::vector<double>& tri, std::uint64_t k, bool swapped) {
    Line<N> l{{v.x - u.x, v.y - u.y}, N{}};
    l.k = cross(l.e, u);
    const double sign = swapped ? -1.0 : 1.0;
    value_ref(l.e.x) = sign * edge[2 * k], value_ref(l.e.y) = sign * edge[2 * k + 1];
    value_ref(l.k) = -(sign * tri[k]);
    return l;
  };
  const Point2<N> a = vertex_p(pr.i, 0), b = vertex_p(pr.i1, 1), c = vertex_q(pr.j, 2), d = vertex_q(pr.j1, 3);
  const Line<N> ab = edge_line(a, b, fz.ep, fz.tp, pr.swap_p ? pr.i1 : pr.i, pr.swap_p);
  const Line<N> cd = edge_line(c, d, fz.eq, fz.tq, pr.swap_q ? pr.j1 : pr.j, pr.swap_q);
  return clipped_pair_area(a, b, c, d, ab, cd, pr.at_c, pr.at_d, tie, reach);
}

// The overlap on plain numbers about the fans' O; `reach` (if given) gains every clipped piece.
inline double fan_sum(PolygonFans& fz, AnswerReach* reach) {
  using D1 = Dual<1>;
  double sum = 0.0;
  for_each_fan_pair(fz, [&](const FanPair& pr) {
    bool tie = false;
    double area = fan_pair_area<double>(fz, pr, [](double x, int) { return x; }, tie, reach);
    if (tie) area = fan_pair_area<D1>(fz, pr, [](double x, int) { return D1::constant(x); }, tie).v;
    sum = sum + pr.sign * area;
  });
  return (fz.sigma_p * fz.sigma_q) * sum;
}

// Sets up the fans about a point where the overlap lives, and gives its area there (`area`, where
// `want_area`). First about the centre of the common box; where the pieces reach far beyond the area
// (so their rounding, of their own size, swamps it: long planks crossing well off the box's centre, or
// rings barely overlapping) and the edges' meeting points lie well away from that centre, once more
// about the centre of those points' box, which lies within the overlap's own box: every piece is then of
// the overlap's size, not of the common box's. The rings where the first place serves (most) cost
// nothing extra. False where the boxes share no interior (the overlap is 0, exactly).
template <class T>
bool place_fans(const Ring<T>& P, const Ring<T>& Q, PolygonFans& fz, bool want_area, double& area) {
  area = 0.0;
  if (!make_fans(P, Q, fz)) return false;
  if (!fz.finite) return true;
  AnswerReach r;
  area = fan_sum(fz, &r);
  if (!(r.x0 <= r.x1 && r.y0 <= r.y1)) return true;  // no edges meet: one ring holds the other, or apart
  const double extent = std::max(r.x1 - r.x0, r.y1 - r.y0);
  const double cx = 0.5 * r.x0 + 0.5 * r.x1, cy = 0.5 * r.y0 + 0.5 * r.y1;
  constexpr double kSwamp = 16.0;
  if (!(r.piece * r.piece > kSwamp * std::abs(area)) || !(std::max(std::abs(cx), std::abs(cy)) > extent) ||
      !(extent > 0.0))
    return true;
  fans_about(P, Q, fz.ox + cx, fz.oy + cy, extent, extent, extent, fz);
  if (fz.finite && want_area) area = fan_sum(fz, nullptr);
  return true;
}

// `fz` is the caller's scratch, reused from item to item.
template <class T>
double polygon_overlap_area(const Ring<T>& P, const Ring<T>& Q, PolygonFans& fz) {
  if (!ring_is_finite(P) || !ring_is_finite(Q)) return __builtin_nan("");
  double area = 0.0;
  if (!place_fans(P, Q, fz, true, area)) return 0.0;
  if (!fz.finite) return __builtin_nan("");
  return area;
}

using Dual9 = Dual<9>;

// The gradient of one item, added to the partial vectors of P (2n) and Q (2m): each overlapping pair
// clipped once more on duals of its four vertices (a, b, c, d at partials 0 to 7, the perturbation at
// 8), about the O the area takes; O is a constant, as the sum does not depend on it.
template <class T>
void polygon_overlap_item_grad(const Ring<T>& P, const Ring<T>& Q, double g, double* gp, double* gq,
                               PolygonFans& fz) {
  double area = 0.0;
  if (!place_fans(P, Q, fz, false, area)) return;
  if (!fz.finite) {
    std::fill_n(gp, 2 * P.n, __builtin_nan(""));
    std::fill_n(gq, 2 * Q.n, __builtin_nan(""));
    return;
  }
  const double scale = g * (fz.sigma_p * fz.sigma_q);
  for_each_fan_pair(fz, [&](const FanPair& pr) {
    bool tie = false;
    const Dual9 area = fan_pair_area<Dual9>(fz, pr, [](double x, int k) { return Dual9::seeded(x, k); }, tie);
    const double f = scale * pr.sign;
    gp[2 * pr.i] += f * area.d[0];
    gp[2 * pr.i + 1] += f * area.d[1];
    gp[2 * pr.i1] += f * area.d[2];
    gp[2 * pr.i1 + 1] += f * area.d[3];
    gq[2 * pr.j] += f * area.d[4];
    gq[2 * pr.j + 1] += f * area.d[5];
    gq[2 * pr.j1] += f * area.d[6];
    gq[2 * pr.j1 + 1] += f * area.d[7];
  });
}

}  // namespace corvane::halfspaces
