#pragma once
// The grounded Laplacian's Cholesky factor in profile (envelope) form: row k of the lower triangle
// keeps the columns from first[k], its lowest edge to a lower-numbered node, up to the diagonal, and
// fill-in never leaves that range. Every kept entry receives the dense factorization's operations in
// the dense order; only products with an entry outside the profile are skipped. They change no bit:
// - assembly adds and subtracts weights starting from +0, so no assembled entry and no running value
//   of the factorization is -0, and subtracting a product of +-0 leaves such a value as it is;
// - an off-diagonal entry that is not finite makes its row's pivot -inf or NaN, so a factorization
//   that succeeds (dense or profile) has finite entries only, the dense one holds +0 outside the
//   profile, and the skipped products are +-0. Both forms succeed together and agree bit for bit.
// The right-hand sides of the solves may hold -0, infinities and NaN, where (+0) * y is no no-op: the
// skipped terms are replayed where they change the running value (the first product of -0, which
// turns a running -0 into +0, and the first NaN, which then stays).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/fields/index_lists.hpp"

namespace corvane::fields {

// The reduced system drops the ground row and column: node i != g has row i, or i - 1 above g.
struct GroundedSystem {
  const EdgeList* edges = nullptr;
  std::uint64_t nodes = 0;
  std::uint64_t ground = 0;

  std::uint64_t order() const { return nodes - 1; }
  std::uint64_t row(std::uint64_t i) const { return i < ground ? i : i - 1; }
};

struct LaplacianProfile {
  std::uint64_t n = 0;
  std::vector<std::uint64_t> first;        // n: first kept column of row k
  std::vector<std::uint64_t> start;        // n + 1: row k's columns first[k]..k at start[k]..start[k+1]-1
  std::vector<std::uint64_t> below_start;  // n + 1: column i's kept rows below the diagonal ...
  std::vector<std::uint32_t> below_rows;   // ... ascending, at below_start[i]..below_start[i+1]-1

  std::uint64_t size() const { return start[n]; }
};

// Row widths and offsets from the edges. `work` receives sum over rows of w(w + 1)/2, w = k - first[k]
// (the factorization's products when the first columns do not decrease down the rows, an upper bound
// otherwise). Both the offsets and `work` saturate at UINT64_MAX; the caller refuses such a profile.
inline void profile_rows(const GroundedSystem& sys, LaplacianProfile& p, std::uint64_t& work) {
  const std::uint64_t n = sys.order();
  p.n = n;
  p.first.resize(n);
  for (std::uint64_t k = 0; k < n; ++k) p.first[k] = k;
  for (const Edge& e : *sys.edges) {
    if (e.source == sys.ground || e.target == sys.ground) continue;
    const std::uint64_t a = sys.row(e.source), b = sys.row(e.target);
    const std::uint64_t hi = std::max(a, b), lo = std::min(a, b);
    p.first[hi] = std::min(p.first[hi], lo);
  }
  p.start.resize(n + 1);
  p.start[0] = 0;
  work = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t w = k - p.first[k];
    p.start[k + 1] = p.start[k] > UINT64_MAX - (w + 1) ? UINT64_MAX : p.start[k] + w + 1;
    const unsigned __int128 t = static_cast<unsigned __int128>(w) * (w + 1) / 2 + work;
    work = t > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(t);
  }
}

// The rows below the diagonal of every column (the backward solve walks columns).
inline void profile_columns(LaplacianProfile& p) {
  const std::uint64_t n = p.n;
  p.below_start.assign(n + 1, 0);
  for (std::uint64_t k = 0; k < n; ++k)
    for (std::uint64_t c = p.first[k]; c < k; ++c) ++p.below_start[c + 1];
  for (std::uint64_t i = 0; i < n; ++i) p.below_start[i + 1] += p.below_start[i];
  p.below_rows.resize(p.below_start[n]);
  std::vector<std::uint64_t> fill(p.below_start.begin(), p.below_start.end() - 1);
  for (std::uint64_t k = 0; k < n; ++k)
    for (std::uint64_t c = p.first[k]; c < k; ++c) p.below_rows[fill[c]++] = static_cast<std::uint32_t>(k);
}

