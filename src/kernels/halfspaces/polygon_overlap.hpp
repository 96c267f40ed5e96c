#pragma once
// Overlap area of two polygons and its gradient, as a sum over pairs of fan triangles. Each ring is
// fanned from one common point O near both: T_i = (O, p_i, p_i+1), signed s_i by its orientation, so
// that the sum of s_i over the triangles that hold a point is the ring's winding number about it. The
// overlap is then sigma_P sigma_Q sum_ij s_i s_j |T_i ∩ U_j|, each term the area of a convex polygon.
//
// Two triangles with the apex O in common meet in the sector between two rays through O (the later of
// the rays through a and c, the earlier of those through b and d), bounded there by whichever of the
// edges a -> b and c -> d lies nearer O: the piece is (O, y1, y2), or (O, y1, z, y2) where the edges
// cross at z inside the sector. Every decision a pair takes is one value shared by every pair that
// needs it: a ray's side of a vertex (the pair loop's signs), and which edge lies nearer at a ray, the
// exact orientation of a vertex and the other ring's edge (filtered, formed exactly where rounding
// could decide it). The crossing lies on its edge, at the parameter these same orientations give its
// two ends, placed from the nearer end (or, where the two edges' lines meet well apart from both
// ends, at their meeting point), so edges that run along one line, as decimals but not as floats, give
// the shared stretch they are, never a point far off either edge. The pieces of neighbouring pairs then
// agree on every ray, and the area moves by rounding only however near a tie the rings are.
//
// Each pair of rings is measured in a frame scaled by one power of two, the common box near 1 unless
// the rings reach beyond 2^500 of it (so no product of coordinates over- or underflows), with
// coordinates about O (the centre of the common box, or of the overlap's own where that is far smaller:
// place_fans), so the error follows the shapes' own size, not their distance from the origin. An
// edge's line is formed from its ends as given, with error-free products, and a ray's cut of it is the
// meeting point of the two lines, so a ring far larger than the other keeps the answer's digits.
//
// Only pairs whose angular ranges about O meet are measured: both rings' ranges are sorted and swept
// together, so rings that turn about O once (convex or star-shaped about it) cost about
// (n + m) log(n + m), and others the pairs that meet. The gradient takes the same pieces with the same
// decisions: a piece's edge on a line contributes the motion of that line across the piece's fixed
// sector (the vertices' own motion along the rays cancels between neighbouring edges), so nearly
// parallel edges, whose crossing moves fast, give gradients of the shapes' size. Exact ties are broken
// by one symbolic perturbation (below), so that where the area has a kink the gradient is that of one
// side.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "kernels/halfspaces/overlap.hpp"
#include "math/dual.hpp"
#include "math/exact.hpp"
#include "math/exact_sign.hpp"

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
// little, which takes P's vertices off Q's rays. Every number of a pair's decisions carries its derivative in
// eps as its last partial; a decision reads the value, and where that is 0, the sign of that partial.
// So every pair sees the same perturbed configuration, and the gradient is that configuration's: one
// side's derivative where the area has a kink.
inline constexpr double kTurn = 0x1p-20;  // lambda

template <std::size_t K>
double eps_part(const Dual<K>& x) {
  return x.d[K - 1];
}

// A plain number has no perturbation: a decision on a value of 0 marks the pair, which is then
// measured again on duals that carry it.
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


// The perturbation's direction at a vertex of P.
inline Point2<double> perturbation(double x, double y) { return {-x - kTurn * y, kTurn * x - y}; }

// The sign of q x p, the cross product of two vertices (q of Q, p of P) as the pair loop reads it.
inline int ray_sign(double qxp, double qx, double qy, double px, double py) {
  if (qxp != 0.0) return qxp > 0.0 ? 1 : -1;
  const Point2<double> w = perturbation(px, py);
  const double d = qx * w.y - qy * w.x;
  return d > 0.0 ? 1 : (d < 0.0 ? -1 : 0);
}

