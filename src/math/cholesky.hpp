#pragma once
// Dense Cholesky factorization and solve with one fixed sequence of operations per entry: entry
// (k, i) of the factor starts from the assembled value, subtracts L[k][l]*L[i][l] for l = 0, ..., i-1
// in that order (a rounded product, then a rounded difference; never fused) and is then divided by
// the pivot L[i][i] = sqrt(A[i][i] - sum of L[i][l]^2, same order). Any schedule that keeps each
// entry's sequence gives the same bits, so the factorization is blocked and right-looking: a panel
// of columns is factored, then every later entry receives that panel's products in SIMD tiles, the
// column tiles spread over the pool.
//
// Storage: n x n doubles, column-major; entry (row k, column i), k >= i, at i*n + k. The strict
// upper part (rows above the diagonal) is scratch that the tiles may overwrite.
//
// LAPACK's potrf would be faster still but sums in its own blocked order (and with FMAs), so it
// cannot give these bits.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

#include "base/parallel.hpp"

namespace corvane {

namespace cholesky_detail {

inline constexpr std::size_t kPanel = 64;     // columns factored together; their rows stay in L2
inline constexpr std::size_t kTileCols = 8;   // columns of one register tile
inline constexpr std::size_t kTaskCols = 16;  // columns per pool task (a multiple of kTileCols)

template <int W>
struct VecOf {
  typedef double type __attribute__((vector_size(W * sizeof(double))));
};
template <int W>
using Vec = typename VecOf<W>::type;

// 2W rows by kTileCols columns held in registers while the panel's columns stream past; lane by
// lane the same multiply-then-subtract as the scalar loops.
template <int W>
[[gnu::always_inline]] inline void update_tile(double* a, std::size_t n, const double* panel, std::size_t np,
                                               std::size_t i, std::size_t k) {
  using V = Vec<W>;
  V c[kTileCols][2];
  for (std::size_t q = 0; q < kTileCols; ++q)
    for (int h = 0; h < 2; ++h) __builtin_memcpy(&c[q][h], a + (i + q) * n + k + h * W, sizeof(V));
  for (std::size_t l = 0; l < np; ++l) {
    const double* pl = panel + l * n;
    V r0, r1;
    __builtin_memcpy(&r0, pl + k, sizeof(V));
    __builtin_memcpy(&r1, pl + k + W, sizeof(V));
    for (std::size_t q = 0; q < kTileCols; ++q) {
      const double s = pl[i + q];
      c[q][0] = c[q][0] - r0 * s;
      c[q][1] = c[q][1] - r1 * s;
    }
  }
  for (std::size_t q = 0; q < kTileCols; ++q)
    for (int h = 0; h < 2; ++h) __builtin_memcpy(a + (i + q) * n + k + h * W, &c[q][h], sizeof(V));
}

// Column i, rows [k, n): the panel's products one column at a time.
[[gnu::always_inline]] inline void update_rows(double* a, std::size_t n, const double* panel, std::size_t np,
                                               std::size_t i, std::size_t k) {
  double* col = a + i * n;
  for (std::size_t l = 0; l < np; ++l) {
    const double* pl = panel + l * n;
    const double s = pl[i];
    for (std::size_t r = k; r < n; ++r) col[r] = col[r] - pl[r] * s;
  }
}

// Columns [i0, i1), rows from each tile's first column down to n, receive the products of the np
// panel columns starting at `panel`.
template <int W>
[[gnu::always_inline]] inline void update_columns(double* a, std::size_t n, const double* panel, std::size_t np,
                                                  std::size_t i0, std::size_t i1) {
  constexpr std::size_t kRows = 2 * W;
  std::size_t i = i0;
  for (; i + kTileCols <= i1; i += kTileCols) {
    std::size_t k = i;
    for (; k + kRows <= n; k += kRows) update_tile<W>(a, n, panel, np, i, k);
    for (std::size_t q = 0; q < kTileCols; ++q) update_rows(a, n, panel, np, i + q, k);
  }
  for (; i < i1; ++i) update_rows(a, n, panel, np, i, i);
}

[[gnu::target("avx512f")]] inline void update_avx512(double* a, std::size_t n, const double* p, std::size_t np,
                                                     std::size_t i0, std::size_t i1) {
  update_columns<8>(a, n, p, np, i0, i1);
}
[[gnu::target("avx2")]] inline void update_avx2(double* a, std::size_t n, const double* p, std::size_t np,
                                                std::size_t i0, std::size_t i1) {
  update_columns<4>(a, n, p, np, i0, i1);
}
inline void update_sse2(double* a, std::size_t n, const double* p, std::size_t np, std::size_t i0,
                        std::size_t i1) {
  update_columns<2>(a, n, p, np, i0, i1);
}

using UpdateFn = void (*)(double*, std::size_t, const double*, std::size_t, std::size_t, std::size_t);

// The widest vector unit of this CPU; every width gives the same bits.
inline UpdateFn widest_update() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return update_avx512;
  if (__builtin_cpu_supports("avx2")) return update_avx2;
  return update_sse2;
}

}  // namespace cholesky_detail

