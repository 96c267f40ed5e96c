// Tree-ensemble spec sizes: the parameter count in checked arithmetic.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "kernels/trees/shap.hpp"
#include "kernels/trees/spec.hpp"

namespace corvane::trees {
namespace {

TEST(TreeSpec, ParameterCountOverflowIsReported) {
  // Counts the header accepts (each below 1e9) whose parameter count does not fit in 64 bits.
  TreeShape s{999999999, 12, 999999999, 999999999, false};
  // One factor at a time is left large. Here a product near 1e9 * 1e9 * 4096, about 4e21, passes
  // the 64-bit limit of about 1.8e19.
  EXPECT_FALSE(tree_parameter_count(s).has_value());
  s.outputs = 1;
  s.soft = true;
  // A single output is not enough to make a soft shape fit, so the soft term needs its own
  // overflow check.
  EXPECT_FALSE(tree_parameter_count(s).has_value());
  s.soft = false;
  ASSERT_TRUE(tree_parameter_count(s).has_value());
  // About 1.2e13, which fits. The ull suffixes keep the expected value itself in 64-bit
  // arithmetic.
  EXPECT_EQ(*tree_parameter_count(s), (999999999ull * 4096 + 1) + 2 * 999999999ull * 4095);
}

TEST(TreeSpec, ReadCountsAndMessages) {
  // The sum checked above, with 1 for 999999999, 2 for 4096 and 1 for 4095, gives (1 * 2 + 1) + 2
  // * 1 * 1 = 5 parameters, so a length of 10 holds 2 sets.
  auto ok = read_tree_spec(std::vector<double>{1, 1, 1, 1, 1, 0, -1}, 4, 10);
  ASSERT_TRUE(std::holds_alternative<TreeEnsemble>(ok));
  const auto& e = std::get<TreeEnsemble>(ok);
  EXPECT_EQ(e.rows, 4u);
  EXPECT_EQ(e.sets, 2u);
  EXPECT_EQ(e.params_per_set, 5u);
  EXPECT_EQ(e.node_word(0, 0), -1);
  // Zero divides evenly by 5 but holds no set, so it must be refused too.
  auto bad = read_tree_spec(std::vector<double>{1, 1, 1, 1, 1, 0, -1}, 4, 0);
  ASSERT_TRUE(std::holds_alternative<KernelError>(bad));
  EXPECT_EQ(std::get<KernelError>(bad).message, "trees: parameter length 0 is not a multiple of 5");
}

// The unwound sum as written out: (n - i) / (n + 1) formed in the loop.
double unwound_sum_as_written(const std::vector<ShapPathEntry>& path, u64 n, u64 j) {
  const double z = path[j].zero, o = path[j].one;
  double total = 0.0;
  if (o != 0.0) {
    double q = path[n].weight;
    for (u64 i = n; i-- > 0;) {
      // Keep this grouping and the descending order: each step feeds q to the next, and regrouping
      // could change the rounding that the test compares.
      const double y = (q * (n + 1.0)) / ((i + 1.0) * o);
      total = total + y;
      q = path[i].weight - (double(n - i) / double(n + 1)) * (z * y);
    }
  } else if (z != 0.0) {
    // Reached only when one is 0, where the recurrence above would divide by zero. With both
    // fractions 0 the sum stays 0.
    for (u64 i = n; i-- > 0;) total = total + (path[i].weight / z) / (double(n - i) / double(n + 1));
  }
  return total;
}

TEST(TreeShap, UnwoundSumWithTabledSharesKeepsTheBits) {
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const ShapShares shares;
  for (int trial = 0; trial < 2000; ++trial) {
    const u64 n = 1 + gen() % 12;
    std::vector<ShapPathEntry> path(n + 1);
    for (u64 i = 0; i <= n; ++i) {
      // One draw picks both fractions: below 0.1 gives zero = 0 with one = 1, below 0.5 a random
      // zero with one = 1, and the rest a random zero with one = 0.
      const double kind = u(gen);  // hot entries (one = 1), cold ones (one = 0), and zero fractions
      path[i] = {static_cast<std::int64_t>(i), kind < 0.1 ? 0.0 : u(gen), kind < 0.5 ? 1.0 : 0.0, u(gen)};
    }
    // Entry 0 is never the one unwound, though its weight still enters every sum.
    for (u64 j = 1; j <= n; ++j)
      ASSERT_EQ(std::bit_cast<std::uint64_t>(shap_unwound_sum(path.data(), n, j, shares.share[n])),
                std::bit_cast<std::uint64_t>(unwound_sum_as_written(path, n, j)))
          << "n " << n << " entry " << j;
  }
}

}  // namespace
}  // namespace corvane::trees
