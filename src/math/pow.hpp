#pragma once
// pow, log2 and log10 of f64, written once over the value type V (math/value.hpp), on a logarithm and
// an exponential carried in double-double (the usual C library method for a pow within 1 ulp):
// - log_extended: x = 2^k z with z in [0x1.69p-1, 0x1.69p+0), z = c (1 + r) with c from a 128-entry
//   table (math/log_table.hpp), r = z/c - 1 formed exactly (|r| <= 2^-8), log(1 + r) by its Taylor
//   series to r^9 (truncation below 2^-80); all parts summed with error-free sums: relative error
//   below 2^-68.
// - exp_extended: exp(h + l) with the exponential's reduction (carried in double-double) and its
//   Taylor coefficients, rounded once at the end.

#include <cstddef>
#include <utility>

#include "math/elementary.hpp"
#include "math/exact.hpp"
#include "math/log_table.hpp"
#include "math/value.hpp"

namespace corvane::math {

namespace detail {
inline constexpr double kMaxDouble = 0x1.fffffffffffffp1023;

// The table entries of the indices i, lane by lane.
template <class V>
inline void log_table_entries(const int_of<V>& i, V& invc, V& logc_hi, V& logc_lo) {
  if constexpr (is_group_v<V>) {
    for (std::size_t g = 0; g < group_size_v<V>; ++g) log_table_entries(i.r[g], invc.r[g], logc_hi.r[g], logc_lo.r[g]);
  } else if constexpr (is_scalar_v<V>) {
    invc = kLogTable[i].invc, logc_hi = kLogTable[i].logc_hi, logc_lo = kLogTable[i].logc_lo;
  } else {
    // Whole vectors (lanes written one by one into a group's register read to GCC as maybe unset).
    [&]<std::size_t... J>(std::index_sequence<J...>) {
      invc = V{kLogTable[i[J]].invc...};
      logc_hi = V{kLogTable[i[J]].logc_hi...};
      logc_lo = V{kLogTable[i[J]].logc_lo...};
    }(std::make_index_sequence<sizeof(V) / sizeof(double)>{});
  }
}

// log(x) = hi + lo for positive finite x (subnormals included), relative error below 2^-68.
template <class V>
inline V log_extended(V x, V& lo) {
  const auto sub = x < 0x1p-1022;
  const int_of<V> ix = bits_of(select(sub, x * 0x1p54, x));
  const int_of<V> tmp = ix - static_cast<std::int64_t>(kLogTableOffset);
  const int_of<V> i = int_of<V>(uint_of<V>(tmp) >> 45) & 127;  // a logical shift: AVX2 has no arithmetic one
  const V k = floor_shift52<V>(tmp) - select(sub, splat<V>(54.0), splat<V>(0.0));
  const V z = from_bits<V>(ix - (tmp & static_cast<std::int64_t>(0xfff0000000000000ull)));
  V invc, logc_hi, logc_lo;
  log_table_entries(i, invc, logc_hi, logc_lo);
  V pe, r_lo;
  const V p = two_product(z, invc, pe);
  const V r = two_sum(p - 1.0, pe, r_lo);  // p - 1 is exact: p is within 2^-8 of 1
  V sq_e, e1, e2, e3;
  const V sq = two_product(r, r, sq_e);
  const V s1 = two_sum(k * kLn2Hi, logc_hi, e1);
  const V s2 = two_sum(s1, r, e2);
  const V s3 = two_sum(s2, sq * -0.5, e3);
  // log(1 + r) - r + r^2/2 = r^3 (1/3 - r/4 + ... + r^6/9), coefficients 1/n rounded to double.
  static constexpr double c[] = {0.1111111111111111, -0.125, 0.14285714285714285, -0.16666666666666666, 0.2,
                                 -0.25, 0.3333333333333333};
  const V cubic = (r * sq) * horner(r, c);
  const V tail = ((e1 + e2 + e3) + (k * kLn2Lo + logc_lo)) + ((r_lo - r * r_lo) + (sq_e * -0.5 + cubic));
  return fast_two_sum(s3, tail, lo);
}

// exp(h + l) for |l| below an ulp of h, with exp's ranges: +0 at and below -745.2, +inf above 709.8.
template <class V>
inline V exp_extended(V h, V l) {
  const auto under = h <= -745.2;
  const auto over = h > 709.8;
  const V safe = select(under | over, splat<V>(0.0), h);
  const V k = (safe * kLog2e + kRound) - kRound;
  // r + t = h + l - k ln 2 to about 2^-100; then exp(r + t) = (1 + r) + r^2 P(r) + t exp(r), 1 + r
  // as a double-double, P the Taylor polynomial of exp's own coefficients: one rounding at the end.
  V r_err;
  const V r = two_sum(add_exact_product(k, -kLn2Hi, safe), k * -kLn2Lo, r_err);
  const V t = r_err + select(under | over, splat<V>(0.0), l);
  static constexpr double c[] = {1.6059043836821613e-10, 2.08767569878681e-09, 2.505210838544172e-08,
                                 2.755731922398589e-07, 2.7557319223985893e-06, 2.48015873015873e-05,
                                 0.0001984126984126984, 0.001388888888888889, 0.008333333333333333,
                                 0.041666666666666664, 0.16666666666666666, 0.5};
  V s_err;
  const V s = fast_two_sum(splat<V>(1.0), r, s_err);
  const V q = (r * r) * horner(r, c);
  const V p = s + (s_err + (q + t * (s + q)));
  V y = scale_pow2(p, k);
  y = select(under, splat<V>(0.0), y);
  return select(over, splat<V>(__builtin_inf()), y);
}

// a >= 0 is a whole number (every double from 2^52 up is one; infinity counts as one).
template <class V>
inline auto is_whole(V a) {
  return (a >= 0x1p52) | (((a + 0x1p52) - 0x1p52) == a);
}

// (hi + lo) (c_hi + c_lo) rounded to double.
template <class V>
inline V scale_extended(V hi, V lo, double c_hi, double c_lo) {
  V e;
  const V p = two_product(hi, splat<V>(c_hi), e);
  return p + (e + (hi * c_lo + lo * c_hi));
}

// The log of x in another base, as a double-double scale of log_extended, with log's special values.
template <class V>
inline V log_base(V x, double c_hi, double c_lo) {
  const auto regular = (x > 0.0) & (x <= kMaxDouble);
  V lo;
  const V hi = log_extended(select(regular, x, splat<V>(1.0)), lo);
  V y = scale_extended(hi, lo, c_hi, c_lo);
  y = select(x == 0.0, splat<V>(-__builtin_inf()), y);
  y = select(x < 0.0, splat<V>(__builtin_nan("")), y);
  y = select(x == __builtin_inf(), x, y);
  return select(x != x, x, y);
}
}  // namespace detail

// The part of x^y that depends on x alone: |x|, whether it is finite and non-zero, and its logarithm in
// double-double. Powers of one base with several exponents share it (the same bits as pow each time).
template <F64Value V>
struct PowBase {
  V x, ax, l_hi, l_lo;
  decltype(V{} < V{}) regular;
};

template <F64Value V>
inline PowBase<V> pow_base(V x) {
  PowBase<V> b{x, abs(x), V{}, V{}, {}};
  b.regular = (b.ax > 0.0) & (b.ax <= detail::kMaxDouble);
  b.l_hi = detail::log_extended(select(b.regular, b.ax, splat<V>(1.0)), b.l_lo);
  return b;
}

// x^y, f64. Within 1 ulp wherever the result is normal (log x and y log x carried in double-double,
// the exponential's reduction and polynomial on top); subnormal results rounded once. The C99 special
// values: 1 for y = +-0 or x = 1 (even with NaN), NaN for a negative finite x and a non-whole y, the sign
// of x kept for odd whole y (also at +-0 and +-infinity), +-infinity or +0 for zeros and infinities by
// the sign of y, 1 for x = -1 and y = +-infinity, and NaN otherwise for NaN.
template <F64Value V>
inline V pow(const PowBase<V>& base, V y) {
  const V inf = splat<V>(__builtin_inf());
  const V x = base.x, ax = base.ax;
  const auto regular = base.regular;
  const V ay = abs(y);
  const auto y_whole = (ay <= detail::kMaxDouble) & detail::is_whole(ay);
  const auto y_odd = y_whole & (ay < 0x1p53) & !detail::is_whole(ay * 0.5);
  // Beyond |y| = 2^64 every result but x = +-1 over- or underflows: y is clamped so the products stay exact.
  const V yc = select(ay < 0x1p64, y, copysign(splat<V>(0x1p64), y));
  V z_e;
  const V z_hi = two_product(select(regular, yc, splat<V>(0.0)), base.l_hi, z_e);
  V z_lo;
  const V zh = fast_two_sum(z_hi, z_e + yc * base.l_lo, z_lo);
  V r = detail::exp_extended(zh, select(regular, z_lo, splat<V>(0.0)));
  const auto x_neg = x < 0.0;
  r = select(x_neg & y_odd, -r, r);
  r = select(x_neg & !y_whole, splat<V>(__builtin_nan("")), r);
  // Zeros and infinities of x: +0 or +infinity by the sign of y (inverted for zeros), signed for odd y.
  V edge = select((ax == 0.0) == (y < 0.0), inf, splat<V>(0.0));
  edge = select(y_odd, copysign(edge, x), edge);
  r = select((ax == 0.0) | (ax == inf), edge, r);
  // Infinite y: +infinity where |x| and y pull the same way, +0 where they oppose, 1 at |x| = 1.
  V yinf = select((ax < 1.0) == (y < 0.0), inf, splat<V>(0.0));
  yinf = select(ax == 1.0, splat<V>(1.0), yinf);
  r = select(ay == inf, yinf, r);
  r = select((x != x) | (y != y), x + y, r);
  return select((x == 1.0) | (y == 0.0), splat<V>(1.0), r);
}

template <F64Value V>
inline V pow(V x, V y) {
  return pow(pow_base(x), y);
}

// log2(x), f64: log_extended times 1/ln 2 in double-double. Within 1 ulp; whole powers of two give
// their exponent exactly; the special values of log.
template <F64Value V>
inline V log2(V x) {
  return detail::log_base(x, 1.4426950408889634, 2.0355273740931033e-17);
}

// log10(x), f64: log_extended times 1/ln 10 in double-double. Within 1 ulp; the special values of log.
template <F64Value V>
inline V log10(V x) {
  return detail::log_base(x, 0.4342944819032518, 1.098319650216765e-17);
}

}  // namespace corvane::math
