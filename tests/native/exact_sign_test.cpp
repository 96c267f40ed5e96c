// Exact signs of sums of products at any magnitude: sums of products of small integers with every
// factor column scaled by a power of two from 2^-1000 to 2^1000 (the products from 2^-3000 to 2^3000,
// far outside the doubles, while the sum only scales), against the integer sum's sign; and sums whose
// large products cancel exactly, leaving products below the subnormal range (or above overflow) to
// decide.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "math/exact_sign.hpp"
#include "math/product_sum.hpp"

namespace corvane::math {
namespace {

template <std::size_t F>
void check_scaled_integer_sums(std::mt19937_64& rng, int trials) {
  std::uniform_int_distribution<int> small(-40, 40), scale(-1000, 1000), count(1, 24);
  for (int trial = 0; trial < trials; ++trial) {
    const auto n = static_cast<std::size_t>(count(rng));
    std::array<std::array<double, F>, 24> terms{};
    std::int64_t exact = 0;
    for (std::size_t t = 0; t < n; ++t) {
      std::int64_t p = 1;
      for (std::size_t f = 0; f < F; ++f) {
        const int v = small(rng);
        terms[t][f] = v;
        p *= v;
      }
      exact += p;
    }
    // Half the time make the integer sum cancel exactly to 0 or +-1 by the last term's first factor.
    if (trial % 2 == 1 && n > 1) {
      std::int64_t rest = exact, last = 1;
      for (std::size_t f = 0; f < F; ++f) last *= static_cast<std::int64_t>(terms[n - 1][f]);
      rest -= last;
      std::int64_t others = 1;
      for (std::size_t f = 1; f < F; ++f) others *= static_cast<std::int64_t>(terms[n - 1][f]);
      if (others == 1 || others == -1) {
        terms[n - 1][0] = static_cast<double>(-rest * others + (trial % 3) - 1);
        exact = rest + static_cast<std::int64_t>(terms[n - 1][0]) * others;
      }
    }
    const int want = (exact > 0) - (exact < 0);
    std::array<int, F> k{};
    for (std::size_t f = 0; f < F; ++f) k[f] = scale(rng);
    for (std::size_t t = 0; t < n; ++t)
      for (std::size_t f = 0; f < F; ++f) terms[t][f] = std::ldexp(terms[t][f], k[f]);
    ASSERT_EQ(exact_products_sign<F>(terms.data(), n), want) << "trial " << trial;
  }
}

TEST(ExactProductsSign, ScaledIntegerSumsAtAnyMagnitude) {
  std::mt19937_64 rng(17);
  check_scaled_integer_sums<2>(rng, 3000);
  check_scaled_integer_sums<3>(rng, 3000);
  check_scaled_integer_sums<4>(rng, 3000);
}

TEST(ExactProductsSign, CancellingProductsLeaveTheTinyOnesToDecide) {
  const double tiny = 0x1p-1074, huge = 0x1.fffffffffffffp+1023;
  for (double s : {1.0, -1.0}) {
    // 0.1 0.3 1e300 - 0.1 0.3 1e300 + s 2^-1074 0.3 3e-10 (the last product 2^-1107, below every double)
    const std::array<double, 3> a[3] = {{0.1, 0.3, 1e300}, {-0.1, 0.3, 1e300}, {s * tiny, 0.3, 3e-10}};
    EXPECT_EQ(exact_products_sign<3>(a, 3), s > 0 ? 1 : -1);
    // products past overflow cancelling, a subnormal cube left: 2^-3222
    const std::array<double, 3> b[3] = {{huge, huge, huge}, {-huge, huge, huge}, {s * tiny, tiny, tiny}};
    EXPECT_EQ(exact_products_sign<3>(b, 3), s > 0 ? 1 : -1);
    // products past overflow differing in their last bit, beside a large opposite one below them
    const std::array<double, 4> c[3] = {{huge, huge, huge, s},
                                        {-huge, huge, std::nextafter(huge, 0.0), s},
                                        {-s * 1e300, 1e300, 1e300, 1e-300}};
    EXPECT_EQ(exact_products_sign<4>(c, 3), s > 0 ? 1 : -1);
  }
  const std::array<double, 3> zero[2] = {{tiny, tiny, 3.0}, {-3.0 * tiny, tiny, 1.0}};
  EXPECT_EQ(exact_products_sign<3>(zero, 2), 0);
  const std::array<double, 3> d[1] = {{0.0, 1e300, 1e300}};
  EXPECT_EQ(exact_products_sign<3>(d, 1), 0);
  // a determinant of rows whose entries span 2^-1074 to 1: rows (1, 0, 0), (0, 1, 0), (2^-1074, 2^-1074, 2^-1074)
  EXPECT_EQ(exact_det3_sign({1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {tiny, tiny, tiny}), 1);
  EXPECT_EQ(exact_det3_sign({1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {tiny, tiny, -tiny}), -1);
}

TEST(ExactProductsSign, PartialProductsLeavingTheRangeGoExact) {
  // 1e-200 1e-200 1e300 = 1e-100 (its partial product 1e-400 underflows to 0 left to right) beside
  // -1e-101: +1. And the same with the partial product overflowing first.
  for (double s : {1.0, -1.0}) {
    const std::array<double, 3> a[2] = {{s * 1e-200, 1e-200, 1e300}, {-s * 1e-101, 1.0, 1.0}};
    EXPECT_EQ(exact_products_sign<3>(a, 2), s > 0 ? 1 : -1);
    const std::array<double, 3> b[2] = {{s * 1e200, 1e200, 1e-300}, {-s * 1e99, 1.0, 1.0}};
    EXPECT_EQ(exact_products_sign<3>(b, 2), s > 0 ? 1 : -1);
    // 15 2^-80 whose partial product 15 2^-1080 rounds to 0 in the subnormal range, beside -14 2^-80
    const std::array<double, 4> c[2] = {{s * 3 * 0x1p-540, 5 * 0x1p-540, 0x1p500, 0x1p500}, {-s * 14 * 0x1p-80, 1.0, 1.0, 1.0}};
    EXPECT_EQ(exact_products_sign<4>(c, 2), s > 0 ? 1 : -1);
  }
}

TEST(ExactProductsSign, ThousandsOfSixFactorTermsOfFullSignificands) {
  // 1 024 terms of six factors with full 53-bit significands spread over 2^-150..2^150 (each term 32
  // parts): 511 pairs that cancel exactly (the same factors, one negated, in reverse order), and a last
  // pair whose sum is a b c d e (f - f'), f' the neighbour of f, deciding alone.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit(0.5, 1.0);
  std::uniform_int_distribution<int> scale(-150, 150);
  std::vector<std::array<double, 6>> terms;
  auto factors = [&] {
    std::array<double, 6> f{};
    for (double& x : f) x = std::ldexp(unit(rng), scale(rng));
    return f;
  };
  for (int pair = 0; pair < 511; ++pair) {
    const std::array<double, 6> f = factors();
    std::array<double, 6> g{-f[5], f[4], f[3], f[2], f[1], f[0]};
    terms.push_back(f);
    terms.push_back(g);
  }
  for (const double toward : {0.0, 4.0}) {
    std::array<double, 6> f = factors();
    f[0] = -f[0];
    std::array<double, 6> g = f;
    g[0] = -f[0];
    g[5] = std::nextafter(f[5], toward);
    auto all = terms;
    all.push_back(f);
    all.push_back(g);
    // f0 ... f5 (1 - ...) : -f0 (f5' - f5) with f0 < 0
    const int want = toward > f[5] ? 1 : -1;
    EXPECT_EQ(detail::wide_products_sign<6>(all.data(), all.size()), want);
    std::swap(all.front(), all.back());
    EXPECT_EQ(detail::wide_products_sign<6>(all.data(), all.size()), want);
  }
  EXPECT_EQ(detail::wide_products_sign<6>(terms.data(), terms.size()), 0);
}

// The filter settles a sign only where the exact path gives the same one, at every factor count and
// term count the callers use (six-factor terms by the thousand in the polygon's nearer-edge test):
// sums that cancel to within a chosen fraction (2^-10 to 2^-70) of their size, where the rounded sum
// sits at the filter's margin, against the exact path alone.
template <std::size_t F>
void check_filter_against_exact(std::mt19937_64& rng, std::size_t count, int trials) {
  std::uniform_real_distribution<double> unit(0.5, 1.0);
  std::uniform_int_distribution<int> scale(-20, 20), gap(10, 70), coin(0, 1);
  std::vector<std::array<double, F>> terms(count);
  int settled = 0;
  for (int trial = 0; trial < trials; ++trial) {
    // pairs that cancel to rounding: the same factors, the second pair's last factor a neighbour
    for (std::size_t t = 0; t + 1 < count; t += 2) {
      for (std::size_t f = 0; f < F; ++f) terms[t][f] = std::ldexp(unit(rng), scale(rng));
      terms[t + 1] = terms[t];
      terms[t + 1][0] = -terms[t][0];
      if (coin(rng)) terms[t + 1][F - 1] = std::nextafter(terms[t][F - 1], coin(rng) ? 0.0 : 4.0);
    }
    // and one term far below the pairs' size, of either sign
    std::array<double, F>& last = terms[count - 1];
    for (std::size_t f = 0; f < F; ++f) last[f] = unit(rng);
    last[0] = std::ldexp(coin(rng) ? last[0] : -last[0], -gap(rng));
    const int want = detail::wide_products_sign<F>(terms.data(), count);
    ASSERT_EQ(exact_products_sign<F>(terms.data(), count), want) << "trial " << trial;
    settled += want != 0;
  }
  EXPECT_GT(settled, trials / 2);
}

TEST(ExactProductsSign, FilterAgreesWithTheExactPathAtAnyFactorAndTermCount) {
  std::mt19937_64 rng(29);
  check_filter_against_exact<2>(rng, 9, 4000);
  check_filter_against_exact<3>(rng, 7, 2000);
  check_filter_against_exact<6>(rng, 33, 2000);
  check_filter_against_exact<6>(rng, 1025, 200);
}

// The named predicates on the family: dot, orientation of differences and the sums built from
// differences, against products spelled out as integers.
TEST(ExactProductsSign, NamedPredicatesMatchIntegerArithmetic) {
  std::mt19937_64 rng(31);
  std::uniform_int_distribution<int> small(-6, 6), scale(-1000, 1000);
  for (int trial = 0; trial < 3000; ++trial) {
    // points on a small integer grid scaled by one power of two: many collinear triples and ties
    const int k = scale(rng);
    std::int64_t v[8];
    double d[8];
    for (int i = 0; i < 8; ++i) v[i] = small(rng), d[i] = std::ldexp(static_cast<double>(v[i]), k);
    const std::int64_t cross = (v[0] - v[1]) * (v[6] - v[7]) - (v[2] - v[3]) * (v[4] - v[5]);
    ASSERT_EQ(exact_cross_sign(d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]), (cross > 0) - (cross < 0));
    const std::int64_t dot = v[0] * v[4] + v[1] * v[5] + v[2] * v[6] + v[3] * v[7];
    ASSERT_EQ(exact_dot_sign<4>({d[0], d[1], d[2], d[3]}, {d[4], d[5], d[6], d[7]}), (dot > 0) - (dot < 0));
    // ((v0 - v1)^2 + (v2 - v3)^2) (v4 - v5) - (v6 - v7)^3, built from the differences
    const ProductSum a = difference(d[0], d[1]), b = difference(d[2], d[3]), c = difference(d[4], d[5]),
                     e = difference(d[6], d[7]);
    const ProductSum p = plus(times(plus(times(a, a), times(b, b)), c), times(times(e, e), e), true);
    const std::int64_t q = ((v[0] - v[1]) * (v[0] - v[1]) + (v[2] - v[3]) * (v[2] - v[3])) * (v[4] - v[5]) -
                           (v[6] - v[7]) * (v[6] - v[7]) * (v[6] - v[7]);
    ASSERT_EQ(exact_sign(p), (q > 0) - (q < 0)) << "trial " << trial;
  }
}

TEST(ExactProductsSign, Det4MatchesIntegerArithmetic) {
  // rows of small integers, each scaled by its own power of two (the sign stays the integer one), a
  // third of them singular (the last row a sum of the others) or nearly so (one entry off by one)
  std::mt19937_64 rng(41);
  std::uniform_int_distribution<int> small(-5, 5), scale(-300, 300), kind(0, 2);
  for (int trial = 0; trial < 3000; ++trial) {
    std::int64_t v[4][4];
    for (auto& row : v)
      for (auto& e : row) e = small(rng);
    const int k = kind(rng);
    if (k > 0)
      for (int c = 0; c < 4; ++c) v[3][c] = v[0][c] + v[1][c] - v[2][c] + (k == 2 && c == 1);
    std::array<std::array<double, 4>, 4> d;
    for (std::size_t r = 0; r < 4; ++r) {
      const int e = scale(rng);
      for (std::size_t c = 0; c < 4; ++c) d[r][c] = std::ldexp(static_cast<double>(v[r][c]), e);
    }
    const auto det3 = [&](int c0, int c1, int c2) {
      return v[0][c0] * (v[1][c1] * v[2][c2] - v[1][c2] * v[2][c1]) -
             v[0][c1] * (v[1][c0] * v[2][c2] - v[1][c2] * v[2][c0]) +
             v[0][c2] * (v[1][c0] * v[2][c1] - v[1][c1] * v[2][c0]);
    };
    // expanded along the last row
    const std::int64_t det = -v[3][0] * det3(1, 2, 3) + v[3][1] * det3(0, 2, 3) - v[3][2] * det3(0, 1, 3) +
                             v[3][3] * det3(0, 1, 2);
    ASSERT_EQ(exact_det4_sign(d), (det > 0) - (det < 0)) << "trial " << trial;
  }
}

}  // namespace
}  // namespace corvane::math
