#pragma once
// Small dense products whose every entry is accumulated from 0 over the inner index ascending, one
// rounded product and one rounded sum a term: the bits of the textbook triple loop, at any lane width.
// The entries of a block of rows and columns stay in registers over the whole inner loop, so each
// term costs one load of q's row and one broadcast of p's entry, and no store: the plain loop keeps
// each entry of c in memory and waits on its own store every term.

#include <cstddef>
#include <cstring>

#include "math/value.hpp"

namespace corvane::math {

namespace detail {

template <class V>
inline V matmul_load(const double* p) {
  if constexpr (is_scalar_v<V>) {
    return *p;
  } else {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
}

template <class V>
inline void matmul_store(double* p, V v) {
  if constexpr (is_scalar_v<V>) {
    *p = v;
  } else {
    std::memcpy(p, &v, sizeof v);
  }
}

// c[i0 .. i0 + Rows) x [j0 .. j0 + Cols registers of V): Rows x Cols accumulators over l ascending.
template <class V, std::size_t Rows, std::size_t Cols>
inline void matmul_tile(const double* a, const double* p, std::size_t row, std::size_t col, const double* q,
                        double* c, std::size_t i0, std::size_t j0, std::size_t s, std::size_t u) {
  constexpr std::size_t L = sizeof(V) / sizeof(double);
  V acc[Rows][Cols];
  for (std::size_t i = 0; i < Rows; ++i)
    for (std::size_t b = 0; b < Cols; ++b) acc[i][b] = V{};
  const double* pi = p + i0 * row;
  for (std::size_t l = 0; l < s; ++l) {
    V ql[Cols];
    for (std::size_t b = 0; b < Cols; ++b) ql[b] = matmul_load<V>(q + l * u + j0 + b * L);
    for (std::size_t i = 0; i < Rows; ++i) {
      const double pil = pi[i * row + l * col];
      for (std::size_t b = 0; b < Cols; ++b) acc[i][b] = acc[i][b] + pil * ql[b];
    }
  }
  for (std::size_t i = 0; i < Rows; ++i)
    for (std::size_t b = 0; b < Cols; ++b) {
      const std::size_t e = (i0 + i) * u + j0 + b * L;
      matmul_store(c + e, a ? matmul_load<V>(a + e) - acc[i][b] : acc[i][b]);
    }
}

// Columns [j0, j0 + Cols registers of V) of every row: blocks of four rows, then one at a time.
template <class V, std::size_t Cols>
inline void matmul_columns(const double* a, const double* p, std::size_t row, std::size_t col, const double* q,
                           double* c, std::size_t r, std::size_t j0, std::size_t s, std::size_t u) {
  std::size_t i = 0;
  for (; i + 4 <= r; i += 4) matmul_tile<V, 4, Cols>(a, p, row, col, q, c, i, j0, s, u);
  for (; i < r; ++i) matmul_tile<V, 1, Cols>(a, p, row, col, q, c, i, j0, s, u);
}


inline void matmul_blocked(const double* a, const double* p, std::size_t row, std::size_t col, const double* q,
                           double* c, std::size_t r, std::size_t s, std::size_t u) {
  constexpr std::size_t L = kRegisterLanes;
  std::size_t j = 0;
  for (; j + 2 * L <= u; j += 2 * L) matmul_columns<RegisterVec, 2>(a, p, row, col, q, c, r, j, s, u);
  if (j + L <= u) {
    matmul_columns<RegisterVec, 1>(a, p, row, col, q, c, r, j, s, u);
    j += L;
  }
  if constexpr (L > 4) {
    if (j + 4 <= u) {
      matmul_columns<f64v<4>, 1>(a, p, row, col, q, c, r, j, s, u);
      j += 4;
    }
  }
  if constexpr (L > 2) {
    if (j + 2 <= u) {
      matmul_columns<f64v<2>, 1>(a, p, row, col, q, c, r, j, s, u);
      j += 2;
    }
  }
  for (; j < u; ++j) matmul_columns<double, 1>(a, p, row, col, q, c, r, j, s, u);
}

}  // namespace detail

// c = p q, or c = a - p q with a given (the product's sum formed first), with p (r x s) read through
// its strides (p[i * row + l * col]: row = s, col = 1 for p itself, row = 1, col = r for p^T stored
// s x r), q (s x u), a and c (r x u) row-major; c must not overlap p or q (it may be a). Products
// narrower than two columns (a filter of one state, one observed series) take the plain loops in place.
[[gnu::always_inline]] inline void matmul_strided(const double* p, std::size_t row, std::size_t col, const double* q,
                                                  double* c, std::size_t r, std::size_t s, std::size_t u,
                                                  const double* a = nullptr) {
  if (u >= 2) {
    detail::matmul_blocked(a, p, row, col, q, c, r, s, u);
    return;
  }
  for (std::size_t i = 0; i < r; ++i) {
    double acc = 0.0;
    for (std::size_t l = 0; l < s; ++l) acc = acc + p[i * row + l * col] * q[l];
    c[i] = a ? a[i] - acc : acc;
  }
}

// c = p q with p (r x s), q (s x u), all row-major.
[[gnu::always_inline]] inline void matmul(const double* p, const double* q, double* c, std::size_t r, std::size_t s,
                                          std::size_t u) {
  matmul_strided(p, s, 1, q, c, r, s, u);
}

// c = a - p q, the product's sum formed first (as matmul forms it), then subtracted from a.
[[gnu::always_inline]] inline void matmul_subtract(const double* a, const double* p, const double* q, double* c,
                                                   std::size_t r, std::size_t s, std::size_t u) {
  matmul_strided(p, s, 1, q, c, r, s, u, a);
}

}  // namespace corvane::math
