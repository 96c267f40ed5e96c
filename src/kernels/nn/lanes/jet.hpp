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
#include <cstddef>

#include "kernels/nn/lanes/lanes.hpp"

namespace corvane::nn {

// A constant jet (a parameter, a literal, a program constant).
template <class J = Jet2>
constexpr J jet_const(double v) {
  return J{v, {}, {}};
}

// x + b with b constant: only the value moves.
template <class V>
constexpr JetOf<V> add_const(const JetOf<V>& x, double b) {
  return {x.c0 + b, x.c1, x.c2};
}

// y = f(x) from f0 = f(x0), f1 = f'(x0), f2 = f''(x0).
template <class V>
constexpr JetOf<V> pointwise(const JetOf<V>& x, double f0, double f1, double f2) {
  return {f0, x.c1 * spread<V>(f1), spread<V>(f1) * x.c2 + (spread<V>(0.5 * f2) * x.c1) * x.c1};
}

// The jet of f' along x from f1 = f'(x0), f2 = f''(x0), f3 = f'''(x0).
template <class V>
constexpr JetOf<V> derivative_jet(const JetOf<V>& x, double f1, double f2, double f3) {
  return {f1, spread<V>(f2) * x.c1, spread<V>(f2) * x.c2 + (spread<V>(0.5 * f3) * x.c1) * x.c1};
}

// 1 / q: f' = -1/q0^2, f'' = 2/q0^3.
template <class V>
JetOf<V> reciprocal_jet(const JetOf<V>& q) {
  const double w0 = 1.0 / q.c0;
  const double n = (-w0) * w0;
  const double h = (((w0 + w0) * w0) * w0) * 0.5;
  return {w0, spread<V>(n) * q.c1, spread<V>(n) * q.c2 + (q.c1 * spread<V>(h)) * q.c1};
}

// sqrt(a): f' = 0.5/u, f'' = -0.25/u^3.
template <class V>
JetOf<V> sqrt_jet(const JetOf<V>& a) {
  const double u = std::sqrt(a.c0);
  const double g = 0.5 / u;
  return {u, a.c1 * spread<V>(g),
          ((spread<V>((-0.25 / ((u * u) * u)) * 0.5) * a.c1) * a.c1) + a.c2 * spread<V>(g)};
}

// exp(z) from m = exp(z0), however m was formed.
template <class V>
constexpr JetOf<V> exp_jet_from(const JetOf<V>& z, double m) {
  const V mv = spread<V>(m);
  return {m, z.c1 * mv, z.c1 * (z.c1 * spread<V>(m * 0.5)) + z.c2 * mv};
}

// a / b as a * (1 / b).
template <class V>
JetOf<V> jet_div(const JetOf<V>& a, const JetOf<V>& b) {
  return a * reciprocal_jet(b);
}

// Entry 2 of the product s * x of a cotangent jet and a forward jet: the cotangent of a constant
// factor p of y = p x.
constexpr double pairing(Jet2 s, Jet2 x) { return (s.c0 * x.c2 + s.c1 * x.c1) + s.c2 * x.c0; }

// The cotangent jets of several directions at once: every entry has a lane per direction (the first
// entry too, since the seed differs by direction), while the forward jets they meet share their value.
// Lane l takes the steps of the Jet2 cotangent of direction l, so both give the same bits.
template <class V>
struct CotangentOf {
  V c0{}, c1{}, c2{};
};
template <std::size_t L>
using CotangentLanes = CotangentOf<Lanes<double, L>>;

template <class V>
constexpr CotangentOf<V> operator+(const CotangentOf<V>& a, const CotangentOf<V>& b) {
  return {a.c0 + b.c0, a.c1 + b.c1, a.c2 + b.c2};
}
template <class V>
constexpr CotangentOf<V>& operator+=(CotangentOf<V>& a, const CotangentOf<V>& b) {
  return a = a + b;
}
template <class V>
constexpr CotangentOf<V> operator*(double k, const CotangentOf<V>& a) {
  const V kv = spread<V>(k);
  return {kv * a.c0, kv * a.c1, kv * a.c2};
}
// The truncated product s * x of a cotangent jet and a forward jet, in the steps of Jet2's product.
template <class V>
constexpr CotangentOf<V> operator*(const CotangentOf<V>& s, const JetOf<V>& x) {
  const V x0 = spread<V>(x.c0);
  return {s.c0 * x0, s.c0 * x.c1 + s.c1 * x0, (s.c0 * x.c2 + s.c1 * x.c1) + s.c2 * x0};
}
// pairing() of every lane.
template <class V>
constexpr V pairing(const CotangentOf<V>& s, const JetOf<V>& x) {
  return (s.c0 * x.c2 + s.c1 * x.c1) + s.c2 * spread<V>(x.c0);
}

}  // namespace corvane::nn
