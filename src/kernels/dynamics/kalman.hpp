#pragma once
// Log-likelihood of linear-Gaussian state-space series with missing observations: a Kalman filter
// that updates on the observed (non-NaN) components of each step, then predicts. The updated
// covariance is taken in Joseph form, (I - K H) P (I - K H)^T + K R K^T, whose error is of second
// order in the rounding of K: under a diffuse prior (P far above R) the shorter P - K M^T cancels down
// to R's scale, keeping four digits of a level's variance at P0 / R = 1e12 and, with observations
// missing, letting the next innovation variance lose its positive definiteness. Its reverse-mode
// gradient keeps only each step's prior and recomputes every update on the way back.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "kernels/batch.hpp"
#include "kernels/dynamics/item_grads.hpp"
#include "math/elementary.hpp"
#include "math/matmul.hpp"

namespace corvane::dynamics {

inline constexpr std::size_t kKalmanOperands = 7;  // F, H, Q, R, x0, P0, y

// c = p q^T with p (r x s), q (u x s).
inline void kalman_matmul_nt(const double* p, const double* q, double* c, std::size_t r, std::size_t s,
                             std::size_t u) {
  for (std::size_t i = 0; i < r; ++i)
    for (std::size_t j = 0; j < u; ++j) {
      double acc = 0.0;
      for (std::size_t l = 0; l < s; ++l) acc = acc + p[i * s + l] * q[j * s + l];
      c[i * u + j] = acc;
    }
}
inline constexpr double kLn2Pi = 1.8378770664093456;

struct KalmanDims {
  std::uint64_t n = 0, m = 0, steps = 0;
  std::array<std::uint64_t, kKalmanOperands> blocks{};
  std::array<std::uint64_t, kKalmanOperands> counts{};
  std::uint64_t batch = 0;
};

inline ErrorOr<KalmanDims> kalman_check_dims(const std::array<std::uint64_t, kKalmanOperands>& lengths,
                                             std::uint64_t steps, std::uint64_t n, std::uint64_t m) {
  KalmanDims out;
  if (n == 0 || m == 0 || steps == 0) return KernelError{"kalman: dimensions must be positive"};
  out.n = n;
  out.m = m;
  out.steps = steps;
  // Saturating products: a block that wraps can never divide a real buffer length.
  const std::uint64_t nn = size_product(n, n);
  out.blocks = {nn, size_product(n, m), nn, size_product(m, m), n, nn, size_product(steps, m)};
  for (std::size_t i = 0; i < kKalmanOperands; ++i) {
    if (lengths[i] == 0 || lengths[i] % out.blocks[i] != 0)
      return kernel_error("kalman: input {} has length {} not a multiple of {}", i, lengths[i], out.blocks[i]);
    out.counts[i] = lengths[i] / out.blocks[i];
  }
  std::uint64_t batch = 1;
  for (std::uint64_t c : out.counts) {
    if (c == 1) continue;
    if (batch == 1)
      batch = c;
    else if (c != batch)
      return kernel_error("incompatible batch counts: {} vs {}", batch, c);
  }
  out.batch = batch;
  return out;
}

// The seven operands of one call with their batch counts.
template <class T>
struct KalmanInputs {
  std::array<std::span<const T>, kKalmanOperands> data;
  KalmanDims dims;
};

// Item b's seven blocks, widened to f64.
struct KalmanItem {
  std::array<std::vector<double>, kKalmanOperands> block;
  const double* F() const { return block[0].data(); }
  const double* H() const { return block[1].data(); }
  const double* Q() const { return block[2].data(); }
  const double* R() const { return block[3].data(); }
  const double* x0() const { return block[4].data(); }
  const double* P0() const { return block[5].data(); }
  const double* y() const { return block[6].data(); }
  std::vector<double> Ft;  // F transposed, for the right-hand products of the time update
};

template <class T>
KalmanItem kalman_gather_item(const KalmanInputs<T>& in, std::uint64_t b) {
  KalmanItem item;
  for (std::size_t i = 0; i < kKalmanOperands; ++i) {
    const BatchView<T> view{in.data[i], in.dims.blocks[i], in.dims.counts[i]};
    auto src = view.item(b);
    item.block[i].assign(src.begin(), src.end());
  }
  const std::size_t n = in.dims.n;
  item.Ft.resize(n * n);
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t c = 0; c < n; ++c) item.Ft[c * n + a] = item.block[0][a * n + c];
  return item;
}

