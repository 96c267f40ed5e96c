#pragma once
// Exact signs of sums of products of finite doubles, sum_t prod_f terms[t][f]: the geometric
// predicates (which side of a line or a plane, which way a turn goes, which of two distances is the
// smaller) that rounding must not decide. One filter and one exact path serve them all:
//
// - The filter: the rounded sum, trusted where it clears rounding_margin(F + count) times the sum of
//   the products' magnitudes (F factors a term, count terms) and every partial product is a normal
//   number, the size within [kFilterLow, kFilterHigh]. A product of F factors is within (F - 1) u of
//   itself and the sum adds count u of the sizes (u = 2^-53, to first order: the second-order terms
//   stay far below the margin's doubling while F + count is far below 2^50); the margin takes that
//   twice over and two roundings more.
// - The exact path (detail::wide_products_sign): every factor's significand multiplied out exactly
//   into parts by two_product and the parts added into one fixed-point integer as wide as their
//   exponents span: any factor count, any term count, any finite exponent.
//
// The named predicates below (dot, orientation of differences, det3, sums built from differences)
// are thin forms of these terms. A value, not only a sign, is math::ExpansionSum's (math/exact.hpp).

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "math/exact.hpp"

namespace corvane::math {

// The relative margin that covers `roundings` roundings of at most u = 2^-53 each, taken twice over
// with two to spare: a rounded value formed by them from terms whose magnitudes add to `size` (every
// step in the normal range) lies within rounding_margin(roundings) size / 2 of the exact one.
constexpr double rounding_margin(std::size_t roundings) { return static_cast<double>(roundings + 2) * 0x1p-52; }

// The sizes (and margins times sizes) the filter trusts: far from the subnormals, where a rounding is
// absolute rather than relative, and from overflow.
inline constexpr double kFilterLow = 0x1p-900, kFilterHigh = 0x1p1000;

// The margin, relative to its terms, of a sum carried to twice the working precision (math::dot2:
// within 2^-100 of its terms), taken 16 times over.
inline constexpr double kCompensatedMargin = 0x1p-96;

// An absolute margin for roundings among the subnormals (each within 2^-1075), taken far over: added
// to a relative margin, it covers a value formed from results that underflowed.
inline constexpr double kUnderflowMargin = 0x1p-1020;

namespace detail {

// q 2^e = x for a finite double x != 0, q an integer below 2^53 in magnitude.
struct IntegerPart {
  std::int64_t q;
  int e;
};

inline IntegerPart integer_part(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
  auto q = static_cast<std::int64_t>(bits & ((std::uint64_t{1} << 52) - 1));
  int e = -1074;  // subnormal: q 2^-1074
  if (biased != 0) q |= std::int64_t{1} << 52, e = biased - 1075;
  return {(bits >> 63) ? -q : q, e};
}

// The exact sign of sum_t prod_f terms[t][f], F finite doubles a term (0 where a factor is not finite:
// no sign to take, never a wrong one). Every factor's significand (in [0.5, 1), so no product of them
// leaves the normal range) is multiplied out exactly into parts by two_product (at most 2^(F-1) of
// them per term, each an integer below 2^53 times a power of two), and the parts are added into one
// fixed-point integer as wide as their exponents span (32-bit limbs). A part adds less than 2^33 to a
// limb, so the limbs are carried every 2^28 parts and once at the end. Small sums (the predicates'
// few products) stay on the stack.
template <std::size_t F>
int wide_products_sign(const std::array<double, F>* terms, std::size_t count) {
  static_assert(F >= 1 && F <= 16);
  constexpr std::size_t kPerTerm = std::size_t{1} << (F - 1);
  constexpr std::size_t kSmallParts = 64, kSmallLimbs = 160;
  IntegerPart small_parts[kSmallParts];
  std::vector<IntegerPart> many;
  IntegerPart* parts = small_parts;
  if (count > kSmallParts / kPerTerm) {
    many.resize(count * kPerTerm);
    parts = many.data();
  }
  std::size_t n = 0;
  double cur[kPerTerm], next[kPerTerm];
  for (std::size_t t = 0; t < count; ++t) {
    int e = 0;
    std::size_t width = 1;
    for (std::size_t f = 0; f < F && width > 0; ++f) {
      if (!std::isfinite(terms[t][f])) return 0;
      int ex = 0;
      const double m = std::frexp(terms[t][f], &ex);
      e += ex;
      if (f == 0) {
        cur[0] = m;
        width = m != 0.0;
        continue;
      }
      std::size_t w = 0;
      for (std::size_t k = 0; k < width; ++k) {
        double lo;
        const double hi = two_product(cur[k], m, lo);
        if (hi != 0.0) next[w++] = hi;
        if (lo != 0.0) next[w++] = lo;
      }
      std::copy(next, next + w, cur);
      width = w;
    }
    for (std::size_t k = 0; k < width; ++k) {
      IntegerPart p = integer_part(cur[k]);
      p.e += e;
      parts[n++] = p;
    }
  }
  if (n == 0) return 0;
  int low = parts[0].e, high = parts[0].e;
  for (std::size_t k = 0; k < n; ++k) low = std::min(low, parts[k].e), high = std::max(high, parts[k].e);
  // Each part below 2^53 2^e spans three limbs; the one above them takes the carries, and the top limb
  // the sum's sign.
  const auto size = static_cast<std::size_t>((high - low) / 32) + 4;
  std::int64_t small_limbs[kSmallLimbs];
  std::vector<std::int64_t> wide;
  std::int64_t* limbs = small_limbs;
  if (size > kSmallLimbs) {
    wide.resize(size);
    limbs = wide.data();
  }
  std::fill(limbs, limbs + size, std::int64_t{0});
  constexpr std::uint64_t kMask = 0xffffffffu;
  auto carry = [&] {
    for (std::size_t k = 0; k + 1 < size; ++k) {
      const std::int64_t c = limbs[k] >> 32;  // floor(limb / 2^32)
      limbs[k] -= c * (std::int64_t{1} << 32);
      limbs[k + 1] += c;
    }
  };
  std::size_t since_carry = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const IntegerPart& p = parts[j];
    if (++since_carry == std::size_t{1} << 28) {
      carry();
      since_carry = 0;
    }
    const auto shift = static_cast<unsigned>(p.e - low);
    const std::size_t k = shift / 32;
    const unsigned r = shift % 32;
    const std::uint64_t magnitude = static_cast<std::uint64_t>(p.q < 0 ? -p.q : p.q);
    const std::uint64_t a = (magnitude & kMask) << r, b = (magnitude >> 32) << r;  // below 2^64 and 2^53
    const std::uint64_t chunk[3] = {a & kMask, (a >> 32) + (b & kMask), b >> 32};
    for (std::size_t c = 0; c < 3; ++c) {
      const auto v = static_cast<std::int64_t>(chunk[c]);
      limbs[k + c] += p.q < 0 ? -v : v;
    }
  }
  carry();
  // Every limb but the top one now lies in [0, 2^32): the highest nonzero limb carries the sign.
  for (std::size_t k = size; k-- > 0;)
    if (limbs[k] != 0) return limbs[k] > 0 ? 1 : -1;
  return 0;
}

}  // namespace detail

