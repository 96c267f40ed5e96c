#pragma once
// Compound (aggregate) distributions on an integer grid by the Panjer recursion: S = X_1 + ... + X_N
// with N Poisson, negative binomial or binomial and the X_i i.i.d. on 0 .. m-1 grid units. The
// recursion is carried in a scaled form with a running log scale (windows rescaled by 2^±600), so long
// recursions neither overflow nor underflow. The VJP reruns it and runs the adjoint recursion
// backwards with its own scale; the coefficients' dependence on the parameters and g_0 is carried by
// dual numbers. The binomial's coefficient a is negative, so its recursion mixes signs: it is kept only
// where a bound on its error run beside it stays at rounding, and a whole trial count is otherwise
// evaluated as the n-th power of the one-trial pmf (all terms non-negative).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "kernels/dynamics/count_partial_exact.hpp"
#include "kernels/dynamics/item_grads.hpp"
#include "math/compensated.hpp"
#include "math/dual.hpp"
#include "math/elementary.hpp"
#include "math/exact.hpp"
#include "math/pow.hpp"
#include "math/two_part.hpp"

namespace corvane::dynamics {

inline constexpr double kLn2 = 0.6931471805599453;
inline constexpr double kTwoTo600 = 4.149515568880993e180;
inline constexpr double kTwoToMinus600 = 2.409919865102884e-181;

struct CompoundDims {
  std::uint64_t params = 0;  // P: batch count of the frequency parameters
  std::uint64_t pmfs = 0;    // S: batch count of the severity pmfs
  std::uint64_t batch = 0;
};

inline ErrorOr<CompoundDims> compound_check_dims(std::uint64_t params_len, std::uint64_t pmf_len,
                                                std::uint64_t m) {
  CompoundDims out;
  if (m == 0) return KernelError{"compound: severity pmf must be non-empty"};
  if (params_len % 2 != 0) return kernel_error("buffer length {} is not a multiple of inner size {}", params_len, 2);
  if (pmf_len % m != 0) return kernel_error("buffer length {} is not a multiple of inner size {}", pmf_len, m);
  out.params = params_len / 2;
  out.pmfs = pmf_len / m;
  if (out.params == 1)
    out.batch = out.pmfs;
  else if (out.pmfs == 1 || out.pmfs == out.params)
    out.batch = out.params;
  else
    return kernel_error("incompatible batch counts: {} vs {}", out.params, out.pmfs);
  return out;
}

// (ln P(S = 0), a, b) of the family at the pmf's zero mass g0; one formula for doubles and duals.
inline double value_of(double x) { return x; }
inline double value_of(const Dual<3>& x) { return x.v; }

// log(1 + x) by the module's log1p; its partials x' / (1 + x).
inline double log1p_of(double x) { return math::log1p(x); }
inline Dual<3> log1p_of(const Dual<3>& x) {
  const double d = x.v + 1.0;
  return dual_from<3>(math::log1p(x.v), [&](std::size_t k) { return x.d[k] / d; });
}

// The negative binomial's a = beta / (beta + 1); its partial 1 / (beta + 1)^2 formed directly (not as
// (1 - a) / (beta + 1), which cancels for a large beta).
inline double nb_a(double beta) { return beta / (beta + 1.0); }
inline Dual<3> nb_a(const Dual<3>& beta) {
  const double d = beta.v + 1.0;
  return dual_from<3>(beta.v / d, [&](std::size_t k) { return beta.d[k] / (d * d); });
}

// ln P(N = 0) / n = ln(1 - q (1 - g0)) of the binomial: by log1p where q (1 - g0) <= 1/2, nearer 1 as
// the log of (1 - q) + q g0, whose terms are non-negative (1 - q exact for q >= 1/2); either way about
// 2^-53 of itself.
template <class V>
V binomial_log_zero(const V& q, const V& g0) {
  using math::log;
  const V x = q * (1.0 - g0);
  if (value_of(x) <= 0.5) return log1p_of(-x);
  return log((1.0 - q) + q * g0);
}

template <class V>
std::array<V, 3> panjer_coefficients(std::uint32_t code, const V& p0, const V& p1, const V& g0) {
  using math::log;
  if (code == 0) return {(g0 + (-1.0)) * p0, V{}, p0};
  if (code == 1) {
    const V a = nb_a(p1);
    // ln(1 + x) with x = (1 - g0) beta: below 1 the rounding of 1 + x would cost digits.
    const V x = (1.0 - g0) * p1;
    const V l = value_of(x) < 1.0 ? log1p_of(x) : log(x + 1.0);
    return {l * (-p0), a, (p0 + (-1.0)) * a};
  }
  const V c = p1 / (1.0 - p1);
  return {binomial_log_zero(p1, g0) * p0, -c, (p0 + 1.0) * c};
}

// The binomial's coefficients with the recursion's factor C = 1 / (1 - g0 a) taken in: (ln P(S = 0),
// a C, b C), a C = -q / (1 - q + q g0) and b C = (n + 1) q / (1 - q + q g0). At q = 1 (every trial a
// claim: N = n) a and b are infinite and C is 0, and the recursion runs on these with the factor 1; the
// VJP differentiates by them at every q, so that near q = 1 the partials by q, n and g0 come without
// the cancellation of a's and b's 1 / (1 - q)^2.
inline bool binomial_at_one(std::uint32_t code, double q) { return code == 2 && q == 1.0; }

template <class V>
std::array<V, 3> panjer_coefficients_at_one(const V& p0, const V& p1, const V& g0) {
  const V d = (1.0 - p1) + p1 * g0;
  return {binomial_log_zero(p1, g0) * p0, -(p1 / d), ((p0 + 1.0) * p1) / d};
}

// The scale exponent for a window whose largest magnitude is W (NaN skipped): -600 above 2^600,
// +600 below 2^-600 (but above 0), else 0; the window is multiplied by 2^e exactly.
inline int rescale_window(double* values, std::size_t count) {
  double w = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double a = std::fabs(values[i]);
    if (a > w) w = a;
  }
  double factor;
  int e;
  if (w > kTwoTo600) {
    factor = kTwoToMinus600;
    e = -600;
  } else if (w > 0.0 && w < kTwoToMinus600) {
    factor = kTwoTo600;
    e = 600;
  } else {
    return 0;
  }
  for (std::size_t i = 0; i < count; ++i) values[i] = values[i] * factor;
  return e;
}