// c = p^T q with p (s x r), q (s x u).
inline void kalman_matmul_tn(const double* p, const double* q, double* c, std::size_t r, std::size_t s,
                             std::size_t u) {
  math::matmul_strided(p, 1, r, q, c, r, s, u);
}

// t = p^T with p (r x s).
inline void kalman_transpose(const double* p, double* t, std::size_t r, std::size_t s) {
  for (std::size_t i = 0; i < r; ++i)
    for (std::size_t j = 0; j < s; ++j) t[j * r + i] = p[i * s + j];
}

// Step scratch of the measurement update: k x k areas (k = max(n, m)) laid out densely with row
// stride k_t (n for H_o, M^T, K^T, A P and P+), k-vectors and the observed indices.
struct KalmanStep {
  std::size_t k = 0;
  std::vector<double> Ho, HoT, S0, S, L, M, Mt, K, Kt, Ro, W, AP, Pp;
  std::vector<double> v, alpha, xp, acc;
  std::vector<std::size_t> obs;

  KalmanStep(std::size_t n, std::size_t m) : k(n > m ? n : m) {
    for (auto* a : {&Ho, &HoT, &S0, &S, &L, &M, &Mt, &K, &Kt, &Ro, &W, &AP, &Pp})
      a->assign(k * k, 0.0);
    for (auto* a : {&v, &alpha, &xp, &acc}) a->assign(k, 0.0);
    obs.assign(m, 0);
  }
};

// The Cholesky factor L of S (k x k, lower) and log det S; only the lower triangle of S is read. A
// factorisation that fails (a pivot not above 0) fills L with NaN, so that every solve with it gives
// NaN, and returns NaN.
inline double cholesky_logdet(const double* s, std::size_t k, double* l) {
  for (std::size_t e = 0; e < k * k; ++e) l[e] = 0.0;
  double logdet = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    double d = s[i * k + i];
    for (std::size_t j = 0; j < i; ++j) d = d - l[i * k + j] * l[i * k + j];
    if (!(d > 0.0)) {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      for (std::size_t e = 0; e < k * k; ++e) l[e] = nan;
      return nan;
    }
    const double lii = std::sqrt(d);
    l[i * k + i] = lii;
    for (std::size_t r = i + 1; r < k; ++r) {
      double acc = 0.0;
      for (std::size_t j = 0; j < i; ++j) acc = acc + l[r * k + j] * l[i * k + j];
      l[r * k + i] = (s[r * k + i] - acc) / lii;
    }
    logdet = logdet + 2.0 * math::log(lii);
  }
  return logdet;
}

// B = S^-1 Y for the k x w row-major Y (`y`, or B itself when y is null), from the Cholesky factor L
// of S: forward then back substitution, each row of B at once (every column keeps the order of a
// single right-hand side's solve); `acc` holds w values.
inline void cholesky_solve_rows(const double* l, std::size_t k, double* b, std::size_t w, double* acc,
                                const double* y = nullptr) {
  if (!y) y = b;
  for (std::size_t r = 0; r < k; ++r) {
    for (std::size_t c = 0; c < w; ++c) acc[c] = 0.0;
    for (std::size_t j = 0; j < r; ++j) {
      const double lrj = l[r * k + j];
      for (std::size_t c = 0; c < w; ++c) acc[c] = acc[c] + lrj * b[j * w + c];
    }
    const double lrr = l[r * k + r];
    for (std::size_t c = 0; c < w; ++c) b[r * w + c] = (y[r * w + c] - acc[c]) / lrr;
  }
  for (std::size_t r = k; r-- > 0;) {
    for (std::size_t c = 0; c < w; ++c) acc[c] = 0.0;
    for (std::size_t j = r + 1; j < k; ++j) {
      const double ljr = l[j * k + r];
      for (std::size_t c = 0; c < w; ++c) acc[c] = acc[c] + ljr * b[j * w + c];
    }
    const double lrr = l[r * k + r];
    for (std::size_t c = 0; c < w; ++c) b[r * w + c] = (b[r * w + c] - acc[c]) / lrr;
  }
}

