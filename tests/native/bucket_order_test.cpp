// The pooled counting sort gives the stable sort's order at every size, chunking and bucket count.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "base/bucket_order.hpp"

namespace corvane {
namespace {

TEST(BucketOrder, IsTheStableSortByKey) {
  std::mt19937_64 rng(3);
  // Sizes below and above the chunked path; bucket counts from one to more than the positions.
  for (std::size_t n : {0u, 1u, 1000u, 70000u, 300001u}) {
    for (std::size_t buckets : {1u, 7u, 1000u, 500000u}) {
      std::vector<std::uint64_t> keys(n);
      for (auto& k : keys) k = (rng() % 3 == 0) ? 0 : rng() % buckets;  // one crowded bucket
      std::vector<std::size_t> want(n);
      std::iota(want.begin(), want.end(), std::size_t{0});
      std::stable_sort(want.begin(), want.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
      const BucketOrder got = bucket_order(std::span<const std::uint64_t>(keys), buckets);
      ASSERT_EQ(got.order, want) << "n=" << n << " buckets=" << buckets;
      std::vector<std::size_t> offsets(buckets + 1, 0);
      for (auto k : keys) ++offsets[k + 1];
      std::partial_sum(offsets.begin(), offsets.end(), offsets.begin());
      ASSERT_EQ(got.offsets, offsets);
    }
  }
}

}  // namespace
}  // namespace corvane