// The line {x : cross(e, x) = k} of an edge u -> v about O: e the difference of its ends as given, k
// minus its fan triangle's doubled area, formed from the input coordinates with error-free products
// (so an edge of a far vertex still passes near O where the input puts it). O lies on its inner side,
// where cross(e, x) - k > 0. Duals carry the derivatives of v - u and u x v.
template <class N>
struct Line {
  Point2<N> e;
  N k;
};

// An end of a pair's edge: its place about O and its coordinates in the frame (before O is taken
// away), from which orientations are formed exactly.
template <class N>
struct PairVertex {
  Point2<N> at;
  double fx, fy;
};

// (v - u) x (x - u) for points of the frame, within a few ulps of the exact value (its sign exact). A
// value, not only a sign (it stands for the side's value in the dual), so an expansion, not the sign
// family: the frame keeps the differences below 2^995, within two_product's range; a product below
// 2^-969 loses only its error, far below the value's own rounding.
inline double exact_orientation(double ux, double uy, double vx, double vy, double xx, double xy) {
  using math::two_sum;
  double exl, eyl, fxl, fyl;
  const double ex = two_sum(vx, -ux, exl), ey = two_sum(vy, -uy, eyl);
  const double fx = two_sum(xx, -ux, fxl), fy = two_sum(xy, -uy, fyl);
  math::ExpansionSum<16> s;
  s.add_product(ex, fy), s.add_product(ex, fyl), s.add_product(exl, fy), s.add_product(exl, fyl);
  s.add_product(-ey, fx), s.add_product(-ey, fxl), s.add_product(-eyl, fx), s.add_product(-eyl, fxl);
  return s.value();
}

// The side of vertex x of one ring from the line of the other's edge u -> v: cross(e, x) - k, positive
// on O's side. Formed about the nearer end where x lies near the edge, else from the line's k; where its
// rounding could reach within 2^-30 of it (a vertex on or next to the line), the exact orientation's
// value instead. Duals keep their partials (and their perturbation, which decides an exact zero).
template <class N>
[[gnu::always_inline]] inline N vertex_side(const PairVertex<N>& x, const PairVertex<N>& u, const PairVertex<N>& v,
                                            const Line<N>& l) {
  const double xx = value_of(x.at.x), xy = value_of(x.at.y);
  const double ex = std::abs(value_of(l.e.x)) + std::abs(value_of(l.e.y));
  const double d0 = std::abs(xx - value_of(u.at.x)) + std::abs(xy - value_of(u.at.y));
  const double d1 = std::abs(xx - value_of(v.at.x)) + std::abs(xy - value_of(v.at.y));
  const PairVertex<N>& w = d1 < d0 ? v : u;
  const double near = std::min(d0, d1), from_o = std::abs(xx) + std::abs(xy);
  N h;
  double bound;
  if (near <= from_o) {
    h = cross(l.e, Point2<N>{x.at.x - w.at.x, x.at.y - w.at.y});
    bound = ex * (near + from_o + std::abs(value_of(w.at.x)) + std::abs(value_of(w.at.y)));
  } else {
    h = cross(l.e, x.at) - l.k;
    bound = ex * from_o + std::abs(value_of(l.k));
  }
  if (!(std::abs(value_of(h)) > 0x1p-20 * bound))  // 2^-50 bound its rounding, 2^-30 of it
    value_ref(h) = exact_orientation(u.fx, u.fy, v.fx, v.fy, x.fx, x.fy);
  return h;
}

// A decision's value: the value, or where that is 0, the perturbation's part (0 on plain numbers).
inline double decisive(double x) { return x; }
template <std::size_t K>
double decisive(const Dual<K>& x) {
  return x.v != 0.0 ? x.v : eps_part(x);
}

