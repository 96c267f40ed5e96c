// Deterministic sums and batch views.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/batch.hpp"
#include "math/pow.hpp"
#include "math/reduce.hpp"
#include "math/slots.hpp"
#include "math/value.hpp"
#include "native/bits.hpp"

namespace corvane {
namespace {

using test_bits::same_bits;

// The block rule: blocks of the binary form of n, largest first, each a perfect tree of adjacent
// pairs; block sums added from the last block back to the first.
double tree(const double* x, std::size_t n) {
  if (n == 1) return x[0];
  return tree(x, n / 2) + tree(x + n / 2, n / 2);
}
double block_rule(const std::vector<double>& x) {
  std::vector<double> blocks;
  std::size_t at = 0;
  for (int bit = 63; bit >= 0; --bit) {
    std::size_t size = std::size_t{1} << bit;
    if (x.size() & size) {
      blocks.push_back(tree(x.data() + at, size));
      at += size;
    }
  }
  if (blocks.empty()) return 0.0;
  double r = blocks.back();
  for (int i = static_cast<int>(blocks.size()) - 2; i >= 0; --i) r = r + blocks[i];
  return r;
}

TEST(PairwiseSum, MatchesBlockRuleBitForBit) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (std::size_t n = 0; n <= 64; ++n) {
    std::vector<double> x(n);
    for (auto& v : x) v = u(rng) * corvane::math::pow(10.0, static_cast<double>(static_cast<int>(rng() % 20) - 10));
    EXPECT_TRUE(same_bits(pairwise_sum(x), block_rule(x))) << n;
  }
  std::vector<double> big(1000003);
  for (auto& v : big) v = u(rng);
  EXPECT_TRUE(same_bits(pairwise_sum(big), block_rule(big)));
}

TEST(PairwiseSum, EdgeValues) {
  EXPECT_TRUE(same_bits(pairwise_sum({}), 0.0));
  EXPECT_TRUE(same_bits(pairwise_sum(std::vector<double>{-0.0}), -0.0));
  EXPECT_TRUE(std::isnan(pairwise_sum(std::vector<double>{NAN})));
  EXPECT_EQ(pairwise_sum(std::vector<double>{1e16, 1, -1e16, 1}), 0.0);
  EXPECT_TRUE(std::isnan(pairwise_sum(std::vector<double>{INFINITY, 1, -INFINITY})));
}

TEST(PairwiseSum, AlignedBlocksJoinExactly) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 100u, 4096u, 5000u, 40000u}) {
    std::vector<double> x(n);
    for (auto& v : x) v = u(rng) * 1e3;
    const std::size_t block = 16;
    PairwiseSum joined;
    for (std::size_t b = 0; b < n; b += block) {
      PairwiseSum part;
      for (std::size_t i = b; i < std::min(n, b + block); ++i) part.add(x[i]);
      if (b + block <= n)
        joined.append_block(block, part.total());
      else
        joined.append(part);
    }
    EXPECT_TRUE(same_bits(joined.total(), pairwise_sum(x))) << n;
  }
}

// A counter over f64 lanes sums one sequence per lane: each lane keeps the bits of the sum of numbers
// over its own sequence, whether the values come one by one or eight aligned ones at a time
// (pairwise_sum_by_eights, as the kernel density adds them), with -0, NaN, an infinity and overflowing
// terms among them (one sign of each, so that no NaN of the other sign arises whose propagation would
// depend on operand order).
TEST(PairwiseSum, LanesKeepTheBitsOfEachLanesSum) {
  using V = math::f64v<4>;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const double specials[] = {-0.0, NAN, INFINITY, 1e308};
  const auto value = [&] {
    if (rng() % 256 == 0) return specials[rng() % 4];
    return u(rng) * std::ldexp(1.0, static_cast<int>(rng() % 40) - 20);
  };
  for (int rep = 0; rep < 8; ++rep) {
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 16u, 23u, 64u, 100u, 1000u}) {
      std::vector<double> x(4 * n);  // lane l's sequence: x[4 i + l]
      for (auto& v : x) v = value();
      const auto at = [&](std::size_t i) { return V{x[4 * i], x[4 * i + 1], x[4 * i + 2], x[4 * i + 3]}; };
      PairwiseCounter<V> ones;
      for (std::size_t i = 0; i < n; ++i) ones.add(at(i));
      const V a = ones.total(), b = pairwise_sum_by_eights<V>(n, at);
      for (std::size_t l = 0; l < 4; ++l) {
        std::vector<double> lane(n);
        for (std::size_t k = 0; k < n; ++k) lane[k] = x[4 * k + l];
        EXPECT_TRUE(same_bits(a[l], pairwise_sum(lane))) << n << " lane " << l;
        EXPECT_TRUE(same_bits(b[l], pairwise_sum(lane))) << n << " lane " << l;
      }
    }
  }
}

