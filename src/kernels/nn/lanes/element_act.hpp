#pragma once
// The smooth activations the row normalisations apply on either element: per lane with the lane
// kinds' routines (f32 lanes through their own f32 forms), or by the pointwise rule on a jet.

#include <type_traits>

#include "kernels/nn/lanes/element.hpp"
#include "kernels/nn/lanes/lane_act.hpp"

namespace corvane::nn {

// The logistic sigmoid.
template <class E>
E sigmoid_of(E x) {
  if constexpr (is_jet_v<E>) {
    const Derivatives4 s = smooth_activation_with_derivatives(act_sigmoid, x.c0);
    return pointwise(x, s[0], s[1], s[2]);
  } else if constexpr (std::is_same_v<typename E::scalar, double>) {
    sigmoid_lanes<E::lanes>(x);
    return x;
  } else {
    return map_lanes(x, [](float v) { return lane_sigmoid_f32(v); });
  }
}

// softplus, its value from the f64 routine (rounded once for f32 lanes).
template <class E>
E softplus_of(const E& x) {
  if constexpr (is_jet_v<E>) {
    const Derivatives4 d = smooth_activation_with_derivatives(act_softplus, x.c0);
    return pointwise(x, activation_value_f64(act_softplus, x.c0), d[1], d[2]);
  } else {
    using S = typename E::scalar;
    return map_lanes(x, [](S v) {
      return static_cast<S>(activation_value_f64(act_softplus, static_cast<double>(v)));
    });
  }
}

}  // namespace corvane::nn
