#pragma once
// Which of two points comes first along the sweep direction (c, s): the sign of
// c (x_i - x_j) + s (y_i - y_j), decided exactly for the f64 numbers c, s and the coordinates. The
// sort and the pair terms both ask this one question, so a pair interacts exactly when its source is
// ordered strictly before its target, whatever the numbering of the points or the origin.
// The rounded projection settles most comparisons; only those within its rounding error are decided
// on the exact products.

#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

#include "math/exact.hpp"

namespace corvane::dynamics {

// The rounded projection of one point and a bound on its distance from the exact one.
struct SweepKey {
  double proj = 0.0;   // c x + s y, rounded
  double slack = 0.0;  // >= |proj - (c x + s y)|; infinite when the projection overflows
  int infinite = 0;    // +1 or -1: an infinite coordinate makes the exact projection that infinity
};

inline SweepKey sweep_key(double x, double y, double c, double s) {
  const double px = c * x, py = s * y;
  SweepKey k;
  k.proj = px + py;
  if (!std::isfinite(x) || !std::isfinite(y)) {
    k.infinite = k.proj > 0.0 ? 1 : -1;  // a NaN projection refuses the row before any comparison
    return k;
  }
  // Two products and a sum: at most about 2^-52 (|px| + |py|), plus underflow to subnormal.
  k.slack = (std::fabs(px) + std::fabs(py)) * 0x1p-51 + 0x1p-1060;
  return k;
}

namespace detail {

// One product c x as (hi + lo) 2^e with hi + lo the exact product of the two significands in [0.5, 1),
// so neither the product nor its rounding error can overflow or underflow.
struct ScaledProduct {
  double hi = 0.0, lo = 0.0;
  int e = 0;
};

inline ScaledProduct scaled_product(double a, double b) {
  int ea = 0, eb = 0;
  const double ma = std::frexp(a, &ea), mb = std::frexp(b, &eb);
  ScaledProduct p;
  p.hi = math::two_product(ma, mb, p.lo);
  p.e = ea + eb;
  return p;
}

// Sign of the exact sum of finite doubles whose total stays far from overflow: the sum grown into a
// nonoverlapping expansion (each two_sum exact), whose largest nonzero part carries the sign.
template <std::size_t N>
int exact_sum_sign(const std::array<double, N>& terms, std::size_t count) {
  std::array<double, N> parts{};
  std::size_t m = 0;
  for (std::size_t t = 0; t < count; ++t) {
    double q = terms[t];
    for (std::size_t k = 0; k < m; ++k) q = math::two_sum(q, parts[k], parts[k]);
    parts[m++] = q;
  }
  for (std::size_t k = m; k-- > 0;)
    if (parts[k] != 0.0) return parts[k] > 0.0 ? 1 : -1;
  return 0;
}

}  // namespace detail

// Sign of c (xi - xj) + s (yi - yj) in exact arithmetic, for finite coordinates and direction.
inline int exact_ahead_sign(double xi, double yi, double xj, double yj, double c, double s) {
  std::array<detail::ScaledProduct, 4> terms;
  std::size_t m = 0;
  const double factor[4] = {c, -c, s, -s}, coord[4] = {xi, xj, yi, yj};
  for (std::size_t t = 0; t < 4; ++t)
    if (factor[t] != 0.0 && coord[t] != 0.0) terms[m++] = detail::scaled_product(factor[t], coord[t]);
  for (std::size_t t = 1; t < m; ++t)  // largest exponent first
    for (std::size_t u = t; u > 0 && terms[u - 1].e < terms[u].e; --u) std::swap(terms[u - 1], terms[u]);
  // Products are multiples of 2^(e - 106) below 2^e in magnitude. Where the exponents of consecutive
  // products differ by more than 110, a nonzero sum of the larger ones outweighs all smaller ones
  // together; within such a cluster (span <= 330) every part scales exactly to one exponent.
  for (std::size_t first = 0; first < m;) {
    std::size_t end = first + 1;
    while (end < m && terms[end - 1].e - terms[end].e <= 110) ++end;
    std::array<double, 8> parts{};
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

// +1 when point i lies strictly ahead of point j along (c, s), -1 when strictly behind, 0 when level.
// Infinite projections are level with each other and ahead of (+inf) or behind (-inf) every finite one.
inline int sweep_compare(const SweepKey& ki, const SweepKey& kj, double xi, double yi, double xj, double yj,
                         double c, double s) {
  if (ki.infinite != 0 || kj.infinite != 0) return (ki.infinite > kj.infinite) - (ki.infinite < kj.infinite);
  const double diff = ki.proj - kj.proj, slack = ki.slack + kj.slack;
  if (diff > slack) return 1;
  if (-diff > slack) return -1;
  return exact_ahead_sign(xi, yi, xj, yj, c, s);
}

}  // namespace corvane::dynamics