// The recursion's factor 1 / (1 - g0 a); 1 where the coefficients already hold it (binomial at q = 1).
// The negative binomial's 1 - g0 a cancels where g0 a is near 1 (g0 near 1, beta large): there it is
// formed as (beta + 1) / ((1 - g0) beta + 1), of positive terms (1 - g0 is exact for g0 >= 1/2).
inline double panjer_factor(std::uint32_t code, bool at_one, double a, double g0, double p1) {
  if (at_one) return 1.0;
  if (code == 1 && g0 * a > 0.5) return (p1 + 1.0) / ((1.0 - g0) * p1 + 1.0);
  return 1.0 / (1.0 - g0 * a);
}

// The coefficient a + b of the term j = k, where the family forms it without cancellation: the negative
// binomial's a + (r - 1) a is r a. NaN elsewhere: the recursion then forms (k b) / k + a as for every j.
inline double panjer_sum_coefficient(std::uint32_t code, double p0, double a) {
  return code == 1 ? p0 * a : __builtin_nan("");
}

inline constexpr double kLn2Hi = 6.93147180369123816490e-01;  // 32 significant bits: t kLn2Hi is exact
inline constexpr double kLn2Lo = 1.90821492927058770002e-10;
inline constexpr double kMinNormal = 2.2250738585072014e-308;

// v 2^e exp(s) for |s| < 8000, with exp(s) taken as 2^t exp(s - t ln 2) (ln 2 in two parts), so that
// neither factor leaves the range where the product does not.
inline double scaled_exp(double v, int e, double s) {
  const double t = static_cast<double>(static_cast<long>(s * (1.0 / kLn2)));
  const double r = (s - t * kLn2Hi) - t * kLn2Lo;
  return std::ldexp(v * math::exp(r), e + static_cast<int>(t));
}

// v exp(s): a scaled value, its log scale and es = exp(s). Where exp(s) alone falls below the normal
// range (below e^-708 it loses digits, below e^-745 it is 0, although v exp(s) may be as large as
// 1e-128), the binary exponent of v joins the scale instead; elsewhere the plain product.
inline double scaled_value(double v, double s, double es) {
  const double r = v * es;
  if (!(es < kMinNormal) || v == 0.0 || !std::isfinite(v) || !(std::fabs(s) < 8000.0)) return r;
  int ev;
  const double mv = std::frexp(v, &ev);
  return scaled_exp(mv, ev, s);
}

// The binomial's coefficient a is negative, so a + b j / k turns negative past k = (n + 1) j for the
// smallest size j of positive mass, and from there its recursion mixes signs. Up to that step every term
// is non-negative (so is every u_k), and the recursion's error grows linearly with k, as the other
// families' do. Past it the negative parts of the coefficients tend to a, and an error carried by the
// recursion grows by their weight |a| C sum_{j>0} g_j = q (1 - g0) / (1 - q + q g0) a step at most: at or
// below 1 (q (1 - g0) up to P(one trial has no claim); q up to 1/2) the mixed signs bring no growth and the
// recursion runs plainly to K, the error of an entry far below the largest then right in absolute terms
// only. A weight up to 1 + 1 / (K + 1) counts as 1 (at most e over K steps): a pmf rounded to f32 sums
// to 1 only within its rounding. The number of plain steps: K where no term can turn negative or the mixed signs bring no growth,
// the last step of non-negative terms (as the recursion rounds them) otherwise, 0 where the signs are
// not those of a distribution (a negative pmf entry, a factor that is not positive, non-finite
// coefficients).
inline std::size_t recursion_plain_steps(double a, double b, double c, std::span<const double> g, std::size_t K) {
  if (!(std::isfinite(a) && std::isfinite(b) && c > 0.0 && std::isfinite(c))) return 0;
  std::size_t jmin = 0;
  double mass = 0.0;
  for (std::size_t j = 1; j < g.size(); ++j) {
    if (!(g[j] >= 0.0)) return 0;
    if (jmin == 0 && g[j] > 0.0) jmin = j;
    mass = mass + g[j];
  }
  if (jmin == 0 || a >= 0.0) return b >= 0.0 ? K : 0;
  if (!(b > 0.0)) return 0;
  if ((-a * c) * mass <= 1.0 + 1.0 / static_cast<double>(K + 1)) return K;
  const double jb = static_cast<double>(jmin) * b;
  const double last = std::floor(jb / -a);
  std::size_t k = last >= static_cast<double>(K) ? K : static_cast<std::size_t>(last);
  while (k >= 1 && jb / static_cast<double>(k) + a < 0.0) --k;
  return k;
}

// Where they bring growth, past that step a bound on the rounding errors runs beside the recursion
// (at a scale of its own): to first order the error of u_k is at most E_k = C sum_j
// |a + b j / k| g_j E_{k-j} + 2^-53 C sum_j ((t + 5) |a + b j / k| + 6 (|a| + |b| j / k)) g_j |u_{k-j}|
// (t terms summed; the coefficient's three roundings and the relative errors of a and b, the two
// products, the sum, the factor and its own error), started from the linear growth of the steps before,
// E_k = (t + 11) k 2^-53 |u_k|. An entry is kept while E_k (with 1 % for the second order) stays within
// twice that linear growth at k, and at least 2^-44, of the largest entry so far: the mixed signs may
// bring at most as much error as the steps before them. The relative error of P(S = 0) = exp(l0),
// about |l0| 2^-53, comes on top, as in the other families.
inline constexpr double kRecursionTolerance = 0x1p-44;  // 5.7e-14
inline double linear_growth(std::size_t terms, std::size_t k) {
  return (static_cast<double>(terms) + 11.0) * static_cast<double>(k) * 0x1p-53;
}

