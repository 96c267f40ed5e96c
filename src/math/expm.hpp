#pragma once
// Matrix exponential by scaling and squaring with diagonal Pade approximants (Higham 2005: degree 3,
// 5, 7, 9 or 13 chosen from the 1-norm; only degree 13 scales), and the exact step of the affine
// system x' = A x + b over a time dt through the exponential of the augmented matrix, with its
// vector-Jacobian product. Dense row-major f64; nothing allocates: the caller hands in a workspace.

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <utility>

#include "base/error.hpp"
#include "math/matmul.hpp"
#include "math/pow.hpp"

namespace corvane {

namespace expm_detail {

// Largest 1-norm for which the degree-m approximant without scaling is accurate to double precision
// (Higham 2005, Table 10.2).
inline constexpr double kTheta3 = 0.01495585217958292;
inline constexpr double kTheta5 = 0.253939833006323;
inline constexpr double kTheta7 = 0.9504178996162932;
inline constexpr double kTheta9 = 2.097847961257068;
inline constexpr double kTheta13 = 5.371920351148152;

// Pade coefficients b_0 .. b_m of degree m, b_j = c_j / c_m with
// c_j = (2m - j)! m! / ((2m)! j! (m - j)!): whole numbers, each held exactly as a double.
inline constexpr double kPade3[] = {120.0, 60.0, 12.0, 1.0};
inline constexpr double kPade5[] = {30240.0, 15120.0, 3360.0, 420.0, 30.0, 1.0};
inline constexpr double kPade7[] = {17297280.0, 8648640.0, 1995840.0, 277200.0,
                                    25200.0,    1512.0,    56.0,      1.0};
inline constexpr double kPade9[] = {17643225600.0, 8821612800.0, 2075673600.0, 302702400.0, 30270240.0,
                                    2162160.0,     110880.0,     3960.0,       90.0,        1.0};
inline constexpr double kPade13[] = {64764752532480000.0, 32382376266240000.0, 7771770303897600.0,
                                     1187353796428800.0,  129060195264000.0,   10559470521600.0,
                                     670442572800.0,      33522128640.0,       1323241920.0,
                                     40840800.0,          960960.0,            16380.0,
                                     182.0,               1.0};

// 1-norm: the largest column sum of magnitudes; a NaN anywhere makes it NaN.
inline double one_norm(const double* a, std::size_t k) {
  double norm = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    double s = 0.0;
    for (std::size_t i = 0; i < k; ++i) s = s + std::fabs(a[i * k + j]);
    if (s > norm || std::isnan(s)) norm = s;
  }
  return norm;
}

inline int scaling_power(double norm) {
  if (!std::isfinite(norm)) return 0;
  const double e = std::ceil(math::log2(norm / kTheta13));
  int s = 0;
  if (e > 0.0) s = e >= 2147483647.0 ? 2147483647 : static_cast<int>(e);
  if (norm * std::ldexp(1.0, -s) > kTheta13) s = s + 1;
  return s;
}

// out = sum of coef[i] * power[i] over the listed terms (highest power first), then `diagonal` added
// to the diagonal entries.
template <std::size_t N>
void combine(double* out, std::size_t k, const double* const (&powers)[N], const double (&coefs)[N],
             double diagonal) {
  for (std::size_t e = 0; e < k * k; ++e) {
    double s = 0.0;
    for (std::size_t t = 0; t < N; ++t) s = s + coefs[t] * powers[t][e];
    out[e] = s;
  }
  for (std::size_t i = 0; i < k; ++i) out[i * k + i] = out[i * k + i] + diagonal;
}

// x = D^-1 n in place of n (k right-hand sides), Gaussian elimination with partial pivoting; no pivot
// is tested for zero.
inline void solve_in_place(double* d, double* n, std::size_t k) {
  for (std::size_t c = 0; c < k; ++c) {
    std::size_t p = c;
    for (std::size_t r = c + 1; r < k; ++r)
      if (std::fabs(d[r * k + c]) > std::fabs(d[p * k + c])) p = r;
    if (p != c)
      for (std::size_t j = 0; j < k; ++j) {
        std::swap(d[c * k + j], d[p * k + j]);
        std::swap(n[c * k + j], n[p * k + j]);
      }
    for (std::size_t r = c + 1; r < k; ++r) {
      const double f = d[r * k + c] / d[c * k + c];
      d[r * k + c] = f;
      for (std::size_t j = c + 1; j < k; ++j) d[r * k + j] = d[r * k + j] - d[c * k + j] * f;
      for (std::size_t j = 0; j < k; ++j) n[r * k + j] = n[r * k + j] - n[c * k + j] * f;
    }
  }
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t r = k; r-- > 0;) {
      double t = n[r * k + j];
      for (std::size_t q = r + 1; q < k; ++q) t = t - d[r * k + q] * n[q * k + j];
      n[r * k + j] = t / d[r * k + r];
    }
}

}  // namespace expm_detail

