#pragma once
// Reduction of a trigonometric argument: x = k pi/2 + r with |r| <= pi/4 (a little more where x 2/pi
// rounds the other way), r returned as hi + lo, k modulo 4. Two methods, with the same contract:
// - Cody-Waite for |x| < 2^19: pi/2 as three 33-bit pieces (k times each is exact for |k| < 2^20) and a
//   53-bit fourth; the subtractions are error-free sums, so r keeps about 150 bits of pi/2.
// - Payne-Hanek beyond: x = m 2^e with a 53-bit integer m; the bits of 2/pi whose product with x only
//   adds multiples of 4 are skipped, the next 256 are multiplied out in integers, and the fraction
//   (190 bits) becomes r. The nearest a double comes to a multiple of pi/2 is about 2^-61 relative,
//   so both methods leave r with a relative error below 2^-70.
// The split pieces of pi/2 and the 64-bit words of 2/pi were computed with mpmath at 500 digits.

#include <bit>
#include <cstdint>

#include "math/exact.hpp"
#include "math/value.hpp"

namespace corvane::math::detail {

inline constexpr double kTwoOverPi = 0.6366197723675814;
inline constexpr double kPio2Hi = 1.5707963267948966;    // pi/2 as a double-double
inline constexpr double kPio2Lo = 6.123233995736766e-17;
inline constexpr double kCodyWaiteLimit = 0x1p19;

// 2/pi = sum of kTwoOverPiBits[i] 2^(-64 (i + 1)): 1280 bits, enough for the largest double.
inline constexpr std::uint64_t kTwoOverPiBits[] = {
    0xa2f9836e4e441529, 0xfc2757d1f534ddc0, 0xdb6295993c439041, 0xfe5163abdebbc561, 0xb7246e3a424dd2e0,
    0x06492eea09d1921c, 0xfe1deb1cb129a73e, 0xe88235f52ebb4484, 0xe99c7026b45f7e41, 0x3991d639835339f4,
    0x9c845f8bbdf9283b, 0x1ff897ffde05980f, 0xef2f118b5a0a6d1f, 0x6d367ecf27cb09b7, 0x4f463f669e5fea2d,
    0x7527bac7ebe5f17b, 0x3d0739f78a5292ea, 0x6bfb5fb11f8d5d08, 0x56033046fc7b6bab, 0xf0cfbc209af4361d};

// 64 bits of the little-endian 320-bit integer z starting at bit pos (bits outside z are zero).
inline std::uint64_t bits_at(const std::uint64_t (&z)[5], int pos) {
  const auto word = [&](int w) { return w >= 0 && w < 5 ? z[w] : std::uint64_t{0}; };
  const int w = pos >> 6, s = pos & 63;
  return s == 0 ? word(w) : (word(w) >> s) | (word(w + 1) << (64 - s));
}

// Payne-Hanek for one finite x with |x| >= 2^19; returns k mod 4 and r = hi + lo.
inline std::int64_t reduce_huge(double x, double& hi, double& lo) {
  const std::uint64_t b = std::bit_cast<std::uint64_t>(x);
  const int e = static_cast<int>((b >> 52) & 0x7ff) - 1075;  // x = m 2^e (|x| >= 2^19: x is normal)
  const std::uint64_t m = (b & 0x000fffffffffffffu) | (std::uint64_t{1} << 52);
  // Word i contributes m W_i 2^(e - 64 (i + 1)), a multiple of 4 while that exponent is at least 2.
  const int i0 = e >= 2 ? (e - 2) / 64 : 0;
  // z = m times the 256 bits W_i0 .. W_i0+3; x 2/pi = z 2^(s - 192) modulo 4, s = e - 64 (i0 + 1).
  std::uint64_t z[5] = {};
  unsigned __int128 carry = 0;
  for (int j = 0; j < 4; ++j) {
    const unsigned __int128 t = static_cast<unsigned __int128>(m) * kTwoOverPiBits[i0 + 3 - j] + carry;
    z[j] = static_cast<std::uint64_t>(t);
    carry = t >> 64;
  }
  z[4] = static_cast<std::uint64_t>(carry);
  const int unit = 192 - (e - 64 * (i0 + 1));  // bit position of 2^0
  std::int64_t k = static_cast<std::int64_t>(bits_at(z, unit) & 3u);
  std::uint64_t f[3] = {bits_at(z, unit - 192), bits_at(z, unit - 128), bits_at(z, unit - 64)};
  // Round to the nearest k: a fraction of one half or more becomes f - 1, kept as its magnitude.
  const bool up = (f[2] >> 63) != 0;
  if (up) {
    k += 1;
    unsigned __int128 c = 1;
    for (auto& w : f) {
      c += static_cast<std::uint64_t>(~w);
      w = static_cast<std::uint64_t>(c);
      c >>= 64;
    }
  }
  // Normalise the 192-bit magnitude and take its leading 128 bits as a double-double.
  int shift = 0;
  while (f[2] == 0 && shift < 192) {
    f[2] = f[1], f[1] = f[0], f[0] = 0;
    shift += 64;
  }
  if (f[2] == 0) {
    hi = lo = 0.0;
  } else {
    const int lz = std::countl_zero(f[2]);
    if (lz > 0) {
      f[2] = (f[2] << lz) | (f[1] >> (64 - lz));
      f[1] = (f[1] << lz) | (f[0] >> (64 - lz));
    }
    shift += lz;
    const double top = static_cast<double>(f[2]);  // rounded to 53 bits; the remainder is below 2^11
    const auto rest = static_cast<std::int64_t>(static_cast<unsigned __int128>(f[2]) -
                                                static_cast<unsigned __int128>(top));
    const double scale = std::bit_cast<double>(static_cast<std::uint64_t>(1023 - 64 - shift) << 52);
    double tail = 0.0;
    const double fh = fast_two_sum(top * scale, (static_cast<double>(rest) + static_cast<double>(f[1]) * 0x1p-64) * scale, tail);
    // r = f pi/2 in double-double.
    double pe = 0.0;
    const double p = two_product(fh, kPio2Hi, pe);
    const double r_lo = pe + (fh * kPio2Lo + tail * kPio2Hi);
    hi = fast_two_sum(p, r_lo, lo);
  }
  if (up) hi = -hi, lo = -lo;
  if (x < 0.0) hi = -hi, lo = -lo, k = -k;
  return k & 3;
}

// x = k pi/2 + (hi + lo); returns k mod 4 per lane. NaN and infinities give unspecified hi, lo.
template <class V>
inline int_of<V> reduce_pio2(V x, V& hi, V& lo) {
  static constexpr double p1 = 1.5707963267341256, p2 = 6.077100506303966e-11, p3 = 2.0222662487111665e-21,
                          p4 = 8.4784276603689e-32;
  constexpr double kRound = 6755399441055744.0;
  const auto huge = !(abs(x) < kCodyWaiteLimit);
  const V xs = select(huge, splat<V>(0.0), x);
  const V k = (xs * kTwoOverPi + kRound) - kRound;
  const V a = xs - k * p1;  // exact: k p1 is exact and within a factor 2 of xs
  V e1, e2;
  const V s1 = two_sum(a, -(k * p2), e1);
  const V s2 = two_sum(s1, -(k * p3), e2);
  hi = fast_two_sum(s2, (e1 + e2) - k * p4, lo);
  int_of<V> n = bits_of(k + kRound) & 3;  // k's low bits (k whole, |k| < 2^51), with no integer conversion
  const auto finite_huge = huge & (abs(x) <= 0x1.fffffffffffffp1023);
  if constexpr (is_scalar_v<V>) {
    if (finite_huge) n = reduce_huge(x, hi, lo);
  } else {
    for (std::size_t j = 0; j < sizeof(V) / sizeof(double); ++j) {
      if (finite_huge[j]) {
        double h, l;
        n[j] = reduce_huge(x[j], h, l);
        hi[j] = h;
        lo[j] = l;
      }
    }
  }
  return n;
}

}  // namespace corvane::math::detail
