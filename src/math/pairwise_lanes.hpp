#pragma once
// Pairwise sums of several sequences of one length at once, one per lane of a vector of f64: the binary
// counter of PairwiseSum (math/reduce.hpp) with a lane vector in each entry, so each lane holds the bits
// PairwiseSum gives its own sequence.

#include <array>
#include <cstdint>

namespace corvane::math {

template <class V>
class PairwiseLanes {
 public:
  void add(V x) { append_block(1, x); }

  // Eight values that start at a multiple of eight in the sequence, as one balanced-tree partial:
  // exactly what adding them one by one leaves (IEEE addition commutes).
  void add_eight(const V (&v)[8]) {
    append_block(8, ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7])));
  }

  V total() const {
    if (depth_ == 0) return V{} + 0.0;
    V r = stack_[depth_ - 1].partial;
    for (int i = depth_ - 2; i >= 0; --i) r = r + stack_[i].partial;
    return r;
  }

 private:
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

  struct Entry {
    std::uint64_t count;
    V partial;
  };
  std::array<Entry, 65> stack_{};
  int depth_ = 0;
};

}  // namespace corvane::math