// Adds every edge's weight in edge order to the entries at(row, column), row >= column; zero,
// negative and NaN weights enter unchanged. Of the two off-diagonal updates of an edge exactly one lands
// in the lower triangle, and a self-loop applies all four to its diagonal entry.
template <class T, class At>
void add_edge_weights(const GroundedSystem& sys, std::span<const T> weights, At&& at) {
  const EdgeList& edges = *sys.edges;
  for (std::size_t j = 0; j < edges.size(); ++j) {
    const std::uint64_t s = edges[j].source, t = edges[j].target;
    const double w = static_cast<double>(weights[j]);
    const bool sg = s == sys.ground, tg = t == sys.ground;
    if (sg && tg) continue;
    if (sg || tg) {
      double& d = at(sys.row(sg ? t : s), sys.row(sg ? t : s));
      d = d + w;
      continue;
    }
    const std::uint64_t rs = sys.row(s), rt = sys.row(t);
    double& ds = at(rs, rs);
    ds = ds + w;
    double& dt = at(rt, rt);
    dt = dt + w;
    if (rs == rt) {
      ds = ds - w;
      ds = ds - w;
    } else {
      double& off = rs > rt ? at(rs, rt) : at(rt, rs);
      off = off - w;
    }
  }
}

// The kept entries cleared, then the edges' weights.
template <class T>
void assemble_profile(const GroundedSystem& sys, const LaplacianProfile& p, std::span<const T> weights,
                      std::span<double> v) {
  std::fill(v.begin(), v.end(), 0.0);
  add_edge_weights(sys, weights,
                   [&](std::uint64_t k, std::uint64_t c) -> double& { return v[p.start[k] + (c - p.first[k])]; });
}

namespace detail {

// s - L[k][l] L[i][l] for l = lo, ..., i - 1, the two rows' kept entries from column lo on.
inline double row_products(double s, const double* lk, const double* li, std::uint64_t count) {
  for (std::uint64_t c = 0; c < count; ++c) s = s - lk[c] * li[c];
  return s;
}

// kChains entries of one column at once: independent chains, so their latencies overlap.
inline constexpr int kChains = 4;

inline void row_products_chains(double (&s)[kChains], const double* const (&lk)[kChains], const double* li,
                                std::uint64_t count) {
  for (std::uint64_t c = 0; c < count; ++c) {
    const double x = li[c];
    for (int q = 0; q < kChains; ++q) s[q] = s[q] - lk[q][c] * x;
  }
}

// The terms (+0) * y[j] of skipped entries that can change s: at most one NaN (the first) and one -0
// (the first), each below `limit`; replayed in index order. `none` marks an absent one.
inline double replay_skipped(double s, std::span<const double> y, std::uint64_t nan_at, std::uint64_t neg_at,
                             std::uint64_t limit) {
  const std::uint64_t a = std::min(nan_at, neg_at), b = std::max(nan_at, neg_at);
  if (a < limit) s = s - 0.0 * y[a];
  if (b < limit) s = s - 0.0 * y[b];
  return s;
}

inline bool changes_a_zero(double r) { return std::isfinite(r) && std::signbit(r); }

}  // namespace detail

