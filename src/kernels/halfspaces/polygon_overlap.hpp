#pragma once
// Overlap area of two polygons and its gradient.

#include <cstdint>

#include "kernels/halfspaces/overlap.hpp"
#include "math/dual.hpp"

namespace corvane::halfspaces {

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
