#pragma once
// Deterministic summation: values are added as a binary counter of power-of-two blocks, so a sum
// depends only on the sequence, never on which thread produced which value.

#include <array>
#include <cstdint>
#include <span>

namespace corvane {

// Streaming pairwise sum: push values in order, then take the total.
class PairwiseSum {
 public:
  void add(double x) { append_block(1, x); }

  // Pushes the sum of a block of `count` values (a power of two) as one counter entry. Exactly the
  // streaming result when everything added before covers a multiple of `count` values.
  void append_block(std::uint64_t count, double partial) {
    double s = partial;
    std::uint64_t c = count;
    while (depth_ > 0 && stack_[depth_ - 1].count == c) {
      s = s + stack_[depth_ - 1].partial;
      c *= 2;
      --depth_;
    }
    stack_[depth_++] = {c, s};
  }

  // Continues with the values another sum has taken, as if they were added here one by one; exact
  // when this sum covers a multiple of the other's largest block.
  void append(const PairwiseSum& later) {
    for (int i = 0; i < later.depth_; ++i) append_block(later.stack_[i].count, later.stack_[i].partial);
  }

  double total() const {
    if (depth_ == 0) return 0.0;
    double r = stack_[depth_ - 1].partial;
    for (int i = depth_ - 2; i >= 0; --i) r = r + stack_[i].partial;
    return r;
  }

 private:
  struct Entry {
    std::uint64_t count;
    double partial;
  };
  std::array<Entry, 65> stack_{};
  int depth_ = 0;
};

inline double pairwise_sum(std::span<const double> values) {
  PairwiseSum sum;
  for (double v : values) sum.add(v);
  return sum.total();
}

// Pairwise sum of f(i) for i in [0, n), in index order.
template <class F>
double pairwise_sum_of(std::size_t n, F&& f) {
  PairwiseSum sum;
  for (std::size_t i = 0; i < n; ++i) sum.add(f(i));
  return sum.total();
}

}  // namespace corvane
