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

namespace corvane::dynamics {

inline constexpr std::size_t kKalmanOperands = 7;  // F, H, Q, R, x0, P0, y

// c = p q with p (r x s), q (s x u), row-major: every entry accumulates from 0 over l ascending. The
// loops run l outside j so that a row of c is updated as one vector; each entry keeps its order.
inline void kalman_matmul(const double* p, const double* q, double* c, std::size_t r, std::size_t s,
                          std::size_t u) {
  for (std::size_t i = 0; i < r; ++i) {
    double* row = c + i * u;
    for (std::size_t j = 0; j < u; ++j) row[j] = 0.0;
    for (std::size_t l = 0; l < s; ++l) {
      const double pil = p[i * s + l];
      const double* ql = q + l * u;
      for (std::size_t j = 0; j < u; ++j) row[j] = row[j] + pil * ql[j];
    }
  }
}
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

// Step scratch of the measurement update: k x k areas (k = max(n, m)) laid out densely with row
// stride k_t (n for H_o, M^T, A and AP), k-vectors and the observed indices.
struct KalmanStep {
  std::size_t k = 0;
  std::vector<double> Ho, HoT, S0, S, L, Sinv, M, Mt, K, Pp, KRKt, A, AP, Ro, KR;
  std::vector<double> v, alpha, xp;
  std::vector<std::size_t> obs;

  KalmanStep(std::size_t n, std::size_t m) : k(n > m ? n : m) {
    for (auto* a : {&Ho, &HoT, &S0, &S, &L, &Sinv, &M, &Mt, &K, &Pp, &KRKt, &A, &AP, &Ro, &KR})
      a->assign(k * k, 0.0);
    for (auto* a : {&v, &alpha, &xp}) a->assign(k, 0.0);
    obs.assign(m, 0);
  }
};

// log det S, with S^-1 (k x k, all entries) from the Cholesky factor L of S; only the lower triangle
// of S is read. A factorisation that fails (a pivot not above 0) fills S^-1 with NaN and returns NaN.
inline double cholesky_inverse_logdet(const double* s, std::size_t k, double* l, double* sinv) {
  for (std::size_t e = 0; e < k * k; ++e) l[e] = 0.0;
  if (k == 0) return 0.0;
  double logdet = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    double d = s[i * k + i];
    for (std::size_t j = 0; j < i; ++j) d = d - l[i * k + j] * l[i * k + j];
    if (!(d > 0.0)) {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      for (std::size_t e = 0; e < k * k; ++e) sinv[e] = nan;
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
  // Column c of the inverse: forward then back substitution of e_c; z and w share column c.
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t r = 0; r < k; ++r) {
      double acc = 0.0;
      for (std::size_t j = 0; j < r; ++j) acc = acc + l[r * k + j] * sinv[j * k + c];
      sinv[r * k + c] = ((r == c ? 1.0 : 0.0) - acc) / l[r * k + r];
    }
    for (std::size_t r = k; r-- > 0;) {
      double acc = 0.0;
      for (std::size_t j = r + 1; j < k; ++j) acc = acc + l[j * k + r] * sinv[j * k + c];
      sinv[r * k + c] = (sinv[r * k + c] - acc) / l[r * k + r];
    }
  }
  return logdet;
}

// b = S^-1 b in place from the Cholesky factor L of S (k x k, lower): forward then back substitution.
inline void cholesky_solve(const double* l, std::size_t k, double* b) {
  for (std::size_t r = 0; r < k; ++r) {
    double acc = 0.0;
    for (std::size_t j = 0; j < r; ++j) acc = acc + l[r * k + j] * b[j];
    b[r] = (b[r] - acc) / l[r * k + r];
  }
  for (std::size_t r = k; r-- > 0;) {
    double acc = 0.0;
    for (std::size_t j = r + 1; j < k; ++j) acc = acc + l[j * k + r] * b[j];
    b[r] = (b[r] - acc) / l[r * k + r];
  }
}