// A positive number as mantissa and binary exponent (x = m 2^e, m in [1/2, 1)), to compare entries kept
// at different scales.
struct Binary {
  double m = 0.0;
  long e = 0;
};
inline Binary binary_of(double x, long scale) {
  int e;
  const double m = std::frexp(x, &e);
  return {m, static_cast<long>(e) - scale};
}
inline bool not_above(const Binary& x, const Binary& y) { return x.e < y.e || (x.e == y.e && x.m <= y.m); }

// The error bound's state past the non-negative steps: its scale and the recursion's as powers of 2,
// and the largest entry so far.
struct RecursionBound {
  double* E = nullptr;  // K + 1 values
  long su = 0, sb = 0;
  Binary largest{0.5, -100000};
  double top = 0.0;  // the largest |u_k| since the last rescaling, in the recursion's scale
};

// Starts the bound at step k0 (the window u_{k0+1-w} .. u_{k0} is in the recursion's scale su).
inline void start_bound(RecursionBound& rb, const double* u, std::size_t k0, std::size_t m) {
  if (rb.top > 0.0) {
    const Binary x = binary_of(rb.top, rb.su);
    if (!not_above(x, rb.largest)) rb.largest = x;
  }
  rb.sb = rb.su;
  const std::size_t terms = m - 1, w = std::min(m - 1, k0 + 1);
  for (std::size_t i = k0 + 1 - w; i <= k0; ++i) rb.E[i] = linear_growth(terms, i) * std::fabs(u[i]);
}

// Step k of the bound, given the sum t of its terms (u_k not yet formed); false where u_k leaves it.
inline bool bound_step(RecursionBound& rb, double a, double b, double ab, double c, std::span<const double> g,
                       const double* u, std::size_t k, double& t) {
  const std::size_t m = g.size(), top = std::min(k, m - 1), inner = std::min(top, k - 1);
  const bool sum_given = !(ab != ab);
  const double kf = static_cast<double>(k), am = std::fabs(a), bk = std::fabs(b) / kf;
  const double terms = static_cast<double>(top) + 5.0;
  double spread = 0.0, local = 0.0;
  t = 0.0;
  for (std::size_t j = 1; j <= top; ++j) {
    const double coef = sum_given && j == k ? ab : (static_cast<double>(j) * b) / kf + a;
    if (j <= inner) t = t + (coef * g[j]) * u[k - j];
    const double gj = std::fabs(g[j]), cj = std::fabs(coef);
    spread = spread + (cj * gj) * rb.E[k - j];
    local = local + ((terms * cj + 6.0 * (static_cast<double>(j) * bk + am)) * gj) * std::fabs(u[k - j]);
  }
  if (top == k) t = t + ((sum_given ? ab : (kf * b) / kf + a) * g[k]) * u[0];
  const double uk = t * c;
  // local is in the recursion's scale, the bound in its own.
  const long shift = std::clamp(rb.sb - rb.su, -4000L, 4000L);
  const double here = shift == 0 ? local * 0x1p-53 : std::ldexp(local * 0x1p-53, static_cast<int>(shift));
  rb.E[k] = (std::fabs(c) * (spread + here)) * 1.01;
  if (!std::isfinite(uk) || !std::isfinite(rb.E[k])) return false;
  if (uk != 0.0) {
    const Binary x = binary_of(std::fabs(uk), rb.su);
    if (!not_above(x, rb.largest)) rb.largest = x;
  }
  const double tolerance = std::max(kRecursionTolerance, 2.0 * linear_growth(m - 1, k));
  const double scaled = rb.E[k] / tolerance;
  if (!std::isfinite(scaled)) return false;
  return !(scaled > 0.0 && !not_above(binary_of(scaled, rb.sb), rb.largest));
}

// The scaled recursion of one row: out[0 .. K]; u (K + 1 values) is work. When `first` and `scales` are
// given they receive u_k as first computed and the log scale in force at that moment. With `bound`
// (K + 1 values of work) the steps past `plain` run beside the error bound above, and the row stops at
// the first entry outside it and returns its index (the entries before it are written); otherwise, or
// where every entry holds, it returns K + 1.
inline std::size_t panjer_recursion(double l0, double a, double b, double c, double ab, std::span<const double> g,
                                    std::size_t K, double* u, double* out, double* first = nullptr,
                                    double* scales = nullptr, double* bound = nullptr, std::size_t plain = 0) {
  const std::size_t m = g.size();
  u[0] = 1.0;
  double s = l0, es = math::exp(l0);  // es follows s, which changes only where a window is rescaled
  out[0] = scaled_value(1.0, s, es);
  if (first) {
    first[0] = 1.0;
    scales[0] = l0;
  }
  const bool sum_given = !(ab != ab);
  RecursionBound rb;
  rb.E = bound;
  if (bound) {
    plain = std::min(plain, K);
    rb.top = 1.0;
    if (plain == 0) start_bound(rb, u, 0, m);
  }
  for (std::size_t k = 1; k <= K; ++k) {
    const std::size_t top = std::min(k, m - 1);
    const double kf = static_cast<double>(k);
    double t = 0.0;
    if (!bound || k <= plain) {
      const std::size_t inner = std::min(top, k - 1);
      for (std::size_t j = 1; j <= inner; ++j)
        t = t + (((static_cast<double>(j) * b) / kf + a) * g[j]) * u[k - j];
      if (top == k) t = t + ((sum_given ? ab : (kf * b) / kf + a) * g[k]) * u[0];
      if (bound) rb.top = std::max(rb.top, std::fabs(t * c));
    } else if (!bound_step(rb, a, b, ab, c, g, u, k, t)) {
      return k;
    }
    u[k] = t * c;
    out[k] = scaled_value(u[k], s, es);
    if (first) {
      first[k] = u[k];
      scales[k] = s;
    }
    if (m >= 2) {
      const std::size_t w = std::min(m - 1, k + 1);
      const int e = rescale_window(u + (k + 1 - w), w);
      if (k < K && e != 0) {
        s = s + static_cast<double>(e) * (-kLn2);
        es = math::exp(s);
      }
      if (bound) {
        if (k <= plain && e != 0 && rb.top > 0.0) {
          const Binary x = binary_of(rb.top, rb.su);
          if (!not_above(x, rb.largest)) rb.largest = x;
          rb.top = 0.0;
        }
        rb.su += e;
        if (k > plain) rb.sb += rescale_window(bound + (k + 1 - w), w);
      }
    }
    if (bound && k == plain && k < K) start_bound(rb, u, k, m);
  }
  return K + 1;
}

