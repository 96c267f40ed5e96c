#pragma once
// The one sequence every kernel handler runs: decode, arity, element types, the empty-query short cut,
// then the family's work with every fault caught. Nothing thrown ever crosses into the runtime.

#include <cstddef>
#include <span>
#include <string_view>

#include "ffi/frame.hpp"
#include "ffi/targets.hpp"

namespace corvane {

using KernelHandler = XLA_FFI_Error* (*)(XLA_FFI_CallFrame*);
using KernelWork = Status (*)(FrameOperands&, ElementType);

// A built handler and its row in the target list.
struct HandlerRow {
  std::size_t row;
  KernelHandler handler;
};

XLA_FFI_Error* run_handler(XLA_FFI_CallFrame* frame, std::size_t row, KernelWork work) noexcept;

template <std::size_t Row, KernelWork Work>
XLA_FFI_Error* handler(XLA_FFI_CallFrame* frame) noexcept {
  static_assert(Row < kTargets.size());
  return run_handler(frame, Row, Work);
}

// The row of a handler for target `Name`, e.g. handler_row<target_row("corvane_x_fwd"), work>().
template <std::size_t Row, KernelWork Work>
constexpr HandlerRow handler_row() {
  return HandlerRow{Row, &handler<Row, Work>};
}

}  // namespace corvane
