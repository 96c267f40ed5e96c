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

// Lanes of plain numbers or of duals: one evaluation per lane.
template <class Num>
struct OnLanes : std::bool_constant<is_lanes_v<Num>> {};
template <std::size_t N, class V>
struct OnLanes<Dual<N, V>> : std::bool_constant<is_lanes_v<V>> {};
template <class Num>
inline constexpr bool on_lanes_v = OnLanes<Num>::value;

inline double value_of(double x) { return x; }

template <std::size_t N, class V>
V value_of(const Dual<N, V>& x) {
  return x.v;
}

template <class V>
  requires is_lanes_v<V>
V value_of(V x) {
  return x;
}

// The value of a number that every lane shares (a parameter of the whole row).
inline double shared_value(double x) { return x; }

template <std::size_t N, class V>
double shared_value(const Dual<N, V>& x) {
  if constexpr (math::is_scalar_v<V>)
    return x.v;
  else
    return x.v[0];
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

// a where m holds, b elsewhere, lane by lane (value and every partial).
template <class M, class V>
  requires is_lanes_v<V>
V select_lanes(M m, V a, V b) {
  return math::select(m, a, b);
}

template <class M, std::size_t N, class V>
Dual<N, V> select_lanes(M m, const Dual<N, V>& a, const Dual<N, V>& b) {
  Dual<N, V> r;
  r.v = math::select(m, a.v, b.v);
  for (std::size_t k = 0; k < N; ++k) r.d[k] = math::select(m, a.d[k], b.d[k]);
  return r;
}

// A number that depends on no differentiated input; lanes take c as it is (a -0 stays -0).
template <class Num>
Num constant(double c) {
  if constexpr (std::is_same_v<Num, double>) {
    return c;
  } else if constexpr (is_lanes_v<Num>) {
    Num r;
    for (std::size_t j = 0; j < sizeof(Num) / sizeof(double); ++j) r[j] = c;
    return r;
  } else {
    return Num::constant(c);
  }
}

// The same dual number in every lane.
template <class V, std::size_t N>
Dual<N, V> lanes_of(const Dual<N>& x) {
  Dual<N, V> r;
  r.v = constant<V>(x.v);
  for (std::size_t k = 0; k < N; ++k) r.d[k] = constant<V>(x.d[k]);
  return r;
}

}  // namespace corvane::physics
