#pragma once
// Error-free transformations over the value type V (one double or f64 lanes): a sum or a product
// split into its rounded value and its exact rounding error, without fused multiply-add, so every
// lane width gives the same bits. The extended-precision steps of pow, the trigonometric argument
// reduction and atan2 are built from these.

#include "math/value.hpp"

namespace corvane::math {

// s + e = a + b exactly, for any finite a, b (Knuth's six-operation form).
template <class V>
inline V two_sum(V a, V b, V& e) {
  const V s = a + b;
  const V bb = s - a;
  e = (a - (s - bb)) + (b - bb);
  return s;
}

// s + e = a + b exactly when |a| >= |b| or a is zero (Dekker's three-operation form).
template <class V>
inline V fast_two_sum(V a, V b, V& e) {
  const V s = a + b;
  e = b - (s - a);
  return s;
}

// p + e = a b exactly (Dekker, Veltkamp's split), for |a|, |b| below 2^995 and a b not below 2^-969.
template <class V>
inline V two_product(V a, V b, V& e) {
  const V p = a * b;
  const V ca = a * 134217729.0, cb = b * 134217729.0;
  const V ah = ca - (ca - a), bh = cb - (cb - b);
  const V al = a - ah, bl = b - bh;
  e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
  return p;
}

}  // namespace corvane::math
