#pragma once
// Sums of products carried to about twice the working precision and rounded once (Ogita, Rump and
// Oishi's Dot2): every product and every partial sum is split into its rounded value and its exact
// error (math/exact.hpp), the errors are added plainly and join the rounded sum at the end. For n
// products and u = 2^-53, gamma_n = n u / (1 - n u):
//     |result - exact| <= u |exact| + gamma_n^2 sum |x_k y_k|,
// as if the sum had been formed in twice the precision and rounded once, however much its terms
// cancel. The bound holds where two_product's split is exact (factors below 2^995, products not below
// 2^-969); terms passed in as already small (low parts of two-part operands) add their own rounding,
// u times their size. The plane values, offsets and face determinants of the polyhedron volume and the
// overlaps' fan triangles all take these forms.

#include <array>
#include <cstddef>

#include "math/exact.hpp"

namespace corvane::math {

// sum_k x[k] y[k] + c + low, Dot2 with the products first, then c, in that order; `low` (a term
// already far below the sum's rounding) joins the errors plainly.
template <std::size_t N>
double dot2(const std::array<double, N>& x, const std::array<double, N>& y, double c, double low = 0.0) {
  static_assert(N >= 1);
  double e[N], f[N];
  double p[N];
  for (std::size_t k = 0; k < N; ++k) p[k] = two_product(x[k], y[k], e[k]);
  double s = p[0];
  for (std::size_t k = 1; k < N; ++k) s = two_sum(s, p[k], f[k - 1]);
  s = two_sum(s, c, f[N - 1]);
  double es = e[0], fs = f[0];
  for (std::size_t k = 1; k < N; ++k) {
    es = es + e[k];
    fs = fs + f[k];
  }
  return s + ((es + fs) + low);
}

// One product of Dot2 as a stream, on operands split beforehand (math/exact.hpp's split), so that an
// operand of many products is split once: sum + err gains a b, the product's exact error and the
// sum's joining err plainly; the value is sum + err at the end (each step's two errors added together,
// not in separate totals as dot2 adds them).
inline void dot2_step(double a, double ah, double al, double b, double bh, double bl, double& sum, double& err) {
  const double p = a * b;
  const double e = product_error(p, ah, al, bh, bl);
  double f;
  sum = two_sum(sum, p, f);
  err = err + (e + f);
}

// A point about a centre O as a rounded value and its exact error, per coordinate.
struct Exact2 {
  double x, xl, y, yl;
};

// u x v for u = (x + xl, y + yl) and v likewise: Dot2 of the two leading products, the products with
// the low parts added plainly (each below the leading ones' rounding where the low parts are exact
// errors), so within a few ulps of the exact cross product of the two-part points however nearly the
// leading products cancel.
inline double cross_about(const Exact2& u, const Exact2& v) {
  double l1, l2, e;
  const double h1 = two_product(u.x, v.y, l1), h2 = two_product(u.y, v.x, l2);
  const double s = two_sum(h1, -h2, e);
  const double rest =
      (l1 - l2) + ((u.x * v.yl + u.xl * v.y) - (u.y * v.xl + u.yl * v.x)) + (u.xl * v.yl - u.yl * v.xl);
  return s + (e + rest);
}

// a . (p x q) for p = ph + pl and q = qh + ql given in two parts: each component of p x q as
// cross_about forms it, then the dot product with a as Dot2, so within a few ulps of the exact value
// plus u times the sum of the magnitudes of its terms squared: a long thin triangle's doubled area
// keeps its digits where the plain form cancels.
inline double triple_two_part(const std::array<double, 3>& a, const std::array<double, 3>& ph,
                              const std::array<double, 3>& pl, const std::array<double, 3>& qh,
                              const std::array<double, 3>& ql) {
  double hi = 0.0, lo = 0.0;
  for (int c = 0; c < 3; ++c) {
    const int i = (c + 1) % 3, k = (c + 2) % 3;
    double e1, e2, e3, e4;
    const double x = two_product(ph[i], qh[k], e1), y = two_product(ph[k], qh[i], e2);
    const double r = two_sum(x, -y, e3);
    const double rl = ((e1 - e2) + e3) + ((ph[i] * ql[k] + pl[i] * qh[k]) - (ph[k] * ql[i] + pl[k] * qh[i]));
    const double t = two_product(a[c], r, e4);
    hi = two_sum(hi, t, e1);
    lo += (e1 + e4) + a[c] * rl;
  }
  return hi + lo;
}

}  // namespace corvane::math