inline constexpr std::size_t expm_work_size(std::size_t k) { return 9 * k * k; }

// out = exp(a) for a k x k matrix; `work` holds at least 9 k^2 values (contents irrelevant).
inline void expm(std::span<const double> a, std::size_t k, std::span<double> out, std::span<double> work) {
  using namespace expm_detail;
  if (k == 0) return;
  const std::size_t kk = k * k;
  require(a.size() >= kk && out.size() >= kk && work.size() >= 9 * kk, "expm: workspace too small");
  double* as = work.data();
  double* a2 = as + kk;
  double* a4 = a2 + kk;
  double* a6 = a4 + kk;
  double* u = a6 + kk;
  double* v = u + kk;
  double* odd = v + kk;
  double* scratch = odd + kk;
  double* a8 = scratch + kk;
  double* x = out.data();

  const double norm = one_norm(a.data(), k);
  int degree = 13;
  if (norm <= kTheta3) degree = 3;
  else if (norm <= kTheta5) degree = 5;
  else if (norm <= kTheta7) degree = 7;
  else if (norm <= kTheta9) degree = 9;
  const int s = degree == 13 ? scaling_power(norm) : 0;

  const double scale = std::ldexp(1.0, -s);
  for (std::size_t e = 0; e < kk; ++e) as[e] = s == 0 ? a[e] : a[e] * scale;

  math::matmul(as, as, a2, k, k, k);
  if (degree >= 5) math::matmul(a2, a2, a4, k, k, k);
  if (degree >= 7) math::matmul(a2, a4, a6, k, k, k);
  if (degree == 9) math::matmul(a4, a4, a8, k, k, k);

  switch (degree) {
    case 3: {
      const double* const pw[] = {a2};
      combine(odd, k, pw, {kPade3[3]}, kPade3[1]);
      combine(v, k, pw, {kPade3[2]}, kPade3[0]);
      break;
    }
    case 5: {
      const double* const pw[] = {a4, a2};
      combine(odd, k, pw, {kPade5[5], kPade5[3]}, kPade5[1]);
      combine(v, k, pw, {kPade5[4], kPade5[2]}, kPade5[0]);
      break;
    }
    case 7: {
      const double* const pw[] = {a6, a4, a2};
      combine(odd, k, pw, {kPade7[7], kPade7[5], kPade7[3]}, kPade7[1]);
      combine(v, k, pw, {kPade7[6], kPade7[4], kPade7[2]}, kPade7[0]);
      break;
    }
    case 9: {
      const double* const pw[] = {a8, a6, a4, a2};
      combine(odd, k, pw, {kPade9[9], kPade9[7], kPade9[5], kPade9[3]}, kPade9[1]);
      combine(v, k, pw, {kPade9[8], kPade9[6], kPade9[4], kPade9[2]}, kPade9[0]);
      break;
    }
    default: {
      const double* const inner[] = {a6, a4, a2};
      combine(scratch, k, inner, {kPade13[13], kPade13[11], kPade13[9]}, 0.0);
      math::matmul(a6, scratch, a8, k, k, k);
      const double* const pw[] = {a8, a6, a4, a2};
      combine(odd, k, pw, {1.0, kPade13[7], kPade13[5], kPade13[3]}, kPade13[1]);
      combine(scratch, k, inner, {kPade13[12], kPade13[10], kPade13[8]}, 0.0);
      math::matmul(a6, scratch, a8, k, k, k);
      combine(v, k, pw, {1.0, kPade13[6], kPade13[4], kPade13[2]}, kPade13[0]);
      break;
    }
  }
  math::matmul(as, odd, u, k, k, k);
  for (std::size_t e = 0; e < kk; ++e) {
    odd[e] = v[e] - u[e];
    x[e] = u[e] + v[e];
  }
  solve_in_place(odd, x, k);
  for (int i = 0; i < s; ++i) {
    math::matmul(x, x, scratch, k, k, k);
    for (std::size_t e = 0; e < kk; ++e) x[e] = scratch[e];
  }
}