// Measurement update of step t from the prior (x, P): returns k_t and leaves H_o, v, S, L, S^-1, M,
// M^T, alpha, x+, K, R_o, A = I - K H_o, A P, K R_o and P+ = (A P) A^T + (K R_o) K^T in `st` (x+ = x,
// P+ = P when nothing is observed). `logdet` receives log det S and `quad` v^T S^-1 v.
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
  for (std::size_t i = 0; i < kt; ++i)
    for (std::size_t j = 0; j < n; ++j) Ho[i * n + j] = st.HoT[j * kt + i] = H[o[i] * n + j];
  for (std::size_t i = 0; i < kt; ++i) {
    double acc = 0.0;
    for (std::size_t j = 0; j < n; ++j) acc = acc + Ho[i * n + j] * x[j];
    st.v[i] = yt[o[i]] - acc;
  }
  kalman_matmul(P, st.HoT.data(), M, n, n, kt);
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t i = 0; i < kt; ++i) st.Mt[i * n + a] = M[a * kt + i];
  for (std::size_t i = 0; i < kt; ++i)
    for (std::size_t l = 0; l < kt; ++l) st.Ro[i * kt + l] = R[o[i] * m + o[l]];
  kalman_matmul(Ho, M, st.S0.data(), kt, n, kt);
  for (std::size_t e = 0; e < kt * kt; ++e) st.S0[e] = st.S0[e] + st.Ro[e];
  for (std::size_t i = 0; i < kt; ++i)
    for (std::size_t l = 0; l < kt; ++l) st.S[i * kt + l] = (st.S0[i * kt + l] + st.S0[l * kt + i]) * 0.5;
  const double ld = cholesky_inverse_logdet(st.S.data(), kt, st.L.data(), st.Sinv.data());
  // alpha = S^-1 v by the factor's solves: the explicit inverse's product keeps cond(S) times its
  // rounding (with nearly collinear observation noises, 1e-9 of alpha), which x+ carries on to later
  // steps and the gradient's terms, each many times the gradient, carry into H's gradient.
  double q = 0.0;
  for (std::size_t i = 0; i < kt; ++i) st.alpha[i] = st.v[i];
  cholesky_solve(st.L.data(), kt, st.alpha.data());
  for (std::size_t i = 0; i < kt; ++i) q = q + st.alpha[i] * st.v[i];
  for (std::size_t a = 0; a < n; ++a) {
    double acc = x[a];
    for (std::size_t i = 0; i < kt; ++i) acc = acc + M[a * kt + i] * st.alpha[i];
    st.xp[a] = acc;
  }
  double* K = st.K.data();
  double* A = st.A.data();
  kalman_matmul(M, st.Sinv.data(), K, n, kt, kt);
  kalman_matmul(K, Ho, A, n, kt, n);
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t c = 0; c < n; ++c) A[a * n + c] = (a == c ? 1.0 : 0.0) - A[a * n + c];
  kalman_matmul(A, P, st.AP.data(), n, n, n);
  kalman_matmul_nt(st.AP.data(), A, st.Pp.data(), n, n, n);
  kalman_matmul(K, st.Ro.data(), st.KR.data(), n, kt, kt);
  kalman_matmul_nt(st.KR.data(), K, st.KRKt.data(), n, kt, n);
  for (std::size_t e = 0; e < n * n; ++e) st.Pp[e] = st.Pp[e] + st.KRKt[e];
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
  kalman_matmul(F, Pp, work, n, n, n);
  kalman_matmul(work, item.Ft.data(), P_out, n, n, n);
  for (std::size_t e = 0; e < n * n; ++e) P_out[e] = P_out[e] + Q[e];
}

