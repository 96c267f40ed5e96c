#pragma once
// The unary instructions of the physics block (op_physics) with their first three derivatives, and
// the reverse step that passes a register's cotangent to the register an operand names.

#include <cmath>
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "kernels/nn/lanes/scalar.hpp"
#include "math/elementary.hpp"
#include "math/pow.hpp"
#include "math/trig.hpp"

namespace corvane::nn {

enum PhysicsCode : std::uint32_t {
  phys_const = 0,
  phys_input = 1,
  phys_param = 2,
  phys_add = 3,
  phys_sub = 4,
  phys_mul = 5,
  phys_div = 6,
  phys_neg = 7,
  phys_pow = 8,
  phys_exp = 9,
  phys_log = 10,
  phys_sqrt = 11,
  phys_sin = 12,
  phys_cos = 13,
  phys_tan = 14,
  phys_abs = 15,
  phys_softplus = 16,
  phys_sigmoid = 17,
  phys_tanh = 18,
  phys_erf = 19,
  phys_erfc = 20,
  phys_sign = 21,
  phys_max = 22,
  phys_min = 23,
  phys_select = 24,
};

namespace detail {
// x^e: whole exponents below 64 in magnitude by repeated multiplication (x^3 is ((1 x) x) x and
// x^-2 is 1 / (x x)), every other exponent through pow.
inline double physics_power(double x, double e) {
  if (e == std::floor(e) && std::fabs(e) < 64.0) {
    const int n = static_cast<int>(std::fabs(e));
    double r = 1.0;
    for (int i = 0; i < n; ++i) r = r * x;
    return e < 0.0 ? 1.0 / r : r;
  }
  return math::pow(x, e);
}

// 1, -1, or 0 for zero and NaN.
inline double physics_sign(double x) { return x > 0.0 ? 1.0 : x < 0.0 ? -1.0 : 0.0; }
}  // namespace detail

// (f, f', f'', f''') of the unary physics code (8..21) at register value x; p is operand a2 (the
// exponent of phys_pow). Other codes give (x, 1, 0, 0): the executors evaluate them themselves.
inline Derivatives4 physics_unary_with_derivatives(std::uint32_t code, double x, double p) {
  using detail::physics_power;
  switch (code) {
    case phys_pow: {
      // A derivative whose coefficient vanishes (x^0 once, x^1 twice, x^2 three times) is 0 for every
      // x: the power it multiplies may be 1/0 at x = 0, and 0 * inf must not give NaN there.
      const double c1 = p, c2 = p * (p - 1.0), c3 = c2 * (p - 2.0);
      auto term = [&](double c, double e) { return c == 0.0 ? 0.0 : c * physics_power(x, e); };
      return {physics_power(x, p), term(c1, p - 1.0), term(c2, p - 2.0), term(c3, p - 3.0)};
    }
    case phys_exp: {
      const double e = math::exp(x);
      return {e, e, e, e};
    }
    case phys_log:
      return {math::log(x), 1.0 / x, -1.0 / (x * x), 2.0 / ((x * x) * x)};
    case phys_sqrt: {
      const double r = std::sqrt(x);
      const double r3 = (r * r) * r;
      return {r, 0.5 / r, -0.25 / r3, 0.375 / ((r3 * r) * r)};
    }
    case phys_sin: {
      const double s = math::sin(x), c = math::cos(x);
      return {s, c, -s, -c};
    }
    case phys_cos: {
      const double s = math::sin(x), c = math::cos(x);
      return {c, -s, -c, s};
    }
    case phys_tan: {
      const double t = math::tan(x);
      const double u = t * t + 1.0;
      return {t, u, u * (2.0 * t), (2.0 * u) * (3.0 * t * t + 1.0)};
    }
    case phys_abs:
      return {std::fabs(x), detail::physics_sign(x), 0.0, 0.0};
    case phys_softplus:
      return smooth_activation_with_derivatives(act_softplus, x);
    case phys_sigmoid:
      return smooth_activation_with_derivatives(act_sigmoid, x);
    case phys_tanh:
      return smooth_activation_with_derivatives(act_tanh, x);
    case phys_erf: {
      const double d = 1.1283791670955126 * math::exp(-x * x);
      return {math::erf(x), d, d * (-2.0 * x), d * (4.0 * x * x - 2.0)};
    }
    case phys_erfc: {
      const double d = -1.1283791670955126 * math::exp(-x * x);
      return {math::erfc(x), d, d * (-2.0 * x), d * (4.0 * x * x - 2.0)};
    }
    case phys_sign:
      return {detail::physics_sign(x), 0.0, 0.0, 0.0};
    default:
      return {x, 1.0, 0.0, 0.0};
  }
}

// Register index of an operand entry: 2^64 and above saturate, negative and NaN give 0.
inline std::uint64_t physics_register_index(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(v);
}

// Reverse step of one register operand: adds g, lane by lane, to the cotangent of the register that
// operand k (1..5) of instruction j names. `first` is the program entry of instruction 0.
template <class Element>
void physics_scatter_cotangent(std::span<const double> program, std::uint64_t first,
                               std::uint64_t j, std::uint64_t k, const Element& g,
                               std::span<Element> registers) {
  const std::uint64_t q = first + 6 * j + k;
  if (q >= program.size() || q < first)
    fault(format_message("physics operand entry {} outside the program of {}", q, program.size()));
  const std::uint64_t r = physics_register_index(program[q]);
  if (r >= registers.size())
    fault(format_message("physics register {} out of range for {}", r, registers.size()));
  registers[r] += g;
}

}  // namespace corvane::nn
