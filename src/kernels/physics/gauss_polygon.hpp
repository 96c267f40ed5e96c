#pragma once
// Probability that a bivariate normal draw falls inside a polygon. The ring is whitened (mapped into
// standard-normal coordinates by the lower factor L of the covariance L L^T), and the mass is the
// indicator of the origin minus, with the ring's orientation, one signed contribution per edge: the
// standard-normal mass beyond the edge's line inside the angle the edge subtends at the origin,
//   exp(-h^2/2) / (2 pi) * integral from a/h to b/h of exp(-h^2 t^2 / 2) / (1 + t^2) dt,
// integrated with the 48-point Gauss-Legendre rule in panels: up to 45 degrees from the perpendicular
// in t, beyond it in sigma = h / offset over doubling panels, each part cut where the Gaussian factor
// has fallen below exp(-40) of its start. An edge's contribution is the share of the plane its angle
// holds less the mass of its triangle with the origin, and the indicator adds the shares back. For an
// origin on the boundary the indicator is the share of the directions that start into the polygon (1/2
// on an edge, the interior angle over 2 pi at a vertex), and the edges through the origin add nothing.
//
// The wedge is one template over the number type: plain f64 for the mass, forward-mode duals for its
// gradient (cut points and interior panel bounds enter the duals as constants).

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/error.hpp"
#include "kernels/buffers.hpp"
#include "kernels/physics/number.hpp"
#include "math/exact.hpp"
#include "math/gauss_legendre.hpp"
#include "math/hypot.hpp"
#include "math/normal.hpp"

