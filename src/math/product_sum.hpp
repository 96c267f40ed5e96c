#pragma once
// math::ProductSum: a polynomial in differences of doubles whose sign is taken exactly by the sign
// family of math/exact_sign.hpp. Its terms live in a std::vector (it allocates as it grows), so it
// serves predicates off the hot paths: the polygon's nearer-edge test.

#include <array>
#include <cstddef>
#include <vector>

#include "math/exact.hpp"
#include "math/exact_sign.hpp"

namespace corvane::math {

// A polynomial in differences of doubles, built symbolically so that its sign can be taken exactly:
// each difference a - b carried as the parts of its exact value (two_sum), each product multiplied
// out into terms of at most kProductFactors factors (the factors beyond a term's width are 1, which
// moves neither the filter nor the exact path). Squared distances and their cross-multiplied
// comparisons (the polygon's nearer-edge test) are sums of products of six differences.
inline constexpr std::size_t kProductFactors = 6;

struct ProductSum {
  struct Term {
    std::array<double, kProductFactors> f;
    std::size_t width;
  };
  std::vector<Term> terms;
};

// a - b as the parts of its exact value (one or two nonzero doubles).
inline ProductSum difference(double a, double b) {
  double e = 0.0;
  const double s = two_sum(a, -b, e);
  ProductSum p;
  if (s != 0.0) p.terms.push_back({{s, 1.0, 1.0, 1.0, 1.0, 1.0}, 1});
  if (e != 0.0) p.terms.push_back({{e, 1.0, 1.0, 1.0, 1.0, 1.0}, 1});
  return p;
}

inline ProductSum product_sum_one() { return ProductSum{{{{1.0, 1.0, 1.0, 1.0, 1.0, 1.0}, 1}}}; }

// x y, multiplied out (the widths add up to at most kProductFactors).
inline ProductSum times(const ProductSum& x, const ProductSum& y) {
  ProductSum p;
  p.terms.reserve(x.terms.size() * y.terms.size());
  for (const ProductSum::Term& a : x.terms)
    for (const ProductSum::Term& b : y.terms) {
      ProductSum::Term t = a;
      for (std::size_t j = 0; j < b.width; ++j) t.f[t.width + j] = b.f[j];
      t.width += b.width;
      p.terms.push_back(t);
    }
  return p;
}

// x + y, or x - y where `negate`.
inline ProductSum plus(ProductSum x, const ProductSum& y, bool negate = false) {
  for (ProductSum::Term t : y.terms) {
    if (negate) t.f[0] = -t.f[0];
    x.terms.push_back(t);
  }
  return x;
}

// The exact sign of the sum.
inline int exact_sign(const ProductSum& p) {
  thread_local std::vector<std::array<double, kProductFactors>> t;
  t.resize(p.terms.size());
  for (std::size_t k = 0; k < p.terms.size(); ++k) t[k] = p.terms[k].f;
  return exact_products_sign<kProductFactors>(t.data(), t.size());
}

}  // namespace corvane::math