// Factors the symmetric matrix held in the lower triangle of `a` (column-major, n x n) in place,
// without pivoting. Returns false at the first pivot that is not greater than `min_pivot` (NaN
// included), leaving `a` partly updated. `parallel` spreads each panel's trailing update over the pool.
inline bool cholesky_factor_in_place(std::span<double> matrix, std::size_t n, bool parallel,
                                     double min_pivot = 0.0) {
  using namespace cholesky_detail;
  static const UpdateFn update = widest_update();
  double* a = matrix.data();
  for (std::size_t jb = 0; jb < n; jb += kPanel) {
    const std::size_t je = std::min(jb + kPanel, n);
    // Columns jb..je-1 have every product of the columns before jb; add those of the panel itself.
    for (std::size_t i = jb; i < je; ++i) {
      double* col = a + i * n;
      for (std::size_t l = jb; l < i; ++l) {
        const double* pl = a + l * n;
        const double s = pl[i];
        for (std::size_t k = i; k < n; ++k) col[k] = col[k] - pl[k] * s;
      }
      const double p = col[i];
      if (!(p > min_pivot)) return false;
      const double d = std::sqrt(p);
      col[i] = d;
      for (std::size_t k = i + 1; k < n; ++k) col[k] = col[k] / d;
    }
    if (je == n) break;
    const double* panel = a + jb * n;
    const std::size_t np = je - jb;
    const std::size_t tasks = (n - je + kTaskCols - 1) / kTaskCols;
    auto run = [&](std::size_t t0, std::size_t t1) {
      update(a, n, panel, np, je + t0 * kTaskCols, std::min(je + t1 * kTaskCols, n));
    };
    if (parallel)
      parallel_for_ranges(tasks, 1, run);
    else
      run(0, tasks);
  }
  return true;
}

// Solves L * L^T * x = y in place with the factor of cholesky_factor_in_place.
// Forward: y[i] = (y[i] - L[i][0]y[0] - ... - L[i][i-1]y[i-1]) / L[i][i], terms in that order;
// back:    y[i] = (y[i] - L[i+1][i]y[i+1] - ... - L[n-1][i]y[n-1]) / L[i][i], terms in that order.
inline void cholesky_solve_in_place(std::span<const double> factor, std::size_t n, std::span<double> y) {
  const double* l = factor.data();
  double* v = y.data();
  for (std::size_t j = 0; j < n; ++j) {
    const double* col = l + j * n;
    const double vj = v[j] / col[j];
    v[j] = vj;
    for (std::size_t k = j + 1; k < n; ++k) v[k] = v[k] - col[k] * vj;
  }
  for (std::size_t i = n; i-- > 0;) {
    const double* col = l + i * n;
    double s = v[i];
    for (std::size_t k = i + 1; k < n; ++k) s = s - col[k] * v[k];
    v[i] = s / col[i];
  }
}

}  // namespace corvane