// S^-1 (k x k, all entries) from the Cholesky factor L of S: the solves of the unit columns.
inline void cholesky_inverse(const double* l, std::size_t k, double* sinv, double* acc) {
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j) sinv[i * k + j] = i == j ? 1.0 : 0.0;
  cholesky_solve_rows(l, k, sinv, k, acc);
}

// Measurement update of step t from the prior (x, P): returns k_t and leaves H_o, H_o^T, v, S, L,
// alpha = S^-1 v, M = P H_o^T, M^T, K^T = S^-1 M^T, K, R_o, A P = P - K M^T, W = (A P) H_o^T - K R_o,
// x+ = x + K v and P+, the symmetric part of A P - W K^T, in `st` (x+ = x, P+ = P when nothing is
// observed). A P - W K^T is the Joseph form (I - K H_o) P (I - K H_o)^T + K R_o K^T formed with
// K H_o's rank: n^2 k_t products, not n^3; its rounding is not symmetric, and over many steps the skew
// part would grow into the likelihood (1e-13 of it on a local linear trend of 200 steps, where
// P - K M^T keeps 1e-15). The gain comes from solves with S's factor, never its explicit inverse:
// with more observed series than states, or a direction that stays diffuse, S's condition reaches P / R, and a
// product with the inverse would keep that many times its rounding. x+ takes K v rather than M alpha:
// alpha's rounding along S's small directions is of order cond(S), and M, at P's scale, carries it
// into the state where K v does not. `logdet` receives log det S and `quad` v^T S^-1 v.
inline std::size_t kalman_update_observed(const KalmanItem& item, std::size_t n, std::size_t m,
                                          std::size_t t, const double* x, const double* P, KalmanStep& st,
                                          double* logdet = nullptr, double* quad = nullptr) {
  const double* H = item.H();
  const double* R = item.R();
  const double* yt = item.y() + t * m;
  std::size_t kt = 0;
  for (std::size_t j = 0; j < m; ++j)
    if (!std::isnan(yt[j])) st.obs[kt++] = j;
  if (kt == 0) {
    for (std::size_t a = 0; a < n; ++a) st.xp[a] = x[a];
    for (std::size_t e = 0; e < n * n; ++e) st.Pp[e] = P[e];
    return 0;
  }
  const std::size_t* o = st.obs.data();
  double* Ho = st.Ho.data();
  double* M = st.M.data();
  double* K = st.K.data();
  double* Kt = st.Kt.data();
  double* AP = st.AP.data();
  double* W = st.W.data();
  double* Pp = st.Pp.data();
  for (std::size_t i = 0; i < kt; ++i)
    for (std::size_t j = 0; j < n; ++j) Ho[i * n + j] = st.HoT[j * kt + i] = H[o[i] * n + j];
  for (std::size_t i = 0; i < kt; ++i) {
    double acc = 0.0;
    for (std::size_t j = 0; j < n; ++j) acc = acc + Ho[i * n + j] * x[j];
    st.v[i] = yt[o[i]] - acc;
  }
  math::matmul(P, st.HoT.data(), M, n, n, kt);
  kalman_transpose(M, st.Mt.data(), n, kt);
  for (std::size_t i = 0; i < kt; ++i)
    for (std::size_t l = 0; l < kt; ++l) st.Ro[i * kt + l] = R[o[i] * m + o[l]];
  math::matmul(Ho, M, st.S0.data(), kt, n, kt);
  for (std::size_t e = 0; e < kt * kt; ++e) st.S0[e] = st.S0[e] + st.Ro[e];
  for (std::size_t i = 0; i < kt; ++i)
    for (std::size_t l = 0; l < kt; ++l) st.S[i * kt + l] = (st.S0[i * kt + l] + st.S0[l * kt + i]) * 0.5;
  const double* L = st.L.data();
  const double ld = cholesky_logdet(st.S.data(), kt, st.L.data());
  double q = 0.0;
  cholesky_solve_rows(L, kt, st.alpha.data(), 1, st.acc.data(), st.v.data());
  for (std::size_t i = 0; i < kt; ++i) q = q + st.alpha[i] * st.v[i];
  cholesky_solve_rows(L, kt, Kt, n, st.acc.data(), st.Mt.data());
  kalman_transpose(Kt, K, kt, n);
  for (std::size_t a = 0; a < n; ++a) {
    double acc = x[a];
    for (std::size_t i = 0; i < kt; ++i) acc = acc + K[a * kt + i] * st.v[i];
    st.xp[a] = acc;
  }
  math::matmul_subtract(P, K, st.Mt.data(), AP, n, kt, n);
  math::matmul(AP, st.HoT.data(), W, n, n, kt);
  math::matmul_subtract(W, K, st.Ro.data(), W, n, kt, kt);
  math::matmul(W, Kt, Pp, n, kt, n);
  // P+ = the symmetric part of A P - W K^T, both triangles from one sum (x + y and y + x round alike).
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t c = 0; c < a; ++c) {
      const double sym = ((AP[a * n + c] - Pp[a * n + c]) + (AP[c * n + a] - Pp[c * n + a])) * 0.5;
      Pp[a * n + c] = sym;
      Pp[c * n + a] = sym;
    }
    Pp[a * n + a] = AP[a * n + a] - Pp[a * n + a];
  }
  if (logdet) *logdet = ld;
  if (quad) *quad = q;
  return kt;
}

