#pragma once
// What one operation body needs of its element beyond + - and *, so a lane group and a jet run the
// same steps: a program or parameter constant as an element, a scaling by a constant, a shift by a
// constant, the step that adds a product, a routing on values, and the reciprocal. A lane group
// rounds the constant to its scalar once; a jet takes it as a constant jet, scales every coefficient
// and shifts only the value (never the truncated product with a constant jet, whose 0 * inf and
// -0 + 0 would change the bits).

#include <cmath>
#include <cstddef>
#include <type_traits>

#include "kernels/nn/lanes/jet.hpp"
#include "kernels/nn/lanes/lanes.hpp"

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

// x + b: per lane with b rounded to the lane scalar, or b added to the jet's value.
template <class E>
E shifted(const E& x, double b) {
  if constexpr (is_jet_v<E>)
    return add_const(x, b);
  else
    return x + E::splat(static_cast<typename E::scalar>(b));
}

// acc + x w: per lane with w rounded to the lane scalar (f32 lanes fuse the step, one rounding), or
// the jet scaled by w and added.
template <class E>
E add_product(const E& acc, const E& x, double w) {
  if constexpr (is_jet_v<E>) {
    return acc + w * x;
  } else {
    using S = typename E::scalar;
    const S ws = static_cast<S>(w);
    E r;
    for (std::size_t l = 0; l < E::lanes; ++l) {
      if constexpr (std::is_same_v<S, float>)
        r.v[l] = std::fma(x.v[l], ws, acc.v[l]);
      else
        r.v[l] = acc.v[l] + x.v[l] * ws;
    }
    return r;
  }
}

// Per lane, or on the jet's values: `yes` where test(a, b) holds, else `no` (whole jets are routed).
template <class E, class Test>
E select_where(const E& a, const E& b, const E& yes, const E& no, Test&& test) {
  if constexpr (is_jet_v<E>) {
    return test(a.c0, b.c0) ? yes : no;
  } else {
    E r;
    for (std::size_t l = 0; l < E::lanes; ++l) r.v[l] = test(a.v[l], b.v[l]) ? yes.v[l] : no.v[l];
    return r;
  }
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