// Sign of the exact sum of products sum_t prod_f terms[t][f], F finite doubles a term, any count of
// terms: the filter where it settles the sign, else the exact path (see the top of this header).
// 0 where a factor is not finite.
template <std::size_t F>
int exact_products_sign(const std::array<double, F>* terms, std::size_t count) {
  static_assert(F >= 1);
  double sum = 0.0, size = 0.0;
  bool normal = true, all_zero = true;
  for (std::size_t t = 0; t < count; ++t) {
    double p = terms[t][0];
    bool zero = p == 0.0;
    for (std::size_t f = 1; f < F; ++f) {
      zero = zero || terms[t][f] == 0.0;
      p = p * terms[t][f];
      // A product within u of itself only while every partial product stays normal: one that leaves
      // the range (to a subnormal, 0 or infinity) while no factor is 0 sends the sign to the exact path.
      const double q = std::abs(p);
      normal = normal && (zero || (q >= 0x1p-1022 && q <= 0x1p1023));
    }
    all_zero = all_zero && zero;
    sum = sum + p;
    size = size + std::abs(p);
  }
  if (all_zero) return 0;  // every term has a factor 0 (rows along the axes): exactly 0
  const double bound = rounding_margin(F + count) * size;
  if (normal && std::abs(sum) > bound && bound > kFilterLow && size < kFilterHigh) return sum > 0.0 ? 1 : -1;
  return detail::wide_products_sign<F>(terms, count);
}