// Where the line l of the edge u -> v meets the ray through r (u and v on its two sides): the meeting
// point, on the ray itself, its error a few ulps of its own distance from O (held within the edge's box,
// which it leaves by those ulps only: an edge along an axis keeps its coordinate); or, where it falls
// further outside (the ray runs nearly along the edge, or meets it at an end), the point along the edge
// at the parameter the ray's sides of u and v give it, placed from the nearer end. Values only, and a
// function of the edge and the ray alone, so the two pairs on either side of the ray take the same point.
inline Point2<double> ray_cut(const Point2<double>& r, const Line<double>& l, const Point2<double>& u,
                              const Point2<double>& v) {
  const double s = l.k / cross(l.e, r);
  const Point2<double> x{r.x * s, r.y * s};
  const double slack = 0x1p-48 * (std::abs(x.x) + std::abs(x.y));
  const double x0 = std::min(u.x, v.x), x1 = std::max(u.x, v.x), y0 = std::min(u.y, v.y), y1 = std::max(u.y, v.y);
  if (x.x >= x0 - slack && x.x <= x1 + slack && x.y >= y0 - slack && x.y <= y1 + slack)
    return {std::clamp(x.x, x0, x1), std::clamp(x.y, y0, y1)};
  const double hu = cross(r, u), hv = cross(r, v);
  if (!(hu != hv)) return u;
  if (std::abs(hu) <= std::abs(hv)) {
    const double t = hu / (hu - hv);
    return {u.x + (v.x - u.x) * t, u.y + (v.y - u.y) * t};
  }
  const double t = hv / (hv - hu);
  return {v.x + (u.x - v.x) * t, v.y + (u.y - v.y) * t};
}

// Where the edges u -> v (line l, its ends' sides hu and hv of the other line) and the other edge
// (line m) cross. Along the shorter edge (the caller's choice) at t = hu / (hu - hv), placed from the
// nearer end; but where the lines' meeting point is the more accurate (two long edges crossing well
// apart from their ends: its error, a few ulps of the lines' distances from O over the sine of their
// angle, below the nearer end's distance from the crossing), that point.
inline Point2<double> edge_crossing(const Point2<double>& u, const Point2<double>& v, double hu, double hv,
                                    const Line<double>& l, const Line<double>& m) {
  Point2<double> z;
  double reach;
  const double t0 = hu != hv ? hu / (hu - hv) : 0.5;
  if (std::abs(hu) <= std::abs(hv)) {
    const double t = std::clamp(t0, 0.0, 1.0);
    z = {u.x + (v.x - u.x) * t, u.y + (v.y - u.y) * t};
    reach = std::abs(u.x) + std::abs(u.y) + (std::abs(v.x - u.x) + std::abs(v.y - u.y)) * t;
  } else {
    const double t = std::clamp(hv != hu ? hv / (hv - hu) : 0.5, 0.0, 1.0);
    z = {v.x + (u.x - v.x) * t, v.y + (u.y - v.y) * t};
    reach = std::abs(v.x) + std::abs(v.y) + (std::abs(v.x - u.x) + std::abs(v.y - u.y)) * t;
  }
  const double den = cross(l.e, m.e);
  const double le = std::abs(l.e.x) + std::abs(l.e.y), me = std::abs(m.e.x) + std::abs(m.e.y);
  const Point2<double> x{(l.k * m.e.x - m.k * l.e.x) / den, (l.k * m.e.y - m.k * l.e.y) / den};
  const double err = ((std::abs(x.x) + std::abs(x.y)) * le * me + std::abs(l.k) * me + std::abs(m.k) * le) /
                     std::abs(den);
  if (err < reach && std::isfinite(x.x) && std::isfinite(x.y)) return x;
  return z;
}

// Where a sum's pieces reach, about O: the box of the points where an edge of P meets an edge of Q (each
// a vertex of the overlap's boundary, wherever O is), and the largest piece's reach from O.
struct AnswerReach {
  double x0 = __builtin_inf(), y0 = __builtin_inf(), x1 = -__builtin_inf(), y1 = -__builtin_inf();
  double piece = 0.0;
};

inline void add_piece(const Point2<double>& u, AnswerReach* r) {
  if (r) r->piece = std::max({r->piece, std::abs(u.x), std::abs(u.y)});
}

inline void add_crossing(const Point2<double>& z, AnswerReach* r) {
  if (!r) return;
  add_piece(z, r);
  r->x0 = std::min(r->x0, z.x), r->x1 = std::max(r->x1, z.x);
  r->y0 = std::min(r->y0, z.y), r->y1 = std::max(r->y1, z.y);
}

