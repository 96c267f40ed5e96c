#pragma once
// Work views carved one after another from the front of an operation's scratch.

#include <span>

#include "base/error.hpp"
#include "kernels/nn/exec/exec.hpp"

namespace corvane::nn {

// Splits the first n elements off `rest` ("mid > len" when it is shorter).
template <class E>
std::span<E> split_front(std::span<E>& rest, u64 n) {
  if (n > rest.size()) fault("mid > len");
  auto head = rest.subspan(0, n);
  rest = rest.subspan(n);
  return head;
}

}  // namespace corvane::nn
