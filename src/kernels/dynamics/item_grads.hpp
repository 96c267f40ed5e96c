#pragma once
// Per-item gradient records of the dynamics VJPs and the one way they become cotangents: an operand
// with batch count 0 receives nothing, one shared by the batch (count 1) receives the pairwise sum of
// the items' values in item order (zeros for an empty batch), and a batched operand (count B) receives
// each item's values in its own block. Sizes that decide allocations are checked here first.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"
#include "kernels/operands.hpp"
#include "math/reduce.hpp"

namespace corvane::dynamics {

// Largest scratch area one task of a dynamics kernel may hold, in f64 values (1 GiB).
inline constexpr std::uint64_t kDynamicsWorkLimit = std::uint64_t{1} << 27;
// Largest total of gradient records one VJP call keeps until its shared operands are summed (8 GiB).
inline constexpr std::uint64_t kDynamicsRecordLimit = std::uint64_t{1} << 30;

// A product of sizes, or nullopt when it wraps.
inline std::optional<std::uint64_t> size_of(std::initializer_list<std::uint64_t> factors) {
  std::uint64_t r = 1;
  for (std::uint64_t f : factors) {
    auto p = checked_mul(r, f);
    if (!p) return std::nullopt;
    r = *p;
  }
  return r;
}

// A task's scratch of `values` f64 (nullopt: the size wrapped) must stay within the work limit.
inline Status check_work_area(std::string_view kernel, std::optional<std::uint64_t> values) {
  if (values && *values <= kDynamicsWorkLimit) return std::nullopt;
  return kernel_error("{}: work area of more than {} values per task needed", kernel, kDynamicsWorkLimit);
}

// `items` records of `width` values each must stay within the record limit.
inline Status check_record_area(std::string_view kernel, std::uint64_t items, std::uint64_t width) {
  auto total = checked_mul(items, width);
  if (total && *total <= kDynamicsRecordLimit) return std::nullopt;
  return kernel_error("{}: {} gradient records of {} values exceed the limit of {} values", kernel, items,
                      width, kDynamicsRecordLimit);
}

// Writes the cotangent of an operand with batch count `count` from `items` records; record(b) points
// at item b's `width` values for this operand.
template <class T, class Record>
void write_item_gradients(std::span<T> out, std::uint64_t count, std::size_t items, std::size_t width,
                          Record&& record) {
  if (count == 0) return;
  if (count != 1) {
    require(count == items && out.size() >= items * width, "item gradients: output block out of range");
    parallel_for_ranges(items, 64, [&](std::size_t begin, std::size_t end) {
      for (std::size_t b = begin; b < end; ++b) {
        const double* values = record(b);
        for (std::size_t j = 0; j < width; ++j) out[b * width + j] = static_cast<T>(values[j]);
      }
    });
    return;
  }
  require(out.size() >= width, "item gradients: output block out of range");
  parallel_for_ranges(width, 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j)
      out[j] = static_cast<T>(pairwise_sum_of(items, [&](std::size_t b) { return record(b)[j]; }));
  });
}

// One f64 record of `width` values per item, collected on the pool in item order. `item(b, record,
// scratch)` fills item b's zeroed record; `make_scratch()` gives one task's reusable scratch.
template <class MakeScratch, class Item>
std::vector<double> collect_item_records(std::size_t items, std::size_t width, MakeScratch&& make_scratch,
                                         Item&& item) {
  std::vector<double> records(items * width, 0.0);
  parallel_for_ranges(items, 1, [&](std::size_t begin, std::size_t end) {
    auto scratch = make_scratch();
    for (std::size_t b = begin; b < end; ++b)
      item(b, std::span<double>(records.data() + b * width, width), scratch);
  });
  return records;
}

}  // namespace corvane::dynamics
