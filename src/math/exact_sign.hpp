#pragma once
// Exact signs of small sums of products of finite doubles: the geometric predicates (which side of a
// line, which way a turn goes) that rounding must not decide. Each product is split into its rounded
// value and its error (math/exact.hpp) on the significands alone, so nothing overflows or underflows;
// the parts are then added without loss into a nonoverlapping expansion whose largest part carries
// the sign.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "math/exact.hpp"

namespace corvane::math {

namespace detail {

// One product a b as (hi + lo) 2^e with hi + lo the exact product of the two significands in [0.5, 1).
struct ScaledProduct {
  double hi = 0.0, lo = 0.0;
  int e = 0;
};

inline ScaledProduct scaled_product(double a, double b) {
  int ea = 0, eb = 0;
  const double ma = std::frexp(a, &ea), mb = std::frexp(b, &eb);
  ScaledProduct p;
  p.hi = two_product(ma, mb, p.lo);
  p.e = ea + eb;
  return p;
}

// Sign of the exact sum of finite doubles whose total stays far from overflow (an ExpansionSum of them).
template <std::size_t N>
int exact_sum_sign(const std::array<double, N>& terms, std::size_t count) {
  ExpansionSum<N> sum;
  for (std::size_t t = 0; t < count && t < N; ++t) sum.add(terms[t]);
  return sum.sign();
}

}  // namespace detail

// Sign of a[0] b[0] + ... + a[N-1] b[N-1] in exact arithmetic, for finite doubles and N <= 8.
template <std::size_t N>
int exact_dot_sign(const std::array<double, N>& a, const std::array<double, N>& b) {
  static_assert(N <= 8, "clusters of more products could scale below the normal range");
  // The rounded sum where it clears its error bound (each product within u of itself, the sum within
  // N u of the sizes; a product below the normal range is within 2^-1074 of itself, far below the
  // bound): most signs cost N products.
  double sum = 0.0, size = 0.0;
  for (std::size_t t = 0; t < N; ++t) {
    const double p = a[t] * b[t];
    sum = sum + p;
    size = size + std::abs(p);
  }
  if (std::abs(sum) > static_cast<double>(N + 2) * 0x1p-52 * size && size > 0x1p-900 && size < 0x1p1000)
    return sum > 0.0 ? 1 : -1;
  std::array<detail::ScaledProduct, N> terms;
  std::size_t m = 0;
  for (std::size_t t = 0; t < N; ++t)
    if (a[t] != 0.0 && b[t] != 0.0) terms[m++] = detail::scaled_product(a[t], b[t]);
  for (std::size_t t = 1; t < m; ++t)  // largest exponent first
    for (std::size_t u = t; u > 0 && terms[u - 1].e < terms[u].e; --u) std::swap(terms[u - 1], terms[u]);
  // Products are multiples of 2^(e - 106) below 2^e in magnitude. Where the exponents of consecutive
  // products differ by more than 110, a nonzero sum of the larger ones outweighs all smaller ones
  // together; within such a cluster (span <= 7 * 110) every part scales exactly to one exponent.
  for (std::size_t first = 0; first < m;) {
    std::size_t end = first + 1;
    while (end < m && terms[end - 1].e - terms[end].e <= 110) ++end;
    std::array<double, 2 * N> parts{};
    std::size_t count = 0;
    for (std::size_t t = first; t < end; ++t) {
      const int shift = terms[t].e - terms[first].e;
      parts[count++] = std::ldexp(terms[t].hi, shift);
      parts[count++] = std::ldexp(terms[t].lo, shift);
    }
    if (const int sign = detail::exact_sum_sign(parts, count); sign != 0) return sign;
    first = end;
  }
  return 0;
}

// Sign of the cross product (ax1 - ax0)(by1 - by0) - (ay1 - ay0)(bx1 - bx0) of two difference
// vectors, in exact arithmetic; 0 when a difference is not finite (the caller's rounded form decides).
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

}  // namespace corvane::math