TEST(SlotAccumulator, GroupsBySlotInPushOrder) {
  SlotAccumulator acc(3, 3);
  acc.push(2, 0.1);
  acc.push(0, 5.0);
  acc.push(2, 0.7);
  auto r = std::move(acc).finish();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], 5.0);
  EXPECT_TRUE(same_bits(r[1], 0.0));
  EXPECT_TRUE(same_bits(r[2], 0.7 + 0.1));

  std::mt19937_64 rng(3);
  SlotAccumulator many(5, 0);
  std::vector<std::vector<double>> per_slot(5);
  for (int i = 0; i < 1000; ++i) {
    auto s = rng() % 5;
    double v = std::ldexp(static_cast<double>(rng() % 1000), -static_cast<int>(rng() % 40));
    many.push(s, v);
    per_slot[s].push_back(v);
  }
  auto sums = std::move(many).finish();
  for (int s = 0; s < 5; ++s) EXPECT_TRUE(same_bits(sums[s], pairwise_sum(per_slot[s])));
  EXPECT_EQ(std::move(SlotAccumulator(4, 0)).finish(), std::vector<double>(4, 0.0));
}

TEST(SlotAccumulator, SlotOutOfRangeFaults) {
  SlotAccumulator acc(2, 1);
  acc.push(2, 1.0);
  EXPECT_THROW(std::move(acc).finish(), InternalFault);
}

TEST(BatchView, CountsAndMessages) {
  std::vector<double> twelve(12);
  auto v = make_batch_view<double>(twelve, 4);
  ASSERT_TRUE(std::holds_alternative<BatchView<double>>(v));
  EXPECT_EQ(std::get<BatchView<double>>(v).count, 3u);
  EXPECT_EQ(std::get<KernelError>(make_batch_view<double>(twelve, 5)).message,
            "buffer length 12 is not a multiple of inner size 5");
  EXPECT_EQ(std::get<KernelError>(make_batch_view<double>(twelve, 0)).message,
            "inner block size must be positive");
  EXPECT_EQ(std::get<BatchView<double>>(make_batch_view<double>({}, 3)).count, 0u);

  auto shared = std::get<BatchView<double>>(make_batch_view<double>(std::span(twelve).first(4), 4));
  for (std::uint64_t b = 0; b < 5; ++b) EXPECT_EQ(shared.item(b).data(), twelve.data());
  auto three = std::get<BatchView<double>>(v);
  EXPECT_EQ(three.item(2).data(), twelve.data() + 8);
  EXPECT_THROW(three.item(3), InternalFault);
}

TEST(UnifyBatchCounts, Rules) {
  EXPECT_EQ(std::get<std::uint64_t>(unify_batch_counts({1, 3, 1, 3})), 3u);
  EXPECT_EQ(std::get<KernelError>(unify_batch_counts({3, 1, 4})).message, "incompatible batch counts: 3 vs 4");
  EXPECT_EQ(std::get<std::uint64_t>(unify_batch_counts({1, 1})), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(unify_batch_counts({})), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(unify_batch_counts({0, 1})), 0u);
}

TEST(FormatMessage, NumbersAsQuoted) {
  EXPECT_EQ(format_message("{} {} {} {} {}", 0.1, 1.0, -0.0, 1e21, 2.5e-7),
            "0.1 1 -0 1000000000000000000000 0.00000025");
  EXPECT_EQ(format_message("{} {} {}", NAN, -INFINITY, 0.1f), "NaN -inf 0.1");
  EXPECT_EQ(format_message("a {} b {}", std::uint64_t{18446744073709551615u}, -3), "a 18446744073709551615 b -3");
  EXPECT_EQ(format_message("{} {}", 1), "1 {}");
}

// A value an operand held: the shortest text that reads back to it in its own type, f32 as f32.
TEST(FormatMessage, GivenValues) {
  EXPECT_EQ(format_message("{} {} {} {} {}", Given{1e300}, Given{-1.0}, Given{2.5}, Given{-0.0}, Given{1e-7}),
            "1e+300 -1 2.5 -0 1e-07");
  EXPECT_EQ(format_message("{} {} {} {}", Given{123456792.0f}, Given{0.1f}, Given{1e20f}, Given{16777217.0}),
            "123456792 0.1 1e+20 16777217");
  EXPECT_EQ(format_message("{} {} {} {}", Given{NAN}, Given{-INFINITY}, Given{INFINITY}, Given{std::uint64_t{7}}),
            "NaN -inf inf 7");
}

}  // namespace
}  // namespace corvane
