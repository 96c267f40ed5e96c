// Multivariate-family calls the runtime never makes (every result empty), which must still be refused
// by name before anything is written.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "kernels/multivariate/copula.hpp"
#include "kernels/multivariate/histogram.hpp"
#include "kernels/multivariate/mixture.hpp"
#include "kernels/multivariate/mvn.hpp"

namespace corvane {
namespace {

using namespace multivariate;

using In = std::span<const double>;
using Out = std::span<double>;

TEST(Multivariate, MvnVjpWithoutDimensionsIsRefused) {
  std::vector<double> cot(3, 1.0);
  Status s = mvn_logp_vjp<double>(In{}, In{}, In{}, In(cot), Out{}, Out{}, Out{});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->message, "mvn vjp: dimension must be at least 1");
}

TEST(Multivariate, MixtureVjpWithoutComponentsHasEmptyGradients) {
  std::vector<double> cot(4, 1.0);
  for (std::size_t n : {0, 4}) EXPECT_FALSE(mixture_vjp<double>(In{}, In{}, In(cot.data(), n), Out{}, Out{}).has_value());
}

TEST(Multivariate, HistogramVjpWithPointsButNoBinsIsRefused) {
  std::vector<double> x(2, 0.5), edges(1, 0.0), cot(2, 1.0);
  Status s = histogram_vjp<double>(In(x), In(edges), In{}, In(cot), Out{});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->message, "histogram vjp: 2 points but no bins");
  EXPECT_FALSE(histogram_vjp<double>(In{}, In(edges), In{}, In{}, Out{}).has_value());
}

// The bisection's midpoint in 32-bit indices (f32 operands) at bin counts above 2^31, where lo + hi wraps.
TEST(Multivariate, HistogramMidpointDoesNotWrap) {
  constexpr std::uint32_t top = UINT32_MAX;
  EXPECT_EQ(histogram_midpoint<std::uint32_t>(top - 1, top), top - 1);
  EXPECT_EQ(histogram_midpoint<std::uint32_t>(std::uint32_t{1} << 31, top), 3221225471u);
  EXPECT_EQ(histogram_midpoint<std::uint32_t>(0, top), (top - 1) / 2);
  EXPECT_EQ(histogram_midpoint<std::uint64_t>(3, 8), 5u);
}

TEST(Multivariate, CopulaVjpWithoutDimensionsIsRefused) {
  std::vector<double> cot(3, 1.0);
  Status s = copula_vjp<double>(In{}, In{}, In(cot), Out{}, Out{}, 0);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->message, "copula vjp: dimension must be at least 1");
}

}  // namespace
}  // namespace corvane