// A whole trial count the power evaluation takes.
inline bool whole_count(double n) {
  return n >= 0.0 && n < 0x1p63 && n == static_cast<double>(static_cast<std::uint64_t>(n));
}

// Coefficients c_k 2^e of a polynomial truncated to degree K; normalised to a largest |c_k| in [1/2, 1).
struct ScaledPoly {
  std::vector<double> c;
  long e = 0;
};

inline void normalize(ScaledPoly& p) {
  double w = 0.0;
  for (const double x : p.c) w = std::max(w, std::fabs(x));
  if (!(w > 0.0) || !std::isfinite(w)) return;
  int ew;
  std::frexp(w, &ew);
  for (double& x : p.c) x = std::ldexp(x, -ew);
  p.e += ew;
}

// out = a b truncated to degree K (out distinct from a and b); sums of products in index order.
inline void multiply_truncated(const ScaledPoly& a, const ScaledPoly& b, std::size_t K, ScaledPoly& out) {
  const std::size_t na = a.c.size(), nb = b.c.size();
  const std::size_t n = std::min(K + 1, na + nb - 1);
  out.c.assign(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t lo = k >= nb ? k - (nb - 1) : 0, hi = std::min(k, na - 1);
    double t = 0.0;
    for (std::size_t i = lo; i <= hi; ++i) t = t + a.c[i] * b.c[k - i];
    out.c[k] = t;
  }
  out.e = a.e + b.e;
  normalize(out);
}

struct PowerWork {
  ScaledPoly one, result, base, tmp;
};

// The binomial's one-trial pmf (1 - q) + q g as a polynomial, truncated to degree K.
inline void one_trial(double q, std::span<const double> g, std::size_t K, ScaledPoly& p) {
  const std::size_t n = std::min(g.size(), K + 1);
  p.c.assign(n, 0.0);
  p.e = 0;
  p.c[0] = (1.0 - q) + q * g[0];
  for (std::size_t j = 1; j < n; ++j) p.c[j] = q * g[j];
  normalize(p);
}

// p^n truncated to degree K by repeated squaring into w.result; every term non-negative for a pmf.
inline void power_truncated(const ScaledPoly& p, std::uint64_t n, std::size_t K, PowerWork& w) {
  w.result.c.assign(1, 1.0);
  w.result.e = 0;
  w.base = p;
  while (n != 0) {
    if (n & 1) {
      multiply_truncated(w.result, w.base, K, w.tmp);
      std::swap(w.result, w.tmp);
    }
    n >>= 1;
    if (n != 0) {
      multiply_truncated(w.base, w.base, K, w.tmp);
      std::swap(w.base, w.tmp);
    }
  }
}

inline int clamped_exponent(long e) { return static_cast<int>(std::clamp(e, -4000L, 4000L)); }

// P(S = 0 .. K) of the binomial with a whole trial count n: ((1 - q) + q g)^n.
inline void binomial_power_row(double n, double q, std::span<const double> g, std::size_t K, double* out,
                               PowerWork& w) {
  one_trial(q, g, K, w.one);
  power_truncated(w.one, static_cast<std::uint64_t>(n), K, w);
  const int e = clamped_exponent(w.result.e);
  for (std::size_t k = 0; k <= K; ++k) out[k] = k < w.result.c.size() ? std::ldexp(w.result.c[k], e) : 0.0;
}

template <class T>
struct CompoundInputs {
  std::span<const T> params, pmf;
  std::uint64_t m = 0;
  std::uint32_t code = 0;
  CompoundDims dims;

  void row(std::size_t y, double& p0, double& p1, std::vector<double>& g) const {
    const std::size_t pr = dims.params == 1 ? 0 : y;
    p0 = static_cast<double>(params[2 * pr]);
    p1 = static_cast<double>(params[2 * pr + 1]);
    const std::size_t sr = dims.pmfs == 1 ? 0 : y;
    g.resize(m);
    for (std::size_t j = 0; j < m; ++j) g[j] = static_cast<double>(pmf[sr * m + j]);
  }
};

// One row's coefficients and the path that evaluates it.
struct CompoundRow {
  std::array<double, 3> co{};  // ln P(S = 0), a, b
  double C = 0.0, ab = 0.0;
  bool at_one = false;
  std::size_t plain = 0;  // the steps without the error bound (K but for the binomial)
};

inline CompoundRow compound_row(std::uint32_t code, double p0, double p1, std::span<const double> g, std::size_t K) {
  CompoundRow r;
  r.at_one = binomial_at_one(code, p1);
  r.co = r.at_one ? panjer_coefficients_at_one<double>(p0, p1, g[0])
                  : panjer_coefficients<double>(code, p0, p1, g[0]);
  r.C = panjer_factor(code, r.at_one, r.co[1], g[0], p1);
  r.ab = panjer_sum_coefficient(code, p0, r.co[1]);
  r.plain = code == 2 ? recursion_plain_steps(r.co[1], r.co[2], r.C, g, K) : K;
  return r;
}

