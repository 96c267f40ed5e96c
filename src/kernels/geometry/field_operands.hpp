#pragma once
// Shape reading shared by the field, mesh and graph handlers.

#include <cstdint>
#include <span>
#include <variant>

#include "ffi/frame.hpp"
#include "kernels/batch.hpp"
#include "kernels/checked.hpp"

namespace corvane::fields {

// Extent `back` places from the end (1 = last), or `fallback` when the operand has fewer dimensions.
inline std::uint64_t dim_from_end(const BufferView& v, std::size_t back, std::uint64_t fallback) {
  if (v.dims.size() < back) return fallback;
  const std::int64_t d = v.dims[v.dims.size() - back];
  return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

inline std::uint64_t count_of(const BufferView& v) { return static_cast<std::uint64_t>(element_count(v)); }

template <class T>
std::span<const T> input_span(const BufferView& v) {
  return view_span<const T>(v);
}

template <class T>
std::span<T> output_span(const BufferView& v) {
  return view_span<T>(v);
}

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

// Calls f(float{}) or f(double{}) for the call's element type.
template <class F>
decltype(auto) dispatch(ElementType type, F&& f) {
  if (type == ElementType::F32) return f(float{});
  return f(double{});
}

}  // namespace corvane::fields
