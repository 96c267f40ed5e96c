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

}  // namespace corvane::math
