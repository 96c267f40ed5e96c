#pragma once
// Deterministic summation: values are added as a binary counter of power-of-two blocks, so a sum
// depends only on the sequence, never on which thread produced which value.

#include <array>
#include <cstdint>
#include <span>

namespace corvane {

// Streaming pairwise sum: push values in order, then take the total. V is a number or a vector of f64
// lanes; a lane vector sums one sequence per lane, each lane holding the bits the sum of numbers gives
// its own sequence.
template <class V>
class PairwiseCounter {
 public:
  void add(V x) { append_block(1, x); }

  // Eight values that start at a multiple of eight in the sequence, as one balanced-tree partial:
  // exactly what adding them one by one leaves (IEEE addition commutes; of two NaNs, the sum may keep
  // the other's payload).
  void add_eight(const V (&v)[8]) {
    append_block(8, ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7])));
  }

  // Pushes the sum of a block of `count` values (a power of two) as one counter entry. Exactly the
  // streaming result when everything added before covers a multiple of `count` values.
  void append_block(std::uint64_t count, V partial) {
    V s = partial;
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
  void append(const PairwiseCounter& later) {
    for (int i = 0; i < later.depth_; ++i) append_block(later.stack_[i].count, later.stack_[i].partial);
  }

  // Back to no values, without clearing the levels (they are read only below the depth).
  void clear() { depth_ = 0; }

  // How many values the sum has taken.
  std::uint64_t count() const {
    std::uint64_t c = 0;
    for (int i = 0; i < depth_; ++i) c += stack_[i].count;
    return c;
  }

  V total() const {
    if (depth_ == 0) return V{} + 0.0;
    V r = stack_[depth_ - 1].partial;
    for (int i = depth_ - 2; i >= 0; --i) r = r + stack_[i].partial;
    return r;
  }

 private:
  struct Entry {
    std::uint64_t count;
    V partial;
  };
  // Left unset: a level is read only below depth_, once written (a sum of small arrays of registers
  // would otherwise clear kilobytes it never reads).
  std::array<Entry, 65> stack_;
  int depth_ = 0;
};

using PairwiseSum = PairwiseCounter<double>;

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

// The pairwise sum of f(j) for j in [0, n), in index order, eight aligned terms to a block: the bits of
// adding them one by one (but for which NaN's payload a sum of two NaNs keeps).
template <class V, class F>
V pairwise_sum_by_eights(std::size_t n, F&& f) {
  PairwiseCounter<V> sum;
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    V v[8];
    for (std::size_t k = 0; k < 8; ++k) v[k] = f(j + k);
    sum.add_eight(v);
  }
  for (; j < n; ++j) sum.add(f(j));
  return sum.total();
}

}  // namespace corvane