// Sign of a[0] b[0] + ... + a[N-1] b[N-1], exactly.
template <std::size_t N>
int exact_dot_sign(const std::array<double, N>& a, const std::array<double, N>& b) {
  std::array<std::array<double, 2>, N> terms;
  for (std::size_t t = 0; t < N; ++t) terms[t] = {a[t], b[t]};
  return exact_products_sign<2>(terms.data(), N);
}

// Sign of the cross product (ax1 - ax0)(by1 - by0) - (ay1 - ay0)(bx1 - bx0) of two difference
// vectors, exactly; 0 when a difference is not finite (the caller's rounded form decides).
inline int exact_cross_sign(double ax1, double ax0, double ay1, double ay0, double bx1, double bx0, double by1,
                            double by0) {
  double e[4];
  const double h[4] = {two_sum(ax1, -ax0, e[0]), two_sum(ay1, -ay0, e[1]), two_sum(bx1, -bx0, e[2]),
                       two_sum(by1, -by0, e[3])};
  for (int k = 0; k < 4; ++k)
    if (!std::isfinite(h[k]) || !std::isfinite(e[k])) return 0;
  // (h0 + e0)(h3 + e3) - (h1 + e1)(h2 + e2), each difference split exactly by two_sum.
  return exact_dot_sign<8>({h[0], h[0], e[0], e[0], -h[1], -h[1], -e[1], -e[1]},
                           {h[3], e[3], h[3], e[3], h[2], e[2], h[2], e[2]});
}

// Sign of x y - z w, exactly.
inline int product_difference_sign(double x, double y, double z, double w) {
  return exact_dot_sign<2>({x, -z}, {y, w});
}

// Sign of the 3 x 3 determinant with rows r0, r1, r2, exactly.
inline int exact_det3_sign(const std::array<double, 3>& r0, const std::array<double, 3>& r1,
                           const std::array<double, 3>& r2) {
  const std::array<double, 3> terms[6] = {
      {r0[0], r1[1], r2[2]},  {r0[1], r1[2], r2[0]},  {r0[2], r1[0], r2[1]},
      {-r0[0], r1[2], r2[1]}, {-r0[1], r1[0], r2[2]}, {-r0[2], r1[1], r2[0]}};
  return exact_products_sign<3>(terms, 6);
}

// Sign of the 4 x 4 determinant with rows r[0] .. r[3], exactly: its 24 products of one entry a row,
// each column once, signed by their permutation's parity.
inline int exact_det4_sign(const std::array<std::array<double, 4>, 4>& r) {
  struct Permutations {
    std::array<std::array<std::size_t, 4>, 24> p{};
    std::array<double, 24> sign{};
    constexpr Permutations() {
      std::size_t n = 0;
      for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j)
          for (std::size_t k = 0; k < 4; ++k)
            for (std::size_t l = 0; l < 4; ++l) {
              if (i == j || i == k || i == l || j == k || j == l || k == l) continue;
              p[n] = {i, j, k, l};
              int inversions = 0;
              for (std::size_t x = 0; x < 4; ++x)
                for (std::size_t y = x + 1; y < 4; ++y) inversions += p[n][x] > p[n][y];
              sign[n++] = inversions % 2 ? -1.0 : 1.0;
            }
    }
  };
  static constexpr Permutations perms;
  std::array<std::array<double, 4>, 24> terms;
  for (std::size_t n = 0; n < 24; ++n) {
    const auto& p = perms.p[n];
    terms[n] = {perms.sign[n] * r[0][p[0]], r[1][p[1]], r[2][p[2]], r[3][p[3]]};
  }
  return exact_products_sign<4>(terms.data(), 24);
}

}  // namespace corvane::math
