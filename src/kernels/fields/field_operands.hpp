#pragma once
// Shape reading shared by the field, mesh and graph handlers.

#include <cstdint>
#include <optional>
#include <span>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "kernels/buffers.hpp"
#include "kernels/batch.hpp"
#include "kernels/operands.hpp"

namespace corvane::fields {

// make_batch_view for an inner size formed as a checked product: a product that overflows can only
// belong to an empty operand (a non-empty one would hold at least that many elements), which then
// has no items.
template <class T>
ErrorOr<BatchView<T>> checked_batch_view(std::span<const T> elements,
                                         std::optional<std::uint64_t> inner) {
  if (!inner) {
    if (!elements.empty()) fault("operand block size overflows");
    return BatchView<T>{elements, 0, 0};
  }
  return make_batch_view(elements, *inner);
}

}  // namespace corvane::fields
