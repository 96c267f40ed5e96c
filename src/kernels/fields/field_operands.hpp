#pragma once
// Shape reading shared by the field, mesh and graph handlers.

#include <cstdint>
#include <span>
#include <variant>

#include "base/checked.hpp"
#include "ffi/frame.hpp"
#include "kernels/batch.hpp"
#include "kernels/operands.hpp"

namespace corvane::fields {

// Moves a BatchView out of make_batch_view's result, or the error into `error`.
template <class T>
bool take_batch(std::variant<BatchView<T>, KernelError>&& made, BatchView<T>& view, Status& error) {
  if (auto* e = std::get_if<KernelError>(&made)) {
    error = std::move(*e);
    return false;
  }
  view = std::get<BatchView<T>>(made);
  return true;
}

// make_batch_view for an inner size formed as a checked product: a product that overflows can only
// belong to an empty operand (a non-empty one would hold at least that many elements), which then
// has no items.
template <class T>
bool take_batch(std::span<const T> elements, std::optional<std::uint64_t> inner, BatchView<T>& view,
                Status& error) {
  if (!inner) {
    if (!elements.empty()) fault("operand block size overflows");
    view = BatchView<T>{elements, 0, 0};
    return true;
  }
  return take_batch(make_batch_view(elements, *inner), view, error);
}


}  // namespace corvane::fields
