#pragma once
// The two number types the family's formulas are written over: plain f64, and forward-mode duals
// whose values are computed by the very same operations.

#include <cstddef>
#include <type_traits>

#include "math/dual.hpp"

namespace corvane::physics {

inline double value_of(double x) { return x; }

template <std::size_t N>
double value_of(const Dual<N>& x) {
  return x.v;
}

// A number that depends on no differentiated input.
template <class Num>
Num constant(double c) {
  if constexpr (std::is_same_v<Num, double>)
    return c;
  else
    return Num::constant(c);
}

}  // namespace corvane::physics
