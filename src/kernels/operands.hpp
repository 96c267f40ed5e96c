#pragma once
// Typed views of a call's operands for kernels that take plain spans, and the one switch from the
// call's element type to the f32 or f64 instance of a kernel.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ffi/frame.hpp"

namespace corvane {

template <class T>
std::span<const T> input_span(const FrameOperands& ops, std::size_t i) {
  return view_span<const T>(ops.args[i]);
}

template <class T>
std::span<T> output_span(const FrameOperands& ops, std::size_t i) {
  return view_span<T>(ops.rets[i]);
}

inline std::span<const std::int64_t> input_dims(const FrameOperands& ops, std::size_t i) {
  return ops.args[i].dims;
}

// f(float{}) or f(double{}): kernels are one template over the element type.
template <class F>
Status with_element_type(ElementType type, F&& f) {
  if (type == ElementType::F32) return f(float{});
  return f(double{});
}

}  // namespace corvane
