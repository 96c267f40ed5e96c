#pragma once
// How the dense planar VJPs gather one output position's gradient: one task per position, over the
// batch items that read it (all of them when the operand holds one item shared by the batch). Each
// order below is the order of a slot list filled in (b, i, j) order, so the results do not depend on
// the number of threads.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/parallel.hpp"
#include "math/reduce.hpp"

namespace corvane::geometry {

struct ItemRange {
  std::uint64_t begin, end;
};

// The batch items that read item `slice` of an operand with `count` items.
inline ItemRange items_reading(std::uint64_t count, std::uint64_t slice, std::uint64_t batch) {
  return count == 1 ? ItemRange{0, batch} : ItemRange{slice, slice + 1};
}

// Point i of an operand of `count` items of n points: item_sum(b, i) gives the (x, y) sum over item
// b's pairs, already in pair order; the items' sums are added in item order.
template <class ItemSum>
void gather_running(std::uint64_t count, std::size_t n, std::uint64_t batch, std::span<double> grad,
                    ItemSum&& item_sum) {
  parallel_for(count * n, [&](std::size_t pos) {
    const ItemRange items = items_reading(count, pos / n, batch);
    const std::size_t i = pos % n;
    double acc_x = 0.0;
    double acc_y = 0.0;
    for (std::uint64_t b = items.begin; b < items.end; ++b) {
      const auto [sx, sy] = item_sum(b, i);
      acc_x = acc_x + sx;
      acc_y = acc_y + sy;
    }
    grad[2 * pos] = acc_x;
    grad[2 * pos + 1] = acc_y;
  });
}

// Element j (C coordinates) of an operand of `count` items of m elements: add(b, j, sums) adds item
// b's contributions in pair order; each coordinate is summed pairwise over all of them.
template <std::size_t C, class Add>
void gather_pairwise(std::uint64_t count, std::size_t m, std::uint64_t batch, std::span<double> grad,
                     Add&& add) {
  parallel_for(count * m, [&](std::size_t pos) {
    const ItemRange items = items_reading(count, pos / m, batch);
    const std::size_t j = pos % m;
    PairwiseSum sums[C];
    for (std::uint64_t b = items.begin; b < items.end; ++b) add(b, j, sums);
    for (std::size_t c = 0; c < C; ++c) grad[C * pos + c] = sums[c].total();
  });
}

}  // namespace corvane::geometry
