#pragma once
// The special-function kernel: one of eleven scalar functions per call, chosen by a kind code, with its
// derivative (and, for Owen's T, the derivative in the second argument a).

#include <cmath>
#include <cstdint>
#include <utility>

#include "kernels/univariate/univariate.hpp"
#include "math/elementary.hpp"
#include "math/bessel.hpp"
#include "math/expint.hpp"
#include "math/normal.hpp"
#include "math/normal_log.hpp"
#include "math/owens_t.hpp"

namespace corvane::density {

enum SpecialKind : std::uint32_t {
  special_erf = 0,
  special_erfc = 1,
  special_erfcx = 2,
  special_normal_cdf = 3,
  special_normal_log_cdf = 4,
  special_expint_e1 = 5,
  special_i0e = 6,
  special_i1e = 7,
  special_k0e = 8,
  special_k1e = 9,
  special_owens_t = 10,
};

inline constexpr std::uint32_t kSpecialKinds = 11;

// The kind code as read from a float: NaN, negative and values above 2^32 - 1 map to 2^32 - 1 (an
// unknown kind); everything else truncates toward zero (saturating, never an undefined cast).
inline std::uint32_t decode_special_kind(double v) {
  if (std::isnan(v) || v < 0.0 || v > 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

namespace detail {

constexpr double kTwoOverSqrtPi = 1.1283791670955126;

// exp(-x^2) with the rounding error of the square compensated; 0 wherever exp(-x*x) is 0 (the
// correction alone may overflow from |x| of about 3e9 up).
inline double exp_neg_square(double x) {
  const double s = x * x;
  const double e = (std::isnan(x) || std::fabs(x) >= 1e100) ? 0.0 : square_error(x, s);
  const double big = math::exp(-s);
  if (big == 0.0) return 0.0;
  return math::exp(-e) * big;
}

// d/dx erfcx(x) = 2x erfcx(x) - 2/sqrt(pi). From x = 2 up the two terms cancel, so the difference is
// taken from the continued fraction sqrt(pi) erfcx(x) = 1/(x + (1/2)/(x + 1/(x + (3/2)/(x + ...)))),
// truncated at depth 80.
inline double erfcx_derivative(double x) {
  if (std::isnan(x) || x < 2.0) return erfcx(x) * (x + x) + (-kTwoOverSqrtPi);
  if (std::isinf(x)) return 0.0;
  double l = 0.0;
  for (int k = 80; k >= 1; --k) l = (static_cast<double>(k) * 0.5) / (l + x);
  return (l / (x + l)) * (-kTwoOverSqrtPi);
}

}  // namespace detail

template <std::uint32_t Kind>
double special_value(double x, double a) {
  if constexpr (Kind == special_erf) return math::erf(x);
  else if constexpr (Kind == special_erfc) return math::erfc(x);
  else if constexpr (Kind == special_erfcx) return erfcx(x);
  else if constexpr (Kind == special_normal_cdf) return normal_cdf(x);
  else if constexpr (Kind == special_normal_log_cdf) return normal_log_cdf(x);
  else if constexpr (Kind == special_expint_e1) return expint_e1(x);
  else if constexpr (Kind == special_i0e) return bessel_i0e(x);
  else if constexpr (Kind == special_i1e) return bessel_i1e(x);
  else if constexpr (Kind == special_k0e) return bessel_k0e(x);
  else if constexpr (Kind == special_k1e) return bessel_k1e(x);
  else if constexpr (Kind == special_owens_t) return owens_t(x, a);
  else return NAN;
}

// (d/dx, d/da); d/da is 0 for every kind but Owen's T.
template <std::uint32_t Kind>
Partials<1> special_partials(double x, double a) {
  if constexpr (Kind == special_erf) {
    return {detail::exp_neg_square(x) * detail::kTwoOverSqrtPi, 0.0};
  } else if constexpr (Kind == special_erfc) {
    return {detail::exp_neg_square(x) * (-detail::kTwoOverSqrtPi), 0.0};
  } else if constexpr (Kind == special_erfcx) {
    return {detail::erfcx_derivative(x), 0.0};
  } else if constexpr (Kind == special_normal_cdf) {
    return {exp_neg_half_square(x) * kInvSqrt2Pi, 0.0};
  } else if constexpr (Kind == special_normal_log_cdf) {
    return {normal_pdf_over_cdf(x), 0.0};
  } else if constexpr (Kind == special_expint_e1) {
    return {(-math::exp(-x)) / x, 0.0};
  } else if constexpr (Kind == special_i0e) {
    const double i0 = bessel_i0e(x);
    return {bessel_i1e(x) - (x < 0.0 ? -i0 : i0), 0.0};
  } else if constexpr (Kind == special_i1e) {
    if (x == 0.0) return {0.5, 0.0};
    const double i1 = bessel_i1e(x);
    return {(bessel_i0e(x) - i1 / x) - (x < 0.0 ? -i1 : i1), 0.0};
  } else if constexpr (Kind == special_k0e) {
    return {bessel_k0e(x) - bessel_k1e(x), 0.0};
  } else if constexpr (Kind == special_k1e) {
    return {(1.0 - 1.0 / x) * bessel_k1e(x) - bessel_k0e(x), 0.0};
  } else if constexpr (Kind == special_owens_t) {
    const double dx = ((exp_neg_half_square(x) * (-kInvSqrt2Pi)) * 0.5) * math::erf(kInvSqrt2 * (x * a));
    const double da = (exp_neg_half_square(x * a) * exp_neg_half_square(x)) / ((a * a + 1.0) * kTwoPi);
    return {dx, da};
  } else {
    return {NAN, NAN};
  }
}

// Calls f(std::integral_constant<std::uint32_t, K>{}) for the runtime kind K < kSpecialKinds, so each
// kind's loop is compiled with its function inlined.
template <class F>
decltype(auto) with_special_kind(std::uint32_t kind, F&& f) {
  return [&]<std::uint32_t... K>(std::integer_sequence<std::uint32_t, K...>) {
    using R = decltype(f(std::integral_constant<std::uint32_t, 0>{}));
    R result{};
    ((kind == K ? (result = f(std::integral_constant<std::uint32_t, K>{}), true) : false) || ...);
    return result;
  }(std::make_integer_sequence<std::uint32_t, kSpecialKinds>{});
}

// Reads the kind code (first element of input 2) before any length check of the driver.
inline Status read_special_kind(const FrameOperands& ops, ElementType type, std::uint32_t& kind) {
  const BufferView& code = ops.args[2];
  if (element_count(code) < 1) return KernelError{"missing code argument"};
  const double v = type == ElementType::F32 ? static_cast<double>(*static_cast<const float*>(code.data))
                                            : *static_cast<const double*>(code.data);
  kind = decode_special_kind(v);
  if (kind >= kSpecialKinds) return kernel_error("unknown special function kind {}", kind);
  return std::nullopt;
}

// The kind's forward and VJP, compiled in special.cpp.
Status special_fwd_work(FrameOperands& ops, ElementType type);
Status special_vjp_work(FrameOperands& ops, ElementType type);

}  // namespace corvane::density
