// Statistics internals the runtime cannot reach: XLA never runs a call whose results are all empty,
// so the messages for zero factors, observations, bins or matrix size are checked on the kernels
// directly; and the shared sorted-sample and quantile helpers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "kernels/stats/calibration.hpp"
#include "kernels/stats/linalg.hpp"
#include "kernels/stats/psis_loo.hpp"
#include "kernels/stats/sobol.hpp"
#include "kernels/stats/sorted.hpp"

namespace corvane {
namespace {

using namespace stats;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string message_of(const Status& s) { return s ? s->message : "success"; }

TEST(StatsKernels, EmptyResultMessages) {
  const std::vector<double> two{1.0, 2.0}, none;
  std::vector<double> out;
  EXPECT_EQ(message_of(sobol<double>(two, two, two, out, out)), "sobol_indices: no factors requested");
  EXPECT_EQ(message_of(ensemble_ranks<double>(two, none, none, out)), "ensemble_ranks: no observations");
  EXPECT_EQ(message_of(rank_histogram<double>(two, 0, out)), "rank_histogram: need at least one bin");
  const std::vector<std::int64_t> dims{0, 0};
  EXPECT_EQ(message_of(spd_inverse<double>(none, dims, out)), "spd_inverse: empty matrix");
  // a d = 0 covariance summary has nothing to do and succeeds
  EXPECT_EQ(message_of(cov_summary<double>(none, dims, out, out)), "success");
}

TEST(StatsKernels, SortedFiniteDropsNonFiniteAndKeepsTiesInOrder) {
  const std::vector<double> in{3.0, kNaN, 1.0, kInf, 2.0, -kInf};
  EXPECT_EQ(sorted_finite<double>(in), (std::vector<double>{1.0, 2.0, 3.0}));
  const std::vector<double> pz{+0.0, -0.0}, nz{-0.0, +0.0};
  EXPECT_FALSE(std::signbit(sorted_finite<double>(pz)[0]));
  EXPECT_TRUE(std::signbit(sorted_finite<double>(nz)[0]));
  EXPECT_TRUE(sorted_finite<double>(std::vector<double>{kNaN, kInf}).empty());
}

TEST(StatsKernels, InterpolatedQuantileIsTypeSeven) {
  const std::vector<double> v{1.0, 2.0, 3.0, 4.0};
  EXPECT_EQ(interpolated_quantile<double>(v, 0.5), 2.5);
  EXPECT_EQ(interpolated_quantile<double>(v, 0.0), 1.0);
  EXPECT_EQ(interpolated_quantile<double>(v, 1.0), 4.0);
  EXPECT_EQ(interpolated_quantile<double>(v, 1.0 / 3.0), 2.0);  // a whole position: no arithmetic
  EXPECT_EQ(interpolated_quantile<double>(v, -3.0), 1.0);
  EXPECT_EQ(interpolated_quantile<double>(v, 7.0), 4.0);
  // an f32 sample interpolates its values widened, in f64
  const std::vector<float> f{0.1f, 0.7f, 0.9f};
  const double low = 0.1f, high = 0.7f;
  EXPECT_EQ(interpolated_quantile<float>(f, 0.3), low + (high - low) * (2.0 * 0.3));
  EXPECT_THROW(interpolated_quantile<double>(std::vector<double>{}, 0.5), InternalFault);
}

TEST(StatsKernels, RadixSortOrdersLikeNumbers) {
  std::vector<double> v{3.5, -0.0, -1e300, 2.0, 4.9e-324, -4.9e-324, 1e300, -2.0, 0.0, 3.5, -7.25};
  for (int i = 0; i < 500; ++i) v.push_back(std::ldexp(static_cast<double>((i * 7919) % 1013) - 506.0, i % 40 - 20));
  std::vector<double> want = v, scratch;
  std::sort(want.begin(), want.end());
  radix_sort_finite(v, scratch);
  EXPECT_EQ(v, want);  // == treats -0 and +0 alike; their relative order is not promised
  std::vector<float> f{2.5f, -1.0f, 0.0f, -3.0f, 1e-40f, 7.0f};
  std::vector<float> fwant = f, fscratch;
  std::sort(fwant.begin(), fwant.end());
  radix_sort_finite(f, fscratch);
  EXPECT_EQ(f, fwant);
}

TEST(StatsKernels, PsisTailOrderIsTheStableSortTail) {
  // Ties (few distinct values), signed zeros, infinities and NaN, over sizes around the tail rule.
  std::mt19937_64 rng(7);
  const double pool[] = {0.0, -0.0, 1.5, -2.0, kInf, -kInf, kNaN, 3.0, 1.5, -0.5};
  for (std::size_t S : {10u, 11u, 57u, 400u, 4001u}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<double> r(S);
      for (double& v : r) {
        v = trial % 2 ? pool[rng() % std::size(pool)] : std::ldexp(static_cast<double>(rng() % 64), -3);
      }
      std::vector<std::size_t> want(S), got;
      std::iota(want.begin(), want.end(), std::size_t{0});
      std::stable_sort(want.begin(), want.end(), [&](std::size_t a, std::size_t b) {
        const bool na = std::isnan(r[a]), nb = std::isnan(r[b]);
        if (na || nb) return !na && nb;
        return r[a] < r[b];
      });
      const std::size_t tail = std::max<std::size_t>(psis_tail_length(S), 1);
      argsort_log_ratio_tail(got, r, tail);
      ASSERT_EQ(got.size(), S);
      for (std::size_t j = S - tail - 1; j < S; ++j) ASSERT_EQ(got[j], want[j]) << "S=" << S << " j=" << j;
    }
  }
}

}  // namespace
}  // namespace corvane
