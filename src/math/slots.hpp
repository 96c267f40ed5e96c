#pragma once
// Deterministic scatter-add: (slot, value) contributions keep their push order, are grouped by slot
// with a stable counting sort, and each slot is summed pairwise.

#include <cstdint>
#include <span>
#include <vector>

#include "base/bucket_order.hpp"
#include "base/error.hpp"
#include "math/reduce.hpp"

namespace corvane {

class SlotAccumulator {
 public:
  SlotAccumulator(std::uint64_t slot_count, std::size_t expected) : slot_count_(slot_count) {
    slots_.reserve(expected);
    values_.reserve(expected);
  }

  void push(std::uint64_t slot, double value) {
    slots_.push_back(slot);
    values_.push_back(value);
  }

  std::uint64_t slot_count() const { return slot_count_; }

  // One sum per slot, in slot order; a slot nobody pushed to is +0.
  std::vector<double> finish() && {
    const std::size_t S = slot_count_;
    for (std::uint64_t k : slots_) {
      if (k >= slot_count_)
        fault(format_message("slot index {} out of range for {} slots", k, slot_count_));
    }
    const BucketOrder grouped = bucket_order(std::span<const std::uint64_t>(slots_), S);
    const std::vector<std::size_t>& offsets = grouped.offsets;
    const std::vector<std::size_t>& order = grouped.order;
    std::vector<double> result(S);
    for (std::size_t k = 0; k < S; ++k) {
      PairwiseSum sum;
      for (std::size_t j = offsets[k]; j < offsets[k + 1]; ++j) sum.add(values_[order[j]]);
      result[k] = sum.total();
    }
    slots_ = {};
    values_ = {};
    return result;
  }

 private:
  std::uint64_t slot_count_;
  std::vector<std::uint64_t> slots_;
  std::vector<double> values_;
};

}  // namespace corvane