// x_out = F x+, P_out = F P+ F^T + Q; `work` holds n x n values.
inline void kalman_predict(const KalmanItem& item, std::size_t n, const double* xp, const double* Pp,
                           double* x_out, double* P_out, double* work) {
  const double* F = item.F();
  const double* Q = item.Q();
  for (std::size_t a = 0; a < n; ++a) {
    double acc = 0.0;
    for (std::size_t j = 0; j < n; ++j) acc = acc + F[a * n + j] * xp[j];
    x_out[a] = acc;
  }
  math::matmul(F, Pp, work, n, n, n);
  math::matmul(work, item.Ft.data(), P_out, n, n, n);
  for (std::size_t e = 0; e < n * n; ++e) P_out[e] = P_out[e] + Q[e];
}

// Step scratch values per task of the forward filter, and the VJP's workspace (stored priors included).
inline std::optional<std::uint64_t> kalman_fwd_scratch_values(const KalmanDims& d) {
  const std::uint64_t k = d.n > d.m ? d.n : d.m;
  auto kk = size_of({k, k, 13});
  auto nn = size_of({d.n, d.n, 3});
  if (!kk || !nn) return std::nullopt;
  auto t = checked_add(*kk, *nn);
  return t ? checked_add(*t, 4 * k) : std::nullopt;
}

inline std::optional<std::uint64_t> kalman_vjp_workspace_values(const KalmanDims& d) {
  const std::uint64_t k = d.n > d.m ? d.n : d.m;
  auto priors = size_of({d.steps, d.n, d.n + 1});
  auto rest = size_of({40 * k + 16, k});
  if (k > (std::uint64_t{1} << 32) || !priors || !rest) return std::nullopt;
  return checked_add(*priors, *rest);
}

template <class T>
void kalman_fwd_series(const KalmanInputs<T>& in, std::span<T> out) {
  const std::size_t n = in.dims.n, m = in.dims.m, steps = in.dims.steps;
  parallel_for_ranges(in.dims.batch, 1, [&](std::size_t begin, std::size_t end) {
    KalmanStep st(n, m);
    std::vector<double> x(n), P(n * n), work(n * n);
    for (std::size_t b = begin; b < end; ++b) {
      const KalmanItem item = kalman_gather_item(in, b);
      for (std::size_t a = 0; a < n; ++a) x[a] = item.x0()[a];
      for (std::size_t e = 0; e < n * n; ++e) P[e] = item.P0()[e];
      // The step terms in a two-part sum: a running total of T terms would keep T times its rounding,
      // which passes what the filter itself loses on well-conditioned series.
      double total = 0.0, carry = 0.0;
      for (std::size_t t = 0; t < steps; ++t) {
        double logdet = 0.0, quad = 0.0;
        const std::size_t kt = kalman_update_observed(item, n, m, t, x.data(), P.data(), st, &logdet, &quad);
        const double term = kt == 0 ? 0.0 : -0.5 * ((static_cast<double>(kt) * kLn2Pi + logdet) + quad);
        kalman_predict(item, n, st.xp.data(), st.Pp.data(), x.data(), P.data(), work.data());
        const double sum = total + term;
        carry = carry + (std::fabs(total) >= std::fabs(term) ? (total - sum) + term : (term - sum) + total);
        total = sum;
      }
      out[b] = static_cast<T>(total + carry);
    }
  });
}