namespace corvane::math {

namespace detail {

// Sign of the exact sum of products of F finite doubles each, for any magnitudes and any count of
// terms: every factor's significand (frexp: in [0.5, 1), so no product of them leaves the normal
// range) multiplied out exactly into parts by two_product (at most 2^(F-1) of them per term, each an
// integer below 2^53 times a power of two), and the parts added into one fixed-point integer as wide
// as their exponents span (32-bit limbs). A part adds less than 2^33 to a limb, so the limbs are
// carried every 2^28 parts and once at the end (the polygon's nearer-edge test sums up to 1 024 terms
// of six factors: 32 768 parts).
template <std::size_t F>
int wide_products_sign(const std::array<double, F>* terms, std::size_t count) {
  struct Part {
    std::int64_t q;  // the part is q 2^e
    int e;
  };
  std::vector<Part> parts;
  std::vector<double> cur, next;
  for (std::size_t t = 0; t < count; ++t) {
    int e = 0;
    cur.assign(1, 1.0);
    for (std::size_t f = 0; f < F && !cur.empty(); ++f) {
      // Finite factors only: a factor beyond them leaves the sign undecided (0), never a wrong one.
      if (!std::isfinite(terms[t][f])) return 0;
      int ex = 0;
      const double m = std::frexp(terms[t][f], &ex);
      e += ex;
      next.clear();
      for (double p : cur) {
        double lo;
        const double hi = two_product(p, m, lo);
        if (hi != 0.0) next.push_back(hi);
        if (lo != 0.0) next.push_back(lo);
      }
      cur.swap(next);
    }
    for (double p : cur) {
      int ep = 0;
      const double m = std::frexp(p, &ep);
      parts.push_back({static_cast<std::int64_t>(std::ldexp(m, 53)), ep - 53 + e});
    }
  }
  if (parts.empty()) return 0;
  int low = parts[0].e, high = parts[0].e;
  for (const Part& p : parts) low = std::min(low, p.e), high = std::max(high, p.e);
  // Each part below 2^53 2^e spans three limbs; the one above them takes the carries, and the top limb
  // the sum's sign.
  std::vector<std::int64_t> limbs(static_cast<std::size_t>((high - low) / 32) + 4, 0);
  constexpr std::uint64_t kMask = 0xffffffffu;
  auto carry = [&] {
    for (std::size_t k = 0; k + 1 < limbs.size(); ++k) {
      const std::int64_t c = limbs[k] >> 32;  // floor(limb / 2^32)
      limbs[k] -= c * (std::int64_t{1} << 32);
      limbs[k + 1] += c;
    }
  };
  std::size_t since_carry = 0;
  for (const Part& p : parts) {
    if (++since_carry == std::size_t{1} << 28) {
      carry();
      since_carry = 0;
    }
    const auto shift = static_cast<unsigned>(p.e - low);
    const std::size_t k = shift / 32;
    const unsigned r = shift % 32;
    const std::uint64_t size = static_cast<std::uint64_t>(p.q < 0 ? -p.q : p.q);
    const std::uint64_t a = (size & kMask) << r, b = (size >> 32) << r;  // below 2^64 and 2^53
    const std::uint64_t chunk[3] = {a & kMask, (a >> 32) + (b & kMask), b >> 32};
    for (std::size_t c = 0; c < 3; ++c) {
      const auto v = static_cast<std::int64_t>(chunk[c]);
      limbs[k + c] += p.q < 0 ? -v : v;
    }
  }
  carry();
  // Every limb but the top one now lies in [0, 2^32): the highest nonzero limb carries the sign.
  for (std::size_t k = limbs.size(); k-- > 0;)
    if (limbs[k] != 0) return limbs[k] > 0 ? 1 : -1;
  return 0;
}

}  // namespace detail

// Sign of the exact sum of products of F finite doubles each, sum_t prod_f terms[t][f] (F <= 4, any
// count of terms): a rounded sum with its error bound first, and where that does not settle the sign,
// exactly (detail::wide_products_sign), whatever the factors' magnitudes.
template <std::size_t F>
int exact_products_sign(const std::array<double, F>* terms, std::size_t count) {
  static_assert(F >= 1 && F <= 4);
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
  // Each product is within (F - 1) u of itself and the sum adds count u of the sizes (u = 2^-53),
  // the bound taken twice over; near the subnormal range or overflow the exact path decides.
  const double bound = static_cast<double>(F + count + 2) * 0x1p-52 * size;
  if (normal && std::abs(sum) > bound && bound > 0x1p-900 && size < 0x1p1000) return sum > 0.0 ? 1 : -1;
  return detail::wide_products_sign<F>(terms, count);
}

// Sign of the 3 x 3 determinant with rows r0, r1, r2, exactly.
inline int exact_det3_sign(const std::array<double, 3>& r0, const std::array<double, 3>& r1,
                           const std::array<double, 3>& r2) {
  const std::array<double, 3> terms[6] = {
      {r0[0], r1[1], r2[2]},  {r0[1], r1[2], r2[0]},  {r0[2], r1[0], r2[1]},
      {-r0[0], r1[2], r2[1]}, {-r0[1], r1[0], r2[2]}, {-r0[2], r1[1], r2[0]}};
  return exact_products_sign<3>(terms, 6);
}

}  // namespace corvane::math
