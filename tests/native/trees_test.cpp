// Tree-ensemble spec sizes: the parameter count in checked arithmetic.

#include <gtest/gtest.h>

#include <vector>

#include "kernels/trees/spec.hpp"

namespace corvane::trees {
namespace {

TEST(TreeSpec, ParameterCountOverflowIsReported) {
  // Counts the header accepts (each below 1e9) whose parameter count does not fit in 64 bits.
  TreeShape s{999999999, 12, 999999999, 999999999, false};
  EXPECT_FALSE(tree_parameter_count(s).has_value());
  s.outputs = 1;
  s.soft = true;
  EXPECT_FALSE(tree_parameter_count(s).has_value());
  s.soft = false;
  ASSERT_TRUE(tree_parameter_count(s).has_value());
  EXPECT_EQ(*tree_parameter_count(s), (999999999ull * 4096 + 1) + 2 * 999999999ull * 4095);
}

TEST(TreeSpec, ReadCountsAndMessages) {
  auto ok = read_tree_spec(std::vector<double>{1, 1, 1, 1, 1, 0, -1}, 4, 10);
  ASSERT_TRUE(std::holds_alternative<TreeEnsemble>(ok));
  const auto& e = std::get<TreeEnsemble>(ok);
  EXPECT_EQ(e.rows, 4u);
  EXPECT_EQ(e.sets, 2u);
  EXPECT_EQ(e.params_per_set, 5u);
  EXPECT_EQ(e.node_word(0, 0), -1);
  auto bad = read_tree_spec(std::vector<double>{1, 1, 1, 1, 1, 0, -1}, 4, 0);
  ASSERT_TRUE(std::holds_alternative<KernelError>(bad));
  EXPECT_EQ(std::get<KernelError>(bad).message, "trees: parameter length 0 is not a multiple of 5");
}

}  // namespace
}  // namespace corvane::trees