// Offsets of the seven gradient vectors inside one item's record.
struct KalmanRecordLayout {
  std::array<std::size_t, kKalmanOperands + 1> offset{};
  explicit KalmanRecordLayout(const KalmanDims& d) {
    for (std::size_t i = 0; i < kKalmanOperands; ++i) offset[i + 1] = offset[i] + d.blocks[i];
  }
  std::size_t width() const { return offset[kKalmanOperands]; }
};

// Reverse-mode workspace of one task.
struct KalmanVjpWork {
  KalmanStep st;
  std::vector<double> priors, x, P, xbar, Pbar, xbp, Pbp, Sinv, Mbar, Kbar, Wbar, Zt, APbar, Sbar, Sbar0, Hbar;
  std::vector<double> vbar, PpT, w1, w2, w3;

  KalmanVjpWork(std::size_t n, std::size_t m, std::size_t steps) : st(n, m) {
    const std::size_t k = st.k;
    priors.assign(steps * n * (n + 1), 0.0);
    for (auto* a : {&x, &xbar, &xbp, &vbar}) a->assign(k, 0.0);
    for (auto* a : {&P, &Pbar, &Pbp, &Sinv, &Mbar, &Kbar, &Wbar, &Zt, &APbar, &Sbar, &Sbar0, &Hbar, &PpT, &w1, &w2, &w3})
      a->assign(k * k, 0.0);
  }
};