template <class T>
void compound_fwd_rows(const CompoundInputs<T>& in, std::size_t K, std::span<T> out) {
  parallel_for_ranges(in.dims.batch, 1, [&](std::size_t begin, std::size_t end) {
    std::vector<double> u(K + 1, 0.0), row(K + 1, 0.0), g, bound;
    PowerWork power;
    for (std::size_t y = begin; y < end; ++y) {
      double p0, p1;
      in.row(y, p0, p1, g);
      const CompoundRow r = compound_row(in.code, p0, p1, g, K);
      if (r.plain < K) bound.resize(K + 1);
      const std::size_t held = panjer_recursion(r.co[0], r.co[1], r.co[2], r.C, r.ab, g, K, u.data(), row.data(),
                                                nullptr, nullptr, r.plain < K ? bound.data() : nullptr, r.plain);
      if (held <= K) {
        // A whole trial count by the power of the one-trial pmf; any other has no such form, and its
        // entries past the bound read NaN.
        if (whole_count(p0))
          binomial_power_row(p0, p1, g, K, row.data(), power);
        else
          for (std::size_t k = held; k <= K; ++k) row[k] = __builtin_nan("");
      }
      for (std::size_t k = 0; k <= K; ++k) out[y * (K + 1) + k] = static_cast<T>(row[k]);
    }
  });
}

// h x D x exp(s + E). Where the product overflows although h, D and the scale are finite, the true
// value may still be finite: the binary exponents of h and D then join the log scale instead.
// Where the product or exp(s + E) falls below the normal range, the exponents join 2^t as in scaled_value.
inline double scaled_product(double h, double d, double scale) {
  const double es = math::exp(scale);
  const double r = (h * d) * es;
  if (!std::isfinite(h) || !std::isfinite(d) || !std::isfinite(scale)) return r;
  int eh, ed;
  if (std::isfinite(r)) {
    if (!(std::fabs(r) < kMinNormal || es < kMinNormal) || h == 0.0 || d == 0.0 || !(std::fabs(scale) < 8000.0))
      return r;
    const double mh = std::frexp(h, &eh), md = std::frexp(d, &ed);
    return scaled_exp(mh * md, eh + ed, scale);
  }
  const double mh = std::frexp(h, &eh), md = std::frexp(d, &ed);
  return (mh * md) * math::exp(scale + static_cast<double>(eh + ed) * kLn2);
}

// The powers hs^i of the pmf beyond 0 shifted down by one (h^i[k] = hs^i[k - i]), truncated to degree
// K - i, in two parts (hh + hl) scaled by 2^e, with Veltkamp's halves of hs (fixed) and of hh (after
// each power) for the exact products of Dot2.
struct PmfPowers {
  std::vector<double> hs, hsh, hsl, hh, hl, hah, hal, th, tl;
  long e = 0;   // hs^i scaled by 2^e; h^i by 2^(e + i eh)
  int eh = 0;   // hs normalised by 2^-eh
  bool any = false;  // hs has positive mass (and q > 0)
};

inline void start_powers(PmfPowers& p, double q, std::span<const double> g, std::size_t K) {
  const std::size_t mh = std::min(g.size(), K + 1);
  p.hs.assign(g.begin() + 1, g.begin() + static_cast<std::ptrdiff_t>(mh));
  double hmax = 0.0;
  for (const double x : p.hs) hmax = std::max(hmax, x);
  p.any = q > 0.0 && hmax > 0.0 && std::isfinite(hmax);
  p.eh = 0;
  if (p.any) std::frexp(hmax, &p.eh);
  for (double& x : p.hs) x = std::ldexp(x, -p.eh);
  p.hsh.resize(p.hs.size());
  p.hsl.resize(p.hs.size());
  for (std::size_t j = 0; j < p.hs.size(); ++j) math::split(p.hs[j], p.hsh[j], p.hsl[j]);
  p.hh.assign(1, 1.0);
  p.hl.assign(1, 0.0);
  p.hah.assign(1, 1.0);
  p.hal.assign(1, 0.0);
  p.e = 0;
}

// hs^(i+1) from hs^i, truncated to degree top, normalised to a largest entry in [1/2, 1).
inline void next_power(PmfPowers& p, std::size_t top) {
  const std::size_t ns = p.hs.size(), n_out = std::min(top + 1, p.hh.size() + ns - 1);
  p.th.assign(n_out, 0.0);
  p.tl.assign(n_out, 0.0);
  double big = 0.0;
  for (std::size_t k = 0; k < n_out; ++k) {
    const std::size_t lo = k >= ns ? k - (ns - 1) : 0, hi = std::min(k, p.hh.size() - 1);
    double sum = 0.0, err = 0.0;
    for (std::size_t j = lo; j <= hi; ++j) {
      const std::size_t b = k - j;
      math::dot2_step(p.hh[j], p.hah[j], p.hal[j], p.hs[b], p.hsh[b], p.hsl[b], sum, err);
      err = err + p.hl[j] * p.hs[b];
    }
    p.th[k] = math::fast_two_sum(sum, err, p.tl[k]);
    big = std::max(big, p.th[k]);
  }
  int eb = 0;
  if (big > 0.0) std::frexp(big, &eb);
  p.hah.resize(n_out);
  p.hal.resize(n_out);
  for (std::size_t k = 0; k < n_out; ++k) {
    p.th[k] = std::ldexp(p.th[k], -eb);
    p.tl[k] = std::ldexp(p.tl[k], -eb);
    math::split(p.th[k], p.hah[k], p.hal[k]);
  }
  std::swap(p.hh, p.th);
  std::swap(p.hl, p.tl);
  p.e += eb;
}

struct CompoundWork {
  std::vector<double> u, h, s, D, out, g, bound, dp, logs;
  std::vector<double> cs, csh, csl, cd;  // the cotangent, scaled and split, and as doubles
  PmfPowers powers;
  PowerWork power;
  explicit CompoundWork(std::size_t K) : u(K + 1, 0.0), h(K + 1, 0.0), s(K + 1, 0.0), D(K + 1, 0.0), out(K + 1, 0.0) {}
};

using CompoundDual = Dual<3>;  // partials: parameter 0, parameter 1, g_0

using math::TwoPart;

// A two-part value times 2^e, normalised to |hi| in [1/2, 1); the exponent saturates far outside any
// double's range.
struct ScaledTwo {
  TwoPart v{0.5, 0.0};
  long e = 1;
};

inline ScaledTwo scaled_two(TwoPart v, long e) {
  int ev;
  std::frexp(v.hi, &ev);
  return {{std::ldexp(v.hi, -ev), std::ldexp(v.lo, -ev)}, std::clamp(e + ev, -(1L << 50), 1L << 50)};
}

