#pragma once
// Operands that carry a leading batch: `count` items of `inner` elements each. A count of 1 is shared
// by every item of the call; all other counts must agree.

#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/error.hpp"

namespace corvane {

template <class T>
struct BatchView {
  std::span<const T> elements;
  std::uint64_t inner = 0;
  std::uint64_t count = 0;

  // Item b of the call (a shared operand gives its only block to every item).
  std::span<const T> item(std::uint64_t b) const {
    std::uint64_t index = count == 1 ? 0 : b;
    if (index >= count)
      fault(format_message("batch item {} out of range for {} items", b, count));
    return elements.subspan(index * inner, inner);
  }
};

template <class T>
ErrorOr<BatchView<T>> make_batch_view(std::span<const T> elements, std::uint64_t inner) {
  if (inner == 0) return KernelError{"inner block size must be positive"};
  const std::uint64_t length = elements.size();
  if (length % inner != 0)
    return kernel_error("buffer length {} is not a multiple of inner size {}", length, inner);
  return BatchView<T>{elements, inner, length / inner};
}

inline ErrorOr<std::uint64_t> unify_batch_counts(std::initializer_list<std::uint64_t> counts) {
  std::uint64_t batch = 1;
  for (std::uint64_t c : counts) {
    if (c == 1) continue;
    if (batch == 1)
      batch = c;
    else if (c != batch)
      return kernel_error("incompatible batch counts: {} vs {}", batch, c);
  }
  return batch;
}

}  // namespace corvane
