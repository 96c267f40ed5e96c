#pragma once
// The module's own f64 elementary functions, written once over the value type V (one double, or a
// vector of f64 lanes, see math/value.hpp): a scalar call and every lane width run the same rounded
// operations, so results do not depend on the host's C library, the lane count or the machine (the
// build forbids contraction). Branches are selects: special arguments are replaced by safe ones, the
// core runs on every lane, and the special results are selected at the end.
//
// Accuracy is measured against mpmath in tests/test_elementary.py (budgets per routine and range).

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "math/value.hpp"

namespace corvane::math {

namespace detail {
inline constexpr double kRound = 6755399441055744.0;       // 1.5 * 2^52: adding it rounds to a whole number
inline constexpr double kLn2Hi = 0.6931471803691238;       // ln 2 with 32 trailing zero bits: k ln2_hi is exact
inline constexpr double kLn2Lo = 1.9082149292705877e-10;   // ln 2 - kLn2Hi
inline constexpr double kLog2e = 1.4426950408889634;
inline constexpr std::int64_t kSqrtHalfBits = 0x3fe6a09e667f3bcd;  // bits of sqrt(1/2)
inline constexpr std::int64_t kMantissa = 0x000fffffffffffff;

// exp(r) for |r| <= 0.347: the Taylor polynomial of degree 13 (coefficients 1/n! rounded to double;
// truncation below 2^-60 on the interval).
inline constexpr double kExpPoly[] = {1.6059043836821613e-10, 2.08767569878681e-09, 2.505210838544172e-08,
                                      2.755731922398589e-07,  2.7557319223985893e-06, 2.48015873015873e-05,
                                      0.0001984126984126984,  0.001388888888888889,   0.008333333333333333,
                                      0.041666666666666664,   0.16666666666666666,    0.5,
                                      1.0};

#if defined(__SSE2__) && !defined(__AVX__)
// kExpPoly with each coefficient twice, for the baseline level's lane pairs: exp_poly's sums read them
// as memory operands. (GCC builds a constant pair in a register, with a load and a shuffle, at each
// step; beside eight exponentials' chains, that register is one the chains then spill for.)
alignas(16) inline constexpr auto kExpPolyPairs = [] {
  std::array<double, 2 * std::size(kExpPoly)> a{};
  for (std::size_t i = 0; i < std::size(kExpPoly); ++i) a[2 * i] = a[2 * i + 1] = kExpPoly[i];
  return a;
}();
#endif

template <class V>
[[gnu::always_inline]] inline V exp_poly(V r) {
#if defined(__SSE2__) && !defined(__AVX__)
  if constexpr (sizeof(register_t<V>) == 16) {
    const double* c = kExpPolyPairs.data();
    asm("" : "+r"(c));  // the pairs stay loads, not constants GCC would build again
    const auto pair = [&](std::size_t i) { return splat_pair<V>(c + 2 * i); };
    V p = pair(0);
    for (std::size_t i = 1; i < std::size(kExpPoly); ++i) p = p * r + pair(i);
    p = p * r;
    return p + 1.0;
  }
#endif
  V p = horner(r, kExpPoly);
  p = p * r;
  return p + 1.0;
}

// exp(x - k ln 2) for the whole number k nearest x / ln 2, k ln 2 subtracted in two parts; the first
// product is exact (k has at most 11 bits), so it may be fused with its sum.
template <class V>
[[gnu::always_inline]] inline V exp_reduced(V x, V k) {
  V r = add_exact_product(k, -kLn2Hi, x);
  r = k * -kLn2Lo + r;
  return exp_poly(r);
}

// k ln 2 + log(1 + f) + c for |f| below sqrt(2) - 1 and a small correction c, with
// s = f / (2 + f), log(1 + f) = 2 atanh(s) = f - f^2/2 + s (f^2/2 + R(s^2)), R(z) = z Q(z).
// Q is the Chebyshev interpolant of degree 6 of (2 atanh(sqrt z) / sqrt z - 2) / z on [0, 0.0295]
// (mpmath.chebyfit at 50 digits; relative error 4.7e-16, which reaches the result scaled by z/2).
template <class V>
inline V log_reduced(V f, V k, V c) {
  static constexpr double q[] = {0.14619343453512615, 0.15331487235865734, 0.18182896183483085,
                                 0.2222221103781659,  0.28571428626570206, 0.3999999999989819,
                                 0.666666666666667};
  const V s = f / (f + 2.0);
  const V z = s * s;
  const V r = z * horner(z, q);
  const V hfsq = (f * 0.5) * f;
  return k * kLn2Hi - ((hfsq - (s * (hfsq + r) + (k * kLn2Lo + c))) - f);
}

// x = 2^k m with m in [sqrt(1/2), sqrt(2)) for positive normal x; returns m - 1 (exact) and k.
template <class V>
inline V split_exponent(V x, V& k) {
  // The sign bit is cleared first: lanes holding other operands (negative, zero) are computed too and
  // discarded later, and their bits must not overflow the subtraction.
  const int_of<V> t = (bits_of(x) & std::int64_t{0x7fffffffffffffff}) - kSqrtHalfBits;
  k = floor_shift52<V>(t);
  return from_bits<V>((t & kMantissa) + kSqrtHalfBits) - 1.0;
}
}  // namespace detail

// exp(x), f64. Within 1.2 ulp: 1.15 measured on 4 million arguments in (-700, 700). The sequence is
// fixed, shared with the network executors, whose results are pinned (exp(1) = 2.7182818284590455,
// 1 ulp above the nearest double), so it keeps its rounding instead of a correctly rounded tail.
// Subnormal results down to 2^-1074; +0 at and below -745.2, +inf above 709.8, NaN for NaN.
namespace detail {
// exp's steps for every lane in (-745.2, 709.8]: the reduction, then p 2^k rounded once, so subnormal
// results and the overflow to +inf need no special case (k is a whole number in [-1075, 1024] there).
// For loops that handle the other arguments themselves.
template <class V>
[[gnu::always_inline]] inline V exp_steps(V x) {
  const V k = (x * kLog2e + kRound) - kRound;
  return scale_pow2(exp_reduced(x, k), k);
}

// exp_steps with the subnormal results formed without a multiply's microcode assist (scale_pow2_gradual),
// for loops that meet many results in (-745.2, -708.4), such as a kernel density's terms some 37
// bandwidths out. The same bits.
template <class V>
[[gnu::always_inline]] inline V exp_steps_gradual(V x) {
  const V k = (x * kLog2e + kRound) - kRound;
  return scale_pow2_gradual(exp_reduced(x, k), k);
}
}  // namespace detail

template <F64Value V>
inline V exp(V x) {
  const auto nan = x != x;
  const auto under = x <= -745.2;
  const auto over = x > 709.8;
  V y = detail::exp_steps(select(nan | under | over, splat<V>(0.0), x));
  y = select(under, splat<V>(0.0), y);
  y = select(over, splat<V>(__builtin_inf()), y);
  return select(nan, x, y);
}

// exp(r) for |r| < 0.34, the same bits as exp(r): there exp's reduction has k = 0, leaves r as it is
// and scales by 1, so only its polynomial remains. For the rounding error of a square (tiny) that
// multiplies a result.
template <F64Value V>
inline V exp_near_zero(V r) {
  return detail::exp_poly(r);
}

// exp(x) for x in [-707, 709], where every result is a normal number: exp's bits without its tests for
// special arguments, and 2^k as one exact factor. For loops whose
// arguments are known to lie in that range, or that test it a lane vector at a time (exp_normal_range).
namespace detail {
// (exp_normal's steps, always inlined: exp_normal itself is also taken by address)
template <class V>
[[gnu::always_inline]] inline V exp_normal_steps(V x) {
  const V y = x * kLog2e + kRound;
  const V k = y - kRound;
  return scale_pow2_normal(exp_reduced(x, k), k, y);
}
}  // namespace detail

template <F64Value V>
inline V exp_normal(V x) {
  return detail::exp_normal_steps(x);
}

// Whether x (every lane) lies where exp_normal gives exp's bits; false for NaN.
template <F64Value V>
inline bool exp_normal_range(V x) {
  return lanes_within(x, -707.0, 709.0);
}

namespace detail {
// exp out of line, for the rare arguments of exp_tested (the loop around it keeps its registers).
template <F64Value V>
[[gnu::noinline]] V exp_rare(V x) {
  return exp(x);
}
}  // namespace detail

// exp(x) by exp_normal where x (every lane) lies in its range, else by exp: exp's bits either way, for
// loops whose arguments mostly lie there.
template <F64Value V>
[[gnu::always_inline]] inline V exp_tested(V x) {
  if (exp_normal_range(x)) [[likely]]
    return detail::exp_normal_steps(x);
  return detail::exp_rare(x);
}

namespace detail {
// exp(h) - 1 for |h| < 0.5: the Taylor polynomial of degree 17 (coefficients 1/n! rounded to double).
inline constexpr double kExpm1Series[] = {
    2.8114572543455206e-15, 4.779477332387385e-14, 7.647163731819816e-13, 1.1470745597729725e-11,
    1.6059043836821613e-10, 2.08767569878681e-09,  2.505210838544172e-08,  2.755731922398589e-07,
    2.7557319223985893e-06, 2.48015873015873e-05,  0.0001984126984126984,  0.001388888888888889,
    0.008333333333333333,   0.041666666666666664,  0.16666666666666666,    0.5,
    1.0};

template <class V>
inline V expm1_series(V h) {
  return horner(h, kExpm1Series) * h;
}

// tanh(x) from t = tanh(|x|) (any value where |x| > 20): the sign restored, +-1 beyond 20.
template <class V>
inline V tanh_sign(V x, V t) {
  V y = select(x < 0.0, -t, t);
  y = select(x > 20.0, splat<V>(1.0), y);
  return select(x < -20.0, splat<V>(-1.0), y);
}

// tanh(x) from m = expm1(2|x|) (any value where |x| > 20).
template <class V>
inline V tanh_finish(V x, V m) {
  return tanh_sign(x, m / (m + 2.0));
}
}  // namespace detail

// exp(h) - 1, f64: the Taylor polynomial of degree 17 for |h| < 0.5, exp(h) - 1 otherwise (the
// network executors' fixed steps). Within 1.5 ulp in (-0.5, 0.5) (the sum near 1 is rounded before
// the last product), 1 ulp below -1, 2 ulp elsewhere (the subtraction magnifies exp's error); keeps
// -0; -1 below -38, +inf above 709.8, NaN for NaN.
template <F64Value V>
inline V expm1(V h) {
  const auto small = (h < 0.5) & (h > -0.5);
  return select(small, detail::expm1_series(h), exp(h) - 1.0);
}

// tanh(x), f64: e/(2 + e) with e = expm1(2|x|), the sign restored; +-1 beyond |x| > 20. Within 3 ulp;
// -0 gives -0, NaN gives NaN.
//
// expm1's arms run only where a lane takes them: a number branches; a vector whose lanes all lie
// within 20 runs the series alone, exp's core alone (exp_normal, exp's bits on [0.5, 40]) or both. A
// lane beyond 20 is set to +-1 at the end, so its argument is clamped to 40 first; only a vector
// holding a NaN takes expm1 whole.
template <F64Value V>
inline V tanh(V x) {
  const auto neg = x < 0.0;
  const V h = select(neg, x * -2.0, x * 2.0);
  V m;
  if constexpr (is_scalar_v<V>) {
    m = (h < 0.5) & (h > -0.5) ? detail::expm1_series(h) : exp(h) - 1.0;
  } else {
    const V c = select(h > 40.0, splat<V>(40.0), h);
    if (!all_lanes(c <= 40.0)) {
      m = expm1(h);
    } else {
      const auto small = c < 0.5;  // c is +-0 or positive here
      if (all_lanes(small))
        m = detail::expm1_series(c);
      else if (all_lanes(c >= 0.5))
        m = exp_normal(c) - 1.0;
      else
        m = select(small, detail::expm1_series(c), exp_normal(c) - 1.0);
    }
  }
  return detail::tanh_finish(x, m);
}

// The logistic function 1 / (1 + exp(-x)), f64, from e = exp(-|x|) so it never overflows. Within
// 2 ulp; 1 at +inf, +0 at -inf, NaN for NaN.
template <F64Value V>
inline V sigmoid(V x) {
  const V m = select(x < -x, x, -x);  // -|x|, NaN stays NaN
  const V e = exp(m);
  const V q = 1.0 / (e + 1.0);
  return select(x >= 0.0, q, e * q);
}

// log(x), f64: x = 2^k m, m in [sqrt(1/2), sqrt(2)), log(x) = k ln 2 + log(m) as in detail::log_reduced.
// Within 1 ulp for every positive x including subnormals; -inf at +-0, NaN below 0 and for NaN,
// +inf at +inf.
template <F64Value V>
inline V log(V x) {
  const auto sub = x < 0x1p-1022;
  const V scaled = select(sub, x * 0x1p54, x);
  V k;
  const V f = detail::split_exponent(scaled, k);
  k = select(sub, k - 54.0, k);
  V y = detail::log_reduced(f, k, splat<V>(0.0));
  y = select(x == 0.0, splat<V>(-__builtin_inf()), y);
  y = select(x < 0.0, splat<V>(__builtin_nan("")), y);
  y = select(x == __builtin_inf(), x, y);
  return select(x != x, x, y);
}

// log(1 + x), f64: x itself between -0.2929 and 0.4142 (1 + x in [sqrt(1/2), sqrt(2))); otherwise
// u = 1 + x is split as in log, and the rounding error of u enters as the correction ((1 + x) - u) / u.
// Within 1 ulp; x itself for |x| < 2^-54 (signed zeros and subnormals kept), -inf at -1, NaN below
// -1 and for NaN, +inf at +inf.
template <F64Value V>
inline V log1p(V x) {
  const V u = x + 1.0;
  V k;
  const V fu = detail::split_exponent(u, k);
  // The rounding error of 1 + x; past 2^54 it is below the last place of the result.
  V c = select(k >= 2.0, 1.0 - (u - x), x - (u - 1.0)) / u;
  c = select(k >= 54.0, splat<V>(0.0), c);
  const auto direct = (x < 0.41421356237309503) & (x > -0.2928932188134524);
  const V f = select(direct, x, fu);
  k = select(direct, splat<V>(0.0), k);
  c = select(direct, splat<V>(0.0), c);
  V y = detail::log_reduced(f, k, c);
  y = select(abs(x) < 0x1p-54, x, y);
  y = select(x == -1.0, splat<V>(-__builtin_inf()), y);
  y = select(x < -1.0, splat<V>(__builtin_nan("")), y);
  y = select(x == __builtin_inf(), x, y);
  return select(x != x, x, y);
}

// Rounding error e of s = t*t (s + e = t^2 exactly), by Dekker's split; valid for |t| < 1e100.
template <F64Value V>
inline V square_error(V t, V s) {
  const V k = t * 134217729.0;
  const V hi = k - (k - t);
  const V lo = t - hi;
  return lo * lo + ((hi + hi) * lo + (hi * hi - s));
}

namespace detail {
// erf(x) = x + x (P(x^2) - 1) for |x| <= 0.5: P is the degree-8 Chebyshev interpolant of
// erf(sqrt z) / sqrt z on [0, 0.25] (mpmath.chebyfit at 40 digits; relative error 3.8e-18), its
// constant term stored less 1 so that x itself is added last.
template <class V>
inline V erf_small(V x) {
  static constexpr double p[] = {1.4725865480556744e-06, -1.4845849259707869e-05, 0.00012053335124353741,
                                 -0.0008548297753674966, 0.00522397737302147,    -0.026866170632887928,
                                 0.11283791670925353,    -0.37612638903183476,   0.12837916709551256};
  return x + x * horner(x * x, p);
}

// (1 + 2a) exp(a^2) erfc(a) for a >= 0, as a Chebyshev series in t = (a - 4) / (a + 4), which maps
// [0, inf) onto [-1, 1) (the bounded form of Weideman's expansion). 28 terms: coefficients by
// interpolation at 36 Chebyshev nodes in mpmath at 40 digits, truncation below 4e-19; summed by
// Clenshaw's recurrence (about 2 ulp).
template <class V>
inline V erfcx_scaled(V a) {
  static constexpr double c[] = {
      1.1774832005374487,     -0.007260796620301901,  -0.081265123236185,     0.06009212804122225,
      -0.02875393558027666,   0.01059566336347286,    -0.003136927294554264,  0.0007456494372536184,
      -0.0001369696503010054, 1.7183861600300937e-05, -7.158364623450346e-07, -2.4261399442449534e-07,
      5.5765709395703566e-08, -2.1057869513809494e-09, -1.1717889351884957e-09, 1.9098355172456688e-10,
      1.408871764208813e-11,  -6.901108320480815e-12, 9.167958364111294e-14,  2.1454508286554553e-13,
      -1.4716575027010623e-14, -6.668675118770408e-15, 7.504598509880083e-16, 2.22009300666632e-16,
      -3.170489895633089e-17, -8.193570309884304e-18, 1.2459819733130448e-18, 3.366402273869407e-19};
  constexpr std::size_t n = sizeof c / sizeof c[0];
  const V t = (a - 4.0) / (a + 4.0);
  const V t2 = t + t;
  V b1 = splat<V>(0.0), b2 = splat<V>(0.0);
  for (std::size_t k = n - 1; k >= 1; --k) {
    const V b = (t2 * b1 - b2) + c[k];
    b2 = b1;
    b1 = b;
  }
  return (t * b1 - b2) + c[0];
}

// erfc(a) for a >= 0.5 (a at most 30): erfcx(a) exp(-a^2), the square split into its rounded value
// and rounding error so the exponent carries no rounding.
template <class V>
inline V erfc_tail(V a) {
  const V s = a * a;
  const V e = square_error(a, s);
  const V w = (erfcx_scaled(a) / (a * 2.0 + 1.0)) * math::exp(-s);
  return w - w * e;
}
}  // namespace detail

// The arms of erfc below, each written over the value type, for callers that sort their
// arguments by arm (a select form picks one arm per lane, so running only that arm gives its bits).
namespace erfc_range {

// erfc(x) for |x| < 0.5.
template <class V>
inline V erfc_near(V x) {
  return 1.0 - detail::erf_small(x);
}

// min(|x|, 30), the argument of erfc's far arm; NaN becomes 30.
template <class V>
inline V far_argument(V x) {
  return select(abs(x) < 30.0, abs(x), splat<V>(30.0));
}

// erfc(x) for |x| >= 0.5 (not NaN), from a = far_argument(x).
template <class V>
inline V erfc_far(V x, V a) {
  const V tail = detail::erfc_tail(a);
  return select(x < 0.0, 2.0 - tail, tail);
}

}  // namespace erfc_range

// erfc(x), f64: 1 - x P(x^2) for |x| < 0.5; beyond, exp(-a^2) times a Chebyshev series of exp(a^2) erfc(a)
// at a = |x| (x >= 0.5), and 2 minus that (x <= -0.5). Within 4 ulp where the result is normal (x < 26.5);
// 2 at -inf, +0 at +inf, NaN for NaN.
template <F64Value V>
inline V erfc(V x) {
  const V a = erfc_range::far_argument(x);  // NaN is selected away below
  const auto small = a < 0.5;
  V y = erfc_range::erfc_far(x, select(small, splat<V>(1.0), a));
  y = select(small, erfc_range::erfc_near(select(small, x, splat<V>(0.0))), y);
  return select(x != x, x, y);
}

// erf(x), f64: x P(x^2) for |x| < 0.5, sign(x) (1 - erfc(|x|)) beyond. Within 1 ulp for |x| < 0.5 and
// 2 ulp beyond; keeps -0; +-1 at +-inf, NaN for NaN.
template <F64Value V>
inline V erf(V x) {
  const V a = erfc_range::far_argument(x);
  const auto small = a < 0.5;
  const V big = 1.0 - detail::erfc_tail(select(small, splat<V>(1.0), a));
  const V y = select(small, detail::erf_small(select(small, x, splat<V>(0.0))), copysign(big, x));
  return select(x != x, x, y);
}

}  // namespace corvane::math
