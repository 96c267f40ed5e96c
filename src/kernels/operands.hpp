#pragma once
// Typed views of a call's operands for kernels that take plain spans, and the one switch from the
// call's element type to the f32 or f64 instance of a kernel.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "kernels/buffers.hpp"

namespace corvane {

template <class T>
std::span<const T> input_span(const BufferView& v) {
  return view_span<const T>(v);
}

template <class T>
std::span<T> output_span(const BufferView& v) {
  return view_span<T>(v);
}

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

inline std::uint64_t length_of(const BufferView& v) { return static_cast<std::uint64_t>(element_count(v)); }

// An operand or result whose element count the other operands fix: any other count is refused, with
// the operand named, before anything is written (so no result comes back with elements the kernel
// never wrote, and no kernel reads past an operand).
inline Status check_length(std::uint64_t have, std::uint64_t need, const char* what) {
  if (have != need) return kernel_error("{} has {} elements, expected {}", what, have, need);
  return std::nullopt;
}

// The same for an operand read only at its leading `need` elements, or a result written in full
// (its elements beyond the operands' part set to zero).
inline Status check_min_length(std::uint64_t have, std::uint64_t need, const char* what) {
  if (have < need) return kernel_error("{} has {} elements, expected at least {}", what, have, need);
  return std::nullopt;
}

// The operand's extent `back` places from the end (1 = last); see the dims form in base/checked.hpp.
inline std::uint64_t dim_from_end(const BufferView& v, std::size_t back, std::uint64_t fallback) {
  return dim_from_end(v.dims, back, fallback);
}

// f(float{}) or f(double{}): kernels are one template over the element type.
template <class F>
decltype(auto) with_element_type(ElementType type, F&& f) {
  if (type == ElementType::F32) return f(float{});
  return f(double{});
}

}  // namespace corvane
