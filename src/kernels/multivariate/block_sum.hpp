#pragma once
// The pairwise sum of f(0) ... f(n-1) with the terms formed eight at a time: a block of eight aligned
// values enters the binary counter as one balanced-tree partial, which is exactly what adding them one
// by one would leave (IEEE addition commutes), so the result has the bits of pairwise_sum_of.

#include <cstddef>

#include "math/reduce.hpp"

namespace corvane {

template <class F>
double pairwise_sum_blocked(std::size_t n, F&& f) {
  PairwiseSum sum;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    double v[8];
    for (std::size_t k = 0; k < 8; ++k) v[k] = f(i + k);
    sum.append_block(8, ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7])));
  }
  for (; i < n; ++i) sum.add(f(i));
  return sum.total();
}

}  // namespace corvane