// Factors the kept entries in place, column by column (left-looking). Returns false at the first pivot
// that is not greater than zero (NaN included), as the dense factorization does.
inline bool profile_factor_in_place(const LaplacianProfile& p, std::span<double> values) {
  using namespace detail;
  double* v = values.data();
  for (std::uint64_t i = 0; i < p.n; ++i) {
    const std::uint64_t fi = p.first[i];
    double* li = v + p.start[i];  // column c of row i at li[c - fi]
    const double pivot = row_products(li[i - fi], li, li, i - fi);
    if (!(pivot > 0.0)) return false;
    const double d = std::sqrt(pivot);
    li[i - fi] = d;
    const std::uint32_t* rows = p.below_rows.data() + p.below_start[i];
    const std::uint64_t count = p.below_start[i + 1] - p.below_start[i];
    std::uint64_t r = 0;
    for (; r + kChains <= count; r += kChains) {
      // Each row's products start at its own first column: the leading ones alone, then all at once.
      double* target[kChains];
      const double* lk[kChains];
      double s[kChains];
      std::uint64_t lo[kChains], common = 0;
      for (int q = 0; q < kChains; ++q) {
        const std::uint64_t k = rows[r + q], fk = p.first[k];
        lo[q] = std::max(fk, fi);
        common = std::max(common, lo[q]);
        target[q] = v + p.start[k] + (i - fk);
        lk[q] = v + p.start[k] - fk;  // column c at lk[c], c >= fk
      }
      const double* shifted[kChains];
      for (int q = 0; q < kChains; ++q) {
        s[q] = row_products(*target[q], lk[q] + lo[q], li + (lo[q] - fi), common - lo[q]);
        shifted[q] = lk[q] + common;
      }
      row_products_chains(s, shifted, li + (common - fi), i - common);
      for (int q = 0; q < kChains; ++q) *target[q] = s[q] / d;
    }
    for (; r < count; ++r) {
      const std::uint64_t k = rows[r], fk = p.first[k], lo = std::max(fk, fi);
      double* lk = v + p.start[k];
      const double s = row_products(lk[i - fk], lk + (lo - fk), li + (lo - fi), i - lo);
      lk[i - fk] = s / d;
    }
  }
  return true;
}

// Solves L L^T x = y in place with the profile factor: the dense solve's terms in the dense order,
// y[k] - L[k][0] y[0] - ... for the forward pass and y[i] - L[i+1][i] y[i+1] - ... for the backward
// pass. `marks` is work space of 2(n + 1) values.
inline void profile_solve_in_place(const LaplacianProfile& p, std::span<const double> values, std::span<double> y,
                                   std::span<std::uint64_t> marks) {
  using namespace detail;
  const std::uint64_t n = p.n;
  const double* v = values.data();
  std::uint64_t nan_at = n, neg_at = n;  // the first y[j] so far that is not finite, resp. finite with a sign bit
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t fk = p.first[k];
    const double* lk = v + p.start[k];
    double s = replay_skipped(y[k], y, nan_at, neg_at, fk);
    s = row_products(s, lk, y.data() + fk, k - fk);
    const double r = s / lk[k - fk];
    y[k] = r;
    if (nan_at == n && !std::isfinite(r)) nan_at = k;
    if (neg_at == n && changes_a_zero(r)) neg_at = k;
  }
  // Backward: the rows below each column come from the column lists; between two of them, and after
  // the last, the first NaN and first -0 term of the skipped rows, from the next-index marks.
  std::uint64_t* next_nan = marks.data();
  std::uint64_t* next_neg = marks.data() + (n + 1);
  next_nan[n] = n;
  next_neg[n] = n;
  for (std::uint64_t i = n; i-- > 0;) {
    double s = y[i];
    std::uint64_t at = i + 1;
    const std::uint32_t* rows = p.below_rows.data() + p.below_start[i];
    const std::uint64_t count = p.below_start[i + 1] - p.below_start[i];
    for (std::uint64_t r = 0; r < count; ++r) {
      const std::uint64_t k = rows[r];
      s = replay_skipped(s, y, next_nan[at], next_neg[at], k);
      s = s - v[p.start[k] + (i - p.first[k])] * y[k];
      at = k + 1;
    }
    s = replay_skipped(s, y, next_nan[at], next_neg[at], n);
    const double x = s / v[p.start[i] + (i - p.first[i])];
    y[i] = x;
    next_nan[i] = std::isfinite(x) ? next_nan[i + 1] : i;
    next_neg[i] = changes_a_zero(x) ? i : next_neg[i + 1];
  }
}

}  // namespace corvane::fields