inline ScaledTwo scaled_mul(const ScaledTwo& a, const ScaledTwo& b) {
  return scaled_two(math::two_part_mul(a.v, b.v), a.e + b.e);
}

// x^n for x > 0 by repeated squaring.
inline ScaledTwo scaled_pow(ScaledTwo x, std::uint64_t n) {
  ScaledTwo r;
  while (n != 0) {
    if (n & 1) r = scaled_mul(r, x);
    n >>= 1;
    if (n != 0) x = scaled_mul(x, x);
  }
  return r;
}

// The trial count's partial at q = 1, g_0 = 0 (c = 0): the limit from q below 1. Per entry, the term of
// the highest i with h^i[k] > 0 dominates: -inf at i = n (ln c), (-1)^(i-n-1) inf past n, and 0 where
// only i < n reach the entry.
template <class T>
double count_partial_every_claim(std::uint64_t count, std::size_t K, const T* c, CompoundWork& w) {
  PmfPowers& p = w.powers;
  w.logs.assign(K + 1, 0.0);  // +-inf or 0 per entry, from the highest i that reaches it
  for (std::size_t i = 0; i <= K; ++i) {
    if (i > 0) {
      if (!p.any) break;
      next_power(p, K - i);
    }
    if (i < count) continue;
    const double lim = i == count || (i - count) % 2 == 0 ? -INFINITY : INFINITY;
    for (std::size_t k = 0; k < p.hh.size(); ++k)
      if (p.hh[k] > 0.0) w.logs[k + i] = lim;
  }
  double dn = 0.0;
  for (std::size_t k = 0; k <= K; ++k)
    if (w.logs[k] != 0.0 && static_cast<double>(c[k]) != 0.0) dn = dn + static_cast<double>(c[k]) * w.logs[k];
  return dn;
}

// The partial's terms as two-part mantissas with exponents, and beside each its magnitude (the same
// term with every product and cotangent taken by absolute value), in the same scale.
struct CountTerms {
  std::vector<TwoPart> value;
  std::vector<double> magnitude;
  std::vector<long> e;
};

// The terms i = 0 .. K of c^n sum_i C'(n, i) d^i r_i, r_i = sum_k c_k h^i[k], with the cotangent scaled
// by 2^-ec (w.cs and its halves): see binomial_power_count_partial.
inline void count_partial_terms(double n, double q, double g0, std::size_t K, int ec, CompoundWork& w,
                                CountTerms& t) {
  PmfPowers& p = w.powers;
  const std::uint64_t count = static_cast<std::uint64_t>(n);
  t.value.clear();
  t.magnitude.clear();
  t.e.clear();
  double e1;
  const double omq = math::two_sum(1.0, -q, e1);
  const TwoPart c0 = math::two_part_add({omq, e1}, math::two_part_mul({q, 0.0}, {g0, 0.0}));
  // ln c to 2^-68 relative, then c's low part.
  double lc_lo;
  const double lc_hi = math::log_two_part(c0.hi, lc_lo);
  const TwoPart lc = math::two_part_add({lc_hi, lc_lo}, {c0.lo / c0.hi, 0.0});
  const ScaledTwo cs0 = scaled_two(c0, 0);
  const ScaledTwo cn = scaled_pow(cs0, count);
  if (w.cs[0] != 0.0 && lc.hi != 0.0) {  // i = 0: ln(c) c^n c_0
    t.value.push_back(math::two_part_mul(math::two_part_mul(lc, cn.v), {w.cs[0], 0.0}));
    t.magnitude.push_back(std::fabs(t.value.back().hi));
    t.e.push_back(cn.e + ec);
  }
  if (!p.any) return;
  const ScaledTwo d = scaled_two(math::two_part_div({q, 0.0}, cs0.v), p.eh - cs0.e);  // d h = (q / c) g beyond 0
  ScaledTwo mag;     // |C'(n, i)| d^i, without the sum of reciprocals for i <= n
  TwoPart harmonic;  // sum_{j<i} 1 / (n - j)
  for (std::size_t i = 1; i <= K; ++i) {
    const double fi = static_cast<double>(i);
    const double step = i - 1 == count ? 1.0 : std::fabs(n - static_cast<double>(i - 1));
    mag = scaled_mul(scaled_mul(mag, d), scaled_two(math::two_part_div({step, 0.0}, {fi, 0.0}), 0));
    if (i <= count)
      harmonic = math::two_part_add(harmonic, math::two_part_div({1.0, 0.0}, {n - static_cast<double>(i - 1), 0.0}));
    next_power(p, K - i);
    double sum = 0.0, err = 0.0, size = 0.0;
    for (std::size_t k = 0; k < p.hh.size(); ++k) {
      math::dot2_step(w.cs[k + i], w.csh[k + i], w.csl[k + i], p.hh[k], p.hah[k], p.hal[k], sum, err);
      err = err + w.cs[k + i] * p.hl[k];
      size = size + std::fabs(w.cs[k + i]) * p.hh[k];
    }
    TwoPart r;
    r.hi = math::fast_two_sum(sum, err, r.lo);
    if (r.hi == 0.0 && size == 0.0) continue;
    const ScaledTwo wgt = scaled_mul(cn, mag);
    // ln(c) p^n joins the terms up to n: their weight C(n, i) (ln c + sum_{j<i} 1 / (n - j)).
    const TwoPart sign = i <= count ? math::two_part_add(harmonic, lc) : TwoPart{(i - count) % 2 == 1 ? 1.0 : -1.0, 0.0};
    const double size_weight = i <= count ? harmonic.hi + std::fabs(lc.hi) : 1.0;
    t.value.push_back(math::two_part_mul(math::two_part_mul(sign, wgt.v), r));
    t.magnitude.push_back((size_weight * wgt.v.hi) * size);
    t.e.push_back(wgt.e + p.e + ec);
  }
}

