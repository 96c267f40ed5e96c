#pragma once
// Overlap areas of a disk or a polygon with a polygon, along the boundary of the intersection (Green's
// theorem on (x dy - y dx) / 2): the parts of the edges inside the other shape contribute their share
// of the edge's shoelace term, the arcs of the circle inside the polygon the arc primitive taken from a
// fixed reference angle. Gradients evaluate the same formulas edge by edge on dual numbers; every
// decision (orientation, inside flags, crossings, tie rules, clamps) is taken on values. f32 operands
// are widened to f64.

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "math/atan.hpp"
#include "math/dual.hpp"
#include "math/trig.hpp"

namespace corvane::halfspaces {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;
// The reference angle of the arc primitive, pi (3 - sqrt 5): a direction no polygon favours.
inline constexpr double kArcReference = 2.399963229728653;

// A polygon of n vertices (x, y) read from an operand block, widened to f64 on access.
template <class T>
struct Ring {
  const T* p;
  std::uint64_t n;
  double x(std::uint64_t k) const { return static_cast<double>(p[2 * k]); }
  double y(std::uint64_t k) const { return static_cast<double>(p[2 * k + 1]); }
  std::uint64_t next(std::uint64_t k) const { return k + 1 == n ? 0 : k + 1; }
};

// -1 for a clockwise polygon, +1 otherwise (zero area and NaN included).
template <class T>
double orientation_sign(const Ring<T>& r) {
  double S = 0.0;
  for (std::uint64_t k = 0; k < r.n; ++k) {
    const std::uint64_t j = r.next(k);
    S = S + (r.x(k) * r.y(j) - r.y(k) * r.x(j));
  }
  return S < 0.0 ? -1.0 : 1.0;
}

// ---------------------------------------------------------------------------------------------------
// Disk and polygon

struct Disk {
  double cx, cy, r;
};

// The polygon's orientation sign and the even-odd test of the disk's reference point against it, in one
// pass over the edges (two independent running results).
struct RingAndReference {
  double sigma;
  bool reference_inside;
};

template <class T>
RingAndReference ring_and_reference(const Ring<T>& ring, const Disk& d) {
  const double px = math::cos(kArcReference) * d.r + d.cx;
  const double py = math::sin(kArcReference) * d.r + d.cy;
  double S = 0.0;
  bool inside = false;
  for (std::uint64_t k = 0; k < ring.n; ++k) {
    const std::uint64_t j = ring.next(k);
    const double xa = ring.x(k), ya = ring.y(k), xb = ring.x(j), yb = ring.y(j);
    S = S + (xa * yb - ya * xb);
    if ((ya > py) != (yb > py) && (xb - xa) * ((py - ya) / (yb - ya)) + xa > px) inside = !inside;
  }
  return {S < 0.0 ? -1.0 : 1.0, inside};
}

// The power of a point, |P - c|^2 - r^2.
inline double circle_power(double x, double y, const Disk& d) {
  const double wx = x - d.cx, wy = y - d.cy;
  return (wx * wx + wy * wy) - d.r * d.r;
}

// Edge A -> B against the circle: V = B - A, W = A - c, the power q of A, h = W.V, the discriminant
// h^2 - q a, and the parameters t_lo < t_hi where the edge's line meets the circle, when it meets it
// twice.
struct EdgeCircle {
  double vx = 0.0, vy = 0.0, wx = 0.0, wy = 0.0;
  double a = 0.0, h = 0.0, q = 0.0, disc = 0.0;
  bool meets = false;  // a != 0 and a positive discriminant
  double t_lo = 0.0, t_hi = 0.0;
};

// Everything but the roots; qa is circle_power of A (the same operations as W.W - r^2).
inline EdgeCircle edge_line(double ax, double ay, double bx, double by, const Disk& d, double qa) {
  EdgeCircle e;
  e.vx = bx - ax, e.vy = by - ay, e.wx = ax - d.cx, e.wy = ay - d.cy;
  e.a = e.vx * e.vx + e.vy * e.vy;
  e.h = e.wx * e.vx + e.wy * e.vy;
  e.q = qa;
  e.disc = e.h * e.h - e.q * e.a;
  e.meets = e.a != 0.0 && e.disc > 0.0;
  return e;
}

inline EdgeCircle edge_circle(double ax, double ay, double bx, double by, const Disk& d, double qa) {
  EdgeCircle e = edge_line(ax, ay, bx, by, d, qa);
  if (!e.meets) return e;
  const double s = std::sqrt(e.disc);
  e.t_lo = (-e.h - s) / e.a;
  e.t_hi = (s - e.h) / e.a;
  return e;
}

// Where the edge enters and leaves the disk, its roots held to the edge [0, 1]: a crossing lies where
// the edge's stretch inside the disk ends, also when rounding puts a root just beyond a vertex that
// lies on the circle or next to it.
inline double entry_parameter(const EdgeCircle& e) { return e.t_lo < 0.0 ? 0.0 : e.t_lo; }
inline double exit_parameter(const EdgeCircle& e) { return e.t_hi > 1.0 ? 1.0 : e.t_hi; }

// The length of the edge's parameter range [0, 1] inside the disk.
inline double edge_inside_length(const EdgeCircle& e) {
  if (!e.meets) return 0.0;
  const double t_out = exit_parameter(e), t_in = entry_parameter(e);
  return t_in < t_out ? t_out - t_in : 0.0;
}

// Where the boundary crosses the circle is decided once per vertex, by the sign of its power, so that
// the two edges at a vertex cannot disagree: a vertex inside or outside the disk puts both its edges'
// ends on that side, and a vertex exactly on the circle is a crossing only where its incoming and
// outgoing edges lie on different sides (a polygon touching the circle there, from within or from
// without, crosses nothing). Roots only place the crossings inside an edge. A NaN power decides
// nothing.
enum class Side : std::uint8_t { out, in, unknown };

inline Side side_of_power(double q) { return q < 0.0 ? Side::in : (q > 0.0 ? Side::out : Side::unknown); }

// Just after A: a start on the circle is inside when the edge heads into the disk; an edge tangent
// there stays outside. A zero-length edge decides nothing.
inline Side start_side(const EdgeCircle& e) {
  if (e.a == 0.0) return Side::unknown;
  return e.q == 0.0 ? (e.h < 0.0 ? Side::in : Side::out) : side_of_power(e.q);
}
// Just before B (power qb): an end on the circle is inside when the edge arrives from within, moving
// outwards there.
inline Side end_side(const EdgeCircle& e, double qb, double bx, double by, const Disk& d) {
  return qb == 0.0 ? ((bx - d.cx) * e.vx + (by - d.cy) * e.vy > 0.0 ? Side::in : Side::out) : side_of_power(qb);
}

// One edge of the walk around the polygon, which carries the side of the circle the boundary is on.
struct EdgeWalk {
  Side start = Side::unknown, end = Side::unknown;
  bool vertex_crossing = false;  // the boundary changes sides at A itself
  bool lo = false, hi = false;   // crossings at t_lo (entering the disk) and t_hi (leaving it)
  Side after = Side::unknown;    // the side carried on to B
};

// An edge whose start decides nothing passes the side on as it came. A change of side that no root can
// place (an overflow: no discriminant or a NaN root) goes unrecorded, as a root's own crossing test
// would leave it.
[[gnu::always_inline]] inline EdgeWalk walk_edge(const EdgeCircle& e, double qb, double bx, double by, const Disk& d, Side before) {
  EdgeWalk w;
  w.after = before;
  w.start = start_side(e);
  if (w.start == Side::unknown) return w;
  w.vertex_crossing = before != Side::unknown && before != w.start;
  w.after = w.start;
  w.end = end_side(e, qb, bx, by, d);
  if (w.end == Side::unknown) return w;
  w.after = w.end;
  if (!e.meets) return w;
  const bool lo_ok = !std::isnan(e.t_lo), hi_ok = !std::isnan(e.t_hi);
  if (w.start == Side::out && w.end == Side::in) {
    w.lo = lo_ok;
  } else if (w.start == Side::in && w.end == Side::out) {
    w.hi = hi_ok;
  } else if (w.start == Side::out && w.end == Side::out) {
    // With both ends outside the edge holds the whole chord or none of it: the whole when the foot of
    // the perpendicular from the centre, -h / a, lies inside the edge. (An end on the circle where the
    // edge heads or arrives from outside puts the foot beyond that end.)
    w.lo = w.hi = lo_ok && hi_ok && -e.h > 0.0 && -e.h < e.a;
  }
  return w;
}

// The last edge that decides a side (ring.n if none) and the side it hands on, which the walk carries
// into vertex 0. Where vertex 0 lies off the circle and the last edge decides, that is vertex 0's side.
template <class T>
std::uint64_t last_deciding_edge(const Ring<T>& ring, const Disk& d, Side& side) {
  const double q0 = circle_power(ring.x(0), ring.y(0), d);
  double qb = q0;
  for (std::uint64_t k = ring.n; k-- > 0;) {
    const std::uint64_t j = ring.next(k);
    const double qa = circle_power(ring.x(k), ring.y(k), d);
    // The side handed on does not depend on the roots.
    const EdgeCircle e = edge_line(ring.x(k), ring.y(k), ring.x(j), ring.y(j), d, qa);
    side = walk_edge(e, qb, ring.x(j), ring.y(j), d, Side::unknown).after;
    if (side != Side::unknown) return k;
    qb = qa;
  }
  return ring.n;
}

// The sign of a crossing in the arc sum: the counterclockwise walk around the circle enters the
// polygon where the boundary leaves the disk and leaves it where the boundary enters, read in the
// polygon's own sense sigma.
inline double leaving_sign(double sigma) { return sigma > 0.0 ? 1.0 : -1.0; }
inline double entering_sign(double sigma) { return sigma > 0.0 ? -1.0 : 1.0; }

// The angle of W + t V, in [g, g + 2 pi).
inline double crossing_angle(const EdgeCircle& e, double t) {
  double theta = math::atan2(e.wy + t * e.vy, e.wx + t * e.vx);
  if (theta < kArcReference) theta = theta + kTwoPi;
  return theta;
}

template <class T>
double disk_overlap_area(const Ring<T>& ring, const Disk& d) {
  const auto [sigma, reference_inside] = ring_and_reference(ring, d);
  const double r2 = d.r * d.r;
  double arc = reference_inside ? (kPi * d.r) * d.r : (0.0 * d.r) * d.r;
  const double Fg = ((math::sin(kArcReference) * d.cx - math::cos(kArcReference) * d.cy) * d.r + r2 * kArcReference) * 0.5;
  const double F_end = r2 * kPi + Fg;
  auto add_crossing = [&](double s, double theta) {
    double sin_t, cos_t;
    math::sincos(theta, sin_t, cos_t);
    arc = arc + s * (((sin_t * d.cx - cos_t * d.cy) * d.r + r2 * theta) * (-0.5) + F_end);
  };
  Side side = Side::unknown;
  last_deciding_edge(ring, d, side);
  double chord = 0.0, qa = circle_power(ring.x(0), ring.y(0), d);
  for (std::uint64_t k = 0; k < ring.n; ++k) {
    const std::uint64_t j = ring.next(k);
    const double ax = ring.x(k), ay = ring.y(k), bx = ring.x(j), by = ring.y(j);
    const double qb = circle_power(bx, by, d);
    const EdgeCircle e = edge_circle(ax, ay, bx, by, d, qa);
    const EdgeWalk w = walk_edge(e, qb, bx, by, d, side);
    if (w.vertex_crossing)
      add_crossing(w.start == Side::in ? entering_sign(sigma) : leaving_sign(sigma), crossing_angle(e, 0.0));
    if (w.lo) add_crossing(entering_sign(sigma), crossing_angle(e, entry_parameter(e)));
    if (w.hi) add_crossing(leaving_sign(sigma), crossing_angle(e, exit_parameter(e)));
    side = w.after;
    qa = qb;
    chord = chord + (0.5 * (ax * by - ay * bx)) * edge_inside_length(e);
  }
  return sigma * chord + arc;
}

using Dual7 = Dual<7>;

struct DualPoint7 {
  Dual7 x, y;
};

// The arc primitive F(theta) on duals, sin and cos of theta from one reduction (with the bits of the
// duals' own sin and cos).
inline Dual7 circle_arc_primitive_dual(const DualPoint7& c, const Dual7& r, const Dual7& theta) {
  double sin_t, cos_t;
  math::sincos(theta.v, sin_t, cos_t);
  const double minus_sin = -sin_t;
  const Dual7 sin_theta = dual_from<7>(sin_t, [&](std::size_t k) { return cos_t * theta.d[k]; });
  const Dual7 cos_theta = dual_from<7>(cos_t, [&](std::size_t k) { return minus_sin * theta.d[k]; });
  const Dual7 r2 = r * r;
  return ((sin_theta * c.x - cos_theta * c.y) * r + r2 * theta) * 0.5;
}

// Edge A -> B against the circle on duals (A at partials 0 and 1, B at 2 and 3, the disk at 4 to 6): V,
// W and, where asked, the roots (of an edge that meets the circle). Inlined, so that the duals can stay
// in registers.
struct EdgeDuals {
  Dual7 vx, vy, wx, wy, t_lo, t_hi;
};

[[gnu::always_inline]] inline void edge_duals(const DualPoint7& A, const DualPoint7& B, const DualPoint7& c,
                                              const Dual7& r, bool roots, EdgeDuals& e) {
  e.vx = B.x - A.x, e.vy = B.y - A.y, e.wx = A.x - c.x, e.wy = A.y - c.y;
  if (!roots) return;
  const Dual7 a = e.vx * e.vx + e.vy * e.vy;
  const Dual7 h = e.wx * e.vx + e.wy * e.vy;
  const Dual7 q = (e.wx * e.wx + e.wy * e.wy) - r * r;
  const Dual7 s = sqrt(h * h - q * a);
  e.t_lo = (-h - s) / a;
  e.t_hi = (s - h) / a;
}

[[gnu::always_inline]] inline Dual7 crossing_angle_dual(const EdgeDuals& e, const Dual7& t) {
  Dual7 theta = atan2(e.wy + t * e.vy, e.wx + t * e.vx);
  if (theta.v < kArcReference) theta.v = theta.v + kTwoPi;
  return theta;
}

// The disk gradient record of one item: 2n polygon partials, then cx, cy, r.
//
// Each crossing moves with the edge that carries it, and that edge's inside stretch ends at the same
// root. A vertex on the circle where the boundary enters the disk is the entry root of its outgoing
// edge (which heads inwards there); one where it leaves is the exit root of its incoming edge (which
// arrives moving outwards, while the outgoing one may only touch). That is the derivative from the side
// where the vertex lies just outside the disk (entering) or just inside (leaving); the area is smooth
// there, so the two sides agree.
template <class T>
void disk_overlap_item_grad(const Ring<T>& ring, const Disk& d, double g, double* poly, double* disk) {
  const auto [sigma, reference_inside] = ring_and_reference(ring, d);
  const double inside = reference_inside ? 1.0 : 0.0;
  const DualPoint7 c{Dual7::seeded(d.cx, 4), Dual7::seeded(d.cy, 5)};
  const Dual7 r = Dual7::seeded(d.r, 6);
  Dual7 F_end = circle_arc_primitive_dual(c, r, Dual7::constant(kArcReference));
  F_end.d[6] = F_end.d[6] + kTwoPi * d.r;
  double dcx = 0.0, dcy = 0.0, dr = (((inside * g) * 2.0) * kPi) * d.r;
  auto add_arc = [&](double* P, double sgn, const Dual7& theta) {
    const Dual7 F = circle_arc_primitive_dual(c, r, theta);
    for (int p = 0; p < 7; ++p) P[p] = P[p] + sgn * (F_end.d[p] - F.d[p]);
  };
  auto scatter = [&](std::uint64_t k, const double* P) {
    const std::uint64_t j = ring.next(k);
    poly[2 * k] += g * P[0];
    poly[2 * k + 1] += g * P[1];
    poly[2 * j] += g * P[2];
    poly[2 * j + 1] += g * P[3];
    dcx += g * P[4];
    dcy += g * P[5];
    dr += g * P[6];
  };
  // Leaving the disk at A (on the circle) where the incoming edge (the last one that decided a side)
  // arrives from within: the crossing is that edge's exit root, and its inside stretch ends there
  // instead of at A. False where it does not apply: the crossing then stays at A.
  auto add_leaving_on_incoming = [&](std::uint64_t prev, const EdgeCircle& ev) [[gnu::noinline]] {
    if (ev.q != 0.0 || prev >= ring.n) return false;
    const std::uint64_t pj = ring.next(prev);
    const double px = ring.x(prev), py = ring.y(prev), qx = ring.x(pj), qy = ring.y(pj);
    const EdgeCircle pv = edge_circle(px, py, qx, qy, d, circle_power(px, py, d));
    if (!pv.meets || std::isnan(pv.t_hi) || end_side(pv, circle_power(qx, qy, d), qx, qy, d) != Side::in)
      return false;
    const DualPoint7 PA{Dual7::seeded(px, 0), Dual7::seeded(py, 1)}, PB{Dual7::seeded(qx, 2), Dual7::seeded(qy, 3)};
    EdgeDuals pe;
    edge_duals(PA, PB, c, r, true, pe);
    const double chord = (0.5 * sigma) * (px * qy - py * qx);
    double Q[7];
    for (int p = 0; p < 7; ++p) Q[p] = chord * pe.t_hi.d[p];
    add_arc(Q, leaving_sign(sigma), crossing_angle_dual(pe, pe.t_hi));
    scatter(prev, Q);
    return true;
  };
  Side side = Side::unknown;
  std::uint64_t prev = last_deciding_edge(ring, d, side);  // the last edge that decided a side
  double qa = circle_power(ring.x(0), ring.y(0), d);
  for (std::uint64_t k = 0; k < ring.n; ++k) {
    const std::uint64_t j = ring.next(k);
    const double qb = circle_power(ring.x(j), ring.y(j), d);
    const DualPoint7 A{Dual7::seeded(ring.x(k), 0), Dual7::seeded(ring.y(k), 1)};
    const DualPoint7 B{Dual7::seeded(ring.x(j), 2), Dual7::seeded(ring.y(j), 3)};
    const EdgeCircle ev = edge_circle(ring.x(k), ring.y(k), ring.x(j), ring.y(j), d, qa);
    const EdgeWalk w = walk_edge(ev, qb, ring.x(j), ring.y(j), d, side);
    const bool enters_on_circle = w.vertex_crossing && w.start == Side::in && ev.q == 0.0;
    const bool known = w.start != Side::unknown && w.end != Side::unknown;
    const bool from_start = w.start == Side::in, to_end = w.end == Side::in;
    // The inside stretch [lower, upper] of the edge: an end inside the disk stays put, a crossing moves
    // along the edge with its root (also a root that rounding puts just beyond a vertex next to the
    // circle: held at the vertex, the crossing would leave the circle and the derivative with it).
    // Without sides (NaN) the ends are clamped by value.
    const bool stretch = ev.meets && known && (from_start || w.lo) && (to_end || w.hi);
    const bool clamped = ev.meets && !known;
    const bool roots = w.lo || w.hi || enters_on_circle || (clamped && (!(ev.t_lo < 0.0) || !(ev.t_hi > 1.0)));
    // The duals of the edge only where a crossing or a moving end needs them.
    EdgeDuals e;
    if (roots || w.vertex_crossing) edge_duals(A, B, c, r, roots, e);
    Dual7 len = Dual7::constant(0.0);
    if (stretch) {
      const Dual7 lower = from_start && !enters_on_circle ? Dual7::constant(0.0) : e.t_lo;
      const Dual7 upper = to_end ? Dual7::constant(1.0) : e.t_hi;
      len = upper - lower;
    } else if (clamped) {
      const Dual7 t_out = ev.t_hi > 1.0 ? Dual7::constant(1.0) : e.t_hi;
      const Dual7 t_in = ev.t_lo < 0.0 ? Dual7::constant(0.0) : e.t_lo;
      if (t_in.v < t_out.v) len = t_out - t_in;
    }
    const Dual7 term = (0.5 * sigma) * ((A.x * B.y - A.y * B.x) * len);
    double P[7];
    for (int p = 0; p < 7; ++p) P[p] = term.d[p];
    if (w.vertex_crossing && w.start == Side::in) {
      add_arc(P, entering_sign(sigma), crossing_angle_dual(e, enters_on_circle ? e.t_lo : Dual7::constant(0.0)));
    } else if (w.vertex_crossing) {
      if (!add_leaving_on_incoming(prev, ev)) add_arc(P, leaving_sign(sigma), crossing_angle_dual(e, Dual7::constant(0.0)));
    }
    if (w.lo) add_arc(P, entering_sign(sigma), crossing_angle_dual(e, e.t_lo));
    if (w.hi) add_arc(P, leaving_sign(sigma), crossing_angle_dual(e, e.t_hi));
    scatter(k, P);
    side = w.after;
    qa = qb;
    if (w.start != Side::unknown) prev = k;
  }
  disk[0] = dcx;
  disk[1] = dcy;
  disk[2] = dr;
}

// ---------------------------------------------------------------------------------------------------
// Polygon and polygon

// The two conventions of the edge passes, as a factor on the direction key: +1 measures P against Q,
// -1 measures Q against P; they decide the tie rules so that shared edges and vertices count once.
inline double direction_key(double dx, double dy, double convention) {
  return convention * (dy != 0.0 ? dy : -dx);
}
inline double sign_of(double k) { return k > 0.0 ? 1.0 : (k < 0.0 ? -1.0 : 0.0); }

// Even-odd test of vertex (x, y) against the other polygon, with the convention's tie rules.
template <class T>
bool vertex_inside(const Ring<T>& other, double x, double y, double convention) {
  bool inside = false;
  for (std::uint64_t k = 0; k < other.n; ++k) {
    const std::uint64_t j = other.next(k);
    const double xc = other.x(k), yc = other.y(k), xd = other.x(j), yd = other.y(j);
    const bool straddles = convention > 0.0 ? (yc >= y) != (yd >= y) : (yc > y) != (yd > y);
    if (!straddles) continue;
    const double xcross = ((y - yc) / (yd - yc)) * (xd - xc) + xc;
    if (convention > 0.0 ? x <= xcross : x < xcross) inside = !inside;
  }
  return inside;
}

// Whether edge A -> B crosses edge C -> D by the tie rules; its parameter t on A -> B and the sign S
// (+1 entering the other polygon, -1 leaving it).
struct EdgeCrossing {
  bool accepted = false;
  double t = 0.0, S = 0.0;
};

inline EdgeCrossing edge_pair_crossing(double ax, double ay, double bx, double by, double cx, double cy, double dx,
                                       double dy, double sigma_other, double convention) {
  EdgeCrossing out;
  const double ex = bx - ax, ey = by - ay, gx = dx - cx, gy = dy - cy;
  const double den = ex * gy - ey * gx;
  if (den == 0.0) return out;
  const double ix = cx - ax, iy = cy - ay;
  const double t = (gy * ix - gx * iy) / den;
  const double sd = den > 0.0 ? 1.0 : -1.0;
  const double kg = sign_of(direction_key(gx, gy, convention)) * sd;
  const bool t_ok = t == 0.0 ? kg > 0.0 : (t == 1.0 ? kg < 0.0 : (t > 0.0 && t < 1.0));
  if (!t_ok) return out;
  const double u = (ey * ix - iy * ex) / den;
  const double ke = sd * sign_of(direction_key(ex, ey, convention));
  const bool u_ok = u == 0.0 ? ke > 0.0 : (u == 1.0 ? ke < 0.0 : (u > 0.0 && u < 1.0));
  if (!u_ok) return out;
  out.accepted = true;
  out.t = t;
  out.S = (-den) * sigma_other > 0.0 ? 1.0 : -1.0;
  return out;
}

// Sum over the measured polygon's edges of shoelace term times the fraction inside the other one.
template <class T>
double overlap_edge_pass(const Ring<T>& measured, const Ring<T>& other, double sigma_other, double convention) {
  double sum = 0.0;
  for (std::uint64_t k = 0; k < measured.n; ++k) {
    const std::uint64_t j = measured.next(k);
    const double ax = measured.x(k), ay = measured.y(k), bx = measured.x(j), by = measured.y(j);
    double v = vertex_inside(other, ax, ay, convention) ? 1.0 : 0.0;
    for (std::uint64_t c = 0; c < other.n; ++c) {
      const std::uint64_t e = other.next(c);
      const EdgeCrossing x =
          edge_pair_crossing(ax, ay, bx, by, other.x(c), other.y(c), other.x(e), other.y(e), sigma_other, convention);
      if (!x.accepted) continue;
      if (x.S > 0.0)
        v = v + (1.0 - x.t);
      else
        v = v - (1.0 - x.t);
    }
    sum = sum + (0.5 * (ax * by - ay * bx)) * v;
  }
  return sum;
}

template <class T>
double polygon_overlap_area(const Ring<T>& P, const Ring<T>& Q) {
  const double sp = orientation_sign(P), sq = orientation_sign(Q);
  const double SP = overlap_edge_pass(P, Q, sq, 1.0);
  const double SQ = overlap_edge_pass(Q, P, sp, -1.0);
  return sp * SP + sq * SQ;
}

using Dual8 = Dual<8>;

// The crossing parameter t as a dual number of the four end points (A, B, C, D at partials 0 to 7).
inline Dual8 crossing_parameter_dual(double ax, double ay, double bx, double by, double cx, double cy, double dx,
                                     double dy) {
  const Dual8 Ax = Dual8::seeded(ax, 0), Ay = Dual8::seeded(ay, 1), Bx = Dual8::seeded(bx, 2),
              By = Dual8::seeded(by, 3), Cx = Dual8::seeded(cx, 4), Cy = Dual8::seeded(cy, 5),
              Dx = Dual8::seeded(dx, 6), Dy = Dual8::seeded(dy, 7);
  const Dual8 ex = Bx - Ax, ey = By - Ay, gx = Dx - Cx, gy = Dy - Cy;
  const Dual8 den = ex * gy - ey * gx;
  const Dual8 ix = Cx - Ax, iy = Cy - Ay;
  return (gy * ix - gx * iy) / den;
}

// One pass of the gradient: the measured polygon's edges against the other polygon's, adding to the
// measured and the other polygon's partial vectors.
template <class T>
void overlap_pass_grad(const Ring<T>& M, const Ring<T>& O, double sigma_m, double sigma_o, double convention,
                       double g, double* pm, double* po) {
  const double Z = (g * sigma_m) * 0.5;
  for (std::uint64_t k = 0; k < M.n; ++k) {
    const std::uint64_t j = M.next(k);
    const double ax = M.x(k), ay = M.y(k), bx = M.x(j), by = M.y(j);
    const double kab = ax * by - ay * bx;
    double v = vertex_inside(O, ax, ay, convention) ? 1.0 : 0.0;
    double nax = 0.0, nay = 0.0, nbx = 0.0, nby = 0.0;
    for (std::uint64_t c = 0; c < O.n; ++c) {
      const std::uint64_t e = O.next(c);
      const double cx = O.x(c), cy = O.y(c), dx = O.x(e), dy = O.y(e);
      const EdgeCrossing x = edge_pair_crossing(ax, ay, bx, by, cx, cy, dx, dy, sigma_o, convention);
      if (!x.accepted) continue;
      const Dual8 t = crossing_parameter_dual(ax, ay, bx, by, cx, cy, dx, dy);
      const double f = (kab * (-Z)) * x.S;
      po[2 * c] += t.d[4] * f;
      po[2 * c + 1] += t.d[5] * f;
      po[2 * e] += t.d[6] * f;
      po[2 * e + 1] += t.d[7] * f;
      nax += t.d[0] * f;
      nay += t.d[1] * f;
      nbx += t.d[2] * f;
      nby += t.d[3] * f;
      v += (1.0 - t.v) * x.S;
    }
    const double Mv = v * Z;
    pm[2 * k] += nax + Mv * by;
    pm[2 * k + 1] += nay - Mv * bx;
    pm[2 * j] = (nbx - ay * Mv) + pm[2 * j];
    pm[2 * j + 1] = (nby + ax * Mv) + pm[2 * j + 1];
  }
}

}  // namespace corvane::halfspaces
