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
// are taken about O (the centre of the rings' common box), so the error follows the shapes' own size,
// not their distance from the origin. The gradient clips the same pairs on dual numbers with the same
// decisions; exact ties are broken by one symbolic perturbation (below), so that where the area has a
// kink the gradient is that of one side.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "kernels/halfspaces/overlap.hpp"
#include "math/dual.hpp"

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

// A convex polygon with O at the origin. A triangle clipped by three lines has at most six vertices;
// the room beyond that absorbs any extra crossings rounding could make, and a full polygon drops the
// rest rather than write past its end.
template <class N>
struct ClipPolygon {
  static constexpr int kRoom = 12;
  Point2<N> v[kRoom];
  int n = 0;
  void push(const Point2<N>& p) {
    if (n < kRoom) v[n++] = p;
  }
};

// The part of `in` where h >= 0 (Sutherland-Hodgman): a vertex is kept where h >= 0, an edge is cut
// where h changes sign strictly, at the parameter hp / (hp - hq) in [0, 1] of the edge. A vertex on the
// line within rounding either stays or gives way to cut points beside it, which moves the area by
// rounding only. A cut at an end of the edge (h = 0 there, decided by the perturbation) takes that
// end's value, so later decisions see the vertex itself.
template <class N, class H>
void clip_by(const ClipPolygon<N>& in, H&& h, ClipPolygon<N>& out, bool& tie) {
  out.n = 0;
  if (in.n == 0) return;
  N hv[ClipPolygon<N>::kRoom];
  int sv[ClipPolygon<N>::kRoom];
  for (int k = 0; k < in.n; ++k) {
    hv[k] = h(in.v[k]), sv[k] = sign_of(hv[k]);
    if constexpr (std::is_same_v<N, double>) tie = tie || (k > 0 && sv[k] == 0);
  }
  for (int k = 0; k < in.n; ++k) {
    const int l = k + 1 == in.n ? 0 : k + 1;
    const Point2<N>&p = in.v[k], &q = in.v[l];
    const N &hp = hv[k], &hq = hv[l];
    if (sv[k] >= 0) out.push(p);
    if (sv[k] * sv[l] < 0) {
      N t;
      if constexpr (!std::is_same_v<N, double>) {
        if (hp.v == 0.0 && hq.v == 0.0) {
          // The edge lies on the line and the perturbation tilts it across: the cut's place, held fixed.
          t = N::constant(eps_part(hp) / (eps_part(hp) - eps_part(hq)));
        } else {
          t = hp / (hp - hq);
        }
      } else {
        t = hp / (hp - hq);
      }
      Point2<N> x{p.x + (q.x - p.x) * t, p.y + (q.y - p.y) * t};
      if (value_of(hq) == 0.0) value_ref(x.x) = value_of(q.x), value_ref(x.y) = value_of(q.y);
      if (value_of(hp) == 0.0) value_ref(x.x) = value_of(p.x), value_ref(x.y) = value_of(p.y);
      out.push(x);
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

// The area of (O, a, b) ∩ (O, c, d), both counterclockwise about O. Rays clip first: the triangle's
// part inside the cone of (c, d), then the edge c -> d. inside_c (inside_d): the pair loop found a and b
// on the inner side of the ray through c (d), where that clip would keep every vertex. `tie` is set
// where a plain-number clip met a decision on a value of 0.
template <class N>
N clipped_pair_area(const Point2<N>& a, const Point2<N>& b, const Point2<N>& c, const Point2<N>& d, bool inside_c,
                    bool inside_d, bool& tie) {
  ClipPolygon<N> p0, p1;
  const Point2<N> o{N{}, N{}};
  p0.v[0] = o, p0.v[1] = a, p0.v[2] = b, p0.n = 3;
  ClipPolygon<N>* cur = &p0;
  ClipPolygon<N>* spare = &p1;
  // Inside the cone on a side already: the clip would keep every vertex, so it is skipped.
  if (!inside_c) {
    clip_by(*cur, [&](const Point2<N>& x) { return cross(c, x); }, *spare, tie);
    std::swap(cur, spare);
  }
  if (!inside_d) {
    clip_by(*cur, [&](const Point2<N>& x) { return -cross(d, x); }, *spare, tie);
    std::swap(cur, spare);
  }
  const Point2<N> e{d.x - c.x, d.y - c.y};
  clip_by(*cur, [&](const Point2<N>& x) { return cross(e, Point2<N>{x.x - c.x, x.y - c.y}); }, *spare, tie);
  return twice_area(*spare) * 0.5;
}

// Both rings about O: their vertices and each fan triangle's doubled signed area.
struct PolygonFans {
  std::uint64_t n = 0, m = 0;
  std::vector<double> p, q;    // local coordinates, x y per vertex
  std::vector<double> tp, tq;  // (p_i - O) x (p_i+1 - O), and the same for q
  std::vector<double> row_c, row_d;
  double sigma_p = 1.0, sigma_q = 1.0;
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
void fan_ring(const Ring<T>& r, double ox, double oy, std::vector<double>& xy, std::vector<double>& tri,
              double& sigma) {
  xy.resize(2 * r.n);
  tri.resize(r.n);
  for (std::uint64_t k = 0; k < r.n; ++k) xy[2 * k] = r.x(k) - ox, xy[2 * k + 1] = r.y(k) - oy;
  double s = 0.0;
  for (std::uint64_t k = 0; k < r.n; ++k) {
    const std::uint64_t j = r.next(k);
    tri[k] = xy[2 * k] * xy[2 * j + 1] - xy[2 * k + 1] * xy[2 * j];
    s = s + tri[k];
  }
  sigma = s < 0.0 ? -1.0 : 1.0;
}

// Whether the line of an edge (of non-zero length) runs through O or within rounding of it: its fan
// triangle is flat, or so thin that the clipping's decisions about it are rounding's, and moving either
// end gives it area at once.
inline bool has_flat_triangle(const std::vector<double>& xy, const std::vector<double>& tri) {
  const std::size_t n = tri.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t j = k + 1 == n ? 0 : k + 1;
    if (xy[2 * k] == xy[2 * j] && xy[2 * k + 1] == xy[2 * j + 1]) continue;
    const double size = (std::abs(xy[2 * k]) + std::abs(xy[2 * k + 1])) * (std::abs(xy[2 * j]) + std::abs(xy[2 * j + 1]));
    if (!(std::abs(tri[k]) > 0x1p-40 * size)) return true;
  }
  return false;
}

// Sets up both fans about the centre of the rings' common box, moved off it by fixed fractions of the
// box where an edge's line runs through it (any O gives the same area); false where the boxes share no
// interior (the overlap is 0, exactly).
template <class T>
bool make_fans(const Ring<T>& P, const Ring<T>& Q, PolygonFans& f) {
  const Box bp = box_of(P), bq = box_of(Q);
  const double x0 = std::max(bp.x0, bq.x0), x1 = std::min(bp.x1, bq.x1);
  const double y0 = std::max(bp.y0, bq.y0), y1 = std::min(bp.y1, bq.y1);
  if (!(x0 < x1 && y0 < y1)) return false;
  f.n = P.n, f.m = Q.n;
  constexpr double kShift[4][2] = {{0.0, 0.0}, {0.0731, 0.0419}, {-0.0613, 0.1187}, {0.1291, -0.0877}};
  for (const auto& shift : kShift) {
    const double ox = (0.5 * x0 + 0.5 * x1) + shift[0] * (x1 - x0), oy = (0.5 * y0 + 0.5 * y1) + shift[1] * (y1 - y0);
    fan_ring(P, ox, oy, f.p, f.tp, f.sigma_p);
    fan_ring(Q, ox, oy, f.q, f.tq, f.sigma_q);
    if (!has_flat_triangle(f.p, f.tp) && !has_flat_triangle(f.q, f.tq)) break;
  }
  f.row_c.resize(f.n);
  f.row_d.resize(f.n);
  return true;
}

// One pair of fan triangles that may overlap: the P edge i -> i1 and the Q edge j -> j1, each read
// counterclockwise about O (swapped where its triangle is clockwise), and the product of their signs.
struct FanPair {
  std::uint64_t i, i1, j, j1;  // a = p_i, b = p_i1, c = q_j, d = q_j1 after the swaps
  double sign;
  bool inside_c, inside_d;  // both of a and b on the inner side of the ray through c (through d)
};

// Calls f(pair) for every pair of non-degenerate fan triangles whose cones about O share interior by
// the rays' cross products; the rest have no area in common, or only a sliver of rounding's width.
// Pairs come in a fixed order (Q edges outer, P edges inner).
template <class F>
void for_each_fan_pair(PolygonFans& fz, F&& f) {
  const std::uint64_t n = fz.n, m = fz.m;
  const double* p = fz.p.data();
  double* rc = fz.row_c.data();
  double* rd = fz.row_d.data();
  // row[i] = q_j x p_i, for every P vertex, one Q vertex at a time.
  auto fill_row = [&](std::uint64_t j, double* row) {
    const double qx = fz.q[2 * j], qy = fz.q[2 * j + 1];
    for (std::uint64_t i = 0; i < n; ++i) row[i] = qx * p[2 * i + 1] - qy * p[2 * i];
  };
  fill_row(0, rc);
  for (std::uint64_t j = 0; j < m; ++j) {
    const std::uint64_t j1 = j + 1 == m ? 0 : j + 1;
    if (j1 != 0) {
      fill_row(j1, rd);
    } else {
      fill_row(0, rd);
    }
    const double tq = fz.tq[j];
    if (tq != 0.0) {
      const bool swap_q = tq < 0.0;
      // With the Q triangle counterclockwise, rows C and D are those of its rays c and d.
      const double* C = swap_q ? rd : rc;
      const double* D = swap_q ? rc : rd;
      const std::uint64_t jc = swap_q ? j1 : j, jd = swap_q ? j : j1;
      const double cx = fz.q[2 * jc], cy = fz.q[2 * jc + 1], dx = fz.q[2 * jd], dy = fz.q[2 * jd + 1];
      for (std::uint64_t i = 0; i < n; ++i) {
        const double tp = fz.tp[i];
        if (tp == 0.0) continue;
        const std::uint64_t i1 = i + 1 == n ? 0 : i + 1;
        const std::uint64_t ia = tp < 0.0 ? i1 : i, ib = tp < 0.0 ? i : i1;
        const double ax = p[2 * ia], ay = p[2 * ia + 1], bx = p[2 * ib], by = p[2 * ib + 1];
        const int ca = ray_sign(C[ia], cx, cy, ax, ay), cb = ray_sign(C[ib], cx, cy, bx, by);
        const int da = ray_sign(D[ia], dx, dy, ax, ay), db = ray_sign(D[ib], dx, dy, bx, by);
        // Apart when a separating line through O runs along one of the four rays.
        if ((ca <= 0 && cb <= 0) || (da >= 0 && db >= 0) || (ca >= 0 && da >= 0) || (cb <= 0 && db <= 0)) continue;
        f(FanPair{ia, ib, jc, jd, (tp < 0.0) == (tq < 0.0) ? 1.0 : -1.0, ca >= 0 && cb >= 0, da <= 0 && db <= 0});
      }
    }
    std::swap(rc, rd);
  }
}

// The pair's area on numbers N: plain values, or duals whose last partial is the perturbation's (a and
// b of P move with it, c and d of Q stay); seed(x, k) gives coordinate k (0 to 7) of a, b, c, d.
template <class N, class Seed>
N fan_pair_area(const PolygonFans& fz, const FanPair& pr, Seed&& seed, bool& tie) {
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
  return clipped_pair_area(vertex_p(pr.i, 0), vertex_p(pr.i1, 1), vertex_q(pr.j, 2), vertex_q(pr.j1, 3), pr.inside_c,
                           pr.inside_d, tie);
}

// `fz` is the caller's scratch, reused from item to item.
template <class T>
double polygon_overlap_area(const Ring<T>& P, const Ring<T>& Q, PolygonFans& fz) {
  if (!ring_is_finite(P) || !ring_is_finite(Q)) return __builtin_nan("");
  if (!make_fans(P, Q, fz)) return 0.0;
  using D1 = Dual<1>;
  double sum = 0.0;
  for_each_fan_pair(fz, [&](const FanPair& pr) {
    bool tie = false;
    double area = fan_pair_area<double>(fz, pr, [](double x, int) { return x; }, tie);
    if (tie) area = fan_pair_area<D1>(fz, pr, [](double x, int) { return D1::constant(x); }, tie).v;
    sum = sum + pr.sign * area;
  });
  return (fz.sigma_p * fz.sigma_q) * sum;
}

using Dual9 = Dual<9>;

// The gradient of one item, added to the partial vectors of P (2n) and Q (2m): each overlapping pair
// clipped once more on duals of its four vertices (a, b, c, d at partials 0 to 7, the perturbation at
// 8); O is a constant, as the sum does not depend on it.
template <class T>
void polygon_overlap_item_grad(const Ring<T>& P, const Ring<T>& Q, double g, double* gp, double* gq,
                               PolygonFans& fz) {
  if (!make_fans(P, Q, fz)) return;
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
