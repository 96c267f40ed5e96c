#pragma once
// The special-function kernel: one of eleven scalar functions per call, chosen by a kind code, with its
// derivative (and, for Owen's T, the derivative in the second argument a).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "base/checked.hpp"
#include "kernels/univariate/univariate.hpp"
#include "math/sorted_lanes.hpp"
#include "math/bessel.hpp"
#include "math/elementary.hpp"
#include "math/expint.hpp"
#include "math/normal.hpp"
#include "math/normal_log.hpp"
#include "math/owens_t.hpp"

namespace corvane::univariate {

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

namespace detail {

constexpr double kTwoOverSqrtPi = 1.1283791670955126;

// exp(-x^2) with the rounding error of the square compensated; 0 wherever exp(-x*x) is 0 (the
// correction alone may overflow from |x| of about 3e9 up). Where exp(-x*x) is not 0, x*x <= 745.2 and
// its error is below 2^-43, where exp_near_zero is exp; exp_tested is exp too.
template <math::F64Value V>
inline V exp_neg_square(V x) {
  const V s = x * x;
  const auto exact = math::abs(x) < 1e100;  // false for NaN
  const V e = math::select(exact, square_error(math::select(exact, x, math::splat<V>(0.0)), s),
                           math::splat<V>(0.0));
  const V big = math::exp_tested(-s);
  return math::select(big == 0.0, math::splat<V>(0.0), math::exp_near_zero(-e) * big);
}

// d/dx erfcx(x) = 2x erfcx(x) - 2/sqrt(pi) below 2 (and at NaN).
template <math::F64Value V>
inline V erfcx_derivative_near(V x) {
  return erfcx(x) * (x + x) + (-kTwoOverSqrtPi);
}

// From x = 2 up the two terms cancel, so the difference is taken from the continued fraction
// sqrt(pi) erfcx(x) = 1/(x + (1/2)/(x + 1/(x + (3/2)/(x + ...)))), truncated at depth 80; finite x.
template <math::F64Value V>
inline V erfcx_derivative_far(V x) {
  V l = math::splat<V>(0.0);
  for (int k = 80; k >= 1; --k) l = (static_cast<double>(k) * 0.5) / (l + x);
  return (l / (x + l)) * (-kTwoOverSqrtPi);
}

inline double erfcx_derivative(double x) {
  if (std::isnan(x) || x < 2.0) return erfcx_derivative_near(x);
  if (std::isinf(x)) return 0.0;
  return erfcx_derivative_far(x);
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

// The kinds that run on lane vectors, as forms: `value_form(x, a)` / `partial_form(x, a)` picks the form
// an argument takes (-1: the scalar function above handles it, for the rare special values), and
// `value<F>` / `partial<F>` evaluate form F over the value type with the very operations of the scalar
// function's branch, so a block sorted by form gives the same bits as one element at a time. Where every
// argument takes form 0 (`one_value_form`, `one_partial_form`), the arguments need no sorting and run
// on lanes as they come. The form functions are arithmetic on comparisons, without jumps: arguments
// come in any order, and a mispredicted branch per argument cost as much as a cheap form's evaluation.
template <std::uint32_t Kind>
struct SpecialLanes;  // not defined: the kind runs one element at a time

// Kinds whose value is one form over every argument; `D(x, a)` is d/dx, also one form. The value takes
// Registers registers of arguments at a time (the derivatives, exp's polynomials, keep the vector unit
// busy with one).
template <class Value, class Derivative, std::size_t Registers = 1>
struct OneForm {
  static constexpr int value_forms = 1, partial_forms = 1;
  template <int F>
  static constexpr std::size_t value_registers = Registers;
  static constexpr bool one_value_form = true, one_partial_form = true;
  static int value_form(double, double) { return 0; }
  static int partial_form(double, double) { return 0; }
  template <int F, class V>
  static V value(V x, V) {
    return Value{}(x);
  }
  template <int F, class V>
  static std::array<V, 2> partial(V x, V) {
    return {Derivative{}(x), math::splat<V>(0.0)};
  }
};

struct ErfOf {
  template <class V> V operator()(V x) const { return math::erf(x); }
};
struct ErfcOf {
  template <class V> V operator()(V x) const { return math::erfc(x); }
};
struct ErfDerivative {
  template <class V> V operator()(V x) const { return detail::exp_neg_square(x) * detail::kTwoOverSqrtPi; }
};
struct ErfcDerivative {
  template <class V> V operator()(V x) const { return detail::exp_neg_square(x) * (-detail::kTwoOverSqrtPi); }
};
struct NormalCdfDerivative {
  template <class V> V operator()(V x) const { return exp_neg_half_square(x) * kInvSqrt2Pi; }
};

template <>
struct SpecialLanes<special_erf> : OneForm<ErfOf, ErfDerivative, math::kChainRegisters> {};
template <>
struct SpecialLanes<special_erfc> : OneForm<ErfcOf, ErfcDerivative, math::kChainRegisters> {};
// Phi by the arms normal_cdf selects (NaN one at a time, which keeps its payload).
template <>
struct SpecialLanes<special_normal_cdf> {
  static constexpr int value_forms = 3, partial_forms = 1;
  static constexpr bool one_partial_form = true;
  static int value_form(double x, double) {
    const int arm = static_cast<int>(normal_range::cdf_arm(x));
    return arm - 4 * int{arm == 3};
  }
  static int partial_form(double, double) { return 0; }
  template <int F, class V>
  static V value(V x, V) {
    if constexpr (F == 0)
      return normal_range::cdf_lower(x);
    else if constexpr (F == 1)
      return normal_range::cdf_near(x * -kInvSqrt2);
    else
      return normal_range::cdf_far(x * -kInvSqrt2);
  }
  template <int F, class V>
  static std::array<V, 2> partial(V x, V) {
    return {NormalCdfDerivative{}(x), math::splat<V>(0.0)};
  }
  // The lower and far arms run erfc's recurrence (the near arm is a short polynomial).
  template <int F>
  static constexpr std::size_t value_registers = F == 1 ? 1 : math::kChainRegisters;
};

// erfcx by its arms: the product with erfc on [-26.7, 26), by erfc's near arm (0, |x| < 0.5) or far
// arm (1, up to x^2 = 709), and the series from 26 up (2); NaN and the overflow from x^2 > 709 down
// one at a time.
template <>
struct SpecialLanes<special_erfcx> {
  static constexpr int value_forms = 3, partial_forms = 2;
  static int value_form(double x, double) {
    const int one = int{!(x * x <= 709.0 || x >= 26.0)};  // NaN too
    const int far = int{x >= 26.0};
    return (2 * far + int{!far && !(std::fabs(x) < 0.5)}) * (1 - one) - one;
  }
  static int partial_form(double x, double) { return int{x >= 2.0} * (1 - 2 * int{x == INFINITY}); }
  template <int F, class V>
  static V value(V x, V) {
    if constexpr (F == 0)
      return erfcx_range::product(x);
    else if constexpr (F == 1)
      return erfcx_range::product_far(x);
    else
      return erfcx_range::series(x);
  }
  template <int F, class V>
  static std::array<V, 2> partial(V x, V) {
    if constexpr (F == 0)
      return {detail::erfcx_derivative_near(x), math::splat<V>(0.0)};
    else
      return {detail::erfcx_derivative_far(x), math::splat<V>(0.0)};
  }
  // The products (and the near derivative, which forms erfcx) run erfc's recurrence; the derivative's
  // far form is a chain of 80 dependent divisions: four registers of arguments at a time keep the
  // divider busy instead of waiting on each quotient.
  template <int F>
  static constexpr std::size_t value_registers = F == 2 ? 1 : math::kChainRegisters;
  template <int F>
  static constexpr std::size_t partial_registers = math::kChainRegisters;
};

template <>
struct SpecialLanes<special_expint_e1> {
  static constexpr int value_forms = 2, partial_forms = 1;
  static constexpr bool one_partial_form = true;
  static int value_form(double x, double) { return int{x > 1.0} - int{!(x > 0.0)}; }
  static int partial_form(double, double) { return 0; }
  template <int F, class V>
  static V value(V x, V) {
    if constexpr (F == 0)
      return expint_range::e1_series(x);
    else
      return expint_range::e1_fraction(x);
  }
  template <int F, class V>
  static std::array<V, 2> partial(V x, V) {
    return {(-math::exp_tested(-x)) / x, math::splat<V>(0.0)};
  }
};

// ln Phi by its three branches (NaN one at a time, which keeps its payload); phi/Phi by its two.
template <>
struct SpecialLanes<special_normal_log_cdf> {
  static constexpr int value_forms = 3, partial_forms = 2;
  static int value_form(double x, double) {
    return int{!(x > 0.0)} + int{!(x > -5.0)} - 3 * int{x != x};
  }
  static int partial_form(double x, double) { return int{!(x > -5.0)}; }
  template <int F, class V>
  static V value(V x, V) {
    if constexpr (F == 0)
      return normal_log_range::log_cdf_upper(x);
    else if constexpr (F == 1)
      return normal_log_range::log_cdf_middle(x);
    else
      return normal_log_range::log_cdf_lower(x);
  }
  template <int F, class V>
  static std::array<V, 2> partial(V x, V) {
    if constexpr (F == 0)
      return {normal_log_range::pdf_over_cdf_upper(x), math::splat<V>(0.0)};
    else
      return {normal_log_range::pdf_over_cdf_lower(x), math::splat<V>(0.0)};
  }
  // Every branch runs erfc's recurrence (through Phi or erfcx).
  template <int F>
  static constexpr std::size_t value_registers = math::kChainRegisters;
  template <int F>
  static constexpr std::size_t partial_registers = math::kChainRegisters;
};

// i0e and i1e (and their derivatives, which need both) by the range of |x|: form 0 up to 8, form 1
// above (and NaN). The values take both ranges on every lane, each lane keeping its own range's result
// (kBothRanges): two short recurrences cost less than sorting a block by range, and four registers at a
// time interleave them. The derivatives, which need four recurrences each, sort by range.
struct BesselIRange {
  static constexpr int value_forms = 1, partial_forms = 2;
  static constexpr bool one_value_form = true, one_partial_form = false;
  static int value_form(double, double) { return 0; }
  static int partial_form(double x, double) { return int{!(std::fabs(x) <= 8.0)}; }
  template <int F>
  static constexpr std::size_t value_registers = math::kChainRegisters;
  static constexpr int kBothRanges = -1;
  template <int F, class V>
  static V i0e(V z) {
    if constexpr (F == 0)
      return bessel_range::i0e_lower(z);
    else if constexpr (F == 1)
      return bessel_range::i0e_upper(z);
    else
      return math::select(z <= 8.0, bessel_range::i0e_lower(z), bessel_range::i0e_upper(z));
  }
  // e^-|x| I1(x), odd.
  template <int F, class V>
  static V i1e(V x) {
    const V z = math::abs(x);
    V r;
    if constexpr (F == 0)
      r = bessel_range::i1e_lower(z);
    else if constexpr (F == 1)
      r = bessel_range::i1e_upper(z);
    else
      r = math::select(z <= 8.0, bessel_range::i1e_lower(z), bessel_range::i1e_upper(z));
    return math::select(x < 0.0, -r, r);
  }
};

template <>
struct SpecialLanes<special_i0e> : BesselIRange {
  template <int F, class V>
  static V value(V x, V) {
    return i0e<kBothRanges>(math::abs(x));
  }
  template <int F, class V>
  static std::array<V, 2> partial(V x, V) {
    const V i0 = i0e<F>(math::abs(x));
    return {i1e<F>(x) - math::select(x < 0.0, -i0, i0), math::splat<V>(0.0)};
  }
};

template <>
struct SpecialLanes<special_i1e> : BesselIRange {
  template <int F, class V>
  static V value(V x, V) {
    return i1e<kBothRanges>(x);
  }
  template <int F, class V>
  static std::array<V, 2> partial(V x, V) {
    const V i1 = i1e<F>(x);
    const V d = (i0e<F>(math::abs(x)) - i1 / x) - math::select(x < 0.0, -i1, i1);
    return {math::select(x == 0.0, math::splat<V>(0.5), d), math::splat<V>(0.0)};
  }
};

// k0e and k1e by the range of x: 0 on (0, 2], 1 above; x <= 0 and NaN one at a time.
struct BesselKRange {
  static constexpr int value_forms = 2, partial_forms = 2;
  static int value_form(double x, double) { return int{x > 2.0} - int{!(x > 0.0)}; }
  static int partial_form(double x, double a) { return value_form(x, a); }
  template <int F, class V>
  static V k0e(V x) {
    if constexpr (F == 0)
      return bessel_range::k0e_lower(x);
    else
      return bessel_range::k0e_upper(x);
  }
  template <int F, class V>
  static V k1e(V x) {
    if constexpr (F == 0)
      return bessel_range::k1e_lower(x);
    else
      return bessel_range::k1e_upper(x);
  }
};

template <>
struct SpecialLanes<special_k0e> : BesselKRange {
  template <int F, class V>
  static V value(V x, V) {
    return k0e<F>(x);
  }
  template <int F, class V>
  static std::array<V, 2> partial(V x, V) {
    return {k0e<F>(x) - k1e<F>(x), math::splat<V>(0.0)};
  }
};

template <>
struct SpecialLanes<special_k1e> : BesselKRange {
  template <int F, class V>
  static V value(V x, V) {
    return k1e<F>(x);
  }
  template <int F, class V>
  static std::array<V, 2> partial(V x, V) {
    return {(1.0 - 1.0 / x) * k1e<F>(x) - k0e<F>(x), math::splat<V>(0.0)};
  }
};

// Owen's T by the form of a: 0 for 0 < |a| <= 1 (the quadrature), 1 for 1 < |a| < inf (the identity);
// a = 0, infinite a and NaN one at a time. The partials are one form.
template <>
struct SpecialLanes<special_owens_t> {
  static constexpr int value_forms = 2, partial_forms = 1;
  static constexpr bool one_partial_form = true;
  static int value_form(double x, double a) {
    const double aa = std::fabs(a);
    const int one = int{x != x} | int{!(aa > 0.0)} | int{aa == INFINITY};
    return int{aa > 1.0} * (1 - one) - one;
  }
  static int partial_form(double, double) { return 0; }
  template <int F, class V>
  static V value(V h, V a) {
    if constexpr (F == 0)
      return owens_t_range::small(math::abs(h), a);
    else
      return owens_t_range::large(math::abs(h), a);
  }
  // d/da shares exp(-x^2/2) with d/dx; the target's second output is always formed.
  template <int F, class V>
  static std::array<V, 2> partial(V x, V a) {
    const V g = exp_neg_half_square(x);
    const V dx = ((g * (-kInvSqrt2Pi)) * 0.5) * math::erf(kInvSqrt2 * (x * a));
    const V da = (exp_neg_half_square(x * a) * g) / ((a * a + 1.0) * kTwoPi);
    return {dx, da};
  }
  // erf's recurrence and the division interleave across registers.
  template <int F>
  static constexpr std::size_t partial_registers = math::kChainRegisters;
};

template <std::uint32_t Kind>
concept SpecialOnLanes = requires { SpecialLanes<Kind>::value_forms; };

template <std::uint32_t Kind>
concept SpecialValueOneForm = requires { requires SpecialLanes<Kind>::one_value_form; };
template <std::uint32_t Kind>
concept SpecialPartialsOneForm = requires { requires SpecialLanes<Kind>::one_partial_form; };

namespace detail {

// The registers of arguments form F of S takes at a time (1 unless S asks for more), and their type.
template <class S, bool Partial, int F>
constexpr std::size_t form_registers() {
  if constexpr (Partial && requires { S::template partial_registers<F>; })
    return S::template partial_registers<F>;
  else if constexpr (!Partial && requires { S::template value_registers<F>; })
    return S::template value_registers<F>;
  else
    return 1;
}

// The registers a kind whose values (or partials) are one form takes at a time on contiguous lanes; 1
// for a kind sorted by form (its block sorts and groups them itself).
template <std::uint32_t Kind, bool Partial>
constexpr std::size_t one_form_registers() {
  if constexpr (Partial ? SpecialPartialsOneForm<Kind> : SpecialValueOneForm<Kind>)
    return form_registers<SpecialLanes<Kind>, Partial, 0>();
  else
    return 1;
}

// One block of count <= kBlock arguments: sorted into one index list per form (and one for the
// arguments the scalar function takes), each list run kLanes at a time through its form. x is read as
// the operand's T and values are written as out's (f32 ones rounded as their casts do).
template <std::uint32_t Kind, bool Partial, class T, class U, std::size_t Outs>
void special_block(std::size_t count, const T* x, const double* a, const std::array<U*, Outs>& out) {
  using S = SpecialLanes<Kind>;
  constexpr int Forms = Partial ? S::partial_forms : S::value_forms;
  math::BranchLists<Forms + 1, kBlock> lists;
  lists.sort(count, [&](std::size_t i) {
    const double xi = static_cast<double>(x[i]);
    const int f = Partial ? S::partial_form(xi, a[i]) : S::value_form(xi, a[i]);
    return f + (Forms + 1) * int{f < 0};
  });
  const auto run_form = [&]<int F>(std::integral_constant<int, F>) {
    using W = math::RegistersOf<LaneVec, form_registers<S, Partial, F>()>;
    lists.template for_each_run<W>(F, [&](std::size_t j, std::size_t m) {
      const W xv = lists.template gather<W>(F, j, m, x);
      const W av = lists.template gather<W>(F, j, m, a);
      if constexpr (Partial) {
        const std::array<W, 2> r = S::template partial<F>(xv, av);
        lists.scatter(F, j, m, r[0], out[0]);
        lists.scatter(F, j, m, r[1], out[1]);
      } else {
        lists.scatter(F, j, m, S::template value<F>(xv, av), out[0]);
      }
    });
  };
  [&]<int... F>(std::integer_sequence<int, F...>) {
    (run_form(std::integral_constant<int, F>{}), ...);
  }(std::make_integer_sequence<int, Forms>{});
  for (std::size_t j = 0; j < lists.size[Forms]; ++j) {
    const std::size_t i = lists.index[Forms][j];
    if constexpr (Partial) {
      const Partials<1> r = special_partials<Kind>(static_cast<double>(x[i]), a[i]);
      out[0][i] = r[0];
      out[1][i] = r[1];
    } else {
      out[0][i] = static_cast<U>(special_value<Kind>(static_cast<double>(x[i]), a[i]));
    }
  }
}

// The forward and VJP functions handed to the univariate driver: on lanes as the arguments come for a
// kind of one form, by sorted blocks for the other kinds on lanes, one element at a time for the rest.
template <std::uint32_t Kind>
struct SpecialValue {
  double operator()(double x, double a) const { return special_value<Kind>(x, a); }
  LaneVec operator()(LaneVec x, LaneVec a) const
    requires SpecialValueOneForm<Kind>
  {
    return SpecialLanes<Kind>::template value<0>(x, a);
  }
  // The lane loop's count of registers per step.
  static constexpr std::size_t registers = one_form_registers<Kind, false>();
  template <std::size_t K>
  math::RegisterGroup<LaneVec, K> operator()(math::RegisterGroup<LaneVec, K> x, math::RegisterGroup<LaneVec, K> a) const
    requires SpecialValueOneForm<Kind>
  {
    return SpecialLanes<Kind>::template value<0>(x, a);
  }
  template <class T>
  void block(std::size_t count, const T* x, const std::array<const double*, 1>& p, T* y, double* /*scratch*/) const
    requires(SpecialOnLanes<Kind> && !SpecialValueOneForm<Kind>)
  {
    special_block<Kind, false>(count, x, p[0], std::array<T*, 1>{y});
  }
};

template <std::uint32_t Kind>
struct SpecialPartials {
  Partials<1> operator()(double x, double a) const { return special_partials<Kind>(x, a); }
  Partials<1, LaneVec> operator()(LaneVec x, LaneVec a) const
    requires SpecialPartialsOneForm<Kind>
  {
    return SpecialLanes<Kind>::template partial<0>(x, a);
  }
  // The gradient loop's count of registers per evaluation.
  static constexpr std::size_t registers = one_form_registers<Kind, true>();
  template <std::size_t K>
  Partials<1, math::RegisterGroup<LaneVec, K>> operator()(math::RegisterGroup<LaneVec, K> x,
                                                          math::RegisterGroup<LaneVec, K> a) const
    requires SpecialPartialsOneForm<Kind>
  {
    return SpecialLanes<Kind>::template partial<0>(x, a);
  }
  template <class T>
  void block(std::size_t count, const T* x, const std::array<const double*, 1>& p, const std::array<double*, 2>& out) const
    requires(SpecialOnLanes<Kind> && !SpecialPartialsOneForm<Kind>)
  {
    special_block<Kind, true>(count, x, p[0], out);
  }
};

}  // namespace detail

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
  if (length_of(ops.args[2]) < 1) return KernelError{"missing code argument"};
  // A fraction reads the refused code, never the kind below it.
  kind = with_element_type(type, [&]<class T>(T) { return read_whole_code(input_span<T>(ops, 2)[0]); });
  if (kind >= kSpecialKinds) return kernel_error("unknown special function kind {}", kind);
  return std::nullopt;
}

// The kind's forward and VJP, compiled in special.cpp.
Status special_fwd_work(FrameOperands& ops, ElementType type);
Status special_vjp_work(FrameOperands& ops, ElementType type);

}  // namespace corvane::univariate
