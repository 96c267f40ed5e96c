// The blocked, vectorised Cholesky factorization and solve against the textbook entry order.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "math/cholesky.hpp"

namespace corvane {
namespace {

// Row-major, left-looking, one entry at a time, exactly as the factor is defined.
bool textbook_factor(std::vector<double>& a, std::size_t n) {
  // Only the lower triangle is read or written. Column i uses entries left of it that earlier
  // passes have finished, so the factor replaces the input in place.
  for (std::size_t i = 0; i < n; ++i) {
    double p = a[i * n + i];
    for (std::size_t j = 0; j < i; ++j) p = p - a[i * n + j] * a[i * n + j];
    // The negated test also rejects a NaN pivot, which p <= 0.0 would let through to the square
    // root.
    if (!(p > 0.0)) return false;
    a[i * n + i] = std::sqrt(p);
    for (std::size_t k = i + 1; k < n; ++k) {
      double v = a[k * n + i];
      // Products are subtracted one by one with l rising; another grouping could round
      // differently, and the comparison is by bits.
      for (std::size_t l = 0; l < i; ++l) v = v - a[k * n + l] * a[i * n + l];
      a[k * n + i] = v / a[i * n + i];
    }
  }
  return true;
}

void textbook_solve(const std::vector<double>& l, std::size_t n, std::vector<double>& y) {
  for (std::size_t i = 0; i < n; ++i) {
    double v = y[i];
    for (std::size_t j = 0; j < i; ++j) v = v - l[i * n + j] * y[j];
    y[i] = v / l[i * n + i];
  }
  // Back substitution with the transpose: l[k * n + i] walks down column i of the factor. Testing
  // before the decrement lets the unsigned i reach 0 and stop.
  for (std::size_t i = n; i-- > 0;) {
    double v = y[i];
    for (std::size_t k = i + 1; k < n; ++k) v = v - l[k * n + i] * y[k];
    y[i] = v / l[i * n + i];
  }
}

// Unlike ==, this tells 0.0 from -0.0 and accepts two NaNs with the same payload.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A random symmetric matrix, positive definite when `shift` is large enough.
std::vector<double> random_symmetric(std::size_t n, double shift, std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  std::vector<double> a(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = normal(rng) + (i == j ? shift : 0.0);
  return a;
}

class CholeskyOrder : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CholeskyOrder, FactorAndSolveMatchTheTextbookBits) {
  const std::size_t n = GetParam();
  std::mt19937_64 rng(n);
  for (bool parallel : {false, true}) {
    // The eigenvalues of such a random matrix lie roughly within 2 sqrt(n) of zero, so this shift
    // keeps the pivots positive; for n = 64 it is 17.
    std::vector<double> rowmajor = random_symmetric(n, 2.0 * std::sqrt(double(n)) + 1.0, rng);
    // The -7.0 stays in the triangle that is not filled below, so a factorization that read it
    // would give wrong bits.
    std::vector<double> colmajor(n * n, -7.0);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = i; k < n; ++k) colmajor[i * n + k] = rowmajor[k * n + i];
    ASSERT_TRUE(textbook_factor(rowmajor, n));
    ASSERT_TRUE(cholesky_factor_in_place(colmajor, n, parallel));
    std::size_t differ = 0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = i; k < n; ++k) differ += !same_bits(colmajor[i * n + k], rowmajor[k * n + i]);
    EXPECT_EQ(differ, 0u) << "n = " << n;
    std::normal_distribution<double> normal;
    std::vector<double> y(n);
    for (double& v : y) v = normal(rng);
    std::vector<double> want = y;
    textbook_solve(rowmajor, n, want);
    cholesky_solve_in_place(colmajor, n, y);
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same_bits(y[i], want[i])) << "n = " << n << ", i = " << i;
  }
}

// Sizes around the panel (64), tile (8 columns, 16 rows) and task (16 columns) boundaries.
INSTANTIATE_TEST_SUITE_P(Sizes, CholeskyOrder,
                         ::testing::Values(1, 2, 3, 8, 15, 17, 63, 64, 65, 127, 129, 200, 321));

TEST(Cholesky, StopsAtTheFirstPivotThatIsNotPositive) {
  for (std::size_t bad : {0u, 5u, 70u, 149u}) {
    const std::size_t n = 150;
    std::vector<double> a(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) a[i * n + i] = 1.0;
    // Even positions (0, 70) get NaN and odd ones (5, 149) get -1. The off-diagonal zeros leave
    // each pivot unchanged until it is tested.
    a[bad * n + bad] = bad % 2 ? -1.0 : std::nan("");
    EXPECT_FALSE(cholesky_factor_in_place(a, n, true)) << bad;
  }
  std::vector<double> zero(4, 0.0);
  EXPECT_FALSE(cholesky_factor_in_place(zero, 2, false));
  // An empty matrix has no pivot to fail, so it counts as factored.
  std::vector<double> none;
  EXPECT_TRUE(cholesky_factor_in_place(none, 0, false));
}

}  // namespace
}  // namespace corvane