// Gradients of item b's log-likelihood weighted by g into `rec` (zeroed, KalmanRecordLayout order).
inline void kalman_vjp_series(const KalmanItem& item, const KalmanDims& d, double g, std::span<double> rec,
                              KalmanVjpWork& w) {
  const std::size_t n = d.n, m = d.m, steps = d.steps;
  const KalmanRecordLayout layout(d);
  double* dF = rec.data() + layout.offset[0];
  double* dH = rec.data() + layout.offset[1];
  double* dQ = rec.data() + layout.offset[2];
  double* dR = rec.data() + layout.offset[3];
  double* dx0 = rec.data() + layout.offset[4];
  double* dP0 = rec.data() + layout.offset[5];
  double* dy = rec.data() + layout.offset[6];
  const double h = 0.5 * g;
  const double* F = item.F();
  const double* H = item.H();
  KalmanStep& st = w.st;
  double *x = w.x.data(), *P = w.P.data(), *xbar = w.xbar.data(), *Pbar = w.Pbar.data();
  double *xbp = w.xbp.data(), *Pbp = w.Pbp.data(), *Sinv = w.Sinv.data(), *Mbar = w.Mbar.data();
  double *Kbar = w.Kbar.data(), *Wbar = w.Wbar.data(), *Zt = w.Zt.data(), *APbar = w.APbar.data();
  double *Sbar = w.Sbar.data(), *Sbar0 = w.Sbar0.data(), *Hbar = w.Hbar.data(), *vbar = w.vbar.data();
  double *PpT = w.PpT.data(), *w1 = w.w1.data(), *w2 = w.w2.data(), *w3 = w.w3.data();
  const std::size_t stride = n * (n + 1);

  for (std::size_t a = 0; a < n; ++a) x[a] = item.x0()[a];
  for (std::size_t e = 0; e < n * n; ++e) P[e] = item.P0()[e];
  for (std::size_t t = 0; t < steps; ++t) {
    double* prior = w.priors.data() + t * stride;
    for (std::size_t a = 0; a < n; ++a) prior[a] = x[a];
    for (std::size_t e = 0; e < n * n; ++e) prior[n + e] = P[e];
    kalman_update_observed(item, n, m, t, x, P, st);
    kalman_predict(item, n, st.xp.data(), st.Pp.data(), x, P, w1);
  }

  for (std::size_t a = 0; a < n; ++a) xbar[a] = 0.0;
  for (std::size_t e = 0; e < n * n; ++e) Pbar[e] = 0.0;
  for (std::size_t t = steps; t-- > 0;) {
    const double* prior = w.priors.data() + t * stride;
    for (std::size_t a = 0; a < n; ++a) x[a] = prior[a];
    for (std::size_t e = 0; e < n * n; ++e) P[e] = prior[n + e];
    const std::size_t kt = kalman_update_observed(item, n, m, t, x, P, st);
    const double* xp = st.xp.data();
    const double* Pp = st.Pp.data();
    const double* Ho = st.Ho.data();
    const double* M = st.M.data();
    const double* K = st.K.data();
    const double* v = st.v.data();
    const double* alpha = st.alpha.data();
    const std::size_t* o = st.obs.data();

    // Time update x = F x+, P = (F P+) F^T + Q; the right-hand factors of the products go in
    // transposed, so that every product runs along rows.
    kalman_matmul_tn(F, xbar, xbp, n, n, 1);
    for (std::size_t a = 0; a < n; ++a)
      for (std::size_t c = 0; c < n; ++c) {
        dQ[a * n + c] += Pbar[a * n + c];
        dF[a * n + c] += xbar[a] * xp[c];
      }
    math::matmul(Pbar, F, w1, n, n, n);        // Pbar F
    kalman_transpose(Pp, PpT, n, n);
    math::matmul(w1, PpT, w2, n, n, n);        // (Pbar F) P+^T
    for (std::size_t e = 0; e < n * n; ++e) dF[e] += w2[e];
    math::matmul(F, Pp, w2, n, n, n);          // F P+, as the forward formed it
    kalman_matmul_tn(Pbar, w2, w3, n, n, n);    // Pbar^T (F P+)
    for (std::size_t e = 0; e < n * n; ++e) dF[e] += w3[e];
    kalman_matmul_tn(F, w1, Pbp, n, n, n);      // F^T (Pbar F)

    if (kt == 0) {
      for (std::size_t a = 0; a < n; ++a) xbar[a] = xbp[a];
      for (std::size_t e = 0; e < n * n; ++e) Pbar[e] = Pbp[e];
      continue;
    }
    // P+ = the symmetric part of A P - W K^T.
    for (std::size_t a = 0; a < n; ++a)
      for (std::size_t c = 0; c < n; ++c) w3[a * n + c] = (Pbp[a * n + c] + Pbp[c * n + a]) * 0.5;
    for (std::size_t e = 0; e < n * n; ++e) Pbp[e] = w3[e];
    // A P - W K^T, W = C - K R_o with C = (A P) H_o^T, A P = P - K M^T, x+ = x + K v. K's cotangent
    // is completed before it is solved with S, and M's before it reaches P and H_o: under a diffuse
    // prior their parts cancel to far below each.
    math::matmul(Pbp, K, Wbar, n, n, kt);                  // -Wbar = P+bar K
    for (std::size_t e = 0; e < n * kt; ++e) Wbar[e] = -Wbar[e];
    kalman_matmul_tn(Pbp, st.W.data(), Kbar, n, n, kt);     // -P+bar^T W
    for (std::size_t e = 0; e < n * kt; ++e) Kbar[e] = -Kbar[e];
    kalman_matmul_nt(Wbar, st.Ro.data(), w1, n, kt, kt);    // (K R_o)bar = -Wbar: -Wbar R_o^T
    for (std::size_t e = 0; e < n * kt; ++e) Kbar[e] -= w1[e];
    kalman_matmul_tn(K, Wbar, w1, kt, n, kt);               // R_o bar = -K^T Wbar
    for (std::size_t i = 0; i < kt; ++i)
      for (std::size_t l = 0; l < kt; ++l) dR[o[i] * m + o[l]] -= w1[i * kt + l];
    math::matmul(Wbar, Ho, APbar, n, kt, n);               // (A P)bar = P+bar + Cbar H_o
    for (std::size_t e = 0; e < n * n; ++e) APbar[e] = Pbp[e] + APbar[e];
    kalman_matmul_tn(Wbar, st.AP.data(), Hbar, kt, n, n);   // H_o bar = Cbar^T (A P)
    math::matmul(APbar, M, w1, n, n, kt);                  // Kbar -= (A P)bar M
    for (std::size_t a = 0; a < n; ++a) {
      xbar[a] = xbp[a];
      for (std::size_t i = 0; i < kt; ++i) Kbar[a * kt + i] = (Kbar[a * kt + i] - w1[a * kt + i]) + xbp[a] * v[i];
    }
    kalman_matmul_tn(APbar, K, Mbar, n, n, kt);             // Mbar = -(A P)bar^T K
    for (std::size_t e = 0; e < n * kt; ++e) Mbar[e] = -Mbar[e];
    // K^T = S^-1 M^T: Z^T = S^-1 Kbar^T, Mbar += Z, Sbar = -Z^T K.
    kalman_transpose(Kbar, Zt, n, kt);
    cholesky_solve_rows(st.L.data(), kt, Zt, n, st.acc.data());
    math::matmul(Zt, K, Sbar, kt, n, kt);
    for (std::size_t a = 0; a < n; ++a)
      for (std::size_t i = 0; i < kt; ++i) Mbar[a * kt + i] += Zt[i * n + a];
    // The step term -(log det S + v^T S^-1 v) / 2 weighted by g, and x+'s K v.
    cholesky_inverse(st.L.data(), kt, Sinv, st.acc.data());
    kalman_matmul_tn(K, xbp, vbar, kt, n, 1);
    for (std::size_t i = 0; i < kt; ++i) {
      vbar[i] = vbar[i] - g * alpha[i];
      const double c = h * alpha[i];
      for (std::size_t j = 0; j < kt; ++j) Sbar[i * kt + j] = (-Sbar[i * kt + j] + c * alpha[j]) - h * Sinv[i * kt + j];
    }
    for (std::size_t i = 0; i < kt; ++i)
      for (std::size_t l = 0; l < kt; ++l) Sbar0[i * kt + l] = (Sbar[i * kt + l] + Sbar[l * kt + i]) * 0.5;
    for (std::size_t i = 0; i < kt; ++i)
      for (std::size_t l = 0; l < kt; ++l) dR[o[i] * m + o[l]] += Sbar0[i * kt + l];
    // S0 = H_o M + R_o.
    math::matmul(Sbar0, st.Mt.data(), w1, kt, kt, n);
    for (std::size_t e = 0; e < kt * n; ++e) Hbar[e] += w1[e];
    kalman_matmul_tn(Ho, Sbar0, w1, n, kt, kt);
    for (std::size_t e = 0; e < n * kt; ++e) Mbar[e] += w1[e];
    // M = P H_o^T, and A P's P.
    math::matmul(Mbar, Ho, w1, n, kt, n);
    for (std::size_t e = 0; e < n * n; ++e) Pbar[e] = APbar[e] + w1[e];
    kalman_matmul_tn(Mbar, P, w1, kt, n, n);
    for (std::size_t e = 0; e < kt * n; ++e) Hbar[e] += w1[e];
    // v = y_o - H_o x
    for (std::size_t i = 0; i < kt; ++i) {
      dy[t * m + o[i]] += vbar[i];
      for (std::size_t j = 0; j < n; ++j) {
        Hbar[i * n + j] -= vbar[i] * x[j];
        xbar[j] -= H[o[i] * n + j] * vbar[i];
      }
    }
    for (std::size_t i = 0; i < kt; ++i)
      for (std::size_t j = 0; j < n; ++j) dH[o[i] * n + j] += Hbar[i * n + j];
  }
  for (std::size_t a = 0; a < n; ++a) dx0[a] += xbar[a];
  for (std::size_t e = 0; e < n * n; ++e) dP0[e] += Pbar[e];
}

// Cotangents of the seven operands from one cotangent per item: per-item records on the pool, then the
// shared operands' sums in item order.
template <class T>
void kalman_vjp(const KalmanInputs<T>& in, std::span<const T> cot,
                const std::array<std::span<T>, kKalmanOperands>& outs) {
  const KalmanDims& d = in.dims;
  const KalmanRecordLayout layout(d);
  const std::size_t width = layout.width();
  auto records = collect_item_records(
      d.batch, width, [&] { return KalmanVjpWork(d.n, d.m, d.steps); },
      [&](std::size_t b, std::span<double> rec, KalmanVjpWork& w) {
        const KalmanItem item = kalman_gather_item(in, b);
        kalman_vjp_series(item, d, static_cast<double>(cot[b]), rec, w);
      });
  for (std::size_t i = 0; i < kKalmanOperands; ++i)
    write_item_gradients(outs[i], d.counts[i], d.batch, d.blocks[i],
                         [&](std::size_t b) { return records.data() + b * width + layout.offset[i]; });
}

}  // namespace corvane::dynamics
