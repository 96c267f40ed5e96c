#pragma once
// Overlap areas of a disk or a polygon with a polygon, along the boundary of the intersection (Green's
// theorem on (x dy - y dx) / 2): the parts of the edges inside the other shape contribute their share
// of the edge's shoelace term, the arcs of the circle inside the polygon their share of the disk, each
// measured from a fixed reference angle on the circle. Gradients evaluate the same formulas edge by edge on dual numbers; every
// decision (orientation, inside flags, crossings, tie rules, clamps) is taken on values. f32 operands
// are widened to f64.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "math/atan.hpp"
#include "math/dual.hpp"
#include "math/trig.hpp"

namespace corvane::halfspaces {

inline constexpr double kTwoPi = 6.283185307179586;
// The reference angle from which arcs of the circle are measured, pi (3 - sqrt 5).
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
//
// The item is measured in a frame relative to the disk: a point p maps to (p - c) k, with k a power of
// two (signed as r) near 1 / min(|r|, the polygon's extent about c). The disk is then centred at the
// origin with radius rho = r k >= 1, the products and squares of the walk stay within the range of
// doubles at every scale, an offset shared by the polygon and the disk cancels before any product, and
// the area is the frame's area divided by k^2, exactly. A negative r measures the disk of radius |r|
// (the frame turns by half a turn).

struct Disk {
  double cx, cy, r;
};

struct DiskFrame {
  double cx = 0.0, cy = 0.0;
  double k = 1.0;              // the scale, a signed power of two
  int exponent = 0;            // 1 / k = sign(r) 2^exponent
  double rho = 0.0;            // the radius in the frame
  double polygon_scale = 1.0;  // a power of two near 1 / (the polygon's extent about c)
  bool finite = true;          // every vertex, the centre and the radius finite
};

inline double power_of_two(int e) { return std::ldexp(1.0, std::clamp(e, -1022, 1023)); }

template <class T>
DiskFrame disk_frame(const Ring<T>& ring, const Disk& d) {
  DiskFrame f;
  f.cx = d.cx, f.cy = d.cy;
  constexpr double kMax = 1.7976931348623157e308;
  bool finite = std::abs(d.cx) <= kMax && std::abs(d.cy) <= kMax && std::abs(d.r) <= kMax;
  double extent = 0.0;
  for (std::uint64_t k = 0; k < ring.n; ++k) {
    const double x = ring.x(k), y = ring.y(k);
    finite = finite & (std::abs(x) <= kMax) & (std::abs(y) <= kMax);
    extent = std::max(extent, std::max(std::abs(x - d.cx), std::abs(y - d.cy)));
  }
  f.finite = finite;
  if (!finite || d.r == 0.0) return f;
  const double ar = std::abs(d.r);
  f.exponent = std::clamp(std::ilogb(extent > 0.0 && extent < ar ? extent : ar), -1022, 1023);
  f.k = std::copysign(power_of_two(-f.exponent), d.r);
  f.rho = d.r * f.k;
  if (extent > 0.0) f.polygon_scale = power_of_two(-std::ilogb(extent));
  return f;
}

// The polygon's vertices in the frame.
template <class T>
struct FrameRing {
  Ring<T> ring;
  double cx, cy, k;
  std::uint64_t n;
  FrameRing(const Ring<T>& r, const DiskFrame& f) : ring(r), cx(f.cx), cy(f.cy), k(f.k), n(r.n) {}
  double x(std::uint64_t i) const { return (ring.x(i) - cx) * k; }
  double y(std::uint64_t i) const { return (ring.y(i) - cy) * k; }
  std::uint64_t next(std::uint64_t i) const { return ring.next(i); }
};

// The power of a point in the frame, |P|^2 - rho^2.
inline double circle_power(double x, double y, double rho) { return (x * x + y * y) - rho * rho; }

// Edge A -> B against the circle: V = B - A, W = A (the centre is the origin), the power qa of A, and
// for the roots a = V.V, h = W.V, q = W.W - rho^2, the discriminant h^2 - q a and the parameters
// t_lo < t_hi where the edge's line meets the circle, when it meets it twice. An edge far out (in radii)
// takes V, W and rho times a power of two that brings them near 1: the roots, the angles of the points
// W + t V and the signs of a, h and q stay as they are, and no square overflows.
struct EdgeCircle {
  double vx = 0.0, vy = 0.0, wx = 0.0, wy = 0.0;  // V and W times scale
  double scale = 1.0;
  double qa = 0.0;  // the power of A, which decides its side
  double a = 0.0, h = 0.0, q = 0.0, disc = 0.0;
  bool meets = false;  // a != 0 and a positive discriminant
  double t_lo = 0.0, t_hi = 0.0;
};

inline EdgeCircle edge_line(double ax, double ay, double bx, double by, double rho, double qa) {
  EdgeCircle e;
  e.vx = bx - ax, e.vy = by - ay, e.wx = ax, e.wy = ay;
  e.qa = qa;
  e.q = qa;
  const double m = std::max({std::abs(e.vx), std::abs(e.vy), std::abs(e.wx), std::abs(e.wy)});
  if (m > 0x1p200) {
    e.scale = power_of_two(-std::ilogb(m));
    e.vx = e.vx * e.scale, e.vy = e.vy * e.scale, e.wx = e.wx * e.scale, e.wy = e.wy * e.scale;
    const double r = rho * e.scale;
    e.q = (e.wx * e.wx + e.wy * e.wy) - r * r;
  }
  e.a = e.vx * e.vx + e.vy * e.vy;
  e.h = e.wx * e.vx + e.wy * e.vy;
  e.disc = e.h * e.h - e.q * e.a;
  e.meets = e.a != 0.0 && e.disc > 0.0;
  return e;
}

inline EdgeCircle edge_circle(double ax, double ay, double bx, double by, double rho, double qa) {
  EdgeCircle e = edge_line(ax, ay, bx, by, rho, qa);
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
// without, crosses nothing). Roots only place the crossings inside an edge.
enum class Side : std::uint8_t { out, in, unknown };

inline Side side_of_power(double q) { return q < 0.0 ? Side::in : (q > 0.0 ? Side::out : Side::unknown); }

// Just after A: a start on the circle is inside when the edge heads into the disk; an edge tangent
// there stays outside. A zero-length edge decides nothing.
inline Side start_side(const EdgeCircle& e) {
  if (e.a == 0.0) return Side::unknown;
  return e.qa == 0.0 ? (e.h < 0.0 ? Side::in : Side::out) : side_of_power(e.qa);
}
// Just before B (power qb): an end on the circle is inside when the edge arrives from within, moving
// outwards there.
inline Side end_side(const EdgeCircle& e, double qb, double bx, double by) {
  return qb == 0.0 ? (bx * e.vx + by * e.vy > 0.0 ? Side::in : Side::out) : side_of_power(qb);
}

// One edge of the walk around the polygon, which carries the side of the circle the boundary is on.
struct EdgeWalk {
  Side start = Side::unknown, end = Side::unknown;
  bool vertex_crossing = false;  // the boundary changes sides at A itself
  bool lo = false, hi = false;   // crossings at t_lo (entering the disk) and t_hi (leaving it)
  Side after = Side::unknown;    // the side carried on to B
};

// An edge whose start decides nothing passes the side on as it came. A change of side that no root can
// place (a NaN root) goes unrecorded.
[[gnu::always_inline]] inline EdgeWalk walk_edge(const EdgeCircle& e, double qb, double bx, double by, Side before) {
  EdgeWalk w;
  w.after = before;
  w.start = start_side(e);
  if (w.start == Side::unknown) return w;
  w.vertex_crossing = before != Side::unknown && before != w.start;
  w.after = w.start;
  w.end = end_side(e, qb, bx, by);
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
template <class R>
std::uint64_t last_deciding_edge(const R& ring, double rho, Side& side) {
  double qb = circle_power(ring.x(0), ring.y(0), rho);
  for (std::uint64_t k = ring.n; k-- > 0;) {
    const std::uint64_t j = ring.next(k);
    const double qa = circle_power(ring.x(k), ring.y(k), rho);
    // The side handed on does not depend on the roots.
    const EdgeCircle e = edge_line(ring.x(k), ring.y(k), ring.x(j), ring.y(j), rho, qa);
    side = walk_edge(e, qb, ring.x(j), ring.y(j), Side::unknown).after;
    if (side != Side::unknown) return k;
    qb = qa;
  }
  return ring.n;
}

// The walk around the polygon: on_edge(k, ax, ay, bx, by, edge, walk) for each edge in order.
template <class R, class F>
void walk_ring(const R& ring, double rho, F&& on_edge) {
  Side side = Side::unknown;
  last_deciding_edge(ring, rho, side);
  double qa = circle_power(ring.x(0), ring.y(0), rho);
  for (std::uint64_t k = 0; k < ring.n; ++k) {
    const std::uint64_t j = ring.next(k);
    const double ax = ring.x(k), ay = ring.y(k), bx = ring.x(j), by = ring.y(j);
    const double qb = circle_power(bx, by, rho);
    const EdgeCircle e = edge_circle(ax, ay, bx, by, rho, qa);
    const EdgeWalk w = walk_edge(e, qb, bx, by, side);
    on_edge(k, ax, ay, bx, by, e, w);
    side = w.after;
    qa = qb;
  }
}

// The arc from the angle phi of a crossing counterclockwise to the reference angle g + 2 pi, in
// (0, 2 pi]: the crossing's angle taken in [g, g + 2 pi).
inline double arc_to_reference(double phi) {
  return phi < kArcReference ? kArcReference - phi : (kArcReference - phi) + kTwoPi;
}

inline double crossing_arc(const EdgeCircle& e, double t) {
  return arc_to_reference(math::atan2(e.wy + t * e.vy, e.wx + t * e.vx));
}

// The crossings of one edge in walk order, f(arc to the reference, whether the boundary leaves the disk
// there).
template <class F>
void edge_crossings(const EdgeCircle& e, const EdgeWalk& w, F&& f) {
  if (w.vertex_crossing) f(crossing_arc(e, 0.0), w.start != Side::in);
  if (w.lo) f(crossing_arc(e, entry_parameter(e)), false);
  if (w.hi) f(crossing_arc(e, exit_parameter(e)), true);
}

// The smallest and largest arcs to the reference among the crossings: those of the last crossing before
// the reference and of the first after it.
struct ArcRange {
  double lo = __builtin_inf(), hi = -__builtin_inf();
  bool any() const { return lo <= hi; }
  void add(double d) {
    if (d < lo) lo = d;
    if (d > hi) hi = d;
  }
};

// The winding number of the polygon about (px, py) in the frame, and whether every edge keeps a
// distance above tol from the point (which decides the number beyond rounding).
template <class R>
int winding_number(const R& ring, double px, double py, double tol, bool& clear) {
  int w = 0;
  clear = true;
  for (std::uint64_t k = 0; k < ring.n; ++k) {
    const std::uint64_t j = ring.next(k);
    const double xa = ring.x(k), ya = ring.y(k), xb = ring.x(j), yb = ring.y(j);
    // An edge that lies beyond tol above or below the point neither winds about it nor passes next to it.
    if (std::min(ya, yb) - tol > py || std::max(ya, yb) + tol < py) continue;
    const double left = (xb - xa) * (py - ya) - (px - xa) * (yb - ya);
    if (ya <= py) {
      if (yb > py && left > 0.0) ++w;
    } else if (yb <= py && left < 0.0) {
      --w;
    }
    if (std::min(xa, xb) - tol <= px && px <= std::max(xa, xb) + tol) {
      const double vx = xb - xa, vy = yb - ya, a = vx * vx + vy * vy;
      const double t = a > 0.0 ? std::clamp(((px - xa) * vx + (py - ya) * vy) / a, 0.0, 1.0) : 0.0;
      const double dx = (xa + t * vx) - px, dy = (ya + t * vy) - py;
      if (!(dx * dx + dy * dy > tol * tol)) clear = false;
    }
  }
  return w;
}

// Arcs of the circle free of crossings narrower than this (in radians) are not used to read the state.
inline constexpr double kNarrowArc = 0x1p-20;

// The state of the circle just before the reference angle (1 inside a counterclockwise polygon, read in
// the polygon's own sense sigma; the winding number in general), taken so that it cannot disagree with
// the crossings. The circle keeps its state along an arc without crossings, so the state is the winding
// number at a point of the crossing-free arc around the reference; where that arc is narrow, at a point
// of the next one back, plus the crossings between. Only a polygon touching the circle can pass through
// such a point: a point that an edge passes next to gives way to another one of the arc, at fractions
// that no symmetry of the input favours. Without crossings the boundary lies within the closed disk (the
// circle is outside) or outside the open disk, which is then inside the polygon as its centre is.
template <class R>
double reference_state(const R& ring, double rho, double sigma, const ArcRange& range, bool vertex_outside) {
  bool clear = true;
  if (!range.any()) return vertex_outside ? sigma * winding_number(ring, 0.0, 0.0, 0.0, clear) : 0.0;
  double gap = (kTwoPi - range.hi) + range.lo, start = kArcReference - range.lo;
  double after = 0.0;  // the signs of the crossings between that arc and the reference
  for (double bound = range.lo; !(gap >= kNarrowArc);) {
    double next = __builtin_inf(), passed = 0.0;
    walk_ring(ring, rho, [&](std::uint64_t, double, double, double, double, const EdgeCircle& e, const EdgeWalk& w) {
      edge_crossings(e, w, [&](double d, bool leaving) {
        if (d <= bound)
          passed = passed + (leaving ? sigma : -sigma);
        else if (d < next)
          next = d;
      });
    });
    if (next == __builtin_inf()) break;
    gap = next - bound;
    start = kArcReference - next;
    after = passed;
    bound = next;
  }
  int w = 0;
  for (const double f : {0.3819660112501051, 0.7236067977499790, 0.1458980337503155, 0.5}) {
    double sin_t, cos_t;
    math::sincos(start + f * gap, sin_t, cos_t);
    w = winding_number(ring, rho * cos_t, rho * sin_t, rho * 0x1p-30, clear);
    if (clear) break;
  }
  return sigma * w + after;
}

// The orientation sign of the polygon from twice its signed area S in the frame, or where S overflows
// there (a polygon far larger than the disk), in the polygon's own scale.
template <class T>
double frame_orientation(double S, const Ring<T>& ring, const DiskFrame& f) {
  if (!std::isfinite(S)) {
    DiskFrame g = f;
    g.k = f.polygon_scale;
    const FrameRing<T> p(ring, g);
    S = 0.0;
    for (std::uint64_t k = 0; k < p.n; ++k) {
      const std::uint64_t j = p.next(k);
      S = S + (p.x(k) * p.y(j) - p.y(k) * p.x(j));
    }
  }
  return S < 0.0 ? -1.0 : 1.0;
}

// The sums of the walk in the frame: the chord terms, the arcs from the crossings to the reference
// (leaving minus entering), the orientation and the circle's state at the reference.
struct DiskSums {
  double chord = 0.0, arcs = 0.0, sigma = 1.0;
  double state = 0.0;  // the circle's state at the reference
  bool crossings = false;
};

template <class T>
DiskSums disk_sums(const Ring<T>& ring, const DiskFrame& f) {
  const FrameRing<T> P(ring, f);
  DiskSums s;
  double S = 0.0;
  ArcRange range;
  bool outside = false;
  walk_ring(P, f.rho, [&](std::uint64_t, double ax, double ay, double bx, double by, const EdgeCircle& e,
                          const EdgeWalk& w) {
    const double cross = ax * by - ay * bx;
    S = S + cross;
    outside = outside || e.qa > 0.0;
    // Only an edge with a stretch inside adds (a far edge's product may overflow).
    const double ell = edge_inside_length(e);
    if (ell > 0.0) s.chord = s.chord + (0.5 * cross) * ell;
    edge_crossings(e, w, [&](double d, bool leaving) {
      s.arcs = leaving ? s.arcs + d : s.arcs - d;
      range.add(d);
    });
  });
  s.sigma = frame_orientation(S, ring, f);
  s.crossings = range.any();
  s.state = reference_state(P, f.rho, s.sigma, range, outside);
  return s;
}

// The area: sigma (chords + rho^2 / 2 arcs) + pi rho^2 (the state at the reference), divided by k^2. A
// disk far larger than a polygon inside it (rho^2 may overflow) has no arc.
template <class T>
double disk_overlap_area(const Ring<T>& ring, const Disk& d) {
  const DiskFrame f = disk_frame(ring, d);
  if (!f.finite) return __builtin_nan("");
  if (f.rho == 0.0) return 0.0;
  const DiskSums s = disk_sums(ring, f);
  double area = s.sigma * s.chord;
  if (s.crossings || s.state != 0.0) {
    const double half_r2 = (f.rho * f.rho) * 0.5;
    area = area + half_r2 * (kTwoPi * s.state + s.sigma * s.arcs);
  }
  return std::ldexp(area, 2 * f.exponent);
}

using Dual5 = Dual<5>;

struct DualPoint5 {
  Dual5 x, y;
};

// Edge A -> B against the circle on duals (A at partials 0 and 1, B at 2 and 3, the radius at 4, all in
// the frame): V and W times the edge's scale and, where asked, the roots (of an edge that meets the
// circle). Inlined, so that the duals can stay in registers.
struct EdgeDuals {
  Dual5 vx, vy, wx, wy, t_lo, t_hi;
};

[[gnu::always_inline]] inline void edge_duals(const DualPoint5& A, const DualPoint5& B, const Dual5& rho,
                                              double scale, bool roots, EdgeDuals& e) {
  e.vx = (B.x - A.x) * scale, e.vy = (B.y - A.y) * scale, e.wx = A.x * scale, e.wy = A.y * scale;
  if (!roots) return;
  const Dual5 r = rho * scale;
  const Dual5 a = e.vx * e.vx + e.vy * e.vy;
  const Dual5 h = e.wx * e.vx + e.wy * e.vy;
  const Dual5 q = (e.wx * e.wx + e.wy * e.wy) - r * r;
  const Dual5 s = sqrt(h * h - q * a);
  e.t_lo = (-h - s) / a;
  e.t_hi = (s - h) / a;
}

// The arc from the crossing at W + t V to the reference, as a dual whose value is the walk's `arc`: a
// crossing next to the reference angle stays on the side where the walk put it.
[[gnu::always_inline]] inline Dual5 crossing_arc_dual(const EdgeDuals& e, const Dual5& t, double arc) {
  const Dual5 phi = atan2(e.wy + t * e.vy, e.wx + t * e.vx);
  return dual_from<5>(arc, [&](std::size_t k) { return -phi.d[k]; });
}

// The disk gradient record of one item: 2n polygon partials, then cx, cy, r. The walk runs in the frame
// on duals of the frame's coordinates and radius; a partial in the frame times 1 / k is the partial in
// the input's units, and the centre's partials are minus the sums of the vertices' (the area does not
// change when the polygon and the disk move together). Every term but the state's is sigma times a term
// of the polygon read counterclockwise: the walk takes both as they come out of it, sigma and the state
// of the circle at the reference included, and applies them at the end.
//
// Each crossing moves with the edge that carries it, and that edge's inside stretch ends at the same
// root. A vertex on the circle where the boundary enters the disk is the entry root of its outgoing
// edge (which heads inwards there); one where it leaves is the exit root of its incoming edge (which
// arrives moving outwards, while the outgoing one may only touch). That is the derivative from the side
// where the vertex lies just outside the disk (entering) or just inside (leaving); the area is smooth
// there, so the two sides agree.
template <class T>
void disk_overlap_item_grad(const Ring<T>& ring0, const Disk& d, double g, double* poly, double* disk) {
  const DiskFrame f = disk_frame(ring0, d);
  if (!f.finite) {
    for (std::uint64_t i = 0; i < 2 * ring0.n; ++i) poly[i] = __builtin_nan("");
    disk[0] = disk[1] = disk[2] = __builtin_nan("");
    return;
  }
  if (f.rho == 0.0) return;  // a point: no area near it either
  const FrameRing<T> ring(ring0, f);
  const double rho = f.rho;
  const double unit = std::copysign(power_of_two(f.exponent), d.r);  // 1 / k
  const Dual5 R = Dual5::seeded(rho, 4);
  const Dual5 half_r2 = (R * R) * 0.5;
  double dr = 0.0, S = 0.0;
  ArcRange range;
  bool outside = false;
  auto add_arc = [&](double* P, double sgn, const Dual5& arc) {
    const Dual5 F = half_r2 * arc;
    for (int p = 0; p < 5; ++p) P[p] = P[p] + sgn * F.d[p];
  };
  auto scatter = [&](std::uint64_t k, const double* P) {
    const std::uint64_t j = ring.next(k);
    poly[2 * k] += (g * P[0]) * unit;
    poly[2 * k + 1] += (g * P[1]) * unit;
    poly[2 * j] += (g * P[2]) * unit;
    poly[2 * j + 1] += (g * P[3]) * unit;
    dr += g * P[4];
  };
  // The sign of a crossing in the arc sum of a counterclockwise polygon, by whether the boundary leaves
  // the disk there.
  const double leaving_sign = 1.0, entering_sign = -1.0;
  // Leaving the disk at A (on the circle) where the incoming edge (the last one that decided a side)
  // arrives from within: the crossing is that edge's exit root, and its inside stretch ends there
  // instead of at A. False where it does not apply: the crossing then stays at A.
  auto add_leaving_on_incoming = [&](std::uint64_t prev, const EdgeCircle& ev, double arc) [[gnu::noinline]] {
    if (ev.qa != 0.0 || prev >= ring.n) return false;
    const std::uint64_t pj = ring.next(prev);
    const double px = ring.x(prev), py = ring.y(prev), qx = ring.x(pj), qy = ring.y(pj);
    const EdgeCircle pv = edge_circle(px, py, qx, qy, rho, circle_power(px, py, rho));
    if (!pv.meets || std::isnan(pv.t_hi) || end_side(pv, circle_power(qx, qy, rho), qx, qy) != Side::in)
      return false;
    const DualPoint5 PA{Dual5::seeded(px, 0), Dual5::seeded(py, 1)}, PB{Dual5::seeded(qx, 2), Dual5::seeded(qy, 3)};
    EdgeDuals pe;
    edge_duals(PA, PB, R, pv.scale, true, pe);
    const double chord = 0.5 * (px * qy - py * qx);
    double Q[5];
    for (int p = 0; p < 5; ++p) Q[p] = chord * pe.t_hi.d[p];
    add_arc(Q, leaving_sign, crossing_arc_dual(pe, pe.t_hi, arc));
    scatter(prev, Q);
    return true;
  };
  Side side = Side::unknown;
  std::uint64_t prev = last_deciding_edge(ring, rho, side);  // the last edge that decided a side
  double qa = circle_power(ring.x(0), ring.y(0), rho);
  for (std::uint64_t k = 0; k < ring.n; ++k) {
    const std::uint64_t j = ring.next(k);
    const double ax = ring.x(k), ay = ring.y(k), bx = ring.x(j), by = ring.y(j);
    const double qb = circle_power(bx, by, rho);
    const DualPoint5 A{Dual5::seeded(ax, 0), Dual5::seeded(ay, 1)};
    const DualPoint5 B{Dual5::seeded(bx, 2), Dual5::seeded(by, 3)};
    const EdgeCircle ev = edge_circle(ax, ay, bx, by, rho, qa);
    const EdgeWalk w = walk_edge(ev, qb, bx, by, side);
    S = S + (ax * by - ay * bx);
    outside = outside || ev.qa > 0.0;
    // The arcs of the crossings as the walk places them (at A, t_lo, t_hi).
    double arcs[3], *next_arc = arcs;
    edge_crossings(ev, w, [&](double arc, bool) {
      range.add(arc);
      *next_arc++ = arc;
    });
    next_arc = arcs;
    const bool enters_on_circle = w.vertex_crossing && w.start == Side::in && ev.qa == 0.0;
    const bool known = w.start != Side::unknown && w.end != Side::unknown;
    const bool from_start = w.start == Side::in, to_end = w.end == Side::in;
    // The inside stretch [lower, upper] of the edge: an end inside the disk stays put, a crossing moves
    // along the edge with its root (also a root that rounding puts just beyond a vertex next to the
    // circle: held at the vertex, the crossing would leave the circle and the derivative with it).
    // Without sides (a zero-length edge) the ends are clamped by value.
    const bool stretch = ev.meets && known && (from_start || w.lo) && (to_end || w.hi);
    const bool clamped = ev.meets && !known;
    const bool roots = w.lo || w.hi || enters_on_circle || (clamped && (!(ev.t_lo < 0.0) || !(ev.t_hi > 1.0)));
    // The duals of the edge only where a crossing or a moving end needs them.
    EdgeDuals e;
    if (roots || w.vertex_crossing) edge_duals(A, B, R, ev.scale, roots, e);
    double P[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    Dual5 len = Dual5::constant(0.0);
    bool inside_stretch = false;
    if (stretch) {
      const Dual5 lower = from_start && !enters_on_circle ? Dual5::constant(0.0) : e.t_lo;
      const Dual5 upper = to_end ? Dual5::constant(1.0) : e.t_hi;
      len = upper - lower;
      inside_stretch = true;
    } else if (clamped) {
      const Dual5 t_out = ev.t_hi > 1.0 ? Dual5::constant(1.0) : e.t_hi;
      const Dual5 t_in = ev.t_lo < 0.0 ? Dual5::constant(0.0) : e.t_lo;
      if (t_in.v < t_out.v) len = t_out - t_in, inside_stretch = true;
    }
    if (inside_stretch) {
      const Dual5 term = 0.5 * ((A.x * B.y - A.y * B.x) * len);
      for (int p = 0; p < 5; ++p) P[p] = term.d[p];
    }
    if (w.vertex_crossing && w.start == Side::in) {
      add_arc(P, entering_sign, crossing_arc_dual(e, enters_on_circle ? e.t_lo : Dual5::constant(0.0), *next_arc++));
    } else if (w.vertex_crossing) {
      const double arc = *next_arc++;
      if (!add_leaving_on_incoming(prev, ev, arc))
        add_arc(P, leaving_sign, crossing_arc_dual(e, Dual5::constant(0.0), arc));
    }
    if (w.lo) add_arc(P, entering_sign, crossing_arc_dual(e, e.t_lo, *next_arc++));
    if (w.hi) add_arc(P, leaving_sign, crossing_arc_dual(e, e.t_hi, *next_arc++));
    scatter(k, P);
    side = w.after;
    qa = qb;
    if (w.start != Side::unknown) prev = k;
  }
  const double sigma = frame_orientation(S, ring0, f);
  const double state = reference_state(ring, rho, sigma, range, outside);
  double dcx = 0.0, dcy = 0.0;
  for (std::uint64_t k = 0; k < ring.n; ++k) {
    poly[2 * k] = sigma * poly[2 * k], poly[2 * k + 1] = sigma * poly[2 * k + 1];
    dcx = dcx - poly[2 * k], dcy = dcy - poly[2 * k + 1];
  }
  disk[0] = dcx;
  disk[1] = dcy;
  disk[2] = (sigma * dr + (state != 0.0 ? g * ((kTwoPi * state) * rho) : 0.0)) * unit;
}

}  // namespace corvane::halfspaces