inline constexpr std::size_t propagate_step_work_size(std::size_t n) { return 11 * (n + 1) * (n + 1); }
inline constexpr std::size_t propagate_step_vjp_work_size(std::size_t n) { return (n + 1) * (46 * n + 50); }

namespace expm_detail {

// M = dt [[A, b], [0, 0]] of order n + 1.
inline void augmented(std::span<const double> a, std::span<const double> b, double dt, std::size_t n,
                      double* m) {
  const std::size_t k = n + 1;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) m[i * k + j] = a[i * n + j] * dt;
    m[i * k + n] = b[i] * dt;
  }
  for (std::size_t j = 0; j < k; ++j) m[n * k + j] = 0.0;
}

}  // namespace expm_detail

// out = e^(A dt) x + (integral over [0, dt] of e^(A t)) b, exactly through exp(dt [[A, b], [0, 0]]).
inline void propagate_step(std::span<const double> a, std::span<const double> x, std::span<const double> b,
                           double dt, std::size_t n, std::span<double> out, std::span<double> work) {
  const std::size_t k = n + 1;
  require(a.size() >= n * n && x.size() >= n && b.size() >= n && out.size() >= n &&
              work.size() >= propagate_step_work_size(n),
          "propagate_step: operand or workspace too small");
  double* m = work.data();
  double* e = m + k * k;
  expm_detail::augmented(a, b, dt, n, m);
  expm({m, k * k}, k, {e, k * k}, work.subspan(2 * k * k));
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) s = s + e[i * k + j] * x[j];
    out[i] = s + e[i * k + n];
  }
}

// Cotangents of A, x and b written to da, dx, db; returns that of dt. g is the cotangent of the step's
// output. The A and b parts come from the adjoint Frechet derivative of exp at M applied to
// G = [g; 0] [x; 1]^T, read off the upper-right block of exp([[M^T, G], [0, M^T]]).
inline double propagate_step_vjp(std::span<const double> a, std::span<const double> x,
                                 std::span<const double> b, double dt, std::size_t n,
                                 std::span<const double> g, std::span<double> da, std::span<double> dx,
                                 std::span<double> db, std::span<double> work) {
  const std::size_t k = n + 1;
  const std::size_t kb = 2 * k;
  require(a.size() >= n * n && x.size() >= n && b.size() >= n && g.size() >= n && da.size() >= n * n &&
              dx.size() >= n && db.size() >= n && work.size() >= propagate_step_vjp_work_size(n),
          "propagate_step_vjp: operand or workspace too small");
  double* block = work.data();
  double* fexp = block + kb * kb;
  const std::span<double> expm_work = work.subspan(2 * kb * kb, (18 * n + 19) * kb);
  double* m = fexp + kb * kb + expm_work.size();
  double* e = m + k * k;
  double* z = e + k * k;
  double* y = z + k;

  expm_detail::augmented(a, b, dt, n, m);
  expm({m, k * k}, k, {e, k * k}, expm_work);
  for (std::size_t j = 0; j < n; ++j) z[j] = x[j];
  z[n] = 1.0;
  for (std::size_t i = 0; i < k; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < k; ++j) s = s + e[i * k + j] * z[j];
    y[i] = s;
  }
  for (std::size_t j = 0; j < n; ++j) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s = s + e[i * k + j] * g[i];
    dx[j] = s;
  }
  double ddt = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) s = s + a[i * n + j] * y[j];
    ddt = ddt + (s + b[i] * y[n]) * g[i];
  }

  for (std::size_t e2 = 0; e2 < kb * kb; ++e2) block[e2] = 0.0;
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j) {
      const double mt = m[j * k + i];
      block[i * kb + j] = mt;
      block[(k + i) * kb + k + j] = mt;
      block[i * kb + k + j] = i < n ? g[i] * z[j] : 0.0;
    }
  expm({block, kb * kb}, kb, {fexp, kb * kb}, expm_work);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) da[i * n + j] = fexp[i * kb + k + j] * dt;
    db[i] = fexp[i * kb + 2 * n + 1] * dt;
  }
  return ddt;
}

}  // namespace corvane