// The two-part terms summed against the largest exponent, with the sum of their magnitudes.
inline double sum_count_terms(const CountTerms& t, double& magnitude) {
  magnitude = 0.0;
  if (t.value.empty()) return 0.0;
  const long top = *std::max_element(t.e.begin(), t.e.end());
  TwoPart dn;
  double size = 0.0;
  for (std::size_t i = 0; i < t.value.size(); ++i) {
    const int sh = static_cast<int>(std::max(t.e[i] - top, -4000L));
    dn = math::two_part_add(dn, {std::ldexp(t.value[i].hi, sh), std::ldexp(t.value[i].lo, sh)});
    size = size + std::ldexp(t.magnitude[i], sh);
  }
  magnitude = std::ldexp(size, clamped_exponent(top));
  return std::ldexp(dn.hi + dn.lo, clamped_exponent(top));
}

// Two-part sums hold the partial to about 2^-100 of its terms' magnitudes; where that is not within
// 2^-40 of the result, the same sum in GMP floating point, with as many bits as the terms' magnitudes
// over the result's, and 64 more, until its own error (about (K + m) 2^-bits of the magnitudes) is
// within 2^-40 of the result; beyond kCountPartialBits the partial is NaN.
inline constexpr unsigned long kCountPartialBits = 4096;

inline bool count_partial_holds(double value, double magnitude, double relative_error) {
  return std::isfinite(magnitude) ? relative_error * magnitude <= 0x1p-40 * std::fabs(value)
                                  : std::isinf(value) && !std::isnan(value);
}

template <class T>
double count_partial_exact(double n, double q, std::span<const double> g, std::size_t K, const T* c,
                           double estimate, double magnitude, CompoundWork& w) {
  w.cd.resize(K + 1);
  for (std::size_t k = 0; k <= K; ++k) w.cd[k] = static_cast<double>(c[k]);
  const double slack = static_cast<double>(K + g.size()) + 8.0;
  double ratio = std::isfinite(magnitude) && estimate != 0.0 ? magnitude / std::fabs(estimate) : 0x1p200;
  unsigned long bits = 128;
  for (;;) {
    // The terms' size over the result in binary digits, from the exponent alone (y in [2^(e-1), 2^e)).
    const double y = std::max(ratio * slack, 1.0);
    if (!std::isfinite(y)) return __builtin_nan("");
    int e = 0;
    std::frexp(y, &e);
    bits = std::max(bits, 128UL + static_cast<unsigned long>(e - 1));
    if (bits > kCountPartialBits) return __builtin_nan("");
    double size;
    const double value = corvane_exact::binomial_count_partial(n, q, g, K, w.cd, bits, size);
    if (count_partial_holds(value, size, slack * std::ldexp(1.0, -static_cast<int>(bits)))) return value;
    ratio = value != 0.0 && std::isfinite(size) ? size / std::fabs(value) : ratio * 0x1p64;
    bits += 64;
  }
}

// The trial count's partial on the power path, sum_k c_k d[p^n]_k / dn of the real extension exp(n ln p).
// With c = p_0 = 1 - q + q g_0, d = q / c and h_j = g_j beyond 0, p = c (1 + d h) and
// p^n = c^n sum_i C(n, i) d^i h^i (h^i starts at degree i, so i <= K), whence
// dp^n/dn = ln(c) p^n + c^n sum_i C'(n, i) d^i h^i, where C'(n, i) = C(n, i) sum_{j<i} 1 / (n - j) >= 0
// for i <= n and (-1)^(i-n-1) n! (i-n-1)! / i! past n. Every h^i is non-negative, but the terms past n
// alternate and may cancel by many digits (g_0 > 0 and q near 1, K past the support): the powers h^i,
// the weights, ln c and the sums run in two-part arithmetic, and where that does not hold the result,
// in GMP floating point as above. Where c = 0 (q = 1, g_0 = 0) the partial is the limit from q below 1.
template <class T>
double binomial_power_count_partial(double n, double q, std::span<const double> g, std::size_t K, const T* c,
                                    CompoundWork& w) {
  start_powers(w.powers, q, g, K);
  if (q == 1.0 && g[0] == 0.0) return count_partial_every_claim(static_cast<std::uint64_t>(n), K, c, w);
  // The cotangent scaled to largest magnitude in [1/2, 1) (the exact splits need it below 2^995).
  double cmax = 0.0;
  for (std::size_t k = 0; k <= K; ++k) {
    const double a = std::fabs(static_cast<double>(c[k]));
    if (!(a <= cmax)) cmax = a;  // a NaN is kept
  }
  if (cmax == 0.0) return 0.0;
  if (!std::isfinite(cmax)) return __builtin_nan("");
  int ec;
  std::frexp(cmax, &ec);
  w.cs.resize(K + 1);
  w.csh.resize(K + 1);
  w.csl.resize(K + 1);
  for (std::size_t k = 0; k <= K; ++k) {
    w.cs[k] = std::ldexp(static_cast<double>(c[k]), -ec);
    math::split(w.cs[k], w.csh[k], w.csl[k]);
  }
  CountTerms terms;
  count_partial_terms(n, q, g[0], K, ec, w, terms);
  double magnitude;
  const double dn = sum_count_terms(terms, magnitude);
  if (count_partial_holds(dn, magnitude, 0x1p-96)) return dn;
  return count_partial_exact(n, q, g, K, c, dn, magnitude, w);
}

