#pragma once
// Exact signs of small sums of products of finite doubles: the geometric predicates (which side of a
// line, which way a turn goes) that rounding must not decide. Each product is split into its rounded
// value and its error (math/exact.hpp) on the significands alone, so nothing overflows or underflows;
// the parts are then added without loss into a nonoverlapping expansion whose largest part carries
// the sign.

#include <array>
#include <cmath>
#include <cstddef>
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

// Sign of the exact sum of products of F finite doubles each, sum_t prod_f terms[t][f]: a rounded sum
// with its error bound first, and where that does not settle the sign, every product split exactly
// into parts by two_product (2^(F-1) parts each) and the parts added without loss into an expansion
// whose largest part carries the sign. Exact where no partial product, nor its rounding error, leaves
// the normal range (factors of ordinary size: products of F factors between 2^-960 and 2^960);
// outside it the sign of the sum as rounded.
template <std::size_t F>
int exact_products_sign(const std::array<double, F>* terms, std::size_t count) {
  double sum = 0.0, size = 0.0;
  for (std::size_t t = 0; t < count; ++t) {
    double p = terms[t][0];
    for (std::size_t f = 1; f < F; ++f) p = p * terms[t][f];
    sum = sum + p;
    size = size + std::abs(p);
  }
  // Each product is within (F - 1) u of itself and the sum adds count u of the sizes (u = 2^-53),
  // the bound taken twice over; near the subnormal range the exact path decides.
  const double bound = static_cast<double>(F + count + 2) * 0x1p-52 * size;
  if (std::abs(sum) > bound && bound > 0x1p-900) return sum > 0.0 ? 1 : -1;
  if (!(size < 0x1p1000)) return (sum > 0.0) - (sum < 0.0);
  std::vector<double> expansion;
  std::vector<double> parts, next;
  for (std::size_t t = 0; t < count; ++t) {
    parts.assign(1, terms[t][0]);
    for (std::size_t f = 1; f < F; ++f) {
      next.clear();
      for (double p : parts) {
        double e;
        const double h = two_product(p, terms[t][f], e);
        if (h != 0.0) next.push_back(h);
        if (e != 0.0) next.push_back(e);
      }
      parts.swap(next);
    }
    // Shewchuk's grow-expansion, zero parts dropped: the components stay nonoverlapping and rise in
    // magnitude, so the last one carries the sign.
    for (double q : parts) {
      std::size_t m = 0;
      for (std::size_t i = 0; i < expansion.size(); ++i) {
        double e;
        q = two_sum(q, expansion[i], e);
        if (e != 0.0) expansion[m++] = e;
      }
      expansion.resize(m);
      if (q != 0.0) expansion.push_back(q);
    }
  }
  return expansion.empty() ? 0 : (expansion.back() > 0.0 ? 1 : -1);
}

// Sign of the 3 x 3 determinant with rows r0, r1, r2, exactly (exact_products_sign's range).
inline int exact_det3_sign(const std::array<double, 3>& r0, const std::array<double, 3>& r1,
                           const std::array<double, 3>& r2) {
  const std::array<double, 3> terms[6] = {
      {r0[0], r1[1], r2[2]},  {r0[1], r1[2], r2[0]},  {r0[2], r1[0], r2[1]},
      {-r0[0], r1[2], r2[1]}, {-r0[1], r1[0], r2[2]}, {-r0[2], r1[1], r2[0]}};
  return exact_products_sign<3>(terms, 6);
}

}  // namespace corvane::math
