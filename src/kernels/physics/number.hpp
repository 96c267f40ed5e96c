#pragma once
// The number types the family's formulas are written over: plain f64, forward-mode duals whose values
// are computed by the very same operations, and vectors of f64 lanes (math/value.hpp) that run one
// evaluation per lane with the operations of the plain one.

#include <cstddef>
#include <type_traits>

#include "math/dual.hpp"
#include "math/value.hpp"

namespace corvane::physics {

template <class Num>
inline constexpr bool is_lanes_v = !std::is_same_v<Num, double> && math::F64Value<Num>;

inline double value_of(double x) { return x; }

template <std::size_t N>
double value_of(const Dual<N>& x) {
  return x.v;
}

template <class V>
  requires is_lanes_v<V>
V value_of(V x) {
  return x;
}

// The value of a number that every lane shares (a parameter of the whole row).
inline double shared_value(double x) { return x; }

template <std::size_t N>
double shared_value(const Dual<N>& x) {
  return x.v;
}

template <class V>
  requires is_lanes_v<V>
double shared_value(V x) {
  return x[0];
}

// Whether a test holds for the one number, or for any lane.
inline bool any_lane(bool m) { return m; }

template <class M>
bool any_lane(M m) {
  bool any = false;
  for (std::size_t j = 0; j < sizeof(M) / sizeof(m[0]); ++j) any |= m[j] != 0;
  return any;
}

// A number that depends on no differentiated input.
template <class Num>
Num constant(double c) {
  if constexpr (std::is_same_v<Num, double>)
    return c;
  else if constexpr (is_lanes_v<Num>)
    return math::splat<Num>(c);
  else
    return Num::constant(c);
}

}  // namespace corvane::physics
