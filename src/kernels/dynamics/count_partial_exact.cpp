// The binomial trial count's partial in GMP floating point at a chosen precision. The only dynamics unit
// that includes gmpxx.h; built once, not per instruction-set level (multi-precision arithmetic gains
// nothing from wider vectors), behind count_partial_exact.hpp.

#include "kernels/dynamics/count_partial_exact.hpp"

#include <gmpxx.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace corvane_exact {

namespace {

// 2 atanh(z) = 2 sum_k z^(2k+1) / (2k+1) for |z| <= 1/3, to below 2^-bits of itself.
mpf_class twice_atanh(const mpf_class& z, unsigned long bits) {
  mpf_class z2(z * z, bits), power(z, bits), sum(z, bits), term(0, bits), limit(0, bits);
  for (unsigned long k = 3;; k += 2) {
    power *= z2;
    term = power / k;
    limit = abs(sum);
    mpf_div_2exp(limit.get_mpf_t(), limit.get_mpf_t(), bits + 4);
    if (abs(term) <= limit) break;
    sum += term;
  }
  return mpf_class(2 * sum, bits);
}

// ln x for x > 0: x = 2^e m with m in [1/2, 1), ln m = 2 atanh((m - 1) / (m + 1)) and ln 2 = 2 atanh(1/3).
mpf_class log_of(const mpf_class& x, unsigned long bits) {
  long e;
  mpf_get_d_2exp(&e, x.get_mpf_t());
  mpf_class m(0, bits);
  if (e >= 0)
    mpf_div_2exp(m.get_mpf_t(), x.get_mpf_t(), static_cast<unsigned long>(e));
  else
    mpf_mul_2exp(m.get_mpf_t(), x.get_mpf_t(), static_cast<unsigned long>(-e));
  mpf_class z(0, bits), third(1, bits);
  z = (m - 1) / (m + 1);
  third /= 3;
  mpf_class out(twice_atanh(z, bits), bits);
  if (e != 0) out += twice_atanh(third, bits) * e;
  return out;
}

// The double nearest below the value's magnitude rounding, with the double range's infinities.
double to_double(const mpf_class& x) {
  long e;
  const double m = mpf_get_d_2exp(&e, x.get_mpf_t());
  if (m == 0.0) return 0.0;
  if (e > 2000) return m > 0.0 ? INFINITY : -INFINITY;
  if (e < -2000) return 0.0 * m;
  return std::ldexp(m, static_cast<int>(e));
}

}  // namespace

double binomial_count_partial(double n, double q, std::span<const double> g, std::size_t K,
                              std::span<const double> c, unsigned long bits, double& magnitude) {
  const std::uint64_t count = static_cast<std::uint64_t>(n);
  const std::size_t mh = std::min(g.size(), K + 1);
  // c0 = (1 - q) + q g0, d = q / c0, c0^n and ln c0.
  mpf_class qq(q, bits), c0(1, bits);
  c0 -= qq;
  c0 += qq * mpf_class(g[0], bits);
  const mpf_class lc = log_of(c0, bits);
  mpf_class d(qq / c0, bits), cn(0, bits);
  mpf_pow_ui(cn.get_mpf_t(), c0.get_mpf_t(), count);
  // i = 0: ln(c0) c0^n c_0.
  mpf_class total(lc * c[0], bits), absolute(abs(lc) * std::fabs(c[0]), bits);
  // hs^i (hs = h shifted down by one) truncated to degree K - i, two buffers swapped each power.
  std::vector<mpf_class> hs, cur, next;
  for (std::size_t j = 1; j < mh; ++j) hs.emplace_back(g[j], bits);
  cur.assign(K + 1, mpf_class(0, bits));
  next.assign(K + 1, mpf_class(0, bits));
  cur[0] = 1;
  std::size_t len = 1;
  mpf_class mag(1, bits), harmonic(0, bits), product(0, bits), r(0, bits), ra(0, bits), weight(0, bits);
  for (std::size_t i = 1; i <= K && !hs.empty(); ++i) {
    const std::size_t top = K - i, n_out = std::min(top + 1, len + hs.size() - 1);
    for (std::size_t k = 0; k < n_out; ++k) {
      const std::size_t lo = k >= hs.size() ? k - (hs.size() - 1) : 0, hi = std::min(k, len - 1);
      next[k] = 0;
      for (std::size_t j = lo; j <= hi; ++j) {
        mpf_mul(product.get_mpf_t(), cur[j].get_mpf_t(), hs[k - j].get_mpf_t());
        next[k] += product;
      }
    }
    std::swap(cur, next);
    len = n_out;
    // |C'(n, i)| d^i, without the sum of reciprocals up to n.
    const double fi = static_cast<double>(i);
    const double step = i - 1 == count ? 1.0 : std::fabs(n - static_cast<double>(i - 1));
    mag *= d;
    mag *= mpf_class(step, bits);
    mag /= mpf_class(fi, bits);
    if (i <= count) {
      mpf_class reciprocal(1, bits);
      reciprocal /= mpf_class(n - static_cast<double>(i - 1), bits);
      harmonic += reciprocal;
    }
    r = 0;
    ra = 0;
    for (std::size_t k = 0; k < len; ++k) {
      mpf_mul(product.get_mpf_t(), cur[k].get_mpf_t(), mpf_class(c[k + i], bits).get_mpf_t());
      r += product;
      ra += abs(product);
    }
    if (i <= count) {
      weight = harmonic + lc;
      total += weight * mag * r;
      absolute += (harmonic + abs(lc)) * mag * ra;
    } else {
      weight = mag * r;
      if ((i - count) % 2 == 1)
        total += weight;
      else
        total -= weight;
      absolute += mag * ra;
    }
  }
  total *= cn;
  absolute *= cn;
  magnitude = to_double(absolute);
  return to_double(total);
}

}  // namespace corvane_exact
