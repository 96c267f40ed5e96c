#pragma once
// Probability that a bivariate normal draw falls inside a polygon. The ring is whitened (mapped into
// standard-normal coordinates by the lower factor L of the covariance L L^T), and the mass is the
// indicator of the origin minus, with the ring's orientation, one signed contribution per edge: the
// standard-normal mass beyond the edge's line inside the angle the edge subtends at the origin,
//   exp(-h^2/2) / (2 pi) * integral from a/h to b/h of exp(-h^2 t^2 / 2) / (1 + t^2) dt,
// integrated with the 48-point Gauss-Legendre rule in panels: up to 45 degrees from the perpendicular
// in t, beyond it in sigma = h / offset over doubling panels, each part cut where the Gaussian factor
// has fallen below exp(-40) of its start.
//
// The wedge is one template over the number type: plain f64 for the mass, forward-mode duals for its
// gradient (cut points and interior panel bounds enter the duals as constants).

#include <cmath>
#include <cstdint>

#include "base/error.hpp"
#include "kernels/buffers.hpp"
#include "kernels/physics/number.hpp"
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

// Mass beyond a line at distance h from the origin between the offsets a < b along it.
template <class Num>
Num gauss_wedge_mass(const Num& h, const Num& a, const Num& b) {
  auto v = [](const Num& x) { return value_of(x); };
  if (v(h) == 0.0) return constant<Num>(v(a) == 0.0 ? 0.25 : 0.0);  // a quarter plane when the wedge starts at the foot
  const Num e = gauss_half_square(h);
  const double hv = v(h), cut = 80.0 / (hv * hv);
  Num s = constant<Num>(0.0);
  if (v(a) < hv) {  // up to 45 degrees, in t = offset / h
    const Num t0 = a / h;
    const Num top = v(b) >= hv ? constant<Num>(1.0) : b / h;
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

// Signed contribution of the whitened edge A -> B; positive when the origin lies to its left.
template <class Num>
Num gauss_edge_mass(const Num& ax, const Num& ay, const Num& bx, const Num& by) {
  using math::hypot, std::abs;
  auto v = [](const Num& x) { return value_of(x); };
  const Num dx = bx - ax, dy = by - ay;
  const Num length = hypot(dx, dy);
  if (v(length) == 0.0) return constant<Num>(0.0);
  const Num s = (ax * dy - ay * dx) / length;
  const Num ta = (ay * dy + ax * dx) / length;  // offsets of A and B from the foot of the perpendicular
  const Num tb = (by * dy + bx * dx) / length;
  const Num h = abs(s);
  Num m = constant<Num>(0.0);
  if (v(ta) < 0.0 && v(tb) > 0.0)
    m = gauss_wedge_mass(h, constant<Num>(0.0), tb) + gauss_wedge_mass(h, constant<Num>(0.0), -ta);
  else if (v(tb) <= 0.0)
    m = gauss_wedge_mass(h, -tb, -ta);
  else
    m = gauss_wedge_mass(h, ta, tb);
  return v(s) >= 0.0 ? m : -m;
}

Status gaussian_polygon_fwd(FrameOperands& ops, ElementType type);
Status gaussian_polygon_vjp(FrameOperands& ops, ElementType type);

}  // namespace corvane::physics
