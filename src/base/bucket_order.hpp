#pragma once
// Stable counting sort of positions by bucket: `order` lists 0..n-1 grouped by ascending key, each
// bucket's positions ascending. Large inputs count and scatter in fixed chunks on the pool (one
// histogram per chunk, one prefix sum over (bucket, chunk)); the stable order is unique, so the result
// depends neither on the chunking nor on the thread count.

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "base/parallel.hpp"

namespace corvane {

struct BucketOrder {
  std::vector<std::size_t> offsets;  // bucket b holds order[offsets[b] .. offsets[b + 1])
  std::vector<std::size_t> order;
};

// Every key must be below `buckets` (the caller checks or constructs them so).
template <class Key>
BucketOrder bucket_order(std::span<const Key> keys, std::size_t buckets) {
  constexpr std::size_t kChunkMin = std::size_t{1} << 15;  // positions worth a task
  constexpr std::size_t kChunkMax = 64;
  const std::size_t n = keys.size();
  BucketOrder out{std::vector<std::size_t>(buckets + 1, 0), std::vector<std::size_t>(n)};
  std::size_t chunks = std::min(n / kChunkMin, kChunkMax);
  // The histograms take chunks x buckets counters: keep them within a few times n.
  if (buckets > 0) chunks = std::min(chunks, 4 * n / buckets);
  if (chunks <= 1) {
    for (const Key k : keys) ++out.offsets[static_cast<std::size_t>(k) + 1];
    for (std::size_t b = 0; b < buckets; ++b) out.offsets[b + 1] += out.offsets[b];
    std::vector<std::size_t> cursor(out.offsets.begin(), out.offsets.end() - 1);
    for (std::size_t i = 0; i < n; ++i) out.order[cursor[static_cast<std::size_t>(keys[i])]++] = i;
    return out;
  }
  const std::size_t step = (n + chunks - 1) / chunks;
  std::vector<std::size_t> cursor(chunks * buckets, 0);  // chunk c's counter of bucket b at c * buckets + b
  parallel_for(chunks, [&](std::size_t c) {
    std::size_t* count = cursor.data() + c * buckets;
    const std::size_t end = std::min(n, (c + 1) * step);
    for (std::size_t i = c * step; i < end; ++i) ++count[static_cast<std::size_t>(keys[i])];
  });
  // Bucket-major, chunk-minor: chunk c's share of bucket b follows the earlier chunks' shares.
  std::size_t at = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    out.offsets[b] = at;
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::size_t k = cursor[c * buckets + b];
      cursor[c * buckets + b] = at;
      at += k;
    }
  }
  out.offsets[buckets] = at;
  parallel_for(chunks, [&](std::size_t c) {
    std::size_t* next = cursor.data() + c * buckets;
    const std::size_t end = std::min(n, (c + 1) * step);
    for (std::size_t i = c * step; i < end; ++i) out.order[next[static_cast<std::size_t>(keys[i])]++] = i;
  });
  return out;
}

}  // namespace corvane