namespace corvane::physics {

// exp(-u^2/2) with the rounding error of the square compensated.
inline double gauss_half_square(double u) { return exp_neg_half_square(u); }

// Its partials -u G u', G the compensated value.
template <std::size_t N>
Dual<N> gauss_half_square(const Dual<N>& u) {
  const double g = exp_neg_half_square(u.v);
  const double f = -u.v * g;
  return dual_from<N>(g, [&](std::size_t k) { return f * u.d[k]; });
}

// One 48-point panel of f on [lo, hi].
template <class Num, class F>
Num gauss_panel(const Num& lo, const Num& hi, F&& f) {
  const Num w = hi - lo;
  Num sum = constant<Num>(0.0);
  for (std::size_t i = 0; i < 48; ++i)
    sum = sum + gauss_legendre_48.weights[i] * f(gauss_legendre_48.nodes[i] * w + lo);
  return w * sum;
}

// Mass beyond a line at distance h from the origin between the offsets a < b along it. A line through
// the origin (h = 0) holds none: its edge's wedge has no width, and where the origin lies on the edge
// itself the indicator of the origin accounts for that edge (see polygon_inside_fraction).
template <class Num>
Num gauss_wedge_mass(const Num& h, const Num& a, const Num& b) {
  auto v = [](const Num& x) { return value_of(x); };
  if (v(h) == 0.0) return constant<Num>(0.0);
  const Num e = gauss_half_square(h);
  const double hv = v(h), cut = 80.0 / (hv * hv);
  Num s = constant<Num>(0.0);
  if (v(a) < hv) {  // up to 45 degrees, in t = offset / h
    const Num t0 = a / h;
    // An end exactly at 45 degrees (b = h) bounds the near part, with its partials: the far part is
    // empty then.
    const Num top = v(b) > hv ? constant<Num>(1.0) : b / h;
    const double t_cut = std::sqrt(v(t0) * v(t0) + cut);
    const Num t1 = t_cut < v(top) ? constant<Num>(t_cut) : top;
    s = s + gauss_panel(t0, t1, [&](const Num& t) { return gauss_half_square(h * t) / (t * t + 1.0); });
  }
  if (v(b) > hv) {  // beyond 45 degrees, in sigma = h / offset
    const Num top = v(a) < hv ? constant<Num>(1.0) : h / a;
    const double sigma_cut = 1.0 / std::sqrt(cut + 1.0 / (v(top) * v(top)));
    const Num sigma0 = sigma_cut > hv / v(b) ? constant<Num>(sigma_cut) : h / b;
    auto far = [&](const Num& sg) { return gauss_half_square(h / sg) / (sg * sg + 1.0); };
    const double limit = 1073741824.0 * hv;  // 2^30 h
    double r = 2.0 * v(sigma0);
    bool doubled = false;
    if (v(top) > r && r < limit) {
      s = s + gauss_panel(sigma0, constant<Num>(r), far);
      doubled = true;
      for (int panels = 1; v(top) > 2.0 * r && 2.0 * r < limit && panels < 64; ++panels) {
        s = s + gauss_panel(constant<Num>(r), constant<Num>(2.0 * r), far);
        r = 2.0 * r;
      }
    }
    const Num from = doubled ? constant<Num>(r) : sigma0;
    if (v(top) > v(from)) s = s + gauss_panel(from, top, far);
  }
  return (e * s) / 6.283185307179586;
}

// The whitened edge A -> B seen from the origin: its length, the signed distance s of its line
// (positive when the origin lies to its left) and the offsets ta < tb of A and B along the line from the
// foot of the perpendicular. s is the quotient num / length of num = ax dy - ay dx (the cross product A x
// B in exact arithmetic).
template <class Num>
struct EdgeLine {
  Num length, num, s, ta, tb;
};

// A x B with both products kept exact until the difference (a relative error of a few ulps).
inline double exact_cross(double ax, double ay, double bx, double by) {
  double e1, e2;
  const double p1 = math::two_product(ax, by, e1), p2 = math::two_product(ay, bx, e2);
  return (p1 - p2) + (e1 - e2);
}
template <std::size_t N>
Dual<N> exact_cross(const Dual<N>& ax, const Dual<N>& ay, const Dual<N>& bx, const Dual<N>& by) {
  Dual<N> c = ax * by - ay * bx;
  c.v = exact_cross(ax.v, ay.v, bx.v, by.v);
  return c;
}

// Next to an end of the edge (within 2^-10 of its length from the origin) the rounding of dx and dy
// swamps that end's small coordinates, and num = ax dy - ay dx loses them: the edge's contribution
// changes over distances of that end's size, its partials faster, and the two edges at the end would see
// the origin in different places (the partials' error grows like the rounding over the distance
// squared). There num is the cross product of the ends themselves.
template <class Num>
bool end_next_to_origin(const Num& ax, const Num& ay, const Num& bx, const Num& by, double length) {
  const double near = length * 0x1p-10;
  return (std::abs(value_of(ax)) < near && std::abs(value_of(ay)) < near) ||
         (std::abs(value_of(bx)) < near && std::abs(value_of(by)) < near);
}

template <class Num>
EdgeLine<Num> edge_line(const Num& ax, const Num& ay, const Num& bx, const Num& by) {
  using math::hypot;
  const Num dx = bx - ax, dy = by - ay;
  EdgeLine<Num> e;
  e.length = hypot(dx, dy);
  if (value_of(e.length) == 0.0) return e;
  e.num = end_next_to_origin(ax, ay, bx, by, value_of(e.length)) ? exact_cross(ax, ay, bx, by) : ax * dy - ay * dx;
  e.s = e.num / e.length;
  e.ta = (ay * dy + ax * dx) / e.length;
  e.tb = (by * dy + bx * dx) / e.length;
  return e;
}

// Whether the origin lies on the edge itself: on its line, between its ends (an end included).
template <class Num>
bool origin_on_edge(const EdgeLine<Num>& e) {
  return value_of(e.length) != 0.0 && value_of(e.s) == 0.0 && !(value_of(e.ta) > 0.0) && !(value_of(e.tb) < 0.0);
}

// Signed contribution of the edge; positive when the origin lies to its left.
template <class Num>
Num edge_line_mass(const EdgeLine<Num>& e) {
  using std::abs;
  auto v = [](const Num& x) { return value_of(x); };
  if (v(e.length) == 0.0) return constant<Num>(0.0);
  const Num h = abs(e.s);
  Num m = constant<Num>(0.0);
  if (v(e.ta) < 0.0 && v(e.tb) > 0.0)
    m = gauss_wedge_mass(h, constant<Num>(0.0), e.tb) + gauss_wedge_mass(h, constant<Num>(0.0), -e.ta);
  else if (v(e.tb) <= 0.0)
    m = gauss_wedge_mass(h, -e.tb, -e.ta);
  else
    m = gauss_wedge_mass(h, e.ta, e.tb);
  return v(e.s) >= 0.0 ? m : -m;
}

// The derivative of an edge's triangle with the origin where the origin lies on the edge's line or next
// to it: the Gaussian mass of the triangle (origin, A, B) is num K for the edge's cross product num, K
// the integral over the unit simplex of phi(alpha A + beta B), and where num is zero only K num' remains.
// For A and B on a line through the origin, at offsets ta < tb, K reduces to one variable:
// K = (I(tb) - I(ta)) / (2 pi (tb - ta)), with the odd function
// I(x) = integral from 0 to x of exp(-u^2/2) (1 - u/x) du = sqrt(pi/2) erf(x/sqrt 2) - (1 - exp(-x^2/2))/x.
inline double triangle_factor(double ta, double tb, double length) {
  auto I = [](double x) {
    if (x == 0.0) return 0.0;
    return 1.2533141373155003 * math::erf(x * 0.7071067811865476) + math::expm1(-0.5 * (x * x)) / x;
  };
  return (I(tb) - I(ta)) / (6.283185307179586 * length);
}

// The edges whose contributions' partials come from their triangles: those whose line passes through
// the origin (their wedges carry none), and those with an end within 2^-26 of their length of it (in
// both offsets), where the wedges' partials and the angle's grow like one over that distance and cancel.
template <class Num>
bool triangle_edge(const EdgeLine<Num>& e) {
  const double length = value_of(e.length), near = length * 0x1p-26;
  if (length == 0.0) return false;
  if (value_of(e.s) == 0.0) return true;
  return std::abs(value_of(e.s)) <= near &&
         (std::abs(value_of(e.ta)) <= near || std::abs(value_of(e.tb)) <= near);
}

// Whether the edge crosses the ray from the origin along the positive first axis (a vertex on the axis
// counts as below it). The side of the crossing is read from the edge's own signed distance where it
// has one, so that the inside test and the edge's contribution agree also when the origin lies within
// rounding of the edge.
inline bool crosses_first_axis(double a1, double a2, double b1, double b2, double s) {
  if ((a2 > 0.0) == (b2 > 0.0)) return false;
  if (s != 0.0 && std::isfinite(s)) return (b2 > 0.0) == (s > 0.0);
  return a1 + (b1 - a1) * ((0.0 - a2) / (b2 - a2)) > 0.0;
}

Status gaussian_polygon_fwd(FrameOperands& ops, ElementType type);
Status gaussian_polygon_vjp(FrameOperands& ops, ElementType type);

}  // namespace corvane::physics
