// The compound binomial's path choice, which the runtime shows only through timing: where every term of
// the recursion is non-negative, or its mixed signs bring no growth, it runs without its error bound and
// keeps every entry, with the bits of the plain recursion.

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "kernels/dynamics/compound.hpp"

namespace corvane {
namespace {

using namespace dynamics;

struct Kept {
  std::size_t plain = 0, held = 0;
  std::vector<double> bounded, plain_row;
};

Kept run_binomial(double n, double q, const std::vector<double>& g, std::size_t K) {
  const CompoundRow r = compound_row(2, n, q, g, K);
  Kept out;
  out.plain = r.plain;
  std::vector<double> u(K + 1), bound(K + 1);
  out.bounded.assign(K + 1, 0.0);
  out.plain_row.assign(K + 1, 0.0);
  out.held = panjer_recursion(r.co[0], r.co[1], r.co[2], r.C, r.ab, g, K, u.data(), out.bounded.data(), nullptr,
                              nullptr, r.plain < K ? bound.data() : nullptr, r.plain);
  panjer_recursion(r.co[0], r.co[1], r.co[2], r.C, r.ab, g, K, u.data(), out.plain_row.data());
  return out;
}

TEST(CompoundBinomial, NonNegativeTermsKeepTheRecursion) {
  // 10 000 policies, claim probability 0.01, sizes 1-10: signs would mix only past k = 10 001.
  std::vector<double> sizes(11, 0.1);
  sizes[0] = 0.0;
  const Kept whole = run_binomial(1e4, 0.01, sizes, 1500);
  EXPECT_EQ(whole.plain, 1500u);
  EXPECT_EQ(whole.held, 1501u);
  EXPECT_EQ(whole.bounded, whole.plain_row);
  // A trial count that is not whole, K below n + 1.
  const Kept half = run_binomial(1000.5, 0.05, {0.0, 0.5, 0.3, 0.2}, 200);
  EXPECT_EQ(half.plain, 200u);
  EXPECT_EQ(half.held, 201u);
  EXPECT_EQ(half.bounded, half.plain_row);
}

TEST(CompoundBinomial, TheBoundStartsWhereMixedSignsBringGrowth) {
  // Smallest size 2, n = 10: a + b j / k >= 0 for k <= 22. At q = 0.05 the negative parts weigh
  // q / (1 - q) < 1 a step (no bound at all); at q = 0.95, 19: the bound from k = 23 leaves the row.
  const std::vector<double> g{0.0, 0.0, 0.5, 0.5};
  const Kept low = run_binomial(10.0, 0.05, g, 40);
  EXPECT_EQ(low.plain, 40u);
  EXPECT_EQ(low.held, 41u);
  EXPECT_EQ(low.bounded, low.plain_row);
  const Kept high = run_binomial(10.0, 0.95, g, 40);
  EXPECT_EQ(high.plain, 22u);
  EXPECT_GT(high.held, 22u);
  EXPECT_LE(high.held, 40u);
  // q = 1/2 with g0 = 0: a weight of 1, no growth; also where the pmf, rounded to f32, sums to 1 + 1.5e-8.
  EXPECT_EQ(run_binomial(10.0, 0.5, g, 40).plain, 40u);
  const double fifth = static_cast<double>(0.2f);
  EXPECT_EQ(run_binomial(1000.0, 0.5, {0.0, fifth, fifth, fifth, fifth, fifth}, 1957).plain, 1957u);
  // A negative pmf entry: signs mix from the start.
  EXPECT_EQ(run_binomial(10.0, 0.05, {0.0, 0.5, -0.1, 0.6}, 10).plain, 0u);
  // No claim mass beyond 0: nothing can turn negative.
  EXPECT_EQ(run_binomial(10.0, 0.5, {1.0}, 10).plain, 10u);
}

}  // namespace
}  // namespace corvane
