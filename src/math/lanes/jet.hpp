#pragma once
// Second-order Taylor jets: x(t) = x0 + x1 t + x2 t^2, truncated after t^2, every coefficient an
// f64 rounded on its own (no fused steps). The forms below are what the jet executors compose: sums
// and the truncated product (lanes.hpp), constant terms, plain scalings, the pointwise rule of a
// scalar function with known derivatives and its shared instances (reciprocal, square root, and
// exponential from its value), and the reverse forms.
//
// Reverse forms: a cotangent jet stores the cotangents of (x2, x1, x0) in that order, so the
// cotangent of x under y = f(x) is the truncated product s * F with F the jet of f' along x (the
// `derivative_jet`), and every plain reverse rule becomes the jet reverse when evaluated in jet
// arithmetic. A parameter is a constant jet: its cotangent is entry 2 of s * x (`pairing`).

#include <cmath>

#include "math/lanes/lanes.hpp"

namespace corvane::nn {

// A constant jet (a parameter, a literal, a program constant).
constexpr Jet2 jet_const(double v) { return Jet2{v, 0.0, 0.0}; }

// x + b with b constant: only the value moves.
constexpr Jet2 add_const(Jet2 x, double b) { return Jet2{x.c0 + b, x.c1, x.c2}; }

// y = f(x) from f0 = f(x0), f1 = f'(x0), f2 = f''(x0).
constexpr Jet2 pointwise(Jet2 x, double f0, double f1, double f2) {
  return Jet2{f0, x.c1 * f1, f1 * x.c2 + ((0.5 * f2) * x.c1) * x.c1};
}

// The jet of f' along x from f1 = f'(x0), f2 = f''(x0), f3 = f'''(x0).
constexpr Jet2 derivative_jet(Jet2 x, double f1, double f2, double f3) {
  return Jet2{f1, f2 * x.c1, f2 * x.c2 + ((0.5 * f3) * x.c1) * x.c1};
}

// 1 / q: f' = -1/q0^2, f'' = 2/q0^3.
inline Jet2 reciprocal_jet(Jet2 q) {
  const double w0 = 1.0 / q.c0;
  const double n = (-w0) * w0;
  const double h = (((w0 + w0) * w0) * w0) * 0.5;
  return Jet2{w0, n * q.c1, n * q.c2 + (q.c1 * h) * q.c1};
}

// sqrt(a): f' = 0.5/u, f'' = -0.25/u^3.
inline Jet2 sqrt_jet(Jet2 a) {
  const double u = std::sqrt(a.c0);
  const double g = 0.5 / u;
  return Jet2{u, a.c1 * g, (((-0.25 / ((u * u) * u)) * 0.5) * a.c1) * a.c1 + a.c2 * g};
}

// exp(z) from m = exp(z0), however m was formed.
constexpr Jet2 exp_jet_from(Jet2 z, double m) {
  return Jet2{m, z.c1 * m, z.c1 * (z.c1 * (m * 0.5)) + z.c2 * m};
}

// a / b as a * (1 / b).
inline Jet2 jet_div(Jet2 a, Jet2 b) { return a * reciprocal_jet(b); }

// Entry 2 of the product s * x of a cotangent jet and a forward jet: the cotangent of a constant
// factor p of y = p x.
constexpr double pairing(Jet2 s, Jet2 x) { return (s.c0 * x.c2 + s.c1 * x.c1) + s.c2 * x.c0; }

}  // namespace corvane::nn
