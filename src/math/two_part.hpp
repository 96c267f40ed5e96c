#pragma once
// A value carried to about twice the working precision as hi + lo (|lo| at most half an ulp of hi),
// with sums, products and quotients built on math/exact.hpp's error-free transformations: each result
// within a few 2^-106 of itself (Dekker's double-double steps). Scalars only.

#include "math/exact.hpp"
#include "math/pow.hpp"

namespace corvane::math {

struct TwoPart {
  double hi = 0.0, lo = 0.0;
};

inline TwoPart two_part_add(TwoPart a, TwoPart b) {
  double e, l;
  const double s = two_sum(a.hi, b.hi, e);
  const double h = fast_two_sum(s, e + (a.lo + b.lo), l);
  return {h, l};
}

inline TwoPart two_part_mul(TwoPart a, TwoPart b) {
  double e, l;
  const double p = two_product(a.hi, b.hi, e);
  const double h = fast_two_sum(p, e + (a.hi * b.lo + a.lo * b.hi), l);
  return {h, l};
}

inline TwoPart two_part_div(TwoPart a, TwoPart b) {
  const double q1 = a.hi / b.hi;
  const TwoPart r = two_part_add(a, two_part_mul({-q1, 0.0}, b));
  double l;
  const double h = fast_two_sum(q1, r.hi / b.hi, l);
  return {h, l};
}

// log(x) = hi + lo for positive finite x (subnormals included), relative error below 2^-68.
inline double log_two_part(double x, double& lo) { return detail::log_extended(x, lo); }

// x = hi + lo exactly, hi with at most 26 significant bits (Veltkamp's split, as two_product takes it),
// for |x| below 2^995.
inline void split(double x, double& hi, double& lo) {
  const double cx = x * 134217729.0;
  hi = cx - (cx - x);
  lo = x - hi;
}

// One product of Dot2 (math/compensated.hpp) as a stream, on operands split beforehand, so that an
// operand of many products is split once: sum + err gains a b, the product's rounding error (as
// two_product forms it) and the sum's joining err plainly; the value is sum + err at the end.
inline void dot2_step(double a, double ah, double al, double b, double bh, double bl, double& sum, double& err) {
  const double p = a * b;
  const double e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
  double f;
  sum = two_sum(sum, p, f);
  err = err + (e + f);
}

}  // namespace corvane::math
