#pragma once
// Error-free transformations over the value type V (one double or f64 lanes): a sum or a product
// split into its rounded value and its exact rounding error, without fused multiply-add, so every
// lane width gives the same bits. The extended-precision steps of pow, the trigonometric argument
// reduction and atan2 are built from these.

#include <cstddef>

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

// x = hi + lo exactly, hi with at most 26 significant bits (Veltkamp's split), for |x| below 2^995.
template <class V>
inline void split(V x, V& hi, V& lo) {
  const V cx = x * 134217729.0;
  hi = cx - (cx - x);
  lo = x - hi;
}

// The exact error of p = a b rounded, from both factors' splits (Dekker's product error), under
// two_product's range. An operand of many products is split once.
template <class V>
inline V product_error(V p, V ah, V al, V bh, V bl) {
  return ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

// p + e = a b exactly (Dekker, Veltkamp's split), for |a|, |b| below 2^995 and a b not below 2^-969.
template <class V>
inline V two_product(V a, V b, V& e) {
  const V p = a * b;
  V ah, al, bh, bl;
  split(a, ah, al);
  split(b, bh, bl);
  e = product_error(p, ah, al, bh, bl);
  return p;
}

// An exact sum of doubles, held as a nonoverlapping expansion whose components rise in magnitude
// (Shewchuk's grow-expansion, zero components dropped): N additions keep at most N components, and a
// further one is refused. value() adds the components from the smallest up, within two ulps of the
// exact sum. Scalars only (its length follows the values).
template <std::size_t N>
class ExpansionSum {
 public:
  // False, and nothing added, once N components are held.
  bool add(double x) {
    if (size_ == N) return false;
    std::size_t m = 0;
    double q = x;
    for (std::size_t i = 0; i < size_; ++i) {
      double e;
      q = two_sum(q, c_[i], e);
      if (e != 0.0) c_[m++] = e;
    }
    if (q != 0.0) c_[m++] = q;
    size_ = m;
    return true;
  }
  // a b, as its rounded product and that product's error (two_product's range).
  bool add_product(double a, double b) {
    double e;
    const double p = two_product(a, b, e);
    return size_ + 2 <= N && add(e) && add(p);
  }
  double value() const {
    double s = 0.0;
    for (std::size_t i = 0; i < size_; ++i) s = s + c_[i];
    return s;
  }
  // The exact sum's sign: its largest component's (every held component is nonzero).
  int sign() const { return size_ == 0 ? 0 : (c_[size_ - 1] > 0.0 ? 1 : -1); }

 private:
  double c_[N] = {};
  std::size_t size_ = 0;
};

}  // namespace corvane::math
