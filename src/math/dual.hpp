#pragma once
// Forward-mode dual numbers: a value and N partial derivatives with respect to N seeded inputs, all
// f64 (f32 kernels widen before they differentiate). Gradient kernels evaluate their forward formula
// once more on Duals and read every partial of the result from that one pass.
//
// Rules every user keeps:
// - decisions (comparisons, branches, clamps, minima, maxima, floors) look at values only;
// - every partial is formed by its rule, zero partials included, so an infinite or NaN factor turns a
//   zero partial into NaN; callers that must avoid such a factor test the value first (a square root
//   only of a value known positive, a quotient only by a value known non-zero);
// - a branch that returns a fixed number returns that constant, all partials zero;
// - sums over many items are taken on the extracted partials with the deterministic sums, not here.
//
// Elementary functions come from <cmath>; hypot is the library's, bit for bit (planar_hypot).

#include <array>
#include <cmath>
#include <cstddef>

#include "math/atan.hpp"
#include "math/elementary.hpp"
#include "math/hypot.hpp"
#include "math/pow.hpp"
#include "math/trig.hpp"

namespace corvane {

// V is double, or a vector of f64 lanes (math/value.hpp) that carries one dual number per lane through
// the same operations (the functions below up to pow; the others take one number).
template <std::size_t N, class V = double>
struct Dual {
  static_assert(N >= 1, "a dual number carries at least one partial");
  static constexpr std::size_t size = N;

  V v{};
  std::array<V, N> d{};

  // A number that depends on none of the seeded inputs.
  static constexpr Dual constant(double c) {
    Dual r;
    if constexpr (math::is_scalar_v<V>) {
      r.v = c;
    } else {
      for (std::size_t j = 0; j < sizeof(V) / sizeof(double); ++j) r.v[j] = c;
    }
    return r;
  }
  // The k-th seeded input: partial k is 1, the others 0.
  static constexpr Dual seeded(V x, std::size_t k) {
    Dual r;
    r.v = x;
    if constexpr (math::is_scalar_v<V>)
      r.d[k] = 1.0;
    else
      r.d[k] = r.d[k] + 1.0;
    return r;
  }

  V value() const { return v; }
  V partial(std::size_t k) const { return d[k]; }