// Half the cross product of two points u, v of a piece's edge on line l. On duals, u and v slide along
// fixed rays through O with the line (x s, s = k / (e x x) of value 1): the motion of a piece's vertex
// along the edges on either side of it cancels (it lies on both), so only the lines' motion across the
// sector counts, and a crossing of nearly parallel edges, which moves fast along them, adds nothing but
// what it is. As u x v = k (t_u - t_v), t the places along e, the partials are those of
// (t_u - t_v) (2 k - e x (u + v)) / 2 at fixed u and v, with t_u - t_v from u - v (no quotient by k,
// which is small for a line near O).
template <class N>
[[gnu::always_inline]] inline N edge_term(const Point2<double>& u, const Point2<double>& v, const Line<N>& l) {
  const double half = 0.5 * (u.x * v.y - u.y * v.x);
  if constexpr (std::is_same_v<N, double>) {
    return half;
  } else {
    const double ex = value_of(l.e.x), ey = value_of(l.e.y), ee = ex * ex + ey * ey;
    const double along = ee > 0.0 ? ((u.x - v.x) * ex + (u.y - v.y) * ey) / ee : 0.0;
    N term = (l.k * 2.0 - (l.e.x * (u.y + v.y) - l.e.y * (u.x + v.x))) * (0.5 * along);
    value_ref(term) = half;
    return term;
  }
}

// The area of (O, a, b) ∩ (O, c, d), both counterclockwise about O, their edges on the lines ab and cd.
// cut_c: a lies before the ray through c (the sector starts there, else at a); cut_d: b lies past the
// ray through d (the sector ends there, else at b), as the pair loop's signs read them (shared with the
// neighbouring pairs). The one routine for values and duals: on duals the decisions read the
// perturbation where a value is 0, and the partials are those of the same piece. `tie` is set where a
// plain-number decision met a 0, and `reach` (if given) gains the piece.
template <class N>
[[gnu::always_inline]] inline N pair_area(const PairVertex<N>& a, const PairVertex<N>& b, const PairVertex<N>& c,
                                          const PairVertex<N>& d, const Line<N>& ab, const Line<N>& cd, bool cut_c,
                                          bool cut_d, bool& tie, AnswerReach* reach) {
  // At each end of the sector, which edge lies nearer O: the side of a (or b) from cd where the sector
  // ends at it, else minus the side of c (or d) from ab (the ray's point on ab lies beyond cd exactly
  // where c lies on O's side of ab).
  const N h1 = cut_c ? -vertex_side(c, a, b, ab) : vertex_side(a, c, d, cd);
  const N h2 = cut_d ? -vertex_side(d, a, b, ab) : vertex_side(b, c, d, cd);
  const double g1 = decisive(h1), g2 = decisive(h2);
  if constexpr (std::is_same_v<N, double>) {
    if (g1 == 0.0 || g2 == 0.0) {
      tie = true;
      return 0.0;
    }
  }
  const bool in1 = g1 >= 0.0, in2 = g2 >= 0.0;
  auto val = [](const PairVertex<N>& x) { return Point2<double>{value_of(x.at.x), value_of(x.at.y)}; };
  const Point2<double> av = val(a), bv = val(b), cv = val(c), dv = val(d);
  const Line<double> abv{{value_of(ab.e.x), value_of(ab.e.y)}, value_of(ab.k)};
  const Line<double> cdv{{value_of(cd.e.x), value_of(cd.e.y)}, value_of(cd.k)};
  // A whole fan triangle takes its area as formed (exactly, about O).
  if (in1 && in2 && !cut_c && !cut_d) {
    add_piece(av, reach), add_piece(bv, reach);
    N area = edge_term(av, bv, ab);
    value_ref(area) = -0.5 * abv.k;
    return area;
  }
  if (!in1 && !in2 && cut_c && cut_d) {
    add_piece(cv, reach), add_piece(dv, reach);
    N area = edge_term(cv, dv, cd);
    value_ref(area) = -0.5 * cdv.k;
    return area;
  }
  // The sector's ends on the nearer edge.
  const Point2<double> y1 = in1 ? (cut_c ? ray_cut(cv, abv, av, bv) : av) : (cut_c ? cv : ray_cut(av, cdv, cv, dv));
  const Point2<double> y2 = in2 ? (cut_d ? ray_cut(dv, abv, av, bv) : bv) : (cut_d ? dv : ray_cut(bv, cdv, cv, dv));
  add_piece(y1, reach), add_piece(y2, reach);
  if (in1 == in2) return edge_term(y1, y2, in1 ? ab : cd);
  // The edges cross inside the sector: along the shorter one, from its ends' sides of the other (their
  // values; the perturbation's parts where both are 0, an edge on the other's line).
  auto crossing = [](const N& hu, const N& hv, const Point2<double>& u, const Point2<double>& v,
                     const Line<double>& l, const Line<double>& m) {
    const double su = value_of(hu), sv = value_of(hv);
    if (su == 0.0 && sv == 0.0) return edge_crossing(u, v, decisive(hu), decisive(hv), l, m);
    return edge_crossing(u, v, su, sv, l, m);
  };
  Point2<double> z;
  const double lab = std::abs(abv.e.x) + std::abs(abv.e.y), lcd = std::abs(cdv.e.x) + std::abs(cdv.e.y);
  if (lab <= lcd) {
    const N ha = cut_c ? vertex_side(a, c, d, cd) : h1, hb = cut_d ? vertex_side(b, c, d, cd) : h2;
    z = crossing(ha, hb, av, bv, abv, cdv);
  } else {
    const N hc = cut_c ? -h1 : vertex_side(c, a, b, ab), hd = cut_d ? -h2 : vertex_side(d, a, b, ab);
    z = crossing(hc, hd, cv, dv, cdv, abv);
  }
  add_crossing(z, reach);
  return in1 ? edge_term(y1, z, ab) + edge_term(z, y2, cd) : edge_term(y1, z, cd) + edge_term(z, y2, ab);
}