// Step scratch values per task of the forward filter, and the VJP's workspace (stored priors included).
inline std::optional<std::uint64_t> kalman_fwd_scratch_values(const KalmanDims& d) {
  const std::uint64_t k = d.n > d.m ? d.n : d.m;
  auto kk = size_of({k, k, 16});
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
      double total = 0.0;
      for (std::size_t t = 0; t < steps; ++t) {
        double logdet = 0.0, quad = 0.0;
        const std::size_t kt = kalman_update_observed(item, n, m, t, x.data(), P.data(), st, &logdet, &quad);
        const double term = kt == 0 ? 0.0 : -0.5 * ((static_cast<double>(kt) * kLn2Pi + logdet) + quad);
        kalman_predict(item, n, st.xp.data(), st.Pp.data(), x.data(), P.data(), work.data());
        total = total + term;
      }
      out[b] = static_cast<T>(total);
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
  std::vector<double> priors, x, P, xbar, Pbar, xbp, Pbp, Mbar, Sibar, abar, vbar, Sbar, Sbar0, Hbar;
  std::vector<double> Abar, Bbar, Cbar, Kbar, w1, w2, w3;

  KalmanVjpWork(std::size_t n, std::size_t m, std::size_t steps) : st(n, m) {
    const std::size_t k = st.k;
    priors.assign(steps * n * (n + 1), 0.0);
    for (auto* a : {&x, &xbar, &xbp, &abar, &vbar}) a->assign(k, 0.0);
    for (auto* a : {&P, &Pbar, &Pbp, &Mbar, &Sibar, &Sbar, &Sbar0, &Hbar, &Abar, &Bbar, &Cbar, &Kbar, &w1, &w2, &w3})
      a->assign(k * k, 0.0);
  }
};

