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

// Even-odd test of the disk's reference point against the polygon.
template <class T>
bool reference_point_inside(const Ring<T>& ring, const Disk& d) {
  const double px = math::cos(kArcReference) * d.r + d.cx;
  const double py = math::sin(kArcReference) * d.r + d.cy;
  bool inside = false;
  for (std::uint64_t k = 0; k < ring.n; ++k) {
    const std::uint64_t j = ring.next(k);
    const double xa = ring.x(k), ya = ring.y(k), xb = ring.x(j), yb = ring.y(j);
    if ((ya > py) != (yb > py) && (xb - xa) * ((py - ya) / (yb - ya)) + xa > px) inside = !inside;
  }
  return inside;
}

struct EdgeCircle {
  bool meets = false;  // a != 0 and a positive discriminant
  double t_lo = 0.0, t_hi = 0.0;
};

inline EdgeCircle edge_circle(double ax, double ay, double bx, double by, const Disk& d) {
  const double vx = bx - ax, vy = by - ay, wx = ax - d.cx, wy = ay - d.cy;
  const double a = vx * vx + vy * vy;
  const double h = wx * vx + wy * vy;
  const double q = (wx * wx + wy * wy) - d.r * d.r;
  const double disc = h * h - q * a;
  EdgeCircle e;
  if (a == 0.0 || !(disc > 0.0)) return e;
  const double s = std::sqrt(disc);
  e.meets = true;
  e.t_lo = (-h - s) / a;
  e.t_hi = (s - h) / a;
  return e;
}

inline bool is_crossing(double t) { return t >= 0.0 && t < 1.0; }

// +1 where the counterclockwise walk around the circle enters the polygon at angle theta, else -1.
inline double crossing_sign(double sigma, double theta, double vx, double vy) {
  return sigma * (math::cos(theta) * vx + math::sin(theta) * vy) > 0.0 ? 1.0 : -1.0;
}

template <class T>
double disk_overlap_area(const Ring<T>& ring, const Disk& d) {
  const double sigma = orientation_sign(ring);
  const double r2 = d.r * d.r;
  double arc = reference_point_inside(ring, d) ? (kPi * d.r) * d.r : (0.0 * d.r) * d.r;
  const double Fg = ((math::sin(kArcReference) * d.cx - math::cos(kArcReference) * d.cy) * d.r + r2 * kArcReference) * 0.5;
  const double F_end = r2 * kPi + Fg;
  double chord = 0.0;
  for (std::uint64_t k = 0; k < ring.n; ++k) {
    const std::uint64_t j = ring.next(k);
    const double ax = ring.x(k), ay = ring.y(k), bx = ring.x(j), by = ring.y(j);
    const EdgeCircle e = edge_circle(ax, ay, bx, by, d);
    double len = 0.0;
    if (e.meets) {
      const double t_out = e.t_hi > 1.0 ? 1.0 : e.t_hi;
      const double t_in = e.t_lo < 0.0 ? 0.0 : e.t_lo;
      len = t_in < t_out ? t_out - t_in : 0.0;
      const double vx = bx - ax, vy = by - ay, wx = ax - d.cx, wy = ay - d.cy;
      for (const double t : {e.t_lo, e.t_hi}) {
        if (!is_crossing(t)) continue;
        double theta = math::atan2(wy + t * vy, wx + t * vx);
        if (theta < kArcReference) theta = theta + kTwoPi;
        const double s = crossing_sign(sigma, theta, vx, vy);
        arc = arc + s * (((math::sin(theta) * d.cx - math::cos(theta) * d.cy) * d.r + r2 * theta) * (-0.5) + F_end);
      }
    }
    chord = chord + (0.5 * (ax * by - ay * bx)) * len;
  }
  return sigma * chord + arc;
}

using Dual7 = Dual<7>;

struct DualPoint7 {
  Dual7 x, y;
};

inline Dual7 circle_arc_primitive_dual(const DualPoint7& c, const Dual7& r, const Dual7& theta) {
  const Dual7 r2 = r * r;
  return ((sin(theta) * c.x - cos(theta) * c.y) * r + r2 * theta) * 0.5;
}

// The disk gradient record of one item: 2n polygon partials, then cx, cy, r.
template <class T>
void disk_overlap_item_grad(const Ring<T>& ring, const Disk& d, double g, double* poly, double* disk) {
  const double sigma = orientation_sign(ring);
  const double inside = reference_point_inside(ring, d) ? 1.0 : 0.0;
  const DualPoint7 c{Dual7::seeded(d.cx, 4), Dual7::seeded(d.cy, 5)};
  const Dual7 r = Dual7::seeded(d.r, 6);
  Dual7 F_end = circle_arc_primitive_dual(c, r, Dual7::constant(kArcReference));
  F_end.d[6] = F_end.d[6] + kTwoPi * d.r;
  double dcx = 0.0, dcy = 0.0, dr = (((inside * g) * 2.0) * kPi) * d.r;
  for (std::uint64_t k = 0; k < ring.n; ++k) {
    const std::uint64_t j = ring.next(k);
    const DualPoint7 A{Dual7::seeded(ring.x(k), 0), Dual7::seeded(ring.y(k), 1)};
    const DualPoint7 B{Dual7::seeded(ring.x(j), 2), Dual7::seeded(ring.y(j), 3)};
    const Dual7 vx = B.x - A.x, vy = B.y - A.y, wx = A.x - c.x, wy = A.y - c.y;
    const Dual7 a = vx * vx + vy * vy;
    const Dual7 h = wx * vx + wy * vy;
    const Dual7 q = (wx * wx + wy * wy) - r * r;
    const Dual7 disc = h * h - q * a;
    const bool meets = a.v != 0.0 && disc.v > 0.0;
    Dual7 len = Dual7::constant(0.0), t_lo, t_hi;
    if (meets) {
      const Dual7 s = sqrt(disc);
      t_lo = (-h - s) / a;
      t_hi = (s - h) / a;
      const Dual7 t_out = t_hi.v > 1.0 ? Dual7::constant(1.0) : t_hi;
      const Dual7 t_in = t_lo.v < 0.0 ? Dual7::constant(0.0) : t_lo;
      if (t_in.v < t_out.v) len = t_out - t_in;
    }
    const Dual7 term = (0.5 * sigma) * ((A.x * B.y - A.y * B.x) * len);
    double P[7];
    for (int p = 0; p < 7; ++p) P[p] = term.d[p];
    for (const Dual7* t : {&t_lo, &t_hi}) {
      if (!meets || !is_crossing(t->v)) continue;
      Dual7 theta = atan2(wy + *t * vy, wx + *t * vx);
      if (theta.v < kArcReference) theta.v = theta.v + kTwoPi;
      const double sgn = crossing_sign(sigma, theta.v, vx.v, vy.v);
      const Dual7 F = circle_arc_primitive_dual(c, r, theta);
      for (int p = 0; p < 7; ++p) P[p] = P[p] + sgn * (F_end.d[p] - F.d[p]);
    }
    poly[2 * k] += g * P[0];
    poly[2 * k + 1] += g * P[1];
    poly[2 * j] += g * P[2];
    poly[2 * j + 1] += g * P[3];
    dcx += g * P[4];
    dcy += g * P[5];
    dr += g * P[6];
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