// Both rings about O: their vertices, their edges and each fan triangle's doubled signed area.
struct PolygonFans {
  std::uint64_t n = 0, m = 0;
  std::vector<double> fp, fq;  // coordinates in the frame (the input's times 2^scale), x y per vertex
  std::vector<double> p, q;    // local coordinates (about O), x y per vertex
  std::vector<double> ep, eq;  // p_i+1 - p_i as given, x y per edge, and the same for q
  std::vector<double> tp, tq;  // (p_i - O) x (p_i+1 - O), and the same for q
  std::vector<double> low;     // scratch: the exact errors of one ring's coordinates about O
  double sigma_p = 1.0, sigma_q = 1.0;
  int scale = 0;              // the frame: a point x of the input is x 2^scale
  double ox = 0.0, oy = 0.0;  // O, in the frame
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

// The sign of twice the signed area of a ring (frame coordinates, x y per vertex), exactly: the
// shoelace's products, sum_k x_k y_k+1 - y_k x_k+1, as one sum of products (math/exact_sign.hpp).
inline int exact_twice_area_sign(const std::vector<double>& f) {
  thread_local std::vector<std::array<double, 2>> terms;
  const std::size_t n = f.size() / 2;
  terms.resize(2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t j = k + 1 == n ? 0 : k + 1;
    terms[2 * k] = {f[2 * k], f[2 * j + 1]};
    terms[2 * k + 1] = {-f[2 * k + 1], f[2 * j]};
  }
  return math::exact_products_sign<2>(terms.data(), terms.size());
}

// One ring about O from its coordinates in the frame (f, x y per vertex).
inline void fan_ring(const std::vector<double>& f, double ox, double oy, std::vector<double>& xy,
                     std::vector<double>& low, std::vector<double>& edge, std::vector<double>& tri, double& sigma) {
  const std::uint64_t n = f.size() / 2;
  xy.resize(2 * n);
  low.resize(2 * n);
  edge.resize(2 * n);
  tri.resize(n);
  // Each vertex about O and its exact error formed once; then each edge's doubled area, in loops of
  // their own (no value carried from one edge to the next).
  for (std::uint64_t k = 0; k < n; ++k) {
    xy[2 * k] = math::two_sum(f[2 * k], -ox, low[2 * k]);
    xy[2 * k + 1] = math::two_sum(f[2 * k + 1], -oy, low[2 * k + 1]);
  }
  auto edge_of = [&](std::uint64_t k, std::uint64_t j) {
    edge[2 * k] = f[2 * j] - f[2 * k], edge[2 * k + 1] = f[2 * j + 1] - f[2 * k + 1];
    tri[k] = cross_about(Exact2{xy[2 * k], low[2 * k], xy[2 * k + 1], low[2 * k + 1]},
                         Exact2{xy[2 * j], low[2 * j], xy[2 * j + 1], low[2 * j + 1]});
  };
  for (std::uint64_t k = 0; k + 1 < n; ++k) edge_of(k, k + 1);
  if (n > 0) edge_of(n - 1, 0);
  double s = 0.0, size = 0.0;
  for (std::uint64_t k = 0; k < n; ++k) s = s + tri[k], size = size + std::abs(tri[k]);
  // Where the sum's rounding could decide its sign (a ring of no area, as a bow tie), the exact sum's.
  // The sum about O is the shoelace's, exactly; each triangle is within a few ulps of itself
  // (cross_about) and the sum adds n roundings: the family's margin for n + 2 roundings, four times over.
  if (!(std::abs(s) > 4.0 * math::rounding_margin(n + 2) * size)) s = exact_twice_area_sign(f);
  sigma = s < 0.0 ? -1.0 : 1.0;
}

// Whether the line of an edge (of non-zero length) runs through O or within rounding of it, at the
// scale of the vertices about O or of the common box: its fan triangle is flat, or so thin that the
// pair's decisions about it are rounding's, and moving either end gives it area at once.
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
inline void fans_about(double cx, double cy, double sx, double sy, double frame, PolygonFans& f) {
  f.frame = frame;
  constexpr double kShift[5][2] = {{0.0, 0.0}, {0.0731, 0.0419}, {-0.0613, 0.1187}, {0.1291, -0.0877}, {0.0, 0.0}};
  for (const auto& shift : kShift) {
    f.ox = cx + shift[0] * sx, f.oy = cy + shift[1] * sy;
    fan_ring(f.fp, f.ox, f.oy, f.p, f.low, f.ep, f.tp, f.sigma_p);
    fan_ring(f.fq, f.ox, f.oy, f.q, f.low, f.eq, f.tq, f.sigma_q);
    if (!has_flat_triangle(f.p, f.ep, f.tp, f.frame) && !has_flat_triangle(f.q, f.eq, f.tq, f.frame)) break;
  }
  // The frame keeps every doubled area finite; a NaN reaching here (none should) gives a NaN area, and
  // no range without an angle reaches the sweep's sort.
  f.finite = true;
  for (const double t : f.tp) f.finite = f.finite && std::isfinite(t);
  for (const double t : f.tq) f.finite = f.finite && std::isfinite(t);
}

// A ring's coordinates in the frame: times 2^scale, exactly (scale lies below 1100; beyond 1000 it only
// scales up, in two exact steps).
template <class T>
void frame_ring(const Ring<T>& r, int scale, std::vector<double>& f) {
  f.resize(2 * r.n);
  const int first = scale > 1000 ? scale / 2 : scale;
  const double s1 = power_of_two(first), s2 = power_of_two(scale - first);
  for (std::uint64_t k = 0; k < r.n; ++k) f[2 * k] = r.x(k) * s1 * s2, f[2 * k + 1] = r.y(k) * s1 * s2;
}

// Both fans about the centre of the rings' common box (long edges across the whole box, as of two
// crossing planks, run within its rounding of any point of it), in a frame scaled by a power of two that
// brings the common box near 1, unless that would take a coordinate beyond 2^500 (products of two
// coordinates about O then stay within 2^1003, and the smaller ring's keep their digits: its area
// is right for rings of any size whose area is representable). False where the boxes share no
// interior (the overlap is 0, exactly).
template <class T>
bool make_fans(const Ring<T>& P, const Ring<T>& Q, PolygonFans& f) {
  const Box bp = box_of(P), bq = box_of(Q);
  const double x0 = std::max(bp.x0, bq.x0), x1 = std::min(bp.x1, bq.x1);
  const double y0 = std::max(bp.y0, bq.y0), y1 = std::min(bp.y1, bq.y1);
  if (!(x0 < x1 && y0 < y1)) return false;
  const double half = std::max(0.5 * x1 - 0.5 * x0, 0.5 * y1 - 0.5 * y0);
  const double big = std::max({std::abs(bp.x0), std::abs(bp.x1), std::abs(bp.y0), std::abs(bp.y1), std::abs(bq.x0),
                               std::abs(bq.x1), std::abs(bq.y0), std::abs(bq.y1)});
  f.scale = std::min(-std::ilogb(half), 500 - std::ilogb(big));
  f.n = P.n, f.m = Q.n;
  frame_ring(P, f.scale, f.fp);
  frame_ring(Q, f.scale, f.fq);
  const double fx0 = std::ldexp(x0, f.scale), fx1 = std::ldexp(x1, f.scale);
  const double fy0 = std::ldexp(y0, f.scale), fy1 = std::ldexp(y1, f.scale);
  fans_about(0.5 * fx0 + 0.5 * fx1, 0.5 * fy0 + 0.5 * fy1, fx1 - fx0, fy1 - fy0, std::max(fx1 - fx0, fy1 - fy0), f);
  return true;
}

// One pair of fan triangles that may overlap: the P edge i -> i1 and the Q edge j -> j1, each read
// counterclockwise about O (swapped where its triangle is clockwise), and the product of their signs.
struct FanPair {
  std::uint64_t i, i1, j, j1;  // a = p_i, b = p_i1, c = q_j, d = q_j1 after the swaps
  bool swap_p, swap_q;
  double sign;
  bool cut_c, cut_d;  // a lies before the ray through c, b past the ray through d (the sector's ends)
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
    // Not apart: where a lies before c, b lies past it, and where b lies past d, a lies before it (the
    // cones are convex), so the sector runs from the later of the rays through a and c to the earlier of
    // those through b and d.
    f(FanPair{ia, ib, jc, jd, swap_p, swap_q, swap_p == swap_q ? 1.0 : -1.0, ca < 0, db > 0});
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
    PairVertex<N> a{{seed(p[2 * i], 2 * slot), seed(p[2 * i + 1], 2 * slot + 1)}, fz.fp[2 * i], fz.fp[2 * i + 1]};
    if constexpr (!std::is_same_v<N, double>) {
      const Point2<double> w = perturbation(p[2 * i], p[2 * i + 1]);
      a.at.x.d[N::size - 1] = w.x, a.at.y.d[N::size - 1] = w.y;
    }
    return a;
  };
  auto vertex_q = [&](std::uint64_t j, int slot) {
    return PairVertex<N>{{seed(q[2 * j], 2 * slot), seed(q[2 * j + 1], 2 * slot + 1)}, fz.fq[2 * j], fz.fq[2 * j + 1]};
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
  const PairVertex<N> a = vertex_p(pr.i, 0), b = vertex_p(pr.i1, 1), c = vertex_q(pr.j, 2), d = vertex_q(pr.j1, 3);
  const Line<N> ab = edge_line(a.at, b.at, fz.ep, fz.tp, pr.swap_p ? pr.i1 : pr.i, pr.swap_p);
  const Line<N> cd = edge_line(c.at, d.at, fz.eq, fz.tq, pr.swap_q ? pr.j1 : pr.j, pr.swap_q);
  return pair_area(a, b, c, d, ab, cd, pr.cut_c, pr.cut_d, tie, reach);
}

// The overlap on plain numbers about the fans' O; `reach` (if given) gains every pair's piece.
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
  fans_about(fz.ox + cx, fz.oy + cy, extent, extent, extent, fz);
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
  return std::ldexp(area, -2 * fz.scale);
}

using Dual9 = Dual<9>;

// The gradient of one item, added to the partial vectors of P (2n) and Q (2m): each overlapping pair
// measured once more on duals of its four vertices (a, b, c, d at partials 0 to 7, the perturbation at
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
  // A partial in the frame times 2^scale is the partial in the input's units.
  const double scale = std::ldexp(g * (fz.sigma_p * fz.sigma_q), -fz.scale);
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