// c = p^T q with p (s x r), q (s x u).
inline void kalman_matmul_tn(const double* p, const double* q, double* c, std::size_t r, std::size_t s,
                             std::size_t u) {
  for (std::size_t i = 0; i < r; ++i) {
    double* row = c + i * u;
    for (std::size_t j = 0; j < u; ++j) row[j] = 0.0;
    for (std::size_t l = 0; l < s; ++l) {
      const double pli = p[l * r + i];
      const double* ql = q + l * u;
      for (std::size_t j = 0; j < u; ++j) row[j] = row[j] + pli * ql[j];
    }
  }
}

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
  double *xbp = w.xbp.data(), *Pbp = w.Pbp.data(), *Mbar = w.Mbar.data(), *Sibar = w.Sibar.data();
  double *abar = w.abar.data(), *vbar = w.vbar.data(), *Sbar = w.Sbar.data(), *Sbar0 = w.Sbar0.data();
  double *Hbar = w.Hbar.data(), *w1 = w.w1.data(), *w2 = w.w2.data(), *w3 = w.w3.data();
  double *Abar = w.Abar.data(), *Bbar = w.Bbar.data(), *Cbar = w.Cbar.data(), *Kbar = w.Kbar.data();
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
    const double* Mt = st.Mt.data();
    const double* Si = st.Sinv.data();
    const double* Ho = st.Ho.data();
    const double* alpha = st.alpha.data();
    const std::size_t* o = st.obs.data();

    // Time update x = F x+, P = F P+ F^T + Q.
    kalman_matmul_tn(F, xbar, xbp, n, n, 1);
    for (std::size_t a = 0; a < n; ++a)
      for (std::size_t c = 0; c < n; ++c) {
        dQ[a * n + c] += Pbar[a * n + c];
        dF[a * n + c] += xbar[a] * xp[c];
      }
    kalman_matmul(Pbar, F, w1, n, n, n);        // Pbar F
    kalman_matmul_nt(w1, Pp, w2, n, n, n);      // (Pbar F) P+^T
    for (std::size_t e = 0; e < n * n; ++e) dF[e] += w2[e];
    kalman_matmul(F, Pp, w2, n, n, n);          // F P+, as the forward formed it
    kalman_matmul_tn(Pbar, w2, w3, n, n, n);    // Pbar^T (F P+)
    for (std::size_t e = 0; e < n * n; ++e) dF[e] += w3[e];
    kalman_matmul_tn(F, w1, Pbp, n, n, n);      // F^T (Pbar F)

    if (kt == 0) {
      for (std::size_t a = 0; a < n; ++a) xbar[a] = xbp[a];
      for (std::size_t e = 0; e < n * n; ++e) Pbar[e] = Pbp[e];
      continue;
    }
    // Measurement update x+ = x + M alpha, P+ = (A P) A^T + (K R_o) K^T with A = I - K H_o and
    // K = M S^-1, and the step term.
    const double* K = st.K.data();
    const double* A = st.A.data();
    kalman_matmul(Pbp, A, Bbar, n, n, n);                  // (A P)bar = P+bar A
    kalman_matmul_tn(A, Bbar, Pbar, n, n, n);              // A^T (A P)bar
    kalman_matmul_tn(Pbp, st.AP.data(), Abar, n, n, n);    // P+bar^T (A P)
    kalman_matmul_nt(Bbar, P, w1, n, n, n);                // (A P)bar P^T
    for (std::size_t e = 0; e < n * n; ++e) Abar[e] += w1[e];
    kalman_matmul(Pbp, K, Cbar, n, n, kt);                 // (K R_o)bar = P+bar K
    kalman_matmul_tn(Pbp, st.KR.data(), Kbar, n, n, kt);   // P+bar^T (K R_o)
    kalman_matmul_nt(Cbar, st.Ro.data(), w1, n, kt, kt);   // (K R_o)bar R_o^T
    kalman_matmul_nt(Abar, Ho, w2, n, n, kt);              // Abar H_o^T
    for (std::size_t e = 0; e < n * kt; ++e) Kbar[e] = (Kbar[e] + w1[e]) - w2[e];
    kalman_matmul_tn(K, Cbar, w1, kt, n, kt);              // K^T (K R_o)bar
    for (std::size_t i = 0; i < kt; ++i)
      for (std::size_t l = 0; l < kt; ++l) dR[o[i] * m + o[l]] += w1[i * kt + l];
    kalman_matmul_tn(K, Abar, Hbar, kt, n, n);             // H_o bar = -K^T Abar
    for (std::size_t e = 0; e < kt * n; ++e) Hbar[e] = -Hbar[e];
    // K = M S^-1, alpha = S^-1 v: S's cotangent -S^-1 (M^T Kbar + (abar - h v) v^T) S^-1 is taken as
    // -(K^T Kbar) S^-1 - (S^-1 abar - h alpha) alpha^T, S^-1 abar solved with the Cholesky factor as
    // alpha was. Under an ill-conditioned S (two observations of one diffuse direction) a product with
    // the explicit inverse keeps cond(S) times its rounding, and M^T Kbar cancels at M's scale where
    // K^T Kbar does not.
    kalman_matmul_nt(Kbar, Si, Mbar, n, kt, kt);           // Kbar S^-T
    kalman_matmul_tn(K, Kbar, w1, kt, n, kt);              // K^T Kbar
    kalman_matmul(w1, Si, Sibar, kt, kt, kt);              // (K^T Kbar) S^-1
    for (std::size_t a = 0; a < n; ++a) {
      xbar[a] = xbp[a];
      for (std::size_t i = 0; i < kt; ++i) Mbar[a * kt + i] += xbp[a] * alpha[i];
    }
    kalman_matmul(Mt, xbp, abar, kt, n, 1);
    cholesky_solve(st.L.data(), kt, abar);                  // S^-1 M^T x+bar
    for (std::size_t i = 0; i < kt; ++i) {
      vbar[i] = abar[i] - g * alpha[i];
      const double c = abar[i] - h * alpha[i];
      for (std::size_t j = 0; j < kt; ++j) Sbar[i * kt + j] = (-Sibar[i * kt + j] - c * alpha[j]) - h * Si[i * kt + j];
    }
    for (std::size_t i = 0; i < kt; ++i)
      for (std::size_t l = 0; l < kt; ++l) Sbar0[i * kt + l] = (Sbar[i * kt + l] + Sbar[l * kt + i]) * 0.5;
    for (std::size_t i = 0; i < kt; ++i)
      for (std::size_t l = 0; l < kt; ++l) dR[o[i] * m + o[l]] += Sbar0[i * kt + l];
    // S0 = H_o M + R_o. M's cotangent is completed before it reaches P and H_o: under a diffuse prior
    // its parts cancel to far below each, and multiplied by P apart they would keep that cancellation's
    // rounding at P's scale.
    kalman_matmul(Sbar0, Mt, w1, kt, kt, n);
    for (std::size_t e = 0; e < kt * n; ++e) Hbar[e] += w1[e];
    kalman_matmul_tn(Ho, Sbar0, w1, n, kt, kt);
    for (std::size_t e = 0; e < n * kt; ++e) Mbar[e] += w1[e];
    // M = P H_o^T
    kalman_matmul(Mbar, Ho, w1, n, kt, n);
    for (std::size_t e = 0; e < n * n; ++e) Pbar[e] += w1[e];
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
