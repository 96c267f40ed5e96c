#pragma once
// Dense covariance post-processing: standard deviations and correlations, the inverse of a
// symmetric positive-definite matrix by Cholesky, and the delta-method covariance J S J^T.
// Row-major matrices. The inverse and the product widen f32 operands, sum in f64 and narrow once, so
// the sums' error does not grow with the dimension; the summary, with no sums (a square root and a
// quotient per entry), stays in the operand precision. The factorisation runs on the caller's thread; the
// inverse's columns and the product's rows are independent of each other and run on the pool, each
// entry summed in the same order whatever the thread count.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"

namespace corvane::stats {

// Rows (or columns) per task for row work of about n^2 operations: a few thousand operations a task.
inline std::size_t row_grain(std::size_t n) { return n >= 64 ? 1 : 4096 / (n * n + 1) + 1; }

inline bool count_is(std::size_t count, std::optional<std::uint64_t> expected) {
  return expected && *expected == count;
}

// A correlation whose quotient is NaN stays NaN (clamping it would report perfect anticorrelation);
// a zero, negative or NaN deviation on either side gives NaN.
template <class T>
Status cov_summary(std::span<const T> cov, std::span<const std::int64_t> dims, std::span<T> sd,
                   std::span<T> corr) {
  const std::uint64_t d = dim_from_end(dims, 1, 1);
  const auto dd = checked_mul(d, d);
  if (sd.size() != d || !count_is(cov.size(), dd) || !count_is(corr.size(), dd)) {
    return kernel_error(
        "covariance_summary: expected a {}x{} covariance, {} standard errors and a {}x{} correlation "
        "matrix",
        d, d, d, d, d);
  }
  for (std::size_t i = 0; i < d; ++i) {
    const T v = cov[i * d + i];
    sd[i] = v >= T(0) ? std::sqrt(v) : std::numeric_limits<T>::quiet_NaN();
  }
  for (std::size_t j = 0; j < d; ++j) {
    for (std::size_t k = 0; k < d; ++k) {
      const T p = sd[k] * sd[j];
      T r = std::numeric_limits<T>::quiet_NaN();
      if (p > T(0)) {
        r = cov[j * d + k] / p;
        if (r < T(-1)) r = T(-1);
        if (r > T(1)) r = T(1);
      }
      corr[j * d + k] = r;
    }
  }
  return std::nullopt;
}

template <class T>
Status spd_inverse(std::span<const T> a, std::span<const std::int64_t> dims, std::span<T> inv) {
  const std::uint64_t d = dim_from_end(dims, 1, 1);
  const auto dd = checked_mul(d, d);
  if (!count_is(a.size(), dd) || !count_is(inv.size(), dd)) {
    return kernel_error("spd_inverse: expected two {}x{} matrices, got {} and {}", d, d, a.size(),
                        inv.size());
  }
  if (d == 0) return KernelError{"spd_inverse: empty matrix"};
  std::vector<double> s(d * d), l(d * d, 0.0);
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t j = 0; j < d; ++j) {
      s[i * d + j] = (static_cast<double>(a[i * d + j]) + static_cast<double>(a[j * d + i])) * 0.5;
    }
  }
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double acc = s[i * d + j];
      for (std::size_t k = 0; k < j; ++k) acc -= l[i * d + k] * l[j * d + k];
      if (j == i) {
        if (!(acc > 0.0)) {
          return kernel_error("cholesky: matrix is not positive definite (non-positive pivot at index {})",
                              i);
        }
        l[i * d + i] = std::sqrt(acc);
      } else {
        l[i * d + j] = acc / l[j * d + j];
      }
    }
  }
  // Solve L L^T x = e_c column by column (each column its own d^2 work).
  parallel_for_ranges(d, row_grain(d), [&](std::size_t begin, std::size_t end) {
    std::vector<double> y(d), x(d);
    for (std::size_t c = begin; c < end; ++c) {
      for (std::size_t r = 0; r < d; ++r) {
        double acc = r == c ? 1.0 : 0.0;
        for (std::size_t k = 0; k < r; ++k) acc -= l[r * d + k] * y[k];
        y[r] = acc / l[r * d + r];
      }
      for (std::size_t r = d; r-- > 0;) {
        double acc = y[r];
        for (std::size_t k = r + 1; k < d; ++k) acc -= l[k * d + r] * x[k];
        x[r] = acc / l[r * d + r];
        inv[r * d + c] = static_cast<T>(x[r]);
      }
    }
  });
  return std::nullopt;
}

template <class T>
Status delta_method(std::span<const T> jac, std::span<const std::int64_t> jac_dims,
                    std::span<const T> sigma, std::span<T> out) {
  const std::uint64_t d = dim_from_end(jac_dims, 1, 1);
  const std::uint64_t m = dim_from_end(jac_dims, 2, 1);
  if (!count_is(jac.size(), checked_mul(m, d)) || !count_is(sigma.size(), checked_mul(d, d)) ||
      !count_is(out.size(), checked_mul(m, m))) {
    return kernel_error("delta_method: expected a {}x{} Jacobian, a {}x{} covariance and a {}x{} output",
                        m, d, d, d, m, m);
  }
  if (d == 0 || m == 0) return KernelError{"delta_method: empty Jacobian"};
  // Each entry adds its products in ascending order from 0, as a dot product would, but a row's
  // entries advance together along contiguous rows of the right-hand factor: independent lanes
  // instead of one chain of additions per entry.
  std::vector<double> b(m * d, 0.0);
  parallel_for(m, [&](std::size_t i) {
    double* row = b.data() + i * d;
    for (std::size_t k = 0; k < d; ++k) {
      const double x = static_cast<double>(jac[i * d + k]);
      const T* s = sigma.data() + k * d;
      for (std::size_t j = 0; j < d; ++j) row[j] += x * static_cast<double>(s[j]);
    }
  }, row_grain(d));
  std::vector<double> jac_t(d * m);  // J^T, so that row j of B J^T runs along rows too
  for (std::size_t k = 0; k < m; ++k) {
    for (std::size_t l = 0; l < d; ++l) jac_t[l * m + k] = static_cast<double>(jac[k * d + l]);
  }
  parallel_for_ranges(m, row_grain(std::max(m, d)), [&](std::size_t begin, std::size_t end) {
    std::vector<double> row(m);
    for (std::size_t j = begin; j < end; ++j) {
      std::fill(row.begin(), row.end(), 0.0);
      for (std::size_t l = 0; l < d; ++l) {
        const double x = b[j * d + l];
        const double* t = jac_t.data() + l * m;
        for (std::size_t k = 0; k < m; ++k) row[k] += x * t[k];
      }
      for (std::size_t k = 0; k < m; ++k) out[j * m + k] = static_cast<T>(row[k]);
    }
  });
  return std::nullopt;
}

}  // namespace corvane::stats