  Dual& operator+=(const Dual& b) {
    v = v + b.v;
    for (std::size_t k = 0; k < N; ++k) d[k] = d[k] + b.d[k];
    return *this;
  }
  Dual& operator-=(const Dual& b) {
    v = v - b.v;
    for (std::size_t k = 0; k < N; ++k) d[k] = d[k] - b.d[k];
    return *this;
  }
  Dual& operator+=(double c) {
    v = v + c;
    return *this;
  }
  Dual& operator-=(double c) {
    v = v - c;
    return *this;
  }
  Dual& operator*=(double c) {
    v = c * v;
    for (std::size_t k = 0; k < N; ++k) d[k] = c * d[k];
    return *this;
  }
};

// Each result partial is f(k); the value is given.
template <std::size_t N, class V, class F>
Dual<N, V> dual_from(V value, F&& partial) {
  Dual<N, V> r;
  r.v = value;
  for (std::size_t k = 0; k < N; ++k) r.d[k] = partial(k);
  return r;
}

// ---- sums and differences ----

template <std::size_t N, class V>
Dual<N, V> operator+(const Dual<N, V>& a, const Dual<N, V>& b) {
  return dual_from<N>(a.v + b.v, [&](std::size_t k) { return a.d[k] + b.d[k]; });
}
template <std::size_t N, class V>
Dual<N, V> operator-(const Dual<N, V>& a, const Dual<N, V>& b) {
  return dual_from<N>(a.v - b.v, [&](std::size_t k) { return a.d[k] - b.d[k]; });
}
template <std::size_t N, class V>
Dual<N, V> operator-(const Dual<N, V>& a) {
  return dual_from<N>(-a.v, [&](std::size_t k) { return -a.d[k]; });
}
template <std::size_t N, class V>
Dual<N, V> operator+(const Dual<N, V>& a, double c) {
  Dual<N, V> r = a;
  r.v = a.v + c;
  return r;
}
template <std::size_t N, class V>
Dual<N, V> operator+(double c, const Dual<N, V>& a) {
  Dual<N, V> r = a;
  r.v = c + a.v;
  return r;
}
template <std::size_t N, class V>
Dual<N, V> operator-(const Dual<N, V>& a, double c) {
  Dual<N, V> r = a;
  r.v = a.v - c;
  return r;
}
template <std::size_t N, class V>
Dual<N, V> operator-(double c, const Dual<N, V>& a) {
  return dual_from<N>(c - a.v, [&](std::size_t k) { return -a.d[k]; });
}

// ---- products and quotients ----

template <std::size_t N, class V>
Dual<N, V> operator*(double c, const Dual<N, V>& a) {
  return dual_from<N>(c * a.v, [&](std::size_t k) { return c * a.d[k]; });
}
template <std::size_t N, class V>
Dual<N, V> operator*(const Dual<N, V>& a, double c) {
  return dual_from<N>(a.v * c, [&](std::size_t k) { return a.d[k] * c; });
}
template <std::size_t N, class V>
Dual<N, V> operator/(const Dual<N, V>& a, double c) {
  return dual_from<N>(a.v / c, [&](std::size_t k) { return a.d[k] / c; });
}
// A square is a * a: the rule gives 2 a a' only up to the rounding of the sum of the two terms.
template <std::size_t N, class V>
Dual<N, V> operator*(const Dual<N, V>& a, const Dual<N, V>& b) {
  return dual_from<N>(a.v * b.v, [&](std::size_t k) { return a.d[k] * b.v + a.v * b.d[k]; });
}
// No test for a zero divisor: callers decide by value before dividing.
template <std::size_t N, class V>
Dual<N, V> operator/(const Dual<N, V>& a, const Dual<N, V>& b) {
  const V q = a.v / b.v;
  return dual_from<N>(q, [&](std::size_t k) { return (a.d[k] - q * b.d[k]) / b.v; });
}
template <std::size_t N, class V>
Dual<N, V> operator/(double c, const Dual<N, V>& b) {
  const V q = c / b.v;
  return dual_from<N>(q, [&](std::size_t k) { return (0.0 - q * b.d[k]) / b.v; });
}

// ---- elementary functions ----

// At a zero value the factor 0.5 / s is +inf: a zero partial becomes NaN, any other one infinite.
template <std::size_t N, class V>
Dual<N, V> sqrt(const Dual<N, V>& a) {
  const V s = math::sqrt(a.v);
  const V f = 0.5 / s;
  return dual_from<N>(s, [&](std::size_t k) { return a.d[k] * f; });
}
template <std::size_t N, class V>
Dual<N, V> exp(const Dual<N, V>& a) {
  const V e = math::exp(a.v);
  return dual_from<N>(e, [&](std::size_t k) { return a.d[k] * e; });
}
// Partials a'/a, as a quotient (not a product with 1/a).
template <std::size_t N, class V>
Dual<N, V> log(const Dual<N, V>& a) {
  return dual_from<N>(math::log(a.v), [&](std::size_t k) { return a.d[k] / a.v; });
}
template <std::size_t N, class V>
Dual<N, V> sin(const Dual<N, V>& a) {
  const V c = math::cos(a.v);
  return dual_from<N>(math::sin(a.v), [&](std::size_t k) { return c * a.d[k]; });
}
template <std::size_t N, class V>
Dual<N, V> cos(const Dual<N, V>& a) {
  const V s = -math::sin(a.v);
  return dual_from<N>(math::cos(a.v), [&](std::size_t k) { return s * a.d[k]; });
}
// The factor 1 - z z is formed from z as stored.
template <std::size_t N>
Dual<N> tanh(const Dual<N>& a) {
  const double z = math::tanh(a.v);
  const double f = 1.0 - z * z;
  return dual_from<N>(z, [&](std::size_t k) { return f * a.d[k]; });
}
// atan2(y, x) with y the ordinate. Adding a constant (2 pi) later leaves the partials alone.
template <std::size_t N>
Dual<N> atan2(const Dual<N>& y, const Dual<N>& x) {
  const double den = x.v * x.v + y.v * y.v;
  return dual_from<N>(math::atan2(y.v, x.v),
                      [&](std::size_t k) { return (x.v * y.d[k] - y.v * x.d[k]) / den; });
}
// A zero length has zero partials (not NaN); a NaN length gives NaN partials.
template <std::size_t N>
Dual<N> hypot(const Dual<N>& a, const Dual<N>& b) {
  const double h = planar_hypot(a.v, b.v);
  const double r = h == 0.0 ? 0.0 : 1.0 / h;
  return dual_from<N>(h, [&](std::size_t k) { return (a.v * a.d[k] + b.v * b.d[k]) * r; });
}
// Decided by the value: -0.0 and NaN stay as they are.
template <std::size_t N>
Dual<N> abs(const Dual<N>& a) {
  return a.v < 0.0 ? -a : a;
}

// pow(a, b) with both operands carried. The logarithmic term ln(a) a^b b' enters only the slots in
// which b has a non-zero partial, so a base at or below zero (NaN or infinite logarithm) spoils only
// those; a NaN exponent partial is non-zero and propagates.
template <std::size_t N, class V>
Dual<N, V> pow(const Dual<N, V>& a, const Dual<N, V>& b) {
  const math::PowBase<V> base = math::pow_base(a.v);
  const V p = math::pow(base, b.v);
  const V log_term = math::log(a.v) * p;
  const V base_term = math::pow(base, V(b.v - 1.0)) * b.v;
  return dual_from<N>(p, [&](std::size_t k) {
    V t;
    if constexpr (math::is_scalar_v<V>)
      t = b.d[k] != 0.0 ? log_term * b.d[k] : 0.0;
    else
      t = math::select(b.d[k] != 0.0, log_term * b.d[k], V{});
    return t + a.d[k] * base_term;
  });
}

// ---- choices by value ----

template <std::size_t N>
const Dual<N>& select(bool first, const Dual<N>& a, const Dual<N>& b) {
  return first ? a : b;
}
// The larger (smaller) by value, with the NaN rule of floors and running extrema: a NaN first operand
// yields the second (max(v, bound) is the bound when v is NaN), a NaN second operand never wins, and a
// tie keeps the first.
template <std::size_t N>
Dual<N> max(const Dual<N>& a, const Dual<N>& b) {
  if (b.v > a.v || (std::isnan(a.v) && !std::isnan(b.v))) return b;
  return a;
}
template <std::size_t N>
Dual<N> min(const Dual<N>& a, const Dual<N>& b) {
  if (b.v < a.v || (std::isnan(a.v) && !std::isnan(b.v))) return b;
  return a;
}
template <std::size_t N>
Dual<N> max(const Dual<N>& a, double bound) {
  return max(a, Dual<N>::constant(bound));
}
template <std::size_t N>
Dual<N> min(const Dual<N>& a, double bound) {
  return min(a, Dual<N>::constant(bound));
}
// lo <= hi; a NaN value comes out as lo.
template <std::size_t N>
Dual<N> clamp(const Dual<N>& a, double lo, double hi) {
  return min(max(a, lo), hi);
}

}  // namespace corvane
