#pragma once
// Activation functions of network programs with their first three derivatives, on one f64 number:
// the forward executors use the value, the reverse executors f', the jet executors f' and f'' (and
// f''' where they propagate it). f32 lane kinds widen each lane to f64 and narrow the results.
// exp, exp - 1, tanh and the logistic are the module's own (math/elementary.hpp); sin, cos, erfc and log1p from
// <cmath>.

#include <array>
#include <cmath>
#include <cstdint>

#include "math/constants.hpp"
#include "math/elementary.hpp"
#include "math/trig.hpp"

namespace corvane::nn {

// Activation codes (the act operand of a record).
enum Activation : std::uint32_t {
  act_identity = 0,
  act_relu = 1,
  act_silu = 2,
  act_tanh = 3,
  act_sigmoid = 4,
  act_softplus = 5,
  act_gelu = 6,
  act_sin = 7,
  act_elu = 8,
  act_leaky_relu = 9,
};

// (f, f', f'', f''')
using Derivatives4 = std::array<double, 4>;

namespace detail {
// Phi(x) and phi(x) of the exact GELU.
inline void gelu_parts(double x, double& cdf, double& pdf) {
  cdf = 0.5 * math::erfc(-kInvSqrt2 * x);
  pdf = math::exp(-0.5 * x * x) * kInvSqrt2Pi;
}
}  // namespace detail

// Three consecutive derivatives of GELU(x) = x Phi(x): orders 0..2, or 1..3 when `from_first`.
inline std::array<double, 3> gelu_derivatives(double x, bool from_first) {
  double c, phi;
  detail::gelu_parts(x, c, phi);
  const double d0 = x * c;
  const double d1 = x * phi + c;
  const double d2 = (2.0 - x * x) * phi;
  const double d3 = (x * (x * x) - 4.0 * x) * phi;
  if (from_first) return {d1, d2, d3};
  return {d0, d1, d2};
}

// The smooth activations that the physics block shares: act_tanh (3), act_sigmoid (4), and
// act_softplus for every other code. V is one double or a vector of them (math/value.hpp): a vector
// takes the scalar call's steps in every lane, so a row of units can run at once with the same bits.
template <class V>
inline std::array<V, 4> smooth_activation_derivatives(std::uint32_t code, V x) {
  if (code == act_tanh) {
    const V t = math::tanh(x);
    const V u = 1.0 - t * t;
    return {t, u, u * (-2.0 * t), (-2.0 * u) * (1.0 - 3.0 * (t * t))};
  }
  const V s = math::sigmoid(x);
  const V g = s * (1.0 - s);
  // The third derivative g (1 - 6s + 6s^2) with 6s^2 formed as (6s) s, the grouping the jet rules
  // fix: the sum cancels near s = 0.21 and 0.79, where the grouping decides the last bits.
  if (code == act_sigmoid)
    return {s, g, g * (1.0 - 2.0 * s), g * ((1.0 - 6.0 * s) + (6.0 * s) * s)};
  const V positive = math::select(x > 0.0, x, math::splat<V>(0.0));
  return {positive + math::log1p(math::exp(-math::abs(x))), s, g, (1.0 - 2.0 * s) * g};
}
inline Derivatives4 smooth_activation_with_derivatives(std::uint32_t code, double x) {
  return smooth_activation_derivatives<double>(code, x);
}

// (f, f', f'', f''') of the activation `code`; codes outside 1..9 are the identity.
inline Derivatives4 activation_with_derivatives(std::uint32_t code, double x) {
  switch (code) {
    case act_relu:
      if (x > 0.0) return {x, 1.0, 0.0, 0.0};
      return {0.0, 0.0, 0.0, 0.0};
    case act_silu: {
      const double s = math::sigmoid(x);
      const double g = s * (1.0 - s);
      const double t = 1.0 - 2.0 * s;
      return {x * s, s + x * g, g * (2.0 + x * t),
              g * (3.0 * t + x * ((1.0 - 6.0 * s) + 6.0 * (s * s)))};
    }
    case act_tanh:
    case act_sigmoid:
    case act_softplus:
      return smooth_activation_with_derivatives(code, x);
    case act_gelu: {
      double c, phi;
      detail::gelu_parts(x, c, phi);
      return {x * c, x * phi + c, phi * (2.0 - x * x), phi * (x * (x * x) - 4.0 * x)};
    }
    case act_sin: {
      const double s = math::sin(x), c = math::cos(x);
      return {s, c, -s, -c};
    }
    case act_elu:
      if (x > 0.0) return {x, 1.0, 0.0, 0.0};
      {
        const double e = math::exp(x);
        return {math::expm1(x), e, e, e};
      }
    case act_leaky_relu:
      if (x > 0.0) return {x, 1.0, 0.0, 0.0};
      return {0.01 * x, 0.01, 0.0, 0.0};
    default:
      return {x, 1.0, 0.0, 0.0};
  }
}

}  // namespace corvane::nn
