#pragma once
// How the halfspace family reads its operands: batches of points in d dimensions, per-item scalars,
// results that may be longer than their operand, and gradient slots summed in a fixed order without
// keeping every contribution.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "base/parallel.hpp"
#include "kernels/batch.hpp"
#include "kernels/operands.hpp"
#include "math/reduce.hpp"

namespace corvane::halfspaces {

// Rows of an operand [..., rows, d]: rows is the second-to-last dimension (1 below rank 2), d the last
// (1 without dimensions).
inline std::uint64_t row_count(const BufferView& v) { return dim_from_end(v, 2, 1); }
inline std::uint64_t last_dim(const BufferView& v) { return dim_from_end(v, 1, 1); }

template <class T>
ErrorOr<BatchView<T>> rows_batch(const BufferView& v, std::uint64_t rows,
                                                   std::uint64_t d) {
  return make_batch_view(input_span<T>(v), size_product(rows, d));
}

// The one value of item b of an operand of inner size 1.
template <class T>
double item_scalar(const BatchView<T>& v, std::uint64_t b) {
  return static_cast<double>(v.item(b)[0]);
}

// The batch items that read block `block` of an operand with `count` blocks: all of them for a shared
// operand, else the item of the same index.
struct ItemRange {
  std::uint64_t begin, end;
};
inline ItemRange items_of_block(std::uint64_t count, std::uint64_t batch, std::uint64_t block) {
  if (count == 1) return {0, batch};
  return {block, block < batch ? block + 1 : block};
}

// Gradient results at least as long as their operands, in output order: the operand's part from the
// values, zeros beyond. Every length is checked before any result is written (with no batch item
// every result is zero, whatever its length).
template <class T, std::size_t N>
Status store_gradients(FrameOperands& ops, const std::array<const std::vector<double>*, N>& values,
                       const std::array<const char*, N>& names, std::uint64_t batch) {
  for (std::size_t k = 0; k < N; ++k)
    if (batch >= 1 && length_of(ops.rets[k]) < values[k]->size())
      return kernel_error("{} has {} elements, expected at least {}", names[k], length_of(ops.rets[k]),
                          values[k]->size());
  for (std::size_t k = 0; k < N; ++k) {
    auto out = output_span<T>(ops.rets[k]);
    const std::size_t n = std::min(out.size(), values[k]->size());
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<T>((*values[k])[i]);
    for (std::size_t i = n; i < out.size(); ++i) out[i] = T(0);
  }
  return std::nullopt;
}

// The slots of an operand with `count` blocks of `groups` x `width` slots, each slot the pairwise sum
// of its contributions in item order (and in the order `visit` adds them within an item). A slot list
// in push order would give the same bits; here each (block, group) streams its contributions once,
// so memory follows the operand, not the number of contributions. visit(b, group, sums) adds item b's
// contributions to the `width` sums of the group.
template <class Visit>
std::vector<double> streamed_slots(std::uint64_t count, std::uint64_t batch, std::uint64_t groups,
                                   std::size_t width, Visit&& visit) {
  constexpr std::size_t kMaxWidth = 16;
  require(width <= kMaxWidth, "streamed slot groups hold at most 16 slots");
  std::vector<double> out(size_product(size_product(count, groups), width), 0.0);
  if (batch == 0) return out;
  parallel_for(count * groups, [&](std::size_t pos) {
    const std::uint64_t block = pos / groups;
    const std::uint64_t group = pos % groups;
    PairwiseSum sums[kMaxWidth];
    const auto items = items_of_block(count, batch, block);
    for (std::uint64_t b = items.begin; b < items.end; ++b) visit(b, group, sums);
    for (std::size_t j = 0; j < width; ++j) out[pos * width + j] = sums[j].total();
  });
  return out;
}

}  // namespace corvane::halfspaces
