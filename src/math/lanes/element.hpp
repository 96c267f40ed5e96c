#pragma once
// What one operation body needs of its element beyond + - and *, so a lane group and a jet run the
// same steps: a program or parameter constant as an element, a scaling by a constant, and the
// reciprocal. A lane group rounds the constant to its scalar once; a jet takes it as a constant jet
// and scales every coefficient (never the truncated product with a constant jet, whose 0 * inf and
// -0 + 0 would change the bits).

#include <type_traits>

#include "math/lanes/jet.hpp"
#include "math/lanes/lanes.hpp"

namespace corvane::nn {

template <class E>
E constant(double v) {
  if constexpr (is_jet_v<E>)
    return jet_const<E>(v);
  else
    return E::splat(static_cast<typename E::scalar>(v));
}

// x k: per lane with k rounded to the lane scalar, or k times every jet coefficient.
template <class E>
E scaled(const E& x, double k) {
  if constexpr (is_jet_v<E>)
    return k * x;
  else
    return x * E::splat(static_cast<typename E::scalar>(k));
}

// 1 / x: per lane, or the reciprocal jet.
template <class E>
E reciprocal(const E& x) {
  if constexpr (is_jet_v<E>)
    return reciprocal_jet(x);
  else
    return E::splat(typename E::scalar(1)) / x;
}

}  // namespace corvane::nn
