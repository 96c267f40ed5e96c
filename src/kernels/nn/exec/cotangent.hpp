#pragma once
// What one reverse rule needs of its element beyond element.hpp, so a lane group and a jet run the
// same steps: the parameter cotangents (a lane group per parameter, or the f64 entry 2 of the
// cotangent jet), a function's slope at an element, and the physics block's zero-skipping and routed
// contributions. A product of
// a cotangent and a forward element keeps the jet's order, cotangent first (a lane product is the
// same either way, a truncated jet product is not).

#include <cstddef>
#include <type_traits>

#include "kernels/nn/lanes/element.hpp"
#include "kernels/nn/lanes/jet.hpp"
#include "kernels/nn/lanes/lanes.hpp"
#include "kernels/nn/lanes/scalar.hpp"

namespace corvane::nn {

// A parameter's cotangent as one rule forms it: the lane group, or f64 (entry 2 of a cotangent jet).
template <class E>
using ParamCotangent = std::conditional_t<is_jet_v<E>, double, E>;

// The cotangent of a factor p of y = p x: s x per lane, or the pairing of the cotangent jet s with x.
template <class E>
ParamCotangent<E> factor_cotangent(const E& s, const E& x) {
  if constexpr (is_jet_v<E>)
    return pairing(s, x);
  else
    return x * s;
}

// A parameter's cotangent times a constant: per lane with k rounded to the lane scalar, or in f64.
template <class G>
G cotangent_scaled(const G& g, double k) {
  if constexpr (std::is_same_v<G, double>)
    return g * k;
  else
    return scaled(g, k);
}

// x k for a constant element k: per lane, or k's value times every coefficient (never the truncated
// product with a constant jet); x may be a parameter's f64 cotangent.
template <class E>
E times_constant(const E& x, const E& k) {
  if constexpr (is_jet_v<E>)
    return k.c0 * x;
  else
    return x * k;
}
template <class V>
double times_constant(double x, const JetOf<V>& k) {
  return x * k.c0;
}

// g += s for a parameter added into the output: the lane group, or entry 2 of the cotangent jet.
template <class E, class G>
void add_term(G& g, const E& s) {
  if constexpr (is_jet_v<E>)
    g += s.c2;
  else
    g = g + s;
}

// g += the cotangent of a factor p of y = p x: s x per lane, or the pairing of the cotangent jet s
// with the forward jet x.
template <class E, class G>
void add_factor(G& g, const E& s, const E& x) {
  g = g + factor_cotangent(s, x);
}

// add_factor times a constant k: (s x) k per lane with k rounded to the lane scalar, or the pairing
// times k.
template <class E, class G>
void add_factor_scaled(G& g, const E& s, const E& x, double k) {
  g = g + cotangent_scaled(factor_cotangent(s, x), k);
}

// f' at x for a function given by its derivatives (f, f', f'', f''') at a double: per lane at the
// widened lane, rounded once to the lane scalar, or the derivative jet of f' along x.
template <class E, class Derivatives>
E slope_at(const E& x, Derivatives&& d) {
  if constexpr (is_jet_v<E>) {
    const Derivatives4 v = d(x.c0);
    return derivative_jet(x, v[1], v[2], v[3]);
  } else {
    using S = typename E::scalar;
    E r;
    for (std::size_t l = 0; l < E::lanes; ++l) r.v[l] = static_cast<S>(d(static_cast<double>(x.v[l]))[1]);
    return r;
  }
}

// acc += g d, or nothing where g is exactly zero: per lane, or for the whole cotangent jet (an
// infinite derivative at a register nobody reads must not turn the cotangents into NaN).
template <class E>
void add_contribution(E& acc, const E& g, const E& d) {
  if constexpr (is_jet_v<E>) {
    if (g.c0 != 0.0 || g.c1 != 0.0 || g.c2 != 0.0) acc += g * d;
  } else {
    for (std::size_t l = 0; l < E::lanes; ++l) acc.v[l] = g.v[l] == 0 ? acc.v[l] : acc.v[l] + g.v[l] * d.v[l];
  }
}

// yes += g where test(a, b) holds, else no += g: per lane, or the whole jet by the values (yes and
// no may be one element).
template <class E, class Test>
void add_routed(E& yes, E& no, const E& g, const E& a, const E& b, Test&& test) {
  if constexpr (is_jet_v<E>) {
    E& to = test(a.c0, b.c0) ? yes : no;
    to += g;
  } else {
    for (std::size_t l = 0; l < E::lanes; ++l) {
      E& to = test(a.v[l], b.v[l]) ? yes : no;
      to.v[l] = to.v[l] + g.v[l];
    }
  }
}

// A parameter's cotangent over one rule's loop: a lane group sums the terms from zero in `acc` and
// adds the total at sum_done; a jet adds each term's entry 2 into the cotangent as it comes (acc
// unused). A null target takes nothing.
template <class E, class G>
void sum_term(E& acc, G* target, const E& s) {
  if constexpr (is_jet_v<E>) {
    if (target) add_term(*target, s);
  } else {
    acc = acc + s;
  }
}
template <class E, class G>
void sum_factor(E& acc, G* target, const E& s, const E& x) {
  if constexpr (is_jet_v<E>) {
    if (target) add_factor(*target, s, x);
  } else {
    acc = acc + factor_cotangent(s, x);
  }
}
template <class E, class G>
void sum_done(G* target, const E& acc) {
  if constexpr (!is_jet_v<E>)
    if (target) *target = *target + acc;
}

}  // namespace corvane::nn
