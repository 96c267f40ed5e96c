#pragma once
// The merge of VJP block results into the three cotangent outputs: rows are copied to their samples,
// parameter (and shared-context) sums are added over the blocks with pairwise_sum in block order.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "base/parallel.hpp"
#include "kernels/nn/call.hpp"
#include "kernels/nn/vjp.hpp"
#include "math/reduce.hpp"

namespace corvane::nn {

// T: the output element type; every sum is formed in f64 and rounded once when stored.
template <class T>
void merge_nn_vjp_blocks(const NetworkCall& call, std::span<const VjpBlockResult> blocks,
                         std::span<T> input_cot, std::span<T> param_cot, std::span<T> context_cot) {
  const u64 n = call.samples, r = call.input_size(), c = call.context_size();
  const u64 stride = call.param_stride(), sets = call.sets;
  const bool shared = call.context_batch == 1;
  const u64 wp = stride + (shared ? c : 0);
  const u64 count = blocks.size();
  if (n * r > input_cot.size() || sets * stride > param_cot.size() ||
      (shared ? c : n * c) > context_cot.size())
    fault("cotangent output shorter than the call needs");

  for (u64 i = 0; i < count; ++i) {
    const BlockRange range = block_range(n, count, i);
    const VjpBlockResult& block = blocks[i];
    if (block.inputs.size() != (range.end - range.start) * r ||
        block.records().size() < sets * wp ||
        (!shared && block.context.size() != (range.end - range.start) * c))
      fault("block result of the wrong size");
    for (u64 j = 0; j < block.inputs.size(); ++j)
      input_cot[range.start * r + j] = static_cast<T>(block.inputs[j]);
    if (!shared)
      for (u64 j = 0; j < block.context.size(); ++j)
        context_cot[range.start * c + j] = static_cast<T>(block.context[j]);
  }

  auto sum_over_blocks = [&](u64 entry) {
    PairwiseSum sum;
    for (const VjpBlockResult& block : blocks) sum.add(block.records()[entry]);
    return sum.total();
  };
  // Eight entries at a time, one sum per lane, and kChunk such vectors per pass over the blocks: each
  // entry's sum takes the blocks in the same order, while every block's record is read kChunk cache
  // lines at a time. The counters are built once per piece (each holds 65 levels) and cleared per
  // pass. Pieces of kPiece entries go to the pool: an entry's sum is the same whoever forms it.
  using V = double __attribute__((vector_size(64)));
  constexpr u64 kChunk = 8;
  constexpr u64 kPiece = 8 * kChunk * 64;
  const u64 whole = stride / 8 * 8;
  const u64 pieces = whole / kPiece + (whole % kPiece != 0 ? 1 : 0);
  parallel_for_ranges(mul_or_fault(sets, pieces), 1, [&](std::size_t first, std::size_t last) {
    std::array<PairwiseCounter<V>, kChunk> sums;
    for (std::size_t piece = first; piece < last; ++piece) {
      const u64 s = piece / pieces, end = std::min(whole, (piece % pieces + 1) * kPiece);
      for (u64 p = piece % pieces * kPiece; p < end;) {
        const u64 vectors = std::min<u64>(kChunk, (end - p) / 8);
        for (u64 k = 0; k < vectors; ++k) sums[k].clear();
        for (const VjpBlockResult& block : blocks) {
          const double* at = block.records().data() + s * wp + p;
          // The lines of this record two passes ahead: the records lie beyond the cache by now, and a
          // pass over every block leaves time for them to arrive.
          if (p + 24 * kChunk <= end)
            for (u64 k = 0; k < kChunk; ++k) __builtin_prefetch(at + 8 * (2 * kChunk + k));
          for (u64 k = 0; k < vectors; ++k) {
            V v;
            std::memcpy(&v, at + 8 * k, sizeof v);
            sums[k].add(v);
          }
        }
        for (u64 k = 0; k < vectors; ++k) {
          const V t = sums[k].total();
          for (u64 j = 0; j < 8; ++j) param_cot[s * stride + p + 8 * k + j] = static_cast<T>(t[j]);
        }
        p += 8 * vectors;
      }
    }
  });
  for (u64 s = 0; s < sets; ++s)
    for (u64 p = whole; p < stride; ++p) param_cot[s * stride + p] = static_cast<T>(sum_over_blocks(s * wp + p));

  if (c == 0) {
    for (T& v : context_cot) v = T(0);
  } else if (shared) {
    for (u64 e = 0; e < c; ++e) {
      double total = 0.0;
      for (u64 s = 0; s < sets; ++s) total = total + sum_over_blocks(s * wp + stride + e);
      context_cot[e] = static_cast<T>(total);
    }
  }
}

}  // namespace corvane::nn