// The record of a whole binomial trial count evaluated as p^n, p = (1 - q) + q g. With P' = p^(n-1)
// (truncated to K), the partial of sum_k c_k [p^n]_k by p_j is n sum_k c_k P'_{k-j}; q and g follow
// from p_0 = (1 - q) + q g_0 and p_j = q g_j.
template <class T>
void binomial_power_vjp(double n, double q, std::span<const double> g, std::size_t K, const T* c,
                        std::span<double> rec, CompoundWork& w) {
  PowerWork& pw = w.power;
  one_trial(q, g, K, pw.one);
  const std::size_t mp = pw.one.c.size();
  const std::uint64_t count = static_cast<std::uint64_t>(n);
  w.dp.assign(mp, 0.0);
  if (count != 0) {
    power_truncated(pw.one, count - 1, K, pw);  // pw.result = p^(n-1)
    const std::vector<double>& Q = pw.result.c;
    const int eq = clamped_exponent(pw.result.e);
    for (std::size_t j = 0; j < mp; ++j) {
      double t = 0.0;
      for (std::size_t i = 0; i < Q.size() && i + j <= K; ++i) t = t + static_cast<double>(c[i + j]) * Q[i];
      w.dp[j] = std::ldexp(n * t, eq);
    }
  }
  double dq = w.dp[0] * (g[0] - 1.0);
  for (std::size_t j = 1; j < mp; ++j) dq = dq + w.dp[j] * g[j];
  rec[1] = dq;
  for (std::size_t j = 0; j < mp; ++j) rec[2 + j] = q * w.dp[j];
  rec[0] = binomial_power_count_partial(n, q, g, K, c, w);
}

// Record of row y: dp_0, dp_1, dg (m values), from the cotangent row c_0 .. c_K.
template <class T>
void compound_vjp_item(const CompoundInputs<T>& in, std::span<const T> cot, std::size_t K, std::size_t y,
                       std::span<double> rec, CompoundWork& w) {
  const std::size_t m = in.m;
  double p0, p1;
  in.row(y, p0, p1, w.g);
  const std::vector<double>& g = w.g;
  const CompoundRow r = compound_row(in.code, p0, p1, g, K);
  const bool binomial = in.code == 2;
  const CompoundDual d0 = CompoundDual::seeded(p0, 0), d1 = CompoundDual::seeded(p1, 1),
                     dg0 = CompoundDual::seeded(g[0], 2);
  // The binomial is differentiated by a C and b C (its rerun takes the forward's a, b and C, for the
  // forward's values), the other families by a and b with C's own partials.
  const auto co = binomial ? panjer_coefficients_at_one<CompoundDual>(d0, d1, dg0)
                           : panjer_coefficients<CompoundDual>(in.code, d0, d1, dg0);
  const double a = r.co[1], b = r.co[2], C = r.C, ab = r.ab;
  const bool sum_given = !(ab != ab);
  const T* c = cot.data() + y * (K + 1);
  if (r.plain < K) w.bound.resize(K + 1);
  const std::size_t held = panjer_recursion(r.co[0], a, b, C, ab, g, K, w.u.data(), w.out.data(), w.h.data(),
                                            w.s.data(), r.plain < K ? w.bound.data() : nullptr, r.plain);
  std::size_t top_k = K;
  if (held <= K) {
    if (whole_count(p0)) return binomial_power_vjp(p0, p1, g, K, c, rec, w);
    // Past the bound a trial count that is not whole has no value: a cotangent there makes every partial
    // NaN, and the entries before it are differentiated as the recursion gave them.
    for (std::size_t k = held; k <= K; ++k)
      if (static_cast<double>(c[k]) != 0.0) {
        for (double& r : rec) r = __builtin_nan("");
        return;
      }
    top_k = held - 1;
  }
  double* dg = rec.data() + 2;
  double* D = w.D.data();
  for (std::size_t k = 0; k <= K; ++k) D[k] = 0.0;
  double E = 0.0, Ga = 0.0, F0 = 0.0, F1 = 0.0;
  const double Cs = binomial ? 1.0 : C;  // the factor in the sums by a and b
  for (std::size_t i = top_k; i >= 1; --i) {
    D[i] = D[i] + static_cast<double>(c[i]) * math::exp(-E);
    const std::size_t top = std::min(i, m - 1);
    const double fi = static_cast<double>(i);
    for (std::size_t j = 1; j <= top; ++j) {
      const double H = D[i];
      const double lv = scaled_product(w.h[i - j], H, w.s[i - j] + E);
      const double I = static_cast<double>(j) / fi;
      const double J = sum_given && j == i ? ab : b * I + a;
      const double kc = C * J;
      dg[j] = dg[j] + kc * lv;
      Ga = Ga + (Cs * g[j]) * lv;
      F0 = F0 + (J * g[j]) * lv;
      F1 = F1 + ((I * Cs) * g[j]) * lv;
      D[i - j] = D[i - j] + H * (kc * g[j]);
    }
    int e = 0;
    if (m >= 2) e = rescale_window(D + (i - top), top);
    E = E + static_cast<double>(e) * (-kLn2);
  }
  D[0] = static_cast<double>(c[0]) * math::exp(-E) + D[0];
  const double gl0 = scaled_value(D[0], E + w.s[0], math::exp(E + w.s[0]));
  // The factor's own partials (by a and g0); the binomial's coefficient duals hold them.
  if (!binomial) Ga = Ga + ((g[0] * C) * C) * F0;
  const double gb = F1;
  auto adjoint = [&](std::size_t k) {
    return (co[1].d[k] * Ga + co[0].d[k] * gl0) + co[2].d[k] * gb;
  };
  dg[0] = binomial ? adjoint(2) : adjoint(2) + ((a * C) * C) * F0;
  // The recursion is smooth in the binomial trial count as a real number (L0 and b are linear in it),
  // so it gets its derivative like every other parameter.
  rec[0] = adjoint(0);
  rec[1] = adjoint(1);
}

template <class T>
void compound_vjp(const CompoundInputs<T>& in, std::span<const T> cot, std::size_t K, std::span<T> dparams,
                  std::span<T> dpmf) {
  const std::size_t width = in.m + 2;
  auto records = collect_item_records(
      in.dims.batch, width, [&] { return CompoundWork(K); },
      [&](std::size_t y, std::span<double> rec, CompoundWork& w) { compound_vjp_item(in, cot, K, y, rec, w); });
  auto at = [&](std::size_t offset) {
    return [&records, width, offset](std::size_t y) { return records.data() + y * width + offset; };
  };
  write_item_gradients(dparams, in.dims.params, in.dims.batch, 2, at(0));
  write_item_gradients(dpmf, in.dims.pmfs, in.dims.batch, in.m, at(2));
}

}  // namespace corvane::dynamics
